// Colour themes: two fixed tables of 28 colours (dark, light), the flag that
// picks one, and the two colour helpers every painter uses.
// Colours are 0xAARRGGBB with straight (not premultiplied) alpha.
// Thread safety: main thread only (no locking).
#pragma once

#include <cstdint>

namespace theme {

// Index into the colour table. Unscoped so that `colors()[Slot::Text]` works.
// clang-format off
enum Slot : int {
    BgTop = 0, BgBottom, PanelTop, PanelBottom, Border, Highlight,
    Text, TextDim, TextStrong, Accent, AccentGlow,
    Well, WellBorder, CapTop, CapBottom, Grip, CapBorder,
    Sheen, Tick, Spare19, Good, Spare21,
    Button, ButtonHot, Field, Warn, Bad, Shade,
    SlotCount
};
// clang-format on
static_assert(SlotCount == 28);

// Signal colours: the same in both themes, used wherever a signal is meant.
inline constexpr uint32_t kSignalDeckA = 0xFFFF9A3C; // deck A, accent of active controls
inline constexpr uint32_t kSignalDeckB = 0xFF4AA8FF; // deck B, link texts
inline constexpr uint32_t kSignalGreen = 0xFF3DDC84;
inline constexpr uint32_t kSignalAmber = 0xFFFFC247;
inline constexpr uint32_t kSignalRed = 0xFFFF4D4D;

// The table of the theme in force (28 entries, valid for the whole run).
// Read it anew at every paint: a switch shows at the next repaint.
const uint32_t* colors();

// Selects the dark table (true, the initial state) or the light one.
void set_dark(bool dark);
bool dark();

// Colour between a (t <= 0) and b (t >= 1), alpha blended too; a NaN t gives a.
uint32_t mix(uint32_t a, uint32_t b, float t);

// c with its alpha replaced by a (0..1, clamped); a NaN a gives alpha 0.
uint32_t with_alpha(uint32_t c, float a);

// Left/right channel colours of the theme in force.
uint32_t left_color();
uint32_t right_color();

} // namespace theme
