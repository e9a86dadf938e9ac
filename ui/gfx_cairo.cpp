// DESIGN: the drawing layer `gfx` over cairo and pango. It borrows one target
// cairo context at a time (set by the shell around each painter) and owns the
// Pango measuring context, the font-description cache, the decoded-PNG cache
// and the text-layout check state. Everything runs on the main thread; there
// is no locking. Painters work in UI units; the target's device scale maps
// them to pixels, so this layer never scales.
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
std::unordered_map<const unsigned char*, cairo_surface_t*> g_images;
size_t g_decodes = 0;

std::vector<Ink> g_inks;
FILE* g_check = nullptr;
bool g_check_tried = false;
bool g_check_layer = false;

std::string g_lang_code;
PangoLanguage* g_lang = nullptr;

DrawHook g_hook = nullptr;
void* g_hook_user = nullptr;

constexpr double kPi = 3.14159265358979323846;

// [SECTION] Helpers

void set_colour(uint32_t c) {
    cairo_set_source_rgba(g_cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                          (c & 0xFF) / 255.0, (c >> 24) / 255.0);
}

void add_stop(cairo_pattern_t* p, double offset, uint32_t c) {
    cairo_pattern_add_color_stop_rgba(p, offset, ((c >> 16) & 0xFF) / 255.0,
                                      ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                                      (c >> 24) / 255.0);
}

double rad(double deg) {
    return (deg - 90.0) * kPi / 180.0;
}

void round_rect_path(const Rect& rc, float radius) {
    if (!g_cr)
        return;
    const double x = rc.x, y = rc.y, w = rc.w, h = rc.h;
    double r = std::min(w / 2.0, static_cast<double>(radius));
    r = std::min(h / 2.0, r);
    if (!(r > 0.0)) {
        cairo_rectangle(g_cr, x, y, w, h);
        return;
    }
    cairo_new_sub_path(g_cr);
    cairo_arc(g_cr, x + w - r, y + r, r, -kPi / 2.0, 0.0);
    cairo_arc(g_cr, x + w - r, y + h - r, r, 0.0, kPi / 2.0);
    cairo_arc(g_cr, x + r, y + h - r, r, kPi / 2.0, kPi);
    cairo_arc(g_cr, x + r, y + r, r, kPi, 3.0 * kPi / 2.0);
    cairo_close_path(g_cr);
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

void fill_round_rect(const Rect& r, float radius, uint32_t colour) {
    if (!g_cr)
        return;
    set_colour(colour);
    round_rect_path(r, radius);
    cairo_fill(g_cr);
}

void stroke_round_rect(const Rect& r, float radius, uint32_t colour, float width) {
    if (!g_cr)
        return;
    set_colour(colour);
    cairo_set_line_width(g_cr, width);
    const Rect in{r.x + width / 2, r.y + width / 2, r.w - width, r.h - width};
    round_rect_path(in, radius);
    cairo_stroke(g_cr);
}

void fill_circle(float cx, float cy, float radius, uint32_t colour) {
    if (!g_cr || !(radius > 0))
        return;
    set_colour(colour);
    cairo_new_sub_path(g_cr);
    cairo_arc(g_cr, cx, cy, radius, 0.0, 2.0 * kPi);
    cairo_fill(g_cr);
}

void stroke_circle(float cx, float cy, float radius, uint32_t colour, float width) {
    if (!g_cr || !(radius > 0))
        return;
    set_colour(colour);
    cairo_set_line_width(g_cr, width);
    cairo_new_sub_path(g_cr);
    cairo_arc(g_cr, cx, cy, radius, 0.0, 2.0 * kPi);
    cairo_stroke(g_cr);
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

// A layout on the target or on the measuring context, carrying the interface
// language so Pango picks fonts and shaping for its script. Null when the
// chosen context is missing. The caller unrefs it.
PangoLayout* new_layout(bool on_target) {
    const std::string& code = i18n::effective_language();
    if (!g_lang || code != g_lang_code) {
        g_lang_code = code;
        g_lang = pango_language_from_string(code.c_str());
        if (g_measure)
            pango_context_set_language(g_measure, g_lang);
    }
    if (!on_target)
        return g_measure ? pango_layout_new(g_measure) : nullptr;
    if (!g_cr)
        return nullptr;
    PangoLayout* layout = pango_cairo_create_layout(g_cr);
    if (g_lang) {
        pango_context_set_language(pango_layout_get_context(layout), g_lang);
        pango_layout_context_changed(layout);
    }
    return layout;
}

// Measuring functions use the target while one is set, but only while the
// layer is initialised: before init and after shutdown they measure nothing,
// target or not.
PangoLayout* measure_layout() {
    if (!g_measure)
        return nullptr;
    return new_layout(g_cr != nullptr);
}

void one_line(PangoLayout* layout, const std::string& s, float size, bool bold, int* tw, int* th) {
    pango_layout_set_font_description(layout, font(size, bold));
    pango_layout_set_text(layout, s.data(), static_cast<int>(s.size()));
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_wrap(layout, PANGO_WRAP_CHAR);
    pango_layout_set_width(layout, -1);
    pango_layout_get_pixel_size(layout, tw, th);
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
    PangoLayout* layout = new_layout(true);
    int tw = 0, th = 0;
    one_line(layout, s, size, bold, &tw, &th);
    bool ellipsized = false;
    if (box.w > 8 && static_cast<float>(tw) > box.w + 1.5f) {
        pango_layout_set_width(layout, static_cast<int>(box.w * 1024.0f));
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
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
    g_object_unref(layout);
}

float text_wrapped(const Rect& box, const std::string& s, float size, uint32_t colour,
                   Align align) {
    if (!g_cr || s.empty())
        return 0;
    const bool checking = check_active();
    PangoLayout* layout = new_layout(true);
    wrapped(layout, s, size, box.w);
    pango_layout_set_alignment(layout, align == Align::Center  ? PANGO_ALIGN_CENTER
                                       : align == Align::Right ? PANGO_ALIGN_RIGHT
                                                               : PANGO_ALIGN_LEFT);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    if (checking) {
        PangoRectangle ink, logical;
        pango_layout_get_pixel_extents(layout, &ink, &logical);
        record(box.x + ink.x, box.y + ink.y, box.x + ink.x + ink.width, box.y + ink.y + ink.height,
               box, s);
        if (h > box.h + 1) {
            std::fprintf(g_check, "CLIP\tumbruch %d > %.0f\t%s\n", h, static_cast<double>(box.h),
                         s.c_str());
            std::fflush(g_check);
        }
    }
    cairo_save(g_cr);
    cairo_rectangle(g_cr, box.x, box.y, box.w, box.h);
    cairo_clip(g_cr);
    set_colour(colour);
    cairo_move_to(g_cr, box.x, box.y);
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
    PangoLayout* layout = measure_layout();
    if (!layout)
        return 0;
    int tw = 0, th = 0;
    one_line(layout, s, size, bold, &tw, &th);
    g_object_unref(layout);
    return static_cast<float>(tw);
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

void text_vertical(const Rect& box, const std::string& s, float size, uint32_t colour, bool up) {
    if (!g_cr || s.empty())
        return;
    PangoLayout* layout = new_layout(true);
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs,
                           pango_attr_letter_spacing_new(static_cast<int>(size * 0.35 * 1024)));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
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
    PangoLayout* layout = measure_layout();
    if (!layout)
        return none;
    int tw = 0, th = 0;
    one_line(layout, s, size, bold, &tw, &th);
    PangoRectangle ink, logical;
    pango_layout_get_pixel_extents(layout, &ink, &logical);
    g_object_unref(layout);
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
