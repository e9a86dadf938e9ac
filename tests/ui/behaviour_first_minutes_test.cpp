// A DJ's first minutes, driven through the real pointer and key handlers and
// heard through the engine's offline render: load by double-click and by
// keyboard, play, CUE held and released, a loop pad (set, play, end), the
// low EQ killed, the crossfader moved to the other deck, and deck B synced
// to deck A. Each step is checked on the engine, in the rendered audio where
// it is audible, and in the Settings record after the frame tick.
#include "support/ui_session.h"

#include <cmath>
#include <cstdio>

namespace {

using namespace ui_session;
using ui::L;

class FirstMinutes : public Session {
  protected:
    // Deck A by double-click in its pane, deck B by Tab, arrows and Enter.
    void load_both() {
        const int ra = row_of(0, "a120.wav");
        ASSERT_GE(ra, 0);
        double_click_row(0, ra);
        ASSERT_TRUE(engine::track(0));
        EXPECT_EQ(engine::track(0)->path, track_path("a120.wav"));
        EXPECT_EQ(s.track_a, track_path("a120.wav"));

        EXPECT_TRUE(ui::on_key(ui::Key::Tab, 0));
        EXPECT_EQ(ui::g_focus_br, 1);
        const int rb = row_of(1, "b125.wav");
        ASSERT_GE(rb, 0);
        for (int i = 0; i <= rb; ++i) // from no selection, the first Down selects row 0
            EXPECT_TRUE(ui::on_key(ui::Key::Down, 0));
        EXPECT_EQ(ui::g_br[1].sel, rb);
        EXPECT_TRUE(ui::on_key(ui::Key::Enter, 0));
        ASSERT_TRUE(engine::track(1));
        EXPECT_EQ(engine::track(1)->path, track_path("b125.wav"));
        EXPECT_EQ(s.track_b, track_path("b125.wav"));

        ASSERT_TRUE(wait_ready(0));
        ASSERT_TRUE(wait_ready(1));
        ASSERT_NEAR(engine::track_bpm(0), 120, 0.5);
        ASSERT_NEAR(engine::track_bpm(1), 125, 0.5);
    }

    const gfx::Rect& play_btn(int d) const { return L.deck[d].transport[1]; }
    const gfx::Rect& cue_btn(int d) const { return L.deck[d].transport[0]; }
};

TEST_F(FirstMinutes, LoadPlayCueAndLoopPad) {
    load_both();

    click(play_btn(0));
    EXPECT_TRUE(engine::playing(0));
    Capture heard;
    render(1.0, &heard);
    double low, rest;
    bands(heard.main, &low, &rest);
    EXPECT_GT(low, 0.01) << "deck A is heard";
    EXPECT_NEAR(engine::position(0), 1.0, 0.06);

    // Paused at about 1 s, CUE held sets the cue point there and plays.
    click(play_btn(0));
    EXPECT_FALSE(engine::playing(0));
    // Once at rest the position no longer runs on with the wall clock, so a
    // read the scheduler delays cannot move it.
    render(0.1);
    const double paused_at = engine::position(0);
    press(cx(cue_btn(0)), cy(cue_btn(0)));
    EXPECT_TRUE(engine::playing(0));
    render(0.5);
    EXPECT_NEAR(engine::position(0), paused_at + 0.5, 0.06);
    release(cx(cue_btn(0)), cy(cue_btn(0)));
    render(0.05);
    EXPECT_FALSE(engine::playing(0));
    EXPECT_NEAR(engine::cue_point(0), paused_at, 0.01);
    EXPECT_NEAR(engine::position(0), paused_at, 0.02);
    tick();
    EXPECT_NEAR(s.cue_a, paused_at, 0.01);

    // First pad press: four beats from the beat nearest the playhead.
    click(play_btn(0));
    render(0.3);
    const gfx::Rect& pad0 = L.deck[0].pads[0];
    click(pad0);
    const Settings::Pad pad = s.padsets[track_path("a120.wav")].pads[0];
    ASSERT_GT(pad.end, pad.start);
    EXPECT_NEAR(pad.end - pad.start, 240.0 / engine::track_bpm(0), 1e-9);
    const double off = std::fmod(pad.start - 0.25 + 10, 0.5);
    EXPECT_LT(std::min(off, 0.5 - off), 0.02) << "on a beat: " << pad.start;
    EXPECT_TRUE(pad.loop);
    EXPECT_FALSE(engine::region_active(0)) << "a new pad does not start";

    // Second press plays the loop: three seconds later the playhead is
    // still inside it.
    click(pad0);
    EXPECT_TRUE(engine::region_active(0));
    EXPECT_NEAR(engine::region_start(0), pad.start, 1e-9);
    EXPECT_NEAR(engine::region_end(0), pad.end, 1e-9);
    render(3.0);
    EXPECT_GE(engine::position(0), pad.start - 0.01);
    EXPECT_LT(engine::position(0), pad.end + 0.06);

    // Third press ends it; the deck plays on from where it was.
    click(pad0);
    EXPECT_FALSE(engine::region_active(0));
    EXPECT_TRUE(engine::playing(0));
    render(2.5);
    EXPECT_GT(engine::position(0), pad.end);
}

TEST_F(FirstMinutes, LowKillCrossfaderAndSync) {
    load_both();
    click(play_btn(0));
    Capture before;
    render(2.0, &before);
    double low0, rest0;
    bands(before.main, &low0, &rest0);

    // The low knob dragged 90 units down from 0.5 reaches 0: the kicks'
    // band goes, the 1 kHz tone stays.
    const gfx::Rect& knob = L.strip[0].low;
    press(cx(knob), cy(knob));
    move(cx(knob), cy(knob) + 45);
    move(cx(knob), cy(knob) + 90);
    release(cx(knob), cy(knob) + 90);
    EXPECT_FLOAT_EQ(engine::channel(0).low, 0.0f);
    tick();
    EXPECT_FLOAT_EQ(s.low[0], 0.0f);
    render(0.2);
    Capture killed;
    render(2.0, &killed);
    double low1, rest1;
    bands(killed.main, &low1, &rest1);
    std::printf("low band %.1f dB -> %.1f dB, rest %.1f dB -> %.1f dB\n", engine_fx::db(low0),
                engine_fx::db(low1), engine_fx::db(rest0), engine_fx::db(rest1));
    EXPECT_LT(engine_fx::db(low1), engine_fx::db(low0) - 30);
    EXPECT_GT(rest1, 0.003);

    // A double-click puts it back to the middle.
    click(cx(knob), cy(knob), 1, 0, 1);
    click(cx(knob), cy(knob), 1, 0, 2);
    EXPECT_FLOAT_EQ(engine::channel(0).low, 0.5f);

    // Crossfader to deck B's end: deck A is cut; B, once playing, is heard.
    const gfx::Rect& xf = L.xfader;
    press(cx(xf), cy(xf));
    move(xf.x + xf.w, cy(xf));
    release(xf.x + xf.w, cy(xf));
    EXPECT_FLOAT_EQ(engine::crossfader(), 1.0f);
    tick();
    EXPECT_FLOAT_EQ(s.xfader, 1.0f);
    render(0.2);
    Capture cut;
    render(1.0, &cut);
    EXPECT_LT(engine_fx::rms(cut.main, 0, 0, cut.main.size() / 2), 1e-4);
    EXPECT_FALSE(engine::on_air(0));
    click(play_btn(1));
    render(0.2);
    Capture other;
    render(1.0, &other);
    EXPECT_GT(engine_fx::rms(other.main, 0, 0, other.main.size() / 2), 0.01);
    EXPECT_TRUE(engine::on_air(1));

    // SYNC on deck B: its tempo follows deck A and its beats fall on A's.
    click(L.deck[1].transport[5]);
    EXPECT_TRUE(engine::sync(1));
    render(8.0);
    Capture synced;
    render(6.0, &synced);
    EXPECT_NEAR(engine::live_bpm(1), engine::live_bpm(0), 0.01);
    tick();
    EXPECT_TRUE(s.sync[1]);
    EXPECT_EQ(s.tempo[1], 0.0) << "the saved tempo keeps the value set by hand";

    const std::vector<double> a = onsets(synced.deck[0]);
    const std::vector<double> b = onsets(synced.deck[1]);
    ASSERT_GE(a.size(), 8u);
    ASSERT_GE(b.size(), 8u);
    // Tempo: B's beats come every 0.5 s like A's.
    const double period_b = (b.back() - b.front()) / double(b.size() - 1);
    const double period_a = (a.back() - a.front()) / double(a.size() - 1);
    EXPECT_NEAR(period_b, 0.5, 0.003);
    EXPECT_NEAR(period_b, period_a, 0.002);
    // Phase: every B beat lies within 10 ms of an A beat.
    double worst = 0;
    for (double t : b) {
        double best = 1;
        for (double u : a)
            best = std::min(best, std::fabs(t - u));
        worst = std::max(worst, best);
    }
    std::printf("synced: periods %.4f / %.4f s, worst beat offset %.1f ms\n", period_a, period_b,
                1000 * worst);
    EXPECT_LT(worst, 0.010);
}

} // namespace
