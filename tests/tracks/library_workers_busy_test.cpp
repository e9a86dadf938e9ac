// Library workers with a scripted loader while a deck plays: worker 0 works
// through the list alone and the other workers stay parked, asking the busy
// callback about once a second instead of waking at every file worker 0
// finishes.
#include <gtest/gtest.h>

#include <set>

#include "support/audio_gen.h"
#include "support/library_script.h"
#include "tracks/library.h"

namespace ls = library_script;
using audio_gen::TempDir;

namespace {

TEST(LibraryBusy, StandingWorkersStayParkedWhileWorkerZeroWorks) {
    ls::start();
    TempDir dir("krvl-libbusy");
    std::vector<std::string> paths;
    for (int i = 0; i < 400; ++i) {
        paths.push_back(dir.file("quick" + std::to_string(i) + ".wav"));
        ASSERT_TRUE(audio_gen::write_bytes(paths.back(), "bytes"));
        ls::script(paths.back(), ls::Script{});
    }

    ls::busy().store(true);
    const uint64_t asked0 = ls::busy_calls().load();
    const auto t0 = std::chrono::steady_clock::now();
    library::request(paths, 0, 1000);
    ASSERT_TRUE(ls::wait_for([&] {
        for (auto& p : paths)
            if (!library::get(p).found)
                return false;
        return true;
    }));
    const uint64_t asked = ls::busy_calls().load() - asked0;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ls::busy().store(false);

    std::set<std::thread::id> threads;
    for (const ls::Call& c : ls::calls())
        threads.insert(c.thread);
    EXPECT_EQ(threads.size(), 1u); // only worker 0 took files
    // Three parked workers, each asking at most twice a pass (once more
    // after the request's wake-up) and passing about once a second.
    EXPECT_LE(double(asked), 3 * 2 * (seconds + 2)) << seconds << " s";
}

} // namespace
