// DESIGN: owns the two constant colour tables and the one flag that selects
// between them. Main thread only; no other state. mix() is computed in single
// precision without fused multiply-add (see ui/CMakeLists.txt) so that blends
// come out bit-identical on every machine.
#include "ui/theme.h"

#include <cmath>

namespace theme {

namespace {

// clang-format off
constexpr uint32_t kDark[SlotCount] = {
    0xFF0E1117, 0xFF06080C, 0xFF161B24, 0xFF0B0E14, 0xFF232B38, 0x22FFFFFF,
    0xFFD6DEE8, 0xFF7C8898, 0xFFFFFFFF, 0xFFFF9A3C, 0x55FF9A3C,
    0xFF05070A, 0xFF2A3342, 0xFFE9EEF3, 0xFF8D98A6, 0xFF4A5462, 0xFF20262F,
    0x14FFFFFF, 0x33FFFFFF, 0xFF141922, 0xFF2BE38B, 0xFF4A5462,
    0xFF1D2430, 0xFF283244, 0xFF0A0D12, 0xFFE2B93B, 0xFFFF5A5A, 0xB0000000,
};
constexpr uint32_t kLight[SlotCount] = {
    0xFFEEF1F5, 0xFFD9DEE6, 0xFFFFFFFF, 0xFFE8ECF1, 0xFFC5CDD8, 0x66FFFFFF,
    0xFF1B222B, 0xFF6B7784, 0xFF000000, 0xFFC8661A, 0x44C8661A,
    0xFF2A313B, 0xFFAEB8C4, 0xFFFFFFFF, 0xFFB9C3CE, 0xFF7A8594, 0xFF8792A0,
    0x14000000, 0x40000000, 0xFFE1E6ED, 0xFF12A865, 0xFF9AA5B2,
    0xFFFFFFFF, 0xFFE3EAF3, 0xFFFFFFFF, 0xFFB8860B, 0xFFD32F2F, 0x80000000,
};
// clang-format on

bool g_dark = true;

} // namespace

const uint32_t* colors() {
    return g_dark ? kDark : kLight;
}

void set_dark(bool dark) {
    g_dark = dark;
}

bool dark() {
    return g_dark;
}

uint32_t mix(uint32_t a, uint32_t b, float t) {
    if (t <= 0.0f || std::isnan(t))
        return a;
    if (t >= 1.0f)
        return b;
    uint32_t out = 0;
    for (int shift = 0; shift <= 24; shift += 8) {
        const float ca = static_cast<float>((a >> shift) & 0xFFu);
        const float cb = static_cast<float>((b >> shift) & 0xFFu);
        const float diff = cb - ca;
        const float scaled = diff * t;
        const float v = scaled + ca;
        out |= (static_cast<uint32_t>(std::lround(v)) & 0xFFu) << shift;
    }
    return out;
}

uint32_t with_alpha(uint32_t c, float a) {
    uint32_t alpha;
    if (std::isnan(a) || a < 0.0f)
        alpha = 0;
    else if (a > 1.0f)
        alpha = 255;
    else
        alpha = static_cast<uint32_t>(std::lround(255.0f * a));
    return (alpha << 24) | (c & 0x00FFFFFFu);
}

uint32_t left_color() {
    return g_dark ? 0xFF46D2FF : 0xFF0F86B8;
}

uint32_t right_color() {
    return g_dark ? 0xFFFFB04A : 0xFFC46A12;
}

} // namespace theme
