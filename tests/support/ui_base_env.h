// A windowless setting for tests of the interface's base layer (browser panes,
// loading, painting): a scratch folder (removed at exit) holding the
// configuration folder, the analysis library started once on a cache seeded
// with known answers, and a fresh Settings record installed as ui::S. The
// library's one worker never stores a result of its own: its loader only
// records which files it was asked for and fails with a read error, so the
// seeded answers are the only ones.
// Main (test) thread, except the recording loader.
#pragma once

#include "foundation/paths.h"
#include "foundation/settings.h"
#include "support/audio_gen.h"
#include "tracks/library.h"
#include "tracks/library_internal.h"
#include "tracks/track.h"
#include "ui/ui_internal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ui_base_env {

struct Seed {
    std::string path;
    double duration = 0;
    double bpm = 0;
};

namespace detail {
// Never destroyed: library workers are detached and may still call the
// loader while the process runs its exit handlers.
inline std::mutex& asked_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
inline std::vector<std::string>& asked() {
    static std::vector<std::string>* v = new std::vector<std::string>;
    return *v;
}
inline bool failing_loader(const std::shared_ptr<Track>& t, const std::atomic<bool>*, bool) {
    {
        std::lock_guard<std::mutex> lk(asked_mutex());
        asked().push_back(t->path);
    }
    t->error = "err.read"; // not a lasting verdict: nothing is stored
    return false;
}
} // namespace detail

// The scratch folder of this test program, made on first use; the
// configuration folder is root() + "/config".
inline const std::string& root() {
    static audio_gen::TempDir dir("krvl-ui");
    static const bool config_set = [] {
        ::mkdir((dir.path() + "/config").c_str(), 0700);
        paths::set_config_dir_for_selftest(dir.path() + "/config");
        return true;
    }();
    (void)config_set;
    return dir.path();
}

// Writes the seeds as the analysis cache and starts the library on it.
// Once per process; later calls do nothing.
inline void start_library(const std::vector<Seed>& seeds) {
    static bool started = false;
    if (started)
        return;
    started = true;
    root();
    std::map<std::string, library::Entry> cache;
    for (const Seed& s : seeds) {
        library::Entry e;
        e.size = 1;
        e.mtime = 1;
        e.duration = s.duration;
        e.bpm = s.bpm;
        cache[s.path] = e;
    }
    library::Snapshot snap;
    snap.text = library::cache_text(cache);
    snap.seq = 1;
    ASSERT_TRUE(library::write_cache(snap));
    library::set_loader_for_test(&detail::failing_loader);
    library::set_workers_for_test(1);
    library::init(nullptr);
}

// Files the library's worker was asked to analyse since the last clear.
inline std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lk(detail::asked_mutex());
    return detail::asked();
}
inline void clear_asked() {
    std::lock_guard<std::mutex> lk(detail::asked_mutex());
    detail::asked().clear();
}

inline void mkdirs(const std::string& path) {
    for (size_t i = path.find('/', 1);; i = path.find('/', i + 1)) {
        ::mkdir(path.substr(0, i).c_str(), 0700);
        if (i == std::string::npos)
            break;
    }
}

inline void touch(const std::string& path) {
    std::ofstream(path) << "x";
}

// A fresh Settings record as ui::S, and the panes and per-deck state of the
// interface back to their start values.
class UiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root();
        settings_ = Settings{};
        ui::S = &settings_;
        for (ui::BrowserPane& p : ui::g_br)
            p = ui::BrowserPane{};
        ui::g_focus_br = 0;
        ui::g_lib_rerequest = 0;
        ui::g_hot_ctl = ui::Ctl::None;
        ui::g_hot_deck = 0;
        ui::g_drag_ctl = ui::Ctl::None;
        ui::g_drag_deck = 0;
        for (int d = 0; d < 2; ++d) {
            ui::g_le[d] = ui::LoopEdit{};
            ui::g_sel_in[d] = ui::g_sel_out[d] = -1;
            ui::g_edit_pad[d] = -1;
            ui::g_pitch_lock[d] = -1;
            ui::g_pending_pos[d] = -1;
        }
        ui::g_mx = -1;
    }
    void TearDown() override { ui::S = nullptr; }
    Settings settings_;
};

} // namespace ui_base_env
