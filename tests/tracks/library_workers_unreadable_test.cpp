// Library workers with the real loader on a file that may not be read (mode
// 000): its failure is answered for the rest of the run, no save holds it,
// and the next start of the program analyses it once it can be read. Each
// run of the library is a child process of its own, so each starts afresh
// from the cache file alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "support/audio_gen.h"
#include "support/library_script.h"
#include "tracks/library.h"
#include "tracks/library_internal.h"

namespace ls = library_script;
using audio_gen::TempDir;

namespace {

// Runs body in a child process that starts the library of its own. The
// child prints its failures as usual; true when it had none. The library is
// never started in this process, so the fork copies no other thread.
bool in_fresh_run(const std::function<void()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ls::start();
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0); // the workers end with the process
    }
    if (pid < 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::map<std::string, library::Entry> on_disk() {
    library::State s;
    library::load_cache(s);
    return s.cache;
}

void write_tone(const std::string& path, int seconds) {
    ASSERT_TRUE(audio_gen::write(path, audio_gen::Container::Wav,
                                 audio_gen::sine(44100, seconds * 44100, 2, 440.0, 0.5f), 2,
                                 44100));
}

TEST(LibraryUnreadable, FailedReadIsAnsweredNotSavedAndAnalysedAtTheNextStart) {
    if (!ls::can_load_as_nobody())
        GTEST_SKIP() << "cannot take the file rights of an unprivileged user";
    setenv("XDG_CONFIG_HOME", ls::config_home().c_str(), 1); // shared by both runs
    TempDir dir("krvl-libunread");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0); // the unprivileged loader may look inside
    const std::string locked = dir.file("locked.wav"), fine = dir.file("fine.wav");
    write_tone(locked, 2);
    write_tone(fine, 1);
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    ls::Script real;
    real.run = ls::load_as_nobody;

    auto first_run = [&] {
        ls::script(locked, real);
        ls::script(fine, real);
        library::request({locked, fine}, 0, 100);
        ASSERT_TRUE(ls::wait_for(
            [&] { return library::get(locked).found && library::get(fine).found; }, 60.0));
        const library::Info info = library::get(locked);
        EXPECT_EQ(info.duration, 0.0);
        EXPECT_EQ(info.bpm, 0.0);
        EXPECT_NEAR(library::get(fine).duration, 1.0, 1e-9);
        library::shutdown();
    };
    EXPECT_TRUE(in_fresh_run(first_run));
    std::map<std::string, library::Entry> saved = on_disk();
    EXPECT_TRUE(saved.count(fine));
    EXPECT_FALSE(saved.count(locked));

    // The owner gives the right; the file's size and time stay as they were.
    ASSERT_EQ(::chmod(locked.c_str(), 0644), 0);
    auto second_run = [&] {
        ls::script(locked, real);
        ls::script(fine, real);
        EXPECT_FALSE(library::get(locked).found);
        EXPECT_TRUE(library::get(fine).found); // from the cache file
        library::request({locked, fine}, 0, 100);
        ASSERT_TRUE(ls::wait_for([&] { return library::get(locked).duration > 0; }, 60.0));
        EXPECT_NEAR(library::get(locked).duration, 2.0, 1e-9);
        EXPECT_EQ(ls::calls_of(fine), 0u); // unchanged, not analysed again
        library::shutdown();
    };
    EXPECT_TRUE(in_fresh_run(second_run));
    EXPECT_NEAR(on_disk()[locked].duration, 2.0, 1e-9);
}

} // namespace
