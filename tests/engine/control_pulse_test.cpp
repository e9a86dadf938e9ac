// The device watch against a real sound server: a private PulseAudio
// instance (own runtime folder, no session bus) with three null sinks that
// play the parts of the system default, a chosen main device and a separate
// headphone device. Unloading a sink's module removes the device while the
// engine plays on it; loading it again brings it back. Skipped when the
// server cannot run here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

#include "engine/engine_devices_internal.h"
#include "support/audio_gen.h"
#include "support/engine_devices_fx.h"
#include "support/engine_fixture.h"
#include "support/run_program.h"

// SDL's PulseAudio backend leaves a few of libpulse's own allocations behind
// for every device it hears added or removed; not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpulse.so\n";
}
// libpulse's threads hand buffers over in ways the thread checker cannot see
// (the library is not built for it).
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libpulsecommon-16.1.so\n"
           "called_from_lib:libpulse.so.0\n"
           "race:libpulsecommon-16.1.so\n"
           "race:libpulse.so.0\n";
}

using namespace engine;
using namespace devices_fx;

namespace {

const char* const kPactl = "/usr/bin/pactl";
const char* const kServer = "/usr/bin/pulseaudio";

// SDL's device-watch thread runs at the lowest priority, so on a busy
// machine its device list can lag seconds behind the server: waits that
// depend on it allow for that.
constexpr std::chrono::seconds kListLag{30};

struct Server {
    audio_gen::TempDir dir{"krvl-pulse"};
    pid_t pid = -1;
    bool up = false;
    std::string why;
};

Server* g_srv = nullptr;

testsupport::RunResult pactl(const std::vector<std::string>& args) {
    return testsupport::run_program(kPactl, args);
}

class PulseTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        g_srv = new Server;
        if (::access(kServer, X_OK) != 0 || ::access(kPactl, X_OK) != 0) {
            g_srv->why = "pulseaudio or pactl not installed";
            return;
        }
        const std::string rt = g_srv->dir.path();
        ::setenv("XDG_RUNTIME_DIR", rt.c_str(), 1);
        ::setenv("PULSE_RUNTIME_PATH", (rt + "/pulse").c_str(), 1);
        ::setenv("PULSE_STATE_PATH", (rt + "/state").c_str(), 1);
        ::setenv("PULSE_SERVER", ("unix:" + rt + "/pulse/native").c_str(), 1);
        ::setenv("PULSE_COOKIE", (rt + "/cookie").c_str(), 1);
        ::setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
        {
            std::ofstream pa(rt + "/server.pa");
            pa << "load-module module-native-protocol-unix auth-anonymous=1\n";
        }
        const std::string log = "--log-target=file:" + rt + "/server.log";
        const std::string script = "--file=" + rt + "/server.pa";
        // As root, --system=no keeps it a private per-user instance.
        std::vector<std::string> a = {kServer,
                                      "-n",
                                      "--daemonize=no",
                                      "--system=no",
                                      "--exit-idle-time=-1",
                                      "--realtime=no",
                                      "--high-priority=no",
                                      "--disallow-module-loading=no",
                                      script,
                                      log};
        std::vector<char*> argv;
        for (std::string& s : a)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        // The server writes nothing to our output (a test runner waits for
        // every holder of it) and ends with this process, however it ends.
        const pid_t parent = ::getpid();
        g_srv->pid = ::fork();
        if (g_srv->pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                ::_exit(1);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execv(kServer, argv.data());
            ::_exit(127);
        }
        if (g_srv->pid < 0) {
            g_srv->why = "cannot start pulseaudio";
            return;
        }
        g_srv->up =
            wait_for([] { return pactl({"info"}).exit_code == 0; }, std::chrono::seconds(10));
        if (!g_srv->up)
            g_srv->why = "pulseaudio did not come up";
    }
    static void TearDownTestSuite() {
        // SDL's device-watch thread stays connected to the server; it must
        // go before the server does, or it reads the dying connection.
        stop_audio();
        wait_for([] { return !control_alive(); }, std::chrono::seconds(10));
        if (!control_alive() && SDL_WasInit(SDL_INIT_AUDIO))
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
        if (g_srv->pid > 0) {
            ::kill(g_srv->pid, SIGTERM);
            int st = 0;
            ::waitpid(g_srv->pid, &st, 0);
        }
        delete g_srv;
        g_srv = nullptr;
    }

    void SetUp() override {
        if (!g_srv->up)
            GTEST_SKIP() << g_srv->why;
        engine_fx::reset_engine();
        std::string m;
        while (take_audio_message(&m)) {
        }
        ASSERT_TRUE(load_sink("KrvlDefault"));
        ASSERT_EQ(pactl({"set-default-sink", "KrvlDefault_sink"}).exit_code, 0);
        ASSERT_TRUE(load_sink("KrvlMain"));
        ASSERT_TRUE(load_sink("KrvlPhones"));
        // SDL learns of new sinks a moment later; before the engine starts
        // again in this process, wait until it lists them.
        ASSERT_TRUE(sdl_settled({"KrvlDefault", "KrvlMain", "KrvlPhones"}, {"KrvlBroken"}));
    }
    void TearDown() override {
        if (!g_srv->up)
            return;
        stop_audio();
        // A null sink asks for audio in long intervals, so closing a device
        // on it takes about a second and the stop may give up on the thread:
        // let it finish before the next test starts the engine again.
        wait_for([] { return !control_alive(); }, std::chrono::seconds(10));
        engine_fx::reset_engine();
        for (auto& [name, index] : modules_)
            pactl({"unload-module", index});
        // SDL names a device that returns before its old entry was cleared
        // "name (2)"; counting the list clears removed entries.
        sdl_settled({}, {"KrvlDefault", "KrvlMain", "KrvlPhones", "KrvlBroken"});
    }

    // SDL's device watch starts listening to the server only a while after
    // SDL's audio comes up (its thread runs at the lowest priority, so on a
    // busy machine that takes seconds), and a device that goes or comes
    // before then is never seen. A handshake shows that it listens: fresh
    // probe sinks are plugged in, each for a few watch passes, until one
    // appears in the engine's device list; then it is unplugged again.
    bool sdl_watching() {
        const auto end = std::chrono::steady_clock::now() + kListLag;
        for (int n = 1; std::chrono::steady_clock::now() < end; ++n) {
            const std::string probe = "KrvlProbe" + std::to_string(n);
            if (!load_sink(probe))
                return false;
            const bool seen = wait_for([&] { return lists(probe); }, std::chrono::seconds(3));
            if (!unload_sink(probe))
                return false;
            if (seen)
                return wait_for([&] { return !lists(probe); }, kListLag);
        }
        return false;
    }

    // A null sink whose description (the device name SDL lists) is name.
    // With extra = "formats=ac3-iec61937" the sink is listed but takes no
    // PCM stream, so opening it fails.
    bool load_sink(const std::string& name, const std::string& extra = "") {
        std::vector<std::string> args = {"load-module", "module-null-sink",
                                         "sink_name=" + name + "_sink",
                                         "sink_properties=device.description=" + name};
        if (!extra.empty())
            args.push_back(extra);
        testsupport::RunResult r = pactl(args);
        if (r.exit_code != 0)
            return false;
        std::string idx = r.out;
        while (!idx.empty() && (idx.back() == '\n' || idx.back() == ' '))
            idx.pop_back();
        modules_[name] = idx;
        return true;
    }
    bool unload_sink(const std::string& name) {
        auto it = modules_.find(name);
        if (it == modules_.end())
            return false;
        bool ok = pactl({"unload-module", it->second}).exit_code == 0;
        modules_.erase(it);
        return ok;
    }
    // Waits until SDL lists every name of `in` and none of `out`. Only while
    // no engine thread runs (then asking SDL from here is safe); true at
    // once before SDL audio is up, since its first listing is complete.
    static bool sdl_settled(const std::vector<std::string>& in,
                            const std::vector<std::string>& out) {
        if (!SDL_WasInit(SDL_INIT_AUDIO))
            return true;
        return wait_for(
            [&] {
                std::vector<std::string> names;
                for (int i = 0, n = SDL_GetNumAudioDevices(0); i < n; ++i)
                    if (const char* d = SDL_GetAudioDeviceName(i, 0))
                        names.emplace_back(d);
                auto has = [&](const std::string& x) {
                    return std::find(names.begin(), names.end(), x) != names.end();
                };
                return std::all_of(in.begin(), in.end(), has) &&
                       std::none_of(out.begin(), out.end(), has);
            },
            kListLag);
    }
    static bool lists(const std::string& name) {
        for (const Device& d : outputs())
            if (d.name == name)
                return true;
        return false;
    }

    std::map<std::string, std::string> modules_;
};

// For a failure message: the log's last lines, the engine's report and the
// server's sinks.
std::string state() {
    std::string s = "log:\n";
    for (const std::string& l : logger::tail(40))
        s += l + "\n";
    s += "report:\n";
    for (const std::string& l : audio_report())
        s += l + "\n";
    return s + "sinks:\n" + pactl({"list", "short", "sinks"}).out;
}

TEST_F(PulseTest, LostMainDeviceFallsBackAndReturnsWhenListedAgain) {
    install_track(0, engine_fx::sine_track(48000, 20, 440, 0.3f));
    play(0, true);
    start("KrvlMain", CueMode::Off, "");
    ASSERT_TRUE(wait_for([] { return main_open() && lists("KrvlPhones"); }, kListLag));
    ASSERT_TRUE(sdl_watching()) << state();
    EXPECT_EQ(main_device(), "KrvlMain");
    EXPECT_TRUE(lists("KrvlDefault"));
    EXPECT_TRUE(lists("KrvlMain"));
    EXPECT_STREQ(audio_driver(), "pulseaudio");

    ASSERT_TRUE(unload_sink("KrvlMain"));
    ASSERT_TRUE(wait_message("err.main_lost", nullptr, kListLag)) << state();
    EXPECT_TRUE(logged("Main output 'KrvlMain' is gone - falling back to the system default"));
    // The message box is filled just before the snapshot.
    EXPECT_TRUE(wait_for([] { return main_open() && main_device().empty(); }));
    // Plugged in again once the engine has seen it go.
    ASSERT_TRUE(wait_for([] { return !lists("KrvlMain"); }, kListLag)) << state();

    ASSERT_TRUE(load_sink("KrvlMain"));
    ASSERT_TRUE(wait_message("err.main_back", nullptr, kListLag)) << state();
    EXPECT_TRUE(logged("Main output 'KrvlMain' is back"));
    EXPECT_TRUE(wait_for([] { return main_device() == "KrvlMain" && main_open(); }, kListLag))
        << state();
    EXPECT_TRUE(report_has("Main: KrvlMain, open"));
}

TEST_F(PulseTest, ChosenDeviceMissingAtStartIsTakenBackWhenItAppears) {
    ASSERT_TRUE(unload_sink("KrvlMain"));
    ASSERT_TRUE(sdl_settled({}, {"KrvlMain"}));
    start("KrvlMain", CueMode::Off, "");
    ASSERT_TRUE(wait_message("err.main_device", nullptr, kListLag));
    EXPECT_TRUE(wait_for([] { return main_open() && main_device().empty(); }));
    ASSERT_TRUE(sdl_watching()) << state();
    ASSERT_TRUE(load_sink("KrvlMain"));
    ASSERT_TRUE(wait_message("err.main_back", nullptr, kListLag)) << state();
    EXPECT_TRUE(logged("Main output 'KrvlMain' is back"));
    EXPECT_TRUE(wait_for([] { return main_device() == "KrvlMain" && main_open(); }, kListLag))
        << state();
}

TEST_F(PulseTest, ServerWithoutAnySinkIsWaitedForUntilOneAppears) {
    // Every card unplugged: SDL's audio starts on a server that has no sink,
    // nothing opens and the watch keeps trying quietly; the first sink to
    // appear plays, and when the last one goes again the same holds.
    for (const char* s : {"KrvlMain", "KrvlPhones", "KrvlDefault"})
        ASSERT_TRUE(unload_sink(s));
    ASSERT_TRUE(sdl_settled({}, {"KrvlDefault", "KrvlMain", "KrvlPhones"}));
    start("", CueMode::Off, "");
    ASSERT_TRUE(wait_message("err.no_audio", nullptr, kListLag));
    ASSERT_TRUE(wait_for([] { return g_main_failures.load() >= 3; }, kListLag));
    EXPECT_EQ(log_count("Cannot open audio device '': "), 1);
    EXPECT_FALSE(main_open());

    ASSERT_TRUE(load_sink("KrvlDefault"));
    ASSERT_TRUE(wait_message("err.main_back", nullptr, kListLag)) << state();
    EXPECT_TRUE(wait_for([] { return main_open(); }));
    EXPECT_TRUE(logged("Audio device 'default' open again after "));

    ASSERT_TRUE(unload_sink("KrvlDefault"));
    ASSERT_TRUE(wait_message("err.main_lost", nullptr, kListLag)) << state();
    ASSERT_TRUE(wait_for([] { return g_main_failures.load() >= 2; }, kListLag));
    ASSERT_TRUE(load_sink("KrvlDefault"));
    ASSERT_TRUE(wait_message("err.main_back", nullptr, kListLag)) << state();
    EXPECT_TRUE(wait_for([] { return main_open(); }));
    EXPECT_EQ(log_count("Audio device 'default' open again after "), 2);
}

TEST_F(PulseTest, ListedDeviceThatWillNotOpenIsRetriedOnlyWhenItReturns) {
    ASSERT_TRUE(load_sink("KrvlBroken", "formats=ac3-iec61937"));
    ASSERT_TRUE(sdl_settled({"KrvlBroken"}, {}));
    start("KrvlBroken", CueMode::Off, "");
    ASSERT_TRUE(wait_message("err.main_device", nullptr, kListLag));
    EXPECT_TRUE(wait_for([] { return main_open() && main_device().empty(); }));
    // Listed all along: no new try every second, which would interrupt the
    // default output each time.
    ASSERT_TRUE(wait_idle_passes(2)) << state();
    EXPECT_EQ(log_count("Cannot open audio device 'KrvlBroken'"), 1);
    std::string m;
    EXPECT_FALSE(take_audio_message(&m)) << m;
    // Replugged (gone from the list, then back, now working): taken back.
    ASSERT_TRUE(sdl_watching()) << state();
    ASSERT_TRUE(unload_sink("KrvlBroken"));
    ASSERT_TRUE(wait_for([] { return !lists("KrvlBroken"); }, kListLag)) << state();
    ASSERT_TRUE(load_sink("KrvlBroken"));
    ASSERT_TRUE(wait_message("err.main_back", nullptr, kListLag)) << state();
    EXPECT_TRUE(wait_for([] { return main_device() == "KrvlBroken" && main_open(); }, kListLag))
        << state();
}

TEST_F(PulseTest, LostHeadphoneDeviceSwitchesThePreviewOffAndOnAgain) {
    start("", CueMode::Device, "KrvlPhones");
    ASSERT_TRUE(wait_for([] { return main_open() && cue_open(); }, kListLag));
    ASSERT_TRUE(sdl_watching()) << state();
    EXPECT_TRUE(logged("Headphones on 'KrvlPhones', "));
    ASSERT_TRUE(unload_sink("KrvlPhones"));
    ASSERT_TRUE(wait_message("err.cue_lost", nullptr, kListLag)) << state();
    EXPECT_TRUE(logged("Headphone device 'KrvlPhones' is gone - preview off"));
    EXPECT_TRUE(wait_for([] { return !cue_open(); }));
    EXPECT_TRUE(main_open());
    // Plugged in again once the engine has seen it go.
    ASSERT_TRUE(wait_for([] { return !lists("KrvlPhones"); }, kListLag)) << state();
    ASSERT_TRUE(load_sink("KrvlPhones"));
    ASSERT_TRUE(wait_message("err.cue_back", nullptr, kListLag)) << state();
    EXPECT_TRUE(logged("Headphone device 'KrvlPhones' is back"));
    EXPECT_TRUE(wait_for(
        [] { return cue_open() && report_has("Headphones mode 1: KrvlPhones (open)"); }, kListLag))
        << state();
}

TEST_F(PulseTest, HeadphoneDeviceBackButUnusableIsTriedAgainWhenReplugged) {
    start("", CueMode::Device, "KrvlPhones");
    ASSERT_TRUE(wait_for([] { return main_open() && cue_open(); }, kListLag));
    ASSERT_TRUE(sdl_watching()) << state();
    ASSERT_TRUE(unload_sink("KrvlPhones"));
    ASSERT_TRUE(wait_message("err.cue_lost", nullptr, kListLag)) << state();
    ASSERT_TRUE(wait_for([] { return !lists("KrvlPhones"); }, kListLag)) << state();
    // Listed again but taking no sound: the preview stays off and the watch
    // waits for the device to be plugged in again.
    const std::string refused = "Headphone device 'KrvlPhones' is listed but will not open";
    const int before = log_count(refused);
    ASSERT_TRUE(load_sink("KrvlPhones", "formats=ac3-iec61937"));
    ASSERT_TRUE(wait_for([&] { return log_count(refused) == before + 1; }, kListLag)) << state();
    EXPECT_FALSE(cue_open());
    std::string m;
    EXPECT_FALSE(take_audio_message(&m)) << m;
    ASSERT_TRUE(unload_sink("KrvlPhones"));
    ASSERT_TRUE(wait_for([] { return !lists("KrvlPhones"); }, kListLag)) << state();
    ASSERT_TRUE(load_sink("KrvlPhones"));
    ASSERT_TRUE(wait_message("err.cue_back", nullptr, kListLag)) << state();
    EXPECT_TRUE(wait_for(
        [] { return cue_open() && report_has("Headphones mode 1: KrvlPhones (open)"); }, kListLag))
        << state();
}

} // namespace
