// DESIGN: the pictures the live view refers to by kind (platter, on-air ring,
// tonearm, lamp glow), single white glyphs and the program logo. The shell
// paints each once into a texture of the box's device size (the target's
// device scale already set) and reuses it, so these painters work in UI units
// and never scale. Main thread only, while the shell's target is set.
#include "ui/ui_internal.h"

#include "ui/data/icon_data.h"
#include "ui/theme.h"

#include <algorithm>
#include <cmath>

namespace ui {

namespace {

constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kBlack = 0xFF000000;
constexpr char kLabelText[] = "KORVELIN";

void platter(float w, float h, uint32_t c) {
    const float cx = w / 2, cy = h / 2;
    const float R = std::min(cx, cy) - 1;
    gfx::fill_circle(cx, cy, R, 0xFF101114);
    const float groove_step = std::max(1.2f, 0.012f * R);
    for (float r = 0.36f * R; r < 0.97f * R; r += groove_step) {
        const float a = 0.1f + 0.1f * (0.5f + 0.5f * std::sin(0.9f * r));
        gfx::stroke_circle(cx, cy, r, theme::with_alpha(0xFF6A7080, a), 0.6f);
    }
    const float dot = std::max(0.8f, 0.011f * R);
    for (int j = 0; j < 72; ++j) {
        const float a = static_cast<float>(2.0 * j * 3.14159265358979323846 / 72);
        gfx::fill_circle(cx + std::sin(a) * 0.985f * R, cy - std::cos(a) * 0.985f * R, dot,
                         0x55C8CED8);
    }
    // Two faint wedges at three and nine o'clock; they turn with the record.
    gfx::fill_arc_band(cx, cy, 0.4f * R, 0.96f * R, 75, 105, 0x16FFFFFF);
    gfx::fill_arc_band(cx, cy, 0.4f * R, 0.96f * R, 255, 285, 0x16FFFFFF);
    gfx::fill_ellipse_radial(cx, cy, 0.33f * R, 0.33f * R, theme::mix(c, kWhite, 0.25f),
                             theme::mix(c, kBlack, 0.2f));
    gfx::stroke_circle(cx, cy, 0.33f * R, theme::mix(c, kBlack, 0.4f), 1);
    // A short dark bar above the spindle shows the rotation.
    gfx::fill_round_rect({cx - 0.03f * R, cy - 0.29f * R, 0.06f * R, 0.17f * R}, 0.03f * R,
                         0xFF14100A);

    const gfx::Rect box{cx - 0.3f * R, cy + 0.06f * R, 0.6f * R, 0.17f * R};
    float size = std::max(6.0f, 0.068f * R);
    while (gfx::text_width(kLabelText, size, true) > 0.92f * box.w) {
        size = 0.92f * size;
        if (size <= 5)
            break;
    }
    // Ink centred vertically on cy + 0.135 R, below the spindle.
    const gfx::Rect ink = gfx::text_ink(box, kLabelText, size, true);
    gfx::text({box.x, box.y + (cy + 0.135f * R - (ink.y + ink.h / 2)), box.w, box.h}, kLabelText,
              size, 0xCC14100A, gfx::Align::Center, true, true);
    gfx::fill_circle(cx, cy, std::max(2.0f, 0.03f * R), 0xFFD8DCE2);
}

void ring(float w, float h, uint32_t c) {
    const float cx = w / 2, cy = h / 2;
    const float R = std::min(cx, cy) - 1;
    gfx::fill_arc_band(cx, cy, 0.34f * R, R, 0, 360, theme::with_alpha(c, 0.55f));
    gfx::fill_arc_band(cx, cy, 0.94f * R, R, 0, 360,
                       theme::with_alpha(theme::mix(c, kWhite, 0.3f), 0.9f));
}

struct P2 {
    float x, y;
};
P2 operator+(P2 a, P2 b) {
    return {a.x + b.x, a.y + b.y};
}
P2 operator-(P2 a, P2 b) {
    return {a.x - b.x, a.y - b.y};
}
P2 operator*(float k, P2 a) {
    return {k * a.x, k * a.y};
}

void quad(P2 a, P2 b, P2 c, P2 d, uint32_t colour) {
    const float xy[8] = {a.x, a.y, b.x, b.y, c.x, c.y, d.x, d.y};
    gfx::fill_polygon(xy, 4, colour);
}

void tonearm(float w, float h) {
    const float cx = w / 2, cy = h / 2;
    const float L = cx / 1.12f;
    const float r = std::max(2.0f, 0.045f * L);
    const float E = cx + 0.86f * L;
    // Head shell turned 0.38 rad clockwise from the arm, and its normal.
    const P2 d{0.9286646f, 0.3709205f};
    const P2 e{0.3709205f, -0.9286646f};

    gfx::line(cx + 2, cy + 4, E + 2, cy + 4, 0x55000000, r + 3);
    gfx::fill_round_rect({cx + 0.84f * L + 2, cy - 1.6f * r + 4, 0.17f * L, 3.2f * r}, 0.6f * r,
                         0x55000000);
    gfx::fill_round_rect({cx - 0.3f * L, cy - 2.2f * r, 0.16f * L, 4.4f * r}, 0.8f * r, 0xFF2B2F36);
    gfx::fill_round_rect({cx - 0.3f * L, cy - 2.2f * r, 0.16f * L, 1.4f * r}, 0.6f * r, 0x40FFFFFF);
    gfx::line(cx - 0.16f * L, cy, cx, cy, 0xFF8E96A2, 0.8f * r);
    gfx::line(cx, cy, E, cy, 0xFFB9C0CA, r);
    gfx::line(cx, cy - 0.32f * r, E, cy - 0.32f * r, 0xCCFFFFFF, std::max(1.0f, 0.25f * r));
    gfx::line(cx, cy + 0.38f * r, E, cy + 0.38f * r, 0x80000000, std::max(1.0f, 0.22f * r));

    const P2 end{E, cy};
    const P2 p0 = end - 0.4f * r * d;
    const P2 p1 = end + 0.17f * L * d;
    const P2 n = 1.5f * r * e;
    const P2 shadow{2, 4};
    quad(p0 + n + shadow, p1 + n + shadow, p1 - n + shadow, p0 - n + shadow, 0x55000000);
    quad(p0 + n, p1 + n, p1 - n, p0 - n, 0xFF1C1F24);
    const P2 s0 = end + n, s1 = p1 + n;
    gfx::line(s0.x, s0.y, s1.x, s1.y, 0x60FFFFFF, std::max(1.0f, 0.35f * r));
    const P2 q = end + 0.05f * L * d;
    const P2 f0 = q + n, f1 = q + 3.6f * r * e;
    gfx::line(f0.x, f0.y, f1.x, f1.y, 0xFFB9C0CA, std::max(1.0f, 0.45f * r));
    const P2 stylus = end + 0.14f * L * d;
    gfx::fill_circle(stylus.x, stylus.y, std::max(1.2f, 0.45f * r), 0xFFE8EAEE);
    gfx::fill_ellipse_radial(cx, cy, 2 * r, 2 * r, 0xFFD5DAE1, 0xFF5B626D);
    gfx::stroke_circle(cx, cy, 2 * r, 0xFF1A1D22, 1);
}

void glow(unsigned deck, float w, float h) {
    const float m = std::min(w, h);
    const float a = 0.035f * m;
    const float c = std::max(4.0f, a);
    const bool odd = deck & 1;
    const float sx = odd ? w - c - 2 : 2 + c;
    const float sy = h - c - 2;
    const float dir = odd ? -45.0f : 45.0f;
    const float rmax = 0.78f * m;
    for (int i = 0; i < 48; ++i) {
        const float fi = static_cast<float>(i);
        const float in = rmax * fi / 48 + c;
        const float out = rmax * (fi + 1) / 48 + c;
        const float k = 1 - fi / 48;
        const uint32_t colour = theme::with_alpha(0xFFFFE2B0, 0.85f * k * k / 3);
        // Three nested wedges: brightest along the cone's axis.
        for (int j = 0; j < 3; ++j) {
            const float half = 14.0f + 6.0f * static_cast<float>(j);
            gfx::fill_arc_band(sx, sy, in, out, dir - half, dir + half, colour);
        }
    }
    const float rad = dir * 3.14159265f / 180.0f;
    const float bx = sx + std::sin(rad) * 0.36f * m;
    const float by = sy - std::cos(rad) * 0.36f * m;
    for (int k = 6; k >= 1; --k)
        gfx::fill_circle(bx, by, static_cast<float>(k) * a, theme::with_alpha(0xFFFFF0D8, 0.1f));
}

} // namespace

// [SECTION] Painting
void paint_sprite(int kind, unsigned deck, float w, float h) {
    const uint32_t c = kDeckCol[deck & 1];
    switch (kind) {
    case SpriteKind::Platter:
        platter(w, h, c);
        break;
    case SpriteKind::Ring:
        ring(w, h, c);
        break;
    case SpriteKind::Tonearm:
        tonearm(w, h);
        break;
    case SpriteKind::Glow:
        glow(deck, w, h);
        break;
    default:
        break;
    }
}

void paint_glyph(const std::string& text, float size, float w, float h, bool bold) {
    // Room beyond the advance for ink that overhangs it.
    gfx::text({0, 0, w + 6, h}, text, size, kWhite, gfx::Align::Left, bold, true);
}

void paint_logo(float size) {
    gfx::image_png(icon_data::kPng, icon_data::kPngSize, {0, 0, size, size});
}

} // namespace ui
