// Internals of the user interface shared by its source files and its tests:
// the layout record, the hit test, the UI state, the widget painters and the
// clock hook, then one section per concern (browser, loading, base-layer
// painting, overlays and pages, live view, frame tick, input, life cycle).
// No stability promise. Everything here is main-thread only.
//
// Index:
//   [SECTION] Clock hook
//   [SECTION] Layout
//   [SECTION] Hit testing
//   [SECTION] UI state
//   [SECTION] Widgets
//   [SECTION] Browser pane
//   [SECTION] Loading into a deck
//   [SECTION] Base layer painting
//   [SECTION] Overlays and pages
//   [SECTION] Live view
//   [SECTION] Frame tick and waveform editing
//   [SECTION] Input
//   [SECTION] Life cycle
#pragma once

#include "ui/gfx.h"
#include "ui/ui.h"

#include <cstdint>
#include <string>
#include <vector>

struct Settings;

namespace ui {

// [SECTION] Clock hook
// The interface reads two clocks: the millisecond clock (platform::ticks_ms)
// and a fine clock in seconds (SDL's performance counter) for the display
// prediction. Tests freeze both and advance them together.
namespace clock {
uint64_t now_ms();
double fine_s();
// Switches to the test clock starting at ms (fine clock = ms / 1000).
void set_test(uint64_t ms);
// Advances the test clock; no effect on the real clocks.
void advance_ms(double ms);
// Back to the real clocks.
void clear_test();
} // namespace clock

// [SECTION] Layout
struct DeckLayout {
    gfx::Rect wave, overview;
    gfx::Rect zoom_in, zoom_out, zoom_label;
    gfx::Rect loop_in, loop_out, loop_edit;
    gfx::Rect pads[8];
    gfx::Rect shots[8];
    gfx::Rect body, name_strip, badge, title, times, bpm, cue_badge;
    gfx::Rect platter;
    float platter_r = 0, platter_cx = 0, platter_cy = 0, platter_hit = 0;
    gfx::Rect pitch, pitch_range, tempo_text;
    // CUE, PLAY, STOP, shuttle back, shuttle forward, SYNC, bend down, bend up.
    gfx::Rect transport[8];
    gfx::Rect pane, br_up, br_home, br_demo, br_path, br_folder, br_columns, br_list, br_scroll;
};

struct StripLayout {
    gfx::Rect trim, high, mid, low, balance, filter, cue, fader, meter;
};

struct Layout {
    gfx::Rect top, main_btn, phones_btn, settings_btn, about_btn, lang_btn, logo;
    DeckLayout deck[2];
    StripLayout strip[2];
    gfx::Rect mixer, master, auto_gain, master_meter, phones, cue_mix, xfader, curve, split_ears,
        split_mix, centre;
};

extern Layout L;
extern float W, H;          // logical size of the last repaint (UI units)
extern float g_pk;          // device pixels per UI unit
extern double g_refresh_s;  // display frame period, 0 = unknown
extern bool g_laid_out;     // the first layout() has run
// Whether the demo folder exists: -1 until the first layout() asks
// paths::demo_dir, then 0 or 1 for the run (tests set -1 to ask again).
extern int g_layout_demo;
void layout();

// [SECTION] Hit testing
enum class Ctl : int32_t {
    None = 0,
    TopMain, TopPhones, TopSettings, TopAbout, TopLanguage,
    Waveform, Overview, ZoomIn, ZoomOut, ZoomReset,
    Platter, Lamp, PitchFader, PitchRange, Bpm, BpmHalf,
    Cue, Play, Stop, ShuttleBack, ShuttleFwd, Sync, BendDown, BendUp,
    BrParent, BrHome, BrDemo, BrReveal, BrList, BrScroll,
    LoopIn, LoopOut, LoopEdit, Pad, Tab, Shot, BrHeader,
    Trim, High, Mid, Low, Balance, Filter, StripCue, Fader,
    Master, Phones, CueMix, Crossfader, Curve, AutoGain, SplitEars, SplitMix,
};

struct Hit {
    Ctl ctl = Ctl::None;
    int32_t deck = 0;
    int32_t index = 0;
};

// A marker tab over the waveform. Ids: 0 selection start, 1 selection end,
// 2 region start, 3 region end. A start tab's line is rect.x, an end tab's
// rect.x + rect.w.
struct Tab {
    gfx::Rect rect;
    int id = 0;
};

extern std::vector<Tab> g_tabs[2];
Hit hit_test(float x, float y);

// [SECTION] UI state
struct LoopEdit {
    bool on = false;
    double centre_s = 0.0;
    double zoom_s = 4.0;
};

struct MeterState {
    float level_l = 0, level_r = 0;
    float hold_l = 0, hold_r = 0;
    uint64_t hold_t = 0;
    uint64_t clip_until = 0;
};

struct Drag {
    Ctl ctl = Ctl::None;
    int32_t deck = 0;
    float press_x = 0, press_y = 0;
    float value = 0;
    float angle = 0;
    float last_x = 0;
    int32_t row = -1;
    std::string path;
    bool is_dir = false;
    bool range = false;
    int32_t edge = -1;
    int32_t pad = -1;
    double anchor = 0;
    bool file_drag = false;
};

extern Settings* S;
extern bool g_dirty;
extern std::string g_sig;
extern std::string g_mix_sig;
extern float g_mx;
extern Hit g_hover;
extern Ctl g_hot_ctl;
extern int32_t g_hot_deck;
extern Drag g_drag;
extern Ctl g_drag_ctl;
extern int32_t g_drag_deck;
extern LoopEdit g_le[2];
extern double g_sel_in[2], g_sel_out[2];
extern int32_t g_edit_pad[2];
extern int32_t g_pitch_lock[2];
extern double g_pending_pos[2];
extern uint64_t g_save_due;
extern uint64_t g_pos_saved;
extern uint64_t g_bend_until[2];
extern uint64_t g_lib_rerequest;
extern MeterState g_meter[2];
extern MeterState g_mmeter;
extern uint64_t g_last_frame;

// [SECTION] Widgets
enum class Ico : int {
    None = 0, Play, Pause, Stop, Back, Forward, Minus, Plus, Up, Home,
    Gear, Info, Globe, Folder, Note, Phones, Speaker,
};

void icon(Ico kind, float cx, float cy, float s, uint32_t colour);
void button(const gfx::Rect& r, const std::string& text, Ico ico, bool on, uint32_t colour,
            float size, bool hot);
void screw(float cx, float cy, float angle);
void panel(const gfx::Rect& r);
void dialog_frame(const gfx::Rect& r, const std::string& title);
void knob(const gfx::Rect& r, float value, bool centred, uint32_t colour, const std::string& label,
          bool hot);
void vfader(const gfx::Rect& r, float value, uint32_t colour, bool centre_mark, bool db_scale,
            bool hot, bool fill, bool labels_right);
std::string db_text(float gain);

// [SECTION] Browser pane

// [SECTION] Loading into a deck

// [SECTION] Base layer painting

// [SECTION] Overlays and pages

// [SECTION] Live view

// [SECTION] Frame tick and waveform editing

// [SECTION] Input

// [SECTION] Life cycle

} // namespace ui
