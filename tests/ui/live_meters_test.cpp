// LED meters (segment counts at two pixel scales, colours, lit and dim
// segments, the clip light) and glyph runs (cutting, cached advances with
// digits as "0", alignment, pens where pango puts the glyphs at the pixel
// scale).
#include "support/live_fixture.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>

namespace {

using ui::Fill;
using ui::LiveView;

constexpr uint32_t kGreen = 0xFF3DDC84, kAmber = 0xFFFFC247, kRed = 0xFFFF4D4D;

uint32_t dim(uint32_t c) {
    return theme::with_alpha(c, 0.1f);
}

class Meters : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(gfx::init(nullptr)); }
    void TearDown() override { ui::set_pixel_scale(1); }

    std::vector<Fill> meter(float pk, const gfx::Rect& r, float level, float hold, bool clip) {
        ui::set_pixel_scale(pk);
        LiveView v;
        ui::meter_fills(v, r, level, hold, clip);
        return v.fills;
    }
};

TEST_F(Meters, SegmentGeometryAtPixelScalesOneAndTwo) {
    struct Case {
        float pk, h;
        size_t segments;
        float step, gap; // UI units
    };
    // clang-format off
    const Case cases[] = {
        {1, 100, 16, 6, 2},   // gap lroundf(1.5) = 2, step 6
        {2, 100, 16, 6, 1.5}, // gap 3 px, step 12 px
        {1, 20,  8,  6, 2},   // short meter: still 8 segments, above the rectangle
        {2, 20,  8,  6, 1.5},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pk " << c.pk << " h " << c.h);
        const gfx::Rect r{10.3f, 50.2f, 12, c.h};
        const std::vector<Fill> f = meter(c.pk, r, 0, 0, false);
        ASSERT_EQ(f.size(), c.segments);
        const float bottom = std::floor((r.y + r.h) * c.pk) / c.pk;
        for (size_t i = 0; i < f.size(); ++i) {
            const float n = float(i + 1);
            EXPECT_FLOAT_EQ(f[i].rect.x, std::round(10.3f * c.pk) / c.pk);
            EXPECT_FLOAT_EQ(f[i].rect.w, 12);
            EXPECT_NEAR(f[i].rect.y, bottom - n * c.step + c.gap, 1e-4);
            EXPECT_NEAR(f[i].rect.h, c.step - c.gap, 1e-4);
        }
        // Segment 1 sits on the bottom, whole device pixels everywhere.
        EXPECT_NEAR(f[0].rect.y + f[0].rect.h, bottom, 1e-4);
        EXPECT_NEAR(f[0].rect.y * c.pk, std::round(f[0].rect.y * c.pk), 1e-3);
    }
}

TEST_F(Meters, FullLevelLightsEverySegmentInItsColour) {
    for (float pk : {1.0f, 2.0f}) {
        const std::vector<Fill> f = meter(pk, {0, 0, 12, 100}, 1.0f, 1.0f, false);
        ASSERT_EQ(f.size(), 16u);
        // 3 dB per segment: 0 dB red, -3 and -6 amber, the rest green.
        for (size_t i = 0; i < 13; ++i)
            EXPECT_EQ(f[i].colour, kGreen) << i;
        EXPECT_EQ(f[13].colour, kAmber);
        EXPECT_EQ(f[14].colour, kAmber);
        EXPECT_EQ(f[15].colour, kRed);
    }
}

TEST_F(Meters, SilenceIsDimAndAHeldPeakLightsItsSegmentAlone) {
    std::vector<Fill> f = meter(1, {0, 0, 12, 100}, 0, 0, false);
    ASSERT_EQ(f.size(), 16u);
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(f[i].colour >> 24, 0x1Au) << i; // every segment at 10 %

    // Level -40 dB, hold -20 dB: segments up to -39 dB (its bottom -42) lit,
    // the segment with top -21 dB lit by the hold, the ones between dim.
    const float lv = std::pow(10.0f, -40 / 20.0f), hd = std::pow(10.0f, -20 / 20.0f);
    f = meter(1, {0, 0, 12, 100}, lv, hd, false);
    for (size_t i = 0; i < 16; ++i) {
        const int top = int(i + 1) * 3 - 48;
        const uint32_t c = top > -1.5 ? kRed : top > -7 ? kAmber : kGreen;
        const bool lit = top <= -39 || top == -21;
        EXPECT_EQ(f[i].colour, lit ? c : dim(c)) << "top " << top;
    }
}

TEST_F(Meters, ClipLightSitsTwoUnitsAboveTheTopSegment) {
    const std::vector<Fill> f = meter(2, {5, 40, 12, 100}, 0.5f, 0.5f, true);
    ASSERT_EQ(f.size(), 17u);
    const Fill& c = f.back();
    EXPECT_EQ(c.colour, kRed);
    EXPECT_FLOAT_EQ(c.rect.h, 4);
    // Above the top segment's gap (1.5 units at scale 2), then 2 units free.
    EXPECT_NEAR(c.rect.y + c.rect.h, f[15].rect.y - 1.5f - 2, 1e-3);
    EXPECT_FLOAT_EQ(c.rect.x, f[15].rect.x);
    EXPECT_FLOAT_EQ(c.rect.w, f[15].rect.w);
}

class Runs : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(gfx::init(nullptr)); }
    void TearDown() override { ui::set_pixel_scale(1); }
};

// Where pango puts the start of every character of text, and the line's end,
// when it lays the text out for k device pixels per unit: the scale on the
// cairo context, as pango learns it. Units from the start of the line.
std::vector<double> pango_pens(const std::string& text, float size, double k) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(s);
    cairo_scale(cr, k, k);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("Sans");
    pango_font_description_set_weight(font, static_cast<PangoWeight>(600));
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    std::vector<double> pens;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        PangoRectangle at;
        pango_layout_index_to_pos(layout, static_cast<int>(i), &at);
        pens.push_back(double(at.x) / PANGO_SCALE);
    }
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    pens.push_back(double(logical.width) / PANGO_SCALE);
    pango_font_description_free(font);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return pens;
}

TEST_F(Runs, GlyphsStandWherePangoPutsThemAtThePixelScale) {
    // The compositor copies each glyph to a whole device pixel; unless the
    // pens are where pango places the glyphs at that scale (advances on whole
    // device pixels, pairs kerned), the gaps between letters differ by a
    // pixel: "+ 0.00%" with a gap after the sign and digits touching.
    struct Case {
        const char* text;
        float size;
    };
    const Case cases[] = {{"+0.00%", 11.5f},
                          {"\xE2\x88\x92"
                           "3.25%",
                           11.5f},
                          {"12:05.3", 15},
                          {"-0:10.0", 15},
                          {"128.0 BPM", 15},
                          {"---.- BPM", 15},
                          {"LOOP EDIT", 11},
                          {"SYNC", 10.5f}};
    for (float k : {1100.0f / 1500, 1.0f, 2.0f}) {
        ui::set_pixel_scale(k);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.text << " at scale " << k);
            const ui::TextRun r =
                ui::make_run(0, 0, 20, c.size, 0, c.text, true, gfx::Align::Left, 0);
            // Digits are measured as "0" on purpose (figures line up), so
            // pango is given the text with its digits as "0" too.
            std::string zeros = c.text;
            for (char& ch : zeros)
                if (ch >= '0' && ch <= '9')
                    ch = '0';
            const std::vector<double> want = pango_pens(zeros, c.size, k);
            ASSERT_EQ(want.size(), r.glyphs.size() + 1);
            for (size_t i = 0; i < r.glyphs.size(); ++i)
                EXPECT_NEAR(r.xs[i] * k, want[i] * k, 0.25) << "glyph " << i;
            EXPECT_NEAR((r.xs.back() + r.advances.back()) * k, want.back() * k, 0.25);
        }
    }
}

TEST_F(Runs, DigitsShareTheAdvanceOfZeroAndAlignmentPlacesTheRun) {
    const ui::TextRun r =
        ui::make_run(100, 7, 22, 15, 0xFF112233, "12:05.3", true, gfx::Align::Center, 300);
    ASSERT_EQ(r.glyphs.size(), 7u);
    EXPECT_EQ(live_fx::text_of(r), "12:05.3");
    const float zero = gfx::text_width("0", 15, true);
    float pen = 0;
    for (size_t i = 0; i < r.glyphs.size(); ++i) {
        EXPECT_FLOAT_EQ(r.xs[i], pen);
        if (r.glyphs[i][0] >= '0' && r.glyphs[i][0] <= '9') {
            EXPECT_FLOAT_EQ(r.advances[i], zero) << r.glyphs[i];
        }
        pen += r.advances[i];
    }
    EXPECT_FLOAT_EQ(r.x, 100 + (300 - pen) / 2);
    EXPECT_FLOAT_EQ(r.y, 7);
    EXPECT_FLOAT_EQ(r.h, 22);
    EXPECT_EQ(r.colour, 0xFF112233u);
    EXPECT_TRUE(r.bold);
    EXPECT_FALSE(r.halo);
    EXPECT_TRUE(r.colours.empty());

    const ui::TextRun right =
        ui::make_run(100, 7, 22, 15, 0, "12:05.3", true, gfx::Align::Right, 300);
    EXPECT_FLOAT_EQ(right.x, 400 - pen);
    const ui::TextRun left = ui::make_run(100, 7, 22, 15, 0, "99:99.9", true, gfx::Align::Left, 3);
    EXPECT_FLOAT_EQ(left.x, 100); // wider than its box: not cut, not moved
    // Other figures in the same pattern: the same width, so times do not jitter.
    EXPECT_FLOAT_EQ(left.xs.back() + left.advances.back(), pen);
}

TEST_F(Runs, CutsUtf8ByLeadByteAndMeasuresEachGlyphOnce) {
    struct Case {
        const char* text;
        std::vector<std::string> glyphs;
    };
    const Case cases[] = {
        {"\xC3\xA9t\xC3\xA9", {"\xC3\xA9", "t", "\xC3\xA9"}}, // two-byte letters
        {"\xE2\x88\x92"
         "3%",
         {"\xE2\x88\x92", "3", "%"}},               // U+2212
        {"\xF0\x9F\x8E\xB5", {"\xF0\x9F\x8E\xB5"}}, // four bytes
        {"\x80"
         "a",
         {"\x80", "a"}},                  // stray continuation byte
        {"a\xE2\x88", {"a", "\xE2\x88"}}, // cut off at the end
    };
    for (const Case& c : cases) {
        const ui::TextRun r = ui::make_run(0, 0, 20, 13, 0, c.text, true, gfx::Align::Left, 100);
        EXPECT_EQ(r.glyphs, c.glyphs) << c.text;
        EXPECT_EQ(r.xs.size(), r.glyphs.size());
        EXPECT_EQ(r.advances.size(), r.glyphs.size());
        // Built again: every advance comes from the cache.
        const size_t before = ui::live_text_measures();
        const ui::TextRun again =
            ui::make_run(0, 0, 20, 13, 0, c.text, true, gfx::Align::Left, 100);
        EXPECT_EQ(ui::live_text_measures(), before);
        EXPECT_EQ(again.advances, r.advances);
    }

    const ui::TextRun empty = ui::make_run(10, 0, 20, 13, 0, "", true, gfx::Align::Center, 80);
    EXPECT_TRUE(empty.glyphs.empty());
    EXPECT_FLOAT_EQ(empty.x, 50); // the box centre
}

TEST_F(Runs, SizesAreCachedApartByTenthsOfAUnit) {
    const ui::TextRun a = ui::make_run(0, 0, 20, 10.5f, 0, "W", true, gfx::Align::Left, 0);
    const ui::TextRun b = ui::make_run(0, 0, 20, 11.5f, 0, "W", true, gfx::Align::Left, 0);
    EXPECT_FLOAT_EQ(a.advances[0], gfx::text_width("W", 10.5f, true));
    EXPECT_FLOAT_EQ(b.advances[0], gfx::text_width("W", 11.5f, true));
}

} // namespace
