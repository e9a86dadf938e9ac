// The base layer: the opaque picture of everything that does not move by
// itself (background, top bar, both decks with their browser panes, the
// mixer), repainted only when the interface marks it dirty. This file holds
// its entry point and the deck painter: waveform and overview frames, zoom
// and loop buttons, loop pads, one-shot pads, the deck header, the platter
// surround, the tempo fader and the transport row. What moves every frame is
// the live view's, drawn over it. Main thread only, with a drawing target set.
#include "ui/ui_internal.h"

#include "engine/engine.h"
#include "foundation/settings.h"
#include "tracks/track.h"
#include "tracks/track_internal.h"
#include "ui/i18n.h"
#include "ui/theme.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace ui {

namespace {

// Paints the still picture in layers, where later calls cover earlier ones. draw_base sets the
// size, runs the layout, corrects the scroll limits and only then draws. For each deck,
// draw_deck_base paints frames and pads first, then the body panel with header, platter, tempo and
// transport on it, and the browser pane last. Positions come from the layout, while states are
// read from the engine, the settings and the interface's globals at paint time, so a change shows
// only after a repaint.
constexpr uint32_t kAmber = theme::kSignalAmber;
constexpr uint32_t kGreen = theme::kSignalGreen;
constexpr uint32_t kRed = theme::kSignalRed;
constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kBlack = 0xFF000000;
constexpr uint32_t kBadgeInk = 0xFF14100A;
constexpr float kPi = 3.14159265358979f;
// Largest tempo change either way for ranges 0, 1 and 2, as fractions: 8, 16 and 50 percent.
// eff_range tests against the same first two limits, so both must change together.
constexpr double kSpans[3] = {0.08, 0.16, 0.5};

// In the dark theme t sets how far the colour goes toward white. In the light theme t is ignored
// and black is mixed in at a fixed 0.55.
uint32_t lit(uint32_t col, float t) {
    return theme::dark() ? theme::mix(col, kWhite, t) : theme::mix(col, kBlack, 0.55f);
}

uint32_t well() {
    return theme::dark() ? 0xFF0B0E13 : 0xFFE6EAF0;
}

float cx_of(const gfx::Rect& r) {
    return r.x + r.w / 2;
}

float cy_of(const gfx::Rect& r) {
    return r.y + r.h / 2;
}

void draw_wave_frame(const gfx::Rect& wf) {
    gfx::fill_round_rect_vgrad(wf, 6, 0xFF0A0D12, 0xFF050709);
    const float cy = cy_of(wf), half = wf.h / 2 - 4;
    const float x0 = wf.x + 4, x1 = wf.x + wf.w - 4;
    for (float y : {cy - half, cy - half / 2, cy + half / 2, cy + half})
        gfx::line(x0, y, x1, y, 0x0EFFFFFF, 1);
    gfx::line(x0, cy, x1, cy, 0x1EFFFFFF, 1);
    for (int i = 1; i <= 15; ++i) {
        const float x = wf.x + static_cast<float>(i) * wf.w / 16;
        gfx::line(x, wf.y + 4, x, wf.y + wf.h - 4, 0x08FFFFFF, 1);
    }
    gfx::stroke_round_rect(wf, 6, slot(theme::Border), 1);
}

void draw_zoom(int d, const DeckLayout& dl) {
    const uint32_t col = kDeckCol[d];
    button(dl.zoom_in, "", Ico::Plus, false, 0, 12, false);
    button(dl.zoom_out, "", Ico::Minus, false, 0, 12, false);
    // Without settings both values are 8, so the label stays unlit. Otherwise it lights while the
    // zoom differs from the default, and the tolerance of 0.01 hides tiny float differences.
    const float zoom = S ? (d == 0 ? S->zoom_a : S->zoom_b) : 8;
    const float def = S ? S->zoom_def : 8;
    const bool active = std::fabs(zoom - def) >= 0.01f;
    const gfx::Rect& r = dl.zoom_label;
    button(r, "", Ico::None, active, col, 12, false);
    const uint32_t g = active ? lit(col, 0.3f) : slot(theme::Text);
    const float cx = cx_of(r), cy = cy_of(r), s = 0.3f * std::min(r.w, r.h);
    gfx::fill_rect({cx - s, cy - 1, 2 * s, 2}, g);
    gfx::fill_rect({cx - s - 1, cy - 0.7f * s, 2, 1.4f * s}, g);
    gfx::fill_rect({cx + s - 1, cy - 0.7f * s, 2, 1.4f * s}, g);
}

void draw_loop_buttons(int d, const DeckLayout& dl) {
    const uint32_t col = kDeckCol[d];
    // A point at 0 or later counts as set, so position zero lights its button; a negative value
    // leaves it dark.
    const bool on[3] = {g_sel_in[d] >= 0, g_sel_out[d] >= 0, g_le[d].on};
    const gfx::Rect* rs[3] = {&dl.loop_in, &dl.loop_out, &dl.loop_edit};
    for (int i = 0; i < 3; ++i) {
        const gfx::Rect& r = *rs[i];
        button(r, "", Ico::None, on[i], col, 12, false);
        const uint32_t g = on[i] ? lit(col, 0.35f) : slot(theme::Text);
        const float h = r.h, cx = cx_of(r), cy = cy_of(r);
        if (i < 2) {
            // IN opens a bracket, OUT closes it.
            const float post = i == 0 ? cx - 0.11f * h : cx + 0.11f * h - 0.1f * h;
            // Both arms cover the same span and only the post changes sides: at h = 20 they run
            // from cx - 2.2 to cx + 2.2, with the post at the left end for IN and at the right end
            // for OUT.
            const float arm = i == 0 ? cx - 0.11f * h : cx + 0.11f * h - 0.22f * h;
            gfx::fill_rect({post, cy - 0.31f * h, 0.1f * h, 0.62f * h}, g);
            gfx::fill_rect({arm, cy - 0.31f * h, 0.22f * h, 0.1f * h}, g);
            gfx::fill_rect({arm, cy + 0.31f * h - 0.1f * h, 0.22f * h, 0.1f * h}, g);
        } else {
            const float s = 0.62f * h, y0 = cy - 0.05f * s;
            gfx::fill_round_rect({cx - 0.32f * s, y0, 0.64f * s, 0.45f * s}, 0.07f * s, g);
            gfx::stroke_arc(cx, y0, 0.2f * s, 180, 360, g, 0.1f * s);
            gfx::line(cx - 0.2f * s, y0, cx - 0.2f * s, cy - 0.12f * s, g, 0.1f * s);
            gfx::line(cx + 0.2f * s, y0, cx + 0.2f * s, cy - 0.12f * s, g, 0.1f * s);
        }
    }
}

std::string pad_length_text(int d, const Settings::Pad& p) {
    const double len = p.end - p.start;
    const double b = engine::track_bpm(d);
    char buf[48];
    // Length in beats, rounded to quarters: 3.75 seconds at 128 BPM are 8 beats, and 0.23 seconds
    // are 0.49 beats, shown as 0.5. %g drops trailing zeros. Without a tempo the length is given
    // in seconds.
    if (b > 0)
        std::snprintf(buf, sizeof buf, "%g", std::round(len * b / 60 * 4) * 0.25);
    else
        std::snprintf(buf, sizeof buf, "%.1fs", len);
    return buf;
}

void draw_pads(int d, const DeckLayout& dl) {
    const uint32_t col = kDeckCol[d];
    const Settings::Pads* pads = pads_of(d, false);
    for (int i = 0; i < 8; ++i) {
        const gfx::Rect& r = dl.pads[i];
        const std::string num = std::to_string(i + 1);
        const Settings::Pad* p = pads ? &pads->pads[i] : nullptr;
        // Written as a negated comparison so that a NaN bound counts as an empty pad too, as do
        // equal or reversed bounds.
        if (!p || !(p->end > p->start)) {
            gfx::fill_round_rect(r, 6, well());
            gfx::stroke_round_rect(r, 6, slot(theme::Border), 1);
            gfx::text(r, num, 12, alpha_x(slot(theme::TextDim), 0.6f), gfx::Align::Center, true,
                      true);
            continue;
        }
        const bool active = pad_active(d, *p);
        button(r, "", Ico::None, active, col, 12, false);
        if (!active) {
            gfx::fill_round_rect({r.x + 1, r.y + 1, r.w - 2, r.h - 2}, 5,
                                 theme::with_alpha(col, 0.18f));
            gfx::stroke_round_rect(r, 6, theme::with_alpha(col, 0.7f), 1);
        }
        if (g_edit_pad[d] == i)
            gfx::stroke_round_rect({r.x - 2, r.y - 2, r.w + 4, r.h + 4}, 8, col, 1.5f);
        const uint32_t c = active ? lit(col, 0.5f) : theme::mix(col, slot(theme::Text), 0.4f);
        gfx::text({r.x + 6, r.y, 20, r.h}, num, 12, c, gfx::Align::Left, true, true);

        // The symbol is centred 0.7 s from the right edge and reaches 1.1 s at most, while the
        // length text below stops at 1.3 s, which leaves a gap between them.
        const float s = 0.62f * r.h, ix = r.x + r.w - 0.7f * s, cy = cy_of(r);
        if (p->loop) {
            gfx::stroke_arc(ix, cy, 0.36f * s, 40, 320, c, 0.11f * s);
            // The angle counts clockwise from the top, hence sine for x and negative cosine for y;
            // the arrowhead sits on the circle at 40 degrees, right of the top.
            const float a = 40 * kPi / 180;
            const float px = ix + 0.36f * s * std::sin(a), py = cy - 0.36f * s * std::cos(a);
            gfx::fill_triangle(px - 0.16f * s, py - 0.14f * s, px + 0.14f * s, py - 0.02f * s,
                               px - 0.04f * s, py + 0.18f * s, c);
        } else {
            gfx::fill_rect({ix - 0.4f * s, cy - 0.06f * s, 0.5f * s, 0.12f * s}, c);
            gfx::fill_triangle(ix + 0.08f * s, cy - 0.24f * s, ix + 0.08f * s, cy + 0.24f * s,
                               ix + 0.34f * s, cy, c);
            gfx::fill_rect({ix + 0.36f * s, cy - 0.26f * s, 0.08f * s, 0.52f * s}, c);
        }
        gfx::text({r.x + 20, r.y, r.w - 20 - 1.3f * s, r.h}, pad_length_text(d, *p), 10.5f, c,
                  gfx::Align::Center, false, true);
    }
}

void draw_shots(int d, const DeckLayout& dl) {
    for (int k = 0; k < 8; ++k) {
        // The engine numbers the shots of both decks in one run: deck 0 has 0 to 7 and deck 1 has
        // 8 to 15, so the third pad of deck 1 is 10.
        const int i = 8 * d + k;
        const gfx::Rect& r = dl.shots[k];
        const int state = engine::shot_state(i);
        const bool playing = engine::shot_playing(i);
        // Zero shows a plus sign and no title, a negative state a dimmed title struck through, and
        // a positive one a button with a bold title.
        if (state == 0) {
            gfx::fill_round_rect(r, 5, well());
            gfx::stroke_round_rect(r, 5, slot(theme::Border), 1);
            const uint32_t g = alpha_x(slot(theme::TextDim), 0.45f);
            const float s = 0.45f * r.h, cx = cx_of(r), cy = cy_of(r);
            gfx::fill_rect({cx - 0.35f * s, cy - 0.07f * s, 0.7f * s, 0.14f * s}, g);
            gfx::fill_rect({cx - 0.07f * s, cy - 0.35f * s, 0.14f * s, 0.7f * s}, g);
            continue;
        }
        if (state < 0) {
            gfx::fill_round_rect(r, 5, well());
            gfx::stroke_round_rect(r, 5, alpha_x(slot(theme::TextDim), 0.4f), 1);
        } else {
            button(r, "", Ico::None, playing, kAmber, 12, false);
        }
        uint32_t c = slot(theme::Text);
        if (state < 0)
            c = alpha_x(slot(theme::TextDim), 0.5f);
        else if (playing)
            c = theme::mix(kAmber, theme::dark() ? kWhite : kBlack, 0.35f);
        gfx::text({r.x + 6, r.y, r.w - 12, r.h}, shown_name(track::title_of(engine::shot_path(i))),
                  10.5f, c, gfx::Align::Center, state > 0, true);
        if (state < 0)
            gfx::line(r.x + 8, cy_of(r), r.x + r.w - 8, cy_of(r), c, 1);
    }
}

// t may be null. It is borrowed: draw_deck_base holds the shared pointer during the call, so the
// raw pointer must not be kept beyond it.
void draw_header(int d, const DeckLayout& dl, const Track* t) {
    const uint32_t col = kDeckCol[d];
    const bool focus = g_focus_br == d;

    const gfx::Rect& ns = dl.name_strip;
    uint32_t label_col = col;
    if (focus) {
        gfx::fill_round_rect({ns.x + 2, ns.y + 19, ns.w - 4, ns.h - 38}, 6, col);
        label_col = kBadgeInk;
    } else {
        // The divider stands on the strip's right edge for deck 0 and on its left edge for deck 1;
        // with focus the filled block replaces it.
        const float x = d == 0 ? ns.x + ns.w : ns.x;
        gfx::line(x, ns.y + 14, x, ns.y + ns.h - 14, theme::with_alpha(col, 0.35f), 1);
    }
    gfx::text_vertical(ns, std::string(i18n::T("deck.name")) + " " + std::to_string(d + 1), 12,
                       label_col, d == 0);

    const gfx::Rect& b = dl.badge;
    if (focus)
        gfx::stroke_round_rect({b.x - 3, b.y - 3, b.w + 6, b.h + 6}, 10,
                               theme::mix(col, kWhite, 0.35f), 2);
    gfx::fill_round_rect(b, 8, col);
    gfx::text(b, d == 0 ? "A" : "B", 22, kBadgeInk, gfx::Align::Center, true, true);

    if (t)
        gfx::text(dl.title, shown_name(t->title), 14, slot(theme::TextStrong), gfx::Align::Left,
                  true, true);
    else
        gfx::text(dl.title, i18n::T("deck.no_track"), 14, slot(theme::TextDim), gfx::Align::Left,
                  true, true);

    if (t && t->state.load() == TrackState::Analysing) {
        // The notice starts at the BPM field and runs to 8 pixels before the times, but is at
        // least 40 pixels wide, so a tight layout cannot give it a negative width.
        gfx::Rect r = dl.bpm;
        r.w = std::max(dl.times.x - 8 - r.x, 40.0f);
        gfx::text(r, i18n::T("deck.analysing"), 12, slot(theme::TextDim), gfx::Align::Left, false,
                  true);
    }

    if (!engine::on_air(d) && engine::channel(d).cue) {
        gfx::fill_round_rect(dl.cue_badge, 4, kAmber);
        gfx::text(dl.cue_badge, i18n::T("deck.cue"), 10.5f, kBadgeInk, gfx::Align::Center, true,
                  true);
    }
}

void draw_platter_surround(const DeckLayout& dl) {
    const gfx::Rect& B = dl.platter;
    const float R0 = dl.platter_r, cx = dl.platter_cx, cy = dl.platter_cy, r = dl.platter_hit;
    const bool dark = theme::dark();
    gfx::fill_round_rect_vgrad({B.x - 6, B.y - 6, B.w + 12, B.h + 12}, 12,
                               dark ? 0xFF1E232C : 0xFFDDE2E9, dark ? 0xFF0D1015 : 0xFFBFC7D2);
    gfx::fill_circle(cx, cy, r + 3, 0xFF050608);
    gfx::stroke_circle(cx, cy, r + 3, 0xFF2A2E35, 1.5f);

    // The lamp knob in the lower-left corner.
    float k = 0.07f * R0, shadow = k + 2.5f;
    // At 4 the knob stops shrinking: R0 = 100 gives 7, while R0 = 50 would give 3.5 and is held at
    // 4. The fixed shadow equals 4 + 2.5, so its size does not jump at the limit.
    if (k <= 4) {
        k = 4;
        shadow = 6.5f;
    }
    const float kx = B.x + k + 2, ky = B.y + B.h - k - 2;
    gfx::fill_circle(kx, ky + 1.5f, shadow, 0x66000000);
    gfx::fill_ellipse_radial(kx, ky, k + 2, k + 2, 0xFF59606C, 0xFF20242B);
    gfx::stroke_circle(kx, ky, k + 2, 0x30FFFFFF, 1);
    gfx::fill_ellipse_radial(kx, ky, 0.8f * k, 0.8f * k, 0xFF2A2D33, 0xFF0B0C0E);
    gfx::stroke_circle(kx, ky, 0.8f * k, 0x28FFFFFF, 1);

    // The tonearm pivot.
    float p = 0.13f * R0, pshadow = p + 1;
    if (p <= 6) {
        p = 6;
        pshadow = 7;
    }
    // Offset by 0.86 R0 both ways, the pivot is about 1.22 R0 from the centre, outside a circle of
    // radius R0.
    const float px = cx + 0.86f * R0, py = cy - 0.86f * R0;
    gfx::fill_circle(px + 1, py + 2, pshadow, 0x66000000);
    gfx::fill_ellipse_radial(px, py, p, p, 0xFF6A717D, 0xFF262A31);
    gfx::stroke_circle(px, py, p, 0x38FFFFFF, 1);
}

void draw_tempo(int d, const DeckLayout& dl) {
    // A locked range wins over the one computed from the tempo, so the fader's scale stays put
    // while the tempo changes. The clamp keeps the index inside kSpans.
    int g = g_pitch_lock[d] >= 0 ? g_pitch_lock[d] : eff_range(d);
    g = std::clamp(g, 0, 2);
    const double span = kSpans[g];
    char label[32];
    std::snprintf(label, sizeof label, "±%ld%%", std::lround(100 * span));
    button(dl.pitch_range, label, Ico::None, false, 0, 10.5f, false);
    // A tempo of +4 percent in the 8 percent range gives a ratio of 0.5 and a fader value of 0.75;
    // zero tempo is the centre, 0.5. A tempo beyond a locked span rests at the end.
    const double ratio = std::clamp(engine::tempo(d) / span, -1.0, 1.0);
    const float v = static_cast<float>(0.5 + 0.5 * ratio);
    const bool hot = g_hot_ctl == Ctl::PitchFader && g_hot_deck == d;
    const gfx::Rect& f = dl.pitch;
    vfader(f, v, kDeckCol[d], true, false, hot, false, false);
    gfx::text({f.x - 18, f.y - 6, 14, 12}, "-", 10.5f, slot(theme::TextDim), gfx::Align::Center,
              false, true);
    gfx::text({f.x - 18, f.y + f.h - 6, 14, 12}, "+", 10.5f, slot(theme::TextDim),
              gfx::Align::Center, false, true);
}

void draw_transport(int d, const DeckLayout& dl) {
    const bool playing = engine::playing(d);
    button(dl.transport[0], i18n::T("deck.btn_cue"), Ico::None, false, kAmber, 12, false);
    button(dl.transport[1], "", playing ? Ico::Pause : Ico::Play, playing, kGreen, 12, false);
    button(dl.transport[2], "", Ico::Stop, false, 0, 12, false);
    button(dl.transport[3], "", Ico::Back, false, 0, 12, false);
    button(dl.transport[4], "", Ico::Forward, false, 0, 12, false);
    button(dl.transport[6], "", Ico::Minus, false, 0, 12, false);
    button(dl.transport[7], "", Ico::Plus, false, 0, 12, false);
    button(dl.transport[5], i18n::T("deck.sync"), Ico::None, engine::sync(d), kDeckCol[d], 12,
           false);
}

} // namespace

// [SECTION] Tempo range
int eff_range(int deck) {
    // The slack keeps a tempo that is a rounding error above a limit in the smaller range:
    // 0.0800005 still counts as 0.08.
    const double a = std::fabs(engine::tempo(deck)) - 1e-6;
    const int needed = a <= 0.08 ? 0 : (a > 0.16 ? 2 : 1);
    const int r = S ? (deck == 1 ? S->pitch_b : S->pitch_a) : 0;
    // A negative setting follows the tempo with the smallest range that holds it.
    if (r < 0)
        return needed;
    if (r >= 3)
        return 2;
    // A chosen range is widened, never narrowed: setting 0 with a tempo of 0.12 gives 1, so the
    // fader can still show it.
    return std::max(r, needed);
}

// [SECTION] Deck
void draw_deck_base(int d) {
    if (d != 0 && d != 1)
        return;
    const DeckLayout& dl = L.deck[d];
    // This reference keeps the track alive until the deck is painted, even if the engine switches
    // to another one meanwhile.
    const std::shared_ptr<Track> t = engine::track(d);

    draw_wave_frame(dl.wave);
    gfx::fill_round_rect(dl.overview, 4, 0xFF07090D);
    gfx::stroke_round_rect(dl.overview, 4, slot(theme::Border), 1);
    draw_zoom(d, dl);
    draw_loop_buttons(d, dl);
    draw_pads(d, dl);
    draw_shots(d, dl);

    if (!t) {
        gfx::text(dl.wave, i18n::T("deck.empty"), 12, slot(theme::TextDim), gfx::Align::Center,
                  false, true);
    } else if (t->state.load() == TrackState::Failed) {
        // error holds a translation key, not a finished message; an empty one falls back to the
        // general decoding key.
        const char* key = t->error.empty() ? "err.decode" : t->error.c_str();
        gfx::text(dl.wave, i18n::T(key), 12, kRed, gfx::Align::Center, false, true);
    }

    // The panel has to precede the header, platter, tempo and transport, which it would cover if
    // drawn later.
    panel(dl.body);
    draw_header(d, dl, t.get());
    draw_platter_surround(dl);
    draw_tempo(d, dl);
    draw_transport(d, dl);
    draw_pane(d);
}

// [SECTION] Base layer
void draw_base(int w, int h) {
    // The size is set before layout() runs, and the loop below needs the list heights that
    // layout() leaves in L.
    W = static_cast<float>(w);
    H = static_cast<float>(h);
    layout();
    // The scroll limits follow the list's height: a pane restored before the
    // first layout, or a list that grew with the window, is clamped again.
    static float list_h[2] = {-1, -1};
    for (int d = 0; d < 2; ++d) {
        // The starting value of -1 makes the first paint clamp both panes. The height is copied
        // rather than recomputed, so an exact float comparison detects a real change.
        if (L.deck[d].br_list.h != list_h[d]) {
            list_h[d] = L.deck[d].br_list.h;
            clamp_scroll(d);
        }
    }

    gfx::fill_rect_vgrad({0, 0, W, H}, slot(theme::BgTop), slot(theme::BgBottom));
    draw_top();
    draw_deck_base(0);
    draw_deck_base(1);
    gfx::fill_round_rect_vgrad(L.centre, 6, 0xFF0A0D12, 0xFF050709);
    gfx::stroke_round_rect(L.centre, 6, slot(theme::Border), 1);
    draw_mixer();
}

} // namespace ui
