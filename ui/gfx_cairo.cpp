// DESIGN: the drawing layer `gfx` over cairo and pango. It borrows one target
// cairo context at a time (set by the shell around each painter) and owns the
// Pango measuring context, the font-description cache, the decoded-PNG cache
// and the text-layout check state. Everything runs on the main thread; there
// is no locking. Painters work in UI units; the target's device scale maps
// them to pixels, so this layer never scales, except that it lays wrapped
// paragraphs out in device pixels.
//
// Sections:
//   [SECTION] State
//   [SECTION] Helpers
//   [SECTION] Life cycle
//   [SECTION] Shapes
//   [SECTION] Text-layout check
//   [SECTION] Text
//   [SECTION] Images
#include "ui/gfx.h"
#include "ui/gfx_internal.h"
#include "ui/i18n.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <unordered_map>
#include <vector>

namespace gfx {

// [SECTION] State
namespace {

// Inked area of one drawn text, for the overlap check.
struct Ink {
    double x0, y0, x1, y1;
    std::string text;
};

cairo_t* g_cr = nullptr;           // borrowed target, null = none
PangoContext* g_measure = nullptr; // owned measuring context
std::unordered_map<uint64_t, PangoFontDescription*> g_fonts;
PangoContext* g_target_ctx = nullptr;          // owned; shared by the cached target layouts
cairo_font_options_t* g_target_opts = nullptr; // what g_target_ctx was last updated with
double g_target_m[4] = {0, 0, 0, 0};
PangoContext* g_scaled = nullptr; // owned; measures as a target of scale g_scaled_k lays out
double g_scaled_k = 0;
// Never destroyed, like the caches below.
std::unordered_map<const unsigned char*, cairo_surface_t*>& g_images =
    *new std::unordered_map<const unsigned char*, cairo_surface_t*>;
size_t g_decodes = 0;

std::vector<Ink> g_inks;
FILE* g_check = nullptr;
bool g_check_tried = false;
bool g_check_layer = false;

std::string g_lang_code;
PangoLanguage* g_lang = nullptr;

DrawHook g_hook = nullptr;
void* g_hook_user = nullptr;

// Shaped one-line layouts kept between calls, the least recently used leaving
// first: a repaint draws and measures the same few hundred texts again, and
// shaping them anew was most of the cost of its text. A cached layout lays
// itself out again when its context changes (language, transform, font options).
constexpr size_t kLayoutCacheMax = 1024;
struct CachedLayout {
    std::string key;
    PangoLayout* layout;
};
// The caches are never destroyed: what they hold stays reachable until exit
// (a program that ends without shutdown() does not leak them).
std::list<CachedLayout>& g_layouts = *new std::list<CachedLayout>; // most recently used first
std::unordered_map<std::string, std::list<CachedLayout>::iterator>& g_layout_index =
    *new std::unordered_map<std::string, std::list<CachedLayout>::iterator>;

// Gradient shapes drawn again at the same size and the same place in the
// pixel grid (buttons, knobs, panels on every repaint) are rasterised once
// into a premultiplied sprite and copied from then on: cairo composites an
// antialiased gradient shape row by row, which cost far more than one copy.
// The sprite is the shape drawn onto transparency, so copying it over the
// target gives exactly the pixels of drawing the shape there. A shape gets a
// sprite the second time it is seen, so a resize, where every size is new,
// pays little for it. Bounded by bytes, the least recently used leaving first.
constexpr size_t kSpriteBytesMax = size_t(64) << 20;
constexpr size_t kSeenMax = 4096;
struct Sprite {
    std::string key;
    cairo_surface_t* surface;
    int x, y; // device pixel of the sprite's top-left when it was drawn
    size_t bytes;
};
std::list<Sprite>& g_sprites = *new std::list<Sprite>; // most recently used first
std::unordered_map<std::string, std::list<Sprite>::iterator>& g_sprite_index =
    *new std::unordered_map<std::string, std::list<Sprite>::iterator>;
// Keys drawn once without a sprite.
std::unordered_map<std::string, bool>& g_seen = *new std::unordered_map<std::string, bool>;
size_t g_sprite_bytes = 0;

constexpr double kPi = 3.14159265358979323846;

// [SECTION] Helpers

void set_colour(cairo_t* cr, uint32_t c) {
    cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                          (c & 0xFF) / 255.0, (c >> 24) / 255.0);
}

void set_colour(uint32_t c) {
    set_colour(g_cr, c);
}

void add_stop(cairo_pattern_t* p, double offset, uint32_t c) {
    cairo_pattern_add_color_stop_rgba(p, offset, ((c >> 16) & 0xFF) / 255.0,
                                      ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                                      (c >> 24) / 255.0);
}

double rad(double deg) {
    return (deg - 90.0) * kPi / 180.0;
}

void round_rect_path(cairo_t* cr, const Rect& rc, float radius) {
    const double x = rc.x, y = rc.y, w = rc.w, h = rc.h;
    double r = std::min(w / 2.0, static_cast<double>(radius));
    r = std::min(h / 2.0, r);
    if (!(r > 0.0)) {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -kPi / 2.0, 0.0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0.0, kPi / 2.0);
    cairo_arc(cr, x + r, y + h - r, r, kPi / 2.0, kPi);
    cairo_arc(cr, x + r, y + r, r, kPi, 3.0 * kPi / 2.0);
    cairo_close_path(cr);
}

void round_rect_path(const Rect& rc, float radius) {
    if (g_cr)
        round_rect_path(g_cr, rc, radius);
}

cairo_pattern_t* vgrad(float y0, float y1, uint32_t c0, uint32_t c1) {
    cairo_pattern_t* p = cairo_pattern_create_linear(0.0, y0, 0.0, y1);
    add_stop(p, 0.0, c0);
    add_stop(p, 1.0, c1);
    return p;
}

void fill_with(cairo_pattern_t* p) {
    cairo_set_source(g_cr, p);
    cairo_fill(g_cr);
    cairo_pattern_destroy(p);
}

// Where a sprite for a shape inside bounds goes: the device pixels it may
// touch. False when the target is not a plain image at a plain transform or
// a clip edge cuts through those pixels; the shape is then drawn directly.
bool sprite_frame(const Rect& bounds, int* x, int* y, int* w, int* h, double* scale) {
    cairo_surface_t* target = cairo_get_target(g_cr);
    if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE)
        return false;
    double sx = 0, sy = 0, ox = 0, oy = 0;
    cairo_surface_get_device_scale(target, &sx, &sy);
    cairo_surface_get_device_offset(target, &ox, &oy);
    cairo_matrix_t m;
    cairo_get_matrix(g_cr, &m);
    if (sx != sy || !(sx > 0) || ox != 0 || oy != 0 || m.xx != 1 || m.yy != 1 || m.xy != 0 ||
        m.yx != 0 || m.x0 != 0 || m.y0 != 0 || cairo_get_operator(g_cr) != CAIRO_OPERATOR_OVER ||
        cairo_get_antialias(g_cr) != CAIRO_ANTIALIAS_DEFAULT ||
        cairo_get_fill_rule(g_cr) != CAIRO_FILL_RULE_WINDING || cairo_get_tolerance(g_cr) != 0.1)
        return false;
    const double x0 = std::floor(bounds.x * sx), y0 = std::floor(bounds.y * sx);
    const double x1 = std::ceil((bounds.x + bounds.w) * sx);
    const double y1 = std::ceil((bounds.y + bounds.h) * sx);
    if (!(x1 > x0) || !(y1 > y0) || (x1 - x0) * (y1 - y0) > 4e6 || std::fabs(x0) > 1e6 ||
        std::fabs(y0) > 1e6)
        return false;
    // The clip's extents are whole pixels around it; one pixel in from them
    // every pixel is wholly inside a rectangular clip.
    double cx0, cy0, cx1, cy1;
    cairo_clip_extents(g_cr, &cx0, &cy0, &cx1, &cy1);
    if (x0 < cx0 * sx + 1 || y0 < cy0 * sx + 1 || x1 > cx1 * sx - 1 || y1 > cy1 * sx - 1)
        return false;
    *x = static_cast<int>(x0);
    *y = static_cast<int>(y0);
    *w = static_cast<int>(x1 - x0);
    *h = static_cast<int>(y1 - y0);
    *scale = sx;
    return true;
}

// Appends v to a sprite key, rounded to 1/256 device pixel as cairo's own
// coordinates are.
void key_add(std::string& key, double v) {
    const long long q = std::llround(v * 256.0);
    key.append(reinterpret_cast<const char*>(&q), sizeof q);
}

// Copies the sprite for key (drawing it with draw first when the shape is
// seen for the second time) and returns true, or returns false when the
// caller is to draw the shape itself. draw gets a fresh context whose user
// space is the target's; it fills, so the stroke settings do not matter.
template <class Draw> bool sprite(const Rect& bounds, std::string& key, Draw&& draw) {
    int x, y, w, h;
    double scale;
    if (!sprite_frame(bounds, &x, &y, &w, &h, &scale))
        return false;
    key_add(key, scale);
    // The shape's place within its first pixel, and its size, pick the sprite.
    key_add(key, bounds.x * scale - x);
    key_add(key, bounds.y * scale - y);
    key_add(key, w);
    key_add(key, h);
    auto it = g_sprite_index.find(key);
    Sprite* sp = nullptr;
    if (it != g_sprite_index.end()) {
        g_sprites.splice(g_sprites.begin(), g_sprites, it->second);
        sp = &*it->second;
    } else {
        auto seen = g_seen.find(key);
        if (seen == g_seen.end()) {
            if (g_seen.size() >= kSeenMax)
                g_seen.clear();
            g_seen.emplace(key, true);
            return false;
        }
        g_seen.erase(seen);
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface);
            return false;
        }
        cairo_surface_set_device_scale(surface, scale, scale);
        cairo_surface_set_device_offset(surface, -x, -y);
        // Not known to be clear, so cairo blends onto it as onto the target.
        cairo_surface_mark_dirty(surface);
        cairo_t* cr = cairo_create(surface);
        draw(cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        const size_t bytes =
            static_cast<size_t>(cairo_image_surface_get_stride(surface)) * static_cast<size_t>(h);
        g_sprites.push_front(Sprite{key, surface, x, y, bytes});
        g_sprite_index.emplace(key, g_sprites.begin());
        g_sprite_bytes += bytes;
        while (g_sprite_bytes > kSpriteBytesMax && g_sprites.size() > 1) {
            g_sprite_bytes -= g_sprites.back().bytes;
            g_sprite_index.erase(g_sprites.back().key);
            cairo_surface_destroy(g_sprites.back().surface);
            g_sprites.pop_back();
        }
        sp = &g_sprites.front();
    }
    cairo_set_source_surface(g_cr, sp->surface, (x - sp->x) / scale, (y - sp->y) / scale);
    cairo_paint(g_cr);
    return true;
}

void drop_sprites() {
    for (Sprite& sp : g_sprites)
        cairo_surface_destroy(sp.surface);
    g_sprites.clear();
    g_sprite_index.clear();
    g_seen.clear();
    g_sprite_bytes = 0;
}

void drop_layouts() {
    for (CachedLayout& c : g_layouts)
        g_object_unref(c.layout);
    g_layouts.clear();
    g_layout_index.clear();
}

void notify(DrawRecord&& rec, PangoLayout* layout = nullptr) {
    if (!g_hook)
        return;
    if (layout)
        if (PangoLanguage* l = pango_context_get_language(pango_layout_get_context(layout)))
            rec.lang = pango_language_to_string(l);
    g_hook(rec, g_hook_user);
}

} // namespace

// [SECTION] Life cycle

bool init(void*) {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    if (!map)
        return false;
    if (!g_measure)
        g_measure = pango_font_map_create_context(map);
    if (g_measure && g_lang)
        pango_context_set_language(g_measure, g_lang);
    return g_measure != nullptr;
}

void shutdown() {
    for (auto& [key, surface] : g_images)
        if (surface)
            cairo_surface_destroy(surface);
    g_images.clear();
    drop_layouts();
    drop_sprites();
    if (g_target_ctx)
        g_object_unref(g_target_ctx);
    g_target_ctx = nullptr;
    if (g_target_opts)
        cairo_font_options_destroy(g_target_opts);
    g_target_opts = nullptr;
    if (g_scaled)
        g_object_unref(g_scaled);
    g_scaled = nullptr;
    g_scaled_k = 0;
    for (auto& [key, desc] : g_fonts)
        pango_font_description_free(desc);
    g_fonts.clear();
    if (g_measure)
        g_object_unref(g_measure);
    g_measure = nullptr;
    g_cr = nullptr;
}

void set_context(cairo_t* cr) {
    g_cr = cr;
    g_inks.clear();
}

bool begin() {
    return g_cr != nullptr;
}

void end() {}

void resize(int, int) {}

void clear(uint32_t colour) {
    if (!g_cr)
        return;
    cairo_save(g_cr);
    cairo_set_operator(g_cr, CAIRO_OPERATOR_SOURCE);
    set_colour(colour);
    cairo_paint(g_cr);
    cairo_restore(g_cr);
}

// [SECTION] Shapes
// Size checks are written as !(v > 0) so that NaN counts as degenerate too:
// a NaN reaching cairo's arc code would put the target in a lasting error state.

void fill_rect(const Rect& r, uint32_t colour) {
    if (!g_cr)
        return;
    set_colour(colour);
    cairo_rectangle(g_cr, r.x, r.y, r.w, r.h);
    cairo_fill(g_cr);
}

namespace {

// Translucent plain colours are composited row by row too (opaque ones are
// filled in place, which is quick), so they go through sprites as well.
bool translucent(uint32_t colour) {
    return (colour >> 24) != 0xFF;
}

void key_colour(std::string& key, uint32_t colour) {
    key.append(reinterpret_cast<const char*>(&colour), sizeof colour);
}

Rect around(float cx, float cy, float r) {
    return Rect{cx - r, cy - r, 2 * r, 2 * r};
}

void draw_round_rect(cairo_t* cr, const Rect& r, float radius, uint32_t colour) {
    set_colour(cr, colour);
    round_rect_path(cr, r, radius);
    cairo_fill(cr);
}

void draw_outline(cairo_t* cr, const Rect& r, float radius, uint32_t colour, float width) {
    set_colour(cr, colour);
    cairo_set_line_width(cr, width);
    const Rect in{r.x + width / 2, r.y + width / 2, r.w - width, r.h - width};
    round_rect_path(cr, in, radius);
    cairo_stroke(cr);
}

void draw_circle(cairo_t* cr, float cx, float cy, float radius, uint32_t colour) {
    set_colour(cr, colour);
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, radius, 0.0, 2.0 * kPi);
    cairo_fill(cr);
}

void draw_ring(cairo_t* cr, float cx, float cy, float radius, uint32_t colour, float width) {
    set_colour(cr, colour);
    cairo_set_line_width(cr, width);
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, radius, 0.0, 2.0 * kPi);
    cairo_stroke(cr);
}

// After a copied sprite the target is left as drawing the shape leaves it.
void after_copy(uint32_t colour) {
    cairo_new_path(g_cr);
    set_colour(colour);
}

// The target's stroke settings (caps, joins) an outline depends on: part of
// its sprite key, and copied onto the sprite's own context.
struct StrokeStyle {
    cairo_line_cap_t cap;
    cairo_line_join_t join;
    double miter;
};

StrokeStyle stroke_style(std::string& key) {
    const StrokeStyle st{cairo_get_line_cap(g_cr), cairo_get_line_join(g_cr),
                         cairo_get_miter_limit(g_cr)};
    key.push_back(static_cast<char>('0' + st.cap));
    key.push_back(static_cast<char>('0' + st.join));
    key_add(key, st.miter);
    return st;
}

void apply(cairo_t* cr, const StrokeStyle& st) {
    cairo_set_line_cap(cr, st.cap);
    cairo_set_line_join(cr, st.join);
    cairo_set_miter_limit(cr, st.miter);
}

} // namespace

void fill_round_rect(const Rect& r, float radius, uint32_t colour) {
    if (!g_cr)
        return;
    if (translucent(colour)) {
        std::string key = "R";
        key_add(key, r.w);
        key_add(key, r.h);
        key_add(key, radius);
        key_colour(key, colour);
        if (sprite(r, key, [&](cairo_t* cr) { draw_round_rect(cr, r, radius, colour); }))
            return after_copy(colour);
    }
    draw_round_rect(g_cr, r, radius, colour);
}

void stroke_round_rect(const Rect& r, float radius, uint32_t colour, float width) {
    if (!g_cr)
        return;
    if (translucent(colour)) {
        std::string key = "O";
        key_add(key, r.w);
        key_add(key, r.h);
        key_add(key, radius);
        key_add(key, width);
        key_colour(key, colour);
        const StrokeStyle st = stroke_style(key);
        const float m = std::fabs(width) + 1;
        const Rect b{r.x - m, r.y - m, r.w + 2 * m, r.h + 2 * m};
        if (sprite(b, key, [&](cairo_t* cr) {
                apply(cr, st);
                draw_outline(cr, r, radius, colour, width);
            })) {
            after_copy(colour);
            cairo_set_line_width(g_cr, width);
            return;
        }
    }
    draw_outline(g_cr, r, radius, colour, width);
}

void fill_circle(float cx, float cy, float radius, uint32_t colour) {
    if (!g_cr || !(radius > 0))
        return;
    if (translucent(colour)) {
        std::string key = "C";
        key_add(key, radius);
        key_colour(key, colour);
        if (sprite(around(cx, cy, radius + 1), key,
                   [&](cairo_t* cr) { draw_circle(cr, cx, cy, radius, colour); }))
            return after_copy(colour);
    }
    draw_circle(g_cr, cx, cy, radius, colour);
}

void stroke_circle(float cx, float cy, float radius, uint32_t colour, float width) {
    if (!g_cr || !(radius > 0))
        return;
    if (translucent(colour)) {
        std::string key = "c";
        key_add(key, radius);
        key_add(key, width);
        key_colour(key, colour);
        const StrokeStyle st = stroke_style(key);
        if (sprite(around(cx, cy, radius + std::fabs(width) + 1), key, [&](cairo_t* cr) {
                apply(cr, st);
                draw_ring(cr, cx, cy, radius, colour, width);
            })) {
            after_copy(colour);
            cairo_set_line_width(g_cr, width);
            return;
        }
    }
    draw_ring(g_cr, cx, cy, radius, colour, width);
}

void line(float x0, float y0, float x1, float y1, uint32_t colour, float width) {
    if (!g_cr)
        return;
    set_colour(colour);
    cairo_set_line_width(g_cr, width);
    cairo_set_line_cap(g_cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(g_cr, x0, y0);
    cairo_line_to(g_cr, x1, y1);
    cairo_stroke(g_cr);
}

void fill_rect_vgrad(const Rect& r, uint32_t top, uint32_t bottom) {
    if (!g_cr)
        return;
    cairo_rectangle(g_cr, r.x, r.y, r.w, r.h);
    fill_with(vgrad(r.y, r.y + r.h, top, bottom));
}

void fill_round_rect_vgrad(const Rect& r, float radius, uint32_t top, uint32_t bottom) {
    if (!g_cr)
        return;
    std::string key = "V";
    key_add(key, r.w);
    key_add(key, r.h);
    key_add(key, radius);
    key.append(reinterpret_cast<const char*>(&top), sizeof top);
    key.append(reinterpret_cast<const char*>(&bottom), sizeof bottom);
    const bool copied = sprite(r, key, [&](cairo_t* cr) {
        round_rect_path(cr, r, radius);
        cairo_pattern_t* p = vgrad(r.y, r.y + r.h, top, bottom);
        cairo_set_source(cr, p);
        cairo_fill(cr);
        cairo_pattern_destroy(p);
    });
    if (copied) {
        // Leave the target as drawing the shape would: its gradient set, no path.
        cairo_new_path(g_cr);
        cairo_pattern_t* p = vgrad(r.y, r.y + r.h, top, bottom);
        cairo_set_source(g_cr, p);
        cairo_pattern_destroy(p);
        return;
    }
    round_rect_path(r, radius);
    fill_with(vgrad(r.y, r.y + r.h, top, bottom));
}

void polyline(const float* xy, int n, uint32_t colour, float width) {
    if (!g_cr || n <= 1 || !xy)
        return;
    set_colour(colour);
    cairo_set_line_width(g_cr, width);
    cairo_set_line_cap(g_cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(g_cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(g_cr, xy[0], xy[1]);
    for (int i = 1; i < n; ++i)
        cairo_line_to(g_cr, xy[2 * i], xy[2 * i + 1]);
    cairo_stroke(g_cr);
}

void fill_under(const float* xy, int n, float base_y, uint32_t top, uint32_t bottom) {
    if (!g_cr || n <= 1 || !xy)
        return;
    float min_y = base_y;
    cairo_move_to(g_cr, xy[0], base_y);
    for (int i = 0; i < n; ++i) {
        cairo_line_to(g_cr, xy[2 * i], xy[2 * i + 1]);
        min_y = std::min(min_y, xy[2 * i + 1]);
    }
    cairo_line_to(g_cr, xy[2 * (n - 1)], base_y);
    cairo_close_path(g_cr);
    fill_with(vgrad(min_y, base_y, top, bottom));
}

void push_clip(const Rect& r) {
    if (!g_cr)
        return;
    cairo_save(g_cr);
    cairo_rectangle(g_cr, r.x, r.y, r.w, r.h);
    cairo_clip(g_cr);
}

void pop_clip() {
    if (!g_cr)
        return;
    cairo_restore(g_cr);
}

void fill_triangle(float x0, float y0, float x1, float y1, float x2, float y2, uint32_t colour) {
    if (!g_cr)
        return;
    set_colour(colour);
    cairo_move_to(g_cr, x0, y0);
    cairo_line_to(g_cr, x1, y1);
    cairo_line_to(g_cr, x2, y2);
    cairo_close_path(g_cr);
    cairo_fill(g_cr);
}

void fill_polygon(const float* xy, int n, uint32_t colour) {
    if (!g_cr || n <= 2 || !xy)
        return;
    set_colour(colour);
    cairo_new_path(g_cr);
    cairo_move_to(g_cr, xy[0], xy[1]);
    for (int i = 1; i < n; ++i)
        cairo_line_to(g_cr, xy[2 * i], xy[2 * i + 1]);
    cairo_close_path(g_cr);
    cairo_fill(g_cr);
}

void stroke_arc(float cx, float cy, float radius, float a0, float a1, uint32_t colour,
                float width) {
    if (!g_cr || !(radius > 0) || !(a1 - a0 > 0))
        return;
    set_colour(colour);
    cairo_set_line_width(g_cr, width);
    cairo_new_sub_path(g_cr);
    if (a1 - a0 >= 360.0f) {
        cairo_arc(g_cr, cx, cy, radius, 0.0, 2.0 * kPi);
    } else {
        cairo_set_line_cap(g_cr, CAIRO_LINE_CAP_ROUND);
        cairo_arc(g_cr, cx, cy, radius, rad(a0), rad(a1));
    }
    cairo_stroke(g_cr);
}

void fill_arc_band(float cx, float cy, float r_inner, float r_outer, float a0, float a1,
                   uint32_t colour) {
    if (!g_cr || !(r_inner < r_outer) || !(a0 < a1))
        return;
    set_colour(colour);
    cairo_new_path(g_cr);
    cairo_arc(g_cr, cx, cy, r_outer, rad(a0), rad(a1));
    cairo_arc_negative(g_cr, cx, cy, r_inner, rad(a1), rad(a0));
    cairo_close_path(g_cr);
    cairo_fill(g_cr);
}

void fill_ellipse_radial(float cx, float cy, float rx, float ry, uint32_t inner, uint32_t outer) {
    if (!g_cr || !(rx > 0) || !(ry > 0))
        return;
    cairo_save(g_cr);
    cairo_translate(g_cr, cx, cy);
    cairo_scale(g_cr, rx, ry);
    cairo_pattern_t* p = cairo_pattern_create_radial(0.0, 0.0, 0.0, 0.0, 0.0, 1.0);
    add_stop(p, 0.0, inner);
    add_stop(p, 1.0, outer);
    cairo_new_sub_path(g_cr);
    cairo_arc(g_cr, 0.0, 0.0, 1.0, 0.0, 2.0 * kPi);
    fill_with(p);
    cairo_restore(g_cr);
}

void fill_round_rect_hstops(const Rect& r, float radius, const uint32_t* colours,
                            const float* offsets, int n) {
    if (!g_cr || n <= 0 || !colours || !offsets)
        return;
    cairo_pattern_t* p = cairo_pattern_create_linear(r.x, 0.0, r.x + r.w, 0.0);
    for (int i = 0; i < n; ++i)
        add_stop(p, offsets[i], colours[i]);
    round_rect_path(r, radius);
    fill_with(p);
}

// [SECTION] Text-layout check

namespace {

void open_check() {
    if (g_check_tried)
        return;
    g_check_tried = true;
    const char* path = std::getenv("KRVL_TEXTCHECK");
    if (path && *path)
        g_check = std::fopen(path, "a");
}

bool check_active() {
    open_check();
    return g_check && g_check_layer && g_cr;
}

void record(double x0, double y0, double x1, double y1, const Rect& box, const std::string& text) {
    if (x0 >= x1 || y0 >= y1)
        return;
    if (x0 < box.x - 2.5 || x1 > box.x + box.w + 2.5)
        std::fprintf(g_check, "CLIP\t%.0f..%.0f in %.0f..%.0f\t%s\n", x0, x1,
                     static_cast<double>(box.x), static_cast<double>(box.x + box.w), text.c_str());
    x0 = std::max(x0, static_cast<double>(box.x));
    x1 = std::min(x1, static_cast<double>(box.x + box.w));
    if (x0 >= x1) {
        std::fflush(g_check); // the CLIP line above must not wait in the buffer
        return;
    }
    for (const Ink& e : g_inks) {
        if (std::min(e.x1, x1) - std::max(e.x0, x0) > 1 &&
            std::min(e.y1, y1) - std::max(e.y0, y0) > 1)
            std::fprintf(g_check, "OVERLAP\t%s\t<->\t%s\n", text.c_str(), e.text.c_str());
    }
    g_inks.push_back(Ink{x0, y0, x1, y1, text});
    std::fflush(g_check);
}

} // namespace

bool check_on() {
    open_check();
    return g_check != nullptr;
}

void check_layer(bool on) {
    g_check_layer = on;
}

void check_line(const std::string& line) {
    open_check();
    if (!g_check)
        return;
    std::fprintf(g_check, "%s\n", line.c_str());
    std::fflush(g_check);
}

void occlude(const Rect& r) {
    g_inks.erase(std::remove_if(g_inks.begin(), g_inks.end(),
                                [&](const Ink& e) {
                                    return r.x + r.w > e.x0 && e.x1 > r.x && r.y + r.h > e.y0 &&
                                           e.y1 > r.y;
                                }),
                 g_inks.end());
}

// [SECTION] Text

namespace {

const PangoFontDescription* font(float size, bool bold) {
    const uint64_t key = static_cast<uint64_t>(size * 100.0f) * 2 + (bold ? 1 : 0);
    auto it = g_fonts.find(key);
    if (it != g_fonts.end())
        return it->second;
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, "Sans");
    pango_font_description_set_weight(d,
                                      bold ? static_cast<PangoWeight>(600) : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(d, size * 1024.0f);
    g_fonts.emplace(key, d);
    return d;
}

// Keeps the layouts' language the interface language, so Pango picks fonts
// and shaping for its script.
void follow_language() {
    const std::string& code = i18n::effective_language();
    if (g_lang && code == g_lang_code)
        return;
    g_lang_code = code;
    g_lang = pango_language_from_string(code.c_str());
    if (g_measure)
        pango_context_set_language(g_measure, g_lang);
    if (g_target_ctx)
        pango_context_set_language(g_target_ctx, g_lang);
    if (g_scaled)
        pango_context_set_language(g_scaled, g_lang);
}

// The linear part of the map from the target's user space to its device
// pixels: the matrix and the surface's device scale. Pango learns only the
// matrix from cairo; told nothing of the scale it would round every advance
// to a whole UI unit, which below a scale of 1 is less than a device pixel,
// while cairo puts each glyph on a whole device pixel, so the gaps between
// letters would jump by a pixel here and there ("+ 0.00%", "fla c").
PangoMatrix device_matrix(cairo_t* cr) {
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    double sx = 1, sy = 1;
    cairo_surface_get_device_scale(cairo_get_target(cr), &sx, &sy);
    return PangoMatrix{m.xx * sx, m.xy * sx, m.yx * sy, m.yy * sy, 0, 0};
}

// Brings ctx up to date with the target as pango_cairo_update_context does,
// but laying out at the target's device pixels.
void follow_target(PangoContext* ctx) {
    pango_cairo_update_context(g_cr, ctx);
    const PangoMatrix m = device_matrix(g_cr);
    pango_context_set_matrix(ctx, &m);
}

// A fresh layout on the target or on the measuring context, carrying the
// interface language. Null when the chosen context is missing. The caller
// unrefs it.
PangoLayout* new_layout(bool on_target) {
    follow_language();
    if (!on_target)
        return g_measure ? pango_layout_new(g_measure) : nullptr;
    if (!g_cr)
        return nullptr;
    PangoLayout* layout = pango_cairo_create_layout(g_cr);
    follow_target(pango_layout_get_context(layout));
    if (g_lang)
        pango_context_set_language(pango_layout_get_context(layout), g_lang);
    pango_layout_context_changed(layout);
    return layout;
}

// The context of the cached target layouts: set up from the target as
// pango_cairo_create_layout does, and brought up to date only when the
// target's transform or font options differ, since every update makes all
// its layouts lay out again.
PangoContext* target_context() {
    if (!g_cr)
        return nullptr;
    cairo_font_options_t* now = cairo_font_options_create();
    cairo_font_options_t* part = cairo_font_options_create();
    cairo_surface_get_font_options(cairo_get_target(g_cr), part);
    cairo_font_options_merge(now, part);
    cairo_get_font_options(g_cr, part);
    cairo_font_options_merge(now, part);
    cairo_font_options_destroy(part);
    const PangoMatrix m = device_matrix(g_cr);
    const double lin[4] = {m.xx, m.yx, m.xy, m.yy};
    if (!g_target_ctx) {
        g_target_ctx = pango_font_map_create_context(pango_cairo_font_map_get_default());
        if (g_lang)
            pango_context_set_language(g_target_ctx, g_lang);
    } else if (cairo_font_options_equal(now, g_target_opts) &&
               std::memcmp(lin, g_target_m, sizeof lin) == 0) {
        cairo_font_options_destroy(now);
        return g_target_ctx;
    }
    follow_target(g_target_ctx);
    if (g_target_opts)
        cairo_font_options_destroy(g_target_opts);
    g_target_opts = now;
    std::memcpy(g_target_m, lin, sizeof lin);
    return g_target_ctx;
}

void set_line(PangoLayout* layout, const std::string& s, float size, bool bold) {
    pango_layout_set_font_description(layout, font(size, bold));
    pango_layout_set_text(layout, s.data(), static_cast<int>(s.size()));
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_wrap(layout, PANGO_WRAP_CHAR);
    pango_layout_set_width(layout, -1);
}

void one_line(PangoLayout* layout, const std::string& s, float size, bool bold, int* tw, int* th) {
    set_line(layout, s, size, bold);
    pango_layout_get_pixel_size(layout, tw, th);
}

// A cached one-line layout of s on the target or the measuring context,
// ellipsized at the end to ellipsis_w (Pango units) when that is > 0.
// Borrowed: valid until the next call that may add to the cache. Null when
// the chosen context is missing.
PangoLayout* cached_line(bool on_target, const std::string& s, float size, bool bold,
                         int ellipsis_w) {
    follow_language();
    PangoContext* ctx = on_target ? target_context() : g_measure;
    if (!ctx)
        return nullptr;
    std::string key;
    key.reserve(s.size() + 2 + sizeof size + sizeof ellipsis_w);
    key.push_back(on_target ? 'T' : 'M');
    key.push_back(bold ? 'B' : 'N');
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(reinterpret_cast<const char*>(&ellipsis_w), sizeof ellipsis_w);
    key.append(s);
    auto it = g_layout_index.find(key);
    if (it != g_layout_index.end()) {
        g_layouts.splice(g_layouts.begin(), g_layouts, it->second);
        return it->second->layout;
    }
    PangoLayout* layout = pango_layout_new(ctx);
    set_line(layout, s, size, bold);
    if (ellipsis_w > 0) {
        pango_layout_set_width(layout, ellipsis_w);
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    }
    g_layouts.push_front(CachedLayout{key, layout});
    g_layout_index.emplace(std::move(key), g_layouts.begin());
    if (g_layouts.size() > kLayoutCacheMax) {
        g_layout_index.erase(g_layouts.back().key);
        g_object_unref(g_layouts.back().layout);
        g_layouts.pop_back();
    }
    return layout;
}

// Measuring functions use the target while one is set, but only while the
// layer is initialised: before init and after shutdown they measure nothing,
// target or not.
PangoLayout* measure_line(const std::string& s, float size, bool bold) {
    if (!g_measure)
        return nullptr;
    return cached_line(g_cr != nullptr, s, size, bold, 0);
}

PangoLayout* measure_layout() {
    if (!g_measure)
        return nullptr;
    return new_layout(g_cr != nullptr);
}

void wrapped(PangoLayout* layout, const std::string& s, float size, float width) {
    pango_layout_set_font_description(layout, font(size, false));
    pango_layout_set_text(layout, s.data(), static_cast<int>(s.size()));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_width(layout, static_cast<int>(width * 1024.0f));
}

} // namespace

void text(const Rect& box, const std::string& s, float size, uint32_t colour, Align align,
          bool bold, bool vcenter) {
    if (!g_cr || s.empty())
        return;
    const bool checking = check_active();
    PangoLayout* layout = cached_line(true, s, size, bold, 0);
    if (!layout)
        return;
    int tw = 0, th = 0;
    pango_layout_get_pixel_size(layout, &tw, &th);
    bool ellipsized = false;
    if (box.w > 8 && static_cast<float>(tw) > box.w + 1.5f) {
        layout = cached_line(true, s, size, bold, static_cast<int>(box.w * 1024.0f));
        pango_layout_get_pixel_size(layout, &tw, &th);
        ellipsized = true;
        if (checking) {
            std::fprintf(g_check, "ELLIPSIS\t%.0f\t%s\n", static_cast<double>(box.w), s.c_str());
            std::fflush(g_check);
        }
    }
    double x = box.x;
    if (align == Align::Center)
        x = box.x + (box.w - tw) * 0.5;
    else if (align == Align::Right)
        x = box.x + box.w - tw;
    const double y = vcenter ? box.y + (box.h - th) * 0.5 : box.y;
    if (checking) {
        PangoRectangle ink, logical;
        pango_layout_get_pixel_extents(layout, &ink, &logical);
        record(x + ink.x, y + ink.y, x + ink.x + ink.width, y + ink.y + ink.height, box, s);
    }
    const Rect clip{box.x - 2, box.y - box.h, box.w + 4, 3 * box.h};
    cairo_save(g_cr);
    cairo_rectangle(g_cr, clip.x, clip.y, clip.w, clip.h);
    cairo_clip(g_cr);
    set_colour(colour);
    cairo_move_to(g_cr, x, y);
    pango_cairo_show_layout(g_cr, layout);
    cairo_restore(g_cr);
    if (g_hook)
        notify(DrawRecord{DrawOp::Text, s, box, clip, x, y, tw, th, ellipsized, {}}, layout);
}

// A paragraph is laid out in device pixels (font and width times the scale)
// and drawn with the scale taken off. Laid out in units, every advance is a
// whole pixel turned into units and rounded; a line starting at a fraction
// of a pixel, as a centred one does, then puts a glyph here and there on the
// other side of a half pixel, and one word gap comes out a pixel narrower
// than the rest ("crossfader:load").
float text_wrapped(const Rect& box, const std::string& s, float size, uint32_t colour,
                   Align align) {
    if (!g_cr || s.empty())
        return 0;
    const bool checking = check_active();
    PangoLayout* layout = new_layout(true);
    // Pixels per unit, when units map to pixels by one plain scale (else the
    // paragraph is laid out in units).
    const PangoMatrix dm = device_matrix(g_cr);
    const bool px = dm.xy == 0 && dm.yx == 0 && dm.xx == dm.yy && dm.xx > 0 && std::isfinite(dm.xx);
    const double k = px ? dm.xx : 1;
    if (px) {
        pango_context_set_matrix(pango_layout_get_context(layout), nullptr);
        pango_layout_context_changed(layout);
    }
    wrapped(layout, s, static_cast<float>(size * k), static_cast<float>(box.w * k));
    pango_layout_set_alignment(layout, align == Align::Center  ? PANGO_ALIGN_CENTER
                                       : align == Align::Right ? PANGO_ALIGN_RIGHT
                                                               : PANGO_ALIGN_LEFT);
    int w_px = 0, h_px = 0;
    pango_layout_get_pixel_size(layout, &w_px, &h_px);
    // The whole units that hold the pixels; the margin keeps rounding error
    // in the scale from adding a unit.
    const auto units = [k](double v) { return static_cast<int>(std::ceil(v / k - 1e-3)); };
    const int w = units(w_px), h = units(h_px);
    if (checking) {
        PangoRectangle ink, logical;
        pango_layout_get_pixel_extents(layout, &ink, &logical);
        record(box.x + ink.x / k, box.y + ink.y / k, box.x + (ink.x + ink.width) / k,
               box.y + (ink.y + ink.height) / k, box, s);
        if (h > box.h + 1) {
            std::fprintf(g_check, "CLIP\tumbruch %d > %.0f\t%s\n", h, static_cast<double>(box.h),
                         s.c_str());
            std::fflush(g_check);
        }
    }
    cairo_save(g_cr);
    cairo_rectangle(g_cr, box.x, box.y, box.w, box.h);
    cairo_clip(g_cr);
    cairo_scale(g_cr, 1 / k, 1 / k);
    set_colour(colour);
    cairo_move_to(g_cr, box.x * k, box.y * k);
    pango_cairo_show_layout(g_cr, layout);
    cairo_restore(g_cr);
    if (g_hook)
        notify(DrawRecord{DrawOp::TextWrapped, s, box, box, box.x, box.y, w, h, false, {}}, layout);
    g_object_unref(layout);
    return static_cast<float>(h);
}

float wrapped_height(const std::string& s, float size, float width) {
    if (s.empty())
        return 0;
    PangoLayout* layout = new_layout(false);
    if (!layout)
        return 0;
    wrapped(layout, s, size, width);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    return static_cast<float>(h);
}

float text_width(const std::string& s, float size, bool bold) {
    if (s.empty())
        return 0;
    PangoLayout* layout = measure_line(s, size, bold);
    if (!layout)
        return 0;
    int tw = 0, th = 0;
    pango_layout_get_pixel_size(layout, &tw, &th);
    return static_cast<float>(tw);
}

float text_advance(const std::string& s, float size, bool bold, float scale) {
    if (s.empty() || !g_measure)
        return 0;
    if (!(scale > 0) || !std::isfinite(scale))
        scale = 1;
    follow_language();
    if (!g_scaled) {
        g_scaled = pango_font_map_create_context(pango_cairo_font_map_get_default());
        if (!g_scaled)
            return 0;
        // The font options of the image surfaces the shell draws into.
        cairo_surface_t* probe = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
        cairo_font_options_t* opts = cairo_font_options_create();
        cairo_surface_get_font_options(probe, opts);
        pango_cairo_context_set_font_options(g_scaled, opts);
        cairo_font_options_destroy(opts);
        cairo_surface_destroy(probe);
        if (g_lang)
            pango_context_set_language(g_scaled, g_lang);
    }
    if (scale != g_scaled_k) {
        PangoMatrix m = PANGO_MATRIX_INIT;
        pango_matrix_scale(&m, scale, scale);
        pango_context_set_matrix(g_scaled, &m);
        g_scaled_k = scale;
    }
    PangoLayout* layout = pango_layout_new(g_scaled);
    set_line(layout, s, size, bold);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    return static_cast<float>(logical.width) / PANGO_SCALE;
}

size_t fit_chars(const std::string& s, float size, float max_width) {
    size_t n = s.size();
    if (n == 0)
        return 0;
    PangoLayout* layout = measure_layout();
    for (;;) {
        int tw = 0, th = 0;
        if (layout)
            one_line(layout, s.substr(0, n), size, false, &tw, &th);
        if (static_cast<float>(tw) <= max_width)
            break;
        --n;
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
            --n;
        if (n == 0)
            break;
    }
    if (layout)
        g_object_unref(layout);
    return n;
}

namespace {

// Scripts whose letters join: space between them tears words into isolated
// letter forms (Arabic, Syriac, N'Ko, Mandaic, Mongolian).
bool joins_letters(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        size_t n = 1;
        if (c >= 0xF0 && i + 3 < s.size()) {
            cp = (c & 0x07u) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 |
                 (s[i + 3] & 0x3Fu);
            n = 4;
        } else if (c >= 0xE0 && i + 2 < s.size()) {
            cp = (c & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu);
            n = 3;
        } else if (c >= 0xC0 && i + 1 < s.size()) {
            cp = (c & 0x1Fu) << 6 | (s[i + 1] & 0x3Fu);
            n = 2;
        }
        if ((cp >= 0x0600 && cp <= 0x08FF) || (cp >= 0x1800 && cp <= 0x18AF) ||
            (cp >= 0xFB50 && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFF))
            return true;
        i += n;
    }
    return false;
}

} // namespace

void text_vertical(const Rect& box, const std::string& s, float size, uint32_t colour, bool up) {
    if (!g_cr || s.empty())
        return;
    PangoLayout* layout = new_layout(true);
    if (!joins_letters(s)) {
        PangoAttrList* attrs = pango_attr_list_new();
        pango_attr_list_insert(attrs,
                               pango_attr_letter_spacing_new(static_cast<int>(size * 0.35 * 1024)));
        pango_layout_set_attributes(layout, attrs);
        pango_attr_list_unref(attrs);
    }
    int w = 0, h = 0;
    one_line(layout, s, size, true, &w, &h);
    cairo_save(g_cr);
    cairo_translate(g_cr, box.x + box.w / 2.0, box.y + box.h / 2.0);
    cairo_rotate(g_cr, up ? -kPi / 2.0 : kPi / 2.0);
    set_colour(colour);
    cairo_move_to(g_cr, -w / 2.0, -h / 2.0);
    pango_cairo_show_layout(g_cr, layout);
    cairo_restore(g_cr);
    if (g_hook)
        notify(
            DrawRecord{DrawOp::TextVertical, s, box, Rect{}, -w / 2.0, -h / 2.0, w, h, false, {}},
            layout);
    g_object_unref(layout);
}

Rect text_ink(const Rect& box, const std::string& s, float size, bool bold) {
    const Rect none{box.x, box.y + box.h / 2, 0, 0};
    if (s.empty())
        return none;
    PangoLayout* layout = measure_line(s, size, bold);
    if (!layout)
        return none;
    int tw = 0, th = 0;
    pango_layout_get_pixel_size(layout, &tw, &th);
    PangoRectangle ink, logical;
    pango_layout_get_pixel_extents(layout, &ink, &logical);
    return Rect{box.x + ink.x, box.y + (box.h - th) * 0.5f + ink.y, static_cast<float>(ink.width),
                static_cast<float>(ink.height)};
}

// [SECTION] Images

namespace {

struct PngReader {
    const unsigned char* at;
    unsigned long left;
};

// Hands out the requested bytes and advances; a short read is an error and
// copies nothing, so a truncated array never decodes into a partial picture.
cairo_status_t read_png(void* closure, unsigned char* data, unsigned int length) {
    PngReader* r = static_cast<PngReader*>(closure);
    if (length > r->left)
        return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, r->at, length);
    r->at += length;
    r->left -= length;
    return CAIRO_STATUS_SUCCESS;
}

} // namespace

void image_png(const unsigned char* png, unsigned long size, const Rect& dest) {
    if (!g_cr || !png || !(dest.w > 0) || !(dest.h > 0))
        return;
    cairo_surface_t*& surface = g_images[png];
    if (!surface) {
        PngReader reader{png, size};
        surface = cairo_image_surface_create_from_png_stream(read_png, &reader);
        ++g_decodes;
    }
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
        return;
    const int pw = cairo_image_surface_get_width(surface);
    const int ph = cairo_image_surface_get_height(surface);
    if (pw <= 0 || ph <= 0)
        return;
    cairo_save(g_cr);
    cairo_translate(g_cr, dest.x, dest.y);
    cairo_scale(g_cr, dest.w / pw, dest.h / ph);
    cairo_set_source_surface(g_cr, surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(g_cr), CAIRO_FILTER_GOOD);
    cairo_paint(g_cr);
    cairo_restore(g_cr);
    if (g_hook)
        notify(DrawRecord{
            DrawOp::Image, std::string(), dest, Rect{}, dest.x, dest.y, pw, ph, false, {}});
}

// [SECTION] Test hooks

void set_draw_hook(DrawHook hook, void* user) {
    g_hook = hook;
    g_hook_user = user;
}

std::string measure_language() {
    PangoLanguage* l = g_measure ? pango_context_get_language(g_measure) : nullptr;
    return l ? pango_language_to_string(l) : "";
}

size_t font_cache_size() {
    return g_fonts.size();
}

size_t image_decode_count() {
    return g_decodes;
}

} // namespace gfx
