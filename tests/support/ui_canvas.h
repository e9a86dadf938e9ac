// A headless drawing target for the drawing-layer tests: a cairo ARGB32 image
// surface with a device scale (device pixels per UI unit), handed to gfx as
// its target, and pixel probes in UI units.
#pragma once

#include "ui/gfx.h"

#include <cairo.h>

#include <cstdint>
#include <cstring>
#include <vector>

// Fontconfig keeps pattern caches behind Pango's process-wide font map that it
// never frees; under the leak checker they would fail every drawing test.
// Weak, so a test program that includes this header twice (or defines its
// own list) still links.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace testsupport {

class Canvas {
  public:
    // A w x h UI-unit canvas at `scale` pixels per unit, transparent, set as
    // the gfx target.
    Canvas(int w, int h, double scale = 1.0) : scale_(scale) {
        surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w * scale),
                                              static_cast<int>(h * scale));
        cairo_surface_set_device_scale(surface_, scale, scale);
        cr_ = cairo_create(surface_);
        gfx::set_context(cr_);
    }
    ~Canvas() {
        gfx::set_context(nullptr);
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    cairo_t* cr() const { return cr_; }
    int width_px() const { return cairo_image_surface_get_width(surface_); }
    int height_px() const { return cairo_image_surface_get_height(surface_); }

    // Premultiplied ARGB of the device pixel under UI point (x, y); 0 outside.
    uint32_t at(double x, double y) const { return px(int(x * scale_), int(y * scale_)); }
    uint32_t px(int x, int y) const {
        cairo_surface_flush(surface_);
        if (x < 0 || y < 0 || x >= width_px() || y >= height_px())
            return 0;
        const unsigned char* row =
            cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
        uint32_t v;
        std::memcpy(&v, row + 4 * x, 4);
        return v;
    }
    unsigned alpha(double x, double y) const { return at(x, y) >> 24; }

    // A copy of every byte, to prove a call changed nothing.
    std::vector<unsigned char> snapshot() const {
        cairo_surface_flush(surface_);
        const unsigned char* d = cairo_image_surface_get_data(surface_);
        return std::vector<unsigned char>(d, d + cairo_image_surface_get_stride(surface_) *
                                                     height_px());
    }

    // Bounding box in device pixels of every pixel with non-zero alpha inside
    // the pixel rectangle [x0, x1) x [y0, y1); false when none.
    bool inked_bounds(int* bx0, int* by0, int* bx1, int* by1, int x0 = 0, int y0 = 0, int x1 = -1,
                      int y1 = -1) const {
        if (x1 < 0)
            x1 = width_px();
        if (y1 < 0)
            y1 = height_px();
        bool any = false;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (px(x, y) >> 24) {
                    if (!any) {
                        *bx0 = *bx1 = x;
                        *by0 = *by1 = y;
                        any = true;
                    }
                    if (x < *bx0)
                        *bx0 = x;
                    if (x > *bx1)
                        *bx1 = x;
                    if (y < *by0)
                        *by0 = y;
                    if (y > *by1)
                        *by1 = y;
                }
        return any;
    }

  private:
    double scale_;
    cairo_surface_t* surface_;
    cairo_t* cr_;
};

} // namespace testsupport
