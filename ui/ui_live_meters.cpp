// DESIGN: two small builders the live view's deck, waveform and centre parts
// share: the LED level meter (segments snapped to whole device pixels, clip
// light above) and glyph runs (a text cut into UTF-8 characters, each with an
// advance measured once and cached for the run, so a warm frame measures no
// text). Main thread only.
#include "ui/ui_internal.h"

#include "ui/theme.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace ui {

namespace {

// Advance widths by glyph bytes + weight letter + size x 10; never emptied
// (UI units do not change with the language, theme or scale).
std::map<std::string, float, std::less<>> g_glyph_w;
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
    return gfx::text_width(s, size, bold);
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

    float pen = 0;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        const size_t n = std::min(len, text.size() - i);
        const std::string_view glyph = text.substr(i, n);
        // Every ASCII digit has the advance of "0": one cache entry for all.
        const bool digit = lead >= '0' && lead <= '9';
        char key[24];
        std::copy(glyph.begin(), glyph.end(), key);
        if (digit)
            key[0] = '0';
        std::copy(size_part, size_part + sn, key + n);
        const std::string_view kv(key, n + static_cast<size_t>(sn));
        float adv;
        auto it = g_glyph_w.find(kv);
        if (it != g_glyph_w.end()) {
            adv = it->second;
        } else {
            // Digits measure as "0" so that figures line up whatever they show.
            adv = measure_text(digit ? std::string("0") : std::string(glyph), size, bold);
            g_glyph_w.emplace(std::string(kv), adv);
        }
        run.glyphs.emplace_back(glyph);
        run.xs.push_back(pen);
        run.advances.push_back(adv);
        pen += adv;
        i += len;
    }
    if (align == gfx::Align::Center)
        run.x = x + (width - pen) * 0.5f;
    else if (align == gfx::Align::Right)
        run.x = x + width - pen;
    return run;
}

} // namespace ui
