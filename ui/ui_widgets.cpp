// Widget painters: vector icons, buttons, rack screws and panels, the dialog
// frame, knobs, vertical faders and the decibel text. They only draw, from
// their arguments and the theme in force (read anew at every call); the caller
// decides hot, on and the value. Main thread only, while a layer is painted.
#include "ui/ui_internal.h"

#include "ui/theme.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ui {

namespace {

// Builds each widget from flat shapes laid over one another, so the order of calls is the depth
// order: shadow first, then body, outline and highlights, with accent, pointer or text last.
// Positions derive from the passed rectangle or centre, with y growing downwards, and no state is
// kept between calls. button draws its glyph through icon, and panel its corners through screw;
// the other painters stand alone. knob and vfader both take a value from 0 to 1 and tame anything
// outside it, NaN included. db_text paints nothing and just formats a gain.
constexpr uint32_t kWhite = 0xFFFFFFFF;
// Colours are 0xAARRGGBB: the top byte is opacity, so 0x55000000 further down is a translucent
// black.
constexpr uint32_t kBlack = 0xFF000000;
constexpr float kPi = 3.14159265358979f;

} // namespace

// [SECTION] Widgets
void icon(Ico kind, float cx, float cy, float s, uint32_t colour) {
    // Every shape is given in fractions of s around the centre and reaches about 0.46 s from it on
    // either axis, so a glyph fits a square of side s centred on cx, cy.
    switch (kind) {
    case Ico::Play:
        gfx::fill_triangle(cx - 0.35f * s, cy - 0.45f * s, cx - 0.35f * s, cy + 0.45f * s,
                           cx + 0.45f * s, cy, colour);
        break;
    case Ico::Pause:
        gfx::fill_rect({cx - 0.38f * s, cy - 0.42f * s, 0.26f * s, 0.84f * s}, colour);
        gfx::fill_rect({cx + 0.12f * s, cy - 0.42f * s, 0.26f * s, 0.84f * s}, colour);
        break;
    case Ico::Stop:
        gfx::fill_rect({cx - 0.36f * s, cy - 0.36f * s, 0.72f * s, 0.72f * s}, colour);
        break;
    case Ico::Back:
        gfx::fill_triangle(cx, cy - 0.38f * s, cx, cy + 0.38f * s, cx - 0.45f * s, cy, colour);
        gfx::fill_triangle(cx + 0.45f * s, cy - 0.38f * s, cx + 0.45f * s, cy + 0.38f * s, cx, cy,
                           colour);
        break;
    case Ico::Forward:
        gfx::fill_triangle(cx - 0.45f * s, cy - 0.38f * s, cx - 0.45f * s, cy + 0.38f * s, cx, cy,
                           colour);
        gfx::fill_triangle(cx, cy - 0.38f * s, cx, cy + 0.38f * s, cx + 0.45f * s, cy, colour);
        break;
    case Ico::Minus:
        gfx::fill_rect({cx - 0.35f * s, cy - 0.07f * s, 0.7f * s, 0.14f * s}, colour);
        break;
    case Ico::Plus:
        gfx::fill_rect({cx - 0.35f * s, cy - 0.07f * s, 0.7f * s, 0.14f * s}, colour);
        gfx::fill_rect({cx - 0.07f * s, cy - 0.35f * s, 0.14f * s, 0.7f * s}, colour);
        break;
    case Ico::Up:
        gfx::fill_triangle(cx - 0.4f * s, cy + 0.05f * s, cx + 0.4f * s, cy + 0.05f * s, cx,
                           cy - 0.4f * s, colour);
        gfx::fill_rect({cx - 0.1f * s, cy, 0.2f * s, 0.4f * s}, colour);
        break;
    case Ico::Home:
        gfx::fill_triangle(cx - 0.45f * s, cy - 0.02f * s, cx + 0.45f * s, cy - 0.02f * s, cx,
                           cy - 0.45f * s, colour);
        // The body starts at -0.04 s, just above the roof's base at -0.02 s; the overlap keeps a
        // seam from showing between them.
        gfx::fill_rect({cx - 0.3f * s, cy - 0.04f * s, 0.6f * s, 0.42f * s}, colour);
        break;
    case Ico::Gear:
        // Spokes in the mathematical direction (k = 0 pointing right, y down).
        for (int k = 0; k < 8; ++k) {
            const float a = static_cast<float>(k) * 45.0f * kPi / 180.0f;
            const float co = std::cos(a), si = std::sin(a);
            gfx::line(cx + 0.22f * s * co, cy + 0.22f * s * si, cx + 0.46f * s * co,
                      cy + 0.46f * s * si, colour, 0.16f * s);
        }
        // The disc covers the inner spoke ends: they run from 0.22 s to 0.46 s, so with a radius
        // of 0.33 s only the outer 0.13 s shows as teeth.
        gfx::fill_circle(cx, cy, 0.33f * s, colour);
        // The hole is painted, not cut out. It takes the plain button face colour whatever lies
        // behind the gear.
        gfx::fill_circle(cx, cy, 0.13f * s, slot(theme::Slot::Button));
        break;
    case Ico::Info:
        gfx::stroke_circle(cx, cy, 0.42f * s, colour, 0.09f * s);
        gfx::fill_rect({cx - 0.055f * s, cy - 0.08f * s, 0.11f * s, 0.32f * s}, colour);
        gfx::fill_circle(cx, cy - 0.2f * s, 0.07f * s, colour);
        break;
    case Ico::Globe:
        gfx::stroke_circle(cx, cy, 0.42f * s, colour, 0.07f * s);
        gfx::line(cx - 0.42f * s, cy, cx + 0.42f * s, cy, colour, 0.06f * s);
        gfx::line(cx, cy - 0.42f * s, cx, cy + 0.42f * s, colour, 0.06f * s);
        // Arc angles are degrees clockwise from the top, as in knob, so 40 to 140 is the
        // right-hand side of its circle. With s = 100 the centre is at cx - 62 and the radius 55,
        // which puts the bulge at cx - 7; the next arc mirrors it.
        gfx::stroke_arc(cx - 0.62f * s, cy, 0.55f * s, 40, 140, colour, 0.05f * s);
        gfx::stroke_arc(cx + 0.62f * s, cy, 0.55f * s, 220, 320, colour, 0.05f * s);
        break;
    case Ico::Folder:
        gfx::fill_round_rect({cx - 0.45f * s, cy - 0.32f * s, 0.4f * s, 0.2f * s}, 0.05f * s,
                             colour);
        // The body begins 0.08 s above the tab's lower edge and so hides the tab's rounded bottom
        // corners.
        gfx::fill_round_rect({cx - 0.45f * s, cy - 0.2f * s, 0.9f * s, 0.55f * s}, 0.06f * s,
                             colour);
        break;
    case Ico::Note:
        gfx::fill_circle(cx - 0.12f * s, cy + 0.25f * s, 0.17f * s, colour);
        gfx::fill_rect({cx, cy - 0.4f * s, 0.08f * s, 0.65f * s}, colour);
        gfx::fill_triangle(cx + 0.08f * s, cy - 0.4f * s, cx + 0.38f * s, cy - 0.25f * s,
                           cx + 0.08f * s, cy - 0.12f * s, colour);
        break;
    case Ico::Phones:
        // The end is written 450 rather than 90 so that the sweep rises from 270 (left) through
        // 360 (top) to the right, forming the headband.
        gfx::stroke_arc(cx, cy + 0.05f * s, 0.36f * s, 270, 450, colour, 0.1f * s);
        gfx::fill_round_rect({cx - 0.46f * s, cy + 0.02f * s, 0.2f * s, 0.36f * s}, 0.05f * s,
                             colour);
        gfx::fill_round_rect({cx + 0.26f * s, cy + 0.02f * s, 0.2f * s, 0.36f * s}, 0.05f * s,
                             colour);
        break;
    case Ico::Speaker:
        gfx::fill_rect({cx - 0.42f * s, cy - 0.14f * s, 0.2f * s, 0.28f * s}, colour);
        // The cone is a four-sided shape split into two triangles that share the diagonal from its
        // upper left to its lower right corner.
        gfx::fill_triangle(cx - 0.22f * s, cy - 0.14f * s, cx + 0.05f * s, cy - 0.4f * s,
                           cx + 0.05f * s, cy + 0.4f * s, colour);
        gfx::fill_triangle(cx - 0.22f * s, cy + 0.14f * s, cx - 0.22f * s, cy - 0.14f * s,
                           cx + 0.05f * s, cy + 0.4f * s, colour);
        gfx::stroke_arc(cx + 0.05f * s, cy, 0.22f * s, 45, 135, colour, 0.06f * s);
        gfx::stroke_arc(cx + 0.05f * s, cy, 0.38f * s, 50, 130, colour, 0.06f * s);
        break;
    default: // Ico::None and any value outside the table
        break;
    }
}

void button(const gfx::Rect& r, const std::string& text, Ico ico, bool on, uint32_t colour,
            float size, bool hot) {
    const bool dark = theme::dark();
    // The corner radius grows with the height up to a limit: 7.2 for a height of 24, and 8 from
    // about 27 upwards.
    const float c = std::min(0.3f * r.h, 8.0f);
    gfx::fill_round_rect({r.x, r.y + 2, r.w, r.h}, c, dark ? 0x55000000 : 0x1E000000);
    const uint32_t b = slot(hot ? theme::Slot::ButtonHot : theme::Slot::Button);
    const uint32_t text_col = slot(theme::Slot::Text);
    uint32_t t;
    if (on) {
        const uint32_t v = theme::mix(b, colour, 0.22f);
        gfx::fill_round_rect_vgrad(r, c, theme::mix(v, kWhite, 0.05f), theme::mix(v, kBlack, 0.3f));
        // The halo follows an outline 2 units outside r, with the radius enlarged by the same 2 so
        // the corners stay parallel. A lit button therefore paints beyond its rectangle, and
        // neighbours need some room.
        gfx::stroke_round_rect({r.x - 2, r.y - 2, r.w + 4, r.h + 4}, c + 2, alpha_x(colour, 0.18f),
                               4);
        gfx::stroke_round_rect(r, c, alpha_x(colour, 0.95f), 1.4f);
        // Lamp strip along the lower edge, centred over 60% of the width: for a width of 100 it
        // runs from 20 to 80.
        gfx::fill_round_rect({r.x + 0.2f * r.w, r.y + r.h - 4, 0.6f * r.w, 2}, 1, colour);
        t = theme::mix(colour, dark ? kWhite : kBlack, 0.35f);
    } else {
        gfx::fill_round_rect_vgrad(r, c, theme::mix(b, kWhite, 0.05f), theme::mix(b, kBlack, 0.3f));
        // When the button is off, a colour of 0 means no accent: the hot outline and the label
        // then fall back to the theme's text colour.
        const uint32_t o =
            hot ? alpha_x(colour ? colour : text_col, 0.6f) : slot(theme::Slot::Border);
        gfx::stroke_round_rect(r, c, o, 1);
        // The highlight is inset by the corner radius so that it stays on the straight part of the
        // top edge.
        gfx::line(r.x + c, r.y + 1.2f, r.x + r.w - c, r.y + 1.2f, 0x14FFFFFF, 1);
        t = colour ? theme::mix(colour, text_col, 0.55f) : text_col;
    }

    if (ico == Ico::None) {
        gfx::text({r.x + 2, r.y, r.w - 4, r.h}, text, size, t, gfx::Align::Center, true, true);
    } else if (text.empty()) {
        // With an icon alone the smaller side sets the size, so narrow buttons do not overflow. A
        // lit button lifts it by 1, away from the lamp strip.
        icon(ico, r.x + r.w / 2, r.y + r.h / 2 - (on ? 1.0f : 0.0f), 0.46f * std::min(r.w, r.h), t);
    } else {
        // Icon and text centred as one group, never closer than 4 to the left.
        const float i = 0.46f * r.h;
        const float tw = gfx::text_width(text, size, true);
        // For a 120 by 30 button and a text 60 wide, i is 13.8 and the group 77.8, so left is 21.1
        // from the edge. A group too wide to centre is pinned at 4, and the text box then takes up
        // the shortage.
        const float left = r.x + std::max(4.0f, (r.w - (i + 4 + tw)) / 2);
        icon(ico, left + i / 2, r.y + r.h / 2, i, t);
        // The width is what remains after icon and gap, so the box ends 2 units inside the right
        // edge wherever left falls.
        gfx::text({left + i + 4, r.y, r.w - (left - r.x) - i - 6, r.h}, text, size, t,
                  gfx::Align::Left, true, true);
    }
}

void screw(float cx, float cy, float angle) {
    const bool dark = theme::dark();
    // A square whose radius is half its side comes out as a disc; this form is used because it can
    // carry a vertical gradient. knob does the same.
    gfx::fill_round_rect_vgrad({cx - 3.2f, cy - 3.2f, 6.4f, 6.4f}, 3.2f,
                               dark ? 0xFF59636F : 0xFFF4F6F8, dark ? 0xFF1B2028 : 0xFF9AA5B2);
    const float a = angle * kPi / 180.0f;
    // The slot runs both ways from the centre, so angles 180 degrees apart look alike. As y points
    // down, larger angles turn it clockwise.
    const float dx = 2.4f * std::cos(a), dy = 2.4f * std::sin(a);
    gfx::line(cx - dx, cy - dy, cx + dx, cy + dy, dark ? 0xFF0A0D12 : 0xFF6B7784, 1);
}

void panel(const gfx::Rect& r) {
    const bool dark = theme::dark();
    gfx::fill_round_rect({r.x, r.y + 3, r.w, r.h}, 10, dark ? 0x55000000 : 0x22000000);
    gfx::fill_round_rect_vgrad(r, 10, slot(theme::Slot::PanelTop), slot(theme::Slot::PanelBottom));
    gfx::stroke_round_rect(r, 10, slot(theme::Slot::Border), 1);
    gfx::line(r.x + 10, r.y + 1.5f, r.x + r.w - 10, r.y + 1.5f, slot(theme::Slot::Highlight), 1);
    // Small panels go without screws, as both sides must exceed 80. The angles are fixed per
    // corner so that a repaint gives the same picture.
    if (r.w > 80 && r.h > 80) {
        screw(r.x + 9, r.y + 9, 20);
        screw(r.x + r.w - 9, r.y + 9, 70);
        screw(r.x + 9, r.y + r.h - 9, 115);
        screw(r.x + r.w - 9, r.y + r.h - 9, 160);
    }
}

void dialog_frame(const gfx::Rect& r, const std::string& title) {
    // The shade covers the whole W by H surface, not just r. Call this after the content beneath
    // and before the dialog's own widgets, or they are shaded and covered too.
    gfx::fill_rect({0, 0, W, H}, slot(theme::Slot::Shade));
    gfx::fill_round_rect_vgrad(r, 12, theme::mix(slot(theme::Slot::PanelTop), kWhite, 0.04f),
                               slot(theme::Slot::PanelBottom));
    gfx::stroke_round_rect(r, 12, slot(theme::Slot::Border), 1);
    // Texts under the box are hidden now; the layout check must not count them.
    gfx::occlude(r);
    // Drawn after occlude, since text painted earlier inside r counts as hidden. The title
    // occupies the band from 12 to 40 below the top edge.
    if (!title.empty())
        gfx::text({r.x + 20, r.y + 12, r.w - 40, 28}, title, 20, slot(theme::Slot::TextStrong),
                  gfx::Align::Left, true, true);
}

void knob(const gfx::Rect& r, float value, bool centred, uint32_t colour, const std::string& label,
          bool hot) {
    const bool dark = theme::dark();
    // The smaller dimension sets the dial, which sits at the top of r, centred across it. A 60 by
    // 74 rectangle gives d = 60.
    const float d = std::min(r.h - 14, r.w); // the bottom 14 units hold the label
    const float cx = r.x + r.w / 2, cy = r.y + d / 2;
    // Radii from the inside out: body R, value arc A, scale dots sr. For d = 60 they are 19, 23.5
    // and 28. d must exceed 22, or the body has no radius left.
    const float R = d / 2 - 11;
    const float sr = d / 2 - 2;
    const float A = R + 4.5f;

    const uint32_t dim = slot(theme::Slot::TextDim);
    for (int i = 0; i <= 10; ++i) {
        // Eleven dots 27 degrees apart cover the 270 degree travel: i = 0 is lower left at -135, i
        // = 5 the top, i = 10 lower right at 135. Sine for x and minus cosine for y make angles
        // run clockwise from the top.
        const float a = (-135.0f + 27.0f * static_cast<float>(i)) * kPi / 180.0f;
        const float x = cx + std::sin(a) * sr, y = cy - std::cos(a) * sr;
        if (i == 0 || i == 5 || i == 10) {
            const bool mid = i == 5 && centred;
            gfx::fill_circle(x, y, 1.3f, mid ? slot(theme::Slot::Text) : dim);
        } else {
            gfx::fill_circle(x, y, 0.9f, alpha_x(dim, 0.55f));
        }
    }
    gfx::stroke_arc(cx, cy, A, -135, 135, slot(theme::Slot::Well), 3.2f);

    // A NaN value is drawn as the low end rather than handed to cairo.
    float p, a0 = 0, a1 = 0;
    bool arc = false;
    if (value < 0 || std::isnan(value)) {
        p = -135;
        if (centred) {
            a0 = -135;
            a1 = 0;
            arc = true;
        }
    } else if (value > 1) {
        p = 135;
        a0 = centred ? 0.0f : -135.0f;
        a1 = 135;
        arc = true;
    } else {
        // A value of 0.75 gives 67.5 degrees. The arc then spans 0 to 67.5 when centred and -135
        // to 67.5 otherwise; min and max keep its start below its end on either side of the base.
        p = value * 270 - 135;
        const float base = centred ? 0.0f : -135.0f;
        a0 = std::min(p, base);
        a1 = std::max(p, base);
        // An arc of half a degree or less is left out, so a centred knob at 0.5, or a plain one at
        // 0, shows just the empty track.
        arc = a1 - a0 > 0.5f;
    }
    if (arc) {
        // The wide translucent glow goes down first and the solid arc over it.
        gfx::stroke_arc(cx, cy, A, a0, a1, alpha_x(colour, 0.22f), 8);
        gfx::stroke_arc(cx, cy, A, a0, a1, colour, 3);
    }

    gfx::fill_circle(cx, cy + 2.5f, R, dark ? 0x66000000 : 0x30000000);
    uint32_t k = dark ? 0xFF4A5462 : kWhite;
    // k also feeds the cap's gradient below, so hovering tints body and cap together.
    if (hot)
        k = theme::mix(k, colour, 0.25f);
    const uint32_t e = dark ? 0xFF151A21 : 0xFFB9C3CE;
    gfx::fill_round_rect_vgrad({cx - R, cy - R, 2 * R, 2 * R}, R, k, e);
    gfx::stroke_circle(cx, cy, R, dark ? 0xFF0A0D12 : 0xFF8792A0, 1);

    // The cap is shaded the other way round, so it looks dished.
    const float cr = 0.7f * R;
    gfx::fill_round_rect_vgrad({cx - cr, cy - cr, 2 * cr, 2 * cr}, cr, theme::mix(e, k, 0.35f),
                               theme::mix(k, kWhite, 0.06f));
    gfx::stroke_circle(cx, cy, cr, dark ? 0x59000000 : 0x1F000000, 1);

    // p lies within -135 to 135 in every branch above, so the pointer cannot leave the scale. It
    // is drawn after the cap because it crosses the cap's rim at 0.7 R.
    const float pr = p * kPi / 180.0f;
    const float sp = std::sin(pr), cp = std::cos(pr);
    gfx::line(cx + 0.28f * R * sp, cy - 0.28f * R * cp, cx + 0.86f * R * sp, cy - 0.86f * R * cp,
              colour, 2.4f);

    // The label hangs from the dial, not from the bottom of r: in a 60 by 100 rectangle it starts
    // at 59. Its box is 14 wider on each side, so long names can reach past r.
    gfx::text({r.x - 14, r.y + d - 1, r.w + 28, 14}, label, 10.5f,
              slot(hot ? theme::Slot::TextStrong : theme::Slot::TextDim), gfx::Align::Center, true,
              true);
}

void vfader(const gfx::Rect& r, float value, uint32_t colour, bool centre_mark, bool db_scale,
            bool hot, bool fill, bool labels_right) {
    const float cx = r.x + r.w / 2;
    // The inset of 11 is half the cap's height of 22, so the cap stays inside r vertically at both
    // ends of its travel.
    const float top = r.y + 11, bottom = r.y + r.h - 11;
    const float T = bottom - top;
    const uint32_t tick = slot(theme::Slot::Tick);

    // centre_mark matters just for this even scale, and labels_right just for the dB one.
    if (!db_scale) {
        for (int i = 0; i <= 10; ++i) {
            const float y = top + static_cast<float>(i) * T / 10;
            float len = 5;
            uint32_t col = slot(theme::Slot::Sheen);
            if (centre_mark && i == 5) {
                len = 12;
                col = tick;
            } else if (i == 0 || i == 5 || i == 10) {
                len = 8;
                col = tick;
            }
            gfx::line(cx - 7 - len, y, cx - 7, y, col, 1);
            gfx::line(cx + 7, y, cx + 7 + len, y, col, 1);
        }
    } else {
        // 0, -6, -12, -24 dB and silence for a gain of position squared.
        static const float kPos[5] = {1.0f, 0.7079f, 0.5012f, 0.2512f, 0.0f};
        static const char* const kLabel[5] = {"0", "-6", "-12", "-24", "-inf"};
        for (int i = 0; i < 5; ++i) {
            // Position 1 is the top here, the reverse of value, which grows downwards. The -12 dB
            // mark at 0.5012 (squared, 0.2512) is thus where the cap stands for a value of 0.4988.
            const float y = bottom - T * kPos[i];
            if (labels_right) {
                gfx::line(cx + 7, y, cx + 14, y, tick, 1);
                gfx::text({cx + 16, y - 7, 30, 14}, kLabel[i], 9, slot(theme::Slot::TextDim),
                          gfx::Align::Left, false, true);
            } else {
                gfx::line(cx - 14, y, cx - 7, y, tick, 1);
                gfx::text({cx - 46, y - 7, 30, 14}, kLabel[i], 9, slot(theme::Slot::TextDim),
                          gfx::Align::Right, false, true);
            }
        }
    }

    const gfx::Rect groove{cx - 3, top - 6, 6, T + 12};
    gfx::fill_round_rect(groove, 3, slot(theme::Slot::Well));
    gfx::stroke_round_rect(groove, 3, slot(theme::Slot::WellBorder), 1);

    float v = value;
    if (!(v > 0)) // NaN too
        v = 0;
    else if (v > 1)
        v = 1;
    // A value of 0 puts the cap at the top and 1 at the bottom, so a caller showing a level must
    // pass it inverted.
    const float y = top + T * v;
    // The fill runs from the cap down to 3 past the end of travel, still inside the groove, and is
    // dropped when the cap is within 1 unit of the bottom.
    if (fill && y < bottom - 1)
        gfx::fill_round_rect({cx - 1.5f, y, 3, bottom - y + 3}, 1.5f, colour);

    // The cap is 5 wider than r on each side and at least 30 across: 34 for a width of 24, but 30
    // for a width of 12.
    const float cw = std::max(r.w + 10, 30.0f);
    const float cl = cx - cw / 2;
    gfx::fill_round_rect({cl + 1, y - 8, cw, 22}, 4, 0x66000000);
    const uint32_t cap_top = slot(theme::Slot::CapTop);
    const gfx::Rect cap{cl, y - 11, cw, 22};
    gfx::fill_round_rect_vgrad(cap, 4, hot ? theme::mix(cap_top, colour, 0.3f) : cap_top,
                               slot(theme::Slot::CapBottom));
    gfx::stroke_round_rect(cap, 4, slot(theme::Slot::CapBorder), 1);
    const uint32_t grip = slot(theme::Slot::Grip);
    for (float gy : {y - 7, y - 3.5f, y + 3.5f, y + 7})
        gfx::line(cl + 5, gy, cl + cw - 5, gy, grip, 1);
    // This line marks the exact value; the grip lines lie evenly above and below it.
    gfx::line(cl + 4, y, cl + cw - 4, y, colour, 2);
}

std::string db_text(float gain) {
    // The floor of 0.0001 is -80 dB. Testing for "not at least" also catches zero and negative
    // gains, so the logarithm gets positive input only.
    if (!(gain >= 0.0001f)) // NaN reads as silence too
        return "-inf dB";
    float d = 20.0f * std::log10(gain);
    // The limit is half of the last printed digit: a gain of 0.997 is about -0.03 dB and would
    // otherwise round to a signed zero.
    if (std::fabs(d) < 0.05f)
        d = 0; // unity reads "+0.0 dB", never "-0.0 dB"
    // 32 bytes are ample: the largest finite float gives about +770.6 dB.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%+.1f dB", static_cast<double>(d));
    return buf;
}

} // namespace ui
