// The interface's layout for a window size, as the end-to-end tests need it
// to find controls: every rectangle in UI units, the scale in window
// coordinates per unit.
#pragma once

#include <cmath>

#include "ui/ui_internal.h"

namespace gui {

// Lays the interface out for a window of w x h window coordinates, as the
// running program does for its window; returns window coordinates per unit.
inline float lay_out(int w, int h) {
    const ui::View v = ui::view_for(w, h);
    ui::W = v.width;
    ui::H = v.height;
    ui::set_pixel_scale(v.scale);
    ui::layout();
    return v.scale;
}

// A point of r (fractions fx, fy of its size) in window coordinates.
inline void point_in(const gfx::Rect& r, float scale, float fx, float fy, int* x, int* y) {
    *x = static_cast<int>(std::lround((r.x + r.w * fx) * scale));
    *y = static_cast<int>(std::lround((r.y + r.h * fy) * scale));
}

} // namespace gui
