// Start-up of the built program as a user starts it: the instance lock names
// the log, the command line's files and options, and the device override that
// lasts for one run only. Each test has its own Xvfb.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/paths.h"
#include "foundation/settings.h"
#include "support/audio_gen.h"
#include "support/foundation_fs.h"
#include "support/gui_session.h"
#include "support/run_program.h"

namespace {

constexpr int kRate = 44100;

std::string kick_file(const std::string& folder, const std::string& name, double bpm) {
    const std::string path = folder + "/" + name + ".wav";
    EXPECT_TRUE(audio_gen::write(path, audio_gen::Container::Wav,
                                 audio_gen::kicks(kRate, kRate * 10, 2, bpm, 0.1, 0.8), 2, kRate));
    return path;
}

void make_config(const gui::Home& home) {
    ::mkdir((home.dir + "/.config").c_str(), 0700);
    ::mkdir(home.config().c_str(), 0700);
}

// Starts the program, waits for its first frame in the named log, quits it
// with SIGTERM; the exit status.
int run_once(const gui::Xvfb& x, const gui::Home& home, const std::vector<std::string>& args,
             const std::string& log, const std::function<void()>& while_running = {},
             const std::vector<std::string>& extra_env = {}, int sig = SIGTERM) {
    std::vector<std::string> env = home.env(x.display());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    gui::App app(KRVL_BINARY, args, env);
    EXPECT_TRUE(gui::wait_until([&] { return gui::contains(log, "First frame after"); }, 20))
        << log;
    if (while_running)
        while_running();
    app.signal(sig);
    int code = -100;
    EXPECT_TRUE(app.wait_exit(15, &code));
    return code;
}

} // namespace

TEST(EndToEndStart, InstanceLockNamesTheLog) {
    gui::Xvfb x;
    ASSERT_TRUE(x.ok());
    {
        // Lock 1 held by another process (this one): the run is instance 2.
        gui::Home home;
        make_config(home);
        const int fd = ::open((home.config() + "/instance-1.lock").c_str(),
                              O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(run_once(x, home, {}, home.log("Korvelin-2")), 0);
        EXPECT_FALSE(foundation_fs::exists(home.log()));
        ::close(fd);
    }
    {
        // A lock file that cannot be opened (a folder in its place) ends the
        // search at once.
        gui::Home home;
        make_config(home);
        ASSERT_EQ(::mkdir((home.config() + "/instance-1.lock").c_str(), 0700), 0);
        // Ended with SIGINT this time: the same orderly quit.
        EXPECT_EQ(run_once(x, home, {}, home.log("Korvelin-x"), {}, {}, SIGINT), 0);
        EXPECT_TRUE(gui::contains(home.log("Korvelin-x"), "INFO  Quit"));
        EXPECT_FALSE(foundation_fs::exists(home.config() + "/instance-2.lock"));
    }
}

TEST(EndToEndStart, FilesOptionsAndTheDeviceOverride) {
    gui::Home home;
    const std::string a = kick_file(home.dir, "first", 120);
    const std::string b = kick_file(home.dir, "second", 126);
    const std::string c = kick_file(home.dir, "third", 132);

    // An unknown option after a file: nothing starts, no folder is made.
    auto r = testsupport::run_program(KRVL_BINARY, {a, "--later"}, home.env(":0"));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_FALSE(foundation_fs::exists(home.dir + "/.config"));

    gui::Xvfb x;
    ASSERT_TRUE(x.ok());
    // Three files: two decks, the third ignored. The device override plays
    // into its own file (the disk driver's device name) for this run only.
    const std::string dev = home.dir + "/override-dev.f32";
    EXPECT_EQ(run_once(x, home, {a, b, c}, home.log(),
                       [&] {
                           EXPECT_TRUE(gui::wait_until(
                               [&] { return gui::count_lines(home.log(), "Analysed:") >= 2; }, 20));
                           std::this_thread::sleep_for(std::chrono::milliseconds(500));
                       },
                       {"KRVL_MAIN_DEV=" + dev}),
              0);
    EXPECT_TRUE(gui::contains(home.log(), "- first"));
    EXPECT_TRUE(gui::contains(home.log(), "- second"));
    EXPECT_FALSE(gui::contains(home.log(), "- third"));
    EXPECT_GT(gui::file_size(dev), 0);
    paths::set_config_dir_for_selftest(home.config());
    const Settings s = settings::load();
    paths::set_config_dir_for_selftest("");
    EXPECT_EQ(s.track_a, a);
    EXPECT_EQ(s.track_b, b);
    EXPECT_EQ(s.main_dev, "") << "the override became the saved choice";
}

TEST(EndToEndStart, SavedGeometryAndAMovedWindow) {
    gui::Xvfb x;
    ASSERT_TRUE(x.ok());
    gui::Home home;
    make_config(home);
    Settings pre;
    pre.demo_seen = true;
    pre.win_x = 100;
    pre.win_y = 80;
    pre.win_w = 1200;
    pre.win_h = 700;
    paths::set_config_dir_for_selftest(home.config());
    ASSERT_TRUE(settings::save(pre));
    paths::set_config_dir_for_selftest("");
    EXPECT_EQ(run_once(x, home, {}, home.log(),
                       [&] {
                           const unsigned long win = gui::find_window(x.display(), 10);
                           gui::WinGeom g;
                           ASSERT_TRUE(gui::window_geometry(x.display(), win, &g));
                           EXPECT_EQ(g.x, 100);
                           EXPECT_EQ(g.y, 80);
                           EXPECT_EQ(g.w, 1200);
                           EXPECT_EQ(g.h, 700);
                           // Moved by hand once the position check (400 ms after
                           // showing) has found the window where it was saved; the
                           // geometry is stored 600 ms after the move.
                           std::this_thread::sleep_for(std::chrono::milliseconds(800));
                           gui::x_tool(x.display(), {"xdotool", "windowmove", std::to_string(win),
                                                     "300", "200"});
                           std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                       }),
              0);
    paths::set_config_dir_for_selftest(home.config());
    const Settings s = settings::load();
    paths::set_config_dir_for_selftest("");
    EXPECT_EQ(s.win_x, 300);
    EXPECT_EQ(s.win_y, 200);
    EXPECT_EQ(s.win_w, 1200);
    EXPECT_EQ(s.win_h, 700);
    EXPECT_FALSE(s.win_max);
    EXPECT_FALSE(gui::contains(home.log(), "Window at ")) << "no correction was needed";
}
