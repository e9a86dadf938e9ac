// The centre of the live view: the phase meter (offset in milliseconds at
// deck B's tempo, its colours, marker, lamps and texts), the master read-out
// and the rainbow title measured as prefixes.
#include "support/live_fixture.h"

#include <cmath>

namespace {

using live_fx::find_run;
using live_fx::level_track;
using live_fx::publish;
using live_fx::set_playing;

constexpr uint32_t kGreen = 0xFF4CD964, kAmber = 0xFFFFC83C, kRed = 0xFFFF4D4D, kGrey = 0xFF7A8088;

class Centre : public live_fx::LiveTest {
  protected:
    // Both decks at 120 BPM (first beat 0) standing or playing at pa and pb,
    // deck A's tempo raised by bpm_diff; one frame, shown unsmoothed.
    const ui::LiveView& decks(double pa, double pb, bool play_a, bool play_b, double bpm_diff = 0,
                              double bpm_b = 120) {
        engine::install_track(0, level_track(100, 120, 0, 10, 10));
        engine::install_track(1, level_track(100, bpm_b, 0, 10, 10));
        engine::set_tempo(0, bpm_diff / 120);
        set_playing(0, play_a);
        set_playing(1, play_b);
        publish(0, pa, play_a ? 1 : 0);
        publish(1, pb, play_b ? 1 : 0);
        return frame();
    }

    const ui::Fill* marker(const ui::LiveView& v) {
        const gfx::Rect& c = ui::L.centre;
        for (const ui::Fill& f : v.fills)
            if (f.rect.w == 6 && f.rect.h == 14 && f.rect.y == c.y + c.h / 2 - 4)
                return &f;
        return nullptr;
    }

    float cxm() const { return ui::L.centre.x + ui::L.centre.w / 2; }
};

TEST_F(Centre, OffsetTextsAndColours) {
    struct Case {
        double pb;    // deck A at 10 s; deck B's position sets the offset
        double bdiff; // deck A's live BPM above deck B's
        const char* ms_text;
        uint32_t colour;
        const char* diff_text;
        uint32_t diff_colour;
        bool in_sync;
    };
    // At 120 BPM one beat is 0.5 s, so 1 ms of position is 1 ms of offset.
    // clang-format off
    const Case cases[] = {
        {10.005,  0.02, "+5 ms",  kGreen, "+0.02", kGrey,  true},
        {9.9996,  0,    "0 ms",   kGreen, "0.00",  kGrey,  true},   // -0.4 ms
        {10.015,  0.06, "+15 ms", kAmber, "+0.06", kAmber, false},
        {9.96,    -0.3, "-40 ms", kRed,   "-0.30", kAmber, false},
        {10.49,   0,    "-10 ms", kAmber, "0.00",  kGrey,  false},  // wrapped to the nearer beat
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms_text);
        ui::live_view_reset();
        const ui::LiveView& v = decks(10, c.pb, true, true, c.bdiff);
        const ui::TextRun* ms = find_run(v, c.ms_text);
        ASSERT_NE(ms, nullptr) << testing::PrintToString(live_fx::all_texts(v));
        EXPECT_EQ(ms->colour, c.colour);
        EXPECT_FLOAT_EQ(ms->size, 12);
        const ui::TextRun* diff = find_run(v, c.diff_text);
        ASSERT_NE(diff, nullptr);
        EXPECT_EQ(diff->colour, c.diff_colour);
        EXPECT_EQ(find_run(v, "SYNC")->colour, c.in_sync ? kGreen : kGrey);
        const ui::Fill* m = marker(v);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->colour, c.colour); // both playing: full strength
    }
}

TEST_F(Centre, MarkerSitsAtTheOffsetAndStopsAtSixtyMilliseconds) {
    const float half = ui::L.centre.w / 2 - 11;
    struct Case {
        double pb;
        float o;
    };
    for (const Case& c : {Case{10.03, 0.5f}, Case{10.1, 1}, Case{9.85, -1}, Case{10, 0}}) {
        ui::live_view_reset();
        const ui::Fill* m = marker(decks(10, c.pb, true, true));
        ASSERT_NE(m, nullptr);
        EXPECT_NEAR(m->rect.x, cxm() + half * c.o - 3, 1e-3) << c.pb;
    }
}

TEST_F(Centre, OnlyOneDeckPlayingGivesAFaintMarkerAndGreyTexts) {
    const ui::LiveView& v = decks(10, 10.005, true, false);
    const ui::Fill* m = marker(v);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->colour, theme::with_alpha(kGreen, 0.35f));
    EXPECT_EQ(find_run(v, "+5 ms")->colour, kGrey);
    EXPECT_EQ(find_run(v, "SYNC")->colour, kGrey);
    // Deck A's lamp flashes on the beat (phase 0), deck B's only glows.
    bool lamp_a = false, lamp_b = false;
    const gfx::Rect& c = ui::L.centre;
    for (const ui::Fill& f : v.fills) {
        lamp_a |= f.rect.x == cxm() - 22 && f.rect.y == c.y + 24 && f.colour == ui::kDeckCol[0];
        lamp_b |= f.rect.x == cxm() + 6 && f.colour == theme::with_alpha(ui::kDeckCol[1], 0.16f);
    }
    EXPECT_TRUE(lamp_a);
    EXPECT_TRUE(lamp_b);
}

TEST_F(Centre, WithoutBothTempiNoMarkerAndNoTexts) {
    const ui::LiveView& v = decks(10, 10.005, true, true, 0, 0);
    EXPECT_EQ(marker(v), nullptr);
    EXPECT_EQ(find_run(v, "SYNC")->colour, kGrey);
    for (const std::string& t : live_fx::all_texts(v))
        EXPECT_EQ(t.find(" ms"), std::string::npos) << t;
    bool faint_b = false, bar = false, tick = false;
    const gfx::Rect& c = ui::L.centre;
    for (const ui::Fill& f : v.fills) {
        faint_b |= f.rect.x == cxm() + 6 && f.colour == theme::with_alpha(ui::kDeckCol[1], 0.07f);
        bar |= f.rect.x == c.x + 8 && f.rect.w == c.w - 16 && f.colour == 0x30FFFFFF;
        tick |= f.rect.x == cxm() - 1 && f.rect.h == 16 && f.colour == 0x90FFFFFF;
    }
    EXPECT_TRUE(faint_b);
    EXPECT_TRUE(bar);
    EXPECT_TRUE(tick);
}

TEST_F(Centre, MasterReadout) {
    struct Case {
        float hold_l, hold_r;
        bool clip;
        const char* text;
    };
    for (const Case& c : {Case{0, 0, false, "--.- dB"}, Case{0.5f, 0.25f, false, "-6.0 dB"},
                          Case{0.1f, 1.0f, true, "0.0 dB"}}) {
        ui::g_mmeter.hold_l = c.hold_l;
        ui::g_mmeter.hold_r = c.hold_r;
        ui::g_mmeter.clip_until = c.clip ? ui::clock::now_ms() + 1000 : 0;
        const ui::LiveView& v = frame();
        const ui::TextRun* r = find_run(v, c.text);
        ASSERT_NE(r, nullptr) << c.text;
        EXPECT_EQ(r->colour, c.clip ? kRed : theme::colors()[theme::Slot::Text]);
        EXPECT_FLOAT_EQ(r->size, 11.5f);
        const gfx::Rect& mm = ui::L.master_meter;
        EXPECT_FLOAT_EQ(r->x + (r->xs.back() + r->advances.back()) / 2, mm.x + mm.w / 2);
    }
}

TEST_F(Centre, TitleIsMeasuredAsPrefixesAndColouredAsARainbow) {
    ui::clock::set_test(1000000); // t = 1000 s: the rainbow starts at hue 0
    const ui::LiveView& v = ui::live_view();
    const ui::TextRun* t = find_run(v, "Korvelin");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->glyphs.size(), 8u);
    ASSERT_EQ(t->colours.size(), 8u);
    EXPECT_FLOAT_EQ(t->x, ui::L.logo.x + ui::L.logo.w + 10);
    EXPECT_FLOAT_EQ(t->size, 20);
    for (size_t i = 1; i < 8; ++i)
        EXPECT_FLOAT_EQ(t->xs[i], gfx::text_width(std::string("Korvelin", i), 20, true));
    EXPECT_FLOAT_EQ(t->xs[7] + t->advances[7], gfx::text_width("Korvelin", 20, true));
    EXPECT_EQ(t->colours[0], 0xFFFF3838u); // hue 0: (1, 0.22, 0.22)
    EXPECT_EQ(t->colours[7], 0xFF38FFFFu); // 1.5 turns on: hue 0.5
    for (uint32_t c : t->colours)
        EXPECT_EQ(c >> 24, 0xFFu);

    // Warm: neither the title nor any other run measures text again.
    const size_t measured = ui::live_text_measures();
    theme::set_dark(false);
    const ui::TextRun* light = find_run(ui::live_view(), "Korvelin");
    EXPECT_EQ(light->colours[0], theme::mix(0xFFFF3838, 0xFF000000, 0.25f));
    EXPECT_EQ(ui::live_text_measures(), measured);
    theme::set_dark(true);
}

TEST_F(Centre, TitleFollowsTheLayoutOfANewPixelScale) {
    // Letters sit on whole device pixels, so their places in UI units differ
    // per scale; a resize must not keep the first scale's places.
    for (float pk : {1.0f, 0.733f, 2.0f}) {
        layout_at(1500, 880, pk);
        const ui::TextRun* t = find_run(ui::live_view(), "Korvelin");
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->glyphs.size(), 8u);
        for (size_t i = 1; i < 8; ++i)
            EXPECT_FLOAT_EQ(t->xs[i], gfx::text_advance(std::string("Korvelin", i), 20, true, pk))
                << "scale " << pk << ", letter " << i;
    }
}

} // namespace
