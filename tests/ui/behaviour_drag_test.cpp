// Drags through the real press, motion and release handlers: knob travel and
// its fine mode, the platter's turn-to-seconds with no jump at the left side,
// the tempo fader's dead zone, the wheel bend's timeout; and the mended
// faults: a press or a lost focus during a drag ends it as its release would,
// a trackless deck's drags never reach the scratch calls, the list row under
// the pointer follows the painter's fractional scroll, the scroll bar's end
// reaches the line about hidden files, and waveform edits stay within the
// track.
#include "support/ui_session.h"

#include <cmath>
#include <functional>

namespace {

using namespace ui_session;
using engine::g_deck;
using ui::Ctl;
using ui::L;

class Drags : public Session {};

TEST_F(Drags, KnobTravelAndFineMode) {
    struct Case {
        const char* what;
        Ctl ctl;
        int deck;
        int mods;
        float up; // units dragged upwards
        float want;
    };
    // clang-format off
    const Case cases[] = {
        {"trim A, 90 up",          Ctl::Trim,   0, 0,              90,  1.0f},
        {"trim A, 90 up, Shift",   Ctl::Trim,   0, ui::Mod::Shift, 90,  0.6f},
        {"high B, 200 up",         Ctl::High,   1, 0,              200, 1.0f},
        {"filter B, 45 down",      Ctl::Filter, 1, 0,              -45, 0.25f},
        {"master, 90 up",          Ctl::Master, 0, 0,              90,  1.0f},
        {"phones, 90 down, Shift", Ctl::Phones, 0, ui::Mod::Shift, -90, 0.4f},
    };
    // clang-format on
    auto rect = [](Ctl c, int d) -> const gfx::Rect& {
        switch (c) {
        case Ctl::Trim:
            return L.strip[d].trim;
        case Ctl::High:
            return L.strip[d].high;
        case Ctl::Filter:
            return L.strip[d].filter;
        case Ctl::Master:
            return L.master;
        default:
            return L.phones;
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ui::set_knob(c.ctl, c.deck, 0.5f);
        const gfx::Rect& r = rect(c.ctl, c.deck);
        ASSERT_EQ(ui::hit_test(cx(r), cy(r)).ctl, c.ctl);
        press(cx(r), cy(r), 1, c.mods);
        for (int step = 1; step <= 10; ++step)
            move(cx(r), cy(r) - c.up * float(step) / 10, c.mods);
        release(cx(r), cy(r) - c.up);
        EXPECT_NEAR(ui::knob_value(c.ctl, c.deck), c.want, 1e-5);
    }
    EXPECT_NEAR(s.master, 1.0f, 1e-6);
    EXPECT_NEAR(s.phones, 0.4f, 1e-6);
    tick();
    EXPECT_NEAR(s.trim[0], 0.6f, 1e-6) << "mirrored by the frame tick";
    EXPECT_NEAR(s.filter[1], 0.25f, 1e-6);
}

TEST_F(Drags, PlatterTurnMovesTheScratchTargetWithoutAJumpOnTheLeft) {
    ASSERT_TRUE(load(0, "a120.wav"));
    engine::seek(0, 10);
    render(0.02);
    const float r = L.deck[0].platter_hit * 0.6f;
    auto at = [&](double deg, float* x, float* y) {
        *x = L.deck[0].platter_cx + r * float(std::cos(deg * engine_fx::kPi / 180));
        *y = L.deck[0].platter_cy + r * float(std::sin(deg * engine_fx::kPi / 180));
    };
    float x, y;
    at(0, &x, &y);
    ASSERT_EQ(ui::hit_test(x, y).ctl, Ctl::Platter);
    press(x, y);
    EXPECT_TRUE(engine::scratching(0));
    const double start = g_deck[0].scratch_to.load();
    // One full clockwise turn on screen, through the left side (±180°).
    for (int deg = 10; deg <= 360; deg += 10) {
        at(deg, &x, &y);
        move(x, y);
        const double moved = g_deck[0].scratch_to.load() - start;
        EXPECT_NEAR(moved, deg / 200.0, 1e-4) << deg;
    }
    // Half a turn back.
    for (int deg = 350; deg >= 180; deg -= 10) {
        at(deg, &x, &y);
        move(x, y);
    }
    EXPECT_NEAR(g_deck[0].scratch_to.load() - start, 0.9, 1e-4);
    release(x, y);
    EXPECT_FALSE(engine::scratching(0));
}

TEST_F(Drags, TempoFaderDeadZoneAndReset) {
    const gfx::Rect& p = L.deck[0].pitch;
    auto y_at = [&](double f) { return float(p.y + 11 + f * (p.h - 22)); };
    struct Case {
        double f; // fraction of the fader's travel from the top
        double tempo;
    };
    // Range ±8 %: the dead zone is 1.2 % of the span, ±0.6 % of the travel.
    const Case cases[] = {
        {0.5, 0},     {0.505, 0},  {0.495, 0},   {0.5059, 0}, {0.507, 0.014 * 0.08},
        {0.0, -0.08}, {1.0, 0.08}, {0.25, -0.04}};
    for (const Case& c : cases) {
        press(cx(p), y_at(c.f));
        release(cx(p), y_at(c.f));
        if (c.tempo == 0) {
            EXPECT_EQ(engine::tempo(0), 0.0) << c.f;
        } else {
            EXPECT_NEAR(engine::tempo(0), c.tempo, 1e-6) << c.f;
        }
    }
    // A drag keeps the range it started with, and a double-click resets.
    s.pitch_a = 0;
    press(cx(p), y_at(0.5));
    move(cx(p), y_at(1.0));
    EXPECT_NEAR(engine::tempo(0), 0.08, 1e-6);
    EXPECT_EQ(ui::g_pitch_lock[0], 0);
    release(cx(p), y_at(1.0));
    EXPECT_EQ(ui::g_pitch_lock[0], -1);
    click(cx(p), y_at(0.9), 1, 0, 1);
    click(cx(p), y_at(0.9), 1, 0, 2);
    EXPECT_EQ(engine::tempo(0), 0.0);
}

TEST_F(Drags, WheelBendEndsAfterItsTimeout) {
    ASSERT_TRUE(load(0, "a120.wav"));
    const float x = L.deck[0].platter_cx, y = L.deck[0].platter_cy;
    ui::on_wheel(x, y, 0, 1, 0);
    EXPECT_DOUBLE_EQ(g_deck[0].bend.load(), 0.06);
    tick(100);
    EXPECT_DOUBLE_EQ(g_deck[0].bend.load(), 0.06);
    ui::on_wheel(x, y, 0, -1, 0); // a notch down renews the 140 ms
    EXPECT_DOUBLE_EQ(g_deck[0].bend.load(), -0.06);
    tick(100);
    EXPECT_DOUBLE_EQ(g_deck[0].bend.load(), -0.06);
    tick(41);
    EXPECT_DOUBLE_EQ(g_deck[0].bend.load(), 0.0);
    EXPECT_EQ(ui::g_bend_until[0], 0u);

    // The bend button ends at its release.
    const gfx::Rect& up = L.deck[0].transport[7];
    press(cx(up), cy(up));
    EXPECT_DOUBLE_EQ(g_deck[0].bend.load(), 0.04);
    release(cx(up), cy(up));
    EXPECT_DOUBLE_EQ(g_deck[0].bend.load(), 0.0);
}

// A press elsewhere while a drag runs, or the window losing the focus, ends
// the drag as its release would; without that the deck stays held, shuttling,
// bent or scratching.
TEST_F(Drags, PressOrFocusLossDuringADragEndsIt) {
    ASSERT_TRUE(load(0, "a120.wav"));
    engine::seek(0, 5);
    render(0.05);
    struct Case {
        const char* what;
        gfx::Rect rect;
        std::function<bool()> active;
    };
    const std::vector<Case> cases = {
        {"CUE held", L.deck[0].transport[0], [] { return g_deck[0].cue_held.load(); }},
        {"shuttle", L.deck[0].transport[4], [] { return g_deck[0].shuttle.load() != 0; }},
        {"bend", L.deck[0].transport[6], [] { return g_deck[0].bend.load() != 0; }},
        {"waveform scratch", L.deck[0].wave, [] { return engine::scratching(0); }},
        {"platter scratch",
         {L.deck[0].platter_cx - 2, L.deck[0].platter_cy - 2, 4, 4},
         [] { return engine::scratching(0); }},
    };
    // A point that hits nothing: the centre column between the waveforms.
    const float nx = cx(L.centre), ny = cy(L.centre);
    ASSERT_EQ(ui::hit_test(nx, ny).ctl, Ctl::None);
    for (int way = 0; way < 2; ++way) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (way ? ", focus lost" : ", second press"));
            press(cx(c.rect), cy(c.rect));
            ASSERT_TRUE(c.active());
            if (way == 0)
                press(nx, ny, 3);
            else
                ui::on_focus_lost();
            EXPECT_FALSE(c.active());
            EXPECT_EQ(ui::g_drag.ctl, Ctl::None);
            release(nx, ny); // the late release changes nothing
            EXPECT_FALSE(c.active());
            engine::play(0, false);
            engine::seek(0, 5);
            render(0.02);
        }
    }
}

TEST_F(Drags, DeckWithoutTrackNeverScratches) {
    ASSERT_FALSE(engine::track(1));
    g_deck[1].scratch_to = 3.0;
    const gfx::Rect& w = L.deck[1].wave;
    press(cx(w), cy(w));
    move(cx(w) + 100, cy(w));
    EXPECT_FALSE(engine::scratching(1));
    release(cx(w) + 100, cy(w));
    const float px = L.deck[1].platter_cx + 20, py = L.deck[1].platter_cy;
    press(px, py);
    move(px, py + 20);
    EXPECT_FALSE(engine::scratching(1));
    release(px, py + 20);
    EXPECT_DOUBLE_EQ(g_deck[1].scratch_to.load(), 3.0) << "no scratch_move reached the engine";
}

TEST_F(Drags, ListRowUnderThePointerFollowsTheFractionalScroll) {
    ui::br_open(0, home().many, "");
    ASSERT_EQ(ui::g_br[0].entries.size(), 41u); // ".." and 40 files
    ui::g_br[0].scroll = 2.5f;
    const gfx::Rect& l = L.deck[0].br_list;
    struct Case {
        float offset; // units below the list's top
        int row;
    };
    // Row i is drawn from l.y + (i - 2.5) * 24: row 3 from 12 to 36.
    const Case cases[] = {{2, 2}, {11.9f, 2}, {12.1f, 3}, {18, 3}, {40, 4}, {60.5f, 5}};
    for (const Case& c : cases) {
        click(l.x + 60, l.y + c.offset);
        EXPECT_EQ(ui::g_br[0].sel, c.row) << c.offset;
    }
    // Below the last row: the selection is cleared.
    ui::g_br[0].scroll = 0;
    ui::g_br[0].entries.resize(3);
    click(l.x + 60, l.y + 24 * 3 + 5);
    EXPECT_EQ(ui::g_br[0].sel, -1);
}

TEST_F(Drags, ScrollBarDraggedToItsEndShowsTheHiddenFilesLine) {
    ui::br_open(0, home().many, "");
    ASSERT_EQ(ui::g_br[0].entries.size(), 41u);
    ui::g_br[0].more = 500; // as a listing cut by the files-per-folder limit
    const gfx::Rect& sb = L.deck[0].br_scroll;
    const gfx::Rect& l = L.deck[0].br_list;
    ASSERT_EQ(ui::hit_test(cx(sb), sb.y + 2).ctl, Ctl::BrScroll);
    press(cx(sb), sb.y + 2);
    move(cx(sb), sb.y + sb.h + 40);
    release(cx(sb), sb.y + sb.h + 40);
    const float dragged = ui::g_br[0].scroll;
    // The wheel's end is the list's end; the bar's end must be the same.
    for (int i = 0; i < 30; ++i)
        ui::on_wheel(l.x + 60, cy(l), 0, -1, 0);
    EXPECT_FLOAT_EQ(dragged, ui::g_br[0].scroll);
    // The line about the files left out stands whole inside the list area.
    EXPECT_LE(l.y + (41 - dragged) * 24 + 24, l.y + l.h);
}

TEST_F(Drags, WaveformEditsStayWithinTheTrack) {
    ASSERT_TRUE(load(0, "a120.wav"));
    const double len = ui::track_len(0);
    ASSERT_NEAR(len, 40, 0.01);
    const gfx::Rect& w = L.deck[0].wave;

    // A Shift selection dragged past the end (the view shows 4 s beyond it).
    engine::seek(0, len - 0.5);
    render(0.02);
    press(cx(w), cy(w), 1, ui::Mod::Shift);
    move(w.x + w.w - 1, cy(w), ui::Mod::Shift);
    release(w.x + w.w - 1, cy(w));
    EXPECT_GT(ui::g_sel_out[0], ui::g_sel_in[0]);
    EXPECT_LE(ui::g_sel_out[0], len);
    EXPECT_DOUBLE_EQ(ui::g_sel_out[0], len);

    // A pad set from that selection, played, then its end tab dragged out.
    click(L.deck[0].pads[2]);
    Settings::Pad& pad = s.padsets[track_path("a120.wav")].pads[2];
    ASSERT_GT(pad.end, pad.start);
    click(L.deck[0].pads[2]);
    ASSERT_TRUE(engine::region_active(0));
    ui::live_view(); // the waveform view places the marker tabs
    const ui::Tab* end_tab = nullptr;
    for (const ui::Tab& t : ui::g_tabs[0])
        if (t.id == 3)
            end_tab = &t;
    ASSERT_NE(end_tab, nullptr);
    const float tx = end_tab->rect.x + end_tab->rect.w / 2, ty = cy(end_tab->rect);
    ASSERT_EQ(ui::hit_test(tx, ty).ctl, Ctl::Tab);
    press(tx, ty);
    move(w.x + w.w - 1, ty);
    release(w.x + w.w - 1, ty);
    EXPECT_LE(engine::region_end(0), len);
    EXPECT_LE(pad.end, len);
    EXPECT_GT(pad.end, pad.start);
    render(1.0);
    EXPECT_GE(engine::position(0), pad.start - 0.01) << "the loop never wraps past the end";
}

} // namespace
