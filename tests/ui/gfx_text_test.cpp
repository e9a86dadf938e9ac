// Text and images of the drawing layer: ellipsis, alignment and wrapping
// checked against measured widths and the recording hook, never against
// exact glyph pixels; pictures from PNG bytes in memory.
#include "support/ui_canvas.h"
#include "ui/data/i18n_data.h"
#include "ui/data/icon_data.h"
#include "ui/gfx.h"
#include "ui/gfx_internal.h"
#include "ui/i18n.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using testsupport::Canvas;

constexpr uint32_t kWhite = 0xFFFFFFFF;
// Long enough to overflow the narrow boxes below, with spaces at which it can wrap.
const std::string kLong = "The quick brown fox jumps over the lazy dog";

// The check must stay off in this program whatever the caller's environment.
const bool g_no_check = (unsetenv("KRVL_TEXTCHECK"), true);

// Fixture that collects each record the draw hook delivers, so tests can check position, size,
// clip and language of a layout without depending on glyph shapes. The measuring context from
// gfx::init lasts from SetUp to TearDown; a test that shuts it down to see the effect makes a new
// one itself if it needs to measure again.
class GfxText : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before init so that each test starts in English, whatever language an earlier test
        // chose; the measuring context takes up the language in force.
        i18n::set_language("en");
        ASSERT_TRUE(gfx::init(nullptr));
        // A lambda without captures converts to a plain function pointer, so the fixture travels
        // through the void pointer and is cast back inside.
        gfx::set_draw_hook([](const gfx::DrawRecord& r,
                              void* self) { static_cast<GfxText*>(self)->records.push_back(r); },
                           this);
    }
    void TearDown() override {
        // The hook holds a pointer to this fixture, which is destroyed after the test, so it has
        // to be removed before anything else could draw.
        gfx::set_draw_hook(nullptr, nullptr);
        gfx::shutdown();
    }
    // The reference points into a vector that grows with each drawing call, so it may dangle after
    // the next one. Tests that compare with a later drawing copy the record first. With no records
    // it reports a failure and returns a default record, because back() on an empty vector is
    // undefined.
    const gfx::DrawRecord& last() {
        static const gfx::DrawRecord none;
        if (records.empty()) {
            ADD_FAILURE() << "nothing recorded";
            return none;
        }
        return records.back();
    }
    std::vector<gfx::DrawRecord> records;
};

TEST_F(GfxText, EllipsisOnlyWhenMoreThanOneAndAHalfUnitsTooWide) {
    Canvas c(600, 60);
    // The width depends on the installed fonts, so it is measured and the boxes are derived from
    // it.
    const float tw = gfx::text_width(kLong, 14, false);
    // More than 100 units makes even the half-width box wider than 50, so it is judged by the
    // strict fit check below and not by the looser one for tiny boxes.
    ASSERT_GT(tw, 100);
    struct Case {
        float box_w;
        bool ellipsized;
    };
    // clang-format off
    const Case cases[] = {
        {tw + 20,   false},
        {tw,        false},
        {tw - 1,    false},
        {tw - 1.5f, false}, // exactly 1.5 too wide: kept whole
        {tw - 2,    true},
        {tw / 2,    true},
        {9,         true},
        {8,         false}, // boxes of 8 units or less never ellipsize
        {3,         false},
    };
    // clang-format on
    for (const Case& k : cases) {
        // Old records go first, so the size check proves that this one call laid out exactly one
        // text.
        records.clear();
        gfx::text({10, 10, k.box_w, 20}, kLong, 14, kWhite, gfx::Align::Left, false, true);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(last().ellipsized, k.ellipsized) << "box " << k.box_w << " text " << tw;
        // In the 9-unit box the ellipsis itself may be wider than the box, so there the text only
        // has to be shorter than the whole. Wider boxes must really contain the result.
        if (k.ellipsized && k.box_w > 30)
            EXPECT_LE(last().w, std::ceil(k.box_w)) << "ellipsized text fits its box";
        else if (k.ellipsized)
            EXPECT_LT(last().w, int(tw)) << "shortened as far as the ellipsis allows";
        else
            EXPECT_EQ(last().w, int(tw)) << "whole text laid out";
    }
}

TEST_F(GfxText, AlignmentAndVerticalPlacementFollowTheMeasuredSize) {
    Canvas c(400, 100);
    const gfx::Rect box{50, 20, 200, 40};
    // The last argument turns on vertical centring. With false the line box starts at box.y; with
    // true, as in the calls below, the spare height is split evenly above and below.
    gfx::text(box, "Deck A", 16, kWhite, gfx::Align::Left, false, false);
    // A copy, since the next drawing may move the records. Its width and height serve as the
    // measured size for the positions below; they hold for the other alignments because text, size
    // and weight stay the same.
    const auto left = last();
    EXPECT_DOUBLE_EQ(left.x, 50);
    EXPECT_DOUBLE_EQ(left.y, 20) << "top of the line box at box.y";
    ASSERT_GT(left.w, 0);

    gfx::text(box, "Deck A", 16, kWhite, gfx::Align::Center, false, true);
    // Half the spare width goes to the left: a text 60 wide would start at 50 + (200 - 60) * 0.5 =
    // 120.
    EXPECT_DOUBLE_EQ(last().x, 50 + (200 - left.w) * 0.5);
    EXPECT_DOUBLE_EQ(last().y, 20 + (40 - left.h) * 0.5);

    gfx::text(box, "Deck A", 16, kWhite, gfx::Align::Right, false, true);
    // The right edge is 50 + 200 = 250, and the text ends there.
    EXPECT_DOUBLE_EQ(last().x, 250 - left.w);

    gfx::text(box, "Deck A", 16, kWhite, static_cast<gfx::Align>(7), false, true);
    EXPECT_DOUBLE_EQ(last().x, 50) << "unknown alignment acts as left";
}

TEST_F(GfxText, OverhangingRightAlignedTextIsCutTwoUnitsLeftOfItsBox) {
    Canvas c(300, 60);
    // At 8 units the text is kept whole, and with right alignment the excess runs out to the left,
    // over whatever a caller has placed there. The clip is what limits it.
    const gfx::Rect box{150, 20, 8, 20}; // too narrow to ellipsize
    gfx::text(box, "WWWWWWWW", 14, kWhite, gfx::Align::Right, false, true);
    const auto r = last();
    ASSERT_LT(r.x, box.x - 20) << "starts far left of the box";
    // The clip leaves 2 units of slack on either side, here x from 148 to 160, and a whole box
    // height above and below, here y from 0 to 60, so tall glyphs are not cut.
    EXPECT_FLOAT_EQ(r.clip.x, box.x - 2);
    EXPECT_FLOAT_EQ(r.clip.w, box.w + 4);
    EXPECT_FLOAT_EQ(r.clip.y, box.y - box.h);
    EXPECT_FLOAT_EQ(r.clip.h, 3 * box.h);
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    ASSERT_TRUE(c.inked_bounds(&x0, &y0, &x1, &y1));
    EXPECT_GE(x0, int(box.x) - 2) << "nothing inked left of the clip";
    EXPECT_LE(x1, int(box.x + box.w) + 2);
}

TEST_F(GfxText, FontDescriptionsAreSharedPerHundredthOfAUnit) {
    // The cache may already hold entries made by earlier calls, so only the growth is compared.
    const size_t n0 = gfx::font_cache_size();
    gfx::text_width("x", 12.004f, false);
    // Sizes are cut down to hundredths, not rounded: 12.004 and 12.009 both fall under 12.00.
    // Rounding would move the second to 12.01 and add another entry.
    gfx::text_width("x", 12.009f, false);
    EXPECT_EQ(gfx::font_cache_size(), n0 + 1);
    gfx::text_width("x", 12.01f, false);
    EXPECT_EQ(gfx::font_cache_size(), n0 + 2);
    gfx::text_width("x", 12.01f, true);
    EXPECT_EQ(gfx::font_cache_size(), n0 + 3) << "bold has its own description";
}

TEST_F(GfxText, FitCharsNeverSplitsAUtf8Character) {
    // The string is 3 bytes long and has character boundaries at 0, 1 and 3. A result of 2 would
    // cut through the second character.
    const std::string s = "a\xC3\xA9"; // a, e-acute (two bytes)
    const float whole = gfx::text_width(s, 14, false);
    const float a = gfx::text_width("a", 14, false);
    ASSERT_GT(whole, a);
    EXPECT_EQ(gfx::fit_chars(s, 14, whole + 10), 3u);
    EXPECT_EQ(gfx::fit_chars(s, 14, whole), 3u);
    EXPECT_EQ(gfx::fit_chars(s, 14, whole - 1), 1u) << "drops the whole e-acute";
    EXPECT_EQ(gfx::fit_chars(s, 14, a), 1u);
    EXPECT_EQ(gfx::fit_chars(s, 14, a - 1), 0u);
    EXPECT_EQ(gfx::fit_chars("", 14, 100), 0u);
    // Widths in half-unit steps, from nothing to beyond the whole text, look for one at which the
    // forbidden count of 2 appears.
    for (float w = 0; w < whole + 2; w += 0.5f)
        EXPECT_NE(gfx::fit_chars(s, 14, w), 2u) << w;
    // Three-byte characters too.
    const std::string cjk = "\xE6\x97\xA5\xE6\x9C\xAC"; // two CJK characters
    // One unit too narrow for both characters, so 6 bytes cannot fit. Whether one still does
    // depends on the font, hence 3 or 0, but nothing between.
    const size_t n = gfx::fit_chars(cjk, 14, gfx::text_width(cjk, 14, false) - 1);
    EXPECT_TRUE(n == 0 || n == 3) << n;
}

TEST_F(GfxText, WrappedTextIsClippedToItsBoxButReportsItsFullHeight) {
    Canvas c(300, 200);
    // The height of one line is the yardstick for all the others, so the test does not rely on
    // particular font metrics.
    const float one = gfx::wrapped_height("one", 14, 200);
    ASSERT_GT(one, 0);
    const std::string three = "one\ntwo\nthree";
    const float full = gfx::wrapped_height(three, 14, 200);
    EXPECT_GT(full, 2.5f * one) << "line breaks start new lines";
    // Room for two of the three lines: the third has to be cut from the drawing yet still count in
    // the returned height, which lets a caller notice the overflow.
    const gfx::Rect box{20, 20, 200, 2 * one};
    const float h = gfx::text_wrapped(box, three, 14, kWhite, gfx::Align::Left);
    EXPECT_FLOAT_EQ(h, full);
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    ASSERT_TRUE(c.inked_bounds(&x0, &y0, &x1, &y1));
    EXPECT_GE(y0, 20);
    EXPECT_LT(y1, 20 + int(2 * one)) << "nothing below the box";
    EXPECT_GE(x0, 20);

    // Words wrap at the width; a word longer than the width breaks inside.
    EXPECT_GT(gfx::wrapped_height(kLong, 14, 80), 2 * one);
    EXPECT_FLOAT_EQ(gfx::wrapped_height(kLong, 14, 2000), one);
    // Forty letters without a space offer no word boundary, so going beyond two lines requires
    // breaks inside the word.
    EXPECT_GT(gfx::wrapped_height(std::string(40, 'm'), 14, 60), 2 * one);
    // An empty text takes no height at all, not that of one blank line.
    EXPECT_EQ(gfx::wrapped_height("", 14, 100), 0);
}

TEST_F(GfxText, WrappedParagraphAlignment) {
    Canvas c(300, 100);
    const gfx::Rect box{0, 0, 300, 100};
    int lx0 = 0, ly0 = 0, lx1 = 0, ly1 = 0, rx0 = 0, ry0 = 0, rx1 = 0, ry1 = 0;
    gfx::text_wrapped(box, "short", 14, kWhite, gfx::Align::Left);
    ASSERT_TRUE(c.inked_bounds(&lx0, &ly0, &lx1, &ly1));
    // Without the clear, the second bounds would include the left-aligned word and rx0 would be
    // wrong.
    gfx::clear(0);
    gfx::text_wrapped(box, "short", 14, kWhite, gfx::Align::Right);
    ASSERT_TRUE(c.inked_bounds(&rx0, &ry0, &rx1, &ry1));
    // The box is 300 wide, so each short word must lie wholly in its own half, on either side of
    // 150.
    EXPECT_LT(lx1, 150);
    EXPECT_GT(rx0, 150);
}

TEST_F(GfxText, InkBoxOfATextAndOfNothing) {
    // An empty text still yields a position: the left edge and the vertical middle of the box, 20
    // + 30 / 2 = 35, with no size.
    const gfx::Rect none = gfx::text_ink({10, 20, 100, 30}, "", 12, false);
    EXPECT_FLOAT_EQ(none.x, 10);
    EXPECT_FLOAT_EQ(none.y, 35);
    EXPECT_FLOAT_EQ(none.w, 0);
    EXPECT_FLOAT_EQ(none.h, 0);
    const gfx::Rect ink = gfx::text_ink({10, 20, 100, 30}, "Ag", 12, false);
    EXPECT_GT(ink.w, 0);
    EXPECT_GT(ink.h, 0);
    EXPECT_GE(ink.x, 10);
    // Glyph ink may reach slightly past the advance width, hence the 2 units of slack.
    EXPECT_LT(ink.x + ink.w, 10 + gfx::text_width("Ag", 12, false) + 2);
    EXPECT_GT(ink.y, 20);
    EXPECT_LT(ink.y + ink.h, 50);
    // The ink box matches where text() puts its pixels.
    Canvas c(200, 100);
    // Left-aligned and vertically centred, the placement that text_ink assumes; with other
    // arguments the two boxes would not agree.
    gfx::text({10, 20, 100, 30}, "Ag", 12, kWhite, gfx::Align::Left, false, true);
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    ASSERT_TRUE(c.inked_bounds(&x0, &y0, &x1, &y1));
    EXPECT_NEAR(x0, ink.x, 1.5);
    EXPECT_NEAR(y0, ink.y, 1.5);
    // x1 is the last inked pixel, so its right edge is x1 + 1. The tolerance of 1.5 absorbs
    // antialiased borders.
    EXPECT_NEAR(x1 + 1, ink.x + ink.w, 1.5);
    EXPECT_NEAR(y1 + 1, ink.y + ink.h, 1.5);
}

TEST_F(GfxText, VerticalLabelTurnsAQuarterAboutTheBoxCentre) {
    Canvas c(60, 200);
    const gfx::Rect box{10, 20, 40, 160};
    gfx::text_vertical(box, "DECK", 16, kWhite, true);
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    ASSERT_TRUE(c.inked_bounds(&x0, &y0, &x1, &y1));
    EXPECT_GT(y1 - y0, 2 * (x1 - x0)) << "runs along the height";
    // The box centre is at y = 20 + 160 / 2 = 100 and x = 10 + 40 / 2 = 30; the ink has to stay
    // centred there after the turn.
    EXPECT_NEAR((y0 + y1) / 2.0, 100, 4);
    EXPECT_NEAR((x0 + x1) / 2.0, 30, 4);
    // Letter-spacing widens it beyond the plain bold width.
    EXPECT_GT(y1 - y0, gfx::text_width("DECK", 16, true));
    const auto up = c.snapshot();
    gfx::clear(0);
    // The final flag picks the direction of the turn. Only a difference between the two is
    // checked, not which way each one reads.
    gfx::text_vertical(box, "DECK", 16, kWhite, false);
    EXPECT_NE(c.snapshot(), up) << "the two directions differ";
}

TEST_F(GfxText, VerticalLabelKeepsJoiningScriptsJoined) {
    // Letter-spacing would tear Arabic words into isolated letters: joining
    // scripts are laid out at their plain bold width, others spaced wider.
    struct Case {
        const char* text;
        bool spaced;
    };
    const Case cases[] = {{"DECK 1", true}, {"ДЕКА 1", true}, {"\xd8\xaf\xd9\x8a\xd9\x83 1", false},
                          {"\xe5\x94\xb1\xe7\x9b\xa4 1", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        // A fresh canvas for each case; the records belong to the fixture, so they are cleared
        // separately.
        Canvas c(60, 300);
        records.clear();
        gfx::text_vertical({10, 20, 40, 260}, k.text, 16, kWhite, true);
        ASSERT_EQ(records.size(), 1u);
        const float plain = gfx::text_width(k.text, 16, true);
        // Spaced labels must exceed the plain bold width by more than 8, the others match it
        // within 1.5. The gap between the limits keeps rounding from passing one kind off as the
        // other.
        if (k.spaced)
            EXPECT_GT(records[0].w, plain + 8);
        else
            EXPECT_NEAR(records[0].w, plain, 1.5);
    }
}

TEST_F(GfxText, MeasuringWorksWithoutTargetAndStopsAfterShutdown) {
    // With the target gone, the measuring context made by init is all that is left to measure
    // with.
    gfx::set_context(nullptr);
    const float w = gfx::text_width("Master", 12, false);
    EXPECT_GT(w, 0);
    EXPECT_EQ(gfx::text_width("", 12, false), 0);
    gfx::shutdown();
    EXPECT_EQ(gfx::text_width("Master", 12, false), 0);
    EXPECT_EQ(gfx::wrapped_height("Master", 12, 100), 0);
    // With no measuring context each width is 0, which fits in the 1 unit offered, so the full
    // length of 6 bytes comes back.
    EXPECT_EQ(gfx::fit_chars("Master", 12, 1), 6u) << "measures zero, so all fits";
    const gfx::Rect ink = gfx::text_ink({0, 0, 10, 10}, "Master", 12, false);
    EXPECT_EQ(ink.w, 0);
    // The result matches that of an empty text: no size, at the middle of the box, 10 / 2 = 5.
    EXPECT_FLOAT_EQ(ink.y, 5);
    ASSERT_TRUE(gfx::init(nullptr));
    // Measuring recovers after a shutdown and a new init, and gives the same width as before.
    EXPECT_FLOAT_EQ(gfx::text_width("Master", 12, false), w);
}

TEST_F(GfxText, WithoutMeasuringContextATargetStillMeasuresNothing) {
    // Ends the context SetUp made, so the canvas below is the only cairo context the layer has.
    gfx::shutdown();
    Canvas c(200, 60); // a target, but no measuring context
    EXPECT_EQ(gfx::text_width("Master", 12, false), 0);
    EXPECT_EQ(gfx::fit_chars("Master", 12, 1), 6u);
    const gfx::Rect ink = gfx::text_ink({0, 0, 10, 10}, "Master", 12, false);
    EXPECT_EQ(ink.w, 0);
    EXPECT_FLOAT_EQ(ink.y, 5);
    // Drawing needs only the target.
    gfx::text({10, 10, 180, 40}, "Master", 12, kWhite, gfx::Align::Left, false, true);
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    EXPECT_TRUE(c.inked_bounds(&x0, &y0, &x1, &y1));
    ASSERT_TRUE(gfx::init(nullptr));
    EXPECT_GT(gfx::text_width("Master", 12, false), 0) << "measured on the target again";
}

TEST_F(GfxText, LayoutsCarryTheInterfaceLanguageWithoutBeingTold) {
    Canvas c(200, 40);
    for (const char* code : {"ja", "zh_TW", "ar", "en"}) {
        i18n::set_language(code);
        // Pango normalises language tags, turning zh_TW into zh-tw, so the expected value goes
        // through the same conversion instead of being compared with the raw code.
        const std::string want = pango_language_to_string(pango_language_from_string(code));
        gfx::text({0, 0, 200, 40}, "Deck", 12, kWhite, gfx::Align::Left, false, true);
        EXPECT_EQ(last().lang, want) << code;
        gfx::text_wrapped({0, 0, 200, 40}, "Deck", 12, kWhite, gfx::Align::Left);
        EXPECT_EQ(last().lang, want) << code;
        // The measuring context is separate from the drawing target, so its language is checked on
        // its own, after a measurement made in the new language.
        gfx::text_width("Deck", 12, false);
        EXPECT_EQ(gfx::measure_language(), want) << code;
    }
    // A measuring context made after the choice gets it too.
    i18n::set_language("ko");
    gfx::text({0, 0, 200, 40}, "Deck", 12, kWhite, gfx::Align::Left, false, true);
    // The context is discarded and rebuilt while Korean is already chosen, so the new one has to
    // pick the language up by itself, with no later change to prompt it.
    gfx::shutdown();
    ASSERT_TRUE(gfx::init(nullptr));
    EXPECT_EQ(gfx::measure_language(), "ko");
    // The language is shared by the whole program, so it is set back for the code that runs next.
    i18n::set_language("en");
}

TEST_F(GfxText, EveryLanguageHasFontsForItsNameAndTexts) {
    // Unknown glyphs would show as empty boxes; the installed fonts must cover
    // every script of every table.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 4);
    cairo_t* cr = cairo_create(s);
    PangoFontDescription* d = pango_font_description_from_string("Sans 14");
    for (const i18n::Language& lang : i18n::languages()) {
        i18n::set_language(lang.code);
        PangoLayout* layout = pango_cairo_create_layout(cr);
        pango_context_set_language(pango_layout_get_context(layout),
                                   pango_language_from_string(lang.code.c_str()));
        // The language was changed on the context behind the layout's back; this call makes the
        // layout drop whatever it had worked out for the earlier one.
        pango_layout_context_changed(layout);
        pango_layout_set_font_description(layout, d);
        std::string all = lang.name;
        // The name and all texts of a language go into one layout, separated by line breaks, so a
        // single count of unknown glyphs covers the whole table.
        for (size_t k = 0; k < i18n_data::KEY_COUNT; ++k)
            all += std::string("\n") + i18n::T(i18n_data::KEYS[k]);
        pango_layout_set_text(layout, all.c_str(), -1);
        EXPECT_EQ(pango_layout_get_unknown_glyphs_count(layout), 0) << lang.code;
        // Each language gets its own layout, so each is released inside the loop; the font
        // description, surface and context are shared and freed after it.
        g_object_unref(layout);
    }
    pango_font_description_free(d);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    i18n::set_language("en");
}

TEST_F(GfxText, LayoutCheckIsOffWithoutTheVariable) {
    EXPECT_FALSE(gfx::check_on());
    Canvas c(100, 40);
    // Goes through the check's entry points, with a text that does get shortened, to show that
    // none of them turns the check on or needs it to be on.
    gfx::check_layer(true);
    gfx::text({0, 0, 20, 20}, kLong, 14, kWhite, gfx::Align::Left, false, true); // ellipsized
    gfx::check_line("nothing to write to");
    gfx::check_layer(false);
    EXPECT_FALSE(gfx::check_on());
}

// A w x h PNG of one colour, encoded in memory.
std::vector<unsigned char> solid_png(int w, int h, uint32_t colour) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    // The colour is split into bytes and scaled to 0 .. 1. Cairo expects straight alpha here and
    // premultiplies by itself.
    cairo_set_source_rgba(cr, ((colour >> 16) & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0,
                          (colour & 0xFF) / 255.0, (colour >> 24) / 255.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    std::vector<unsigned char> out;
    // Cairo hands over the encoded file in pieces, so the callback appends each one; the vector
    // reaches it through the closure pointer.
    cairo_surface_write_to_png_stream(
        s,
        [](void* v, const unsigned char* data, unsigned int n) {
            auto* o = static_cast<std::vector<unsigned char>*>(v);
            o->insert(o->end(), data, data + n);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    cairo_surface_destroy(s);
    return out;
}

TEST_F(GfxText, PictureFillsItsRectangleAndIsDecodedOnce) {
    const std::vector<unsigned char> png = solid_png(4, 4, 0xFFFF0000);
    Canvas c(100, 60);
    // The decode count is a running total for the program, so the checks compare with this
    // starting value.
    const size_t d0 = gfx::image_decode_count();
    // A 4 x 4 picture is stretched to 40 x 20. The probes at (16, 14) and (44, 26) lie towards
    // opposite corners of the area from (10, 10) to (50, 30), so a picture kept square would miss
    // at least one.
    gfx::image_png(png.data(), png.size(), {10, 10, 40, 20}); // aspect not kept
    EXPECT_EQ(gfx::image_decode_count(), d0 + 1);
    EXPECT_EQ(c.at(30, 20), 0xFFFF0000u);
    EXPECT_EQ(c.at(16, 14), 0xFFFF0000u);
    EXPECT_EQ(c.at(44, 26), 0xFFFF0000u);
    EXPECT_EQ(c.at(30, 35), 0u);
    EXPECT_EQ(c.at(55, 20), 0u);
    EXPECT_EQ(c.at(5, 5), 0u);
    // Same bytes at the same address in another place: the decoded picture is reused. Because the
    // address is the key, an array should keep its place and contents for as long as it may be
    // drawn.
    gfx::image_png(png.data(), png.size(), {60, 10, 20, 20});
    EXPECT_EQ(gfx::image_decode_count(), d0 + 1) << "cached by address";
    EXPECT_EQ(c.at(70, 20), 0xFFFF0000u);

    // Both arrays are alive at once, so this one has an address of its own and cannot be served
    // from the first one's entry. An unchanged count therefore shows that no decoding was tried.
    const std::vector<unsigned char> other = solid_png(2, 2, 0xFF0000FF);
    const auto before = c.snapshot();
    gfx::image_png(other.data(), other.size(), {0, 0, 0, 20});
    gfx::image_png(other.data(), other.size(), {0, 0, 20, -1});
    EXPECT_EQ(gfx::image_decode_count(), d0 + 1) << "an empty destination does not decode";
    EXPECT_EQ(c.snapshot(), before);
}

TEST_F(GfxText, BadOrTruncatedPngDrawsNothingAndIsNotRetried) {
    const std::vector<unsigned char> good = solid_png(8, 8, 0xFF00FF00);
    std::vector<unsigned char> garbage = {'n', 'o', 't', ' ', 'p', 'n', 'g', 0, 1, 2};
    std::vector<unsigned char> truncated(good.begin(), good.begin() + good.size() / 2);
    std::vector<unsigned char> corrupt = good;
    // The 8-byte signature and the 25-byte header chunk, 33 bytes in all, stay intact, as does the
    // closing chunk of 12 bytes. The data passes for a PNG at first and fails only further in.
    for (size_t i = 40; i < corrupt.size() - 12; ++i)
        corrupt[i] ^= 0x5A; // image data and checksums destroyed
    Canvas c(50, 50);
    gfx::fill_rect({0, 0, 50, 50}, 0xFF101010);
    const auto before = c.snapshot();
    for (const auto* bad : {&garbage, &truncated, &corrupt}) {
        const size_t d0 = gfx::image_decode_count();
        gfx::image_png(bad->data(), bad->size(), {0, 0, 50, 50});
        // The second call with the same array must be answered from the remembered failure: the
        // count rises by one for the pair, not by two.
        gfx::image_png(bad->data(), bad->size(), {0, 0, 50, 50});
        EXPECT_EQ(c.snapshot(), before);
        EXPECT_EQ(gfx::image_decode_count(), d0 + 1) << "a bad array is not retried";
    }
    // A null pointer with a nonzero size must also draw nothing, so the size alone cannot serve as
    // the test for missing data.
    gfx::image_png(nullptr, 100, {0, 0, 50, 50});
    EXPECT_EQ(c.snapshot(), before);
    EXPECT_EQ(cairo_status(c.cr()), CAIRO_STATUS_SUCCESS);
}

TEST_F(GfxText, EmbeddedIconIsA128SquarePicture) {
    ASSERT_GT(icon_data::kPngSize, 8u);
    EXPECT_EQ(sizeof icon_data::kPng, icon_data::kPngSize);
    // 64 units at 2 pixels each make 128 device pixels, so a 128-pixel icon is shown at its own
    // size, without scaling that could blur the corner probe.
    Canvas c(64, 64, 2.0);
    gfx::image_png(icon_data::kPng, icon_data::kPngSize, {0, 0, 64, 64});
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(last().op, gfx::DrawOp::Image);
    EXPECT_EQ(last().w, 128);
    EXPECT_EQ(last().h, 128);
    EXPECT_EQ(c.alpha(32, 32), 255u) << "opaque in the middle";
    EXPECT_EQ(c.alpha(0.2, 0.2), 0u) << "rounded corner is transparent";
}

} // namespace
