// One-shot pads: twelve voices and stealing, trigger coalescing, triggers on
// loading pads, the return ring (full ring, drained offline through a
// minutes-long render), the sample's own rate, and loading a pad from a file.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <thread>

#include "support/audio_gen.h"
#include "support/engine_fixture.h"

using namespace engine;
using engine_fx::EngineTest;
using engine_fx::make_track;

namespace {

constexpr int kRate = 48000;

std::shared_ptr<Track> dc_sample(int rate, int64_t frames, float v = 0.1f) {
    return make_track(rate, frames, [v](int64_t) { return std::pair<float, float>{v, v}; });
}

// One block through mix_block itself, so the return ring is left alone.
void block(int frames = 512, int rate = kRate) {
    static std::vector<float> main(2 * kMaxBlock), cue(2 * kMaxBlock);
    mix_block(main.data(), cue.data(), frames, rate);
}

uint32_t ring_fill() {
    return g_ret_w.load() - g_ret_r.load();
}

using ShotsTest = EngineTest;

TEST_F(ShotsTest, TwelveVoicesThenTheThirteenthStealsVoiceZero) {
    for (int i = 0; i < 13; ++i)
        shot_install(i, "pad.wav", dc_sample(kRate, kRate));
    for (int i = 0; i < 12; ++i)
        shot_play(i);
    block();
    for (int i = 0; i < 12; ++i) {
        EXPECT_TRUE(shot_playing(i)) << i;
        EXPECT_EQ(g_voice[i].pad, i);
    }
    shot_play(12);
    block();
    EXPECT_EQ(g_voice[0].pad, 12);
    EXPECT_FALSE(shot_playing(0)); // its only voice was cut off
    EXPECT_TRUE(shot_playing(12));
    EXPECT_TRUE(shot_playing(11));
    EXPECT_EQ(ring_fill(), 1u); // the cut voice's reference went back
    EXPECT_NEAR(g_voice[0].pos, 512, 1e-9);
    release_returned_shots();
    EXPECT_EQ(ring_fill(), 0u);
    EXPECT_FALSE(g_ret[0]);
}

TEST_F(ShotsTest, TriggersBetweenBlocksCountOnceAndOverlap) {
    shot_install(3, "pad.wav", dc_sample(kRate, kRate));
    shot_play(3);
    shot_play(3);
    shot_play(3);
    block();
    EXPECT_EQ(g_shot[3].voices.load(), 1);
    shot_play(3); // again while it plays: a second voice
    block();
    EXPECT_EQ(g_shot[3].voices.load(), 2);
    EXPECT_EQ(g_voice[1].pad, 3);
}

TEST_F(ShotsTest, OverlappingVoicesAreBothHeard) {
    // A constant sample at master unity: one voice gives 0.1, two give 0.2.
    shot_install(0, "pad.wav", dc_sample(kRate, 3 * kRate));
    shot_play(0);
    engine_fx::Out one = engine_fx::render(4096);
    shot_play(0);
    engine_fx::Out two = engine_fx::render(4096);
    EXPECT_NEAR(one.main[2 * 3000], 0.1f, 2e-3);
    EXPECT_NEAR(two.main[2 * 3000], 0.2f, 3e-3);
    EXPECT_NEAR(two.main[2 * 3000 + 1], 0.2f, 3e-3);
    // One-shots do not reach the pre-listen bus.
    for (float v : two.cue)
        ASSERT_EQ(v, 0.0f);
}

TEST_F(ShotsTest, ATriggerWhileLoadingNeverPlays) {
    auto t = dc_sample(kRate, kRate);
    t->state.store(TrackState::Loading);
    shot_install(5, "pad.wav", t);
    EXPECT_EQ(shot_state(5), 1);
    shot_play(5);
    block();
    EXPECT_FALSE(shot_playing(5));
    t->state.store(TrackState::Ready);
    EXPECT_EQ(shot_state(5), 2);
    block();
    block();
    EXPECT_FALSE(shot_playing(5));
    shot_play(5);
    block();
    EXPECT_TRUE(shot_playing(5));

    t->state.store(TrackState::Failed);
    EXPECT_EQ(shot_state(5), -1);
    t->state.store(TrackState::Analysing);
    EXPECT_EQ(shot_state(5), 1);
}

TEST_F(ShotsTest, IndicesOutsideThePadsDoNothing) {
    shot_play(16);
    shot_play(-1);
    EXPECT_EQ(shot_state(16), 0);
    EXPECT_EQ(shot_state(-1), 0);
    EXPECT_EQ(shot_path(16), "");
    EXPECT_FALSE(shot_playing(16));
    shot_load(16, "x.wav");
    shot_install(-3, "x.wav", dc_sample(kRate, 10));
    for (int i = 0; i < kShots; ++i)
        EXPECT_EQ(shot_state(i), 0) << i;
}

TEST_F(ShotsTest, OneFrameSampleNeverSounds) {
    shot_install(0, "pad.wav", dc_sample(kRate, 1, 0.5f));
    shot_play(0);
    engine_fx::Out o = engine_fx::render(2048);
    EXPECT_FALSE(shot_playing(0));
    EXPECT_FALSE(g_voice[0].track);
    for (float v : o.main)
        ASSERT_EQ(v, 0.0f);
}

TEST_F(ShotsTest, SamplePlaysAtItsOwnRate) {
    shot_install(0, "pad.wav", dc_sample(44100, 44100));
    shot_play(0);
    block(480);
    EXPECT_NEAR(g_voice[0].pos, 480 * 0.91875, 1e-9);
}

TEST_F(ShotsTest, FullReturnRingDropsTheTrigger) {
    shot_install(0, "pad.wav", dc_sample(kRate, 2)); // ends within its block
    for (int i = 0; i < 65; ++i) {
        shot_play(0);
        block(16);
    }
    EXPECT_EQ(ring_fill(), 64u);
    uint32_t w = g_ret_w.load();
    shot_play(0);
    block(16);
    EXPECT_EQ(g_ret_w.load(), w); // lost; nothing changed
    EXPECT_EQ(g_voice[0].pad, -1);
    EXPECT_TRUE(g_voice[0].ref); // still holds its last sample
    release_returned_shots();
    shot_play(0);
    block(0); // a block of no frames still starts the voice
    EXPECT_TRUE(shot_playing(0));
    EXPECT_EQ(ring_fill(), 1u);
}

TEST_F(ShotsTest, VoicesKeepStartingThroughMinutesOfOfflineRender) {
    // Two minutes at a low rate, a trigger every half second: far more
    // voice starts than the ring holds, so offline rendering must drain it.
    const int rate = 4000, block_frames = 200;
    shot_install(2, "pad.wav", dc_sample(rate, rate / 10));
    std::vector<float> main(2 * block_frames), cue(2 * block_frames);
    int started = 0, triggers = 0;
    for (int b = 0; b < 2 * 60 * rate / block_frames; ++b) {
        if (b % 10 == 0) {
            shot_play(2);
            ++triggers;
        }
        render_offline(main.data(), cue.data(), block_frames, rate);
        if (b % 10 == 0 && shot_playing(2))
            ++started;
    }
    EXPECT_EQ(triggers, 240);
    EXPECT_EQ(started, triggers);
    EXPECT_EQ(ring_fill(), 0u);
}

TEST_F(ShotsTest, PadLoadsAFileOnAThreadOfItsOwn) {
    audio_gen::TempDir dir("engine");
    std::string path = dir.file("hit.wav");
    ASSERT_TRUE(audio_gen::write(path, audio_gen::Container::Wav,
                                 audio_gen::sine(44100, 4410, 2, 1000, 0.5f), 2, 44100));
    auto first = dc_sample(kRate, 100);
    std::weak_ptr<Track> old = first;
    shot_install(7, "old.wav", first);
    first.reset();
    shot_load(7, path);
    EXPECT_EQ(shot_path(7), path);
    EXPECT_FALSE(old.expired()); // buried, released later on this thread
    for (int i = 0; i < 300 && shot_state(7) == 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(shot_state(7), 2);
    EXPECT_EQ(g_shot[7].track.load()->bpm.load(), 0.0); // no tempo analysis
    shot_play(7);
    engine_fx::Out o = engine_fx::render(2048);
    EXPECT_TRUE(shot_playing(7));

    shot_load(7, "");
    EXPECT_EQ(shot_state(7), 0);
    EXPECT_EQ(shot_path(7), "");
    shot_load(7, dir.file("missing.wav"));
    for (int i = 0; i < 300 && shot_state(7) == 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(shot_state(7), -1);
}

TEST_F(ShotsTest, PadWithoutALoaderThreadFailsInsteadOfEndingTheProgram) {
    // A default thread stack far larger than the address space makes every
    // new thread fail, as when the system runs out of threads.
    pthread_attr_t saved, huge;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    ASSERT_EQ(pthread_getattr_default_np(&huge), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t(1) << 52), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    bool threw = false;
    try {
        shot_load(4, "/nonexistent/hit.wav");
    } catch (...) {
        threw = true;
    }
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    EXPECT_FALSE(threw);
    EXPECT_EQ(shot_path(4), "/nonexistent/hit.wav");
    EXPECT_EQ(shot_state(4), -1);
    shot_play(4);
    block();
    EXPECT_FALSE(shot_playing(4));
}

} // namespace
