// The mix block: crossfader and faders, the headphone bus in every blend and
// in split ears, main/headphone alignment, soft clip, limiter ceiling and
// clip flag, fade-in, zero-frame and zero-rate blocks, long blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/engine_fixture.h"

using namespace engine;
using engine_fx::EngineTest;
using engine_fx::make_track;
using engine_fx::Out;
using engine_fx::render;
using engine_fx::sine_track;

namespace {

constexpr int kRate = 48000;

// Starts a deck at whole-frame positions with full speed, so that samples
// pass the interpolation unchanged.
void start_clean(int d) {
    play(d, true);
    std::vector<float> m(2), c(2);
    render_offline(m.data(), c.data(), 1, kRate);
    g_deck[d].speed_now = 1;
    g_deck[d].frame_pos = std::round(g_deck[d].frame_pos);
}

std::shared_ptr<Track> impulse_track(int64_t at, float v = 0.5f) {
    return make_track(kRate, kRate, [=](int64_t i) {
        float x = i == at ? v : 0.0f;
        return std::pair<float, float>{x, x};
    });
}

size_t argmax(const std::vector<float>& v, int c) {
    size_t best = 0;
    for (size_t i = 0; i < v.size() / 2; ++i)
        if (std::fabs(v[2 * i + size_t(c)]) > std::fabs(v[2 * best + size_t(c)]))
            best = i;
    return best;
}

using MixTest = EngineTest;

TEST_F(MixTest, SoftClip) {
    EXPECT_EQ(soft_clip(0.5f), 0.5f);
    EXPECT_EQ(soft_clip(-0.891f), -0.891f);
    EXPECT_NEAR(soft_clip(0.95f), 0.9448f, 1e-4);
    EXPECT_NEAR(soft_clip(1.0f), 0.9740f, 1e-4);
    EXPECT_NEAR(soft_clip(-1.0f), -0.9740f, 1e-4);
    EXPECT_EQ(soft_clip(2.0f), 1.0f);
}

TEST_F(MixTest, CrossfaderSelectsTheDecks) {
    install_track(0, sine_track(kRate, 2, 300, 0.2f));
    install_track(1, sine_track(kRate, 2, 3000, 0.2f));
    play(0, true);
    play(1, true);
    set_crossfader(1.0f);
    render(4096);
    Out o = render(4096);
    const float* a = last_deck_block(0);
    ASSERT_NE(a, nullptr);
    // Only deck B remains: the main carries 3 kHz, no 300 Hz.
    auto level_at = [&](double hz) {
        double cs = 0, sn = 0;
        for (size_t i = 0; i < 4096; ++i) {
            double ph = 2 * engine_fx::kPi * hz * double(i) / kRate;
            cs += o.main[2 * i] * std::cos(ph);
            sn += o.main[2 * i] * std::sin(ph);
        }
        return 2 * std::hypot(cs, sn) / 4096;
    };
    EXPECT_LT(level_at(300), 1e-3);
    EXPECT_NEAR(level_at(3000), 0.2 * 0.64, 0.01);
    EXPECT_GT(engine_fx::rms(o.main, 0, 0, 4096), 0.8 * 0.2 / std::sqrt(2.0) * 0.64);
    EXPECT_EQ(g_deck[0].mix_gain, 0.0f);
    EXPECT_FLOAT_EQ(g_deck[1].mix_gain, 0.64f); // fader 0.8 squared
    set_crossfader(0.5f);
    render(512);
    EXPECT_FLOAT_EQ(g_deck[0].mix_gain, 0.64f);
    EXPECT_FLOAT_EQ(g_deck[1].mix_gain, 0.64f);
}

TEST_F(MixTest, HeadphoneBlends) {
    install_track(0, sine_track(kRate, 2, 500, 0.3f));
    start_clean(0);
    // No CUE switch, cue mix 0: silent headphones while the main plays.
    Out o = render(4096);
    EXPECT_GT(engine_fx::rms(o.main, 0, 2048, 4096), 0.05);
    for (float v : o.cue)
        ASSERT_EQ(v, 0.0f);
    // Cue mix 1: the finished main times the headphone gain.
    set_cue_mix(1.0f);
    o = render(4096);
    const float gp = level_law(0.7f);
    for (size_t i = 0; i < o.main.size(); ++i)
        ASSERT_FLOAT_EQ(o.cue[i], soft_clip(o.main[i] * gp)) << i;
    // Cue mix 0.5 with the deck pre-listened: half main, half pre-listen.
    Channel c;
    c.cue = true;
    set_channel(0, c);
    set_cue_mix(0.5f);
    render(4096);
    o = render(4096);
    EXPECT_GT(engine_fx::rms(o.cue, 0, 0, 4096), 0.05);
    set_phones(0.0f);
    o = render(1024);
    for (float v : o.cue)
        ASSERT_EQ(v, 0.0f);
}

TEST_F(MixTest, ImpulseMeetsOnMainAndHeadphonesInTheSameFrame) {
    install_track(0, impulse_track(3000));
    Channel c;
    c.cue = true;
    set_channel(0, c);
    start_clean(0);
    Out o = render(8192);
    size_t on_main = argmax(o.main, 0), on_cue = argmax(o.cue, 0);
    EXPECT_GT(std::fabs(o.main[2 * on_main]), 0.1f);
    EXPECT_GT(std::fabs(o.cue[2 * on_cue]), 0.05f);
    EXPECT_EQ(on_main, on_cue);
    // The limiter's latency shows: the impulse leaves 560 frames late.
    EXPECT_GT(on_main, size_t(3000 + 500));
}

TEST_F(MixTest, SplitEars) {
    // Deck B on air, deck A pre-listened with its crossfader side closed.
    install_track(0, sine_track(kRate, 2, 440, 0.3f));
    install_track(1, sine_track(kRate, 2, 1200, 0.3f));
    set_crossfader(1.0f);
    Channel c;
    c.cue = true;
    set_channel(0, c);
    start_clean(0);
    start_clean(1);
    Out plain = render(8192);

    engine_fx::reset_engine();
    install_track(0, sine_track(kRate, 2, 440, 0.3f));
    install_track(1, sine_track(kRate, 2, 1200, 0.3f));
    set_crossfader(1.0f);
    set_channel(0, c);
    set_split_ears(true);
    start_clean(0);
    start_clean(1);
    Out split = render(8192);
    EXPECT_EQ(main_ear(), 1);
    EXPECT_EQ(split.main, plain.main); // the main output is unchanged
    const float gp = level_law(0.7f);
    for (size_t i = 0; i < 8192; ++i) {
        float mono = (split.main[2 * i] + split.main[2 * i + 1]) * 0.5f;
        ASSERT_FLOAT_EQ(split.cue[2 * i + 1], soft_clip(mono * gp)) << i;
    }
    // The left ear carries deck A (440 Hz) after the delay line has filled.
    EXPECT_GT(engine_fx::rms(split.cue, 0, 2048, 8192), 0.1);

    // Split mix 0: the pre-listen ear is silent, the main ear at full gain.
    set_split_mix(0.0f);
    Out s0 = render(2048);
    for (size_t i = 0; i < 2048; ++i) {
        ASSERT_EQ(s0.cue[2 * i], 0.0f);
        float mono = (s0.main[2 * i] + s0.main[2 * i + 1]) * 0.5f;
        ASSERT_FLOAT_EQ(s0.cue[2 * i + 1], soft_clip(mono * gp));
    }

    // No CUE switch: the pre-listen ear is silent.
    set_split_mix(0.5f);
    set_channel(0, Channel{});
    render(2048); // let the delay line run out
    Out none = render(2048);
    for (size_t i = 0; i < 2048; ++i)
        ASSERT_EQ(none.cue[2 * i], 0.0f);

    // Deck A takes the air: its side carries the main mix.
    set_crossfader(0.0f);
    render(512);
    EXPECT_EQ(main_ear(), 0);
    set_crossfader(0.5f);
    render(512);
    EXPECT_EQ(main_ear(), 1); // both on air at equal gain: B
    set_split_ears(false);
    set_crossfader(0.0f);
    render(512);
    EXPECT_EQ(main_ear(), 1); // kept while split ears is off
}

TEST_F(MixTest, LimiterCeilingAndClipFlag) {
    auto loud = make_track(kRate, 2 * kRate, [](int64_t i) {
        float v = (i / 40) % 2 ? 0.9f : -0.9f;
        return std::pair<float, float>{v, v};
    });
    install_track(0, loud);
    install_track(1, loud);
    Channel c;
    c.trim = 1.0f;
    c.volume = 1.0f;
    set_channel(0, c);
    set_channel(1, c);
    set_master(1.0f);
    play(0, true);
    play(1, true);
    take_master_level();
    Out o = render(kRate);
    float peak = 0;
    for (float v : o.main)
        peak = std::max(peak, std::fabs(v));
    EXPECT_LE(peak, 0.9441f); // -0.5 dB
    EXPECT_GT(peak, 0.9f);
    Level m = take_master_level();
    EXPECT_TRUE(m.clip); // the deck mix before the limiter went over
    EXPECT_LE(m.left, 0.9441f);
    EXPECT_GT(limiter_reduction_db(), 6.0f);
    EXPECT_EQ(limiter_reduction_db(), 0.0f);
    Level again = take_master_level();
    EXPECT_FALSE(again.clip);
    EXPECT_EQ(again.left, 0.0f);
}

TEST_F(MixTest, FirstBlockFadesTheDecksIn) {
    auto dc = make_track(kRate, kRate, [](int64_t) {
        return std::pair<float, float>{0.25f, 0.25f};
    });
    install_track(0, dc);
    Channel c;
    c.volume = 1.0f;
    set_channel(0, c);
    g_deck[0].mix_gain = 0; // as before the very first block
    start_clean(0);
    g_deck[0].mix_gain = 0;
    Out o = render(2048);
    const size_t lat = 560;
    EXPECT_LT(std::fabs(o.main[2 * (lat + 5)]), 0.02f);
    EXPECT_GT(std::fabs(o.main[2 * (lat + 505)]), 0.2f);
    EXPECT_FLOAT_EQ(g_deck[0].mix_gain, 1.0f);
}

TEST_F(MixTest, ZeroFramesAndZeroRate) {
    install_track(0, sine_track(kRate, 2, 440, 0.3f));
    shot_install(0, "pad.wav", sine_track(kRate, 1, 440, 0.3f));
    play(0, true);
    render(1024);
    const double pos = g_deck[0].frame_pos;
    const int jumps = jump_count(0);
    float untouched[4] = {7, 7, 7, 7};

    // No frames: the pending voice starts and the fader gains move, nothing
    // is written and the deck does not move.
    shot_play(0);
    set_crossfader(1.0f);
    render_offline(untouched, untouched + 2, 0, kRate);
    EXPECT_TRUE(shot_playing(0));
    EXPECT_EQ(g_deck[0].mix_gain, 0.0f);
    for (float v : untouched)
        EXPECT_EQ(v, 7.0f);
    EXPECT_EQ(g_deck[0].frame_pos, pos);

    // No rate: silence out, nothing else moves.
    seek(0, 1.0);
    std::vector<float> main(1024, 3.0f), cue(1024, 3.0f);
    render_offline(main.data(), cue.data(), 512, 0);
    render_offline(main.data(), cue.data(), 512, -48000);
    for (size_t i = 0; i < main.size(); ++i) {
        ASSERT_EQ(main[i], 0.0f);
        ASSERT_EQ(cue[i], 0.0f);
    }
    EXPECT_EQ(g_deck[0].frame_pos, pos);
    EXPECT_EQ(g_deck[0].seek_to.load(), 1.0);
    EXPECT_EQ(jump_count(0), jumps);
    EXPECT_EQ(dsp_rate(), kRate);
    render_offline(main.data(), nullptr, 512, 0); // no headphone buffer either
}

TEST_F(MixTest, LongBlocksRenderInPieces) {
    auto t = sine_track(kRate, 2, 440, 0.3f);
    install_track(0, t);
    start_clean(0);
    const double start = g_deck[0].frame_pos;
    std::vector<float> big(2 * 20000), big_cue(2 * 20000);
    render_offline(big.data(), big_cue.data(), 20000, kRate);
    EXPECT_NEAR(g_deck[0].frame_pos, start + 20000, 1e-9);

    engine_fx::reset_engine();
    install_track(0, t);
    start_clean(0);
    std::vector<float> pieces(2 * 20000), pieces_cue(2 * 20000);
    int off = 0;
    for (int n : {8192, 8192, 3616}) {
        render_offline(pieces.data() + 2 * off, pieces_cue.data() + 2 * off, n, kRate);
        off += n;
    }
    EXPECT_EQ(big, pieces);
}

TEST_F(MixTest, RateChangeRepreparesTheBlock) {
    install_track(0, sine_track(44100, 2, 440, 0.3f));
    start_clean(0);
    render(2048, 44100);
    EXPECT_EQ(dsp_rate(), 44100);
    EXPECT_EQ(g_env_step, 44);
    render(2048, 96000);
    EXPECT_EQ(dsp_rate(), 96000);
    EXPECT_EQ(g_env_step, 96);
    EXPECT_EQ(g_deck[0].filter_mode, 0);
}

} // namespace
