// Library workers with a scripted loader: cancelling by a new request, a
// worker waiting (not spinning) for a cancelled run of its file to end, and
// only worker 0 working while a deck plays.
#include <gtest/gtest.h>

#include <set>

#include "support/audio_gen.h"
#include "support/library_script.h"
#include "tracks/library.h"

namespace ls = library_script;
using audio_gen::TempDir;

namespace {

class LibraryCancel : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ls::start(); }
    std::string make(const std::string& name) {
        std::string p = dir.file(name);
        EXPECT_TRUE(audio_gen::write_bytes(p, "some bytes"));
        return p;
    }
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
    // Lists only a new file, in batches of one: it is queued once every run
    // in progress has ended, so when it is answered, they have all stored
    // what they were going to.
    void runs_ended(const std::string& name) {
        std::string marker = make(name);
        ls::script(marker, ls::Script{});
        library::request({marker}, 0, 1);
        ASSERT_TRUE(ls::wait_for([&] { return library::get(marker).found; }));
    }
    TempDir dir{"krvl-libcancel"};
};

TEST_F(LibraryCancel, DroppedFileIsCancelledAndStoresNothing) {
    std::string a = make("a.wav"), b = make("b.wav"), c = make("c.wav");
    ls::Script gated;
    gated.gated = true;
    ls::script(a, gated);
    ls::script(b, gated);
    ls::script(c, ls::Script{});

    int32_t v0 = library::version();
    library::request({a, b}, 0, 100);
    ASSERT_TRUE(ls::wait_for([&] { return ls::calls_of(a) == 1 && ls::calls_of(b) == 1; }));

    // Still listed: b goes on. No longer listed: a is cancelled.
    library::request({b, c}, 0, 100);
    ASSERT_TRUE(ls::wait_for([&] { return ls::calls_of(a, true) == 1; }));
    ls::open(b);
    ASSERT_TRUE(ls::wait_for([&] { return library::get(b).found && library::get(c).found; }));
    runs_ended("m1.wav");
    EXPECT_FALSE(library::get(a).found);
    // b, c and the marker (counted just after it is stored)
    ASSERT_TRUE(ls::wait_for([&] { return library::version() >= v0 + 3; }));
    EXPECT_EQ(library::version(), v0 + 3);
    for (const ls::Call& call : ls::calls()) {
        if (call.path == a) {
            EXPECT_TRUE(call.cancel_seen);
        } else if (call.path == b) {
            EXPECT_FALSE(call.cancel_seen);
        }
    }

    // An empty list cancels everything in progress.
    std::string d = make("d.wav");
    ls::script(d, gated);
    library::request({d}, 0, 100);
    ASSERT_TRUE(ls::wait_for([&] { return ls::calls_of(d) == 1; }));
    library::request({}, 0, 100);
    ASSERT_TRUE(ls::wait_for([&] { return ls::calls_of(d, true) == 1; }));
    runs_ended("m2.wav");
    EXPECT_FALSE(library::get(d).found);
    // Every count is in before the next test reads its own.
    ASSERT_TRUE(ls::wait_for([&] { return library::version() >= v0 + 4; }));
}

// The cancelled run of x does not poll its flag (a decoder stuck in a slow
// read) and x is listed again: the other workers wait for that run to end
// instead of cycling through their passes, then x is analysed afresh.
TEST_F(LibraryCancel, WorkerWaitsForCancelledRunWithoutSpinning) {
    const int32_t v0 = library::version();
    std::string x = make("x.wav");
    ls::Script stuck;
    stuck.gated = true;
    stuck.ignore_cancel = true;
    ls::script(x, stuck);

    library::request({x}, 0, 100);
    ASSERT_TRUE(ls::wait_for([&] { return ls::calls_of(x) == 1; }));
    library::request({}, 0, 100); // cancels the run
    library::request({x}, 0, 100);
    settle();

    uint64_t p0 = library::passes_for_test();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    uint64_t passes = library::passes_for_test() - p0;
    // Waiting workers pass about once a second each; a spinning one would
    // pass hundreds of thousands of times.
    EXPECT_LT(passes, 40u);
    EXPECT_EQ(ls::calls_of(x), 1u);

    ls::open(x);
    ASSERT_TRUE(ls::wait_for([&] { return library::version() >= v0 + 1; }));
    EXPECT_TRUE(library::get(x).found);
    EXPECT_EQ(ls::calls_of(x), 2u); // analysed again once the cancelled run ended
}

TEST_F(LibraryCancel, WhileADeckPlaysOnlyOneWorkerTakesFiles) {
    auto run = [&](const std::string& tag) {
        std::vector<std::string> paths;
        for (int i = 0; i < 8; ++i) {
            paths.push_back(make(tag + std::to_string(i) + ".wav"));
            ls::Script s;
            s.delay_ms = 250;
            ls::script(paths.back(), s);
        }
        size_t c0 = ls::calls().size();
        const int32_t v0 = library::version();
        library::request(paths, 0, 100);
        EXPECT_TRUE(ls::wait_for([&] {
            for (auto& p : paths)
                if (!library::get(p).found)
                    return false;
            return library::version() >= v0 + 8; // counted just after being stored
        }));
        std::vector<ls::Call> all = ls::calls();
        std::set<std::thread::id> threads;
        for (size_t i = c0; i < all.size(); ++i)
            threads.insert(all[i].thread);
        return threads.size();
    };
    ls::busy().store(true);
    EXPECT_EQ(run("busy"), 1u);
    ls::busy().store(false);
    EXPECT_GT(run("idle"), 1u);
}

} // namespace
