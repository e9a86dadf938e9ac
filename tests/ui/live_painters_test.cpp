// The live view's pictures painted into an image surface: platter, ring,
// tonearm and glow geometry and deck colours, unknown kinds, white glyphs
// and the logo.
#include "support/ui_canvas.h"
#include "ui/data/icon_data.h"
#include "ui/gfx_internal.h"
#include "ui/theme.h"
#include "ui/ui_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using testsupport::Canvas;

class Painters : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(gfx::init(nullptr)); }

    static std::vector<unsigned char> paint(int kind, unsigned deck, int w, int h,
                                            double scale = 1) {
        Canvas c(w, h, scale);
        ui::paint_sprite(kind, deck, float(w), float(h));
        return c.snapshot();
    }
};

uint8_t red_of(uint32_t premul) {
    return uint8_t(premul >> 16);
}
uint8_t blue_of(uint32_t premul) {
    return uint8_t(premul);
}

TEST_F(Painters, PlatterIsCentredWithTheSmallerHalfAsRadius) {
    Canvas c(100, 60);
    ui::paint_sprite(ui::SpriteKind::Platter, 0, 100, 60);
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    ASSERT_TRUE(c.inked_bounds(&x0, &y0, &x1, &y1));
    // R = min(50, 30) - 1 = 29 about (50, 30).
    EXPECT_NEAR(x0, 21, 1);
    EXPECT_NEAR(x1, 78, 1);
    EXPECT_NEAR(y0, 1, 1);
    EXPECT_NEAR(y1, 58, 1);
    EXPECT_EQ(c.alpha(50, 30 + 14), 255u); // the record itself is opaque
}

TEST_F(Painters, DeckColourAndCornerComeFromTheLowestBit) {
    for (int kind : {ui::SpriteKind::Platter, ui::SpriteKind::Ring, ui::SpriteKind::Glow}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(paint(kind, 0, 120, 120), paint(kind, 2, 120, 120));
        EXPECT_EQ(paint(kind, 1, 120, 120), paint(kind, 3, 120, 120));
        EXPECT_NE(paint(kind, 0, 120, 120), paint(kind, 1, 120, 120));
    }
    // The label is orange on deck A, blue on deck B.
    for (unsigned deck : {0u, 1u}) {
        Canvas c(200, 200);
        ui::paint_sprite(ui::SpriteKind::Platter, deck, 200, 200);
        const uint32_t px = c.at(100 + 0.2 * 99, 100); // inside the label (0.33 R)
        if (deck == 0)
            EXPECT_GT(red_of(px), blue_of(px) + 100);
        else
            EXPECT_GT(blue_of(px), red_of(px) + 100);
    }
}

TEST_F(Painters, RingCoversTheRecordOutsideTheLabel) {
    Canvas c(200, 200);
    ui::paint_sprite(ui::SpriteKind::Ring, 1, 200, 200);
    const float R = 99;
    EXPECT_EQ(c.alpha(100, 100), 0u);                   // spindle and label clear
    EXPECT_EQ(c.alpha(100 + 0.25 * R, 100), 0u);        // inside 0.34 R
    EXPECT_NEAR(c.alpha(100 + 0.6 * R, 100), 140, 2);   // 0.55 of 255
    EXPECT_NEAR(c.alpha(100 + 0.97 * R, 100), 240, 10); // brighter rim
    EXPECT_EQ(c.alpha(100 + 1.03 * R, 100), 0u);
}

TEST_F(Painters, TonearmPivotsAtTheCentreAndPointsRight) {
    // A box of 2.24 x 100 arm lengths: L = 100, tube thickness 4.5, tube end
    // at cx + 86.
    Canvas c(224, 224);
    ui::paint_sprite(ui::SpriteKind::Tonearm, 0, 224, 224);
    const double cx = 112, cy = 112;
    EXPECT_EQ(c.at(cx + 50, cy), 0xFFB9C0CAu); // the tube
    EXPECT_EQ(c.at(cx - 22, cy), 0xFF2B2F36u); // the counterweight
    EXPECT_EQ(c.alpha(cx - 32, cy), 0u);       // nothing left of it
    EXPECT_EQ(c.alpha(cx + 50, cy - 10), 0u);  // the tube is thin
    EXPECT_GT(c.alpha(cx + 86 + 0.1 * 100 * 0.93, cy + 0.1 * 100 * 0.37), 200u); // head shell
    EXPECT_EQ(c.alpha(cx + 50, cy + 60), 0u);
    // No deck colour: both decks paint the same arm.
    EXPECT_EQ(paint(ui::SpriteKind::Tonearm, 0, 224, 224),
              paint(ui::SpriteKind::Tonearm, 1, 224, 224));
}

TEST_F(Painters, GlowComesFromTheLowerCornerAndIsMirroredForDeckB) {
    Canvas a(200, 200), b(200, 200);
    gfx::set_context(a.cr());
    ui::paint_sprite(ui::SpriteKind::Glow, 0, 200, 200);
    gfx::set_context(b.cr());
    ui::paint_sprite(ui::SpriteKind::Glow, 1, 200, 200);
    gfx::set_context(nullptr);
    // Bright near deck A's bulb (lower left), dark in the far corner.
    EXPECT_GT(a.alpha(40, 160), 100u);
    EXPECT_EQ(a.alpha(195, 5), 0u);
    EXPECT_EQ(a.alpha(190, 190), 0u);
    for (int y : {40, 100, 150, 180})
        for (int x : {20, 60, 100})
            EXPECT_NEAR(double(a.alpha(x, y)), double(b.alpha(199 - x, y)), 3) << x << "," << y;
}

TEST_F(Painters, UnknownKindsPaintNothing) {
    for (int kind : {0, 5, -1}) {
        const std::vector<unsigned char> px = paint(kind, 0, 40, 40);
        EXPECT_EQ(std::count(px.begin(), px.end(), 0), long(px.size())) << kind;
    }
}

TEST_F(Painters, GlyphIsWhiteAndLogoFillsItsBox) {
    {
        Canvas c(30, 24, 2);
        ui::paint_glyph("8", 15, gfx::text_width("0", 15, true), 24, true);
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        ASSERT_TRUE(c.inked_bounds(&x0, &y0, &x1, &y1));
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                const uint32_t p = c.px(x, y);
                const uint32_t a = p >> 24;
                // Premultiplied white: every channel equals alpha.
                ASSERT_EQ((p >> 16) & 0xFF, a);
                ASSERT_EQ(p & 0xFF, a);
            }
        EXPECT_NEAR((y0 + y1) / 2.0, 24, 6); // centred in the 24-unit box (48 px)
    }
    {
        Canvas c(80, 80);
        ui::paint_logo(64);
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        ASSERT_TRUE(c.inked_bounds(&x0, &y0, &x1, &y1));
        EXPECT_GE(x0, 0);
        EXPECT_LE(x1, 63);
        EXPECT_LE(y1, 63);
        EXPECT_GT(x1 - x0, 40);
    }
}

} // namespace
