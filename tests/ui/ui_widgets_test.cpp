// Widget painters drawn into image surfaces at one and two pixels per unit and
// checked by pixel probes and by where their texts land: knob arcs and
// pointers, fader caps, the panel screws' size threshold, the icons' extents,
// the button's icon-and-text group, the dialog shade, and the decibel text.
#include "support/ui_fixture.h"
#include "ui/i18n.h"
#include "ui/theme.h"
#include "ui/ui_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using testsupport::paint_with;
using testsupport::Shot;

// The layout check must stay off in this program whatever the caller's environment.
const bool g_no_check = (unsetenv("KRVL_TEXTCHECK"), true);

// The top byte is alpha and the next one red, the same layout that red(), green() and blue()
// unpack from canvas pixels.
constexpr uint32_t kRed = 0xFFFF0000;
constexpr float kPi = 3.14159265f;
// At scale 2 a unit covers two pixels, so pixel indices are divided by the scale before they are
// compared with layout units.
const double kScales[] = {1.0, 2.0};

unsigned red(uint32_t p) {
    return (p >> 16) & 255;
}
unsigned green(uint32_t p) {
    return (p >> 8) & 255;
}
unsigned blue(uint32_t p) {
    return p & 255;
}

// The pixel is plainly the signal red (premultiplied, so opaque red reads so).
bool is_red(uint32_t p) {
    // A grey of whatever brightness fails here, since its green and blue are as high as its red.
    // Red at half coverage over nothing reads about 128 and fails too, so probes have to land well
    // inside a stroke.
    return red(p) > 150 && green(p) < 70 && blue(p) < 70;
}

// The shifts 0, 8, 16 and 24 take in the alpha byte as well, so a painted pixel differs from an
// empty one even where the colours agree.
int max_channel_diff(uint32_t a, uint32_t b) {
    int m = 0;
    for (int sh = 0; sh < 32; sh += 8)
        m = std::max(m, std::abs(int((a >> sh) & 255) - int((b >> sh) & 255)));
    return m;
}

class Widgets : public ::testing::Test {
  protected:
    // Language and theme are set again before each test of this fixture, so texts and colours do
    // not depend on what ran earlier.
    void SetUp() override {
        i18n::set_language("en");
        theme::set_dark(true);
    }
};

TEST_F(Widgets, KnobArcAndPointer) {
    // A 80 x 94 knob: d = 80, centre (40, 40) + offset, body R = 29, arc A = 33.5.
    const gfx::Rect r{10, 10, 80, 94};
    const float cx = 50, cy = 50, R = 29, A = 33.5f;
    struct Case {
        float value;
        bool centred;
        float pointer;              // degrees
        std::vector<float> arc_on;  // angles on the value arc
        std::vector<float> arc_off; // angles on the bare track
    };
    // The pointer turns through 270 degrees, -135 + 270 x value, with the value clamped to 0..1:
    // 0.25 gives -67.5 and 1.3 stops at 135. A plain arc starts at -135; a centred one joins 0 to
    // the pointer, so at 0.25 the angle -45 is lit while -90 and 20 show bare track.
    const Case cases[] = {
        {0.0f, false, -135, {}, {-110, -60, 0, 60, 110}},
        {0.5f, false, 0, {-110, -60, -20}, {20, 60, 110}},
        {1.0f, false, 135, {-110, -60, 0, 60, 110}, {}},
        {0.0f, true, -135, {-110, -60, -20}, {20, 60, 110}},
        {0.5f, true, 0, {}, {-110, -60, -20, 20, 60, 110}},
        {1.0f, true, 135, {20, 60, 110}, {-110, -60, -20}},
        {0.25f, true, -67.5f, {-45, -20}, {-110, -90, 20, 60}},
        {1.3f, false, 135, {-110, 0, 110}, {}},
        {-0.2f, true, -135, {-110, -20}, {20, 110}},
        {1.3f, true, 135, {20, 110}, {-110, -20}},
    };
    for (double scale : kScales)
        for (const Case& c : cases) {
            SCOPED_TRACE("scale " + std::to_string(scale) + " value " + std::to_string(c.value) +
                         (c.centred ? " centred" : " plain"));
            const Shot s = paint_with(
                100, 110, scale, [&] { ui::knob(r, c.value, c.centred, kRed, "TRIM", false); });
            // Angles run clockwise from straight up, and y grows downwards: 90 degrees at radius
            // 29 probes (79, 50).
            auto at = [&](float deg, float radius) {
                const float a = deg * kPi / 180;
                return s.canvas->at(cx + radius * std::sin(a), cy - radius * std::cos(a));
            };
            for (float a : c.arc_on)
                EXPECT_TRUE(is_red(at(a, A))) << "arc missing at " << a;
            for (float a : c.arc_off) {
                EXPECT_FALSE(is_red(at(a, A))) << "arc drawn at " << a;
                // Not being red would also be true of an empty pixel; the alpha test proves that
                // the bare track was painted there.
                EXPECT_GT(at(a, A) >> 24, 200u) << "track missing at " << a;
            }
            // The probe sits 17.4 units from the centre, well inside the body. The same radius 60
            // and 180 degrees further on must not be red, which rules out a body filled with the
            // signal colour.
            EXPECT_TRUE(is_red(at(c.pointer, 0.6f * R))) << "pointer";
            for (float off : {60.0f, 180.0f})
                EXPECT_FALSE(is_red(at(c.pointer + off, 0.6f * R))) << "pointer at +" << off;
            // The label sits in the 14 units under the knob's square.
            ASSERT_NE(s.find("TRIM"), nullptr);
            // The box begins at y = 89, one unit above the lower edge of the knob's square, and
            // reaches 14 units past the knob on both sides.
            EXPECT_TRUE(testsupport::text_in(s, "TRIM", {r.x - 14, r.y + 79, r.w + 28, 14}));
        }
}

// Red rows and columns of the fader's index line: its centre y and its width.
struct IndexLine {
    // y stays at -1 when no red was found in the probed column; x0 and x1 mean nothing then.
    float y = -1, x0 = 0, x1 = 0;
};

// Finds the line in two scans: down the column at probe_x for the first and last red rows, then
// along the middle row for the first and last red columns. It relies on the line being the only
// red in that column, as anything else red there would shift the middle.
IndexLine find_index_line(const Shot& s, double scale, float probe_x, float cx) {
    IndexLine out;
    const int h = s.canvas->height_px(), w = s.canvas->width_px();
    int y0 = -1, y1 = -1;
    const int px = int(probe_x * scale);
    for (int y = 0; y < h; ++y)
        if (is_red(s.canvas->px(px, y))) {
            if (y0 < 0)
                y0 = y;
            y1 = y;
        }
    if (y0 < 0)
        return out;
    // The last red row is inclusive, so 1 is added to reach its lower edge. Rows 60 to 63 at scale
    // 2 give (60 + 63 + 1) / 2 / 2 = 31 units.
    out.y = float((y0 + y1 + 1) / 2.0 / scale);
    const int row = int(out.y * scale);
    int x0 = -1, x1 = -1;
    for (int x = 0; x < w; ++x)
        if (is_red(s.canvas->px(x, row))) {
            if (x0 < 0)
                x0 = x;
            x1 = x;
        }
    out.x0 = float(x0 / scale);
    out.x1 = float((x1 + 1) / scale);
    (void)cx;
    return out;
}

TEST_F(Widgets, FaderCapPositionAndWidth) {
    struct Case {
        float w, value;
        float cap_w;
    };
    // Cap width r.w + 10, at least 30; the index line runs 4 inside either
    // edge with round caps of 1.
    const Case cases[] = {{12, 0, 30},     {12, 1, 30}, {12, 0.5f, 30}, {26, 0, 36},
                          {26, 0.25f, 36}, {26, 1, 36}, {26, 1.7f, 36}, {26, -0.4f, 36}};
    for (double scale : kScales)
        for (const Case& c : cases) {
            SCOPED_TRACE("scale " + std::to_string(scale) + " w " + std::to_string(c.w) +
                         " value " + std::to_string(c.value));
            const gfx::Rect r{60 - c.w / 2, 20, c.w, 200};
            const Shot s = paint_with(120, 240, scale, [&] {
                ui::vfader(r, c.value, kRed, false, false, false, false, false);
            });
            const float v = std::clamp(c.value, 0.0f, 1.0f);
            // The cap's centre travels between 11 units inside the top and 11 inside the bottom.
            // With r.y = 20 and height 200, value 0 lies at 31, 0.25 at 75.5 and 1 at 209; 1.7 and
            // -0.4 have to land on the end positions.
            const float want_y = r.y + 11 + (r.h - 22) * v;
            // The probed column is 6 units inside the cap's right edge. For a 30 unit cap that is
            // x = 69, still on the line, which is expected to span 48 to 72.
            const IndexLine line = find_index_line(s, scale, 60 + c.cap_w / 2 - 6, 60);
            // Without a line the widths below would compare defaults, so the test ends here.
            // ASSERT returns from the whole test, and the remaining cases are then not run.
            ASSERT_GE(line.y, 0) << "no index line";
            EXPECT_NEAR(line.y, want_y, 1.0);
            EXPECT_NEAR(line.x0, 60 - c.cap_w / 2 + 3, 1.0);
            EXPECT_NEAR(line.x1, 60 + c.cap_w / 2 - 3, 1.0);
            // The cap body is there, and nothing of it beyond its width.
            EXPECT_GT(s.canvas->alpha(60 - c.cap_w / 2 + 1, want_y), 200u);
            EXPECT_EQ(s.canvas->alpha(60 - c.cap_w / 2 - 1.5f, want_y), 0u);
        }
}

// The two shots differ in a single argument, so red near the bottom of the groove, at y = 204, can
// be put down to that flag alone.
TEST_F(Widgets, FaderFillRunsFromTheCapDown) {
    const gfx::Rect r{50, 20, 20, 200};
    const float cx = 60, bottom = r.y + r.h - 11;
    for (double scale : kScales) {
        const Shot filled = paint_with(
            120, 240, scale, [&] { ui::vfader(r, 0.3f, kRed, false, false, false, true, false); });
        const Shot plain = paint_with(
            120, 240, scale, [&] { ui::vfader(r, 0.3f, kRed, false, false, false, false, false); });
        EXPECT_TRUE(is_red(filled.canvas->at(cx, bottom - 5))) << scale;
        EXPECT_FALSE(is_red(plain.canvas->at(cx, bottom - 5))) << scale;
        // Above the cap the groove stays empty.
        EXPECT_FALSE(is_red(filled.canvas->at(cx, r.y + 15))) << scale;
    }
}

TEST_F(Widgets, FaderDbScaleLabelsSideAndPlace) {
    const gfx::Rect r{100, 20, 26, 220};
    const float cx = 113, top = r.y + 11, T = r.h - 22;
    for (bool right : {false, true}) {
        const Shot s = paint_with(
            240, 260, 1.0, [&] { ui::vfader(r, 0.2f, kRed, false, true, false, true, right); });
        // The positions are square roots of the amplitude ratios, 10^(dB / 40): -12 dB is a ratio
        // of 0.2512 and sits at 0.5012 of the travel. With top = 31 and T = 198 its label is
        // centred at y = 129.8.
        const std::pair<const char*, float> marks[] = {
            {"0", 1.0f}, {"-6", 0.7079f}, {"-12", 0.5012f}, {"-24", 0.2512f}, {"-inf", 0.0f}};
        for (const auto& [label, pos] : marks) {
            const float y = top + T - T * pos;
            // The boxes mirror each other about the fader's centre, 16 to 46 units away: x 129 to
            // 159 on the right and 67 to 97 on the left. A label on the wrong side therefore
            // misses its box.
            const gfx::Rect box =
                right ? gfx::Rect{cx + 16, y - 7, 30, 14} : gfx::Rect{cx - 46, y - 7, 30, 14};
            EXPECT_TRUE(testsupport::text_in(s, label, box)) << (right ? "right" : "left");
        }
    }
}

TEST_F(Widgets, PanelScrewsOnlyAbove80Units) {
    struct Case {
        float w, h;
        bool screws;
    };
    // Both sides have to exceed 80. Exactly 80 on either axis means no screws, however long the
    // other side is.
    const Case cases[] = {{200, 80, false}, {200, 81, true}, {80, 200, false}, {81, 81, true}};
    for (double scale : kScales)
        for (const Case& c : cases) {
            SCOPED_TRACE("scale " + std::to_string(scale) + " " + std::to_string(c.w) + "x" +
                         std::to_string(c.h));
            const gfx::Rect r{20, 20, c.w, c.h};
            const Shot s = paint_with(260, 260, scale, [&] { ui::panel(r); });
            // Beside each screw's slot, on its upper side, the disc is much
            // lighter than the panel next to it at the same height.
            const float corners[4][3] = {{r.x + 9, r.y + 9, 20},
                                         {r.x + r.w - 9, r.y + 9, 70},
                                         {r.x + 9, r.y + r.h - 9, 115},
                                         {r.x + r.w - 9, r.y + r.h - 9, 160}};
            for (const auto& p : corners) {
                // The probe steps 2 units from the screw's centre at right angles to its slot, and
                // the sign of side keeps it on the upper half. At 115 degrees the cosine is
                // negative, so side is -2 and the probe moves 1.8 left and 0.8 up.
                const float a = p[2] * kPi / 180, side = std::cos(a) > 0 ? 2.0f : -2.0f;
                const float x = p[0] + side * std::sin(a), y = p[1] - side * std::cos(a);
                // The comparison point lies 16 units towards the panel's middle, at the same
                // height, so vertical shading of the panel cannot pass for a screw.
                const float beside = p[0] < r.x + r.w / 2 ? x + 16 : x - 16;
                const int diff = max_channel_diff(s.canvas->at(x, y), s.canvas->at(beside, y));
                // The two limits leave a gap: a difference of 12 to 25 fails whichever way the
                // case goes, so a faint screw is not accepted as present or as absent.
                if (c.screws)
                    EXPECT_GT(diff, 25) << p[0] << ", " << p[1];
                else
                    EXPECT_LT(diff, 12) << p[0] << ", " << p[1];
            }
        }
}

TEST_F(Widgets, EveryIconDrawsInsideItsBox) {
    // Ink extents from the centre in units of the icon size: left, top,
    // right, bottom (strokes and round caps included).
    struct Case {
        ui::Ico ico;
        float l, t, r, b;
    };
    const Case cases[] = {
        {ui::Ico::Play, -0.35f, -0.45f, 0.45f, 0.45f},
        {ui::Ico::Pause, -0.38f, -0.42f, 0.38f, 0.42f},
        {ui::Ico::Stop, -0.36f, -0.36f, 0.36f, 0.36f},
        {ui::Ico::Back, -0.45f, -0.38f, 0.45f, 0.38f},
        {ui::Ico::Forward, -0.45f, -0.38f, 0.45f, 0.38f},
        {ui::Ico::Minus, -0.35f, -0.07f, 0.35f, 0.07f},
        {ui::Ico::Plus, -0.35f, -0.35f, 0.35f, 0.35f},
        {ui::Ico::Up, -0.4f, -0.4f, 0.4f, 0.4f},
        {ui::Ico::Home, -0.45f, -0.45f, 0.45f, 0.38f},
        {ui::Ico::Gear, -0.54f, -0.54f, 0.54f, 0.54f},
        {ui::Ico::Info, -0.465f, -0.465f, 0.465f, 0.465f},
        {ui::Ico::Globe, -0.455f, -0.455f, 0.455f, 0.455f},
        {ui::Ico::Folder, -0.45f, -0.32f, 0.45f, 0.35f},
        {ui::Ico::Note, -0.29f, -0.4f, 0.38f, 0.42f},
        {ui::Ico::Phones, -0.46f, -0.36f, 0.46f, 0.38f},
        {ui::Ico::Speaker, -0.42f, -0.4f, 0.46f, 0.4f},
    };
    // The centre is off the pixel grid at both scales (100.5 and 99.5 pixels at scale 2), so an
    // icon that snaps its centre to whole units shows up as a shift.
    const float size = 40, cx = 50.25f, cy = 49.75f;
    for (double scale : kScales)
        for (const Case& c : cases) {
            SCOPED_TRACE("scale " + std::to_string(scale) + " icon " +
                         std::to_string(static_cast<int>(c.ico)));
            const Shot s =
                paint_with(100, 100, scale, [&] { ui::icon(c.ico, cx, cy, size, kRed); });
            int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
            ASSERT_TRUE(s.canvas->inked_bounds(&x0, &y0, &x1, &y1)) << "nothing drawn";
            // One and a half pixels, expressed in units: 1.5 at scale 1 and 0.75 at scale 2. For
            // Play the left edge is expected at 50.25 - 0.35 x 40 = 36.25.
            const double tol = 1.5 / scale; // antialiased edge pixels
            EXPECT_NEAR(x0 / scale, cx + c.l * size, tol);
            EXPECT_NEAR(y0 / scale, cy + c.t * size, tol);
            EXPECT_NEAR((x1 + 1) / scale, cx + c.r * size, tol);
            EXPECT_NEAR((y1 + 1) / scale, cy + c.b * size, tol);
        }
    // Values without a picture, negative and far too large ones among them, must leave the surface
    // unpainted.
    for (int k : {0, 17, -1, 100}) {
        const Shot s = paint_with(100, 100, 1.0,
                                  [&] { ui::icon(static_cast<ui::Ico>(k), cx, cy, size, kRed); });
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        EXPECT_FALSE(s.canvas->inked_bounds(&x0, &y0, &x1, &y1)) << k;
    }
}

TEST_F(Widgets, ButtonContentPlacement) {
    const float size = 12;
    // Icon and text centred as a group.
    const gfx::Rect wide{10, 10, 200, 30};
    const Shot a = paint_with(
        240, 60, 1.0, [&] { ui::button(wide, "Main", ui::Ico::Speaker, false, 0, size, false); });
    const gfx::DrawRecord* t = a.find("Main");
    ASSERT_NE(t, nullptr);
    // The icon's size follows the button's height: 0.46 x 30 = 13.8. With the gap of 4, the text
    // starts 17.8 after the group's left edge.
    const float i = 0.46f * wide.h;
    // The width is measured with the painter's own text function, so the expected position holds
    // whatever font is in use.
    const float tw = gfx::text_width("Main", size, true);
    const float left = wide.x + (wide.w - (i + 4 + tw)) / 2;
    EXPECT_NEAR(t->box.x, left + i + 4, 0.01);
    EXPECT_EQ(t->box.y, wide.y);
    EXPECT_EQ(t->box.h, wide.h);

    // Contents wider than the button: the icon starts 4 from the left edge
    // and the text is cut to the room that is left.
    const gfx::Rect narrow{10, 10, 60, 30};
    const std::string long_text = "A very long device name that cannot fit";
    const Shot b = paint_with(240, 60, 1.0, [&] {
        ui::button(narrow, long_text, ui::Ico::Phones, false, 0, size, false);
    });
    // The lookup is by the full string: the record has to keep the uncut text and report the cut
    // through ellipsized.
    t = b.find(long_text);
    ASSERT_NE(t, nullptr);
    EXPECT_NEAR(t->box.x, narrow.x + 4 + i + 4, 0.01);
    // The text box runs from 31.8 for 60 - 4 - 13.8 - 6 = 36.2 units and so ends at 68, 2 units
    // inside the button's right edge.
    EXPECT_NEAR(t->box.w, narrow.w - 4 - i - 6, 0.01);
    EXPECT_TRUE(t->ellipsized);

    // Text only: centred in the button less 2 on each side.
    const Shot c = paint_with(
        240, 60, 2.0, [&] { ui::button(wide, "PLAY", ui::Ico::None, true, kRed, size, false); });
    t = c.find("PLAY");
    ASSERT_NE(t, nullptr);
    EXPECT_NEAR(t->box.x, wide.x + 2, 0.01);
    EXPECT_NEAR(t->box.w, wide.w - 4, 0.01);
    EXPECT_NEAR(t->x + t->w / 2.0, wide.x + wide.w / 2, 1.0);
}

TEST_F(Widgets, DialogFrameShadesTheWholeWindow) {
    // The window size is global and outlives the test, so it is saved here and put back at the
    // end. The checks between are EXPECTs, which carry on after a failure; an ASSERT would return
    // before the restore.
    const float w0 = ui::W, h0 = ui::H;
    ui::W = 400;
    ui::H = 300;
    const gfx::Rect box{100, 80, 200, 120};
    for (double scale : kScales) {
        const Shot s = paint_with(400, 300, scale, [&] { ui::dialog_frame(box, "Settings"); });
        // Opposite corners of the window show that the shade covers it all, while a point inside
        // the box has to be fully opaque.
        EXPECT_GT(s.canvas->alpha(1, 1), 100u);
        EXPECT_GT(s.canvas->alpha(399, 299), 100u);
        EXPECT_EQ(s.canvas->alpha(150, 150), 255u);
        EXPECT_TRUE(testsupport::text_in(s, "Settings", {120, 92, 160, 28}));
    }
    const Shot none = paint_with(400, 300, 1.0, [&] { ui::dialog_frame(box, ""); });
    EXPECT_TRUE(none.records.empty());
    ui::W = w0;
    ui::H = h0;
}

TEST(DbText, Table) {
    struct Case {
        float gain;
        const char* want;
    };
    // The text is 20 log10(gain) to one decimal. 0.999 is -0.009 dB and must not print as a
    // negative zero, whereas 0.994 is -0.052 dB and rounds to -0.1. The floor is -80 dB: 0.0001
    // still gets a number, and 0.00009, zero, negatives and NaN give -inf.
    const Case cases[] = {
        {1.0f, "+0.0 dB"},
        {0.5f, "-6.0 dB"},
        {0.00009f, "-inf dB"},
        {0.999f, "+0.0 dB"},
        {1.001f, "+0.0 dB"},
        {2.0f, "+6.0 dB"},
        {0.0001f, "-80.0 dB"},
        {0.0f, "-inf dB"},
        {-1.0f, "-inf dB"},
        {0.994f, "-0.1 dB"},
        {1.006f, "+0.1 dB"},
        {0.1f, "-20.0 dB"},
        {std::numeric_limits<float>::quiet_NaN(), "-inf dB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ui::db_text(c.gain), c.want) << c.gain;
}

} // namespace
