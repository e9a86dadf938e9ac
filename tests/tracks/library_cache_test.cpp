// Analysis cache file: the text form, parsing of damaged lines, the sealed
// file's round trip, failures on reading, and safe replacement on writing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <dirent.h>
#include <functional>
#include <thread>

#include "foundation/logger.h"
#include "foundation/save_crypt.h"
#include "support/audio_gen.h"
#include "tracks/library_internal.h"

using audio_gen::read_bytes;
using audio_gen::TempDir;
using audio_gen::write_bytes;

namespace {

const char* const kUnreadable = "Library cache unreadable - starting fresh";

// Matches part of a line within the log's tail. Earlier tests may have logged the same text, so
// compare a count taken before with one taken after instead of relying on the absolute number.
size_t warnings_so_far(const char* text = kUnreadable) {
    auto lines = logger::tail(500);
    return size_t(std::count_if(lines.begin(), lines.end(), [text](const std::string& l) {
        return l.find(text) != std::string::npos;
    }));
}

// Points the configuration folder at a fresh scratch folder for one test.
class CacheFile : public ::testing::Test {
  protected:
    // The variable must be set before file_path() is called, since the path is derived from it.
    // gtest builds a new fixture for each test, so each one gets its own scratch folder.
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", scratch.path().c_str(), 1);
        path = library::file_path();
        ASSERT_EQ(path, scratch.path() + "/Korvelin/library.dat");
    }
    // Starts from a new State on each call, so whatever it returns came from the disk and not from
    // the test's own cache.
    std::map<std::string, library::Entry> load() {
        library::State s;
        library::load_cache(s);
        return s.cache;
    }
    // Skips names with a leading dot, which also covers "." and "..". A folder that can't be
    // opened gives an empty list. The order is readdir's, so sort the result before comparing more
    // than one name.
    std::vector<std::string> folder_names() {
        std::vector<std::string> out;
        if (DIR* d = opendir((scratch.path() + "/Korvelin").c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    out.push_back(e->d_name);
            closedir(d);
        }
        return out;
    }
    TempDir scratch;
    std::string path;
};

} // namespace

TEST(CacheText, OneLinePerPathInByteOrder) {
    // Numbers keep six significant digits, so 215.3469 is written as 215.347. A line break ends an
    // entry, so paths holding \n or \r are left out, while a '|' is harmless because the path is
    // the last field. 'B' sorts before 'a' by byte value.
    std::map<std::string, library::Entry> cache;
    cache["/m/a.mp3"] = {5000000, 1700000000, 215.3469, 127.99234};
    cache["/m/B.mp3"] = {1, -2, 3600, 0};
    cache["/m/bad\nname.mp3"] = {1, 1, 1, 1};
    cache["/m/cr\rname.mp3"] = {1, 1, 1, 1};
    cache["/m/x|y.wav"] = {7, 8, 0.000123456, 1e-7};
    EXPECT_EQ(library::cache_text(cache), "1|-2|3600|0|/m/B.mp3\n"
                                          "5000000|1700000000|215.347|127.992|/m/a.mp3\n"
                                          "7|8|0.000123456|1e-07|/m/x|y.wav\n");
    EXPECT_EQ(library::cache_text({}), "");
}

TEST(CacheText, ParsingKeepsGoodLinesAndDropsBadOnes) {
    // With the leading slash this is 4096 bytes, the longest path accepted; the next one is a
    // single byte longer and must be dropped.
    std::string long_path = "/" + std::string(4095, 'p');
    std::string too_long = "/" + std::string(4096, 'p');
    // The limits are tested from both sides: a duration of 999999 passes and 1e+06 does not, a
    // tempo of 399.9 passes and 400 does not. Negative, nan and inf values drop the line, and so
    // does a missing field or an empty path.
    std::string text = "10|20|30.5|120|/a.mp3\n"
                       "1|2|3|4|/with|bar|in path.mp3\n"
                       "1|2|1e+06|100|/dur-too-long.mp3\n"
                       "1|2|999999|399.9|/edge.mp3\n"
                       "1|2|3|400|/bpm-too-high.mp3\n"
                       "1|2|-1|100|/negative.mp3\n"
                       "1|2|nan|100|/nan.mp3\n"
                       "1|2|3|inf|/inf.mp3\n"
                       "|  +7xyz|abc|1.5e1|/parsed-partly.mp3\n"
                       "1|2|3|/missing-field.mp3\n"
                       "1|2|3|4|\n"
                       "\n"
                       "garbage\n"
                       "5|5|5|5|" +
                       long_path +
                       "\n"
                       "5|5|5|5|" +
                       too_long +
                       "\n"
                       "99|1|1|1|/a.mp3\n" // a later line for the same path wins
                       "3|3|3|3|/no-final-newline.mp3";
    std::map<std::string, library::Entry> cache;
    library::parse_cache_text(text, &cache);

    std::vector<std::string> keys;
    for (const auto& [k, v] : cache)
        keys.push_back(k);
    std::vector<std::string> want = {long_path,
                                     "/a.mp3",
                                     "/edge.mp3",
                                     "/no-final-newline.mp3",
                                     "/parsed-partly.mp3",
                                     "/with|bar|in path.mp3"};
    // The map iterates in byte order, so the expected keys are sorted the same way instead of
    // being placed by hand.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);
    EXPECT_EQ(cache["/a.mp3"].size, 99);
    const library::Entry& p = cache["/parsed-partly.mp3"];
    // Numbers are read leniently: an empty field gives 0, "  +7xyz" gives 7, "abc" gives 0 and
    // "1.5e1" gives 15. Text that isn't a number therefore doesn't drop a line by itself.
    EXPECT_EQ(p.size, 0);
    EXPECT_EQ(p.mtime, 7);
    EXPECT_EQ(p.duration, 0.0);
    EXPECT_EQ(p.bpm, 15.0);
    EXPECT_EQ(cache["/with|bar|in path.mp3"].bpm, 4.0);
}

TEST_F(CacheFile, SealedRoundTripWithoutLeftovers) {
    library::State s;
    s.cache["/m/a.mp3"] = {5000000, 1700000000, 215.3469, 127.99234};
    s.cache["/m/b.flac"] = {123, 456, 0, 0};
    // Set by hand so the check below shows that taking a snapshot clears it.
    s.dirty = true;
    library::Snapshot snap = library::snapshot_locked(s);
    EXPECT_FALSE(s.dirty);
    ASSERT_TRUE(library::write_cache(snap));

    std::string bytes = read_bytes(path);
    EXPECT_TRUE(savecrypt::looks_sealed(bytes));
    EXPECT_EQ(bytes.find("a.mp3"), std::string::npos); // not readable as text
    EXPECT_EQ(folder_names(), std::vector<std::string>{"library.dat"});

    auto loaded = load();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded["/m/a.mp3"].size, 5000000);
    EXPECT_EQ(loaded["/m/a.mp3"].mtime, 1700000000);
    // The value comes back as the rounded text, not as the 215.3469 that was stored.
    EXPECT_DOUBLE_EQ(loaded["/m/a.mp3"].duration, 215.347);
    EXPECT_DOUBLE_EQ(loaded["/m/a.mp3"].bpm, 127.992);
    EXPECT_EQ(loaded["/m/b.flac"].size, 123);
}

TEST_F(CacheFile, UnreadableFilesStartEmpty) {
    // Missing: empty and silent.
    size_t before = warnings_so_far();
    EXPECT_TRUE(load().empty());
    EXPECT_EQ(warnings_so_far(), before);

    library::State s;
    s.cache["/x.mp3"] = {1, 2, 3, 4};
    std::string good = savecrypt::encrypt(library::cache_text(s.cache));
    std::string flipped = good;
    // Changes one bit of the last byte and leaves the length and everything before it intact, so
    // the damage has to be noticed from the content.
    flipped[good.size() - 1] ^= 0x01;
    // Returns a function that writes the file later, when its case runs. The bytes are captured by
    // value, because the argument is gone by then.
    auto bytes = [this](std::string b) { return [this, b] { return write_bytes(path, b); }; };
    // truncate() extends the empty file to the wanted size without the test having to write that
    // much data.
    auto sparse = [this](off_t size) {
        return [this, size] { return write_bytes(path, "") && truncate(path.c_str(), size) == 0; };
    };
    struct Case {
        const char* what;
        std::function<bool()> make;
        const char* warning; // the line logged
    };
    // The number is the size made by the sparse case: 64 * 1048576 + 1 = 67108865.
    const char* const kTooLarge = "Library cache too large (67108865 bytes) - starting fresh";
    // A FIFO, a device or a folder under the name must not block the start:
    // each is an unreadable file.
    const Case cases[] = {
        {"empty", bytes(""), kUnreadable},
        {"damaged", bytes(flipped), kUnreadable},
        {"foreign", bytes("1|2|3|4|/plain.mp3\n"), kUnreadable},
        {"exactly 64 MiB is read", bytes(std::string(64u << 20, 'k')), kUnreadable},
        {"one byte more is not read", sparse((64 << 20) + 1), kTooLarge},
        {"fifo", [this] { return mkfifo(path.c_str(), 0600) == 0; }, kUnreadable},
        {"link to a device", [this] { return symlink("/dev/zero", path.c_str()) == 0; },
         kUnreadable},
        {"folder", [this] { return mkdir(path.c_str(), 0700) == 0; }, kUnreadable},
    };
    alarm(60); // a reader blocked on the FIFO ends the test instead of hanging it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One of the two calls fails, depending on what the previous case left: unlink removes a
        // file, FIFO or link, rmdir a folder. Their results are ignored for that reason.
        unlink(path.c_str());
        rmdir(path.c_str());
        ASSERT_TRUE(c.make());
        before = warnings_so_far(c.warning);
        EXPECT_TRUE(load().empty());
        EXPECT_EQ(warnings_so_far(c.warning), before + 1);
    }
    alarm(0);
    // The last case left a folder under the name, which would stop the file from being written.
    // Loading the undamaged bytes then shows that the flipped bit alone made the "damaged" case
    // fail.
    rmdir(path.c_str());
    ASSERT_TRUE(write_bytes(path, good));
    EXPECT_EQ(load().size(), 1u);
}

TEST_F(CacheFile, OlderSnapshotNeverReplacesANewerFile) {
    library::State s;
    s.cache["/one.mp3"] = {1, 1, 1, 1};
    // Taken first but written last, the order two racing writers could produce. The skipped write
    // still returns true, so callers can't take true to mean that their own text is on disk.
    library::Snapshot older = library::snapshot_locked(s);
    s.cache["/two.mp3"] = {2, 2, 2, 2};
    library::Snapshot newer = library::snapshot_locked(s);
    ASSERT_TRUE(library::write_cache(newer));
    EXPECT_TRUE(library::write_cache(older)); // skipped: the file is newer
    EXPECT_EQ(load().size(), 2u);
}

TEST_F(CacheFile, FailedWriteKeepsThePreviousFile) {
    library::State s;
    s.cache["/kept.mp3"] = {1, 1, 1, 1};
    ASSERT_TRUE(library::write_cache(library::snapshot_locked(s)));
    std::string old_bytes = read_bytes(path);

    // The temporary name is taken by a folder: the write cannot happen.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    s.cache["/lost.mp3"] = {2, 2, 2, 2};
    EXPECT_FALSE(library::write_cache(library::snapshot_locked(s)));
    EXPECT_EQ(read_bytes(path), old_bytes);
    EXPECT_EQ(load().size(), 1u);

    // A temporary file of the old fixed name (another process) is not ours.
    rmdir(tmp.c_str());
    ASSERT_TRUE(write_bytes(path + ".tmp", "someone else's"));
    // The entry from the failed write is still in s.cache, so this new snapshot carries both and
    // the load finds two.
    ASSERT_TRUE(library::write_cache(library::snapshot_locked(s)));
    EXPECT_EQ(load().size(), 2u);
    EXPECT_EQ(read_bytes(path + ".tmp"), "someone else's");
}

TEST_F(CacheFile, ConcurrentWritersLeaveTheNewestSnapshot) {
    library::State s;
    std::vector<std::thread> writers;
    for (int w = 0; w < 6; w++)
        writers.emplace_back([&s, w] {
            for (int i = 0; i < 15; i++) {
                library::Snapshot snap;
                {
                    // Adding the entry and taking the snapshot happen under one lock, so a later
                    // snapshot always holds everything an earlier one did. The write runs outside
                    // the lock, which lets the threads reach the disk out of order.
                    std::lock_guard<std::mutex> lk(s.lock);
                    s.cache["/w" + std::to_string(w) + "-" + std::to_string(i) + ".mp3"] = {i, w, 1,
                                                                                            1};
                    snap = library::snapshot_locked(s);
                }
                library::write_cache(snap);
            }
        });
    for (auto& t : writers)
        t.join();
    // The cache only grew, so the newest text lists every entry.
    EXPECT_EQ(load().size(), 6u * 15u);
    EXPECT_EQ(folder_names(), std::vector<std::string>{"library.dat"});
}
