// The user interface's public face: what the application shell calls. The
// interface draws the window into two cached cairo layers (base and overlay),
// builds the per-frame live view of the moving parts, and turns pointer,
// wheel, keyboard and drop events into engine, browser, library and settings
// calls. Coordinates are UI units (logical pixels of the 1500 x 880 design)
// unless said otherwise.
// Thread safety: main thread only, like all of the interface; nothing here
// may be called before ui::init.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Settings;

namespace ui {

// [SECTION] View scale
// Window pixels per UI unit and the window's size in UI units.
struct View {
    float scale = 1;
    float width = 0;
    float height = 0;
};

// The scale that keeps the logical size at least 1500 x 880 (within 0.62..3).
View view_for(int w, int h);
// Device pixels per UI unit; ignored unless finite and above zero.
void set_pixel_scale(float k);
// The display's refresh rate while vsync is on, else 0 (unknown).
void set_refresh_rate(int hz);

// [SECTION] Polling
// True once after anything the cached layers show has changed.
bool take_dirty();
// Always false: the interface keeps no queued input of its own.
bool input_pending();

// [SECTION] Life cycle
// s is the entry point's record, kept for the whole run.
void init(Settings* s);
void set_crash_report(const std::string& report);
void restore_session();
void load_deck(int deck, const std::string& path);
// Files dropped on the window or given on the command line.
void open_path(const std::string& path);
// Writes the panes, cue points and positions into the record and saves it
// synchronously; called once when the shell's loop ends.
void persist();
void shutdown();
// Asks the shell to leave its loop; true (the request is always taken).
bool request_quit();
void devices_changed();
// Opens the message box with a title and a text (both already translated).
void show_message(const std::string& title, const std::string& text);

// [SECTION] Frame tick
// True while the interface wants to keep animating.
bool on_frame();
// The window title: "Korvelin" with the playing tracks' names before it.
std::string window_title();

// [SECTION] Painting
// Base layer for a logical window of w x h UI units into the current target.
void draw_base(int w, int h);
// The open overlay, if any; false when none was drawn.
bool draw_overlay(int w, int h);
void paint_sprite(int kind, unsigned deck, float w, float h);
void paint_glyph(const std::string& text, float size, float w, float h, bool bold);
void paint_logo(float size);

// [SECTION] Live view
struct LiveView;
LiveView live_view();

// [SECTION] Input
// Key codes the shell hands to on_key: ASCII for ' ', '+', '-', '=', digits
// and lower-case letters; named keys from 256 up.
namespace Key {
// clang-format off
enum : int {
    Escape = 256, Enter, Backspace, Delete, Tab, Home, End, Left, Right, Up, Down, PageUp,
    PageDown, F1, F12 = F1 + 11, Insert, Menu,
};
// clang-format on
} // namespace Key
// Modifier bits given with keys, presses, motion and the wheel.
namespace Mod {
enum : int { Ctrl = 1, Shift = 2, Alt = 4 };
} // namespace Mod
// Mouse buttons: 1 left, 3 right, 2 any other. Positions are UI units.
// Cursor kinds of cursor_at: 0 arrow, 1 hand, 2 I-beam, 3 horizontal resize,
// 4 move.
int cursor_at(float x, float y);
void on_mouse_down(float x, float y, int button, int mods, int clicks);
void on_mouse_move(float x, float y, int mods);
void on_mouse_up(float x, float y, int button);
void on_mouse_leave();
void on_wheel(float x, float y, float dx, float dy, int mods);
bool on_key(int key, int mods);
void on_key_up(int key);
void on_text(const std::string& text);
bool wants_text_input();
// The window lost the keyboard focus: a running press ends as its release
// would (held CUE, shuttle, bend or scratch stop), since its release will not
// reach this window.
void on_focus_lost();

} // namespace ui
