// The settings page's scan-batch buttons: the press itself sends the
// analysis request again, with the batch size it has just chosen. Seen
// through the library's workers: while the first file of the list is held
// open, the others run only as far as the current batch reaches, because the
// next batch waits until every file of this one has ended.
#include "support/library_script.h"
#include "support/ui_overlay_fx.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace ls = library_script;

// Waits on the scripted loader's own signal until pred holds for the calls
// made so far; false after 30 s.
bool calls_reach(const std::function<bool(const std::vector<ls::Call>&)>& pred) {
    ls::World& w = ls::world();
    std::unique_lock<std::mutex> lk(w.m);
    return w.cv.wait_for(lk, std::chrono::seconds(30), [&] { return pred(w.calls); });
}

size_t count(const std::vector<ls::Call>& calls, const std::string& path, bool done_only) {
    size_t n = 0;
    for (const ls::Call& c : calls)
        n += c.path == path && (!done_only || c.done);
    return n;
}

class ScanBatch : public overlay_fx::OverlayTest {};

TEST_F(ScanBatch, ChoosingABatchSendsTheRequestWithItAtOnce) {
    ls::start();
    const std::string music = dir_.path + "/music", empty = dir_.path + "/empty";
    ::mkdir(music.c_str(), 0700);
    ::mkdir(empty.c_str(), 0700);
    std::vector<std::string> files;
    for (int i = 0; i < 300; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/t%04d.wav", i);
        files.push_back(music + name);
        foundation_fs::write_file(files.back(), "");
        // A read error is no lasting verdict: every request analyses again.
        ls::Script s;
        s.ok = false;
        s.key = "err.read";
        ls::script(files.back(), s);
    }
    ASSERT_EQ(settings_.scan_batch, 100);
    ui::g_focus_br = 0;
    ui::br_open(1, empty, "");
    ui::br_open(0, music, ""); // asks for the whole folder, 100 files a batch
    ASSERT_TRUE(calls_reach([&](const std::vector<ls::Call>& c) {
        for (const std::string& f : files)
            if (count(c, f, true) == 0)
                return false;
        return true;
    })) << "the listing's own request was not worked off";

    // From now on the list's first file stays open until the end.
    ls::Script held;
    held.ok = false;
    held.key = "err.read";
    held.gated = true;
    ls::script(files[0], held);
    const size_t before = ls::calls_of(files[249]);

    ui::open_overlay(ui::OverlayKind::Settings);
    ASSERT_TRUE(press(1101)); // 250, and no frame tick after it
    EXPECT_EQ(settings_.scan_batch, 250);
    // The 250th file runs beside the held first one only in a batch of 250.
    EXPECT_TRUE(calls_reach([&](const std::vector<ls::Call>& c) {
        return count(c, files[0], false) == 2 && count(c, files[249], false) > before;
    })) << "no request with a batch of 250 came from the press";
    ls::open(files[0]);
}

} // namespace
