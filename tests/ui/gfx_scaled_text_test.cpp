// Text of the drawing layer on a target whose surface has a device scale
// (the base and overlay layers, glyph pictures): laid out as pango lays it
// out when the scale is on the cairo context, that is with every advance on
// a whole device pixel, so the gaps between letters stay even below a scale
// of 1 ("clicks 120.flac", not "clicks 120.fla c").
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

// The pixels of text drawn by pango straight onto an unscaled surface of the
// canvas's pixel size, with the scale k on the cairo context.
std::vector<unsigned char> pango_picture(const std::string& text, float size, bool bold, double k,
                                         int w_px, int h_px) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w_px, h_px);
    cairo_t* cr = cairo_create(s);
    cairo_scale(cr, k, k);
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
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_move_to(cr, kX, kY);
    pango_cairo_show_layout(cr, layout);
    cairo_surface_flush(s);
    const unsigned char* d = cairo_image_surface_get_data(s);
    std::vector<unsigned char> px(d, d + cairo_image_surface_get_stride(s) * h_px);
    pango_font_description_free(font);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return px;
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

} // namespace
