// The drawing layer: immediate-mode shapes, text and images over cairo and
// pango, all in UI units, into one target cairo context at a time. The shell
// sets the target (with its device scale) before a painter runs and clears it
// after; with no target every drawing call does nothing. Nothing here scales.
// Colours are 0xAARRGGBB with straight alpha. Angles are degrees, 0 at twelve
// o'clock, growing clockwise on screen.
// Thread safety: main thread only (no locking).
#pragma once

#include <cstdint>
#include <string>

typedef struct _cairo cairo_t;

namespace gfx {

// A rectangle in UI units; covers x <= px < x + w, y <= py < y + h (y down).
struct Rect {
    float x = 0, y = 0, w = 0, h = 0;
};

// Horizontal text alignment; any other value acts as Left.
enum class Align : int { Left = 0, Center = 1, Right = 2 };

// [SECTION] Life cycle
// Creates the text measuring context; false when Pango/cairo has no font map.
bool init(void* unused);
// Frees the caches and the measuring context and clears the target.
void shutdown();
// Sets the target (null = none; borrowed) and starts a fresh text-check layer.
void set_context(cairo_t* cr);
bool begin(); // true while a target is set
void end();
void resize(int w, int h);
// Replaces every pixel of the clip area with colour (alpha included).
void clear(uint32_t colour);

// [SECTION] Shapes
// Primitives leave the source colour, line width and (for lines, polylines
// and partial arcs) rounded caps set on the target.
void fill_rect(const Rect& r, uint32_t colour);
// Corner radius is min(radius, w/2, h/2); <= 0 gives the plain rectangle.
void fill_round_rect(const Rect& r, float radius, uint32_t colour);
// The outline lies wholly inside r (path inset by half the width).
void stroke_round_rect(const Rect& r, float radius, uint32_t colour, float width);
void fill_circle(float cx, float cy, float radius, uint32_t colour);
void stroke_circle(float cx, float cy, float radius, uint32_t colour, float width);
void line(float x0, float y0, float x1, float y1, uint32_t colour, float width);
void fill_rect_vgrad(const Rect& r, uint32_t top, uint32_t bottom);
void fill_round_rect_vgrad(const Rect& r, float radius, uint32_t top, uint32_t bottom);
// xy holds n points as x, y pairs.
void polyline(const float* xy, int n, uint32_t colour, float width);
// Area between the polyline and y = base_y, gradient top (highest) to bottom (base_y).
void fill_under(const float* xy, int n, float base_y, uint32_t top, uint32_t bottom);
// Clips nest like a stack; every push_clip needs its pop_clip.
void push_clip(const Rect& r);
void pop_clip();
void fill_triangle(float x0, float y0, float x1, float y1, float x2, float y2, uint32_t colour);
void fill_polygon(const float* xy, int n, uint32_t colour);
// Clockwise from a0 to a1; a span of 360 or more strokes the whole circle.
void stroke_arc(float cx, float cy, float radius, float a0, float a1, uint32_t colour, float width);
// Ring segment between the two radii from a0 to a1.
void fill_arc_band(float cx, float cy, float r_inner, float r_outer, float a0, float a1,
                   uint32_t colour);
// Ellipse shaded from inner (centre) to outer (rim).
void fill_ellipse_radial(float cx, float cy, float rx, float ry, uint32_t inner, uint32_t outer);
// Horizontal gradient over x .. x + w with n stops.
void fill_round_rect_hstops(const Rect& r, float radius, const uint32_t* colours,
                            const float* offsets, int n);

// [SECTION] Text and images
// Font family "Sans", weight 400 or 600 (bold), size absolute in UI units;
// every layout carries the interface language.

// One line of s in box: ellipsized at the end when more than 1.5 units too
// wide (boxes wider than 8 only), aligned, top at box.y or centred vertically,
// clipped 2 units beside the box and one box height above and below.
void text(const Rect& box, const std::string& s, float size, uint32_t colour, Align align,
          bool bold, bool vcenter);
// A paragraph wrapped to box.w (word, else character), clipped to box;
// returns its laid-out height (0 without target or text).
float text_wrapped(const Rect& box, const std::string& s, float size, uint32_t colour, Align align);
// The height text_wrapped would give s at that width (no target needed).
float wrapped_height(const std::string& s, float size, float width);
// Logical width of s on one line, whole units.
float text_width(const std::string& s, float size, bool bold);
// Logical width of s on one line as a target of `scale` device pixels per
// unit lays it out (advances on whole device pixels), in units, not rounded.
// No target needed.
float text_advance(const std::string& s, float size, bool bold, float scale);
// Byte length of the longest prefix of s, ending on a UTF-8 character
// boundary, whose width is <= max_width.
size_t fit_chars(const std::string& s, float size, float max_width);
// Bold, letter-spaced, turned a quarter turn about box's centre; up reads
// bottom to top. Neither clipped nor ellipsized.
void text_vertical(const Rect& box, const std::string& s, float size, uint32_t colour, bool up);
// Ink rectangle of s as text() would place it left-aligned and vcentred.
Rect text_ink(const Rect& box, const std::string& s, float size, bool bold);
// Draws a PNG held in memory stretched to dest. Decoded once per array
// address; an array that does not decode draws nothing for the whole run.
void image_png(const unsigned char* png, unsigned long size, const Rect& dest);

// [SECTION] Text-layout check (KRVL_TEXTCHECK names a log file)
bool check_on();
// Whether the texts now drawn belong to a checked layer.
void check_layer(bool on);
// Appends line and a line feed to the log when it is open.
void check_line(const std::string& line);
// Forgets the inks of earlier texts that r covers (an opaque box drawn over them).
void occlude(const Rect& r);

} // namespace gfx
