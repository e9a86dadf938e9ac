// Library workers with a scripted loader: request / get / version round trip
// and the cache file, skipping unchanged files, which failures are kept and
// which are tried again, work-list order and batches, worker priority.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/audio_gen.h"
#include "support/library_script.h"
#include "tracks/library.h"
#include "tracks/library_internal.h"

namespace ls = library_script;
using audio_gen::TempDir;

namespace {

class LibraryFlow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ls::start(); }

    // Makes a file with content of the given length (its size is what the
    // cache compares).
    std::string make(const std::string& name, size_t bytes = 100) {
        std::string p = dir.file(name);
        EXPECT_TRUE(audio_gen::write_bytes(p, std::string(bytes, 'x')));
        return p;
    }

    TempDir dir{"krvl-libflow"};
};

TEST_F(LibraryFlow, ResultsReachGetVersionAndTheCacheFile) {
    std::vector<std::string> paths = {make("a.mp3"), make("b.flac"), make("c.wav")};
    ls::Script s;
    s.frames = 44100 * 90;
    s.bpm = 127.5;
    for (auto& p : paths)
        ls::script(p, s);
    EXPECT_FALSE(library::get(paths[0]).found);

    int32_t v0 = library::version();
    library::request(paths, 0, 100);
    ASSERT_TRUE(ls::wait_for([&] { return library::version() >= v0 + 3; }));
    for (auto& p : paths) {
        library::Info info = library::get(p);
        EXPECT_TRUE(info.found) << p;
        EXPECT_DOUBLE_EQ(info.duration, 90.0);
        EXPECT_DOUBLE_EQ(info.bpm, 127.5);
    }
    EXPECT_FALSE(library::get(dir.file("never-listed.wav")).found);
    for (const ls::Call& c : ls::calls())
        EXPECT_EQ(c.nice, 15) << c.path; // every worker runs at low priority

    // Unchanged files are not loaded again and do not count as results. In
    // batches of one, a new file listed after them starts only once each of
    // them has been looked at.
    std::vector<std::string> again = paths;
    again.push_back(make("d.wav"));
    ls::script(again.back(), s);
    library::request(again, 0, 1);
    ASSERT_TRUE(ls::wait_for([&] { return library::version() >= v0 + 4; }));
    EXPECT_EQ(library::version(), v0 + 4);
    for (auto& p : paths)
        EXPECT_EQ(ls::calls_of(p), 1u) << p;

    // A file that grew is analysed again.
    ASSERT_TRUE(audio_gen::write_bytes(paths[1], std::string(200, 'y')));
    library::request(paths, 0, 100);
    ASSERT_TRUE(ls::wait_for([&] { return library::version() >= v0 + 5; }));
    EXPECT_EQ(ls::calls_of(paths[1]), 2u);

    // Saved at shutdown, and a fresh state reads the same results back.
    library::shutdown();
    library::State fresh;
    library::load_cache(fresh);
    for (auto& p : paths) {
        ASSERT_TRUE(fresh.cache.count(p)) << p;
        EXPECT_DOUBLE_EQ(fresh.cache[p].bpm, 127.5);
        EXPECT_DOUBLE_EQ(fresh.cache[p].duration, 90.0);
    }
    struct stat st;
    ASSERT_EQ(stat(paths[1].c_str(), &st), 0);
    EXPECT_EQ(fresh.cache[paths[1]].size, 200);
    EXPECT_EQ(fresh.cache[paths[1]].mtime, int64_t(st.st_mtim.tv_sec));
}

// Content verdicts are cached until the file changes. A read error, an
// unreadable status or a file gone during the load answer as a failure for
// the rest of the run, but no save holds them and every request tries them
// again.
TEST_F(LibraryFlow, OnlyLastingFailuresAreCached) {
    struct Case {
        const char* name;
        ls::Script script;
        bool cached;
    };
    ls::Script fmt, dec, thr, rd, gone;
    fmt.ok = dec.ok = rd.ok = gone.ok = false;
    fmt.key = "err.format";
    dec.key = "err.decode";
    rd.key = "err.read";
    thr.throws = true;
    gone.key = "err.format";
    gone.remove_file = true;
    const Case cases[] = {
        {"format.wav", fmt, true}, {"decode.mp3", dec, true}, {"throws.flac", thr, true},
        {"read.wav", rd, false},   {"gone.wav", gone, false},
    };
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        paths.push_back(make(c.name, 123));
        ls::script(paths.back(), c.script);
    }
    std::string missing = dir.file("no-such-file.wav"); // status cannot be read
    paths.push_back(missing);

    int32_t v0 = library::version();
    library::request(paths, 0, 100);
    // One answer for each: the lasting failures stored, the others marked.
    ASSERT_TRUE(ls::wait_for([&] {
        for (auto& p : paths)
            if (!library::get(p).found)
                return false;
        return library::version() >= v0 + int32_t(paths.size());
    }));
    EXPECT_EQ(ls::calls_of(missing), 0u);
    for (auto& p : paths) {
        SCOPED_TRACE(p);
        library::Info info = library::get(p);
        EXPECT_EQ(info.duration, 0.0);
        EXPECT_EQ(info.bpm, 0.0);
    }
    library::shutdown();
    library::State saved;
    library::load_cache(saved);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(saved.cache.count(paths[i]), cases[i].cached ? 1u : 0u) << cases[i].name;
    EXPECT_EQ(saved.cache.count(missing), 0u);

    // Asked again, the failed reads are tried again and fail again.
    const size_t read_calls = ls::calls_of(paths[3], true);
    library::request(paths, 0, 100);
    ASSERT_TRUE(ls::wait_for([&] { return ls::calls_of(paths[3], true) > read_calls; }));

    // The stick is back. While the next try runs, the row keeps its failure
    // instead of looking due again; then the real answer replaces it.
    ls::Script back;
    back.gated = true;
    ls::script(paths[3], back);
    library::request(paths, 0, 100);
    ASSERT_TRUE(ls::wait_for([&] { return ls::calls_of(paths[3]) > read_calls + 1; }));
    EXPECT_TRUE(library::get(paths[3]).found);
    // The batch began once every run of the last one had ended: a failure
    // seen again is no new answer.
    EXPECT_EQ(library::version(), v0 + int32_t(paths.size()));
    ls::open(paths[3]);
    ASSERT_TRUE(ls::wait_for([&] { return library::version() > v0 + int32_t(paths.size()); }));
    EXPECT_EQ(library::version(), v0 + int32_t(paths.size()) + 1);
    EXPECT_DOUBLE_EQ(library::get(paths[3]).bpm, 128.0);
    EXPECT_EQ(ls::calls_of(paths[0]), 1u); // the lasting failure is not retried
}

TEST_F(LibraryFlow, WorkListStartsAtFirstAndQueuesBatchAtATime) {
    struct Case {
        size_t first;
        int32_t batch;
        std::vector<int> order;
    };
    const Case cases[] = {
        {2, 1, {2, 3, 4, 0, 1}},
        {9, 0, {0, 1, 2, 3, 4}},  // first beyond the end; batch 0 counts as 1
        {4, -3, {4, 0, 1, 2, 3}}, // negative batch counts as 1
    };
    const int32_t v0 = library::version();
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(round);
        std::vector<std::string> paths;
        for (int i = 0; i < 5; ++i) {
            paths.push_back(make("r" + std::to_string(round) + "-" + std::to_string(i) + ".wav"));
            ls::Script s;
            s.delay_ms = 20;
            ls::script(paths.back(), s);
        }
        ++round;
        size_t e0;
        {
            std::lock_guard<std::mutex> lk(ls::world().m);
            e0 = ls::world().events.size();
            ls::world().max_running = 0;
        }
        library::request(paths, c.first, c.batch);
        ASSERT_TRUE(ls::wait_for([&] {
            for (auto& p : paths)
                if (!library::get(p).found)
                    return false;
            return true;
        }));
        std::vector<std::string> ev;
        {
            std::lock_guard<std::mutex> lk(ls::world().m);
            ev.assign(ls::world().events.begin() + ptrdiff_t(e0), ls::world().events.end());
            EXPECT_EQ(ls::world().max_running, 1); // one at a time with batches of one
        }
        std::vector<std::string> want;
        for (int i : c.order) {
            want.push_back("+" + paths[size_t(i)]);
            want.push_back("-" + paths[size_t(i)]);
        }
        EXPECT_EQ(ev, want);
    }

    // Batch 3: the fourth file starts only after the first three have ended.
    std::vector<std::string> paths;
    for (int i = 0; i < 5; ++i) {
        paths.push_back(make("b3-" + std::to_string(i) + ".wav"));
        ls::Script s;
        s.delay_ms = 60 - 15 * i; // later files are quicker: only the batch rule orders them
        ls::script(paths.back(), s);
    }
    size_t e0;
    {
        std::lock_guard<std::mutex> lk(ls::world().m);
        e0 = ls::world().events.size();
    }
    library::request(paths, 0, 3);
    // Every count is in, and so every run has ended (the next test reads its
    // own count).
    ASSERT_TRUE(ls::wait_for([&] { return library::version() >= v0 + 20; }));
    std::vector<std::string> ev;
    {
        std::lock_guard<std::mutex> lk(ls::world().m);
        ev.assign(ls::world().events.begin() + ptrdiff_t(e0), ls::world().events.end());
    }
    auto at = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
    for (int i = 0; i < 3; ++i)
        for (int j = 3; j < 5; ++j)
            EXPECT_LT(at("-" + paths[size_t(i)]), at("+" + paths[size_t(j)])) << i << " " << j;
}

} // namespace
