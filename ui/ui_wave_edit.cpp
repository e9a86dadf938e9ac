// Waveform editing: the mapping from pointer x to track time, beat snapping
// and the magnet, the IN/OUT selection, the marker tabs, the loop-edit view,
// the eight loop pads per track, and the per-track tempo-octave memory.
// Main thread only; every rule needs a loaded track and does nothing without.
//
// Index:
//   [SECTION] Time under the pointer
//   [SECTION] Selection and loop-edit view
//   [SECTION] Marker tabs
//   [SECTION] Loop pads
//   [SECTION] Tempo-octave memory
#include "ui/ui_internal.h"

#include "engine/engine.h"
#include "foundation/settings.h"
#include "tracks/track.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace ui {

namespace {

// Turns pointer positions and button presses into edits of the loop selection, the active engine
// region and the stored pads. Pointer x becomes track time through the current view's centre and
// span, is drawn to the beat grid by the magnet and then clamped to the track. Presses record in
// g_drag what is being dragged, and the move and release handlers rely on that record, so a press
// must come first. Pad changes go to the settings, while playback changes go to the engine. The
// last part stores by how many octaves the shown tempo differs from the detected one.
constexpr double kMinRange = 0.02; // shortest selection, pad or region edge gap

float& deck_zoom(int d) {
    return d ? S->zoom_b : S->zoom_a;
}

void save() {
    settings::save_async(*S);
}

// The beat grid nearest to t with the given step, or t itself (at least 0)
// without a track or tempo.
double grid_snap(int d, double t, double step_div) {
    std::shared_ptr<Track> tr = engine::track(d);
    double b = engine::track_bpm(d);
    if (!tr || !(b > 0))
        return std::max(t, 0.0);
    double step = 60.0 / b / step_div;
    double o = tr->first_beat.load();
    // At 120 BPM with the first beat at 0.2 s, a time of 1.4 s is 2.4 beats in, rounds to 2 and
    // gives 1.2 s. With step_div 4 the step is 0.125 s and the result is 1.45 s.
    double s = std::round((t - o) / step) * step + o;
    // A late first beat can put the nearest grid line before the track starts. For t of 0 or more
    // the rounding error is at most half a step, so adding one step is enough.
    if (s < 0)
        s += step;
    return std::min(track_len(d), s);
}

// Seconds per UI unit on the deck's waveform.
double units(int d) {
    float w = L.deck[d].wave.w;
    double span = view_span(d);
    return w > 1 ? span / w : span;
}

// The edit pad: the pad last touched, when it is still set.
Settings::Pad* edit_pad(int d) {
    if (g_edit_pad[d] < 0 || g_edit_pad[d] > 7)
        return nullptr;
    Settings::Pads* ps = pads_of(d, false);
    if (!ps)
        return nullptr;
    Settings::Pad& p = ps->pads[g_edit_pad[d]];
    // The remembered index can outlive the pad's contents, so an empty pad counts as no edit pad.
    return p.end > p.start ? &p : nullptr;
}

} // namespace

// [SECTION] Time under the pointer
double track_len(int d) {
    std::shared_ptr<Track> t = engine::track(d);
    if (!t)
        return 0;
    int rate = t->rate.load();
    return rate < 1 ? 0.0 : double(t->frames.load()) / rate;
}

double view_span(int d) {
    return g_le[d].on ? g_le[d].zoom_s : double(deck_zoom(d));
}

double view_centre(int d) {
    return g_le[d].on ? g_le[d].centre_s : display_position(d);
}

double wave_time_at(int d, float x) {
    const gfx::Rect& w = L.deck[d].wave;
    // The middle of the waveform is the view centre. With an 800-unit waveform spanning 8 s around
    // 30 s, a pointer 200 units right of the middle gives 32 s.
    return view_centre(d) + (double(x) - (w.x + w.w / 2)) * units(d);
}

double snap_beat(int d, double t) {
    return grid_snap(d, t, 1);
}

double magnet(int d, double t, int mods) {
    t = std::max(t, 0.0);
    if (mods & Mod::Alt)
        return t;
    double s = grid_snap(d, t, (mods & Mod::Ctrl) ? 4 : 1);
    // The reach is 6 units on screen, so it shrinks in seconds as the view zooms in: 8 s across
    // 800 units pulls within 0.06 s. Ctrl uses quarter beats, Alt switches the pull off.
    return std::fabs(s - t) <= 6 * units(d) ? s : t;
}

double edit_time(int d, float x, int mods) {
    return std::clamp(magnet(d, wave_time_at(d, x), mods), 0.0, track_len(d));
}

// An active region takes precedence over the edit pad. On false, a and b are left unwritten.
bool editable_range(int d, double* a, double* b) {
    if (engine::region_active(d)) {
        *a = engine::region_start(d);
        *b = engine::region_end(d);
        return true;
    }
    if (Settings::Pad* p = edit_pad(d)) {
        *a = p->start;
        *b = p->end;
        return true;
    }
    return false;
}

// [SECTION] Selection and loop-edit view
void le_open(int d, double a, double b) {
    LoopEdit& le = g_le[d];
    le.on = true;
    le.centre_s = (a + b) / 2;
    // Leaves a margin around the range: 4 s shows 5.4 s, 0.1 s is widened to 0.5 s, and 60 s stops
    // at 64 s.
    le.zoom_s = std::clamp(std::max((b - a) * 1.35, 0.5), 0.2, 64.0);
    g_dirty = true;
}

void loop_in_press(int d, int button) {
    if (button == 3) {
        g_sel_in[d] = g_sel_out[d] = -1;
    } else {
        if (!engine::track(d))
            return;
        double s = snap_beat(d, engine::position(d));
        g_sel_in[d] = s;
        // An OUT at or before the new IN no longer forms a range, so it is dropped. loop_out_press
        // does the reverse: it ignores an OUT that is not after IN and leaves the old one.
        if (g_sel_out[d] >= 0 && s >= g_sel_out[d])
            g_sel_out[d] = -1;
    }
    g_dirty = true;
}

void loop_out_press(int d, int button) {
    if (button == 3) {
        g_sel_in[d] = g_sel_out[d] = -1;
    } else {
        if (!engine::track(d))
            return;
        double s = snap_beat(d, engine::position(d));
        if (g_sel_in[d] >= 0 && s > g_sel_in[d])
            g_sel_out[d] = s;
    }
    g_dirty = true;
}

void loop_edit_press(int d) {
    if (!engine::track(d))
        return;
    g_dirty = true;
    if (g_le[d].on) {
        g_le[d].on = false;
        return;
    }
    double a, b;
    if (editable_range(d, &a, &b)) {
        le_open(d, a, b);
    } else if (g_sel_in[d] >= 0 && g_sel_in[d] < g_sel_out[d]) {
        le_open(d, g_sel_in[d], g_sel_out[d]);
    } else {
        g_le[d].on = true;
        g_le[d].centre_s = engine::position(d);
        g_le[d].zoom_s = deck_zoom(d);
    }
}

void wave_press(int d, float x, int mods) {
    if (mods & Mod::Shift) {
        double t = edit_time(d, x, mods);
        g_drag.range = true;
        g_drag.anchor = t;
        g_sel_in[d] = g_sel_out[d] = t;
        g_dirty = true;
        return;
    }
    double t = wave_time_at(d, x);
    double a, b;
    // Tested before the loop-edit exit below, so a press inside the range keeps the view open and
    // a press outside closes it. With neither case, the press starts a scratch.
    if (editable_range(d, &a, &b) && a <= t && t <= b) {
        if (!g_le[d].on)
            le_open(d, a, b);
        g_drag.ctl = Ctl::None;
        return;
    }
    if (g_le[d].on) {
        g_le[d].on = false;
        g_dirty = true;
        g_drag.ctl = Ctl::None;
        return;
    }
    engine::scratch_begin(d);
}

void wave_range_move(int d, float x, int mods) {
    double t = edit_time(d, x, mods);
    // The anchor stays where the press was, so the range may be dragged to either side and IN
    // still comes first.
    g_sel_in[d] = std::min(t, g_drag.anchor);
    g_sel_out[d] = std::max(t, g_drag.anchor);
    g_dirty = true;
}

void wave_range_release(int d) {
    if (g_sel_out[d] - g_sel_in[d] < kMinRange)
        g_sel_in[d] = g_sel_out[d] = -1;
    g_dirty = true;
}

// [SECTION] Marker tabs
void tab_press(int d, int id) {
    g_drag.edge = id;
    g_drag.pad = -1;
    if (id != 2 && id != 3)
        return;
    // Finds the pad whose region is playing, so that tab_move changes both. With a region that
    // belongs to no pad, pad stays -1 and only the region moves.
    if (Settings::Pads* ps = pads_of(d, false)) {
        for (int i = 0; i < 8; ++i)
            if (pad_active(d, ps->pads[i]))
                g_drag.pad = i;
    }
    if (g_drag.pad < 0 && !engine::region_active(d) && edit_pad(d))
        g_drag.pad = g_edit_pad[d];
    if (g_drag.pad >= 0)
        g_edit_pad[d] = g_drag.pad;
}

void tab_move(int d, float x, int mods) {
    if (!engine::track(d))
        return;
    double t = edit_time(d, x, mods);
    g_dirty = true;
    switch (g_drag.edge) {
    case 0:
        if (g_sel_out[d] < 0 || t < g_sel_out[d] - kMinRange)
            g_sel_in[d] = t;
        return;
    case 1:
        if (t > g_sel_in[d] + kMinRange)
            g_sel_out[d] = t;
        return;
    case 2:
    case 3:
        break;
    default:
        return;
    }
    bool region = engine::region_active(d);
    double u, v;
    if (region) {
        u = engine::region_start(d);
        v = engine::region_end(d);
    } else if (Settings::Pad* p = edit_pad(d); p && g_drag.pad >= 0) {
        u = p->start;
        v = p->end;
    } else {
        return;
    }
    double start = u, end = v;
    // An edge that would come within 0.02 s of the other keeps its old value, so the range can't
    // collapse or turn inside out.
    if (g_drag.edge == 2)
        start = t < v - kMinRange ? t : u;
    else
        end = t > u + kMinRange ? t : v;
    if (region)
        engine::set_region_bounds(d, start, end);
    if (g_drag.pad >= 0 && g_drag.pad < 8) {
        if (Settings::Pads* ps = pads_of(d, false)) {
            ps->pads[g_drag.pad].start = start;
            ps->pads[g_drag.pad].end = end;
        }
    }
}

// [SECTION] Loop pads
namespace {

void clear_pad(int d, int i, Settings::Pad& p) {
    // The region is ended while p still holds its bounds; after the reset below, pad_active could
    // no longer recognise it.
    if (p.end > p.start && pad_active(d, p))
        engine::end_region(d);
    p = Settings::Pad{};
    if (g_edit_pad[d] == i)
        g_edit_pad[d] = -1;
    save();
}

void set_pad(int d, int i, Settings::Pad& p) {
    double len = track_len(d);
    double a, b;
    if (g_sel_in[d] >= 0 && g_sel_in[d] < g_sel_out[d]) {
        a = g_sel_in[d];
        b = g_sel_out[d];
    } else {
        a = snap_beat(d, engine::position(d));
        double bpm = engine::track_bpm(d);
        // Without a selection the pad takes four beats from the nearest beat, 2 s at 120 BPM, or a
        // flat 2 s when no tempo is known.
        b = bpm > 0 ? a + 240.0 / bpm : a + 2;
    }
    a = std::clamp(a, 0.0, len);
    double end = std::min(len, b);
    // Too close to the track's end nothing is stored, and the selection is kept.
    if (end - a < kMinRange)
        return;
    p = Settings::Pad{a, end, true};
    g_edit_pad[d] = i;
    g_sel_in[d] = g_sel_out[d] = -1;
    save();
}

} // namespace

void pad_press(int d, int i, int button, int mods) {
    if (i < 0 || i > 7 || !engine::track(d))
        return;
    Settings::Pads* ps = pads_of(d, true);
    if (!ps)
        return;
    Settings::Pad& p = ps->pads[i];
    const bool set = p.end > p.start;
    const bool ctrl = mods & Mod::Ctrl;
    g_dirty = true;

    if (button == 1 && (mods & Mod::Shift) && set) {
        if (!ctrl) {
            // Edit the pad in the loop-edit view, from its start.
            g_edit_pad[d] = i;
            if (!pad_active(d, p))
                engine::seek(d, p.start);
            le_open(d, p.start, p.end);
            return;
        }
        g_le[d].on = false;
        clear_pad(d, i, p);
        return;
    }
    if (button == 3) {
        if (!set)
            return;
        p.loop = !p.loop;
        g_edit_pad[d] = i;
        if (pad_active(d, p))
            engine::set_region_loop(d, p.loop);
        save();
        return;
    }
    if (button == 1)
        g_le[d].on = false;
    if (ctrl) {
        clear_pad(d, i, p);
    } else if (set && pad_active(d, p)) {
        // Pressing a playing pad again stops a loop but restarts a one-shot from its beginning.
        if (p.loop)
            engine::end_region(d);
        else
            engine::play_region(d, p.start, p.end, false);
        g_edit_pad[d] = i;
        save();
    } else if (set) {
        engine::play_region(d, p.start, p.end, p.loop);
        g_edit_pad[d] = i;
        save();
    } else {
        set_pad(d, i, p);
    }
}

// [SECTION] Tempo-octave memory
void remember_octave(int d) {
    std::shared_ptr<Track> t = engine::track(d);
    if (!t)
        return;
    const std::string& p = t->path;
    double bpm = t->bpm.load();
    int n = 0;
    double shown = engine::track_bpm(d);
    if (bpm > 0 && shown > 0) {
        double lo = 88, hi = 175.999999;
        if (S->bpm_range == 0) {
            lo = 70;
            hi = 139.999999;
        } else if (S->bpm_range == 2) {
            lo = 100;
            hi = 199.999999;
        }
        double f = bpm;
        while (f < lo)
            f *= 2;
        while (f >= hi)
            f /= 2;
        // The detected tempo is first folded into the chosen range, then compared. Detected 70 in
        // the default range folds to 140; if 70 is shown, log2 of 0.5 stores -1. A result of 0
        // needs no entry and is erased.
        n = int(std::lround(std::log2(shown / f)));
    }
    auto& oct = S->octaves;
    if (n == 0) {
        oct.erase(p);
    } else {
        // At 5000 entries a new track displaces the first one in the map's order that is not
        // loaded on a deck.
        if (oct.find(p) == oct.end() && oct.size() >= 5000) {
            std::string on_deck[2];
            for (int k = 0; k < 2; ++k)
                if (std::shared_ptr<Track> dt = engine::track(k))
                    on_deck[k] = dt->path;
            for (auto it = oct.begin(); it != oct.end(); ++it) {
                if (it->first != p && it->first != on_deck[0] && it->first != on_deck[1]) {
                    oct.erase(it);
                    break;
                }
            }
        }
        oct[p] = n;
    }
    save();
}

} // namespace ui
