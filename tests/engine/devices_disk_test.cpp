// The engine on SDL's disk audio driver: the real control thread opens a
// real device whose callbacks run on SDL's audio thread, and the driver
// writes what they produced into a file. Checked: level and channel layout
// per headphone mode, the tempo of the played track in the capture, a device
// that fails (/dev/full) replaced by the watch, a chosen device that
// does not exist, switching modes at run time, the message box and the idle
// work while jobs keep arriving.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "engine/engine_devices_internal.h"
#include "support/audio_gen.h"
#include "support/engine_devices_fx.h"
#include "support/engine_fixture.h"
#include "tracks/analysis.h"

using namespace engine;
using namespace devices_fx;

namespace {

// Device names the disk driver cannot open (it takes a name as a file path).
constexpr const char* kMissing = "/nonexistent-krvl/monitor.raw";
constexpr const char* kMissing2 = "/nonexistent-krvl/phones.raw";

class DiskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIODELAY", "1", 1); // faster than real time
        engine_fx::reset_engine();
        std::string m;
        while (take_audio_message(&m)) {
        }
    }
    void TearDown() override {
        stop_audio();
        engine_fx::reset_engine();
    }
    void capture_to(const std::string& path) { ::setenv("SDL_DISKAUDIOFILE", path.c_str(), 1); }

    // Waits until the capture holds at least seconds of audio of ch channels.
    bool wait_audio(const std::string& path, int ch, double seconds) {
        const long bytes = long(seconds * 48000) * ch * 4;
        return wait_for([&] { return file_size(path) >= bytes; }, std::chrono::seconds(20));
    }

    audio_gen::TempDir dir_{"krvl-disk"};
};

// Points the symbolic link at target in one step, as a device being
// replugged: the driver opens the link's target anew at every open.
void point_link(const std::string& link, const std::string& target) {
    const std::string tmp = link + ".new";
    ASSERT_EQ(::symlink(target.c_str(), tmp.c_str()), 0);
    ASSERT_EQ(::rename(tmp.c_str(), link.c_str()), 0);
}

// Deck A: a tone on its left channel only, pre-listened.
void left_tone_on_deck_a(bool cue) {
    install_track(0, engine_fx::make_track(48000, 48000 * 20, [](int64_t i) {
                      float v =
                          0.5f * float(std::sin(2 * engine_fx::kPi * 440 * double(i) / 48000));
                      return std::pair<float, float>{v, 0.0f};
                  }));
    Channel c;
    c.cue = cue;
    set_channel(0, c);
    play(0, true);
}

TEST_F(DiskTest, EachHeadphoneModeOnARealDevice) {
    struct Case {
        CueMode mode;
        int channels;
        std::vector<int> sound; // 1 = expect signal, 0 = silence, per channel
    };
    // clang-format off
    const Case cases[] = {
        {CueMode::Off,    2, {1, 0}},
        {CueMode::Split,  2, {1, 1}},
        {CueMode::Ch34,   4, {1, 0, 1, 0}},
        {CueMode::Device, 2, {1, 0}},
    };
    // clang-format on
    // SDL's audio comes up once per process, and its start names the driver.
    const bool first_start = !SDL_WasInit(SDL_INIT_AUDIO);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        engine_fx::reset_engine();
        const std::string cap = dir_.file("mode" + std::to_string(n) + ".raw");
        // The disk driver takes a device name as the file to write: the
        // headphone device is a second file.
        const std::string phones = dir_.file("phones" + std::to_string(n++) + ".raw");
        capture_to(cap);
        left_tone_on_deck_a(true);
        start("", c.mode, c.mode == CueMode::Device ? phones : "");
        ASSERT_TRUE(wait_audio(cap, c.channels, 1.0));
        EXPECT_TRUE(main_open());
        EXPECT_EQ(cue_open(), c.mode != CueMode::Off);
        EXPECT_TRUE(
            report_has("Main: (default), open 48000 Hz " + std::to_string(c.channels) + " ch"));
        EXPECT_TRUE(report_has("Headphones mode " + std::to_string(int(c.mode)) + ": "));
        std::string m;
        EXPECT_FALSE(take_audio_message(&m)) << m;
        if (c.mode == CueMode::Device) {
            ASSERT_TRUE(wait_audio(phones, 2, 1.0));
        }
        stop_audio();
        EXPECT_FALSE(control_alive());

        std::vector<float> v = read_capture(cap);
        const size_t frames = v.size() / size_t(c.channels);
        ASSERT_GT(frames, 48000u);
        for (int k = 0; k < c.channels; ++k) {
            double x = rms(v, c.channels, k, frames / 2, frames);
            if (c.sound[size_t(k)])
                EXPECT_GT(x, 0.05) << "channel " << k;
            else
                EXPECT_LT(x, 1e-4) << "channel " << k;
        }
        if (c.mode == CueMode::Device) {
            // The pre-listened tone reaches the headphone device's left.
            std::vector<float> h = read_capture(phones);
            const size_t hf = h.size() / 2;
            EXPECT_GT(rms(h, 2, 0, hf / 2, hf), 0.05);
            EXPECT_LT(rms(h, 2, 1, hf / 2, hf), 1e-4);
            EXPECT_TRUE(logged("Headphones on '" + phones + "', 48000 Hz, 2 ch"));
        }
    }
    EXPECT_STREQ(audio_driver(), "disk");
    EXPECT_EQ(rate(), 48000);
    if (first_start) {
        EXPECT_TRUE(logged("Audio driver: disk"));
    }
    EXPECT_TRUE(logged("Main output 'default', 48000 Hz, 4 ch, block 512"));
}

TEST_F(DiskTest, CaptureCarriesTheTempoOfTheLoadedTrack) {
    const std::string wav = dir_.file("beat.wav");
    ASSERT_TRUE(audio_gen::write(wav, audio_gen::Container::Wav,
                                 audio_gen::kicks(44100, 44100 * 14, 2, 124.0, 0.2, 0.8f), 2,
                                 44100));
    load(0, wav);
    ASSERT_TRUE(wait_for([] { return engine::track(0) && track_state(*engine::track(0)) == 2; },
                         std::chrono::seconds(60)));
    EXPECT_NEAR(track_bpm(0), 124.0, 0.3);
    play(0, true);
    const std::string cap = dir_.file("beat.raw");
    capture_to(cap);
    ::setenv("SDL_DISKAUDIODELAY", "0", 1);
    start("", CueMode::Off, "");
    ASSERT_TRUE(wait_audio(cap, 2, 12.0));
    stop_audio();

    std::vector<float> v = read_capture(cap);
    const size_t frames = std::min<size_t>(v.size() / 2, 12 * 48000);
    std::vector<int16_t> pcm(2 * frames);
    for (size_t i = 0; i < 2 * frames; ++i)
        pcm[i] = int16_t(std::lround(std::clamp(v[i], -1.0f, 1.0f) * 32767.0f));
    analysis::Envelope env =
        analysis::onset_envelope(pcm.data(), int64_t(frames), 48000, nullptr, nullptr);
    analysis::Tempo t = analysis::tempo_from_envelope(env, nullptr);
    EXPECT_NEAR(t.bpm, 124.0, 0.5);
    EXPECT_GT(rms(v, 2, 0, 0, frames), 0.05);
}

TEST_F(DiskTest, FailingDeviceIsReplacedByTheWatch) {
    // The device file is a link: first to /dev/full (the first block fails
    // and SDL marks the device stopped), then to a capture file, which the
    // replacement device opens.
    const std::string link = dir_.file("out.link");
    const std::string cap = dir_.file("after.raw");
    ASSERT_EQ(::symlink("/dev/full", link.c_str()), 0);
    capture_to(link);
    left_tone_on_deck_a(false);
    start("", CueMode::Off, "");
    ASSERT_TRUE(wait_for([] { return main_open(); }));
    const std::string tmp = dir_.file("out.link.new");
    ASSERT_EQ(::symlink(cap.c_str(), tmp.c_str()), 0);
    ASSERT_EQ(::rename(tmp.c_str(), link.c_str()), 0);

    ASSERT_TRUE(wait_message("err.main_lost"));
    EXPECT_TRUE(logged("Main output '' is gone - falling back to the system default"));
    // The system default itself was lost: it is simply reopened and plays.
    ASSERT_TRUE(wait_audio(cap, 2, 0.5));
    EXPECT_TRUE(main_open());
    EXPECT_EQ(main_device(), "");
    EXPECT_FALSE(logged("is back"));
    stop_audio();
    std::vector<float> v = read_capture(cap);
    EXPECT_GT(rms(v, 2, 0, v.size() / 4, v.size() / 2), 0.05);
}

TEST_F(DiskTest, LostNamedMainDeviceFallsBackToTheDefault) {
    // A device named /dev/full opens and fails on its first block.
    const std::string cap = dir_.file("default.raw");
    capture_to(cap);
    left_tone_on_deck_a(false);
    start("/dev/full", CueMode::Off, "");
    ASSERT_TRUE(wait_message("err.main_lost"));
    EXPECT_TRUE(logged("Main output '/dev/full' is gone - falling back to the system default"));
    ASSERT_TRUE(wait_audio(cap, 2, 0.5));
    // The message box is filled just before the snapshot.
    EXPECT_TRUE(wait_for([] { return report_has("Main: (default), open"); }));
    EXPECT_TRUE(main_open());
    EXPECT_EQ(main_device(), "");
    // It is not listed again here, so it is never reported back.
    ASSERT_TRUE(wait_idle_passes(2));
    EXPECT_FALSE(logged("is back"));
    EXPECT_EQ(main_device(), "");
}

TEST_F(DiskTest, LostHeadphoneDeviceSwitchesThePreviewOffAndOnAgain) {
    // A named headphone device that fails stays off (it is not listed
    // again); the default one comes back at the next idle pass.
    struct Case {
        bool named;
    };
    for (Case c : {Case{true}, Case{false}}) {
        SCOPED_TRACE(c.named);
        engine_fx::reset_engine();
        const std::string link = dir_.file(c.named ? "a.link" : "b.link");
        const std::string phones = dir_.file(c.named ? "a.raw" : "b.raw");
        ASSERT_EQ(::symlink("/dev/full", link.c_str()), 0);
        capture_to(link); // the default device: headphones only here
        left_tone_on_deck_a(true);
        const std::string shown = c.named ? "/dev/full" : "default";
        const std::string opened = "Headphones on '" + shown + "', 48000 Hz, 2 ch";
        const int opened0 = log_count(opened);
        start(dir_.file(c.named ? "main-a.raw" : "main-b.raw"), CueMode::Device,
              c.named ? "/dev/full" : "");
        ASSERT_TRUE(wait_for([] { return main_open(); }));
        // The headphone device fails on its first block, and the watch can
        // close it before a look at the snapshot: its open is in the log.
        EXPECT_GT(log_count(opened), opened0);
        point_link(link, phones);
        ASSERT_TRUE(wait_message("err.cue_lost"));
        EXPECT_TRUE(logged("Headphone device '" + shown + "' is gone - preview off"));
        if (c.named) {
            // The message box is filled just before the snapshot.
            EXPECT_TRUE(wait_for([] { return !cue_open() && report_has("Headphones mode 0: "); }));
            ASSERT_TRUE(wait_idle_passes(2));
            EXPECT_FALSE(cue_open());
        } else {
            ASSERT_TRUE(wait_message("err.cue_back"));
            EXPECT_TRUE(logged("Headphone device 'default' is back"));
            EXPECT_TRUE(wait_for([] { return cue_open() && report_has("Headphones mode 1: "); }));
            ASSERT_TRUE(wait_audio(phones, 2, 0.3));
        }
        EXPECT_TRUE(main_open());
        stop_audio();
    }
}

TEST_F(DiskTest, LostDefaultHeadphoneDeviceIsTriedAgainUntilItOpens) {
    // The system default never leaves the list and comes back, so a reopen
    // that fails is tried again on every pass, its failure logged once.
    const std::string link = dir_.file("phones.link");
    const std::string phones = dir_.file("phones.raw");
    ASSERT_EQ(::symlink("/dev/full", link.c_str()), 0);
    capture_to(link); // the default device: headphones only here
    left_tone_on_deck_a(true);
    const std::string refused = "Headphone device 'default' will not open - preview off";
    const std::string why = "Cannot open audio device '': ";
    start(dir_.file("main.raw"), CueMode::Device, "");
    ASSERT_TRUE(wait_for([] { return main_open(); }));
    // Unplugged, and not ready yet when the watch tries it again.
    point_link(link, kMissing2);
    ASSERT_TRUE(wait_message("err.cue_lost"));
    ASSERT_TRUE(wait_for([&] { return logged(refused); }, std::chrono::seconds(20)));
    ASSERT_TRUE(wait_idle_passes(3));
    EXPECT_EQ(log_count(refused), 1);
    EXPECT_EQ(log_count(why), 1);
    EXPECT_FALSE(cue_open());
    EXPECT_EQ(last_error(), "err.cue_device");
    std::string m;
    EXPECT_FALSE(take_audio_message(&m)) << m;

    point_link(link, phones);
    ASSERT_TRUE(wait_message("err.cue_back"));
    EXPECT_EQ(log_count("Headphone device 'default' is back"), 1);
    EXPECT_TRUE(wait_for([] { return cue_open() && report_has("Headphones mode 1:  (open)"); }));
    ASSERT_TRUE(wait_audio(phones, 2, 0.3));
    EXPECT_TRUE(main_open());
}

TEST_F(DiskTest, MissingChosenDeviceIsRememberedWhileTheDefaultPlays) {
    const std::string cap = dir_.file("default.raw");
    capture_to(cap);
    left_tone_on_deck_a(false);
    start(kMissing, CueMode::Off, "");
    ASSERT_TRUE(wait_message("err.main_device"));
    ASSERT_TRUE(wait_audio(cap, 2, 0.5));
    EXPECT_TRUE(logged("Cannot open audio device '" + std::string(kMissing) + "': "));
    EXPECT_TRUE(logged("Falling back to the default output"));
    EXPECT_TRUE(logged("Main output '" + std::string(kMissing) + "', 48000 Hz, 2 ch, block 512"));
    // The default stands in, so the interface shows the default; the choice
    // waits for the device to be listed (taken back in the sound server test).
    EXPECT_TRUE(wait_for([] { return report_has("Main: (default), open"); }));
    EXPECT_EQ(main_device(), "");
    EXPECT_EQ(last_error(), "err.main_device");
    // The interface's device list is the control thread's snapshot.
    std::vector<Device> outs = outputs();
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0].name, "System audio output device");
    EXPECT_TRUE(report_has("Output: System audio output device"));
}

TEST_F(DiskTest, DeviceThatWillNotOpenIsLoggedOnceAndItsReturnWithTheCount) {
    // The capture's folder is missing, so no device opens and the watch tries
    // again every second; only the first failure and a changed text are
    // logged, and a device that opens at last is reported once with the count.
    struct Case {
        const char* main;
        int default_lines; // "Cannot open audio device ''" lines
        int named_lines;
    };
    // clang-format off
    const Case cases[] = {
        {"",       1, 0},
        // The first retry repeats the start's attempt (the chosen device,
        // then the default); later ones try the default alone, a new text.
        {kMissing, 2, 1},
    };
    // clang-format on
    const std::string named = "Cannot open audio device '" + std::string(kMissing) + "'";
    const std::string again = "Audio device 'default' open again after ";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.main);
        engine_fx::reset_engine();
        const std::string folder = dir_.file("later" + std::to_string(n++));
        const std::string cap = folder + "/out.raw";
        capture_to(cap);
        const int default0 = log_count("Cannot open audio device '': ");
        const int named0 = log_count(named);
        const int again0 = log_count(again);
        start(c.main, CueMode::Off, "");
        ASSERT_TRUE(wait_message("err.no_audio"));
        ASSERT_TRUE(wait_for([] { return g_main_failures.load() >= 4; }, std::chrono::seconds(20)));
        EXPECT_EQ(log_count("Cannot open audio device '': ") - default0, c.default_lines);
        EXPECT_EQ(log_count(named) - named0, c.named_lines);
        EXPECT_EQ(log_count(again), again0);
        EXPECT_FALSE(main_open());

        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_TRUE(wait_message("err.main_back"));
        ASSERT_TRUE(wait_audio(cap, 2, 0.2));
        EXPECT_EQ(log_count(again), again0 + 1);
        std::string line;
        for (const std::string& l : logger::tail(500))
            if (l.find(again) != std::string::npos)
                line = l.substr(l.find(again) + again.size());
        EXPECT_GE(std::atoi(line.c_str()), 4) << line;
        EXPECT_NE(line.find(" failed attempts"), std::string::npos) << line;
        EXPECT_EQ(g_main_failures.load(), 0);
        stop_audio();
    }
}

TEST_F(DiskTest, EveryOutageLogsItsFirstFailureEvenWithTheSameText) {
    // One engine run, two outages that fail with the same text: what was
    // logged is forgotten once a device opens, so the second outage's first
    // failure is logged too; the retries of each are not.
    const std::string link = dir_.file("main.link");
    const std::string cap = dir_.file("main.raw");
    ASSERT_EQ(::symlink(kMissing, link.c_str()), 0);
    capture_to(link);
    const std::string failed = "Cannot open audio device '': ";
    const std::string again = "Audio device 'default' open again after ";
    start("", CueMode::Off, "");
    ASSERT_TRUE(wait_message("err.no_audio"));
    ASSERT_TRUE(wait_for([] { return g_main_failures.load() >= 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(log_count(failed), 1);

    // It opens, on /dev/full, and is lost at its first block; by then the
    // link names the missing file again: the second outage.
    point_link(link, "/dev/full");
    ASSERT_TRUE(wait_for([&] { return log_count(again) == 1; }, std::chrono::seconds(20)));
    point_link(link, kMissing);
    ASSERT_TRUE(wait_for([] { return g_main_failures.load() >= 2; }, std::chrono::seconds(20)));
    EXPECT_TRUE(logged("Main output '' is gone - falling back to the system default"));
    EXPECT_EQ(log_count(failed), 2);
    EXPECT_FALSE(main_open());

    point_link(link, cap);
    ASSERT_TRUE(wait_audio(cap, 2, 0.2));
    EXPECT_TRUE(wait_for([&] { return log_count(again) == 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(log_count(failed), 2);
}

TEST_F(DiskTest, SwitchingModesReopensTheMainDeviceOnlyForChannelsThreeAndFour) {
    capture_to(dir_.file("switch.raw"));
    start("", CueMode::Off, "");
    ASSERT_TRUE(wait_for([] { return main_open(); }));
    const int opened = log_count("Main output 'default'");
    set_cue(CueMode::Ch34, "");
    ASSERT_TRUE(wait_for([] { return report_has("open 48000 Hz 4 ch"); }));
    EXPECT_EQ(log_count("Main output 'default'"), opened + 1);
    EXPECT_TRUE(cue_open());
    set_cue(CueMode::Split, "");
    ASSERT_TRUE(wait_for([] { return report_has("open 48000 Hz 2 ch"); }));
    EXPECT_EQ(log_count("Main output 'default'"), opened + 2);
    set_cue(CueMode::Off, "");
    ASSERT_TRUE(wait_for([] { return report_has("Headphones mode 0: "); }));
    EXPECT_EQ(log_count("Main output 'default'"), opened + 2); // only the routing changed
    EXPECT_FALSE(cue_open());
    set_main("");
    ASSERT_TRUE(wait_for([&] { return log_count("Main output 'default'") == opened + 3; }));
    EXPECT_TRUE(main_open());
}

TEST_F(DiskTest, MessageBoxKeepsOnlyTheNewestKey) {
    capture_to(dir_.file("box.raw"));
    start("", CueMode::Off, "");
    ASSERT_TRUE(wait_for([] { return main_open(); }));
    set_main(kMissing);                  // err.main_device
    set_cue(CueMode::Device, kMissing2); // then err.cue_device
    ASSERT_TRUE(wait_for([] { return last_error() == "err.cue_device"; }));
    std::string m;
    EXPECT_TRUE(take_audio_message(&m));
    EXPECT_EQ(m, "err.cue_device");
    EXPECT_FALSE(take_audio_message(&m));
    EXPECT_FALSE(take_audio_message(nullptr));
}

TEST_F(DiskTest, ReportLinesDescribeDriverDevicesAndHeadphoneKnobs) {
    const std::string phones = dir_.file("knob-phones.raw");
    capture_to(dir_.file("knobs.raw"));
    set_cue_mix(1.0f);
    start("", CueMode::Device, phones);
    ASSERT_TRUE(wait_for([] { return cue_open(); }));
    std::vector<std::string> r = audio_report();
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r[0], "SDL audio driver: disk");
    EXPECT_EQ(r[1], "Main: (default), open 48000 Hz 2 ch");
    EXPECT_EQ(r[2], "Headphones mode 1: " + phones + " (open), cue/main 1.00, split ears off");
    EXPECT_EQ(r[3], "Output: System audio output device");
    set_split_ears(true);
    set_split_mix(0.25f);
    set_cue(CueMode::Split, "");
    ASSERT_TRUE(wait_for([] {
        return report_has("Headphones mode 2: , cue/main 1.00, split ears ON, split mix 0.25");
    }));
    EXPECT_TRUE(cue_open()); // the split mode is headphone output too
}

TEST_F(DiskTest, IdleWorkRunsEverySecondWhileJobsKeepArriving) {
    capture_to(dir_.file("busy.raw"));
    start("", CueMode::Off, "");
    ASSERT_TRUE(wait_for([] { return main_open(); }));
    // A returned one-shot reference and new headphone counts wait for the
    // idle pass, while a job arrives every 50 ms.
    auto sample = engine_fx::sine_track(48000, 0.1, 500, 0.1f);
    std::weak_ptr<Track> gone = sample;
    // Totals, since earlier devices in this process may have counted some.
    const std::string line = "in the last second (total " + std::to_string(g_cue_underruns += 3) +
                             "/" + std::to_string(g_cue_trims += 1) + ")";
    {
        // The slot is handed back as the audio thread would.
        uint32_t w = g_ret_w.load();
        g_ret[w % kRetRing] = std::move(sample);
        g_ret_w.store(w + 1);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool seen = false;
    while (std::chrono::steady_clock::now() < end && !(seen && gone.expired())) {
        set_cue(CueMode::Off, "");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen = logged(line);
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(gone.expired());
}

} // namespace
