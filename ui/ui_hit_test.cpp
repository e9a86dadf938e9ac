// Hit testing: which control lies under a point, over the rectangles of the
// last base repaint (L) and the marker tabs the waveform view recorded this
// frame (g_tabs). Pure and allocation-free; called on every pointer motion.
// Main thread only.
#include "ui/ui_internal.h"

#include <cmath>

namespace ui {

std::vector<Tab> g_tabs[2];

namespace {

// The right and bottom edges are left out, so two rectangles that share an edge do not both claim
// a point on it, and a rectangle of zero size catches nothing.
bool inside(const gfx::Rect& r, float x, float y) {
    return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

bool inside_grown(const gfx::Rect& r, float gx, float gy, float x, float y) {
    return inside({r.x - gx, r.y - gy, r.w + 2 * gx, r.h + 2 * gy}, x, y);
}

// Controls outside the decks keep deck 0 and index 0, so the deck number alone does not show that
// a hit belongs to deck 0.
Hit make(Ctl c, int d = 0, int index = 0) {
    return Hit{c, d, index};
}

bool tab_hit(const Tab& t, const gfx::Rect& wave, float x, float y) {
    if (inside_grown(t.rect, 3, 3, x, y))
        return true;
    // A start marker's line is the tab's left edge, an end marker's its right.
    const float line = (t.id == 1 || t.id == 3) ? t.rect.x + t.rect.w : t.rect.x;
    // The line can be grabbed over the whole height of the waveform, up to 5 units to either side.
    return std::fabs(x - line) <= 5 && y >= wave.y && y < wave.y + wave.h;
}

// The lamp sits in the lower left corner of the platter's rectangle, 2 units in from the edges.
// The catch circle reaches 6 units past the lamp's radius, which is at least 4, and distances are
// compared squared. A platter_r of 100 gives r = 7 and a reach of 13; a platter_r of 50 gives 3.5,
// raised to 4, and a reach of 10, hence the limit of 100.
bool lamp_hit(const DeckLayout& k, float x, float y) {
    float r = 0.07f * k.platter_r;
    float limit;
    if (r > 4) {
        limit = (r + 6) * (r + 6);
    } else {
        r = 4;
        limit = 100;
    }
    const float cx = k.platter.x + r + 2;
    const float cy = k.platter.y + k.platter.h - r - 2;
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= limit;
}

// The first match wins, so the order of the tests decides wherever areas overlap. On false, out is
// left untouched.
bool deck_hit(int d, float x, float y, Hit* out) {
    const DeckLayout& k = L.deck[d];
    // Tabs lie over the waveform, so they must be tried before k.wave or they could not be
    // grabbed.
    for (const Tab& t : g_tabs[d])
        if (tab_hit(t, k.wave, x, y)) {
            *out = make(Ctl::Tab, d, t.id);
            return true;
        }

    struct Item {
        const gfx::Rect* r;
        Ctl c;
    };
    const Item upper[] = {
        {&k.zoom_in, Ctl::ZoomIn},       {&k.zoom_out, Ctl::ZoomOut},
        {&k.zoom_label, Ctl::ZoomReset}, {&k.wave, Ctl::Waveform},
        {&k.overview, Ctl::Overview},    {&k.loop_in, Ctl::LoopIn},
        {&k.loop_edit, Ctl::LoopEdit},   {&k.loop_out, Ctl::LoopOut},
    };
    for (const Item& it : upper)
        if (inside(*it.r, x, y)) {
            *out = make(it.c, d);
            return true;
        }
    for (int i = 0; i < 8; ++i)
        if (inside(k.pads[i], x, y)) {
            *out = make(Ctl::Pad, d, i);
            return true;
        }
    for (int i = 0; i < 8; ++i)
        if (inside(k.shots[i], x, y)) {
            *out = make(Ctl::Shot, d, i);
            return true;
        }

    // Tried before the platter, whose circle could otherwise take the lamp's points.
    if (lamp_hit(k, x, y)) {
        *out = make(Ctl::Lamp, d);
        return true;
    }
    const float dx = x - k.platter_cx, dy = y - k.platter_cy;
    if (dx * dx + dy * dy <= k.platter_hit * k.platter_hit) {
        *out = make(Ctl::Platter, d);
        return true;
    }
    // Tested before the pitch fader, whose area is grown by 10 and 6 units and could reach into
    // this one.
    if (inside(k.pitch_range, x, y)) {
        *out = make(Ctl::PitchRange, d);
        return true;
    }
    if (inside_grown(k.pitch, 10, 6, x, y)) {
        *out = make(Ctl::PitchFader, d);
        return true;
    }
    if (inside(k.bpm, x, y)) {
        *out = make(Ctl::Bpm, d);
        return true;
    }

    // Relies on the eight Ctl values from Cue onward standing in the order of k.transport: index 0
    // gives Ctl::Cue, index 3 the third value after it. A value inserted among them would shift
    // the buttons behind it.
    for (int i = 0; i < 8; ++i)
        if (inside(k.transport[i], x, y)) {
            *out = make(static_cast<Ctl>(static_cast<int>(Ctl::Cue) + i), d);
            return true;
        }
    const Item lower[] = {
        {&k.br_up, Ctl::BrParent},      {&k.br_home, Ctl::BrHome}, {&k.br_demo, Ctl::BrDemo},
        {&k.br_folder, Ctl::BrReveal},  {&k.br_list, Ctl::BrList}, {&k.br_scroll, Ctl::BrScroll},
        {&k.br_columns, Ctl::BrHeader},
    };
    for (const Item& it : lower)
        if (inside(*it.r, x, y)) {
            *out = make(it.c, d);
            return true;
        }

    const StripLayout& st = L.strip[d];
    const Item strip[] = {
        {&st.trim, Ctl::Trim},    {&st.high, Ctl::High},       {&st.mid, Ctl::Mid},
        {&st.low, Ctl::Low},      {&st.balance, Ctl::Balance}, {&st.filter, Ctl::Filter},
        {&st.cue, Ctl::StripCue},
    };
    for (const Item& it : strip)
        if (inside(*it.r, x, y)) {
            *out = make(it.c, d);
            return true;
        }
    // Tried after the strip's other controls, so the 8 units added around the fader take no points
    // from them.
    if (inside_grown(st.fader, 8, 8, x, y)) {
        *out = make(Ctl::Fader, d);
        return true;
    }
    return false;
}

} // namespace

// [SECTION] Hit testing
Hit hit_test(float x, float y) {
    // Before the first layout every rectangle is zero, yet grown ones (pitch,
    // faders, crossfader) and the lamp would still catch points near the
    // origin.
    if (!g_laid_out)
        return Hit{};

    struct Item {
        const gfx::Rect* r;
        Ctl c;
    };
    const Item top[] = {
        {&L.main_btn, Ctl::TopMain},         {&L.phones_btn, Ctl::TopPhones},
        {&L.settings_btn, Ctl::TopSettings}, {&L.about_btn, Ctl::TopAbout},
        {&L.lang_btn, Ctl::TopLanguage},
    };
    for (const Item& it : top)
        if (inside(*it.r, x, y))
            return make(it.c);

    // Deck 0 is asked before deck 1, and both before the controls below, so a deck's grown areas
    // win over those of the mixer.
    Hit h;
    for (int d = 0; d < 2; ++d)
        if (deck_hit(d, x, y, &h))
            return h;

    if (inside(L.auto_gain, x, y))
        return make(Ctl::AutoGain);
    if (inside(L.split_ears, x, y))
        return make(Ctl::SplitEars);
    if (inside_grown(L.split_mix, 4, 4, x, y))
        return make(Ctl::SplitMix);
    if (inside(L.master, x, y))
        return make(Ctl::Master);
    if (inside(L.phones, x, y))
        return make(Ctl::Phones);
    if (inside(L.cue_mix, x, y))
        return make(Ctl::CueMix);
    if (inside(L.curve, x, y))
        return make(Ctl::Curve);
    if (inside_grown(L.xfader, 10, 8, x, y))
        return make(Ctl::Crossfader);
    return Hit{};
}

} // namespace ui
