// Waveform editing rules on ready-made engine tracks: beat snapping (never
// before the track) and the magnet, IN/OUT, Shift selections and tabs, loop
// pads (set, play, end, toggle, edit, bounds at the track's end), the
// loop-edit view's zoom, and the tempo-octave memory with its size bound.
#include "support/ui_session.h"

#include <cmath>

namespace {

using namespace ui_session;
using ui::Ctl;
using ui::L;

class WaveEdit : public Session {
  protected:
    // A silent ready track of the given length, tempo and first beat, named
    // like a file so that its pads and octave entry have a key.
    void put(int d, double seconds, double bpm, double first, const std::string& path) {
        auto t = engine_fx::make_track(
            1000, int64_t(seconds * 1000),
            [](int64_t) {
                return std::pair<float, float>{0, 0};
            },
            bpm, first);
        t->path = path;
        engine::install_track(d, t);
        render(0.02);
    }
    // The pointer x on deck d's waveform for time t.
    float x_of(int d, double t) const {
        const gfx::Rect& w = L.deck[d].wave;
        return float(w.x + w.w / 2 + (t - ui::view_centre(d)) / (ui::view_span(d) / w.w));
    }
    Settings::Pad& pad(int i) { return s.padsets["/m/t.wav"].pads[i]; }
};

TEST_F(WaveEdit, SnapAndMagnet) {
    put(0, 60, 120, 0.1, "/m/t.wav");
    struct Snap {
        double t, want;
    };
    const Snap snaps[] = {{1.3, 1.1}, {0.05, 0.1}, {59.7, 59.6}, {59.9, 60}, {75, 60}, {1.35, 1.6}};
    for (const Snap& c : snaps)
        EXPECT_NEAR(ui::snap_beat(0, c.t), c.want, 1e-9) << c.t;

    // Span 8 s over 600 units: six units are 0.08 s.
    L.deck[0].wave.w = 600;
    struct Pull {
        double t;
        int mods;
        double want;
    };
    const Pull pulls[] = {
        {1.17, 0, 1.1},
        {1.19, 0, 1.19},
        {1.27, ui::Mod::Ctrl, 1.225}, // quarter beats: 1.1 + 0.125
        {1.17, ui::Mod::Alt, 1.17},
        {-0.5, ui::Mod::Alt, 0},
    };
    for (const Pull& c : pulls)
        EXPECT_NEAR(ui::magnet(0, c.t, c.mods), c.want, 1e-9) << c.t << " mods " << c.mods;
}

TEST_F(WaveEdit, SnappingNeverGivesATimeBeforeTheTrack) {
    // First beat 0.3 s at 120 BPM: the grid point nearest 0 is -0.2 s, which
    // lies before the track, so the first beat is taken instead.
    put(0, 60, 120, 0.3, "/m/t.wav");
    struct Snap {
        double t, want;
    };
    const Snap snaps[] = {{0, 0.3}, {0.04, 0.3}, {0.06, 0.3}, {0.3, 0.3}, {0.6, 0.8}};
    for (const Snap& c : snaps)
        EXPECT_NEAR(ui::snap_beat(0, c.t), c.want, 1e-9) << c.t;
    for (int i = 0; i <= 100; ++i)
        EXPECT_GE(ui::snap_beat(0, i * 0.01), 0.0) << i * 0.01;

    // IN and an empty pad pressed at the very start take that first beat.
    engine::seek(0, 0);
    render(0.01);
    ASSERT_EQ(engine::position(0), 0);
    click(L.deck[0].loop_in);
    EXPECT_NEAR(ui::g_sel_in[0], 0.3, 1e-9);
    click(L.deck[0].loop_in, 3);
    click(L.deck[0].pads[0]);
    EXPECT_NEAR(pad(0).start, 0.3, 1e-9);
    EXPECT_NEAR(pad(0).end, 2.3, 1e-9) << "four beats of 0.5 s";
}

TEST_F(WaveEdit, InOutShiftSelectionAndTabs) {
    put(0, 60, 120, 0, "/m/t.wav");
    engine::seek(0, 4.0);
    render(0.01);
    click(L.deck[0].loop_out); // OUT without IN does nothing
    EXPECT_EQ(ui::g_sel_out[0], -1);
    click(L.deck[0].loop_in);
    EXPECT_NEAR(ui::g_sel_in[0], 4.0, 1e-9);
    engine::seek(0, 6.0);
    render(0.01);
    click(L.deck[0].loop_out);
    EXPECT_NEAR(ui::g_sel_out[0], 6.0, 1e-9);
    engine::seek(0, 7.0);
    render(0.01);
    click(L.deck[0].loop_in); // IN after OUT clears OUT
    EXPECT_NEAR(ui::g_sel_in[0], 7.0, 1e-9);
    EXPECT_EQ(ui::g_sel_out[0], -1);
    click(L.deck[0].loop_in, 3); // right clears both
    EXPECT_EQ(ui::g_sel_in[0], -1);

    // A Shift-click without moving leaves nothing; a Shift drag selects.
    const gfx::Rect& w = L.deck[0].wave;
    click(cx(w), cy(w), 1, ui::Mod::Shift);
    EXPECT_EQ(ui::g_sel_in[0], -1);
    press(x_of(0, 5.0), cy(w), 1, ui::Mod::Shift | ui::Mod::Alt);
    move(x_of(0, 8.0), cy(w), ui::Mod::Alt);
    release(x_of(0, 8.0), cy(w));
    EXPECT_NEAR(ui::g_sel_in[0], 5.0, 0.02);
    EXPECT_NEAR(ui::g_sel_out[0], 8.0, 0.02);

    // Tab 0 dragged past the end stops 0.02 s before it.
    ui::g_drag = ui::Drag{};
    ui::g_drag.edge = 0;
    ui::tab_move(0, x_of(0, 9.0), ui::Mod::Alt);
    EXPECT_NEAR(ui::g_sel_in[0], 5.0, 0.02) << "beyond the end: stays";
    ui::tab_move(0, x_of(0, 7.99), ui::Mod::Alt);
    EXPECT_NEAR(ui::g_sel_in[0], 5.0, 0.02) << "within 0.02 s of the end: stays";
    ui::tab_move(0, x_of(0, 7.9), ui::Mod::Alt);
    EXPECT_NEAR(ui::g_sel_in[0], 7.9, 0.02);

    // The region's end tab stops 0.02 s after the start.
    engine::play_region(0, 10, 12, true);
    render(0.01);
    ui::g_drag.edge = 3;
    ui::g_drag.pad = -1;
    ui::tab_move(0, x_of(0, 9.0), ui::Mod::Alt);
    EXPECT_DOUBLE_EQ(engine::region_end(0), 12.0);
    ui::tab_move(0, x_of(0, 11.0), ui::Mod::Alt);
    EXPECT_NEAR(engine::region_end(0), 11.0, 0.02);
}

TEST_F(WaveEdit, LoopPads) {
    put(0, 60, 128, 0, "/m/t.wav");
    engine::seek(0, 10.1);
    render(0.01);
    engine::play(0, true);
    const gfx::Rect* pads = L.deck[0].pads;

    // Set: four beats at 128 BPM from the nearest beat; not started.
    click(pads[0]);
    EXPECT_NEAR(pad(0).start, 10.3125, 1e-9); // beat 22
    EXPECT_NEAR(pad(0).end - pad(0).start, 1.875, 1e-9);
    EXPECT_FALSE(engine::region_active(0));
    // Play it, end it (the playhead stays), play it again.
    click(pads[0]);
    ASSERT_TRUE(engine::region_active(0));
    render(0.2);
    click(pads[0]);
    EXPECT_FALSE(engine::region_active(0));
    EXPECT_TRUE(engine::playing(0));
    click(pads[0]);
    EXPECT_TRUE(engine::region_active(0));
    // Right-click switches the playing pad to play once, at once.
    click(pads[0], 3);
    EXPECT_FALSE(pad(0).loop);
    EXPECT_FALSE(engine::g_deck[0].region_loop.load());
    // Ctrl clears it and ends its region.
    click(cx(pads[0]), cy(pads[0]), 1, ui::Mod::Ctrl);
    EXPECT_FALSE(pad(0).end > pad(0).start);
    EXPECT_FALSE(engine::region_active(0));
    EXPECT_EQ(ui::g_edit_pad[0], -1);

    // Near the end: a 1 s pad when the beat lies 1 s before it, none 0.01 s
    // before it.
    engine::play(0, false);
    engine::seek(0, 59.001); // nearest beat 59.0625
    render(0.01);
    const double beat = ui::snap_beat(0, engine::position(0));
    click(pads[1]);
    EXPECT_NEAR(pad(1).end, 60.0, 1e-9);
    EXPECT_NEAR(pad(1).end - pad(1).start, 60.0 - beat, 1e-9);
    engine::seek(0, 59.99);
    render(0.01);
    click(pads[2]);
    EXPECT_FALSE(pad(2).end > pad(2).start);

    // Shift-click on a pad that does not play: seek to its start and edit it.
    pad(3) = {20.0, 22.0, true};
    click(cx(pads[3]), cy(pads[3]), 1, ui::Mod::Shift);
    EXPECT_NEAR(engine::position(0), 20.0, 1e-6);
    EXPECT_TRUE(ui::g_le[0].on);
    EXPECT_DOUBLE_EQ(ui::g_le[0].centre_s, 21.0);
    EXPECT_DOUBLE_EQ(ui::g_le[0].zoom_s, 2.7);
    EXPECT_EQ(ui::g_edit_pad[0], 3);
    EXPECT_FALSE(engine::region_active(0));

    // The loop-edit view opens within the zoom range, also on a long loop.
    ui::le_open(0, 0, 59);
    EXPECT_DOUBLE_EQ(ui::g_le[0].zoom_s, 64.0);
    ui::le_open(0, 5, 5.1);
    EXPECT_DOUBLE_EQ(ui::g_le[0].zoom_s, 0.5);
}

TEST_F(WaveEdit, TempoOctaveMemory) {
    put(0, 60, 87, 0, "/m/t.wav");
    ASSERT_NEAR(engine::track_bpm(0), 174, 1e-9);
    const gfx::Rect& bpm = L.deck[0].bpm;
    click(bpm); // doubles
    EXPECT_NEAR(engine::track_bpm(0), 348, 1e-9);
    EXPECT_EQ(s.octaves["/m/t.wav"], 1);
    click(bpm, 3); // the right button halves
    EXPECT_NEAR(engine::track_bpm(0), 174, 1e-9);
    EXPECT_EQ(s.octaves.count("/m/t.wav"), 0u);

    // With 5000 entries whose first key is deck A's track, a new entry
    // erases the second key.
    s.octaves.clear();
    for (int i = 0; i < 4999; ++i) {
        char k[32];
        std::snprintf(k, sizeof k, "/z/%05d", i);
        s.octaves[k] = 1;
    }
    s.octaves["/m/t.wav"] = -1; // sorts first: on deck A
    put(1, 60, 100, 0, "/n/new.wav");
    click(L.deck[1].bpm, 3);
    EXPECT_EQ(s.octaves.size(), 5000u);
    EXPECT_EQ(s.octaves.count("/m/t.wav"), 1u);
    EXPECT_EQ(s.octaves.count("/z/00000"), 0u);
    EXPECT_EQ(s.octaves["/n/new.wav"], -1);
}

} // namespace
