// Presses, drops, the wheel and the cursor through the real handlers: deck
// focus and the sync it lets go, list clicks and double-clicks, ratings,
// sort headers, zoom reset, tempo range, one-shot pads, hints, the folder
// address, file drops onto decks and pads, wheel steps, and presses behind
// an open page.
#include "support/ui_session.h"

#include "foundation/logger.h"

#include "ui/i18n.h"
#include <filesystem>

namespace {

using namespace ui_session;
using ui::Ctl;
using ui::g_br;
using ui::L;

class Presses : public Session {};

TEST_F(Presses, CursorKinds) {
    struct Case {
        float x, y;
        int kind;
    };
    const gfx::Rect& w = L.deck[0].wave;
    const Case cases[] = {
        {cx(w), cy(w), 4},
        {L.deck[1].platter_cx, L.deck[1].platter_cy, 4},
        {cx(L.xfader), cy(L.xfader), 3},
        {cx(L.split_mix), cy(L.split_mix), 3},
        {cx(L.deck[0].br_list), cy(L.deck[0].br_list), 0},
        {cx(L.centre), cy(L.centre), 0},
        {cx(L.deck[0].transport[1]), cy(L.deck[0].transport[1]), 1},
        {cx(L.strip[1].trim), cy(L.strip[1].trim), 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ui::cursor_at(c.x, c.y), c.kind) << c.x << "," << c.y;
    click(L.about_btn);
    ASSERT_EQ(ui::g_ov.kind, ui::OverlayKind::About);
    ui::g_ov.rects = {{100, 100, 50, 20}};
    ui::g_ov.ids = {1000};
    EXPECT_EQ(ui::cursor_at(120, 110), 1);
    EXPECT_EQ(ui::cursor_at(cx(w), cy(w)), 0) << "nothing below an overlay";
}

TEST_F(Presses, DeckFocusLetsGoOfTheOtherDecksPlayingSync) {
    ASSERT_TRUE(load(0, "a120.wav"));
    ASSERT_TRUE(load(1, "b125.wav"));
    ui::g_focus_br = 1;
    engine::set_sync(1, true);
    click(L.deck[0].name_strip); // deck B paused: its sync stays
    EXPECT_EQ(ui::g_focus_br, 0);
    EXPECT_TRUE(engine::sync(1));
    ui::g_focus_br = 1;
    engine::play(0, true);
    engine::play(1, true);
    render(0.05);
    ASSERT_TRUE(engine::sync(1));
    const gfx::Rect& strip = L.strip[0].fader;
    click(cx(strip), strip.y + strip.h + 17); // inside deck A's strip box
    EXPECT_EQ(ui::g_focus_br, 0);
    EXPECT_FALSE(engine::sync(1));
}

TEST_F(Presses, ListClicksRatingsAndSortHeader) {
    const int ra = row_of(0, "a120.wav"), rb = row_of(0, "b125.wav");
    ASSERT_GE(ra, 0);
    float xa, ya, xb, yb;
    row_point(0, ra, &xa, &ya);
    row_point(0, rb, &xb, &yb);
    // A double-click whose first click fell on another row only selects.
    click(xa, ya);
    click(xb, yb, 1, 0, 2);
    EXPECT_EQ(g_br[0].sel, rb);
    EXPECT_FALSE(engine::track(0));
    click(xb, yb, 1, 0, 2);
    ASSERT_TRUE(engine::track(0));
    EXPECT_EQ(engine::track(0)->path, track_path("b125.wav"));

    // Stars: the third sets 3, again clears; on a 4 it sets 3.
    const gfx::Rect& l = L.deck[0].br_list;
    const float star3 = l.x + l.w - 69 + 2 * 13 + 6;
    const std::string pa = track_path("a120.wav");
    click(star3, ya);
    EXPECT_EQ(s.starsets[pa], 3);
    click(star3, ya);
    EXPECT_EQ(s.starsets.count(pa), 0u);
    s.starsets[pa] = 4;
    click(star3, ya);
    EXPECT_EQ(s.starsets[pa], 3);

    // The BPM column sorts descending the first time, Shift as a plain click.
    const gfx::Rect& hd = L.deck[0].br_columns;
    const float bpm_x = hd.x + hd.w - 69 - 30;
    click(bpm_x, cy(hd), 1, ui::Mod::Shift);
    EXPECT_EQ(s.sort[0], 2);
    EXPECT_TRUE(s.sort_desc[0]);
    click(bpm_x, cy(hd));
    EXPECT_FALSE(s.sort_desc[0]);
    click(hd.x + 10, cy(hd));
    EXPECT_EQ(s.sort[0], 0);
    EXPECT_FALSE(s.sort_desc[0]);
}

TEST_F(Presses, ZoomResetTempoRangeAndFolderAddress) {
    s.zoom_a = 12;
    click(L.deck[0].zoom_label);
    EXPECT_FLOAT_EQ(s.zoom_a, 8);
    click(L.deck[0].zoom_label);
    EXPECT_FLOAT_EQ(s.zoom_a, 12) << "back to the zoom used before";
    s.zoom_b = 8;
    click(L.deck[1].zoom_label);
    EXPECT_FLOAT_EQ(s.zoom_b, 8) << "nothing remembered: unchanged";
    click(L.deck[0].zoom_in);
    EXPECT_FLOAT_EQ(s.zoom_a, 8);
    s.zoom_a = 1.2f;
    click(L.deck[0].zoom_in);
    EXPECT_FLOAT_EQ(s.zoom_a, 1);

    // +12 % with ±8 % stored: ±16 % in force, so the next range is ±50 %.
    engine::set_tempo(0, 0.12);
    s.pitch_a = 0;
    click(L.deck[0].pitch_range);
    EXPECT_EQ(s.pitch_a, 2);

    // The folder's address: a blank as %20, slashes kept, UTF-8 bytes encoded.
    const std::string dir = home().music + "/My Crate \xC3\xA9";
    std::filesystem::create_directories(dir);
    ui::br_open(1, dir, "");
    click(L.deck[1].br_folder);
    std::string want = "file://" + home().music + "/My%20Crate%20%C3%A9";
    bool found = false;
    for (const std::string& line : logger::tail(20))
        found = found || line.find(want) != std::string::npos;
    EXPECT_TRUE(found) << want;
}

TEST_F(Presses, OneShotPadsAndHints) {
    // Empty pad, no file selected: the hint.
    click(L.deck[0].shots[1]);
    EXPECT_EQ(ui::g_ov.kind, ui::OverlayKind::Message);
    EXPECT_EQ(ui::g_ov.title, i18n::T("shot.hint_title"));
    ui::on_key(ui::Key::Escape, 0);
    // A selected file is assigned to the pad (deck B's pad 0 is slot 8).
    g_br[1].sel = row_of(1, "a120.wav");
    click(L.deck[1].shots[0]);
    EXPECT_EQ(s.shots[8], track_path("a120.wav"));
    EXPECT_EQ(engine::shot_path(8), track_path("a120.wav"));
    // Right-click clears it.
    click(L.deck[1].shots[0], 3);
    EXPECT_EQ(s.shots[8], "");
    EXPECT_EQ(engine::shot_state(8), 0);

    // The channel CUE switch without headphones explains itself.
    s.cue_mode = 0;
    click(L.strip[0].cue);
    EXPECT_TRUE(engine::channel(0).cue);
    EXPECT_EQ(ui::g_ov.kind, ui::OverlayKind::Message);
    EXPECT_EQ(ui::g_ov.text, i18n::T("cue.hint_text"));
    // Behind the message nothing below is pressed.
    click(L.strip[0].cue);
    EXPECT_TRUE(engine::channel(0).cue);
    click(L.deck[0].transport[1]);
    EXPECT_FALSE(engine::playing(0));
}

TEST_F(Presses, FileDropsOntoDecksAndPads) {
    const int r = row_of(0, "b125.wav");
    float x, y;
    row_point(0, r, &x, &y);
    // Released within 8 units: nothing dropped.
    press(x, y);
    move(x + 6, y + 6);
    release(x + 6, y + 6);
    EXPECT_FALSE(engine::track(1));
    // Dragged onto deck B's waveform: loaded there, whichever pane it came from.
    const gfx::Rect& wb = L.deck[1].wave;
    press(x, y);
    move(x + 20, y);
    move(cx(wb), cy(wb));
    release(cx(wb), cy(wb));
    ASSERT_TRUE(engine::track(1));
    EXPECT_EQ(engine::track(1)->path, track_path("b125.wav"));
    EXPECT_FALSE(engine::track(0));
    // Onto deck A's third one-shot pad: slot 2.
    const gfx::Rect& shot = L.deck[0].shots[2];
    press(x, y);
    move(cx(shot), cy(shot));
    release(cx(shot), cy(shot));
    EXPECT_EQ(s.shots[2], track_path("b125.wav"));
    // A folder is never dropped.
    const int rf = row_of(0, "many");
    ASSERT_GE(rf, 0);
    row_point(0, rf, &x, &y);
    press(x, y);
    move(cx(L.deck[0].wave), cy(L.deck[0].wave));
    release(cx(L.deck[0].wave), cy(L.deck[0].wave));
    EXPECT_FALSE(engine::track(0));
    ASSERT_TRUE(wait_ready(1));
}

TEST_F(Presses, WheelSteps) {
    // Tempo: a notch up lowers it by 0.1 %, 0.02 % with Shift.
    const gfx::Rect& p = L.deck[0].pitch;
    ui::on_wheel(cx(p), cy(p), 0, 1, 0);
    EXPECT_NEAR(engine::tempo(0), -0.001, 1e-12);
    ui::on_wheel(cx(p), cy(p), 0, -1, ui::Mod::Shift);
    EXPECT_NEAR(engine::tempo(0), -0.0008, 1e-12);
    // Waveform zoom within 1..64 s.
    const gfx::Rect& w = L.deck[0].wave;
    ui::on_wheel(cx(w), cy(w), 0, 1, 0);
    EXPECT_FLOAT_EQ(s.zoom_a, 6.4f);
    for (int i = 0; i < 30; ++i)
        ui::on_wheel(cx(w), cy(w), 0, -1, 0);
    EXPECT_FLOAT_EQ(s.zoom_a, 64);
    // The list stops where half a row is left below the last one.
    ui::br_open(0, home().many, "");
    const gfx::Rect& l = L.deck[0].br_list;
    for (int i = 0; i < 30; ++i)
        ui::on_wheel(cx(l), cy(l), 0, -1, 0);
    EXPECT_FLOAT_EQ(g_br[0].scroll, std::max(41 - l.h / 24 + 0.5f, 0.0f));
    // Crossfader and knobs.
    ui::on_wheel(cx(L.xfader), cy(L.xfader), 0, 1, 0);
    EXPECT_FLOAT_EQ(engine::crossfader(), 0.53f);
    ui::on_wheel(cx(L.master), cy(L.master), 0, -1, 0);
    EXPECT_FLOAT_EQ(s.master, 0.78f);
    // The licences page scrolls 40 a notch within its range; other pages not.
    ui::open_overlay(ui::OverlayKind::Licenses);
    ui::g_ov.scroll_max = 100;
    ui::on_wheel(500, 500, 0, -1, 0);
    EXPECT_FLOAT_EQ(ui::g_ov.scroll, 40);
    for (int i = 0; i < 5; ++i)
        ui::on_wheel(500, 500, 0, -1, 0);
    EXPECT_FLOAT_EQ(ui::g_ov.scroll, 100);
    for (int i = 0; i < 5; ++i)
        ui::on_wheel(500, 500, 0, 1, 0);
    EXPECT_FLOAT_EQ(ui::g_ov.scroll, 0);
    ui::open_overlay(ui::OverlayKind::About);
    ui::on_wheel(cx(p), cy(p), 0, 1, 0);
    EXPECT_NEAR(engine::tempo(0), -0.0008, 1e-12);
}

TEST_F(Presses, LeavingTheWindowClearsTheHover) {
    const gfx::Rect& k = L.strip[0].mid;
    move(cx(k), cy(k));
    EXPECT_EQ(ui::g_hot_ctl, Ctl::Mid);
    ui::take_dirty();
    move(cx(k) + 1, cy(k));
    EXPECT_FALSE(ui::take_dirty()) << "same control: no repaint";
    ui::on_mouse_leave();
    EXPECT_TRUE(ui::take_dirty());
    EXPECT_EQ(ui::g_hot_ctl, Ctl::None);
    EXPECT_EQ(ui::g_mx, -1);
}

} // namespace
