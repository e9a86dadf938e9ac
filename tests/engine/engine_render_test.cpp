// Deck renderer on generated tracks, rendered offline: seek and loop
// crossfades, play-once regions, end of track, speeds, scratch, the EQ and
// filter responses measured on sines, balance, auto gain, track identity and
// sub-frame precision deep into a long track.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/engine_fixture.h"

using namespace engine;
using engine_fx::db;
using engine_fx::EngineTest;
using engine_fx::kPi;
using engine_fx::make_track;
using engine_fx::sine_track;

namespace {

constexpr int kRate = 48000;

// Renders frames and returns the deck's strip output (before the fader).
std::vector<float> deck_out(int deck, int64_t frames, int block = 512) {
    std::vector<float> out;
    std::vector<float> main(size_t(2 * block)), cue(size_t(2 * block));
    for (int64_t off = 0; off < frames; off += block) {
        int n = int(std::min<int64_t>(block, frames - off));
        render_offline(main.data(), cue.data(), n, kRate);
        const float* p = last_deck_block(deck);
        out.insert(out.end(), p, p + 2 * n);
    }
    return out;
}

float max_step(const std::vector<float>& v, int c, size_t from, size_t to) {
    float m = 0;
    for (size_t i = from + 1; i < to; ++i)
        m = std::max(m, std::fabs(v[2 * i + size_t(c)] - v[2 * (i - 1) + size_t(c)]));
    return m;
}

using RenderTest = EngineTest;

TEST_F(RenderTest, SeekCrossfadesFromTheOldPosition) {
    auto t = sine_track(kRate, 3, 440, 0.5f);
    // Reference: the same play without the seek.
    install_track(0, t);
    play(0, true);
    std::vector<float> ref = deck_out(0, 4800);
    std::vector<float> ref_next = deck_out(0, 512);

    engine_fx::reset_engine();
    install_track(0, t);
    play(0, true);
    std::vector<float> before = deck_out(0, 4800);
    ASSERT_EQ(before, ref);
    int jumps = jump_count(0);
    seek(0, 1.23456);
    std::vector<float> after = deck_out(0, 512);
    EXPECT_EQ(jump_count(0), jumps + 1);
    // The first frame after the seek is the old position's sound alone.
    EXPECT_FLOAT_EQ(after[0], ref_next[0]);
    EXPECT_NE(after[2 * 100], ref_next[2 * 100]);
    // No click: the step between frames stays near the sine's own slope
    // (0.5 * 2 pi * 440 / 48000 = 0.029); a hard jump would be up to 1.
    std::vector<float> all = before;
    all.insert(all.end(), after.begin(), after.end());
    EXPECT_LT(max_step(all, 0, 4700, all.size() / 2), 0.04f);
}

TEST_F(RenderTest, SeekOnAStandingDeckMakesNoSound) {
    // A paused deck is scrubbed while pre-listened with its fader open: it
    // must stay silent on main and headphones, yet count every jump.
    install_track(0, sine_track(kRate, 3, 440, 0.5f));
    Channel c;
    c.cue = true;
    c.volume = 1.0f;
    set_channel(0, c);
    set_cue_mix(0.5f);
    seek(0, 1.0005);
    engine_fx::render(4096);
    const int jumps = jump_count(0);
    for (double to : {2.0003, 0.5101, 1.25}) {
        seek(0, to);
        engine_fx::Out o = engine_fx::render(2048);
        for (size_t i = 0; i < o.main.size(); ++i) {
            ASSERT_EQ(o.main[i], 0.0f) << "seek to " << to << " sample " << i;
            ASSERT_EQ(o.cue[i], 0.0f) << "seek to " << to << " sample " << i;
        }
    }
    EXPECT_EQ(jump_count(0), jumps + 3);
    EXPECT_DOUBLE_EQ(position(0), 1.25);
    play(0, true);
    engine_fx::Out o = engine_fx::render(4096);
    EXPECT_GT(engine_fx::rms(o.main, 0, 2048, 4096), 0.1);
}

TEST_F(RenderTest, LoopWrapKeepsTheOvershoot) {
    install_track(0, sine_track(kRate, 4, 440, 0.5f));
    set_region_bounds(0, 1.0, 1.5);
    g_deck[0].region_on = true;
    g_deck[0].region_loop = true;
    shuttle(0, 4.0);
    std::vector<float> main(2), cue(2);
    render_offline(main.data(), cue.data(), 1, kRate); // take the track
    const double S = 1.0 * kRate, E = 1.5 * kRate;
    g_deck[0].frame_pos = E - 0.8;
    g_deck[0].speed_now = 4.0;
    int jumps = jump_count(0);
    render_offline(main.data(), cue.data(), 1, kRate);
    EXPECT_NEAR(g_deck[0].frame_pos, S + 3.2, 1e-9);
    EXPECT_EQ(jump_count(0), jumps + 1);
    EXPECT_EQ(g_deck[0].fade_left, 120); // a 120-frame loop crossfade started
}

TEST_F(RenderTest, PositionFarPastTheLoopWrapsOnce) {
    install_track(0, sine_track(kRate, 40, 440, 0.5f));
    play(0, true);
    seek(0, 30.0);
    deck_out(0, 512);
    int jumps = jump_count(0);
    set_region_bounds(0, 1.0, 1.5);
    g_deck[0].region_on = true;
    std::vector<float> out = deck_out(0, 4096);
    const double S = 1.0 * kRate, E = 1.5 * kRate;
    EXPECT_GE(g_deck[0].frame_pos, S);
    EXPECT_LT(g_deck[0].frame_pos, E);
    EXPECT_EQ(jump_count(0), jumps + 1);
}

TEST_F(RenderTest, LoopWrapHasNoClick) {
    install_track(0, sine_track(kRate, 4, 440, 0.5f));
    play_region(0, 1.0, 1.4567, true);           // not a whole number of periods
    std::vector<float> out = deck_out(0, kRate); // about two wraps
    EXPECT_GE(jump_count(0), 2 + 1);
    EXPECT_LT(max_step(out, 0, 2000, out.size() / 2), 0.04f);
}

TEST_F(RenderTest, PlayOnceRegionStopsAtItsEnd) {
    install_track(0, sine_track(kRate, 4, 440, 0.5f));
    play_region(0, 1.0, 1.2, false);
    deck_out(0, kRate / 2);
    EXPECT_FALSE(playing(0));
    EXPECT_FALSE(region_active(0));
    EXPECT_DOUBLE_EQ(g_deck[0].position.load(), 1.2);
}

TEST_F(RenderTest, BackwardsOrEmptyRegionsNeverWrap) {
    install_track(0, sine_track(kRate, 4, 440, 0.5f));
    seek(0, 2.0);
    set_region_bounds(0, 1.0, 1.5);
    g_deck[0].region_on = true;
    shuttle(0, -1.0);
    deck_out(0, 512);
    int jumps = jump_count(0);
    deck_out(0, kRate); // backwards through the region and past its start
    EXPECT_EQ(jump_count(0), jumps);
    EXPECT_LT(position(0), 1.0);
}

TEST_F(RenderTest, EndOfTrack) {
    // A finished track stops at its end.
    install_track(0, sine_track(kRate, 1, 440, 0.5f));
    seek(0, 0.9);
    play(0, true);
    deck_out(0, kRate / 4);
    EXPECT_FALSE(playing(0));
    EXPECT_DOUBLE_EQ(g_deck[0].position.load(), 1.0);

    // One still decoding plays on into silence past the decoded part.
    auto t = sine_track(kRate, 2, 440, 0.5f);
    t->frames_decoded.store(kRate);
    t->state.store(TrackState::Loading);
    install_track(1, t);
    seek(1, 0.9);
    play(1, true);
    std::vector<float> out = deck_out(1, kRate / 2);
    EXPECT_TRUE(playing(1));
    EXPECT_GT(g_deck[1].position.load(), 1.3);
    EXPECT_GT(engine_fx::rms(out, 0, 0, 2000), 0.1);
    EXPECT_LT(engine_fx::rms(out, 0, 12000, out.size() / 2), 1e-3);
}

TEST_F(RenderTest, SpeedFromTempoBendAndShuttle) {
    struct Case {
        int track_rate;
        double tempo, bend, shuttle, expect;
    };
    // clang-format off
    const Case cases[] = {
        {48000, 0.1,  0,     0,    1.1},
        {48000, 0,    -0.05, 0,    0.95},
        {44100, 0.1,  0.05,  0,    1.15},  // the track's own rate is honoured
        {48000, 0.2,  0,     -0.5, -0.5},  // shuttle overrides tempo
        {44100, 0,    0,     2,    2},
    };
    // clang-format on
    for (const Case& c : cases) {
        engine_fx::reset_engine();
        install_track(0, engine_fx::silent_track(c.track_rate, 20));
        seek(0, 10);
        play(0, true);
        set_tempo(0, c.tempo);
        set_bend(0, c.bend);
        shuttle(0, c.shuttle);
        deck_out(0, kRate / 8); // settle the 15 ms smoothing
        double p0 = g_deck[0].position.load();
        deck_out(0, kRate);
        double moved = g_deck[0].position.load() - p0;
        EXPECT_NEAR(moved, c.expect, 1e-6) << c.tempo << " " << c.bend << " " << c.shuttle;
        EXPECT_NEAR(display_speed(0), c.expect, 1e-9);
    }
}

TEST_F(RenderTest, ScratchChasesItsTargetClamped) {
    install_track(0, engine_fx::silent_track(kRate, 20));
    deck_out(0, 512);
    scratch_begin(0);
    scratch_move(0, 1.0); // 1 s ahead: 93.75 per frame is asked, 30 is allowed
    deck_out(0, 512);
    EXPECT_NEAR(g_deck[0].speed_now, 30 * 0.55, 1e-12);
    deck_out(0, 512);
    EXPECT_NEAR(g_deck[0].speed_now, 16.5 + (30 - 16.5) * 0.55, 1e-12);
    scratch_end(0);
}

struct Band {
    const char* name;
    Channel strip;
    double hz;
    double lo_db, hi_db; // accepted level relative to the input
};

// Level of a sine through the strip, measured over whole periods once the
// filters have settled.
double strip_gain_db(const Channel& c, double hz) {
    engine_fx::reset_engine();
    const float amp = 0.125f;
    install_track(0, sine_track(kRate, 0.6, hz, amp));
    set_channel(0, c);
    play(0, true);
    // Whole-frame positions from the start, so that the interpolation passes
    // samples through and only the strip shapes the level.
    std::vector<float> one(2), cue(2);
    render_offline(one.data(), cue.data(), 1, kRate);
    g_deck[0].frame_pos = 1;
    g_deck[0].speed_now = 1;
    std::vector<float> out = deck_out(0, kRate / 2);
    const size_t from = kRate / 4;
    double periods = std::max(1.0, std::floor(0.25 * hz));
    size_t n = size_t(std::lround(periods / hz * kRate));
    double r = engine_fx::rms(out, 0, from, from + n);
    return db(r / (amp / std::sqrt(2.0)));
}

Channel knobs(float trim, float high, float mid, float low, float filter = 0.5f) {
    Channel c;
    c.trim = trim;
    c.high = high;
    c.mid = mid;
    c.low = low;
    c.filter = filter;
    return c;
}

TEST_F(RenderTest, EqIsFlatAtCentreAndKillsItsBand) {
    // clang-format off
    const Band cases[] = {
        {"flat low",    knobs(0.5f, 0.5f, 0.5f, 0.5f), 60,    -0.05, 0.05},
        {"flat mid",    knobs(0.5f, 0.5f, 0.5f, 0.5f), 790,   -0.05, 0.05},
        {"flat high",   knobs(0.5f, 0.5f, 0.5f, 0.5f), 9000,  -0.05, 0.05},
        {"flat 250",    knobs(0.5f, 0.5f, 0.5f, 0.5f), 250,   -0.05, 0.05},
        {"flat 2500",   knobs(0.5f, 0.5f, 0.5f, 0.5f), 2500,  -0.05, 0.05},
        {"low killed",  knobs(0.5f, 0.5f, 0.5f, 0.0f), 50,    -400, -40},
        {"mid killed",  knobs(0.5f, 0.5f, 0.0f, 0.5f), 790,   -400, -30},
        {"high killed", knobs(0.5f, 0.0f, 0.5f, 0.5f), 12000, -400, -40},
        {"low kill leaves highs", knobs(0.5f, 0.5f, 0.5f, 0.0f), 9000, -0.1, 0.1},
        {"high kill leaves lows", knobs(0.5f, 0.0f, 0.5f, 0.5f), 50,   -0.1, 0.1},
        {"trim +12",    knobs(1.0f, 0.5f, 0.5f, 0.5f), 790,   11.95, 12.05},
        {"trim half",   knobs(0.25f, 0.5f, 0.5f, 0.5f), 790,  -12.09, -11.99},
        {"low +6",      knobs(0.5f, 0.5f, 0.5f, 1.0f), 40,    5.7, 6.1},
        {"high +6",     knobs(0.5f, 1.0f, 0.5f, 0.5f), 15000, 5.7, 6.1},
    };
    // clang-format on
    for (const Band& b : cases) {
        double g = strip_gain_db(b.strip, b.hz);
        EXPECT_GE(g, b.lo_db) << b.name;
        EXPECT_LE(g, b.hi_db) << b.name;
    }
}

TEST_F(RenderTest, FilterDeadZoneAndCorners) {
    // The dead zone bypasses the filter: output identical to the centre.
    auto noise = make_track(kRate, kRate / 2, [](int64_t i) {
        uint32_t x = uint32_t(i) * 2654435761u;
        float v = float(int32_t(x >> 8) % 20000) / 80000.0f;
        return std::pair<float, float>{v, -v};
    });
    std::vector<float> outs[3];
    const float dead[3] = {0.5f, 0.47f, 0.53f};
    for (int i = 0; i < 3; ++i) {
        engine_fx::reset_engine();
        install_track(0, noise);
        set_channel(0, knobs(0.5f, 0.5f, 0.5f, 0.5f, dead[i]));
        play(0, true);
        outs[i] = deck_out(0, kRate / 4);
    }
    EXPECT_EQ(outs[1], outs[0]);
    EXPECT_EQ(outs[2], outs[0]);

    // At the corner two resonant sections (Q 0.9 and 0.6) give 0.54.
    struct Corner {
        float knob;
        double fc;
        double far_hz; // two octaves into the stop band, 0 = not measured
    };
    // clang-format off
    const Corner corners[] = {
        {0.46f, 17826, 0},      // low-pass at the dead zone's edge
        {0.25f, 1593.8, 6375},
        {0.0f,  90,    360},
        {0.54f, 28.34, 0},      // high-pass at the edge
        {1.0f,  9000,  2250},
    };
    // clang-format on
    for (const Corner& c : corners) {
        Channel k = knobs(0.5f, 0.5f, 0.5f, 0.5f, c.knob);
        EXPECT_NEAR(strip_gain_db(k, c.fc), db(0.54), 0.2) << "knob " << c.knob;
        if (c.far_hz > 0) {
            EXPECT_LT(strip_gain_db(k, c.far_hz), -40) << "knob " << c.knob;
        }
    }
}

TEST_F(RenderTest, FilterIgnoresTinyKnobMoves) {
    install_track(0, sine_track(kRate, 1, 440, 0.2f));
    set_channel(0, knobs(0.5f, 0.5f, 0.5f, 0.5f, 0.3f));
    play(0, true);
    deck_out(0, 512);
    EXPECT_EQ(g_deck[0].filter_mode, 1);
    double b0 = g_deck[0].flt[0].b0;
    set_channel(0, knobs(0.5f, 0.5f, 0.5f, 0.5f, 0.30005f));
    deck_out(0, 512);
    EXPECT_EQ(g_deck[0].flt[0].b0, b0);
    EXPECT_EQ(g_deck[0].filter_seen, 0.3f);
    set_channel(0, knobs(0.5f, 0.5f, 0.5f, 0.5f, 0.3002f));
    deck_out(0, 512);
    EXPECT_NE(g_deck[0].flt[0].b0, b0);
    set_channel(0, knobs(0.5f, 0.5f, 0.5f, 0.5f, 0.9f));
    deck_out(0, 512);
    EXPECT_EQ(g_deck[0].filter_mode, 2);
}

TEST_F(RenderTest, KnobLaws) {
    EXPECT_FLOAT_EQ(trim_law(0.5f), 1);
    EXPECT_NEAR(trim_law(1.0f), std::pow(10.0, 0.6), 1e-5);
    EXPECT_FLOAT_EQ(trim_law(2.0f), std::pow(10.0f, 0.6f));
    EXPECT_FLOAT_EQ(trim_law(-1.0f), 0);
    EXPECT_FLOAT_EQ(band_law(0.5f), 1);
    EXPECT_FLOAT_EQ(band_law(0.0f), 0);
    EXPECT_FLOAT_EQ(band_law(0.25f), 0.125f);
    EXPECT_NEAR(band_law(1.0f), std::pow(10.0, 0.3), 1e-5);
    float l, r;
    balance_law(0.25f, &l, &r);
    EXPECT_FLOAT_EQ(l, 1);
    EXPECT_FLOAT_EQ(r, 0.5f);
    balance_law(-1, &l, &r);
    EXPECT_EQ(l, 1);
    EXPECT_EQ(r, 0);
    balance_law(1.5f, &l, &r);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(r, 1);
}

TEST_F(RenderTest, BalanceScalesTheSides) {
    install_track(0, sine_track(kRate, 1, 790, 0.25f));
    Channel c;
    c.balance = 0.25f;
    set_channel(0, c);
    play(0, true);
    std::vector<float> out = deck_out(0, kRate / 2);
    double l = engine_fx::rms(out, 0, 12000, 24000), r = engine_fx::rms(out, 1, 12000, 24000);
    EXPECT_NEAR(r / l, 0.5, 1e-3);
}

TEST_F(RenderTest, AutoGainMatchesTheWaitingDeck) {
    struct Case {
        float loud_b, peak_b, expect;
    };
    // clang-format off
    const Case cases[] = {
        {-14, -6,  4},
        {-14, -2,  1},   // its peak may not pass -1 dBFS
        {-30, -20, 12},  // at most +12 dB
        {-6,  -1,  -4},
    };
    // clang-format on
    for (const Case& c : cases) {
        engine_fx::reset_engine();
        auto a = engine_fx::silent_track(kRate, 2);
        auto b = engine_fx::silent_track(kRate, 2);
        a->loudness_db = -10;
        a->peak_db = -3;
        b->loudness_db = c.loud_b;
        b->peak_db = c.peak_b;
        install_track(0, a);
        install_track(1, b);
        play(0, true);
        deck_out(0, 512);
        EXPECT_FLOAT_EQ(auto_gain_db(1), c.expect) << c.loud_b << " " << c.peak_b;
        EXPECT_FLOAT_EQ(auto_gain_db(0), 0);
        set_auto_gain(false);
        EXPECT_EQ(auto_gain_db(1), 0.0f);
        set_auto_gain(true);
        // Once both are on air nothing changes.
        play(1, true);
        b->loudness_db = -20;
        deck_out(0, 512);
        EXPECT_FLOAT_EQ(auto_gain_db(1), c.expect);
    }
}

TEST_F(RenderTest, AutoGainIgnoresAnUnmeasuredPeak) {
    auto a = engine_fx::silent_track(kRate, 2);
    auto b = engine_fx::silent_track(kRate, 2);
    a->loudness_db = -10;
    b->loudness_db = -14;
    b->peak_db = std::numeric_limits<float>::quiet_NaN();
    install_track(0, a);
    install_track(1, b);
    play(0, true);
    deck_out(0, 512);
    EXPECT_EQ(auto_gain_db(1), 0.0f);
}

TEST_F(RenderTest, SameTrackLoadedAgainRestartsTheRenderer) {
    // The renderer must see a new load even when the Track has the same
    // address, as happens when the allocator reuses a freed one.
    auto t = sine_track(kRate, 3, 440, 0.5f);
    install_track(0, t);
    play(0, true);
    deck_out(0, kRate / 2);
    EXPECT_GT(g_deck[0].frame_pos, 20000);
    install_track(0, t);
    play(0, true);
    g_deck[0].speed_now = 0;
    std::vector<float> main(2), cue(2);
    render_offline(main.data(), cue.data(), 1, kRate);
    EXPECT_LT(g_deck[0].frame_pos, 1.0);
}

TEST_F(RenderTest, FractionalPositionsStayExactDeepIntoATrack) {
    // 375 Hz repeats every 128 frames, so 10 s and 400 s start in phase; at
    // 400 s a float position would round to two whole frames.
    const int64_t frames = int64_t(401) * kRate;
    auto t = std::make_shared<Track>();
    t->rate.store(kRate);
    t->frames.store(frames);
    t->pcm.allocate(size_t(2 * frames));
    int16_t* p = t->pcm.data();
    for (int64_t base : {int64_t(9) * kRate, int64_t(399) * kRate}) {
        for (int64_t i = base; i < base + 2 * kRate; ++i) {
            auto v = int16_t(std::lround(8000 * std::sin(2 * kPi * 375.0 * double(i) / kRate)));
            p[2 * i] = p[2 * i + 1] = v;
        }
    }
    t->frames_decoded.store(frames);
    t->state.store(TrackState::Ready);

    std::vector<float> outs[2];
    const double starts[2] = {10.0, 400.0};
    for (int i = 0; i < 2; ++i) {
        engine_fx::reset_engine();
        install_track(0, t);
        seek(0, starts[i]);
        play(0, true);
        set_tempo(0, -0.2718); // fractional steps
        outs[i] = deck_out(0, kRate / 2);
    }
    double worst = 0;
    for (size_t i = 0; i < outs[0].size(); ++i)
        worst = std::max(worst, double(std::fabs(outs[0][i] - outs[1][i])));
    EXPECT_LT(worst, 1e-4);
}

TEST_F(RenderTest, EmptyDeckIsSilentAtPositionZero) {
    g_deck[0].position = 5;
    g_deck[0].speed = 1;
    play(0, true);
    std::vector<float> out = deck_out(0, 1024);
    for (float v : out)
        ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(g_deck[0].position.load(), 0.0);
    EXPECT_EQ(g_deck[0].speed.load(), 0.0);
}

} // namespace
