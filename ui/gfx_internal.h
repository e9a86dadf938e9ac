// Internals of the drawing layer shared with its tests: a recording hook that
// tells where texts and pictures were placed, and the cache sizes. No
// stability promise; the program itself never sets the hook.
#pragma once

#include "ui/gfx.h"

#include <cstddef>
#include <string>

namespace gfx {

enum class DrawOp { Text, TextWrapped, TextVertical, Image };

// One drawing call that reached the target.
struct DrawRecord {
    DrawOp op = DrawOp::Text;
    std::string text;    // the text as given (empty for images)
    Rect box;            // the box or destination rectangle passed in
    Rect clip;           // the clip set for the call (text, text_wrapped)
    double x = 0, y = 0; // where the layout's top-left was placed
    int w = 0, h = 0;    // logical size of the layout as drawn (whole units)
    bool ellipsized = false;
    std::string lang; // Pango language of the layout (texts only)
};

using DrawHook = void (*)(const DrawRecord& rec, void* user);

// Calls hook for every text and picture drawn from now on; null stops it.
void set_draw_hook(DrawHook hook, void* user);

size_t font_cache_size();
// Pango language of the measuring context ("" when none).
std::string measure_language();
// PNG decodes done since start (a cached picture is not decoded again).
size_t image_decode_count();

} // namespace gfx
