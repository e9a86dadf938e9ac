// Library before init, and when the workers save the cache file: after an
// idle spell with unsaved results, at once on every tenth result, and at
// shutdown only when something changed.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/audio_gen.h"
#include "support/library_script.h"
#include "tracks/library.h"
#include "tracks/library_internal.h"

namespace ls = library_script;
using audio_gen::TempDir;

namespace {

std::map<std::string, library::Entry> on_disk() {
    library::State s;
    library::load_cache(s);
    return s.cache;
}

bool exists(const std::string& p) {
    return ::access(p.c_str(), F_OK) == 0;
}

// Runs first in this program, before anything starts the library.
TEST(LibraryBeforeInit, AnswersEmptyAndDoesNothing) {
    setenv("XDG_CONFIG_HOME", ls::config_home().c_str(), 1);
    TempDir dir("krvl-libpre");
    std::string p = dir.file("a.wav");
    ASSERT_TRUE(audio_gen::write_bytes(p, "x"));
    library::request({p}, 0, 10);
    library::shutdown();
    EXPECT_FALSE(library::get(p).found);
    EXPECT_EQ(library::version(), 0);
    EXPECT_FALSE(exists(library::file_path()));
}

TEST(LibrarySave, IdleSpellTenthResultAndShutdown) {
    ls::start();
    TempDir dir("krvl-libsave");
    auto files = [&](const std::string& tag, int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(dir.file(tag + std::to_string(i) + ".wav"));
            EXPECT_TRUE(audio_gen::write_bytes(out.back(), "bytes"));
            ls::script(out.back(), ls::Script{});
        }
        return out;
    };
    const std::string file = library::file_path();
    ASSERT_EQ(file, ls::config_home() + "/Korvelin/library.dat");

    // Nine results: worker 0 writes them once the queue has been idle.
    std::vector<std::string> nine = files("n", 9);
    library::request(nine, 0, 100);
    ASSERT_TRUE(ls::wait_for([] { return library::version() == 9; }));
    ASSERT_TRUE(ls::wait_for([&] { return on_disk().size() == 9; }, 30.0));

    // The tenth result since the last counted write is written before it is
    // counted.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    std::vector<std::string> tenth = files("t", 1);
    library::request(tenth, 0, 100);
    ASSERT_TRUE(ls::wait_for([] { return library::version() == 10; }));
    EXPECT_EQ(on_disk().size(), 10u);

    // Nothing new: shutdown writes nothing.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    library::shutdown();
    EXPECT_FALSE(exists(file));

    // One more result: shutdown saves it.
    std::vector<std::string> one = files("o", 1);
    library::request(one, 0, 100);
    ASSERT_TRUE(ls::wait_for([] { return library::version() == 11; }));
    library::shutdown();
    auto cache = on_disk();
    EXPECT_EQ(cache.size(), 11u);
    EXPECT_TRUE(cache.count(one[0]));
}

} // namespace
