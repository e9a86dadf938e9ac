// Draws the program icon (128 x 128: two platters side by side above a
// crossfader, on a dark rounded tile) with cairo and writes it as the
// embedded data ui/data/icon_data.{h,cpp}. Built and run by gen_icon.sh;
// optionally also writes the PNG file given as the third argument.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

void rgba(cairo_t* cr, unsigned c, double alpha_scale = 1.0) {
    cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                          (c & 0xFF) / 255.0, ((c >> 24) / 255.0) * alpha_scale);
}

void stop(cairo_pattern_t* p, double at, unsigned c) {
    cairo_pattern_add_color_stop_rgba(p, at, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                                      (c & 0xFF) / 255.0, (c >> 24) / 255.0);
}

void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
    cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
    cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

// One platter: black record with grooves, a coloured ring of light around
// it, a label in the deck colour and a marker line showing it turns.
void platter(cairo_t* cr, double cx, double cy, double r, unsigned colour, double marker_deg) {
    // Glow ring.
    cairo_pattern_t* glow = cairo_pattern_create_radial(cx, cy, r * 0.9, cx, cy, r * 1.18);
    stop(glow, 0.0, (colour & 0x00FFFFFF) | 0xAA000000);
    stop(glow, 1.0, colour & 0x00FFFFFF);
    cairo_arc(cr, cx, cy, r * 1.18, 0, 2 * kPi);
    cairo_set_source(cr, glow);
    cairo_fill(cr);
    cairo_pattern_destroy(glow);

    // Record body with a faint sheen.
    cairo_pattern_t* body =
        cairo_pattern_create_radial(cx - r * 0.3, cy - r * 0.3, r * 0.1, cx, cy, r);
    stop(body, 0.0, 0xFF2A2E36);
    stop(body, 1.0, 0xFF0C0D10);
    cairo_arc(cr, cx, cy, r, 0, 2 * kPi);
    cairo_set_source(cr, body);
    cairo_fill(cr);
    cairo_pattern_destroy(body);

    // Grooves.
    cairo_set_line_width(cr, 0.6);
    for (double gr = r * 0.42; gr < r * 0.95; gr += 2.1) {
        rgba(cr, 0xFF8A92A0, 0.10 + 0.08 * std::sin(gr * 1.7));
        cairo_arc(cr, cx, cy, gr, 0, 2 * kPi);
        cairo_stroke(cr);
    }

    // Label.
    cairo_pattern_t* label =
        cairo_pattern_create_radial(cx - r * 0.08, cy - r * 0.08, 0, cx, cy, r * 0.36);
    stop(label, 0.0, 0xFFFFFFFF);
    stop(label, 0.25, colour);
    stop(label, 1.0, (colour & 0x00FFFFFF) | 0xFF000000);
    cairo_arc(cr, cx, cy, r * 0.36, 0, 2 * kPi);
    cairo_set_source(cr, label);
    cairo_fill(cr);
    cairo_pattern_destroy(label);

    // Spindle.
    rgba(cr, 0xFF101114);
    cairo_arc(cr, cx, cy, r * 0.06, 0, 2 * kPi);
    cairo_fill(cr);

    // Marker from the label to the rim.
    const double a = (marker_deg - 90) * kPi / 180;
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(cr, 2.2);
    rgba(cr, 0xEEFFFFFF);
    cairo_move_to(cr, cx + std::cos(a) * r * 0.45, cy + std::sin(a) * r * 0.45);
    cairo_line_to(cr, cx + std::cos(a) * r * 0.9, cy + std::sin(a) * r * 0.9);
    cairo_stroke(cr);
}

void draw(cairo_t* cr) {
    const unsigned deck_a = 0xFFFF9A3C;
    const unsigned deck_b = 0xFF4AA8FF;

    // Tile.
    cairo_pattern_t* bg = cairo_pattern_create_linear(0, 4, 0, 124);
    stop(bg, 0.0, 0xFF1D2430);
    stop(bg, 1.0, 0xFF07090D);
    rounded(cr, 4, 4, 120, 120, 24);
    cairo_set_source(cr, bg);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(bg);
    cairo_set_line_width(cr, 2);
    rgba(cr, 0xFF2E3848);
    cairo_stroke(cr);
    // Highlight along the top.
    cairo_set_line_width(cr, 1);
    rgba(cr, 0x40FFFFFF);
    cairo_move_to(cr, 28, 6.5);
    cairo_line_to(cr, 100, 6.5);
    cairo_stroke(cr);

    platter(cr, 40, 52, 25, deck_a, 35);
    platter(cr, 88, 52, 25, deck_b, -50);

    // Crossfader: groove, a gradient between the deck colours, the cap.
    rounded(cr, 22, 95, 84, 10, 5);
    rgba(cr, 0xFF05070A);
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, 1);
    rgba(cr, 0xFF2A3342);
    cairo_stroke(cr);
    cairo_pattern_t* fade = cairo_pattern_create_linear(26, 0, 102, 0);
    stop(fade, 0.0, deck_a);
    stop(fade, 1.0, deck_b);
    rounded(cr, 26, 98.5, 76, 3, 1.5);
    cairo_set_source(cr, fade);
    cairo_fill(cr);
    cairo_pattern_destroy(fade);

    cairo_pattern_t* cap = cairo_pattern_create_linear(0, 90, 0, 110);
    stop(cap, 0.0, 0xFFE9EEF3);
    stop(cap, 1.0, 0xFF8D98A6);
    rounded(cr, 57, 90, 14, 20, 3);
    cairo_set_source(cr, cap);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(cap);
    rgba(cr, 0xFF20262F);
    cairo_stroke(cr);
    cairo_set_line_width(cr, 1.2);
    rgba(cr, 0xFF4A5462);
    for (double gy : {96.5, 100.0, 103.5}) {
        cairo_move_to(cr, 60, gy);
        cairo_line_to(cr, 68, gy);
        cairo_stroke(cr);
    }
}

cairo_status_t collect(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<std::vector<unsigned char>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

bool write_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUT.h OUT.cpp [OUT.png]\n", argv[0]);
        return 2;
    }
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 128, 128);
    cairo_t* cr = cairo_create(s);
    draw(cr);
    cairo_destroy(cr);
    std::vector<unsigned char> png;
    if (cairo_surface_write_to_png_stream(s, collect, &png) != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "cannot encode the icon\n");
        return 1;
    }
    if (argc > 3)
        cairo_surface_write_to_png(s, argv[3]);
    cairo_surface_destroy(s);

    const std::string banner = "// Generated by scripts/gen_icon.sh (scripts/gen_icon.cpp): the "
                               "128 x 128 program icon\n// as PNG bytes. Do not edit; change "
                               "the drawing and run the script again.\n";
    std::string h = banner;
    h += "#pragma once\n\nnamespace icon_data {\n\n";
    h += "// Byte count of kPng: pass this with the array, never a literal.\n";
    h += "inline constexpr unsigned long kPngSize = " + std::to_string(png.size()) + ";\n";
    h += "extern const unsigned char kPng[kPngSize];\n\n} // namespace icon_data\n";

    std::string c = banner;
    c += "#include \"ui/data/icon_data.h\"\n\n// clang-format off\nnamespace icon_data {\n\n";
    c += "const unsigned char kPng[kPngSize] = {\n";
    char buf[8];
    for (size_t i = 0; i < png.size(); ++i) {
        if (i % 16 == 0)
            c += "   ";
        std::snprintf(buf, sizeof buf, " 0x%02x,", png[i]);
        c += buf;
        if (i % 16 == 15 || i + 1 == png.size())
            c += "\n";
    }
    c += "};\n\n} // namespace icon_data\n// clang-format on\n";
    if (!write_file(argv[1], h) || !write_file(argv[2], c)) {
        std::fprintf(stderr, "cannot write the output files\n");
        return 1;
    }
    std::printf("icon: %zu bytes of PNG\n", png.size());
    return 0;
}
