// Deck state and transport: the deck index rule, play with the end-of-track
// rule, CUE, seek, regions, tempo, shuttle, scratch, strip and meters, and
// the graveyard that keeps replaced tracks off the audio thread.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "support/audio_gen.h"
#include "support/engine_fixture.h"

using namespace engine;
using engine_fx::EngineTest;
using engine_fx::make_track;
using engine_fx::silent_track;

namespace {

// Drives the transport calls as an interface would and checks the deck fields they leave for the
// renderer. Hardly any audio is mixed, so a requested seek stays visible in seek_to, and position
// reports it until a renderer would take it. Tests also write fields such as position, speed and
// the peaks directly, standing in for a renderer that has just published them. Tracks are silent
// and mostly at 1000 Hz, as only their length and state matter. The last tests follow track
// ownership through weak pointers and load a real file.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

using TransportTest = EngineTest;

// Each setter gets a deck number on either side of the valid range, and afterwards both real decks
// must still be untouched. That also rules out an index being clamped to the nearest deck. Getters
// answer with neutral values: zero, false or null.
TEST_F(TransportTest, InvalidDeckIndexDoesNothing) {
    install_track(0, silent_track(1000, 10));
    install_track(1, silent_track(1000, 10));
    for (int d : {-1, 2}) {
        set_tempo(d, 0.2);
        set_bend(d, 0.2);
        play(d, true);
        seek(d, 3);
        set_cue_point(d, 2);
        set_sync(d, true);
        shuttle(d, 1);
        Channel c;
        c.volume = 0.1f;
        set_channel(d, c);
        play_region(d, 1, 2, true);
        eject(d);
        EXPECT_FALSE(engine::track(d));
        EXPECT_FALSE(playing(d));
        EXPECT_EQ(position(d), 0.0);
        EXPECT_EQ(tempo(d), 0.0);
        EXPECT_EQ(cue_point(d), 0.0);
        EXPECT_FALSE(region_active(d));
        EXPECT_EQ(track_bpm(d), 0.0);
        EXPECT_EQ(last_deck_block(d), nullptr);
        EXPECT_FALSE(on_air(d));
        Level l = take_level(d);
        EXPECT_EQ(l.left, 0);
        EXPECT_FALSE(l.clip);
    }
    for (int d : {0, 1}) {
        EXPECT_TRUE(engine::track(d)) << d;
        EXPECT_FALSE(playing(d));
        EXPECT_EQ(tempo(d), 0.0);
        EXPECT_EQ(g_deck[d].seek_to.load(), -1.0);
        EXPECT_FALSE(sync(d));
        EXPECT_EQ(channel(d).volume, 0.8f);
    }
    // A bad index reads as a strip at its defaults, with the controls centred and the volume at
    // 0.8, not as a silent one.
    Channel def = channel(5);
    EXPECT_EQ(def.trim, 0.5f);
    EXPECT_EQ(def.high, 0.5f);
    EXPECT_EQ(def.mid, 0.5f);
    EXPECT_EQ(def.low, 0.5f);
    EXPECT_EQ(def.filter, 0.5f);
    EXPECT_EQ(def.balance, 0.5f);
    EXPECT_EQ(def.volume, 0.8f);
    EXPECT_FALSE(def.cue);
}

// Targets are held between 0 and the track's length, so -3 becomes 0 and 12 becomes 10. A NaN or
// infinite target is dropped instead, and the earlier request for 4 s stays pending.
TEST_F(TransportTest, SeekClampsAndNeedsATrack) {
    seek(0, 5);
    EXPECT_EQ(g_deck[0].seek_to.load(), -1.0); // empty deck: unchanged
    install_track(0, silent_track(1000, 10));
    seek(0, -3);
    EXPECT_EQ(g_deck[0].seek_to.load(), 0.0);
    seek(0, 12);
    EXPECT_EQ(g_deck[0].seek_to.load(), 10.0);
    seek(0, 4);
    seek(0, kNaN);
    seek(0, std::numeric_limits<double>::infinity());
    EXPECT_EQ(g_deck[0].seek_to.load(), 4.0);
    EXPECT_EQ(position(0), 4.0); // a pending seek is the position
}

// Play rewinds only a Ready track that stands at its very end: 0.2 s before the end counts, 0.4 s
// does not. It goes to the cue point, or to 0 when the cue point is itself so near the end that
// play would stop again almost at once.
TEST_F(TransportTest, PlayRestartsAFinishedTrack) {
    struct Case {
        double length, at, cue;
        TrackState state;
        double expect_seek; // -1: play does not move the deck
    };
    // clang-format off
    const Case cases[] = {
        {200, 199.8, 10,    TrackState::Ready,     10},
        {200, 199.8, 199.5, TrackState::Ready,     0},   // cue point in the last second
        {200, 199.6, 10,    TrackState::Ready,     -1},  // 0.4 s before the end plays on
        {1.0, 0.9,   0.2,   TrackState::Ready,     -1},  // 1 s tracks are never rewound
        {200, 199.8, 10,    TrackState::Analysing, -1},
        {200, 199.8, 10,    TrackState::Failed,    -1},
    };
    // clang-format on
    for (const Case& c : cases) {
        engine_fx::reset_engine();
        auto t = make_track(
            1000, int64_t(c.length * 1000),
            [](int64_t) {
                return std::pair<float, float>{0, 0};
            },
            0, 0, c.state);
        install_track(0, t);
        g_deck[0].cue_point = c.cue;
        // Stand at the position as published by the renderer.
        g_deck[0].position = c.at;
        // position adds speed times the elapsed time to the published value, so a speed of 0 keeps
        // the deck exactly where the case puts it.
        g_deck[0].speed = 0;
        play(0, true);
        EXPECT_TRUE(playing(0));
        EXPECT_EQ(g_deck[0].seek_to.load(), c.expect_seek)
            << "length " << c.length << " at " << c.at << " cue " << c.cue;
    }
}

// On a stopped deck CUE either plays from the cue point, when the deck stands on it, or sets a new
// one there. The tolerance lies between the 2 ms and 10 ms tried here. cue_held remembers that the
// press started playback, and only then does the release stop the deck and return it.
TEST_F(TransportTest, CueHoldAndReturn) {
    install_track(0, silent_track(1000, 30));
    set_cue_point(0, 5.0);
    EXPECT_EQ(g_deck[0].seek_to.load(), 5.0);

    // 2 ms away: the cue point stays.
    g_deck[0].seek_to = 5.002;
    cue_down(0);
    EXPECT_EQ(cue_point(0), 5.0);
    EXPECT_EQ(g_deck[0].seek_to.load(), 5.0);
    EXPECT_TRUE(playing(0));
    EXPECT_TRUE(g_deck[0].cue_held.load());
    // Stands for the deck having played on while the button was down; the release must bring it
    // back to 5.0.
    g_deck[0].seek_to = 7.0;
    cue_up(0);
    EXPECT_FALSE(playing(0));
    EXPECT_EQ(g_deck[0].seek_to.load(), 5.0);

    // 10 ms away: a new cue point where the deck stands.
    g_deck[0].seek_to = 5.010;
    cue_down(0);
    EXPECT_DOUBLE_EQ(cue_point(0), 5.010);
    EXPECT_TRUE(playing(0));
    cue_up(0);
    EXPECT_FALSE(playing(0));
    EXPECT_DOUBLE_EQ(g_deck[0].seek_to.load(), 5.010);

    // Playing normally: CUE stops at the cue point and the release does nothing.
    play(0, true);
    g_deck[0].seek_to = 9.0;
    cue_down(0);
    EXPECT_FALSE(playing(0));
    EXPECT_DOUBLE_EQ(g_deck[0].seek_to.load(), 5.010);
    g_deck[0].seek_to = 9.0;
    cue_up(0);
    EXPECT_FALSE(playing(0));
    EXPECT_EQ(g_deck[0].seek_to.load(), 9.0);

    set_cue_point(0, -4);
    EXPECT_EQ(cue_point(0), 0.0);
    set_cue_point(0, 3);
    // A NaN is dropped and the cue point stays at 3, whereas a negative time is pulled up to 0.
    set_cue_point(0, kNaN);
    EXPECT_EQ(cue_point(0), 3.0);
}

TEST_F(TransportTest, StopAndToggle) {
    install_track(0, silent_track(1000, 30));
    set_cue_point(0, 2);
    play_region(0, 4, 8, true);
    shuttle(0, 0.5);
    stop(0);
    EXPECT_FALSE(region_active(0));
    EXPECT_FALSE(playing(0));
    EXPECT_EQ(g_deck[0].shuttle.load(), 0.0);
    // Stop returns to the cue point at 2, replacing the seek to 4 that the region had queued.
    EXPECT_EQ(g_deck[0].seek_to.load(), 2.0);
    toggle_play(0);
    EXPECT_TRUE(playing(0));
    toggle_play(0);
    EXPECT_FALSE(playing(0));
}

// A region needs finite bounds and an end after its start. Anything else is dropped whole, so the
// bounds stay at 2 and 6 through four bad calls, and play_region with a reversed pair doesn't even
// start the deck.
TEST_F(TransportTest, RegionsAndTheirGuards) {
    install_track(0, silent_track(1000, 30));
    set_region_bounds(0, 2, 6);
    set_region_bounds(0, 5, 5);
    set_region_bounds(0, 9, 4);
    set_region_bounds(0, kNaN, 8);
    set_region_bounds(0, 1, std::numeric_limits<double>::infinity());
    EXPECT_EQ(region_start(0), 2.0);
    EXPECT_EQ(region_end(0), 6.0);
    play_region(0, 8, 4, true);
    EXPECT_FALSE(region_active(0));
    EXPECT_FALSE(playing(0));

    // Shuttle and the held CUE are set first so that their clearing can be seen. Left on, the
    // shuttle would override normal play, and a later CUE release would stop the region.
    shuttle(0, 0.5);
    g_deck[0].cue_held = true;
    play_region(0, 10, 14, false);
    EXPECT_TRUE(region_active(0));
    EXPECT_FALSE(g_deck[0].region_loop.load());
    EXPECT_EQ(region_start(0), 10.0);
    EXPECT_EQ(region_end(0), 14.0);
    EXPECT_EQ(g_deck[0].seek_to.load(), 10.0);
    EXPECT_EQ(g_deck[0].shuttle.load(), 0.0);
    EXPECT_FALSE(g_deck[0].cue_held.load());
    EXPECT_TRUE(playing(0));
    set_region_loop(0, true);
    EXPECT_TRUE(g_deck[0].region_loop.load());
    end_region(0);
    EXPECT_FALSE(region_active(0));
    EXPECT_EQ(g_deck[0].seek_to.load(), 10.0); // the playhead does not move
}

// Whatever can leave the follower off the beat must arm resync: letting go of the shuttle, a seek,
// starting play and ending a scratch. Pushing the shuttle doesn't, since the deck is not yet back
// at normal speed. The flag is cleared by hand between the steps so that each one has to set it
// again.
TEST_F(TransportTest, TempoBendShuttleAndResync) {
    install_track(0, silent_track(1000, 30));
    set_sync(0, true);
    g_deck[0].resync = false;
    shuttle(0, 0.5);
    EXPECT_FALSE(g_deck[0].resync.load());
    shuttle(0, 0);
    EXPECT_TRUE(g_deck[0].resync.load());
    g_deck[0].resync = false;
    seek(0, 3);
    EXPECT_TRUE(g_deck[0].resync.load());
    g_deck[0].resync = false;
    play(0, true);
    EXPECT_TRUE(g_deck[0].resync.load());
    g_deck[0].resync = false;
    scratch_begin(0);
    scratch_end(0);
    EXPECT_TRUE(g_deck[0].resync.load());

    set_tempo(0, 0.0); // switches sync off even when unchanged
    EXPECT_FALSE(sync(0));
    // Tempo and bend are limited to half the normal speed either way: 0.7 becomes 0.5 and -0.9
    // becomes -0.5.
    set_tempo(0, 0.7);
    EXPECT_EQ(tempo(0), 0.5);
    set_tempo(0, -0.9);
    EXPECT_EQ(tempo(0), -0.5);
    set_tempo(0, 0.04);
    set_sync(0, true);
    set_tempo(0, kNaN); // rejected whole: tempo and sync stay
    EXPECT_EQ(tempo(0), 0.04);
    EXPECT_TRUE(sync(0));
    set_bend(0, 0.8);
    EXPECT_EQ(g_deck[0].bend.load(), 0.5);
    set_bend(0, kNaN);
    EXPECT_EQ(g_deck[0].bend.load(), 0.5);
    shuttle(0, kNaN);
    EXPECT_EQ(g_deck[0].shuttle.load(), 0.0);
}

// scratch_begin takes the current position as target, here the pending seek to 4, and each move
// adds to it. So 4 + 1.5 gives 5.5, a move of 100 stops at the 10 s length and one of -100 at 0. A
// NaN move is ignored, as it would spoil every sum after it.
TEST_F(TransportTest, ScratchTargetStaysOnTheTrack) {
    scratch_begin(0);
    scratch_move(0, 2.5);
    EXPECT_EQ(g_deck[0].scratch_to.load(), 0.0); // empty deck
    scratch_end(0);
    install_track(0, silent_track(1000, 10));
    seek(0, 4);
    scratch_begin(0);
    EXPECT_TRUE(scratching(0));
    EXPECT_EQ(g_deck[0].scratch_to.load(), 4.0);
    scratch_move(0, 1.5);
    EXPECT_EQ(g_deck[0].scratch_to.load(), 5.5);
    scratch_move(0, kNaN);
    EXPECT_EQ(g_deck[0].scratch_to.load(), 5.5);
    scratch_move(0, 100);
    EXPECT_EQ(g_deck[0].scratch_to.load(), 10.0);
    scratch_move(0, -100);
    EXPECT_EQ(g_deck[0].scratch_to.load(), 0.0);
    scratch_end(0);
    EXPECT_FALSE(scratching(0));
}

TEST_F(TransportTest, ChannelStripKeepsFiniteFields) {
    Channel c;
    c.trim = 0.6f;
    c.high = 0.1f;
    c.mid = 0.2f;
    c.low = 0.3f;
    c.filter = 0.4f;
    c.balance = 0.7f;
    c.volume = 0.9f;
    c.cue = true;
    set_channel(1, c);
    Channel got = channel(1);
    EXPECT_EQ(got.trim, 0.6f);
    EXPECT_EQ(got.high, 0.1f);
    EXPECT_EQ(got.mid, 0.2f);
    EXPECT_EQ(got.low, 0.3f);
    EXPECT_EQ(got.filter, 0.4f);
    EXPECT_EQ(got.balance, 0.7f);
    EXPECT_EQ(got.volume, 0.9f);
    EXPECT_TRUE(got.cue);
    // Fields are judged one by one: the NaN volume is skipped and keeps 0.9, while the trim in the
    // same call is taken.
    c.volume = std::numeric_limits<float>::quiet_NaN();
    c.trim = 0.5f;
    set_channel(1, c);
    EXPECT_EQ(channel(1).volume, 0.9f);
    EXPECT_EQ(channel(1).trim, 0.5f);
}

// The meter shows the level after the fader. The volume is limited to 0..1 and then squared, so
// 0.5 gives a gain of 0.25 and the left peak of 0.8 reads 0.2. Reading clears the peaks and the
// clip flag, so a second read before new audio returns zeros.
TEST_F(TransportTest, TakeLevelScalesByFaderAndResets) {
    struct Case {
        float volume, gain;
    };
    for (Case c : {Case{1.5f, 1.0f}, Case{-0.1f, 0.0f}, Case{0.5f, 0.25f}}) {
        g_deck[0].volume = c.volume;
        g_deck[0].peak_l = 0.8f;
        g_deck[0].peak_r = 0.4f;
        g_deck[0].clip = true;
        Level l = take_level(0);
        EXPECT_FLOAT_EQ(l.left, 0.8f * c.gain);
        EXPECT_FLOAT_EQ(l.right, 0.4f * c.gain);
        EXPECT_TRUE(l.clip);
        Level again = take_level(0);
        EXPECT_EQ(again.left, 0);
        EXPECT_EQ(again.right, 0);
        EXPECT_FALSE(again.clip);
    }
}

// A deck is on air only if it has a track, is moving, and its volume, crossfader side and master
// are all open. Each condition is broken alone and put back before the next, so a failure points
// at one of them. A volume of 0.02 and a master of 0.01 already count as closed.
TEST_F(TransportTest, OnAir) {
    install_track(0, silent_track(1000, 10));
    EXPECT_FALSE(on_air(0)); // stopped
    play(0, true);
    EXPECT_TRUE(on_air(0));
    set_crossfader(1.0f);
    EXPECT_FALSE(on_air(0)); // its crossfader side is closed
    set_crossfader(0.5f);
    g_deck[0].volume = 0.02f;
    EXPECT_FALSE(on_air(0));
    g_deck[0].volume = 0.8f;
    set_master(0.01f);
    EXPECT_FALSE(on_air(0));
    set_master(0.8f);
    play(0, false);
    shuttle(0, -0.5); // stopped but shuttling counts as moving
    EXPECT_TRUE(on_air(0));
    EXPECT_FALSE(on_air(1)); // no track
}

TEST_F(TransportTest, PositionExtrapolatesAtMostFiftyMilliseconds) {
    install_track(0, silent_track(1000, 10));
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                   .count();
    g_deck[0].position = 3.0;
    g_deck[0].speed = 2.0;
    g_deck[0].stamp_ns = now - 10'000'000; // 10 ms ago
    // Time goes on between taking now and this call, so only a range can be checked: at least the
    // 10 ms already passed, 3.02, and at most the 50 ms limit, 3.1.
    double p = position(0);
    EXPECT_GE(p, 3.0 + 2 * 0.010);
    EXPECT_LE(p, 3.0 + 2 * 0.050);
    g_deck[0].stamp_ns = now - 5'000'000'000LL;
    // The stamp is 5 s old, but only 50 ms are counted: 3.0 + 2.0 * 0.05 = 3.1. Without the limit
    // a stalled renderer would let the shown position run away.
    EXPECT_DOUBLE_EQ(position(0), 3.1);
    g_deck[0].position = 9.99;
    EXPECT_DOUBLE_EQ(position(0), 10.0); // clamped to the track
}

// The weak pointers watch the tracks without keeping them alive, and each track is moved into the
// deck so that the test holds no reference of its own. Sweeping with a made-up time on either side
// of three seconds avoids waiting. The loops leave out the last track, which the deck still owns.
TEST_F(TransportTest, GraveyardKeepsReplacedTracksThreeSeconds) {
    std::vector<std::weak_ptr<Track>> old;
    for (int i = 0; i < 10; ++i) {
        auto t = silent_track(1000, 1);
        old.push_back(t);
        install_track(0, std::move(t));
    }
    EXPECT_GE(grave_size(), 9u);
    for (size_t i = 0; i + 1 < old.size(); ++i)
        EXPECT_FALSE(old[i].expired()) << i;
    grave_sweep(Clock::now() + std::chrono::milliseconds(2900));
    for (size_t i = 0; i + 1 < old.size(); ++i)
        EXPECT_FALSE(old[i].expired()) << i;
    grave_sweep(Clock::now() + std::chrono::milliseconds(3100));
    for (size_t i = 0; i + 1 < old.size(); ++i)
        EXPECT_TRUE(old[i].expired()) << i;
    EXPECT_FALSE(old.back().expired()); // still on the deck
    eject(0);
    EXPECT_FALSE(old.back().expired()); // buried, not freed
}

// The sweep must not depend on the next load, or the last replaced track would stay in memory as
// long as nothing else was loaded. The tick reads the real clock, so this test really has to wait
// a little over three seconds.
TEST_F(TransportTest, GraveyardEmptiesWithoutAnotherLoad) {
    auto first = silent_track(1000, 1);
    std::weak_ptr<Track> w = first;
    install_track(1, std::move(first));
    install_track(1, silent_track(1000, 1));
    sync_listen_tick();
    EXPECT_FALSE(w.expired());
    std::this_thread::sleep_for(std::chrono::milliseconds(3050));
    sync_listen_tick(); // the UI's once-a-second tick, no load in between
    EXPECT_TRUE(w.expired());
}

TEST_F(TransportTest, LoadResetsTheDeckAndCancelsTheOldLoad) {
    audio_gen::TempDir dir("engine");
    std::string path = dir.file("tone.wav");
    ASSERT_TRUE(audio_gen::write(path, audio_gen::Container::Wav,
                                 audio_gen::sine(44100, 44100, 2, 440, 0.3f), 2, 44100));
    install_track(0, silent_track(1000, 10));
    play(0, true);
    set_cue_point(0, 3);
    bpm_double(0);
    set_tempo(0, 0.1);
    g_deck[0].auto_gain_db = 3;
    play_region(0, 1, 2, true);
    // Fetched before the load so that the test keeps hold of the old load's flag and can see it
    // raised.
    CancelFlag first = g_deck[0].cancel.load();
    // Everything tied to the old track goes back to its default: play state, cue point, octave,
    // region and automatic gain. The tempo belongs to the deck's fader and stays.
    load(0, path);
    EXPECT_TRUE(first->load());
    EXPECT_FALSE(playing(0));
    EXPECT_EQ(cue_point(0), 0.0);
    EXPECT_EQ(g_deck[0].octave.load(), 0);
    EXPECT_FALSE(region_active(0));
    EXPECT_EQ(g_deck[0].auto_gain_db.load(), 0.0f);
    EXPECT_EQ(tempo(0), 0.1); // tempo survives a load
    std::shared_ptr<Track> t = engine::track(0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->path, path);
    // Decoding runs in the background, so the state is polled for up to 5 s. The track is on the
    // deck with its path set before it becomes Ready.
    for (int i = 0; i < 500 && t->state.load() != TrackState::Ready; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(t->state.load(), TrackState::Ready);
    EXPECT_EQ(t->rate.load(), 44100);
    CancelFlag mine = g_deck[0].cancel.load();
    eject(0);
    EXPECT_TRUE(mine->load());
    EXPECT_FALSE(engine::track(0));
}

} // namespace
