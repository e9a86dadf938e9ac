// Pointer input: presses (overlay routing, deck focus, the action of every
// control), the cursor, motion (drags and hover), release (drag ends and
// file drops), the wheel and the pointer leaving the window, plus the value
// mappings of the mixer controls and the tempo fader. Main thread only.
//
// A press either finishes at once (Drag::ctl back to None) or starts a drag
// that motion continues and the release ends:
//   press          motion                 release
//   CUE            -                      cue_up
//   shuttle/bend   -                      back to 0
//   waveform       scratch or selection   scratch_end or short selection dropped
//   platter        scratch by angle       scratch_end
//   knob/fader     value from travel      master section saved
//   list row       file drag past 8 units drop onto a deck or one-shot pad
// A press during a drag, and a lost window focus, end the drag first as its
// release would (no file is dropped then).
//
// Index:
//   [SECTION] Value mappings
//   [SECTION] Press
//   [SECTION] Cursor
//   [SECTION] Motion
//   [SECTION] Release
//   [SECTION] Wheel and leave
#include "ui/ui_internal.h"

#include "engine/engine.h"
#include "foundation/paths.h"
#include "foundation/platform.h"
#include "foundation/settings.h"
#include "tracks/browser.h"
#include "tracks/track.h"
#include "ui/i18n.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>

namespace ui {

namespace {

constexpr double kPi = 3.14159265358979323846;

float prev_zoom[2] = {0, 0};    // zoom the reset control switched away from
int32_t last_row[2] = {-1, -1}; // list row of the last press per pane

bool in(const gfx::Rect& r, float x, float y) {
    return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

float clamp01(float v) {
    return std::clamp(v, 0.0f, 1.0f);
}

float& deck_zoom(int d) {
    return d ? S->zoom_b : S->zoom_a;
}
int32_t& deck_pitch(int d) {
    return d ? S->pitch_b : S->pitch_a;
}

// Starts a save at once, for single actions. Scrolling and selecting in the list set g_save_due
// instead, and on_frame turns that into one save later.
void save() {
    settings::save_async(*S);
}

bool has_track(int d) {
    return engine::track(d) != nullptr;
}

// Degrees from -180 to 180, growing clockwise because y runs downwards. The value jumps where the
// two ends meet, to the left of the centre; on_mouse_move evens that out.
float platter_angle(int d, float x, float y) {
    const DeckLayout& k = L.deck[d];
    return float(std::atan2(y - k.platter_cy, x - k.platter_cx) * 180 / kPi);
}

// The deck's rectangles and mixer strip: a press there focuses the deck.
bool on_deck(int d, float x, float y) {
    const DeckLayout& k = L.deck[d];
    for (const gfx::Rect* r :
         {&k.body, &k.pane, &k.wave, &k.overview, &k.loop_in, &k.loop_out, &k.loop_edit})
        if (in(*r, x, y))
            return true;
    for (int i = 0; i < 8; ++i)
        if (in(k.pads[i], x, y) || in(k.shots[i], x, y))
            return true;
    const StripLayout& s = L.strip[d];
    // The strip's area is put together from the fader, the trim and the meter, widened by 8 units
    // on each side.
    float left = std::min({s.fader.x, s.trim.x, s.meter.x}) - 8;
    float right = std::max({s.fader.x + s.fader.w, s.trim.x + s.trim.w, s.meter.x + s.meter.w}) + 8;
    return x >= left && x <= right && y >= s.trim.y - 20 && y <= s.fader.y + s.fader.h + 18;
}

// Moves the keyboard focus to deck d; a deck that follows the other by sync
// while playing is let go first, so the newly focused deck is not dragged.
void focus(int d) {
    int other = 1 - d;
    if (engine::sync(other) && engine::playing(other))
        engine::set_sync(other, false);
    g_focus_br = d;
    g_dirty = true;
}

// The outer 11 units at each end add no travel, and the top is 1. For f.y = 100 and f.h = 222, y =
// 111 gives 1, 211 gives 0.5 and 311 gives 0; beyond that clamp01 holds the ends.
float fader_value(const gfx::Rect& f, float y) {
    return 1 - clamp01((y - f.y - 11) / (f.h - 22));
}
// Works like fader_value, but grows from left to right with 15 units off each end: in a width of
// 230, a point 115 units in gives 0.5.
float xfader_value(float x) {
    return clamp01((x - L.xfader.x - 15) / (L.xfader.w - 30));
}
float split_value(float x) {
    return clamp01((x - L.split_mix.x - 6) / (L.split_mix.w - 12));
}

// Depends on the Ctl values from Trim to Filter standing together. Ctl::Fader is handled apart, as
// it follows the pointer's place rather than its travel.
bool is_knob(Ctl c) {
    return (c >= Ctl::Trim && c <= Ctl::Filter) || c == Ctl::Master || c == Ctl::Phones ||
           c == Ctl::CueMix;
}

float double_click_value(Ctl c) {
    switch (c) {
    case Ctl::Fader:
    case Ctl::Master:
        return 0.8f;
    case Ctl::Phones:
        return 0.7f;
    case Ctl::CueMix:
        return 0.0f;
    default:
        return 0.5f;
    }
}

void list_press(int d, float x, float y, int clicks) {
    // Unlike other presses, a list press takes the focus even when it has it.
    focus(d);
    BrowserPane& p = g_br[d];
    const gfx::Rect& list = L.deck[d].br_list;
    // The painter draws row i at list.y + (i - scroll) * 24, so the row under
    // the pointer is the floor of the whole sum.
    double rowf = std::floor(double(y - list.y) / kRowH + p.scroll);
    const uint64_t now = clock::now_ms();
    // Written as a negated test so that a NaN row is refused too, before the conversion to int. A
    // press on empty space clears the selection and last_row, so it cannot serve as the first half
    // of a double click on a row.
    if (!(rowf >= 0) || rowf >= double(p.entries.size())) {
        last_row[d] = -1;
        g_drag.row = -1;
        p.sel = -1;
        g_save_due = now + 800;
        g_dirty = true;
        return;
    }
    const int row = int(rowf);
    const browser::Entry& e = p.entries[size_t(row)];
    const float starsx = list.x + list.w - 69;
    // The stars take 65 units, 13 each, starting 69 from the right edge: a point 30 units in gives
    // int(30 / 13) + 1 = star 3. Pressing the star that is already set removes the rating.
    if (!e.is_dir && x >= starsx && x < starsx + 65) {
        int star = std::clamp(int((x - starsx) / 13) + 1, 1, 5);
        auto it = S->starsets.find(e.path);
        if (it != S->starsets.end() && it->second == star)
            S->starsets.erase(it);
        else
            S->starsets[e.path] = star;
        // e refers into p.entries, which br_sort may rearrange, so nothing after the sort may read
        // it.
        if (S->sort[d] == 3)
            br_sort(d);
        save();
        g_drag.ctl = Ctl::None;
        g_dirty = true;
        return;
    }
    // Both clicks must land on the same row; two quick presses on different rows just select.
    const bool activate = clicks >= 2 && row == last_row[d];
    last_row[d] = row;
    g_drag.row = row;
    p.sel = row;
    // The path is copied at the press, so the drop still takes this file if the list is sorted or
    // scrolled meanwhile.
    g_drag.path = e.path;
    g_drag.is_dir = e.is_dir;
    g_save_due = now + 800;
    g_dirty = true;
    if (activate) {
        br_activate(d, row);
        // The activation has used up the press; ending the drag here keeps it from turning into a
        // file drag as well.
        g_drag.ctl = Ctl::None;
    }
}

void shot_press(int d, int i, int button, int mods) {
    const int s = 8 * d + i;
    // Comes before the state is looked at, so that a pad can be cleared in any state.
    if (button == 3 || (mods & Mod::Ctrl)) {
        S->shots[s].clear();
        engine::shot_load(s, "");
        save();
        g_dirty = true;
        return;
    }
    switch (engine::shot_state(s)) {
    case 2:
        engine::shot_play(s);
        break;
    case 0: {
        const BrowserPane& p = g_br[d];
        if (p.sel >= 0 && size_t(p.sel) < p.entries.size() && !p.entries[size_t(p.sel)].is_dir) {
            S->shots[s] = p.entries[size_t(p.sel)].path;
            engine::shot_load(s, S->shots[s]);
            save();
            g_dirty = true;
        } else {
            show_message(i18n::T("shot.hint_title"), i18n::T("shot.hint_text"));
        }
        break;
    }
    default: // loading or failed: nothing until cleared
        break;
    }
}

void header_press(int d, float x) {
    const gfx::Rect& c = L.deck[d].br_columns;
    const float r = c.x + c.w - 69;
    // Measured from the right edge: 69 units for column 3, then 54 for column 2, 50 for column 1
    // and the rest for column 0. In a header 400 wide the limits lie at 331, 277 and 227.
    int col = x >= r ? 3 : x >= r - 54 ? 2 : x >= r - 104 ? 1 : 0;
    if (S->sort[d] == col) {
        S->sort_desc[d] = !S->sort_desc[d];
    } else {
        S->sort[d] = col;
        // A newly chosen column starts ascending for 0 and 1 and descending for 2 and 3; pressing
        // the same column again turns the order round.
        S->sort_desc[d] = col >= 2;
    }
    br_sort(d);
    save();
    g_dirty = true;
}

void seek_overview(int d, float x) {
    if (!has_track(d))
        return;
    const gfx::Rect& o = L.deck[d].overview;
    // The clamp lets a drag past either end seek to the start or to the full length.
    float f = o.w > 0 ? clamp01((x - o.x) / o.w) : 0;
    engine::seek(d, track_len(d) * f);
}

void drop_file(float x, float y) {
    if (g_drag.is_dir)
        return;
    const std::string path = g_drag.path;
    for (int s = 0; s < 16; ++s) {
        if (!in(L.deck[s / 8].shots[s % 8], x, y))
            continue;
        S->shots[s] = path;
        engine::shot_load(s, path);
        save();
        g_dirty = true;
    }
    for (int d = 0; d < 2; ++d) {
        const DeckLayout& k = L.deck[d];
        if (in(k.wave, x, y) || in(k.body, x, y) || in(k.overview, x, y))
            load_into(d, path);
    }
}

// The release's work for the running drag; drop = a file drag may drop.
void release(float x, float y, bool drop) {
    // The switch reads g_drag, so the reset comes after it. A control that finished at its press
    // arrives here as Ctl::None and passes straight through to the same reset.
    const int d = g_drag.deck;
    switch (g_drag.ctl) {
    case Ctl::Waveform:
        if (g_drag.range)
            wave_range_release(d);
        else if (has_track(d))
            engine::scratch_end(d);
        break;
    case Ctl::Platter:
        if (has_track(d))
            engine::scratch_end(d);
        break;
    case Ctl::Cue:
        engine::cue_up(d);
        break;
    case Ctl::ShuttleBack:
    case Ctl::ShuttleFwd:
        engine::shuttle(d, 0);
        break;
    case Ctl::BendDown:
    case Ctl::BendUp:
        engine::set_bend(d, 0);
        break;
    case Ctl::ZoomIn:
    case Ctl::ZoomOut:
    case Ctl::PitchRange:
    case Ctl::Tab:
    case Ctl::Master:
    case Ctl::Phones:
    case Ctl::CueMix:
    case Ctl::Curve:
    case Ctl::SplitMix:
        // Master, Phones, CueMix and SplitMix write S on every motion without saving, so a whole
        // drag costs one save here. The deck faders and the crossfader are not listed because
        // mirror_mixer notices their change and schedules a save.
        save();
        break;
    case Ctl::BrList:
        if (drop && g_drag.file_drag && g_drag.row >= 0)
            drop_file(x, y);
        break;
    default:
        break;
    }
    g_drag = Drag{};
    // Frees the range that was fixed for the pitch drag, so the range in force counts again.
    g_pitch_lock[0] = g_pitch_lock[1] = -1;
    g_dirty = true;
    g_drag_ctl = Ctl::None;
}

} // namespace

std::string file_uri(const std::string& dir) {
    std::string out = "file://";
    char buf[4];
    for (unsigned char c : dir) {
        bool keep = (c < 0x80 && std::isalnum(c)) || c == '-' || c == '.' || c == '/' || c == '_' ||
                    c == '~';
        if (keep) {
            out += char(c);
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", unsigned(c));
            out += buf;
        }
    }
    return out;
}

// [SECTION] Value mappings
double pitch_span(int range) {
    static const double kSpan[3] = {0.08, 0.16, 0.5};
    // The spans are half-widths: range 0 reaches 8 percent either way, 1 reaches 16 and 2 reaches
    // 50. The clamp keeps any other range number inside the table.
    return kSpan[std::clamp(range, 0, 2)];
}

// Clamps first, so callers may pass a value that has run past either end. Channel values and the
// crossfader go to the engine alone, since mirror_mixer copies them into S; master, phones, cue
// mix and split mix are not mirrored there and so are written to both.
void set_knob(Ctl c, int deck, float v) {
    v = clamp01(v);
    if ((c >= Ctl::Trim && c <= Ctl::Filter) || c == Ctl::Fader) {
        // Read, changed and written back whole, so the channel's other values stay as they are.
        engine::Channel ch = engine::channel(deck);
        switch (c) {
        case Ctl::Trim:
            ch.trim = v;
            break;
        case Ctl::High:
            ch.high = v;
            break;
        case Ctl::Mid:
            ch.mid = v;
            break;
        case Ctl::Low:
            ch.low = v;
            break;
        case Ctl::Balance:
            ch.balance = v;
            break;
        case Ctl::Filter:
            ch.filter = v;
            break;
        default:
            ch.volume = v;
            break;
        }
        engine::set_channel(deck, ch);
        return;
    }
    switch (c) {
    case Ctl::Master:
        S->master = v;
        engine::set_master(v);
        break;
    case Ctl::Phones:
        S->phones = v;
        engine::set_phones(v);
        break;
    case Ctl::CueMix:
        S->cue_mix = v;
        engine::set_cue_mix(v);
        break;
    case Ctl::Crossfader:
        engine::set_crossfader(v);
        break;
    case Ctl::SplitMix:
        S->split_mix = v;
        engine::set_split_mix(v);
        break;
    default:
        break;
    }
}

float knob_value(Ctl c, int deck) {
    engine::Channel ch = engine::channel(deck);
    switch (c) {
    case Ctl::Trim:
        return ch.trim;
    case Ctl::High:
        return ch.high;
    case Ctl::Mid:
        return ch.mid;
    case Ctl::Low:
        return ch.low;
    case Ctl::Balance:
        return ch.balance;
    case Ctl::Filter:
        return ch.filter;
    case Ctl::Fader:
        return ch.volume;
    case Ctl::Master:
        return S->master;
    case Ctl::Phones:
        return S->phones;
    case Ctl::CueMix:
        return S->cue_mix;
    case Ctl::Crossfader:
        return engine::crossfader();
    case Ctl::SplitMix:
        return S->split_mix;
    default:
        return 0;
    }
}

void set_pitch_from_y(int deck, float y) {
    const gfx::Rect& p = L.deck[deck].pitch;
    float f = clamp01((y - p.y - 11) / (p.h - 22));
    // The range fixed at the press goes first; if it changed during the drag, the same place on
    // the fader would suddenly mean another tempo.
    int range = g_pitch_lock[deck] >= 0 ? g_pitch_lock[deck] : eff_range(deck);
    double span = pitch_span(range);
    // The top of the fader is the slow end and the middle is 0. With f = 0.75 and range 0 the
    // tempo is 0.25 * 2 * 0.08 = 0.04.
    double tempo = (double(f) - 0.5) * 2 * span;
    // Snaps to exactly 0 near the middle: for a span of 0.08 the zone is 0.00096 either way.
    if (std::fabs(tempo) < 0.012 * span)
        tempo = 0;
    engine::set_tempo(deck, tempo);
}

void end_drag() {
    // Both are tested because a press that finished at once has cleared g_drag.ctl but leaves
    // g_drag_ctl set until the release.
    if (g_drag.ctl == Ctl::None && g_drag_ctl == Ctl::None)
        return;
    // The point matters just for a file drop, which false rules out, so 0, 0 will do.
    release(0, 0, false);
}

// [SECTION] Press
void on_mouse_down(float x, float y, int button, int mods, int clicks) {
    g_mx = x;
    // A press without a release in between (another button, or a release
    // lost outside the window) must not leave CUE held or a deck shuttling,
    // bent or scratching.
    if (g_drag.ctl != Ctl::None)
        end_drag();

    // An open overlay takes the whole press, so no control beneath it acts.
    if (g_ov.kind != OverlayKind::None) {
        overlay_click(x, y);
        return;
    }

    const Hit h = hit_test(x, y);
    const Ctl ctl = h.ctl;
    const int d = h.deck;
    const int i = h.index;
    const bool dbl = clicks >= 2;
    const bool right = button == 3;

    for (int k = 0; k < 2; ++k) {
        if (on_deck(k, x, y)) {
            // Guarded because focus also switches off the sync of the other deck while it plays; a
            // press on the deck that already has the focus should not do that.
            if (g_focus_br != k)
                focus(k);
            break;
        }
    }

    // Filled in before the switch, since the handlers build on it and ends() may cancel it.
    g_drag = Drag{};
    g_drag.ctl = ctl;
    g_drag.deck = d;
    g_drag.press_x = x;
    g_drag.press_y = y;
    g_drag.last_x = x;
    g_drag_ctl = ctl;
    g_drag_deck = d;

    // Marks the press as finished, so that motion goes back to hovering. g_drag_ctl keeps the
    // control until the release.
    auto ends = [] { g_drag.ctl = Ctl::None; };

    switch (ctl) {
    case Ctl::None:
        break;
    case Ctl::TopMain:
        open_device_menu(1);
        ends();
        break;
    case Ctl::TopPhones:
        open_device_menu(2);
        ends();
        break;
    case Ctl::TopSettings:
        open_overlay(OverlayKind::Settings);
        ends();
        break;
    case Ctl::TopAbout:
        open_overlay(OverlayKind::About);
        ends();
        break;
    case Ctl::TopLanguage:
        open_overlay(OverlayKind::Language);
        ends();
        break;
    case Ctl::Waveform:
        if (has_track(d))
            wave_press(d, x, mods);
        else
            ends();
        break;
    case Ctl::Overview:
        if (has_track(d))
            seek_overview(d, x);
        else
            ends();
        break;
    case Ctl::ZoomIn:
    case Ctl::ZoomOut: {
        const bool zin = ctl == Ctl::ZoomIn;
        // While g_le is on, the buttons change its zoom instead of the deck's. A smaller value is
        // closer in: from 9, one press in gives 6 and one press out 13.5.
        if (g_le[d].on) {
            double z = g_le[d].zoom_s;
            g_le[d].zoom_s = zin ? std::max(z / 1.5, 0.2) : std::min(z * 1.5, 64.0);
        } else {
            float& z = deck_zoom(d);
            z = zin ? std::max(z / 1.5f, 1.0f) : std::min(z * 1.5f, 64.0f);
        }
        g_dirty = true;
        break;
    }
    case Ctl::ZoomReset: {
        float& z = deck_zoom(d);
        const float zd = S->zoom_def;
        // Switches between the default and the zoom it replaced: with a default of 8, a zoom of 20
        // is remembered and becomes 8, and the next press brings back 20. The tolerance is there
        // because floats that went through several steps seldom match exactly.
        if (std::fabs(z - zd) >= 0.01f) {
            prev_zoom[d] = z;
            z = zd;
        } else if (prev_zoom[d] > 0) {
            z = prev_zoom[d];
        }
        save();
        g_dirty = true;
        break;
    }
    case Ctl::Platter:
        if (has_track(d)) {
            engine::scratch_begin(d);
            g_drag.angle = platter_angle(d, x, y);
        } else {
            ends();
        }
        break;
    case Ctl::Lamp:
        S->lamp[d] = !S->lamp[d];
        save();
        g_dirty = true;
        ends();
        break;
    case Ctl::PitchFader:
        // Must come before set_pitch_from_y, which reads the lock.
        if (g_pitch_lock[d] < 0)
            g_pitch_lock[d] = eff_range(d);
        if (dbl)
            engine::set_tempo(d, 0);
        else
            set_pitch_from_y(d, y);
        g_dirty = true;
        break;
    case Ctl::PitchRange: {
        int r = g_pitch_lock[d] >= 0 ? g_pitch_lock[d] : eff_range(d);
        // Steps 0, 1, 2 and back to 0, starting from the range in force rather than the stored
        // one.
        deck_pitch(d) = (r + 1) % 3;
        g_dirty = true;
        break;
    }
    case Ctl::Bpm:
        // The right button halves the shown tempo, any other doubles it.
        if (has_track(d) && engine::track_bpm(d) > 0) {
            if (right)
                engine::bpm_half(d);
            else
                engine::bpm_double(d);
            remember_octave(d);
            g_dirty = true;
        }
        break;
    case Ctl::BpmHalf:
        if (has_track(d)) {
            engine::bpm_half(d);
            remember_octave(d);
            g_dirty = true;
        }
        break;
    case Ctl::Cue:
        engine::cue_down(d);
        break;
    case Ctl::Play:
        if (has_track(d))
            engine::toggle_play(d);
        break;
    case Ctl::Stop:
        engine::stop(d);
        break;
    case Ctl::ShuttleBack:
        engine::shuttle(d, -4);
        break;
    case Ctl::ShuttleFwd:
        engine::shuttle(d, 4);
        break;
    case Ctl::Sync:
        engine::set_sync(d, !engine::sync(d));
        break;
    case Ctl::BendDown:
        engine::set_bend(d, -0.04);
        break;
    case Ctl::BendUp:
        engine::set_bend(d, 0.04);
        break;
    case Ctl::BrParent: {
        const std::string dir = g_br[d].dir;
        br_open(d, browser::parent(dir), dir);
        break;
    }
    case Ctl::BrHome:
        br_open(d, browser::music_dir(), "");
        break;
    case Ctl::BrDemo:
        br_open(d, paths::demo_dir(), "");
        break;
    case Ctl::BrReveal:
        platform::open_uri(file_uri(g_br[d].dir));
        break;
    case Ctl::BrList:
        list_press(d, x, y, clicks);
        break;
    case Ctl::BrScroll:
        break;
    case Ctl::LoopIn:
        loop_in_press(d, button);
        break;
    case Ctl::LoopOut:
        loop_out_press(d, button);
        break;
    case Ctl::LoopEdit:
        ends();
        loop_edit_press(d);
        break;
    case Ctl::Pad:
        ends();
        pad_press(d, i, button, mods);
        break;
    case Ctl::Tab:
        tab_press(d, i);
        break;
    case Ctl::Shot:
        ends();
        shot_press(d, i, button, mods);
        break;
    case Ctl::BrHeader:
        ends();
        header_press(d, x);
        break;
    case Ctl::StripCue: {
        engine::Channel ch = engine::channel(d);
        ch.cue = !ch.cue;
        engine::set_channel(d, ch);
        if (ch.cue && S->cue_mode == 0)
            show_message(i18n::T("cue.hint_title"), i18n::T("cue.hint_text"));
        g_dirty = true;
        break;
    }
    case Ctl::Fader:
        if (dbl) {
            set_knob(Ctl::Fader, d, 0.8f);
            ends();
        } else {
            set_knob(Ctl::Fader, d, fader_value(L.strip[d].fader, y));
        }
        g_dirty = true;
        break;
    case Ctl::Crossfader:
        set_knob(Ctl::Crossfader, 0, dbl ? 0.5f : xfader_value(x));
        g_dirty = true;
        break;
    case Ctl::Curve:
        S->xcurve = 1 - S->xcurve;
        engine::set_xfader_curve(S->xcurve);
        g_dirty = true;
        break;
    case Ctl::AutoGain:
        S->auto_gain = !S->auto_gain;
        engine::set_auto_gain(S->auto_gain);
        save();
        g_dirty = true;
        break;
    case Ctl::SplitEars:
        S->split_ears = !S->split_ears;
        engine::set_split_ears(S->split_ears);
        if (S->split_ears && (S->cue_mode == 0 || S->cue_mode == 2))
            show_message(i18n::T("split.title"), i18n::T("split.no_phones"));
        save();
        g_dirty = true;
        break;
    case Ctl::SplitMix:
        set_knob(Ctl::SplitMix, 0, dbl ? 0.5f : split_value(x));
        g_dirty = true;
        break;
    default:
        if (is_knob(ctl)) {
            if (dbl) {
                set_knob(ctl, d, double_click_value(ctl));
                ends();
                g_dirty = true;
            }
            // Motion adds its travel to this starting value, so the knob does not jump when it is
            // grabbed.
            g_drag.value = knob_value(ctl, d);
        }
        break;
    }
}

// [SECTION] Cursor
int cursor_at(float x, float y) {
    if (g_ov.kind != OverlayKind::None) {
        for (const gfx::Rect& r : g_ov.rects)
            if (in(r, x, y))
                return 1;
        return 0;
    }
    switch (hit_test(x, y).ctl) {
    case Ctl::Tab:
    case Ctl::Crossfader:
    case Ctl::SplitMix:
        return 3;
    case Ctl::None:
    case Ctl::BrList:
        return 0;
    case Ctl::Waveform:
    case Ctl::Platter:
        return 4;
    default:
        return 1;
    }
}

// [SECTION] Motion
void on_mouse_move(float x, float y, int mods) {
    g_mx = x;
    if (g_ov.kind != OverlayKind::None) {
        int hot = -1;
        // Runs through to the end, so the last of several overlapping rectangles wins. Both sizes
        // are checked because one index reads both lists.
        for (size_t k = 0; k < g_ov.rects.size() && k < g_ov.ids.size(); ++k)
            if (in(g_ov.rects[k], x, y))
                hot = g_ov.ids[k];
        if (hot != g_ov.hot) {
            g_ov.hot = hot;
            g_dirty = true;
        }
        return;
    }

    const int d = g_drag.deck;
    const float fine = (mods & Mod::Shift) ? 0.2f : 1.0f;
    const Ctl c = g_drag.ctl;
    switch (c) {
    case Ctl::Waveform:
        if (g_drag.range) {
            if (has_track(d))
                wave_range_move(d, x, mods);
        } else if (has_track(d)) {
            const float w = L.deck[d].wave.w;
            const double span = view_span(d);
            // Track time per unit of width. The sign is turned below because pulling the picture
            // to the right goes back in the track: with a span of 8 over 800 units, a move of 50
            // to the right gives -0.5.
            const double u = w > 1 ? span / w : span;
            engine::scratch_move(d, -(double(x) - g_drag.last_x) * u);
            g_drag.last_x = x;
        }
        return;
    case Ctl::Overview:
        seek_overview(d, x);
        return;
    case Ctl::Platter: {
        if (!has_track(d))
            return;
        float a = platter_angle(d, x, y);
        float delta = a - g_drag.angle;
        // Crossing the left side jumps by almost 360: from 179 to -179 the difference is -358,
        // which is put right to 2.
        if (delta > 180)
            delta -= 360;
        else if (delta < -180)
            delta += 360;
        g_drag.angle = a;
        // A full turn moves the track by 360 / 200 = 1.8.
        engine::scratch_move(d, double(delta) / 200.0);
        return;
    }
    case Ctl::PitchFader:
        set_pitch_from_y(d, y);
        g_dirty = true;
        return;
    case Ctl::BrList:
        // Small shakes of the hand stay a plain click. Once set, file_drag stays on even if the
        // pointer comes back to where it started.
        if (g_drag.row >= 0 &&
            (std::fabs(x - g_drag.press_x) > 8 || std::fabs(y - g_drag.press_y) > 8))
            g_drag.file_drag = true;
        return;
    case Ctl::BrScroll: {
        const gfx::Rect& sb = L.deck[d].br_scroll;
        float f = sb.h > 0 ? clamp01((y - sb.y) / sb.h) : 0;
        float v = L.deck[d].br_list.h / kRowH;
        // The line about files left out counts, as it does for the wheel's
        // end, so the bar's end shows that line whole.
        float n = float(g_br[d].entries.size()) + (g_br[d].more > 0 ? 1 : 0);
        // With 100 entries, none left out and 20 rows in view, the bar's end asks for 80.5. The
        // max keeps a list much shorter than the view at 0, and clamp_scroll has the last word.
        g_br[d].scroll = f * std::max(n - v + 0.5f, 0.0f);
        clamp_scroll(d);
        g_save_due = clock::now_ms() + 800;
        g_dirty = true;
        return;
    }
    case Ctl::Tab:
        tab_move(d, x, mods);
        g_dirty = true;
        return;
    case Ctl::Fader:
        set_knob(Ctl::Fader, d, fader_value(L.strip[d].fader, y));
        g_dirty = true;
        return;
    case Ctl::Crossfader:
        set_knob(Ctl::Crossfader, 0, xfader_value(x));
        g_dirty = true;
        return;
    case Ctl::SplitMix:
        set_knob(Ctl::SplitMix, 0, split_value(x));
        g_dirty = true;
        return;
    default:
        if (is_knob(c)) {
            // Worked out from the press, not from the last motion, so the value depends just on
            // where the pointer is now. 180 units cover the full range: 90 units up add 0.5, or
            // 0.1 with Shift.
            set_knob(c, d, g_drag.value + (g_drag.press_y - y) / 180 * fine);
            g_dirty = true;
            return;
        }
        break;
    }

    // Reached when no case above took the motion, so the hover stays frozen while such a drag
    // runs.
    const Hit h = hit_test(x, y);
    if (h.ctl != g_hover.ctl || h.deck != g_hover.deck) {
        g_hot_ctl = h.ctl;
        g_hot_deck = h.deck;
        g_hover = h;
        g_dirty = true;
    }
}

// [SECTION] Release
void on_mouse_up(float x, float y, int /*button*/) {
    release(x, y, true);
}

void on_focus_lost() {
    end_drag();
}

// [SECTION] Wheel and leave
void on_wheel(float x, float y, float /*dx*/, float dy, int mods) {
    if (g_ov.kind == OverlayKind::Licenses) {
        // scroll_max is raised to at least 0 because std::clamp needs an upper limit that is not
        // below the lower one.
        g_ov.scroll = std::clamp(g_ov.scroll - dy * 40, 0.0f, std::max(g_ov.scroll_max, 0.0f));
        g_dirty = true;
        return;
    }
    // A purely sideways wheel step has dy = 0 and would otherwise count as downwards in the tests
    // of dy > 0 below.
    if (g_ov.kind != OverlayKind::None || dy == 0)
        return;
    const Hit h = hit_test(x, y);
    const int d = h.deck;
    switch (h.ctl) {
    case Ctl::Waveform: {
        // The two factors are inverses, so one step in and one step out end at the same zoom
        // unless a limit was hit.
        const double f = dy > 0 ? 0.8 : 1.25;
        if (g_le[d].on)
            g_le[d].zoom_s = std::clamp(g_le[d].zoom_s * f, 0.2, 64.0);
        else
            deck_zoom(d) = float(std::clamp(double(deck_zoom(d)) * f, 1.0, 64.0));
        g_dirty = true;
        break;
    }
    case Ctl::Platter:
        engine::set_bend(d, dy > 0 ? 0.06 : -0.06);
        // on_frame ends the bend once this time has passed. Each further step sets it anew, so
        // steady turning keeps the deck bent.
        g_bend_until[d] = clock::now_ms() + 140;
        break;
    case Ctl::PitchFader: {
        const double step = (mods & Mod::Shift) ? 0.0002 : 0.001;
        // Turning up lowers the tempo, just as moving the fader up does.
        engine::set_tempo(d, engine::tempo(d) - double(dy) * step);
        g_dirty = true;
        break;
    }
    case Ctl::BrList:
    case Ctl::BrScroll:
        g_br[d].scroll -= dy * 3;
        clamp_scroll(d);
        g_save_due = clock::now_ms() + 800;
        g_dirty = true;
        break;
    case Ctl::Fader:
        set_knob(h.ctl, d, knob_value(h.ctl, d) + dy * 0.02f);
        g_dirty = true;
        break;
    case Ctl::Crossfader:
        set_knob(Ctl::Crossfader, 0, engine::crossfader() + dy * 0.03f);
        g_dirty = true;
        break;
    case Ctl::SplitMix:
        set_knob(Ctl::SplitMix, 0, S->split_mix + dy * 0.03f);
        g_dirty = true;
        break;
    default:
        if (is_knob(h.ctl)) {
            set_knob(h.ctl, d, knob_value(h.ctl, d) + dy * 0.02f);
            g_dirty = true;
        }
        break;
    }
}

// g_drag is left alone, so a drag that goes outside the window carries on until its release.
void on_mouse_leave() {
    g_mx = -1;
    if (g_hot_ctl != Ctl::None)
        g_dirty = true;
    g_hot_ctl = Ctl::None;
    g_hover = Hit{};
}

} // namespace ui
