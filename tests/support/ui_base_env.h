// A windowless setting for tests of the interface's base layer (browser panes,
// loading, painting): a scratch folder (removed at exit) holding the
// configuration folder, the analysis library started once on a cache seeded
// with known answers, and a fresh Settings record installed as ui::S. The
// library's one worker never stores a result of its own: its loader only
// records which files it was asked for and ends each load as a replaced
// request does, so the seeded answers are the only ones. Files named to
// analyse_for_real() go through the real loader instead.
// Main (test) thread, except the recording loader.
#pragma once

#include "foundation/paths.h"
#include "foundation/settings.h"
#include "support/audio_gen.h"
#include "support/library_script.h"
#include "tracks/library.h"
#include "tracks/library_internal.h"
#include "tracks/track.h"
#include "ui/ui_internal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
inline std::condition_variable& asked_cv() {
    static std::condition_variable* cv = new std::condition_variable;
    return *cv;
}
inline std::set<std::string>& real() { // under asked_mutex
    static std::set<std::string>* s = new std::set<std::string>;
    return *s;
}
inline bool recording_loader(const std::shared_ptr<Track>& t, const std::atomic<bool>* cancel,
                             bool) {
    bool for_real;
    {
        std::lock_guard<std::mutex> lk(asked_mutex());
        asked().push_back(t->path);
        for_real = real().count(t->path) > 0;
    }
    asked_cv().notify_all();
    if (for_real)
        return library_script::load_as_nobody(t, cancel);
    // Ends as a load whose request was replaced meanwhile: the one end that
    // leaves the row without an answer (a failed read is answered as a
    // failure). The flag is the worker's own, so it may be set here.
    if (cancel)
        const_cast<std::atomic<bool>*>(cancel)->store(true);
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
    library::State seeded;
    for (const Seed& s : seeds) {
        library::Entry e;
        e.size = 1;
        e.mtime = 1;
        e.duration = s.duration;
        e.bpm = s.bpm;
        seeded.cache[s.path] = e;
    }
    // Numbered as the library numbers its own texts, so its later saves are
    // newer and not skipped.
    ASSERT_TRUE(library::write_cache(library::snapshot_locked(seeded)));
    library::set_loader_for_test(&detail::recording_loader);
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

// Waits until pred holds for the files asked since the last clear; false
// after 30 s.
inline bool wait_asked(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock<std::mutex> lk(detail::asked_mutex());
    return detail::asked_cv().wait_for(lk, std::chrono::seconds(30),
                                       [&] { return pred(detail::asked()); });
}

// From now on the worker analyses path with the real loader, with the file
// rights of an unprivileged user (library_script::load_as_nobody).
inline void analyse_for_real(const std::string& path) {
    std::lock_guard<std::mutex> lk(detail::asked_mutex());
    detail::real().insert(path);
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
