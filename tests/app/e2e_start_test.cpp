// Start-up of the built program as a user starts it: the instance lock names
// the log, the command line's files and options, the device override that
// lasts for one run only (and counts as unset when empty), the geometry kept
// at quit, and a start without any display, which ends at once. The window
// tests have their own Xvfb; the rest run on SDL's offscreen driver or
// without video.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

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
    EXPECT_TRUE(
        gui::wait_until([&] { return gui::contains(log, "First frame after"); }, gui::kStartS))
        << log;
    if (while_running)
        while_running();
    app.signal(sig);
    int code = -100;
    EXPECT_TRUE(app.wait_exit(gui::kExitS, &code));
    return code;
}

// A user's start environment with entries replaced by name ("NAME=value",
// or "NAME" alone to remove the variable).
std::vector<std::string> env_with(const gui::Home& home, const std::vector<std::string>& changes) {
    std::vector<std::string> env = home.env("");
    for (const std::string& c : changes) {
        const std::string name = c.substr(0, c.find('='));
        std::erase_if(env, [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
        env.push_back(c);
    }
    return env;
}

Settings saved(const gui::Home& home) {
    paths::set_config_dir_for_selftest(home.config());
    const Settings s = settings::load();
    paths::set_config_dir_for_selftest("");
    return s;
}

void save(const gui::Home& home, const Settings& s) {
    make_config(home);
    paths::set_config_dir_for_selftest(home.config());
    ASSERT_TRUE(settings::save(s));
    paths::set_config_dir_for_selftest("");
}

// The settings file's inode, 0 while there is none. Every save writes a new
// file and renames it into place, so a new inode means a new save.
ino_t settings_inode(const gui::Home& home) {
    struct stat st {};
    return ::stat((home.config() + "/settings.dat").c_str(), &st) == 0 ? st.st_ino : 0;
}

// Waits until the settings file is one that the given save did not write.
bool saved_again(const gui::Home& home, ino_t before) {
    return gui::wait_until(
        [&] {
            const ino_t now = settings_inode(home);
            return now != 0 && now != before;
        },
        gui::kStepS);
}

// Any settings file (or its backup, or a save's temporary) in the folder.
bool settings_written(const gui::Home& home) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home.config(), ec))
        if (e.path().filename().string().rfind("settings", 0) == 0)
            return true;
    return false;
}

} // namespace

TEST(EndToEndStart, WithoutADisplayTheProgramSaysSoAndEnds) {
    // SDL would fall back to its offscreen driver and run unseen: neither
    // variable set, an X display that is not there, or an empty driver name,
    // which SDL takes as none.
    const std::vector<std::vector<std::string>> cases = {
        {"DISPLAY"},
        {"DISPLAY=:" + std::to_string(9000 + ::getpid() % 900)},
        {"DISPLAY", "SDL_VIDEODRIVER="},
    };
    for (const auto& changes : cases) {
        gui::Home home;
        // The time limit only catches a run that never ends.
        const testsupport::RunResult r = testsupport::run_program(
            "/usr/bin/timeout", {std::to_string(int(gui::kStartS)), KRVL_BINARY},
            env_with(home, changes));
        SCOPED_TRACE(changes.back());
        EXPECT_EQ(r.exit_code, 1);
        // One line, naming both variables (SDL may print lines of its own).
        const size_t at = r.err.find("no display found");
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("no display found", at + 1), std::string::npos) << r.err;
        const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
        EXPECT_TRUE(std::regex_search(line, std::regex("(^|[^_])DISPLAY"))) << line;
        EXPECT_NE(line.find("WAYLAND_DISPLAY"), std::string::npos) << line;
        EXPECT_FALSE(settings_written(home));
        const std::string log = gui::read_file(home.log());
        EXPECT_NE(log.find("ERROR No display found"), std::string::npos) << log;
        // The audio engine never started.
        EXPECT_EQ(log.find("Audio driver"), std::string::npos) << log;
        EXPECT_EQ(gui::file_size(home.audio()), -1);
    }
}

TEST(EndToEndStart, AnOffscreenDriverAskedForStillRuns) {
    for (const char* driver : {"offscreen", "dummy"}) {
        gui::Home home;
        gui::App app(KRVL_BINARY, {},
                     env_with(home, {"DISPLAY", std::string("SDL_VIDEODRIVER=") + driver}));
        EXPECT_TRUE(gui::wait_until([&] { return gui::contains(home.log(), "First frame after"); },
                                    gui::kStartS))
            << driver;
        app.signal(SIGTERM);
        int code = -100;
        EXPECT_TRUE(app.wait_exit(gui::kExitS, &code));
        EXPECT_EQ(code, 0) << driver;
        EXPECT_TRUE(gui::contains(home.log(), "INFO  Quit")) << driver;
        EXPECT_TRUE(settings_written(home)) << driver;
    }
}

TEST(EndToEndStart, AnEmptyDeviceOverrideLeavesTheSavedDevice) {
    gui::Home home;
    // The disk driver takes a device name as the file it writes.
    const std::string dev = home.dir + "/saved-dev.f32";
    Settings pre;
    pre.demo_seen = true;
    pre.main_dev = dev;
    save(home, pre);
    gui::App app(KRVL_BINARY, {},
                 env_with(home, {"DISPLAY", "SDL_VIDEODRIVER=offscreen", "KRVL_MAIN_DEV="}));
    EXPECT_TRUE(gui::wait_until([&] { return gui::contains(home.log(), "First frame after"); },
                                gui::kStartS));
    EXPECT_TRUE(gui::wait_until([&] { return gui::file_size(dev) > 0; }, gui::kStartS))
        << "the saved device does not play";
    app.signal(SIGTERM);
    int code = -100;
    EXPECT_TRUE(app.wait_exit(gui::kExitS, &code));
    EXPECT_EQ(code, 0);
    EXPECT_LE(gui::file_size(home.audio()), 0) << "the system default played";
    EXPECT_EQ(saved(home).main_dev, dev);
}

TEST(EndToEndStart, MaximisedAtQuitKeepsTheStoredGeometry) {
    gui::Xvfb x;
    ASSERT_TRUE(x.ok());
    gui::Home home;
    Settings pre;
    pre.demo_seen = true;
    pre.win_max = true;
    pre.win_x = 100;
    pre.win_y = 80;
    pre.win_w = 1200;
    pre.win_h = 700;
    save(home, pre);
    const ino_t ours = settings_inode(home);
    EXPECT_EQ(
        run_once(x, home, {}, home.log(),
                 [&] {
                     // The start saves the restored session once; the
                     // next save is the one the move below causes.
                     ASSERT_TRUE(saved_again(home, ours));
                     const ino_t at_start = settings_inode(home);
                     // There is no window manager: fill the screen as one
                     // does when it maximises, then wait for the save
                     // that follows a move by 600 ms.
                     const unsigned long win = gui::find_window(x.display(), gui::kStartS);
                     ASSERT_NE(win, 0u);
                     gui::x_tool(x.display(),
                                 {"xdotool", "windowmove", std::to_string(win), "0", "0",
                                  "windowsize", std::to_string(win), "1920", "1080"});
                     gui::WinGeom g;
                     EXPECT_TRUE(gui::wait_until(
                         [&] { return gui::window_geometry(x.display(), win, &g) && g.w == 1920; },
                         gui::kStepS));
                     EXPECT_TRUE(saved_again(home, at_start)) << "the move was not saved";
                 }),
        0);
    const Settings s = saved(home);
    EXPECT_TRUE(s.win_max);
    EXPECT_EQ(s.win_x, 100);
    EXPECT_EQ(s.win_y, 80);
    EXPECT_EQ(s.win_w, 1200);
    EXPECT_EQ(s.win_h, 700);
}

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
                               [&] { return gui::count_lines(home.log(), "Analysed:") >= 2; },
                               gui::kStartS));
                           EXPECT_TRUE(gui::wait_until([&] { return gui::file_size(dev) > 0; },
                                                       gui::kStartS));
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
    auto stored_at = [&](int want_x, int want_y) {
        return gui::wait_until(
            [&] {
                const Settings s = saved(home);
                return s.win_x == want_x && s.win_y == want_y;
            },
            gui::kStepS);
    };
    EXPECT_EQ(run_once(x, home, {}, home.log(),
                       [&] {
                           const unsigned long win = gui::find_window(x.display(), gui::kStartS);
                           gui::WinGeom g;
                           ASSERT_TRUE(gui::window_geometry(x.display(), win, &g));
                           EXPECT_EQ(g.x, 100);
                           EXPECT_EQ(g.y, 80);
                           EXPECT_EQ(g.w, 1200);
                           EXPECT_EQ(g.h, 700);
                           // The move by hand must come after the position check
                           // (400 ms after showing) has found the window where it
                           // was saved. A nudge of one pixel passes that check
                           // whenever it runs, and the save it causes waits for
                           // the check: once it is stored, the check is over.
                           const std::string id = std::to_string(win);
                           gui::x_tool(x.display(), {"xdotool", "windowmove", id, "101", "81"});
                           ASSERT_TRUE(stored_at(101, 81));
                           gui::x_tool(x.display(), {"xdotool", "windowmove", id, "300", "200"});
                           EXPECT_TRUE(stored_at(300, 200));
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
