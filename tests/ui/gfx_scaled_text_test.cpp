// Text of the drawing layer on a target whose surface has a device scale
// (the base and overlay layers, glyph pictures): laid out as pango lays it
// out when the scale is on the cairo context, that is with every advance on
// a whole device pixel, so the gaps between letters stay even below a scale
// of 1 ("clicks 120.flac", not "clicks 120.fla c"); wrapped paragraphs as
// pango lays them out at the device pixel size, so their word gaps stay even
// wherever a line starts ("crossfader: load", not "crossfader:load").
#include "support/ui_canvas.h"
#include "ui/gfx.h"
#include "ui/gfx_internal.h"
#include "ui/i18n.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using testsupport::Canvas;

const bool g_no_check = (unsetenv("KRVL_TEXTCHECK"), true);

constexpr int kW = 200, kH = 24; // canvas in units
constexpr float kX = 2, kY = 3;  // where the text's top-left goes

// A layout of text in the drawing layer's font at an absolute size, with the
// language the drawing layer measures in.
PangoLayout* reference_layout(cairo_t* cr, const std::string& text, float size, bool bold) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    const std::string lang = gfx::measure_language();
    if (!lang.empty()) {
        pango_context_set_language(pango_layout_get_context(layout),
                                   pango_language_from_string(lang.c_str()));
        pango_layout_context_changed(layout);
    }
    PangoFontDescription* font = pango_font_description_from_string("Sans");
    pango_font_description_set_weight(font,
                                      bold ? static_cast<PangoWeight>(600) : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    return layout;
}

// Shows the layout in white at the current point and returns the surface's
// pixels; frees the layout, the context and the surface.
std::vector<unsigned char> show_and_take(cairo_surface_t* s, cairo_t* cr, PangoLayout* layout,
                                         int h_px) {
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    pango_cairo_show_layout(cr, layout);
    cairo_surface_flush(s);
    const unsigned char* d = cairo_image_surface_get_data(s);
    std::vector<unsigned char> px(d, d + cairo_image_surface_get_stride(s) * h_px);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return px;
}

// The pixels of text drawn by pango straight onto an unscaled surface of the
// canvas's pixel size, with the scale k on the cairo context.
std::vector<unsigned char> pango_picture(const std::string& text, float size, bool bold, double k,
                                         int w_px, int h_px) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w_px, h_px);
    cairo_t* cr = cairo_create(s);
    cairo_scale(cr, k, k);
    PangoLayout* layout = reference_layout(cr, text, size, bold);
    cairo_move_to(cr, kX, kY);
    return show_and_take(s, cr, layout, h_px);
}

TEST(GfxScaledText, TextOnADeviceScaledTargetIsLaidOutInDevicePixels) {
    i18n::set_language("en");
    ASSERT_TRUE(gfx::init(nullptr));
    struct Case {
        const char* text;
        float size;
        bool bold;
    };
    // A browser row, a deck title, the tempo read-out and a time.
    const Case cases[] = {{"clicks 120.flac", 12, false},
                          {"korvelin-demo-1.mp3", 12, false},
                          {"clicks 120", 14, true},
                          {"+0.00%", 11.5f, true},
                          {"-0:10.0", 15, true}};
    for (double k : {1100.0 / 1500, 1.0, 2.0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.text << " at scale " << k);
            std::vector<unsigned char> drawn;
            int w_px = 0, h_px = 0;
            {
                Canvas canvas(kW, kH, k);
                gfx::text({kX, kY, kW - 2 * kX, kH - kY}, c.text, c.size, 0xFFFFFFFF,
                          gfx::Align::Left, c.bold, false);
                drawn = canvas.snapshot();
                w_px = canvas.width_px();
                h_px = canvas.height_px();
            }
            const std::vector<unsigned char> want =
                pango_picture(c.text, c.size, c.bold, k, w_px, h_px);
            ASSERT_EQ(drawn.size(), want.size());
            size_t differ = 0;
            for (size_t i = 0; i < drawn.size(); ++i)
                differ += drawn[i] != want[i];
            EXPECT_EQ(differ, 0u);
        }
    }
    gfx::shutdown();
}

// The pixels of a paragraph drawn by pango straight onto an unscaled surface
// at the device pixel size: font, box and wrap width times k.
std::vector<unsigned char> pango_paragraph(const std::string& text, float size,
                                           const gfx::Rect& box, PangoAlignment align, double k,
                                           int w_px, int h_px) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w_px, h_px);
    cairo_t* cr = cairo_create(s);
    cairo_rectangle(cr, box.x * k, box.y * k, box.w * k, box.h * k);
    cairo_clip(cr);
    PangoLayout* layout = reference_layout(cr, text, static_cast<float>(size * k), false);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_width(layout, static_cast<int>(static_cast<float>(box.w * k) * PANGO_SCALE));
    pango_layout_set_alignment(layout, align);
    cairo_move_to(cr, box.x * k, box.y * k);
    return show_and_take(s, cr, layout, h_px);
}

TEST(GfxScaledText, WrappedTextIsLaidOutAtTheDevicePixelSize) {
    i18n::set_language("en");
    ASSERT_TRUE(gfx::init(nullptr));
    const std::string tagline =
        "Two decks, a mixer and a crossfader: load tracks, match the tempo and mix.";
    struct Case {
        const char* what;
        std::string text;
        float size;
        gfx::Rect box;
        gfx::Align align;
        PangoAlignment pango_align;
    };
    const Case cases[] = {
        // Where the about page of a 1100 x 680 window puts its tagline.
        {"about tagline", tagline, 12, {480, 385, 540, 21}, gfx::Align::Center, PANGO_ALIGN_CENTER},
        {"two centred lines",
         tagline,
         12,
         {3, 40.5f, 301, 40},
         gfx::Align::Center,
         PANGO_ALIGN_CENTER},
        {"message with a line break",
         "The file clicks 120.flac could not be read.\nIt was left out.",
         12,
         {7.25f, 90, 390, 40},
         gfx::Align::Left,
         PANGO_ALIGN_LEFT},
        {"right-aligned small text",
         "Without any warranty; see the licences for the details.",
         10.5f,
         {11, 140, 333, 30},
         gfx::Align::Right,
         PANGO_ALIGN_RIGHT},
    };
    constexpr int kCanvasW = 1040, kCanvasH = 420;
    for (double k : {double(1100.0f / 1500.0f), 1.0, 2.0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << " at scale " << k);
            std::vector<unsigned char> drawn;
            int w_px = 0, h_px = 0;
            {
                Canvas canvas(kCanvasW, kCanvasH, k);
                EXPECT_GT(gfx::text_wrapped(c.box, c.text, c.size, 0xFFFFFFFF, c.align), 0);
                drawn = canvas.snapshot();
                w_px = canvas.width_px();
                h_px = canvas.height_px();
            }
            const std::vector<unsigned char> want =
                pango_paragraph(c.text, c.size, c.box, c.pango_align, k, w_px, h_px);
            ASSERT_EQ(drawn.size(), want.size());
            size_t differ = 0;
            for (size_t i = 0; i < drawn.size(); ++i)
                differ += drawn[i] != want[i];
            EXPECT_EQ(differ, 0u);
        }
    }
    gfx::shutdown();
}

} // namespace
