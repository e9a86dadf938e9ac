// DESIGN: one deck's waveform area and overview strip for the live view: the
// zoomed waveform as a layer of four band batches (one column per device
// pixel, scrolled by whole columns, the remaining fraction taken up by the
// layer's position), its beat grid, cue line, spans and edge markers, the
// playhead, the overview of the whole track, the loading bar and the
// loop-edit label; it also rebuilds the deck's marker tabs for the hit test.
// Main thread only. The level arrays may be written by the loader while they
// are read here: only bins below bins_filled (read once per call) are used.
#include "ui/ui_internal.h"

#include "engine/engine.h"
#include "tracks/track.h"
#include "ui/theme.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace ui {

namespace {

constexpr uint32_t kAmber = 0xFFFFC247;

// Band curves per level byte, so the hot loop does no powf.
struct Curves {
    float low[256], mid[256], high[256];
    Curves() {
        for (int b = 0; b < 256; ++b) {
            const float v = static_cast<float>(b) / 255;
            low[b] = std::pow(v, 1.6f);
            mid[b] = std::pow(v, 1.3f);
            high[b] = std::pow(v, 1.2f);
        }
    }
};

const Curves& curves() {
    static const Curves c;
    return c;
}

// roundf (halves away from zero) for v >= 0, without the library call in
// the column loop; negative v gives a value below one pixel, as roundf does.
float round_pos(float v) {
    if (!(v > 0))
        return 0;
    if (v >= 8388608.0f)
        return v;
    const float i = static_cast<float>(static_cast<int32_t>(v));
    return v - i >= 0.5f ? i + 1 : i;
}

float clamp01(double v) {
    return static_cast<float>(v < 0 ? 0 : (v > 1 ? 1 : v));
}

// Geometry of one call: the view window and its column grid.
struct Grid {
    double F = 0, z = 0, s = 0;
    int64_t k0 = 0;
    float px = 1;
    // x in layer coordinates of the column of time t.
    float X(double t) const {
        return px * static_cast<float>(std::round((t - static_cast<double>(k0) * s) / s));
    }
};

struct Marks {
    const Grid& g;
    WaveLayer& layer;
    int deck;
    float wx, wy, ww, wh;

    void span(double a, double b, uint32_t colour) {
        const float x0 = std::max(g.X(a), -g.px);
        const float x1 = std::min(g.X(b), g.px + layer.content.w);
        if (x1 > x0)
            layer.marks.push_back({{x0, 2, x1 - x0, wh - 4}, colour});
    }

    // An edge marker: a flag hanging inside its span, a line, and a tab for
    // the hit test; nothing when it lies outside the waveform.
    void marker(int id, uint32_t colour, double t) {
        const float x = g.X(t);
        const float sx = layer.content.x + x;
        if (sx < wx + 2 || sx > wx + ww - 2)
            return;
        const bool left = id == 0 || id == 2;
        layer.marks.push_back({{left ? x : x - 12, 2, 12, 14}, colour});
        layer.marks.push_back({{left ? x : x - 2 * g.px, 2, 2 * g.px, wh - 4}, colour});
        g_tabs[deck].push_back({{left ? sx : sx - 12, wy + 2, 12, 14}, id});
    }
};

float deck_zoom(int deck) {
    const float z = S ? (deck == 0 ? S->zoom_a : S->zoom_b) : 8.0f;
    return std::isfinite(z) && z > 0 ? z : 8.0f;
}

} // namespace

// [SECTION] Waveform view
void wave_view(LiveView& view, int deck, double pos) {
    const std::shared_ptr<Track> track = engine::track(deck);
    if (!track)
        return;
    // A failed track has nothing to show or edit: the base layer's error
    // text stands alone in the frame, and no tab of a track before stays
    // hittable.
    if (track->state.load(std::memory_order_acquire) == TrackState::Failed) {
        g_tabs[deck].clear();
        return;
    }
    const Track& t = *track;
    const DeckLayout& dl = L.deck[deck];
    const float wx = dl.wave.x, wy = dl.wave.y, ww = dl.wave.w, wh = dl.wave.h;
    const uint32_t col = kDeckCol[deck];

    Grid g;
    g.px = 1 / g_pk;
    double c = pos;
    g.z = deck_zoom(deck);
    if (g_le[deck].on && std::isfinite(g_le[deck].centre_s) && g_le[deck].zoom_s > 0 &&
        std::isfinite(g_le[deck].zoom_s)) {
        c = g_le[deck].centre_s;
        g.z = g_le[deck].zoom_s;
    }
    g.F = c - g.z / 2;
    const int N = std::max(0, static_cast<int>(ww / g.px));
    g.s = g.z / std::max(1, N);
    g.k0 = static_cast<int64_t>(std::floor(g.F / g.s));

    const int rate = t.rate.load(std::memory_order_acquire);
    const int bin_frames = t.bin_frames.load(std::memory_order_acquire);
    const int64_t frames = t.frames.load(std::memory_order_acquire);
    const int64_t arrays = static_cast<int64_t>(
        std::min({t.peaks.size(), t.lows.size(), t.mids.size(), t.highs.size()}));
    const int64_t filled = std::min(t.bins_filled.load(std::memory_order_acquire), arrays);

    // 1. Layer frame.
    view.waves.push_back(take_layer());
    WaveLayer& layer = view.waves.back();
    layer.clip = dl.wave;
    layer.content = {wx - static_cast<float>(g.F / g.s - static_cast<double>(g.k0)) * g.px, wy,
                     static_cast<float>(N + 2) * g.px, wh};
    const float half = wh / 2;
    const float amp = half - 4;

    // 2. Band bars: envelope behind, then low, mid and high over it.
    static constexpr uint32_t kBand[4] = {0x30FFFFFF, 0xFFE8452A, 0xFFF5B547, 0xFFF6F0E2};
    layer.bands.resize(4);
    for (int b = 0; b < 4; ++b) {
        layer.bands[b].colour = kBand[b];
        layer.bands[b].rects.clear();
        layer.bands[b].rects.reserve(static_cast<size_t>(N) + 2);
    }
    if (rate >= 1 && bin_frames >= 1 && filled > 0) {
        const Curves& cv = curves();
        const double bps = static_cast<double>(rate) / bin_frames;
        for (int i = 0; i <= N + 1; ++i) {
            const double k = static_cast<double>(g.k0 + i);
            const int64_t b0 = static_cast<int64_t>(std::floor(k * g.s * bps));
            int64_t b1 = static_cast<int64_t>(std::floor((k + 1) * g.s * bps));
            if (b1 <= b0)
                b1 = b0 + 1;
            if (b1 <= 0 || b0 >= filled)
                continue;
            const size_t lo = static_cast<size_t>(std::max<int64_t>(b0, 0));
            const size_t hi = static_cast<size_t>(std::min(b1, filled));
            unsigned P = 0, Lo = 0, Mi = 0, Hi = 0;
            for (size_t j = lo; j < hi; ++j) {
                P = std::max<unsigned>(P, t.peaks.load(j));
                Lo = std::max<unsigned>(Lo, t.lows.load(j));
                Mi = std::max<unsigned>(Mi, t.mids.load(j));
                Hi = std::max<unsigned>(Hi, t.highs.load(j));
            }
            const float v[4] = {static_cast<float>(P) * amp / 255, cv.low[Lo] * amp,
                                0.52f * amp * cv.mid[Mi], 0.28f * amp * cv.high[Hi]};
            const float x = static_cast<float>(i) * g.px;
            for (int b = 0; b < 4; ++b) {
                const float h = round_pos(v[b] / g.px) * g.px;
                if (h >= g.px)
                    layer.bands[b].rects.push_back({x, half - h, g.px, 2 * h});
            }
        }
    }

    // 3. Beat grid; none once 401 or more beats would be visible.
    const double bpm = engine::track_bpm(deck);
    if (bpm > 0) {
        const double beat = 60 / bpm;
        const double fb = t.first_beat.load();
        const double first = std::ceil((g.F - g.s - fb) / beat);
        const double last = std::floor((g.F + g.z + g.s - fb) / beat);
        if (last - first < 400 && first <= last) {
            for (int64_t n = static_cast<int64_t>(first); n <= static_cast<int64_t>(last); ++n) {
                const double bt = fb + static_cast<double>(n) * beat;
                if (bt < 0)
                    continue;
                const float x = g.X(bt);
                if (n % 4 == 0) {
                    layer.marks.push_back({{x, 2, g.px, wh - 4}, 0x18FFFFFF});
                    layer.marks.push_back({{x - g.px, 2, 2 * g.px, 12}, 0xE0FFFFFF});
                    layer.marks.push_back({{x - g.px, wh - 14, 2 * g.px, 12}, 0xE0FFFFFF});
                } else {
                    layer.marks.push_back({{x, 2, g.px, wh - 4}, 0x0CFFFFFF});
                    layer.marks.push_back({{x, 2, g.px, 5}, 0x90FFFFFF});
                    layer.marks.push_back({{x, wh - 7, g.px, 5}, 0x90FFFFFF});
                }
            }
        }
    }

    // 4. Cue line.
    const double cue = engine::cue_point(deck);
    if (g.F - g.s <= cue && cue <= g.F + g.z + g.s)
        layer.marks.push_back(
            {{g.X(cue) - g.px, 2, 2 * g.px, wh - 4}, theme::with_alpha(kAmber, 0.8f)});

    // 5. Selection and loop region.
    Marks m{g, layer, deck, wx, wy, ww, wh};
    const double sel_in = g_sel_in[deck], sel_out = g_sel_out[deck];
    if (sel_in >= 0 && sel_out > sel_in)
        m.span(sel_in, sel_out, 0x30FFFFFF);
    const bool region = engine::region_active(deck);
    const double r0 = engine::region_start(deck), r1 = engine::region_end(deck);
    if (region && r0 < r1)
        m.span(r0, r1, alpha_x(col, 0.16f));

    // 6. Tabs and edge markers.
    g_tabs[deck].clear();
    g_tabs[deck].reserve(4);
    if (sel_in >= 0) {
        m.marker(0, 0xFFFFFFFF, sel_in);
        if (sel_in < sel_out)
            m.marker(1, 0xFFFFFFFF, sel_out);
    }
    if (region) {
        m.marker(2, col, r0);
        m.marker(3, col, r1);
    } else if (g_edit_pad[deck] >= 0 && g_edit_pad[deck] < 8) {
        const Settings::Pads* ps = pads_of(deck, false);
        if (ps) {
            const Settings::Pad& p = ps->pads[g_edit_pad[deck]];
            if (p.end > p.start) {
                m.span(p.start, p.end, alpha_x(col, 0.07f));
                const uint32_t pc = alpha_x(col, 0.6f);
                m.marker(2, pc, p.start);
                m.marker(3, pc, p.end);
            }
        }
    }

    // 8. Playhead: moving across the fixed loop-edit view, else in the middle.
    float E = wx + ww / 2;
    if (g_le[deck].on) {
        view.fills.push_back({{wx + 6, wy + 20, 74, 18}, alpha_x(col, 0.85f)});
        view.texts.push_back(make_run(wx + 10, wy + 20, 18, 11, 0xFF14100A, "LOOP EDIT", true,
                                      gfx::Align::Left, 70));
        E = wx + static_cast<float>((pos - g.F) / g.z) * ww;
        E = std::clamp(E, wx + 1, wx + ww - 1);
    }
    view.fills.push_back({{E - 1, wy, 2, wh}, 0xFFFFFFFF});
    view.fills.push_back({{E - 6, wy, 12, 3}, col});
    view.fills.push_back({{E - 6, wy + wh - 3, 12, 3}, col});

    // 9. Overview strip, growing while the track loads.
    const float ox = dl.overview.x, oy = dl.overview.y, ow = dl.overview.w, oh = dl.overview.h;
    const double dur = rate > 0 && frames > 0 ? static_cast<double>(frames) / rate : 0.0;
    if (dur > 0) {
        const int M = std::max(0, static_cast<int>(ow / g.px));
        // The whole track is the decoded length: a file that ends before its
        // header says leaves the arrays (sized from the header) partly unused.
        int64_t nb = static_cast<int64_t>(t.peaks.size());
        if (bin_frames >= 1)
            nb = std::min(nb, (frames + bin_frames - 1) / bin_frames);
        const double f = c / dur;
        view.bars.push_back(take_batch());
        view.bars.push_back(take_batch());
        Batch& rest = view.bars[view.bars.size() - 2];
        Batch& played = view.bars.back();
        rest.colour = alpha_x(col, 0.85f);
        played.colour = alpha_x(col, 0.35f);
        // The split moves with the position: room for all columns in each.
        rest.rects.reserve(static_cast<size_t>(M));
        played.rects.reserve(static_cast<size_t>(M));
        const int64_t ofill = std::min(t.bins_filled.load(std::memory_order_acquire), nb);
        for (int64_t i = 0; i < M; ++i) {
            const int64_t a = i * nb / M;
            const int64_t b = std::max((i + 1) * nb / M, a + 1);
            const int64_t e = std::min(b, ofill);
            if (a >= ofill)
                break;
            const int64_t step = b - a < 32 ? 1 : (b - a) / 16;
            unsigned v = 0;
            for (int64_t j = a; j < e; j += step)
                v = std::max<unsigned>(v, t.peaks.load(static_cast<size_t>(j)));
            const float hh = (oh / 2 - 2) * static_cast<float>(v) / 255;
            const gfx::Rect r{ox + static_cast<float>(i) * g.px, oy + oh / 2 - hh, g.px, 2 * hh};
            if (f > static_cast<double>(i) / M)
                played.rects.push_back(r);
            else
                rest.rects.push_back(r);
        }
        view.fills.push_back({{ox + ow * clamp01(f) - 1, oy, 2, oh}, 0xFFFFFFFF});
        const float x0 = ox + ow * clamp01(g.F / dur);
        const float x1 = ox + ow * clamp01((g.F + g.z) / dur);
        view.fills.push_back({{x0, oy, std::max(1.0f, x1 - x0), oh}, 0x16FFFFFF});
        view.fills.push_back(
            {{ox + ow * static_cast<float>(cue / dur) - 1, oy, 2, oh}, 0xFFFFC247});
    }

    // 10. Loading progress.
    if (t.state.load(std::memory_order_acquire) == TrackState::Loading) {
        const float p = std::clamp(t.progress.load(), 0.0f, 1.0f);
        view.fills.push_back({{ox, oy + oh - 3, p * ow, 3}, col});
    }
}

} // namespace ui
