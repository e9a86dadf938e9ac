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

#include "foundation/settings.h"
#include "tracks/browser.h"
#include "ui/gfx.h"
#include "ui/theme.h"
#include "ui/ui.h"

#include <cstdint>
#include <string>
#include <string_view>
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
// Theme slot i, read anew at every call.
inline uint32_t slot(int i) {
    return theme::colors()[i];
}
// colour with its own alpha scaled by f.
inline uint32_t alpha_x(uint32_t colour, float f) {
    return theme::with_alpha(colour, static_cast<float>(colour >> 24) * f / 255.0f);
}

// [SECTION] Browser pane
// One deck's file list; pane 0 belongs to deck A, pane 1 to deck B.
struct BrowserPane {
    std::string dir;                     // the folder listed, as given to br_open
    std::vector<browser::Entry> entries; // rows in display order
    size_t more = 0;                     // audio files left out by the listing limit
    int32_t sel = -1;                    // selected row, -1 none
    float scroll = 0;                    // row at the top of the list (fractional)
    bool ok = false;                     // the last listing succeeded
};

extern BrowserPane g_br[2];
extern int32_t g_focus_br; // focused pane, 0 or 1

// Row metrics shared by painting and pointer handling: row i of a pane lies
// at br_list.y + (i - scroll) * kRowH.
inline constexpr float kRowH = 24;

// Column starts of a row (or the column header) spanning x .. x + w: length
// (44 wide), tempo (46 wide) and rating (five stars, 65 wide).
struct BrCols {
    float lenx = 0, bpmx = 0, starsx = 0;
};
BrCols br_cols(float x, float w);

// A tempo folded into the display range that Settings::bpm_range picks.
double fold_bpm(double bpm);
// The tempo the row of path shows for a cached bpm: folded, then doubled or
// halved by the track's octave entry; 0 or less means none.
double shown_bpm(const std::string& path, double bpm);
// Cell texts of a file row: "m:ss" / "…" and "%.1f" / "—" / "…".
std::string br_len_text(const std::string& path);
std::string br_bpm_text(const std::string& path);
// The star rating of path, 0 when unrated.
int br_rating(const std::string& path);

void br_open(int deck, const std::string& dir, const std::string& select);
void br_activate(int deck, int row);
void br_sort(int deck);
void clamp_scroll(int deck);
void lib_request();

// [SECTION] Loading into a deck
// Every way of putting a file onto a deck ends here.
void load_into(int deck, const std::string& path);
// The loop pads of the track on the deck; null without a track, or without an
// entry when create is false. Valid until padsets changes again.
Settings::Pads* pads_of(int deck, bool create);
// The pad is set and is the region the deck plays.
bool pad_active(int deck, const Settings::Pad& pad);
// A path from the command line or a drop as it is stored and used as a key:
// absolute, "." and ".." resolved by name, no trailing slash.
std::string abs_path(const std::string& path);

// [SECTION] Base layer painting
inline constexpr uint32_t kDeckCol[2] = {theme::kSignalDeckA, theme::kSignalDeckB};

// The tempo-fader range index (0..2) in force for the deck.
int eff_range(int deck);
void draw_top();
void draw_strip(int deck);
void draw_mixer();
void draw_deck_base(int deck);
void draw_pane(int deck);
// The folder path as the pane shows it in a box w wide at size 12: shortened
// from the front behind "…" when too wide, never inside a UTF-8 character.
std::string short_path(const std::string& path, float w);
// A file, folder or track name as the interface shows it (deck panel, pads,
// browser pane, window title): valid UTF-8 without control characters. A
// line break shows as "↵", a tab as a blank, any other control character
// (C0, DEL, C1) and every byte that is not part of a valid UTF-8 sequence as
// U+FFFD.
std::string shown_name(std::string_view name);

// [SECTION] Overlays and pages
// At most one overlay is open; while it is, every press goes to
// overlay_click and the wheel only scrolls the licences page.

// Values of Overlay::kind (a namespace, so they read OverlayKind::Settings
// and compare with the int32 field directly).
namespace OverlayKind {
// clang-format off
enum : int32_t {
    None = 0, DeviceMenu, Language, About, Licenses, Message, Crash, Settings, Permissions,
    SystemCheck,
};
// clang-format on
} // namespace OverlayKind

struct MenuItem {
    std::string label;
    int32_t id = 0; // 0 for headers
    bool checked = false;
    bool header = false;
};

struct Overlay {
    int32_t kind = OverlayKind::None;
    int32_t arg = 0; // device menu: 1 main output, 2 headphones
    std::vector<MenuItem> items;
    gfx::Rect panel; // device menu / language picker as last painted
    int32_t hot = -1;
    std::string title;
    std::string text;
    std::vector<gfx::Rect> rects; // hit list of the last paint
    std::vector<int32_t> ids;
    float scroll = 0; // licences page
    float scroll_max = 0;
};

} // namespace ui
namespace engine {
struct Device;
} // namespace engine
namespace ui {

extern Overlay g_ov;
// The devices the open (or last) device menu was built from (engine/engine.h).
extern std::vector<engine::Device> g_devices;
extern std::string g_crash_text;

// Every opener goes through open_overlay: a fresh record of that kind (no
// stack: the overlay open before is replaced), g_dirty set.
void open_overlay(int32_t kind);
void close_overlay();
void open_device_menu(int which);
// Rebuilds an open device menu when engine::outputs() no longer matches the
// list it was built from: the engine refreshes its list on its own thread,
// up to a second after the shell's device event. The frame tick calls it
// once a second.
void device_menu_follow();
// The hit id at a point: the last rectangle of the hit list containing it
// (half-open), -1 when none. Presses, hover and the cursor use it.
int32_t overlay_hit(float x, float y);
// Any button's press while an overlay is open.
void overlay_click(float x, float y);
void ov_button(const gfx::Rect& r, const std::string& label, int id, bool primary);
void draw_message(bool crash);

// Permissions and system check pages.
struct SysLib {
    const char* file;
    const char* key;
};
struct SysCmd {
    const char* label;
    const char* ids; // blank-separated os-release ids
    const char* command;
};
extern const SysLib kSysLibs[3];
extern const SysCmd kSysCmds[5];
extern bool g_perm_copied;
extern int32_t g_sys_copied;
// KRVL_SIM_SNAP starting with '1', or SNAP and SNAP_NAME both set.
bool in_snap();
bool perm_missing();
// Only a permission error on the folder counts (a missing folder does not).
bool perm_denied(const char* folder);
std::string perm_command();
// The snap instance name when it follows the snap naming rules, else "".
std::string snap_instance_name();
void open_perm();
void open_syscheck();
// One probe of a kSysLibs row (KRVL_SIM_NOLIB counted): dlopen, dlclose.
bool sys_lib_loads(int row);
// The probe result of the open page, taken once per opening of the system
// check or settings page.
bool sys_lib_present(int row);
// Forgets that probe; every opening of an overlay (and a change of the kind
// painted) calls it.
void reset_sys_probe();
// The kSysCmds row for the text of an os-release file, -1 when none.
int distro_row(const std::string& os_release);
void draw_perm();
void draw_syscheck();
// Press actions of the pages; true when the id belongs to the page.
bool perm_click(int32_t id);
bool syscheck_click(int32_t id);

// Settings page.
void draw_settings();
bool settings_click(int32_t id);

// Language, about and licences pages.
void draw_lang();
void draw_about();
void draw_licenses();
void lang_choose(int32_t cell);
bool about_click(int32_t id);
bool licenses_click(int32_t id);
// Where the full licence texts lie beside the program, "" when not found.
std::string license_file_path();

// [SECTION] Live view
// Display-position smoothing, per deck: the position last shown, the fine
// clock of that update in microseconds, the engine load generation and jump
// count it belongs to (generation 0 = none yet) and the filtered error.
extern double g_disp_pos[2];
extern int64_t g_disp_t[2];
extern uint64_t g_disp_gen[2];
extern int32_t g_disp_jumps[2];
extern double g_disp_errf[2];
// Deck d's display position while it belongs to the deck's current track
// (the same load generation), else engine::position(d). The waveform's
// pointer mapping reads the shown position through this.
double display_position(int d);
// Every piece of live-view state (smoothing, lamp levels, tonearm angles)
// back to its start value; tests.
void live_view_reset();

// One deck's waveform layer, playhead, overview strip, loading bar and
// loop-edit label at display position pos; rewrites g_tabs[deck] when the
// deck has a track.
void wave_view(LiveView& view, int deck, double pos);
// A vertical LED meter (segments snapped to device pixels, clip light above)
// appended to view.fills; level and hold are linear (1 = full scale).
void meter_fills(LiveView& view, const gfx::Rect& r, float level, float hold, bool clip);
// One line of text as glyphs placed in the box [x, x + width] by align; each
// glyph's advance (to the next glyph's origin, the pair's kerning included)
// is measured once per (glyph, next glyph, size, weight) at the pixel scale
// and cached, ASCII digits as "0" so figures line up.
TextRun make_run(float x, float y, float h, float size, uint32_t colour, std::string_view text,
                 bool bold, gfx::Align align, float width);
// gfx::text_advance at the pixel scale, counted: the live view measures only
// through this, and live_text_measures() tells how often it has (a warm frame
// adds nothing).
float measure_text(const std::string& s, float size, bool bold);
size_t live_text_measures();
// Title, master read-out, phase meter and master meters, after both decks;
// disp holds the decks' display positions of this frame.
void live_centre(LiveView& view, uint64_t now_ms, const double disp[2]);

// Storage reused between frames so that a warm frame allocates nothing:
// empty elements whose vectors keep the capacity of earlier frames.
TextRun take_run();
Batch take_batch();
WaveLayer take_layer();

// [SECTION] Frame tick and waveform editing
// The tick's own memory (report lines, once-a-second timer, play flags,
// library versions, a held audio message) back to its start values, as in a
// fresh run.
void frame_tick_reset();
// Deck d's track length in seconds; 0 without a track or a rate below 1.
double track_len(int d);
// Seconds across deck d's waveform and the time at its middle.
double view_span(int d);
double view_centre(int d);
double wave_time_at(int d, float x);
double snap_beat(int d, double t);
double magnet(int d, double t, int mods);
// The time under x for an edit (selection, tabs, pads): magnet-pulled and
// kept within 0..track length.
double edit_time(int d, float x, int mods);
bool editable_range(int d, double* a, double* b);
// Stores the deck's tempo-octave correction for its track's path.
void remember_octave(int d);
// Opens (or re-centres) the loop-edit view on [a, b]; its zoom stays within
// the zoom range 0.2..64 s.
void le_open(int d, double a, double b);
// The press rules of the loop controls, the waveform and the marker tabs.
// Callers have checked that the deck holds a track where one is needed.
void loop_in_press(int d, int button);
void loop_out_press(int d, int button);
void loop_edit_press(int d);
void wave_press(int d, float x, int mods);
void wave_range_move(int d, float x, int mods);
void wave_range_release(int d);
void tab_press(int d, int id);
void tab_move(int d, float x, int mods);
void pad_press(int d, int i, int button, int mods);

// [SECTION] Input
// Sets or reads a mixer value (channel knobs and fader through the engine's
// channel record; master, phones, CUE/MAIN mix and split mix also in S).
void set_knob(Ctl c, int deck, float v);
float knob_value(Ctl c, int deck);
// Tempo from a pointer y on the deck's tempo fader.
void set_pitch_from_y(int deck, float y);
// The span of a tempo-fader range index (0.08, 0.16, 0.5).
double pitch_span(int range);
// Ends a running drag as its release would, without dropping a dragged file;
// for a press that arrives during a drag and for a lost window focus.
void end_drag();
// "file://" + the path with unreserved bytes and '/' kept, the rest
// percent-encoded.
std::string file_uri(const std::string& path);

// [SECTION] Life cycle
// The busy callback of the analysis library: a deck plays. Any thread.
bool busy_playing();
// Each pane's folder, selected path ("" for none or a stale index) and
// scroll into S.
void panes_to_settings();

} // namespace ui
