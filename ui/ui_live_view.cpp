// DESIGN: the live view builder. Once per visible frame it fills the record
// of everything that moves: per deck the waveform view, the platter with lamp
// glow, tonearm and on-air ring, the end-of-track warning, the on-air badge,
// the beat-pulsed deck frame, times, BPM and tempo read-outs and the channel
// meter; then the centre section. It owns the display-position smoothing: a
// position advanced by speed x frame time (whole refresh periods while the
// display paces the frames), pulled gently toward the engine's position and
// snapped to it on a jump, a new track, a stop or a scratch.
// The record and every vector in it are reused from frame to frame (elements
// go back to spare pools and come out with their capacity), so a warm frame
// allocates nothing; glyph advances are cached, so it measures no text.
// Main thread only; the engine is read through its getters.
#include "ui/ui_internal.h"

#include "engine/engine.h"
#include "tracks/track.h"
#include "ui/i18n.h"
#include "ui/theme.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ui {

double g_disp_pos[2] = {0, 0};
int64_t g_disp_t[2] = {0, 0};
uint64_t g_disp_gen[2] = {0, 0};
int32_t g_disp_jumps[2] = {0, 0};
double g_disp_errf[2] = {0, 0};

namespace {

constexpr uint32_t kRed = theme::kSignalRed;
constexpr double kPi = 3.14159265358979323846;
// Any tonearm angle above this means none has been set yet.
constexpr double kNoAngle = 1e9;

LiveView g_view;
std::vector<TextRun> g_spare_runs;
std::vector<Batch> g_spare_batches;
std::vector<WaveLayer> g_spare_layers;

float g_light[2] = {0, 0};              // lamp glow level 0..1
double g_arm[2] = {kNoAngle, kNoAngle}; // tonearm angle, radians

// Every element of last frame's record goes back to the pools, last first,
// so that the next frame takes each in the order it was used: the same
// object serves the same part, and its vectors keep fitting.
void recycle(LiveView& v) {
    for (auto w = v.waves.rbegin(); w != v.waves.rend(); ++w)
        g_spare_layers.push_back(std::move(*w));
    for (auto b = v.bars.rbegin(); b != v.bars.rend(); ++b)
        g_spare_batches.push_back(std::move(*b));
    for (auto r = v.texts.rbegin(); r != v.texts.rend(); ++r)
        g_spare_runs.push_back(std::move(*r));
    v.waves.clear();
    v.bars.clear();
    v.fills.clear();
    v.sprites.clear();
    v.lines.clear();
    v.texts.clear();
}

// "m:ss.t" with a prefix; minutes grow past 59.
void time_text(char* out, size_t n, const char* prefix, double s) {
    const int64_t d = static_cast<int64_t>(std::min(s, 1e12) * 10);
    std::snprintf(out, n, "%s%lld:%02d.%d", prefix, static_cast<long long>(d / 600),
                  static_cast<int>((d / 10) % 60), static_cast<int>(d % 10));
}

// The display position of deck d for this frame.
double display_step(int d, const std::shared_ptr<Track>& track, int64_t now_us) {
    // The jump counter is read before the position and again after: the
    // engine counts a block's jumps out after its position, so a position
    // read after an unchanged count never predates a jump of that count.
    int jumps = engine::jump_count(d);
    double pos = engine::position(d);
    const int again = engine::jump_count(d);
    if (again != jumps) {
        jumps = again;
        pos = engine::position(d);
    }
    if (!track)
        return pos;
    const uint64_t gen = engine::load_generation(d);
    const bool scratch = engine::scratching(d);
    const double speed = engine::playing(d) || scratch ? engine::display_speed(d) : 0.0;
    const uint64_t du = static_cast<uint64_t>(now_us) - static_cast<uint64_t>(g_disp_t[d]);
    double dt = std::min(static_cast<double>(du) * 1e-6, 0.1);
    g_disp_t[d] = now_us;

    if (gen == g_disp_gen[d] && jumps == g_disp_jumps[d] && speed != 0 && !scratch) {
        // Whole refresh periods while the display paces the frames (a tenth
        // of a period allowed for timing jitter); a frame that comes before a
        // period has passed (a present that does not wait) advances by the
        // time measured, so the display cannot run ahead and snap back.
        if (g_refresh_s > 0 && dt >= 0.9 * g_refresh_s)
            dt = std::max(1.0, std::round(dt / g_refresh_s)) * g_refresh_s;
        const double pred = g_disp_pos[d] + speed * dt;
        const double err = pos - pred;
        const double errf = 0.97 * g_disp_errf[d] + 0.03 * err;
        double disp;
        if (std::fabs(errf) <= 0.25) {
            g_disp_errf[d] = errf;
            disp = pred + 0.01 * errf;
        } else {
            g_disp_errf[d] = 0;
            disp = pos;
        }
        g_disp_pos[d] = disp;
        if (std::getenv("KRVL_POS_DEBUG"))
            std::fprintf(stderr, "pos%d dt %.2f ms eng %.4f disp %.4f err %+.2f ms errf %+.2f\n", d,
                         dt * 1000, pos, disp, err * 1000, g_disp_errf[d] * 1000);
        return disp;
    }
    g_disp_gen[d] = gen;
    g_disp_jumps[d] = jumps;
    g_disp_errf[d] = 0;
    g_disp_pos[d] = pos;
    return pos;
}

// Beat phase in [0, 1) at position p, or the 2 Hz blink without a tempo.
double beat_phase(double bpm, double p, double first, double t) {
    if (!(bpm > 0))
        return std::fmod(2 * t, 1.0);
    double ph = std::fmod(bpm * (p - first) / 60, 1.0);
    return ph < 0 ? ph + 1 : ph;
}

void platter_sprites(LiveView& view, int d, const Track* track, double disp, double t, bool playing,
                     bool on_air) {
    const DeckLayout& k = L.deck[d];
    const double cx = k.platter_cx, cy = k.platter_cy;
    const double R0 = k.platter_r, R = k.platter_hit;
    const float target_light = playing && S && S->lamp[d] ? 1.0f : 0.0f;
    g_light[d] += (target_light - g_light[d]) * 0.1f;
    // Before the first layout there is no platter, and the tonearm's angle
    // divides by its radius.
    if (!(std::isfinite(R0) && R0 > 0 && std::isfinite(R) && R > 0 && std::isfinite(cx) &&
          std::isfinite(cy)))
        return;
    const float fx = static_cast<float>(cx - R), fy = static_cast<float>(cy - R);
    const float fs = static_cast<float>(2 * R);
    view.sprites.push_back({SpriteKind::Platter, static_cast<uint32_t>(d), fx, fy, fs, fs,
                            static_cast<float>(std::fmod(disp * 200, 360.0)), 255});
    if (g_light[d] > 0.01f)
        view.sprites.push_back({SpriteKind::Glow, 0, k.platter.x, k.platter.y, k.platter.w,
                                k.platter.h, 0, static_cast<uint8_t>(g_light[d] * 255)});

    // Tonearm: the stylus travels from 0.93 R to 0.43 R over the track.
    const double a = 1.04 * R0;
    const double Px = cx + 0.86 * R0, Py = cy - 0.86 * R0;
    const double dist = std::hypot(cx - Px, cy - Py);
    const double theta_c = std::atan2(cy - Py, cx - Px);
    const int rate = track->rate.load(std::memory_order_acquire);
    const double dur =
        rate > 0 ? static_cast<double>(track->frames.load(std::memory_order_acquire)) / rate : 0;
    double prog, end;
    if (rate > 0 && dur > 1) {
        prog = std::clamp(disp / dur, 0.0, 1.0);
        end = dur - 0.25;
    } else {
        prog = std::clamp(disp, 0.0, 1.0);
        end = 0.75;
    }
    const bool on_record = disp < end && (playing || disp > 0.3);
    const double rho = R * (0.93 - 0.5 * prog);
    const double cosb = std::clamp((a * a + dist * dist - rho * rho) / (2 * a * dist), -1.0, 1.0);
    const double rest = std::atan2((cy + 0.12 * R0) - Py, (cx + 1.04 * R0) - Px);
    const double target = on_record ? theta_c - std::acos(cosb) : rest;
    const double start = g_arm[d] <= 1e8 ? g_arm[d] : target;
    g_arm[d] = start + (target - start) * 0.12;
    const float as = static_cast<float>(2.24 * a);
    view.sprites.push_back({SpriteKind::Tonearm, 0, static_cast<float>(Px - 1.12 * a),
                            static_cast<float>(Py - 1.12 * a), as, as,
                            static_cast<float>(g_arm[d] * 180 / kPi), 255});

    if (on_air) {
        const float A = 0.3f + 0.22f * static_cast<float>(std::sin(2.2 * t));
        const uint8_t alpha = A < 0 ? 0 : A > 1 ? 255 : static_cast<uint8_t>(A * 255);
        view.sprites.push_back(
            {SpriteKind::Ring, static_cast<uint32_t>(d), fx, fy, fs, fs, 0, alpha});
    }
}

void deck_view(LiveView& view, int d, uint64_t now_ms, int64_t now_us, double t, double* disp_out) {
    const std::shared_ptr<Track> track = engine::track(d);
    const double disp = display_step(d, track, now_us);
    *disp_out = disp;
    const DeckLayout& k = L.deck[d];
    const uint32_t col = kDeckCol[d];
    const bool playing = engine::playing(d);
    const bool scratch = engine::scratching(d);

    wave_view(view, d, disp);

    const double bpm = track ? engine::track_bpm(d) : 0.0;
    const double first = track ? track->first_beat.load() : 0.0;
    const int rate = track ? track->rate.load(std::memory_order_acquire) : 0;
    const double dur =
        rate > 0 ? static_cast<double>(track->frames.load(std::memory_order_acquire)) / rate : 0;
    const TrackState state =
        track ? track->state.load(std::memory_order_acquire) : TrackState::Loading;
    const bool on_air = track && engine::on_air(d);

    if (track) {
        platter_sprites(view, d, track.get(), disp, t, playing, on_air);

        // End-of-track warning: fades in over 2 s, pulses every 3 s.
        const int warn = S ? S->end_warn : 0;
        if (warn > 0 && playing && static_cast<int>(state) > 0) {
            const double rem = dur - disp;
            if (rem >= 0 && rem < warn) {
                const double f = std::min(1.0, (warn - rem) * 0.5);
                const double kk = 1 - rem / warn;
                const double pulse = 0.5 - 0.5 * std::cos(2 * kPi * t / 3);
                const float A = static_cast<float>(f * (0.16 * kk + 0.04) * pulse);
                view.fills.push_back({k.body, theme::with_alpha(kRed, A)});
                view.fills.push_back({k.wave, theme::with_alpha(kRed, A * 0.5f)});
            }
        }

        if (on_air) {
            const float A = beat_phase(bpm, disp, first, t) < 0.5 ? 1.0f : 0.28f;
            const gfx::Rect& b = k.cue_badge;
            view.fills.push_back({b, theme::with_alpha(kRed, A)});
            view.texts.push_back(make_run(b.x, b.y, b.h, 10.5f, A > 0.5f ? 0xFFFFFFFF : 0xFFFFB0B0,
                                          i18n::T("deck.on_air"), true, gfx::Align::Center, b.w));
        }
    }

    // Deck frame, pulsed on the beat while the deck moves.
    if (playing || scratch) {
        float A = 0.55f;
        if (track && bpm > 0)
            A = beat_phase(bpm, disp, first, t) < 0.5 ? 0.95f : 0.25f;
        const uint32_t c = alpha_x(col, A);
        const gfx::Rect& b = k.body;
        view.fills.push_back({{b.x, b.y, b.w, 3}, c});
        view.fills.push_back({{b.x, b.y + b.h - 3, b.w, 3}, c});
        view.fills.push_back({{b.x, b.y, 3, b.h}, c});
        view.fills.push_back({{b.x + b.w - 3, b.y, 3, b.h}, c});
    }

    char text[48];
    if (track) {
        const gfx::Rect& tb = k.times;
        time_text(text, sizeof text, "", disp < 0 ? 0 : disp);
        view.texts.push_back(make_run(tb.x, tb.y, 22, 15, slot(theme::Slot::TextStrong), text, true,
                                      gfx::Align::Right, tb.w - 90));
        const double left = dur - disp;
        time_text(text, sizeof text, "-", left < 0 ? 0 : left);
        view.texts.push_back(make_run(tb.x + tb.w - 86, tb.y, 22, 15, slot(theme::Slot::TextDim),
                                      text, true, gfx::Align::Right, 86));
        if (state != TrackState::Analysing) {
            const double live = engine::live_bpm(d);
            if (live > 0)
                std::snprintf(text, sizeof text, "%.1f BPM", live);
            else
                std::snprintf(text, sizeof text, "---.- BPM");
            view.texts.push_back(make_run(k.bpm.x, k.bpm.y, k.bpm.h, 15, col, text, true,
                                          gfx::Align::Left, k.bpm.w));
        }
    }

    // Tempo percentage; a negative one with the minus sign U+2212.
    {
        char num[32];
        std::snprintf(num, sizeof num, "%+.2f%%", engine::tempo(d) * 100);
        if (num[0] == '-')
            std::snprintf(text, sizeof text, "\xE2\x88\x92%s", num + 1);
        else
            std::snprintf(text, sizeof text, "%s", num);
        const uint32_t c = engine::sync(d) ? col : slot(theme::Slot::Text);
        const gfx::Rect& tt = k.tempo_text;
        view.texts.push_back(
            make_run(tt.x, tt.y, tt.h, 11.5f, c, text, true, gfx::Align::Center, tt.w));
    }

    const MeterState& m = g_meter[d];
    meter_fills(view, L.strip[d].meter, std::max(m.level_l, m.level_r),
                std::max(m.hold_l, m.hold_r), m.clip_until > now_ms);
}

} // namespace

// [SECTION] Recycled storage
TextRun take_run() {
    if (g_spare_runs.empty())
        return TextRun{};
    TextRun r = std::move(g_spare_runs.back());
    g_spare_runs.pop_back();
    r.x = r.y = r.h = r.size = 0;
    r.colour = 0;
    r.bold = true;
    r.halo = false;
    r.glyphs.clear();
    r.xs.clear();
    r.advances.clear();
    r.colours.clear();
    return r;
}

Batch take_batch() {
    if (g_spare_batches.empty())
        return Batch{};
    Batch b = std::move(g_spare_batches.back());
    g_spare_batches.pop_back();
    b.colour = 0;
    b.rects.clear();
    return b;
}

// The layer keeps its band elements (with their rectangle capacity); the
// caller sets their number and empties them.
WaveLayer take_layer() {
    if (g_spare_layers.empty()) {
        // The grid stops at 400 beats (three fills each); a few more marks.
        WaveLayer w;
        w.marks.reserve(3 * 401 + 16);
        return w;
    }
    WaveLayer w = std::move(g_spare_layers.back());
    g_spare_layers.pop_back();
    w.clip = w.content = gfx::Rect{};
    w.marks.clear();
    return w;
}

// [SECTION] Display position
double display_position(int d) {
    if (d != 0 && d != 1)
        return 0;
    const uint64_t gen = engine::load_generation(d);
    if (gen != 0 && gen == g_disp_gen[d])
        return g_disp_pos[d];
    return engine::position(d);
}

void live_view_reset() {
    for (int d = 0; d < 2; ++d) {
        g_disp_pos[d] = 0;
        g_disp_t[d] = 0;
        g_disp_gen[d] = 0;
        g_disp_jumps[d] = 0;
        g_disp_errf[d] = 0;
        g_light[d] = 0;
        g_arm[d] = kNoAngle;
    }
    recycle(g_view);
}

// [SECTION] Live view
const LiveView& live_view() {
    recycle(g_view);
    if (!(W > 0))
        return g_view;
    // Room for a tall window at a high pixel scale; reserving is free once
    // the capacity is there.
    g_view.waves.reserve(2);
    g_view.bars.reserve(4);
    g_view.fills.reserve(1024);
    g_view.sprites.reserve(16);
    g_view.texts.reserve(32);
    const uint64_t now_ms = clock::now_ms();
    const int64_t now_us = static_cast<int64_t>(clock::fine_s() * 1e6);
    const double t = static_cast<double>(now_ms) / 1000;
    double disp[2] = {0, 0};
    for (int d = 0; d < 2; ++d)
        deck_view(g_view, d, now_ms, now_us, t, &disp[d]);
    live_centre(g_view, now_ms, disp);
    return g_view;
}

} // namespace ui
