// The engine with a real audio thread: one thread runs the mix block as a
// device callback would while this thread drives the whole interface (loads,
// transport, strip, sync, pads, meters, listening) and drains the one-shot
// return ring as the control thread does. Meant for the thread sanitizer;
// in any build it checks that the output stays finite and the decks move.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "support/engine_fixture.h"

using namespace engine;

namespace {

using ThreadsTest = engine_fx::EngineTest;

TEST_F(ThreadsTest, InterfaceWhileTheAudioThreadMixes) {
    auto a = engine_fx::click_track(44100, 20, 120, 0.1);
    auto b = engine_fx::click_track(48000, 20, 126, 0.2);
    auto pad = engine_fx::sine_track(48000, 0.05, 700, 0.2f);
    install_track(0, a);
    install_track(1, b);
    for (int i = 0; i < 4; ++i)
        shot_install(i, "pad.wav", pad);
    play(0, true);
    play(1, true);

    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    std::atomic<bool> finite_out{true};
    std::thread audio([&] {
        std::vector<float> main(1024), cue(1024);
        while (!stop.load()) {
            mix_block(main.data(), cue.data(), 512, 48000);
            for (float v : main)
                if (!std::isfinite(v))
                    finite_out = false;
            blocks.fetch_add(1);
        }
    });

    // At least 1.5 s, and on until the audio thread has mixed enough blocks
    // beside the interface: on a busy machine it may hardly run at first.
    const long kBlocks = 50;
    const auto t0 = std::chrono::steady_clock::now();
    const auto until = t0 + std::chrono::milliseconds(1500);
    const auto give_up = t0 + std::chrono::seconds(60);
    for (int round = 0; std::chrono::steady_clock::now() < give_up &&
                        (std::chrono::steady_clock::now() < until || blocks.load() < kBlocks);
         ++round) {
        int d = round % 2;
        set_sync(1, round % 7 != 0);
        seek(d, 2.0 + (round % 13));
        Channel c;
        c.filter = float(round % 10) / 10;
        c.low = float(round % 3) / 2;
        c.cue = round % 2 == 0;
        set_channel(d, c);
        set_crossfader(float(round % 5) / 4);
        set_split_ears(round % 4 == 0);
        shot_play(round % 4);
        if (round % 50 == 0) {
            install_track(d, d ? b : a); // a new load while playing
            play(d, true);
        }
        if (round % 20 == 0)
            play_region(d, 3.0, 3.5, round % 40 == 0);
        if (round % 30 == 0) {
            scratch_begin(d);
            scratch_move(d, 0.2);
            scratch_end(d);
        }
        (void)position(d);
        (void)take_level(d);
        (void)take_master_level();
        (void)limiter_reduction_db();
        (void)main_ear();
        (void)live_bpm(d);
        (void)on_air(d);
        if (round % 40 == 0)
            sync_listen_tick();
        release_returned_shots();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop = true;
    audio.join();
    release_returned_shots();
    EXPECT_GE(blocks.load(), kBlocks);
    EXPECT_TRUE(finite_out.load());
}

} // namespace
