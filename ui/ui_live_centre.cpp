// DESIGN: the parts of the live view that belong to neither deck, appended
// after both decks every frame: the animated product title in the top bar,
// the master level read-out, the phase meter in the centre column and the two
// master meter columns. The title's glyph offsets are measured once (as
// prefixes of the whole word, so kerning holds) and kept for the run.
// Main thread only.
#include "ui/ui_internal.h"

#include "engine/engine.h"
#include "tracks/track.h"
#include "ui/theme.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace ui {

namespace {

constexpr char kTitle[] = "Korvelin";
constexpr size_t kTitleLen = sizeof kTitle - 1;
// The phase meter's own green and amber (not the meters' signal colours).
constexpr uint32_t kPhGreen = 0xFF4CD964;
constexpr uint32_t kPhAmber = 0xFFFFC83C;
constexpr uint32_t kPhRed = 0xFFFF4D4D;
constexpr uint32_t kPhGrey = 0xFF7A8088;

struct TitleGlyph {
    bool known = false;
    float x = 0, adv = 0;
};
// By byte offset in the title; filled on the first frame at a pixel scale
// (text is laid out on whole device pixels, so positions in UI units move
// with the scale) and again after the scale changes.
TitleGlyph g_title_cache[kTitleLen];
float g_title_k = 0;

double frac(double v) {
    return v - std::floor(v);
}

// HSV with saturation 0.78 and value 1 as an opaque colour.
uint32_t rainbow(double hue) {
    const double h6 = 6 * hue;
    const int sector = static_cast<int>(h6) % 6;
    const double f = h6 - std::floor(h6);
    const double p = 0.22, q = 1 - 0.78 * f, u = 1 - 0.78 * (1 - f);
    double r = 1, g = u, b = p;
    switch (sector) {
    case 1:
        r = q, g = 1, b = p;
        break;
    case 2:
        r = p, g = 1, b = u;
        break;
    case 3:
        r = p, g = q, b = 1;
        break;
    case 4:
        r = u, g = p, b = 1;
        break;
    case 5:
        r = 1, g = p, b = q;
        break;
    default:
        break;
    }
    auto ch = [](double v) { return static_cast<uint32_t>(std::lround(v * 255)) & 0xFF; };
    return 0xFF000000u | ch(r) << 16 | ch(g) << 8 | ch(b);
}

void title(LiveView& view, double t) {
    TextRun run = take_run();
    run.x = L.logo.x + L.logo.w + 10;
    run.y = 4;
    run.h = 38;
    run.size = 20;
    run.colour = 0;
    run.bold = true;
    run.halo = false;
    if (g_title_k != g_pk) {
        for (TitleGlyph& g : g_title_cache)
            g.known = false;
        g_title_k = g_pk;
    }
    size_t i = 0;
    while (i < kTitleLen) {
        size_t n = 1;
        while (i + n < kTitleLen && (static_cast<unsigned char>(kTitle[i + n]) & 0xC0) == 0x80)
            ++n;
        TitleGlyph& g = g_title_cache[i];
        if (!g.known) {
            g.x = i == 0 ? 0 : measure_text(std::string(kTitle, i), 20, true);
            g.adv = std::max(1.0f, measure_text(std::string(kTitle, i + n), 20, true) - g.x);
            g.known = true;
        }
        run.glyphs.emplace_back(kTitle + i, n);
        run.xs.push_back(g.x);
        run.advances.push_back(g.adv);
        i += n;
    }
    // A rainbow of one and a half turns that moves one turn every 2.5 s.
    const size_t count = run.glyphs.size();
    const double den = static_cast<double>(std::max<size_t>(1, count - 1));
    for (size_t k = 0; k < count; ++k) {
        uint32_t c = rainbow(frac(static_cast<double>(k) / den * 1.5 - t / 2.5));
        if (!theme::dark())
            c = theme::mix(c, 0xFF000000, 0.25f);
        run.colours.push_back(c);
    }
    view.texts.push_back(std::move(run));
}

} // namespace

// [SECTION] Live view centre
void live_centre(LiveView& view, uint64_t now_ms, const double disp[2]) {
    const double t = static_cast<double>(now_ms) / 1000;
    title(view, t);

    // Master level read-out above the master meter.
    const gfx::Rect& mm = L.master_meter;
    const bool clip = g_mmeter.clip_until > now_ms;
    {
        const float m = std::max(g_mmeter.hold_l, g_mmeter.hold_r);
        char text[32];
        if (m < 1e-5f)
            std::snprintf(text, sizeof text, "--.- dB");
        else
            std::snprintf(text, sizeof text, "%.1f dB", static_cast<double>(20 * std::log10(m)));
        const uint32_t colour = clip ? kPhRed : theme::colors()[theme::Slot::Text];
        view.texts.push_back(make_run(mm.x - 30, mm.y - 22, 16, 11.5f, colour, text, true,
                                      gfx::Align::Center, mm.w + 60));
    }

    // Phase meter inputs.
    bool has[2] = {false, false}, playing[2] = {false, false};
    double ph[2] = {0, 0};
    for (int d = 0; d < 2; ++d) {
        const std::shared_ptr<Track> track = engine::track(d);
        const double bpm = engine::track_bpm(d);
        has[d] = track && bpm > 0;
        if (has[d]) {
            playing[d] = engine::playing(d);
            ph[d] = frac((disp[d] - track->first_beat.load()) * bpm / 60);
        }
    }
    double ms = 0, bd = 0;
    uint32_t c = kPhGreen;
    bool strong = false, insync = false, show = false;
    if (has[0] && has[1]) {
        // The offset at deck B's tempo, wrapped to the nearest beat;
        // negative when deck A is ahead.
        const double dd = ph[0] - ph[1];
        ms = (std::round(dd) - dd) * 60000;
        const double lb1 = engine::live_bpm(1);
        if (lb1 > 1)
            ms /= lb1;
        bd = engine::live_bpm(0) - lb1;
        c = std::fabs(ms) <= 8 ? kPhGreen : std::fabs(ms) <= 25 ? kPhAmber : kPhRed;
        strong = playing[0] && playing[1];
        insync = strong && std::fabs(ms) <= 8 && std::fabs(bd) < 0.05;
        show = true;
    }

    // Phase meter drawing.
    const gfx::Rect& col = L.centre;
    const float cxm = col.x + col.w / 2;
    const float mid = col.y + col.h / 2;
    view.texts.push_back(make_run(col.x, col.y + 5, 14, 10.5f, insync ? kPhGreen : kPhGrey, "SYNC",
                                  true, gfx::Align::Center, col.w));
    for (int d = 0; d < 2; ++d) {
        // Flashes on each beat and fades out over its first quarter.
        const double v = playing[d] ? std::clamp(1 - 4 * ph[d], 0.0, 1.0) : 0.0;
        const float A = has[d] ? static_cast<float>(0.84 * v + 0.16) : 0.07f;
        view.fills.push_back(
            {{d == 0 ? cxm - 22 : cxm + 6, col.y + 24, 16, 16}, alpha_x(kDeckCol[d], A)});
    }
    view.fills.push_back({{col.x + 8, mid, col.w - 16, 6}, 0x30FFFFFF});
    view.fills.push_back({{cxm - 1, mid - 5, 2, 16}, 0x90FFFFFF});
    if (show) {
        // 60 ms reaches the end of the scale.
        const float o = static_cast<float>(std::clamp(ms / 60, -1.0, 1.0));
        const float half = col.w / 2 - 11;
        view.fills.push_back(
            {{cxm + half * o - 3, mid - 4, 6, 14}, strong ? c : theme::with_alpha(c, 0.35f)});
        char text[32];
        if (std::fabs(ms) < 0.5)
            std::snprintf(text, sizeof text, "0 ms");
        else
            std::snprintf(text, sizeof text, "%+.0f ms", ms);
        view.texts.push_back(make_run(col.x, mid + 13, 16, 12, strong ? c : kPhGrey, text, true,
                                      gfx::Align::Center, col.w));
        if (std::fabs(bd) < 0.005)
            std::snprintf(text, sizeof text, "0.00");
        else
            std::snprintf(text, sizeof text, "%+.2f", bd);
        view.texts.push_back(make_run(col.x, col.y + col.h - 18, 14, 10.5f,
                                      std::fabs(bd) >= 0.05 ? kPhAmber : kPhGrey, text, true,
                                      gfx::Align::Center, col.w));
    }

    // Master meters: two columns, unlike a deck's single one.
    const float hw = mm.w / 2 - 2;
    meter_fills(view, {mm.x, mm.y, hw, mm.h}, g_mmeter.level_l, g_mmeter.hold_l, clip);
    meter_fills(view, {mm.x + mm.w / 2 + 2, mm.y, hw, mm.h}, g_mmeter.level_r, g_mmeter.hold_r,
                clip);
}

} // namespace ui
