// Beat sync: BPM folding and octave, tempo match, phase jump and nudge with
// cooldown, region beat-phase start, the listening check on onset rings,
// and a follower held on a leader's grid through a minute of offline render.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "support/engine_fixture.h"

using namespace engine;
using engine_fx::click_track;
using engine_fx::EngineTest;
using engine_fx::make_track;

namespace {

// Most tests here call run_sync or sync_listen_tick on hand-set deck state and compare the
// returned speed correction, the pending seek and the stored readings with values worked out on
// paper. The longer ones render blocks offline and measure the beat distance from both decks'
// frame positions. Deck state is shared through g_deck, where a negative seek_to means that no
// jump is pending. Order matters in the setups: tracks are installed first, then positions and
// flags are set by hand, and only then does sync run.
constexpr int kRate = 48000;

// Silent audio that carries only a tempo and a first beat, enough for code that reads the beat
// grid and not the sound. The low default rate keeps it small: 60 s at 1000 Hz is 60000 frames.
std::shared_ptr<Track> bpm_track(double bpm, double first_beat = 0, int rate = 1000,
                                 double seconds = 60) {
    return make_track(
        rate, int64_t(seconds * rate),
        [](int64_t) {
            return std::pair<float, float>{0, 0};
        },
        bpm, first_beat);
}

using SyncTest = EngineTest;

// The tempo is doubled or halved into the range first, and the octave is applied afterwards
// without folding again. So 70 shows as 140, while 120 with octave 1 shows as 240 and with octave
// -2 as 30. Zero, negative and infinite tempos all show as 0, the same as an empty deck.
TEST_F(SyncTest, ShownBpmFoldsIntoTheRange) {
    struct Case {
        double bpm;
        int octave;
        double shown;
    };
    // clang-format off
    const Case cases[] = {
        {70, 0, 140}, {180, 0, 90}, {176, 0, 88}, {44, 0, 88}, {120, 1, 240}, {120, -2, 30},
        {0, 0, 0}, {-5, 0, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        install_track(0, bpm_track(c.bpm));
        g_deck[0].octave = c.octave;
        EXPECT_DOUBLE_EQ(track_bpm(0), c.shown) << c.bpm << " octave " << c.octave;
    }
    EXPECT_EQ(track_bpm(1), 0.0); // empty deck
    install_track(0, bpm_track(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(track_bpm(0), 0.0);

    // The low end of the range is held between 50 and 120, and a NaN leaves the last value
    // standing. With the low end at 120, a 100 BPM track shows 200, and a tempo of 0.1 makes that
    // 220 live.
    set_bpm_range_low(40);
    EXPECT_EQ(g_range_lo.load(), 50.0);
    set_bpm_range_low(130);
    EXPECT_EQ(g_range_lo.load(), 120.0);
    set_bpm_range_low(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(g_range_lo.load(), 120.0);
    install_track(0, bpm_track(100));
    EXPECT_DOUBLE_EQ(track_bpm(0), 200.0);
    set_tempo(0, 0.1);
    EXPECT_DOUBLE_EQ(live_bpm(0), 220.0);
}

// The octave stops at 2 and -2. Three doublings would give 3 and five halvings from 2 would give
// -3, so both ends of the limit are reached.
TEST_F(SyncTest, OctaveSteps) {
    for (int i = 0; i < 3; ++i)
        bpm_double(0);
    EXPECT_EQ(g_deck[0].octave.load(), 2);
    for (int i = 0; i < 5; ++i)
        bpm_half(0);
    EXPECT_EQ(g_deck[0].octave.load(), -2);
}

// Switching sync on for one deck takes it from the other, so the two decks can't chase each other.
// It also arms resync, the request for a fresh phase alignment.
TEST_F(SyncTest, SyncSwitchKeepsOneFollower) {
    set_sync(0, true);
    EXPECT_TRUE(sync(0));
    EXPECT_TRUE(g_deck[0].resync.load());
    set_sync(1, true);
    EXPECT_FALSE(sync(0));
    EXPECT_TRUE(sync(1));
    set_sync(1, false);
    EXPECT_FALSE(sync(1));
}

TEST_F(SyncTest, TempoMatch) {
    install_track(0, bpm_track(120));
    install_track(1, bpm_track(126));
    set_tempo(1, 0.02);
    set_sync(0, true);
    run_sync(0, kRate); // both stopped: the tempo follows all the same
    // The leader's live tempo is 126 * 1.02 = 128.52 BPM, so the 120 BPM follower needs 128.52 /
    // 120 - 1 = 0.071.
    EXPECT_NEAR(tempo(0), 1.02 * 126 / 120 - 1, 1e-12);

    install_track(1, bpm_track(120));
    g_deck[1].octave = -1; // shows 60
    install_track(0, bpm_track(150));
    set_sync(0, true);
    run_sync(0, kRate);
    // The match uses the shown tempo, octave included. Going from 150 down to about 60 would take
    // a tempo near -0.6, so the result stops at the -0.5 limit.
    EXPECT_EQ(tempo(0), -0.5);
}

// Both decks at 120 BPM, first beats 0, playing; leader ahead by ms.
void phase_setup(double lead_ms) {
    install_track(0, bpm_track(120, 0, kRate, 20));
    install_track(1, bpm_track(120, 0, kRate, 20));
    std::vector<float> m(2), c(2);
    render_offline(m.data(), c.data(), 1, kRate); // renderers take the tracks
    g_deck[0].frame_pos = 1.0 * kRate;
    g_deck[1].frame_pos = (1.0 + lead_ms / 1000) * kRate;
    g_deck[0].playing = true;
    g_deck[1].playing = true;
    g_deck[0].sync = true;
    g_deck[0].resync = false;
    g_deck[0].cooldown = 0;
}

// Errors small enough are worked off through the returned speed correction, which is half the
// error in beats: 5 ms is 0.01 beat and gives 0.005. It is limited to 0.01, reached at 10 ms. A 30
// ms error jumps instead, by a seek to the leader's place at 1.030 s, and the call then returns 0.
TEST_F(SyncTest, PhaseJumpOrNudge) {
    phase_setup(30);
    EXPECT_EQ(run_sync(0, kRate), 0.0); // 0.06 beat, 30 ms: a jump
    EXPECT_NEAR(g_deck[0].seek_to.load(), 1.030, 1e-9);
    // The cooldown goes down by one with each call, as the 17 after the next call shows. Until it
    // runs out, a large error can't cause one jump after another.
    EXPECT_EQ(g_deck[0].cooldown, 18);
    EXPECT_FALSE(g_deck[0].resync.load());

    // Within the cooldown the same error is only nudged, at the clamp.
    g_deck[0].seek_to = -1;
    EXPECT_NEAR(run_sync(0, kRate), 0.01, 1e-12);
    EXPECT_EQ(g_deck[0].cooldown, 17);
    EXPECT_LT(g_deck[0].seek_to.load(), 0);

    engine_fx::reset_engine();
    phase_setup(10);
    EXPECT_NEAR(run_sync(0, kRate), 0.01, 1e-9);
    EXPECT_LT(g_deck[0].seek_to.load(), 0);
    engine_fx::reset_engine();
    phase_setup(5);
    EXPECT_NEAR(run_sync(0, kRate), 0.005, 1e-9);
    engine_fx::reset_engine();
    phase_setup(-5);
    EXPECT_NEAR(run_sync(0, kRate), -0.005, 1e-9);

    // Play pressed 0.01 beat off: the resync is used up without a jump.
    engine_fx::reset_engine();
    phase_setup(5);
    g_deck[0].resync = true;
    EXPECT_NEAR(run_sync(0, kRate), 0.005, 1e-9);
    EXPECT_FALSE(g_deck[0].resync.load());
    EXPECT_LT(g_deck[0].seek_to.load(), 0);
}

// The 30 ms lead would cause a jump at once if phase work ran, so a zero result and an untouched
// seek_to show that it was skipped. A scratched leader, a shuttled follower and a leader without a
// tempo each suspend the phase work, but sync itself stays on.
TEST_F(SyncTest, NoPhaseWorkWhileScratchingOrWithoutTempo) {
    phase_setup(30);
    g_deck[1].scratching = true;
    EXPECT_EQ(run_sync(0, kRate), 0.0);
    EXPECT_LT(g_deck[0].seek_to.load(), 0);
    g_deck[1].scratching = false;
    g_deck[0].shuttle = 0.5;
    EXPECT_EQ(run_sync(0, kRate), 0.0);
    g_deck[0].shuttle = 0;
    install_track(1, bpm_track(0));
    g_deck[1].playing = true;
    EXPECT_EQ(run_sync(0, kRate), 0.0);
    EXPECT_TRUE(sync(0));
}

// A NaN first beat makes the phase error NaN as well. It must reach neither the speed nor the
// seek, or the follower's position would be lost for good. The follower starts at 1.0 s and 2048
// frames add about 43 ms, so passing 1.02 s proves that it kept moving.
TEST_F(SyncTest, BrokenBeatGridNeverStopsTheFollower) {
    phase_setup(30);
    engine::track(1)->first_beat = std::numeric_limits<double>::quiet_NaN();
    g_deck[0].resync = true;
    EXPECT_EQ(run_sync(0, kRate), 0.0);
    EXPECT_LT(g_deck[0].seek_to.load(), 0); // no jump to a NaN position
    engine_fx::render(2048);
    EXPECT_TRUE(std::isfinite(position(0)));
    EXPECT_GT(position(0), 1.02);
}

// The loss of the leader is noticed while rendering, so a block has to run after the stop before
// the flag changes. Only sync goes off; the follower plays on.
TEST_F(SyncTest, FollowerDropsSyncWhenTheLeaderStops) {
    install_track(0, bpm_track(120, 0, kRate, 5));
    install_track(1, bpm_track(124, 0, kRate, 5));
    play(0, true);
    play(1, true);
    set_sync(1, true);
    engine_fx::render(512);
    EXPECT_TRUE(sync(1));
    play(0, false);
    engine_fx::render(512);
    EXPECT_FALSE(sync(1));
    EXPECT_TRUE(playing(1));
}

TEST_F(SyncTest, RegionStartsOnTheLeadersPhase) {
    install_track(0, bpm_track(120, 0.1));
    install_track(1, bpm_track(120, 0.0));
    g_deck[1].playing = true;
    g_deck[1].position = 0.125; // phase 0.25 beat
    set_sync(0, true);
    play_region(0, 10.0, 14.0, true);
    // The region start lies (10.0 - 0.1) * 2 = 19.8 beats into the follower's grid, phase 0.8. The
    // leader is at phase 0.25, so the start moves on by 0.45 beat, which is 0.225 s at 120 BPM.
    EXPECT_NEAR(g_deck[0].seek_to.load(), 10.225, 1e-9);
    EXPECT_TRUE(region_active(0));
    // Without sync the region starts at its start.
    set_sync(0, false);
    play_region(0, 10.0, 14.0, true);
    EXPECT_EQ(g_deck[0].seek_to.load(), 10.0);
    // A start past the region's end folds back into it.
    set_sync(0, true);
    play_region(0, 10.0, 10.1, true);
    // The 0.225 s shift is longer than this 0.1 s region, so the remainder of 0.025 s is used and
    // play starts at 10.025.
    EXPECT_NEAR(g_deck[0].seek_to.load(), 10.0 + std::fmod(0.225, 0.1), 1e-9);
}

// Onset rings by hand: the leader pulses every 500 ms, the follower lag ms
// earlier; w onset values exist.
void fill_rings(int lag, int64_t w, bool silent_follower = false) {
    for (int64_t c = w - kOnsetRing; c < w; ++c) {
        auto pulse = [](int64_t x) {
            int64_t in = ((x % 500) + 500) % 500;
            return in < 8 ? float(std::exp(-double(in) / 2)) : 0.0f;
        };
        int slot = int(((c % kOnsetRing) + kOnsetRing) % kOnsetRing);
        g_deck[0].onset_ring[slot] = silent_follower ? 0.0f : pulse(c + lag);
        g_deck[1].onset_ring[slot] = pulse(c);
    }
    g_env_w = w;
}

void listen_setup() {
    install_track(0, bpm_track(120));
    install_track(1, bpm_track(120));
    g_deck[0].playing = true;
    g_deck[1].playing = true;
    g_deck[0].sync = true;
}

// Readings of -4, 0 and -3 ms lie close enough together to be trusted, and their average becomes
// the offset. Accepting them puts the history back to 9999, the mark for an empty place, so the
// next decision needs three new readings.
TEST_F(SyncTest, ListeningAcceptsThreeCloseReadings) {
    listen_setup();
    for (int lag : {-4, 0, -3}) {
        fill_rings(lag, 6000);
        sync_listen_tick();
    }
    EXPECT_EQ(sync_audio_offset_ms(0), -2.0); // -7 / 3 toward zero
    EXPECT_EQ(g_deck[0].hist[0], 9999);

    // No further reading for 4.6 s of audio.
    fill_rings(2, 6000 + 4599);
    for (int i = 0; i < 3; ++i)
        sync_listen_tick();
    EXPECT_EQ(sync_audio_offset_ms(0), -2.0);
    EXPECT_EQ(g_deck[0].hist[2], 9999);
}

TEST_F(SyncTest, ListeningRejectsSpreadAndSilence) {
    listen_setup();
    // A preset offset of 55 shows whether a round was accepted. The readings 0, 0 and 7 spread too
    // far, so it must survive, while the newest reading still enters the history at index 2.
    g_deck[0].lag_ms = 55;
    for (int lag : {0, 0, 7}) {
        fill_rings(lag, 6000);
        sync_listen_tick();
    }
    EXPECT_EQ(sync_audio_offset_ms(0), 55.0);
    EXPECT_EQ(g_deck[0].hist[2], 7);

    fill_rings(3, 6000, true); // the follower is silent: nothing recorded
    sync_listen_tick();
    EXPECT_EQ(g_deck[0].hist[2], 7);

    // At 120 BPM the window needs 4000 + 2 * 125 values.
    engine_fx::reset_engine();
    listen_setup();
    fill_rings(0, 4249);
    sync_listen_tick();
    EXPECT_EQ(g_deck[0].hist[2], 9999);
    fill_rings(0, 4250);
    sync_listen_tick();
    EXPECT_EQ(g_deck[0].hist[2], 0);
}

// The follower's first beat is 0.05 s late, so the decks start 0.1 beat apart. The jump count is
// therefore taken only after the first second, when alignment is done.
TEST_F(SyncTest, NudgePullsTheFollowerBackWithoutJumps) {
    // The DJ bends the leader for a second: the follower is nudged along and
    // then back onto the grid, never jumping.
    install_track(0, click_track(48000, 12, 120, 0.0));
    install_track(1, click_track(48000, 12, 120, 0.05));
    play(0, true);
    play(1, true);
    set_sync(1, true);
    auto err = [] {
        // Both terms are in beats, at two beats a second. Taking off the nearest whole number
        // leaves the distance to the closest beat, between -0.5 and 0.5, whichever beats the decks
        // are on.
        double e = g_deck[0].frame_pos / 48000 * 2 - (g_deck[1].frame_pos / 48000 - 0.05) * 2;
        return e - std::round(e);
    };
    engine_fx::render(kRate); // aligned
    EXPECT_LT(std::fabs(err()), 0.002);
    const int jumps = jump_count(1);
    // Left alone, a leader running 0.4 percent fast would gain 0.008 beat in this second.
    set_bend(0, 0.004);
    double worst = 0;
    for (int b = 0; b < kRate / 512; ++b) {
        engine_fx::render(512);
        worst = std::max(worst, std::fabs(err()));
    }
    set_bend(0, 0);
    for (int b = 0; b < 4 * kRate / 512; ++b) {
        engine_fx::render(512);
        worst = std::max(worst, std::fabs(err()));
    }
    EXPECT_GT(worst, 0.002); // the bend was felt
    EXPECT_LT(worst, 0.02);
    EXPECT_LT(std::fabs(err()), 0.001);
    EXPECT_EQ(jump_count(1), jumps);
}

TEST_F(SyncTest, FollowerHoldsTheLeadersGridForAMinute) {
    // Leader 120 BPM at 44.1 kHz, follower 126 BPM at 48 kHz, grids offset.
    const double lead_fb = 0.1, fol_fb = 0.37;
    // Eighty seconds of audio cover the 16 s of settling and the 60 s of holding. The follower
    // starts at 3.3 s and runs at 120/126 speed, so it ends near 75.7 s, still short of the end.
    install_track(0, click_track(44100, 80, 120, lead_fb));
    install_track(1, click_track(48000, 80, 126, fol_fb));
    seek(1, 3.3);
    play(0, true);
    play(1, true);
    set_sync(1, true);

    const int block = 512;
    const int64_t settle_blocks = 16 * kRate / block, hold_blocks = 60 * kRate / block;
    std::vector<float> main(2 * block), cue(2 * block);
    auto phase_error = [&] {
        double pl = g_deck[0].frame_pos / 44100, pf = g_deck[1].frame_pos / 48000;
        double e = (pl - lead_fb) * 120 / 60 - (pf - fol_fb) * 126 / 60;
        return e - std::round(e);
    };
    for (int64_t b = 0; b < settle_blocks; ++b) {
        render_offline(main.data(), cue.data(), block, kRate);
        // 93 blocks of 512 frames are 0.992 s, so the listening check runs about once a second, as
        // it would from the interface.
        if (b % 93 == 92)
            sync_listen_tick();
    }
    EXPECT_LT(std::fabs(phase_error()), 0.02);
    EXPECT_NEAR(live_bpm(1), 120.0, 0.01);

    double worst = 0;
    int64_t worst_block = 0;
    const double lead0 = g_deck[0].frame_pos / 44100, fol0 = g_deck[1].frame_pos / 48000;
    for (int64_t b = 0; b < hold_blocks; ++b) {
        render_offline(main.data(), cue.data(), block, kRate);
        if (b % 93 == 92)
            sync_listen_tick();
        double e = std::fabs(phase_error()); // per block
        if (e > worst) {
            worst = e;
            worst_block = b;
        }
    }
    const double secs = double(hold_blocks * block) / kRate;
    // Track seconds played per output second, times the track's own tempo, give the tempo really
    // heard over the minute, independent of what live_bpm reports.
    double lead_bpm = (g_deck[0].frame_pos / 44100 - lead0) / secs * 120;
    double fol_bpm = (g_deck[1].frame_pos / 48000 - fol0) / secs * 126;
    std::printf("sync hold over %.1f s: worst phase error %.5f beat (block %lld), "
                "tempo %.5f vs %.5f BPM, heard lag %.0f ms\n",
                secs, worst, (long long)worst_block, fol_bpm, lead_bpm, sync_audio_offset_ms(1));
    EXPECT_LT(worst, 0.02);
    EXPECT_NEAR(fol_bpm, lead_bpm, 0.01);
    EXPECT_NEAR(lead_bpm, 120.0, 1e-6);
    EXPECT_TRUE(sync(1));
    EXPECT_LE(std::fabs(sync_audio_offset_ms(1)), 3.0); // as heard, the beats meet

    play(0, false);
    render_offline(main.data(), cue.data(), block, kRate);
    EXPECT_FALSE(sync(1));
}

} // namespace
