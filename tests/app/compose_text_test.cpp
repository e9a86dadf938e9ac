// Glyph runs on screen: a composed frame shows each run of the live view
// exactly as the drawing layer draws the same text, moved as a whole, at the
// smallest window (0.733 device pixels per unit), at 1 and at 2; also where
// a run's origin falls near the middle between two pixels. Drawn with SDL's
// software renderer on its offscreen video driver.
#include "app/app_sdl_internal.h"
#include "support/gui_layout.h"
#include "support/live_fixture.h"
#include "support/shell_window.h"

#include <SDL.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Ink per pixel of a w x h picture, 0..255.
struct Ink {
    int w = 0, h = 0;
    std::vector<int> v;
    int at(int x, int y) const { return x < 0 || y < 0 || x >= w || y >= h ? 0 : v[y * w + x]; }
    // Bounding box of the pixels above a threshold; false when none.
    bool box(int* x0, int* y0, int* x1, int* y1) const {
        *x0 = w, *y0 = h, *x1 = -1, *y1 = -1;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (at(x, y) > 40) {
                    *x0 = std::min(*x0, x), *x1 = std::max(*x1, x);
                    *y0 = std::min(*y0, y), *y1 = std::max(*y1, y);
                }
        return *x1 >= 0;
    }
};

// Pixels of b that differ from a by more than a little, with b's ink box laid
// onto a's; -1 when either holds no ink or the boxes differ in size.
int mismatches(const Ink& a, const Ink& b) {
    int ax0, ay0, ax1, ay1, bx0, by0, bx1, by1;
    if (!a.box(&ax0, &ay0, &ax1, &ay1) || !b.box(&bx0, &by0, &bx1, &by1))
        return -1;
    if (ax1 - ax0 != bx1 - bx0 || ay1 - ay0 != by1 - by0)
        return -1;
    int bad = 0;
    for (int y = ay0 - 2; y <= ay1 + 2; ++y)
        for (int x = ax0 - 2; x <= ax1 + 2; ++x)
            bad += std::abs(a.at(x, y) - b.at(x - ax0 + bx0, y - ay0 + by0)) > 12;
    return bad;
}

class ComposeText : public live_fx::LiveTest {
  protected:
    void SetUp() override {
        live_fx::LiveTest::SetUp();
        ASSERT_TRUE(testsupport::start_offscreen_video()) << SDL_GetError();
    }
    void TearDown() override {
        testsupport::close_shell_window();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        live_fx::LiveTest::TearDown();
    }

    static bool open_window(int w, int h) {
        if (!testsupport::open_shell_window(w, h))
            return false;
        shell::update_scale();
        gui::lay_out(w, h);
        return true;
    }

    // The frame's ink in the device rectangle [x0, x1) x [y0, y1), scaled so
    // that the colour c counts as full ink.
    static Ink frame_ink(int x0, int y0, int x1, int y1, uint32_t c) {
        Ink ink;
        ink.w = x1 - x0;
        ink.h = y1 - y0;
        std::vector<uint32_t> px(size_t(ink.w) * ink.h);
        const SDL_Rect r{x0, y0, ink.w, ink.h};
        if (SDL_RenderReadPixels(shell::g_ren, &r, SDL_PIXELFORMAT_ARGB8888, px.data(),
                                 ink.w * 4) != 0)
            return Ink{};
        const int full = int(std::max({(c >> 16) & 255, (c >> 8) & 255, c & 255}));
        for (uint32_t p : px) {
            const int m = int(std::max({(p >> 16) & 255, (p >> 8) & 255, p & 255}));
            ink.v.push_back(full > 0 ? m * 255 / full : 0);
        }
        return ink;
    }

    // The drawing layer's own picture of the run's text at scale k, on a
    // whole device pixel.
    static Ink drawn_ink(const ui::TextRun& run, double k) {
        const std::string text = live_fx::text_of(run);
        const float w = 400, h = run.h + 4;
        Ink ink;
        ink.w = int(w * k);
        ink.h = int(h * k);
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, ink.w, ink.h);
        cairo_surface_set_device_scale(s, k, k);
        cairo_t* cr = cairo_create(s);
        gfx::set_context(cr);
        gfx::text({3, 2, w - 6, run.h}, text, run.size, 0xFFFFFFFF, gfx::Align::Left, run.bold,
                  true);
        gfx::set_context(nullptr);
        cairo_destroy(cr);
        cairo_surface_flush(s);
        const unsigned char* d = cairo_image_surface_get_data(s);
        const int stride = cairo_image_surface_get_stride(s);
        for (int y = 0; y < ink.h; ++y)
            for (int x = 0; x < ink.w; ++x) {
                uint32_t p;
                std::memcpy(&p, d + y * stride + 4 * x, 4);
                ink.v.push_back(int(p >> 24)); // the alpha of premultiplied white
            }
        cairo_surface_destroy(s);
        return ink;
    }
};

TEST_F(ComposeText, RunsShowTheDrawingLayersPictureOfTheirText) {
    struct Size {
        int w, h;
    };
    // The smallest window, a few just above it (other places in the pixel
    // grid), the design size and twice that.
    const Size sizes[] = {{1100, 680}, {1101, 681}, {1103, 682}, {1106, 684},
                          {1109, 686}, {1500, 880}, {3000, 1760}};
    for (const Size& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.w << " x " << s.h);
        ASSERT_TRUE(open_window(s.w, s.h));
        const double k = shell::g_k;
        shell::compose();
        const ui::LiveView& v = ui::live_view();
        int runs = 0;
        for (const ui::TextRun& run : v.texts) {
            // The tempo read-outs: drawn with or without a track, alone in
            // their boxes.
            if (live_fx::text_of(run) != "+0.00%")
                continue;
            ++runs;
            const float end = run.x + run.xs.back() + run.advances.back();
            const Ink got =
                frame_ink(int(std::floor(run.x * k)) - 3, int(std::floor(run.y * k)) - 2,
                          int(std::ceil((end + 6) * k)) + 3,
                          int(std::ceil((run.y + run.h) * k)) + 2, run.colour);
            EXPECT_EQ(mismatches(drawn_ink(run, k), got), 0) << "run at " << run.x;
        }
        EXPECT_EQ(runs, 2);
    }
}

} // namespace
