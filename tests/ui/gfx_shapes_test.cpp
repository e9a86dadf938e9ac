// Shape primitives of the drawing layer, probed by pixels on a headless
// cairo image surface at 4 device pixels per UI unit.
#include "support/ui_canvas.h"
#include "ui/gfx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using testsupport::Canvas;

// Colours are written 0xAARRGGBB, with alpha in the top byte. An opaque colour has the same value
// with and without premultiplied alpha, so these can be compared exactly with what the surface
// holds.
constexpr uint32_t kRed = 0xFFFF0000;
constexpr uint32_t kBlue = 0xFF0000FF;
constexpr uint32_t kGreen = 0xFF00FF00;
// At 4 pixels per unit, probes a tenth of a unit either side of an edge fall on different pixels:
// for an edge at 10, 9.9 is 39.6 and 10.1 is 40.4 in device space, with the border at 40.
constexpr double kScale = 4.0;

// Every drawing call of the layer, each with sound arguments.
std::vector<std::pair<std::string, std::function<void()>>> every_primitive() {
    // Static storage lets the lambdas below name these arrays without capturing them, and keeps
    // the arrays alive after this function has returned, which is when the lambdas run.
    static const float pts[] = {10, 10, 60, 20, 30, 50, 5, 40};
    static const uint32_t cols[] = {kRed, kBlue};
    static const float offs[] = {0, 1};
    static const unsigned char not_png[] = {1, 2, 3};
    return {
        {"clear", [] { gfx::clear(kRed); }},
        {"fill_rect",
         [] {
             gfx::fill_rect({5, 5, 50, 30}, kRed);
         }},
        {"fill_round_rect",
         [] {
             gfx::fill_round_rect({5, 5, 50, 30}, 6, kRed);
         }},
        {"stroke_round_rect",
         [] {
             gfx::stroke_round_rect({5, 5, 50, 30}, 6, kRed, 2);
         }},
        {"fill_circle", [] { gfx::fill_circle(30, 30, 10, kRed); }},
        {"stroke_circle", [] { gfx::stroke_circle(30, 30, 10, kRed, 2); }},
        {"line", [] { gfx::line(0, 0, 60, 60, kRed, 3); }},
        {"fill_rect_vgrad",
         [] {
             gfx::fill_rect_vgrad({5, 5, 50, 30}, kRed, kBlue);
         }},
        {"fill_round_rect_vgrad",
         [] {
             gfx::fill_round_rect_vgrad({5, 5, 50, 30}, 4, kRed, kBlue);
         }},
        {"polyline", [] { gfx::polyline(pts, 4, kRed, 2); }},
        {"fill_under", [] { gfx::fill_under(pts, 4, 60, kRed, kBlue); }},
        {"clip",
         [] {
             // The pop balances the push, so this entry leaves the clip as it found it and the
             // entries after it are not confined to 20 x 20.
             gfx::push_clip({0, 0, 20, 20});
             gfx::fill_rect({0, 0, 80, 80}, kRed);
             gfx::pop_clip();
         }},
        {"fill_triangle", [] { gfx::fill_triangle(5, 5, 60, 10, 20, 50, kRed); }},
        {"fill_polygon", [] { gfx::fill_polygon(pts, 4, kRed); }},
        {"stroke_arc", [] { gfx::stroke_arc(30, 30, 15, 0, 200, kRed, 3); }},
        {"fill_arc_band", [] { gfx::fill_arc_band(30, 30, 5, 20, 10, 300, kRed); }},
        {"fill_ellipse_radial", [] { gfx::fill_ellipse_radial(30, 30, 20, 10, kRed, kBlue); }},
        {"fill_round_rect_hstops",
         [] {
             gfx::fill_round_rect_hstops({5, 5, 50, 30}, 4, cols, offs, 2);
         }},
        {"text",
         [] {
             gfx::text({5, 5, 60, 20}, "Deck", 12, kRed, gfx::Align::Left, false, true);
         }},
        {"text_wrapped",
         [] {
             gfx::text_wrapped({5, 5, 60, 40}, "one two three", 12, kRed, gfx::Align::Left);
         }},
        {"text_vertical",
         [] {
             gfx::text_vertical({5, 5, 20, 60}, "DECK", 12, kRed, true);
         }},
        {"image_png",
         [] {
             gfx::image_png(not_png, sizeof not_png, {0, 0, 40, 40});
         }},
    };
}

TEST(GfxShapes, WithoutTargetNothingIsDrawn) {
    ASSERT_TRUE(gfx::init(nullptr));
    Canvas c(80, 80, kScale);
    // An opaque picture is laid down first, so that a stray erase would show up as well as stray
    // paint.
    gfx::fill_rect({0, 0, 80, 80}, 0xFF123456);
    const auto before = c.snapshot();
    gfx::set_context(nullptr);
    EXPECT_FALSE(gfx::begin());
    // The snapshot is compared after each call, not once at the end, so the failure message names
    // the primitive that drew.
    for (auto& [name, draw] : every_primitive()) {
        draw();
        EXPECT_EQ(c.snapshot(), before) << name;
    }
    // The return value counts too: without a target the height is 0, although the text is not
    // empty.
    EXPECT_EQ(gfx::text_wrapped({0, 0, 80, 80}, "words", 12, kRed, gfx::Align::Left), 0.0f);
    // The canvas kept its cairo context while it was detached, so handing the same one back is
    // enough to draw on it again.
    gfx::set_context(c.cr());
    EXPECT_TRUE(gfx::begin());
    // Sanity: the same calls do draw with a target.
    for (auto& [name, draw] : every_primitive()) {
        if (name == "image_png")
            continue; // not a picture: draws nothing by design
        // Each primitive starts from a blank surface. Otherwise a call that paints red where an
        // earlier one already painted red would look as if it had drawn nothing.
        gfx::clear(0);
        const auto blank = c.snapshot();
        draw();
        EXPECT_NE(c.snapshot(), blank) << name << " drew nothing with a target";
    }
    gfx::shutdown();
}

TEST(GfxShapes, DegenerateInputLeavesSurfaceAndContextUntouched) {
    // NaN fails every ordered comparison, so a guard of the form r <= 0 does not catch it. That is
    // why NaN gets cases of its own beside the zero and negative ones.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Points are flat x, y pairs and the count passed with them is in points, not floats: this
    // array is 1 point, the next one 2.
    const float one[] = {10, 10};
    const float two[] = {10, 10, 50, 50};
    // Colours and offsets are sound here, so the count of 0 is the only thing wrong in the hstops
    // case. The lambdas capture these locals by reference, which holds because they run before the
    // test returns.
    const uint32_t cols[] = {kRed};
    const float offs[] = {0};
    // clang-format off
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"circle r=0",          [] { gfx::fill_circle(30, 30, 0, kRed); }},
        {"circle r<0",          [] { gfx::fill_circle(30, 30, -5, kRed); }},
        {"circle r=NaN",        [=] { gfx::fill_circle(30, 30, nan, kRed); }},
        {"stroke circle r=0",   [] { gfx::stroke_circle(30, 30, 0, kRed, 3); }},
        {"polyline 1 point",    [&] { gfx::polyline(one, 1, kRed, 3); }},
        {"fill_under 1 point",  [&] { gfx::fill_under(one, 1, 60, kRed, kBlue); }},
        {"polygon 2 points",    [&] { gfx::fill_polygon(two, 2, kRed); }},
        {"arc zero span",       [] { gfx::stroke_arc(30, 30, 20, 90, 90, kRed, 3); }},
        {"arc negative span",   [] { gfx::stroke_arc(30, 30, 20, 90, 10, kRed, 3); }},
        {"arc r=0",             [] { gfx::stroke_arc(30, 30, 0, 0, 90, kRed, 3); }},
        {"arc NaN angle",       [=] { gfx::stroke_arc(30, 30, 20, 0, nan, kRed, 3); }},
        {"band equal radii",    [] { gfx::fill_arc_band(30, 30, 20, 20, 0, 90, kRed); }},
        {"band inverted radii", [] { gfx::fill_arc_band(30, 30, 25, 20, 0, 90, kRed); }},
        {"band zero span",      [] { gfx::fill_arc_band(30, 30, 10, 20, 45, 45, kRed); }},
        {"ellipse ry=0",        [] { gfx::fill_ellipse_radial(30, 30, 20, 0, kRed, kBlue); }},
        {"ellipse rx<0",        [] { gfx::fill_ellipse_radial(30, 30, -1, 5, kRed, kBlue); }},
        {"hstops n=0",          [&] { gfx::fill_round_rect_hstops({0, 0, 60, 60}, 3, cols, offs, 0); }},
        {"transparent colour",  [] { gfx::fill_rect({0, 0, 60, 60}, 0x00FF0000); }},
        {"empty text",          [] { gfx::text({0, 0, 60, 20}, "", 12, kRed, gfx::Align::Left, false, true); }},
        {"zero-width picture",  [] { gfx::image_png(reinterpret_cast<const unsigned char*>("x"), 1, {0, 0, 0, 20}); }},
    };
    // clang-format on
    Canvas c(60, 60, kScale);
    // Opaque grey differs from red, from blue and from transparent, so painting and erasing would
    // both change the snapshot.
    gfx::fill_rect({0, 0, 60, 60}, 0xFF808080);
    const auto before = c.snapshot();
    cairo_matrix_t m0;
    // The reference is the matrix as the canvas set it up, not the identity, since the canvas may
    // carry its scale there.
    cairo_get_matrix(c.cr(), &m0);
    for (const auto& [name, draw] : cases) {
        draw();
        EXPECT_EQ(c.snapshot(), before) << name;
        cairo_matrix_t m;
        cairo_get_matrix(c.cr(), &m);
        // The comparison is bit for bit, so the transform has to be truly restored. Undoing a
        // scale by its inverse could leave a rounding difference and fail here. The matrix is six
        // doubles, with no padding to upset memcmp.
        EXPECT_EQ(std::memcmp(&m, &m0, sizeof m), 0) << name << " left the transform changed";
        // A cairo context that enters an error state stays in it and ignores later drawing.
        // Scaling by 0, as an ellipse with ry = 0 might attempt, is one way to get there, so the
        // status is checked after each case.
        EXPECT_EQ(cairo_status(c.cr()), CAIRO_STATUS_SUCCESS) << name;
    }
    // The target still draws afterwards.
    gfx::fill_rect({0, 0, 10, 10}, kRed);
    EXPECT_EQ(c.at(5, 5), kRed);
}

TEST(GfxShapes, ColoursAreStraightAlphaAndClearReplacesPixels) {
    Canvas c(40, 40, kScale);
    gfx::fill_rect({0, 0, 20, 20}, 0xFF336699);
    EXPECT_EQ(c.at(10, 10), 0xFF336699u);
    gfx::fill_rect({20, 0, 20, 20}, 0x80FFFFFF); // half-transparent white over nothing
    // Alpha 0x80 over a transparent pixel stays 0x80, that is 128; the tolerance of 1 allows for
    // rounding.
    EXPECT_NEAR(int(c.alpha(30, 10)), 0x80, 1);
    // clear() replaces, alpha included, but only inside the clip.
    gfx::push_clip({0, 0, 10, 40});
    // Blending a fully transparent colour over a pixel would leave it as it was, so a zero at (5,
    // 10) can only come from replacement. The pixel at x = 15 lies outside the 10-unit clip and
    // must keep its colour.
    gfx::clear(0);
    gfx::pop_clip();
    EXPECT_EQ(c.at(5, 10), 0u);
    EXPECT_EQ(c.at(15, 10), 0xFF336699u);
    gfx::clear(0x00000000);
    EXPECT_EQ(c.at(15, 10), 0u);
}

TEST(GfxShapes, RoundRectRadiusIsClampedToHalfTheShorterSide) {
    Canvas c(50, 20, kScale);
    // Half the shorter side is 10 / 2 = 5, so the requested 8 becomes 5 and the arc centres sit at
    // (5, 5) and (35, 5).
    gfx::fill_round_rect({0, 0, 40, 10}, 8, kRed); // corner radius 5: half circles
    EXPECT_EQ(c.at(20, 5), kRed);
    EXPECT_EQ(c.at(5, 0.2), kRed); // top edge above the left centre
    EXPECT_EQ(c.at(0.3, 5), kRed); // leftmost point of the half circle
    // Seen from (5, 5) this point is 4.5 across and 4 up, about 6.0 away and so beyond the radius
    // of 5. The point (0.3, 5) above is only 4.7 away and is painted.
    EXPECT_EQ(c.at(0.5, 1), 0u);   // outside the half circle (4.5 units from its centre)
    EXPECT_EQ(c.at(0.5, 9), 0u);
    EXPECT_EQ(c.at(39.5, 1), 0u);
    EXPECT_EQ(c.at(39.6, 5), kRed);
    // With radius 8 unclamped the corner near (8, 1) would be cut; with 5 it is full.
    EXPECT_EQ(c.at(7, 0.5), kRed);

    // Zero and negative radii both have to give the plain rectangle, 10 to 30 across and 5 to 15
    // down, painted right into its corners.
    for (float radius : {0.0f, -3.0f}) {
        gfx::clear(0);
        gfx::fill_round_rect({10, 5, 20, 10}, radius, kBlue);
        EXPECT_EQ(c.at(10.1, 5.1), kBlue) << radius; // sharp corner
        EXPECT_EQ(c.at(29.9, 14.9), kBlue) << radius;
        EXPECT_EQ(c.at(9.9, 5.1), 0u) << radius;
        EXPECT_EQ(c.at(30.1, 10), 0u) << radius;
    }
}

TEST(GfxShapes, StrokedRoundRectStaysInsideItsRectangle) {
    Canvas c(130, 60, kScale);
    gfx::stroke_round_rect({10, 10, 100, 40}, 0, kRed, 2);
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    ASSERT_TRUE(c.inked_bounds(&x0, &y0, &x1, &y1));
    // The bounds are in device pixels and include the last inked one: the right edge at 10 + 100 =
    // 110 units gives 110 * 4 - 1 = 439.
    EXPECT_EQ(x0, 10 * 4);
    EXPECT_EQ(y0, 10 * 4);
    EXPECT_EQ(x1, 110 * 4 - 1);
    EXPECT_EQ(y1, 50 * 4 - 1);
    // A 2-unit stroke centred on the edge would cover 9 to 11. Staying inside the rectangle moves
    // it to 10 to 12, so 11.9 is painted and 12.3 is not.
    EXPECT_EQ(c.at(10.1, 30), kRed); // the band [10, 12]
    EXPECT_EQ(c.at(11.9, 30), kRed);
    EXPECT_EQ(c.at(12.3, 30), 0u);
    EXPECT_EQ(c.at(60, 30), 0u); // not filled
    gfx::clear(0);
    gfx::stroke_round_rect({10, 10, 100, 40}, 8, kRed, 3);
    ASSERT_TRUE(c.inked_bounds(&x0, &y0, &x1, &y1));
    // With rounded corners only the limits are checked: the stroke may not leave the rectangle,
    // but need not touch each outermost pixel.
    EXPECT_GE(x0, 10 * 4);
    EXPECT_GE(y0, 10 * 4);
    EXPECT_LE(x1, 110 * 4 - 1);
    EXPECT_LE(y1, 50 * 4 - 1);
}

// Point on a circle at a drawing-layer angle (degrees from twelve o'clock, clockwise).
void polar(double cx, double cy, double r, double deg, double* x, double* y) {
    // Sine goes with x and minus cosine with y because y grows downwards: 0 degrees gives (cx, cy
    // - r), the top, and 90 degrees gives (cx + r, cy), the right.
    const double a = deg * M_PI / 180.0;
    *x = cx + r * std::sin(a);
    *y = cy - r * std::cos(a);
}

TEST(GfxShapes, ArcsRunClockwiseFromTwelveOClock) {
    Canvas c(100, 100, kScale);
    // An alpha threshold is used instead of an exact colour, so slight antialiasing at a probed
    // pixel does not matter.
    auto painted = [&](double r, double deg) {
        double x, y;
        polar(50, 50, r, deg, &x, &y);
        return c.alpha(x, y) > 200;
    };
    gfx::stroke_arc(50, 50, 20, 0, 90, kRed, 4);
    for (double deg : {5.0, 45.0, 85.0})
        EXPECT_TRUE(painted(20, deg)) << deg;
    // These probes keep well away from both ends, because a cap of half the width, 2 units at
    // radius 20, reaches about 5.7 degrees past them.
    for (double deg : {135.0, 180.0, 270.0, 315.0})
        EXPECT_FALSE(painted(20, deg)) << deg;
    EXPECT_TRUE(painted(20, -2)) << "rounded cap reaches past the start";

    gfx::clear(0);
    // The start may be negative; what counts is the sweep, 225 - (-135) = 360, so the twelve
    // probes around the ring must all be painted.
    gfx::stroke_arc(50, 50, 20, -135, 225, kRed, 4); // span 360: whole circle
    for (double deg = 0; deg < 360; deg += 30)
        EXPECT_TRUE(painted(20, deg)) << deg;

    gfx::clear(0);
    // The radii are given inner first, then outer. Probes at 12 and 28 sit just inside them, at
    // angles near either end of the quarter.
    gfx::fill_arc_band(50, 50, 10, 30, 90, 180, kBlue); // three to six o'clock
    EXPECT_TRUE(painted(20, 135));
    EXPECT_TRUE(painted(12, 100));
    EXPECT_TRUE(painted(28, 170));
    EXPECT_FALSE(painted(20, 45));
    EXPECT_FALSE(painted(20, 225));
    EXPECT_FALSE(painted(5, 135)); // inside the inner radius
    EXPECT_FALSE(painted(35, 135));
}

TEST(GfxShapes, ClipsNestAndUnwindLikeAStack) {
    Canvas c(100, 100, kScale);
    gfx::push_clip({10, 10, 50, 50});
    gfx::push_clip({40, 40, 50, 50});
    gfx::fill_rect({0, 0, 100, 100}, kRed); // only [40, 60) x [40, 60)
    gfx::pop_clip();
    gfx::fill_rect({0, 0, 100, 100}, kBlue); // [10, 60) x [10, 60) again
    gfx::pop_clip();
    gfx::fill_rect({60, 60, 40, 40}, kGreen); // unclipped
    gfx::fill_rect({0, 0, 5, 5}, kGreen);

    EXPECT_EQ(c.at(50, 50), kBlue) << "the outer fill paints over the inner one";
    EXPECT_EQ(c.at(20, 20), kBlue);
    EXPECT_EQ(c.at(59.9, 59.9), kBlue);
    EXPECT_EQ(c.at(9.9, 30), 0u);
    EXPECT_EQ(c.at(30, 60.1), 0u);
    EXPECT_EQ(c.at(80, 80), kGreen);
    EXPECT_EQ(c.at(2, 2), kGreen);

    // In the first half blue covered the red, so the effect of the inner clip could not be seen.
    // Here the surface is read while both clips are still pushed.
    gfx::clear(0);
    gfx::push_clip({10, 10, 50, 50});
    gfx::push_clip({40, 40, 50, 50});
    gfx::fill_rect({0, 0, 100, 100}, kRed);
    EXPECT_EQ(c.at(50, 50), kRed);
    EXPECT_EQ(c.at(20, 20), 0u) << "inner clip intersects the outer one";
    EXPECT_EQ(c.at(70, 70), 0u) << "inner clip does not widen the outer one";
    gfx::pop_clip();
    gfx::pop_clip();
}

TEST(GfxShapes, GradientsRunTopToBottomAndCentreToRim) {
    // At scale 1 a unit is a pixel, which is fine enough for gradients.
    Canvas c(100, 100, 1.0);
    gfx::fill_rect_vgrad({0, 0, 40, 100}, 0xFF000000, 0xFFFFFFFF);
    // Takes bits 16 to 23. In a black-to-white gradient all three channels are equal, so red alone
    // gives the grey level.
    auto red = [&](double x, double y) { return int((c.at(x, y) >> 16) & 0xFF); };
    EXPECT_LT(red(20, 1), 10);
    EXPECT_GT(red(20, 99), 245);
    EXPECT_NEAR(red(20, 50), 128, 4);

    gfx::clear(0);
    gfx::fill_round_rect_vgrad({0, 20, 40, 60}, 6, 0xFF000000, 0xFFFFFFFF);
    EXPECT_NEAR(red(20, 50), 128, 6) << "gradient spans the rectangle, not the surface";
    // The corner arc of radius 6 is centred at (6, 26). This pixel is 5.5 away on both axes, about
    // 7.8 in all, so it lies outside.
    EXPECT_EQ(c.alpha(0.5, 20.5), 0u) << "rounded corner";

    gfx::clear(0);
    // Peak of the curve at y = 20, base at 80: the gradient spans 20 .. 80.
    const float xy[] = {0, 60, 50, 20, 99, 60};
    // Halfway down, y = 50 gives (50 - 20) / 60 = 0.5, about 128; y = 79 gives 59 / 60, about 251.
    // At x = 5 the curve is at y = 56, so the probe at y = 30 is above it.
    gfx::fill_under(xy, 3, 80, 0xFF000000, 0xFFFFFFFF);
    EXPECT_NEAR(red(50, 50), 128, 6);
    EXPECT_GT(red(50, 79), 245);
    EXPECT_EQ(c.alpha(50, 85), 0u) << "nothing below the base";
    EXPECT_EQ(c.alpha(5, 30), 0u) << "nothing above the curve";

    gfx::clear(0);
    gfx::fill_ellipse_radial(50, 50, 40, 20, 0xFFFFFFFF, 0xFF000000);
    EXPECT_GT(red(50, 50), 245);
    // 38 of 40 units from the centre leaves about a twentieth of white, near 13. The limit of 30
    // leaves room for how the gradient is sampled.
    EXPECT_LT(red(88, 50), 30);
    EXPECT_EQ(c.alpha(95, 50), 0u) << "x radius";
    EXPECT_GT(c.alpha(50, 68), 200) << "inside the y radius";
    EXPECT_EQ(c.alpha(50, 75), 0u) << "y radius";

    gfx::clear(0);
    const uint32_t cols[] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF};
    const float offs[] = {0, 0.5f, 1};
    // Stops at 0, 0.5 and 1 across 100 units put pure red, green and blue at x = 0, 50 and 100, so
    // each probe reads the channel of its own stop.
    gfx::fill_round_rect_hstops({0, 0, 100, 20}, 0, cols, offs, 3);
    EXPECT_GT(red(0, 10), 245);
    EXPECT_GT(int((c.at(50, 10) >> 8) & 0xFF), 245);
    EXPECT_GT(int(c.at(99, 10) & 0xFF), 245);
}

TEST(GfxShapes, PolygonsTrianglesAndLines) {
    Canvas c(100, 100, 1.0);
    // The long side runs along x + y = 100: (20, 20) is inside it and (80, 80) beyond.
    gfx::fill_triangle(10, 10, 90, 10, 10, 90, kRed);
    EXPECT_EQ(c.at(20, 20), kRed);
    EXPECT_EQ(c.at(80, 80), 0u);

    gfx::clear(0);
    const float square[] = {20, 20, 80, 20, 80, 80, 20, 80};
    gfx::fill_polygon(square, 4, kBlue);
    EXPECT_EQ(c.at(50, 50), kBlue);
    EXPECT_EQ(c.at(10, 50), 0u);

    gfx::clear(0);
    // The two probes at y = 30 are the midpoints of the segments. (50, 50) lies on the line from
    // the last point back to the first, so it would be painted if the path were closed.
    const float zig[] = {10, 50, 50, 10, 90, 50};
    gfx::polyline(zig, 3, kGreen, 4);
    EXPECT_EQ(c.at(30, 30), kGreen);
    EXPECT_EQ(c.at(70, 30), kGreen);
    EXPECT_EQ(c.at(50, 50), 0u) << "open: not closed back to the start";
    EXPECT_GT(c.alpha(8.5, 50), 0u) << "rounded cap";

    gfx::clear(0);
    // A width of 6 covers y from 87 to 93, and the round cap reaches 3 units past the end to x =
    // 7, so x = 8 has ink.
    gfx::line(10, 90, 90, 90, kRed, 6);
    EXPECT_EQ(c.at(50, 88), kRed);
    EXPECT_EQ(c.at(50, 95), 0u);
    EXPECT_GT(c.alpha(8, 90), 0u) << "rounded cap";
}

} // namespace
