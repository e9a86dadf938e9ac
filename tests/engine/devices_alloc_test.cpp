// Neither audio callback allocates or frees: a counting operator new/delete
// is armed while both callbacks run directly through every headphone mode
// and every ring path (priming, steady flow, trim, underrun), and while SDL's
// own audio threads run them on the disk driver, where the counter looks
// only at SDL's audio threads.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>

#include "engine/engine_devices_internal.h"
#include "support/alloc_counter.h"
#include "support/audio_gen.h"
#include "support/engine_devices_fx.h"
#include "support/engine_fixture.h"

using namespace alloc_counter;

using namespace engine;

namespace {

constexpr int kBlock = 512;

using CallbackAllocTest = engine_fx::EngineTest;

TEST_F(CallbackAllocTest, CallbacksCalledDirectlyNeverAllocate) {
    install_track(0, engine_fx::sine_track(48000, 5, 440, 0.4f));
    install_track(1, engine_fx::click_track(44100, 5, 124, 0.1));
    for (int i = 0; i < kShots; ++i)
        shot_install(i, "pad.wav", engine_fx::sine_track(48000, 0.03, 300, 0.1f));
    Channel c;
    c.cue = true;
    set_channel(0, c);
    play(0, true);
    play(1, true);
    ring_reset();
    g_main_spec = SDL_AudioSpec{};
    g_main_spec.freq = 48000;
    g_main_spec.channels = 4;
    g_main_spec.samples = kBlock;
    g_cue_spec = g_main_spec;
    g_cue_spec.channels = 2;
    size_main_scratch(kBlock); // what opening the main device does
    std::vector<float> main(4 * kBlock), phones(2 * kBlock), big(4 * 3 * kBlock);
    auto m = [&] {
        main_callback(nullptr, reinterpret_cast<Uint8*>(main.data()), int(main.size() * 4));
    };
    auto h = [&] {
        cue_callback(nullptr, reinterpret_cast<Uint8*>(phones.data()), int(phones.size() * 4));
    };

    g_news = 0;
    g_deletes = 0;
    g_armed = true;
    for (int mode : {0, 2, 3, 1}) {
        g_out_mode = mode;
        for (int i = 0; i < 10; ++i)
            m();
    }
    for (int i = 0; i < 20; ++i) { // steady, with one-shots starting
        shot_play(i % kShots);
        m();
        h();
    }
    for (int i = 0; i < 20; ++i) { // writer ahead: trims
        m();
        m();
        h();
    }
    for (int i = 0; i < 8; ++i) // writer stalled: underrun, silence
        h();
    for (int i = 0; i < 8; ++i) { // re-priming
        m();
        h();
    }
    // A block larger than the scratch goes in pieces, still without growing.
    main_callback(nullptr, reinterpret_cast<Uint8*>(big.data()), int(big.size() * 4));
    g_armed = false;
    g_out_mode = 0;

    EXPECT_EQ(g_news.load(), 0);
    EXPECT_EQ(g_deletes.load(), 0);
    EXPECT_GT(g_cue_trims.load(), 0);
    EXPECT_GT(g_cue_underruns.load(), 0);
    ring_reset();
}

TEST_F(CallbackAllocTest, SdlAudioThreadsNeverAllocate) {
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIODELAY", "1", 1);
    audio_gen::TempDir dir("krvl-alloc");
    ::setenv("SDL_DISKAUDIOFILE", dir.file("main.raw").c_str(), 1);
    install_track(0, engine_fx::sine_track(48000, 5, 440, 0.4f));
    Channel c;
    c.cue = true;
    set_channel(0, c);
    play(0, true);
    g_news = 0;
    g_sdl_only = true;
    g_armed = true;
    start("", CueMode::Device, dir.file("phones.raw"));
    ASSERT_TRUE(devices_fx::wait_for([&] {
        return devices_fx::file_size(dir.file("phones.raw")) > 48000 * 8 &&
               devices_fx::file_size(dir.file("main.raw")) > 48000 * 8;
    }));
    // The counter's filter matches the threads that run the two callbacks.
    int sdl_threads = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(e.path() / "comm");
        std::string name;
        std::getline(f, name);
        sdl_threads += name.rfind("SDLAudioP", 0) == 0;
    }
    EXPECT_EQ(sdl_threads, 2);
    // The callbacks run a while with the pads playing (0.1 s more audio),
    // then on the main device reopened at four channels (its file anew).
    const long played = devices_fx::file_size(dir.file("main.raw"));
    for (int i = 0; i < 8; ++i)
        shot_play(i);
    ASSERT_TRUE(devices_fx::wait_for(
        [&] { return devices_fx::file_size(dir.file("main.raw")) >= played + 4800 * 2 * 4; }));
    set_cue(CueMode::Ch34, "");
    ASSERT_TRUE(devices_fx::wait_for([] { return devices_fx::report_has("open 48000 Hz 4 ch"); }));
    ASSERT_TRUE(devices_fx::wait_for(
        [&] { return devices_fx::file_size(dir.file("main.raw")) >= 9600 * 4 * 4; }));
    stop_audio();
    g_armed = false;
    g_sdl_only = false;
    EXPECT_EQ(g_news.load(), 0);
    EXPECT_EQ(g_deletes.load(), 0);
}

} // namespace
