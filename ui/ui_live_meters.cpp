// DESIGN: two small builders the live view's deck, waveform and centre parts
// share: the LED level meter (segments snapped to whole device pixels, clip
// light above) and glyph runs (a text cut into UTF-8 characters, each with an
// advance measured once per pixel scale and cached for the run, so a warm
// frame measures no text). Main thread only.
#include "ui/ui_internal.h"

#include "ui/theme.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace ui {

namespace {

// Advances (to the next glyph's origin) by glyph, next glyph, weight letter
// and size x 10, at the pixel scale g_glyph_k. They lie on whole device
// pixels, so in UI units they change with the scale (not with the language or
// theme): a new scale empties the cache.
std::map<std::string, float, std::less<>> g_glyph_w;
float g_glyph_k = 0;
size_t g_measures = 0;

float level_db(float v) {
    return v > 1e-6f ? 20 * std::log10(v) : -100.0f;
}

} // namespace

size_t live_text_measures() {
    return g_measures;
}

float measure_text(const std::string& s, float size, bool bold) {
    ++g_measures;
    // As the drawing layer lays the text out on a target of this scale: the
    // glyphs are painted and placed on whole device pixels, and so must the
    // pen be, or gaps between letters differ by a pixel.
    return gfx::text_advance(s, size, bold, g_pk);
}

// [SECTION] Meters
void meter_fills(LiveView& view, const gfx::Rect& r, float level, float hold, bool clip) {
    const float k = g_pk;
    const float px = 1 / k;
    const long gap = std::max(1L, std::lroundf(1.5f * k));
    const long step = std::max(gap + 2, std::lroundf(6 * k));
    const int n = std::max(8, static_cast<int>(std::floor(k * r.h)) / static_cast<int>(step));
    const float bottom = std::floor((r.y + r.h) * k) * px;
    const float x = std::roundf(r.x * k) * px;
    const float w = std::roundf(r.w * k) * px;
    const float ldb = level_db(level);
    const float hdb = level_db(hold);
    const float fn = static_cast<float>(n);
    const float fstep = static_cast<float>(step) * px;
    const float fgap = static_cast<float>(gap) * px;
    for (int i = 1; i <= n; ++i) {
        const float top_db = static_cast<float>(i) / fn * 48 - 48;
        uint32_t colour = top_db > -1.5f ? theme::kSignalRed
                          : top_db > -7  ? theme::kSignalAmber
                                         : theme::kSignalGreen;
        // Lit when the held peak lies within half a segment of the top, or
        // the level reaches the segment's bottom.
        const bool lit = std::fabs(hdb - top_db) < 24 / fn || ldb >= top_db - 48 / fn;
        if (!lit)
            colour = theme::with_alpha(colour, 0.1f);
        view.fills.push_back(
            {{x, bottom - static_cast<float>(i) * fstep + fgap, w, fstep - fgap}, colour});
    }
    if (clip)
        view.fills.push_back({{x, bottom - fn * fstep - 6, w, 4}, theme::kSignalRed});
}

// [SECTION] Glyph runs
namespace {

// A glyph as it is measured: every ASCII digit stands as "0", so figures line
// up whatever they show and share their cache entries.
std::string_view measured_as(std::string_view glyph) {
    return glyph[0] >= '0' && glyph[0] <= '9' ? std::string_view("0") : glyph;
}

// From glyph's origin to the next glyph's: its advance and, with a next glyph
// (empty for the last), the kerning of the pair, which the drawing layer
// applies too. Both as the drawing layer lays them out at the pixel scale.
// Measured once per key (kind, glyph length, glyph, next, weight and size).
float step(std::string_view glyph, std::string_view next, std::string_view size_part, float size,
           bool bold) {
    glyph = measured_as(glyph);
    if (!next.empty())
        next = measured_as(next);
    char key[48];
    size_t n = 0;
    key[n++] = next.empty() ? 'S' : 'P';
    key[n++] = static_cast<char>(glyph.size());
    for (std::string_view part : {glyph, next, size_part})
        for (char c : part)
            if (n < sizeof key)
                key[n++] = c;
    const std::string_view kv(key, n);
    auto it = g_glyph_w.find(kv);
    if (it != g_glyph_w.end())
        return it->second;
    float adv = 0;
    if (next.empty()) {
        adv = measure_text(std::string(glyph), size, bold);
    } else {
        const float pair = measure_text(std::string(glyph) + std::string(next), size, bold);
        adv = pair - step(next, {}, size_part, size, bold);
    }
    g_glyph_w.emplace(std::string(kv), adv);
    return adv;
}

} // namespace

TextRun make_run(float x, float y, float h, float size, uint32_t colour, std::string_view text,
                 bool bold, gfx::Align align, float width) {
    TextRun run = take_run();
    run.x = x;
    run.y = y;
    run.h = h;
    run.size = size;
    run.colour = colour;
    run.bold = bold;
    run.halo = false;
    // The key's size part: size x 10 truncated ("150" for 15, "115" for 11.5).
    char size_part[16];
    int sn = std::snprintf(size_part, sizeof size_part, "%c%d", bold ? 'b' : 'r',
                           static_cast<int>(size * 10));
    sn = std::clamp(sn, 0, static_cast<int>(sizeof size_part) - 1);
    const std::string_view sp(size_part, static_cast<size_t>(sn));

    if (g_glyph_k != g_pk) {
        g_glyph_w.clear();
        g_glyph_k = g_pk;
    }
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        run.glyphs.emplace_back(text.substr(i, std::min(len, text.size() - i)));
        i += len;
    }
    float pen = 0;
    for (size_t g = 0; g < run.glyphs.size(); ++g) {
        const std::string_view next =
            g + 1 < run.glyphs.size() ? std::string_view(run.glyphs[g + 1]) : std::string_view();
        const float adv = step(run.glyphs[g], next, sp, size, bold);
        run.xs.push_back(pen);
        run.advances.push_back(adv);
        pen += adv;
    }
    if (align == gfx::Align::Center)
        run.x = x + (width - pen) * 0.5f;
    else if (align == gfx::Align::Right)
        run.x = x + width - pen;
    return run;
}

} // namespace ui
