// Stopping the engine: without a start, after queued jobs, and when closing
// a device hangs. The hang is real: the disk driver writes into a named pipe
// that nobody reads, so its audio thread blocks in write() and SDL's close
// waits for that thread.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/engine_devices_internal.h"
#include "support/audio_gen.h"
#include "support/engine_devices_fx.h"
#include "support/engine_fixture.h"

using namespace engine;
using namespace devices_fx;

namespace {

// True when a thread of this process sits in a write to the file that path
// names, as its /proc syscall entry shows.
bool thread_in_write_to(const std::string& path) {
    struct stat want {};
    if (::stat(path.c_str(), &want) != 0)
        return false;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir)
        return false;
    bool found = false;
    while (!found) {
        const dirent* e = ::readdir(dir);
        if (!e)
            break;
        if (e->d_name[0] == '.')
            continue;
        const std::string entry = std::string("/proc/self/task/") + e->d_name + "/syscall";
        FILE* f = std::fopen(entry.c_str(), "r");
        if (!f)
            continue;
        long nr = -1;
        unsigned long fd = 0;
        // "nr arg1 ..." for a thread in a system call; "running" otherwise.
        const bool parsed = std::fscanf(f, "%ld %lx", &nr, &fd) == 2;
        std::fclose(f);
        if (!parsed || (nr != SYS_write && nr != SYS_writev))
            continue;
        struct stat got {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        found = ::stat(link.c_str(), &got) == 0 && got.st_dev == want.st_dev &&
                got.st_ino == want.st_ino;
    }
    ::closedir(dir);
    return found;
}

int pipe_fill(int fd) {
    int n = -1;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

class StopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIODELAY", "1", 1);
        ::signal(SIGPIPE, SIG_IGN);
        engine_fx::reset_engine();
    }
    void TearDown() override {
        stop_audio();
        engine_fx::reset_engine();
    }
    audio_gen::TempDir dir_{"krvl-stop"};
};

TEST_F(StopTest, WithoutStartOnlyRaisesTheLoadCancelFlags) {
    CancelFlag a = begin_load(0);
    CancelFlag b = begin_load(1);
    stop_audio();
    EXPECT_TRUE(a->load());
    EXPECT_TRUE(b->load());
    EXPECT_FALSE(control_alive());
    EXPECT_FALSE(main_open());
}

TEST_F(StopTest, JobsPostedBeforeTheStopStillRun) {
    ::setenv("SDL_DISKAUDIOFILE", dir_.file("a.raw").c_str(), 1);
    CancelFlag a = begin_load(0);
    start("", CueMode::Off, "");
    set_cue(CueMode::Ch34, "");
    stop_audio();
    EXPECT_FALSE(control_alive());
    EXPECT_TRUE(logged("Main output 'default', 48000 Hz, 4 ch, block 512"));
    EXPECT_TRUE(a->load());
    EXPECT_FALSE(main_open());
    EXPECT_TRUE(report_has("Main: (default), closed 48000 Hz 4 ch"));
}

TEST_F(StopTest, ProgramThatEndsWithoutStoppingExitsCleanly) {
    // A child starts the engine and leaves without stopping it, while the
    // device plays: the exit must neither abort nor hang on the running
    // control thread and audio callback.
    const std::string cap = dir_.file("exit.raw");
    ::setenv("SDL_DISKAUDIOFILE", cap.c_str(), 1);
    pid_t pid = ::fork();
    if (pid == 0) {
        start("", CueMode::Off, "");
        if (!wait_for([] { return main_open(); }, std::chrono::seconds(10)))
            std::exit(3);
        // An open device has not played yet: the exit comes once the disk
        // driver has written a whole block from the callback.
        const long block = long(kDevBlock) * 2 * long(sizeof(float));
        if (!wait_for([&] { return file_size(cap) >= block; }, std::chrono::seconds(10)))
            std::exit(4);
        std::exit(0);
    }
    ASSERT_GT(pid, 0);
    int st = 0;
    bool done =
        wait_for([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, std::chrono::seconds(10));
    if (!done) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
    }
    ASSERT_TRUE(done) << "the exit hung";
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_GT(file_size(cap), 0);
}

TEST_F(StopTest, HangingCloseGivesUpAfterOneAndAHalfSeconds) {
    const std::string fifo = dir_.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader must exist for the driver's open to go through; it never reads.
    int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    ::setenv("SDL_DISKAUDIOFILE", fifo.c_str(), 1);
    start("", CueMode::Off, "");
    ASSERT_TRUE(wait_for([] { return main_open(); }, std::chrono::seconds(20)));
    // The close hangs only once the audio thread is stuck in its write: a
    // thread caught between two writes ends at the close. Stuck means in a
    // write to the pipe, with the fill unchanged since the previous look.
    int seen = -1;
    ASSERT_TRUE(wait_for(
        [&] {
            const int fill = pipe_fill(rd);
            const bool in_write = thread_in_write_to(fifo);
            const bool stuck = in_write && fill >= 0 && fill == seen;
            seen = in_write ? fill : -1;
            return stuck;
        },
        std::chrono::seconds(20)))
        << "the audio thread never blocked on the full pipe (fill " << pipe_fill(rd) << ")";

    const auto t0 = std::chrono::steady_clock::now();
    stop_audio();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    EXPECT_TRUE(logged("Audio device thread did not finish - leaving it"));
    EXPECT_TRUE(control_alive());
    // A start now would race the thread left behind; it is refused.
    start("", CueMode::Off, "");
    EXPECT_TRUE(logged("Audio device thread still busy - audio not started"));

    // The reader goes away: the write fails, the close returns, and the stop
    // job completes its signal long after the stop returned.
    ::close(rd);
    EXPECT_TRUE(wait_for([] { return !control_alive(); }, std::chrono::seconds(10)));

    // The engine can be started again afterwards.
    ::setenv("SDL_DISKAUDIOFILE", dir_.file("again.raw").c_str(), 1);
    start("", CueMode::Off, "");
    EXPECT_TRUE(
        wait_for([] { return report_has("Main: (default), open"); }, std::chrono::seconds(20)));
    stop_audio();
    EXPECT_FALSE(control_alive());
}

} // namespace
