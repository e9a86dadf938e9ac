// The user interface's public face: what the application shell calls. The
// interface draws the window into two cached cairo layers (base and overlay),
// builds the per-frame live view of the moving parts, and turns pointer,
// wheel, keyboard and drop events into engine, browser, library and settings
// calls. Coordinates are UI units (logical pixels of the 1500 x 880 design)
// unless said otherwise.
// Thread safety: main thread only, like all of the interface; nothing here
// may be called before ui::init.
#pragma once

#include "ui/gfx.h"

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
// A file or folder from the command line, for deck & 1.
void load_deck(int deck, const std::string& path);
// A file or folder dropped on the window (deck B when the pointer was last
// seen in the window's right half).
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
// Once per pass of the shell's loop, after input and before take_dirty.
// Always true: the live view moves every visible frame.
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
// Everything that moves from frame to frame, as a plain drawing list that
// live_view() builds once per frame and the shell draws over the base layer,
// vector by vector in field order (waves, bars, fills, sprites, lines,
// texts), each vector in element order. UI units; colours 0xAARRGGBB with
// straight alpha.

// Pictures of a Sprite, painted once by paint_sprite and cached.
namespace SpriteKind {
enum : int32_t {
    Platter = 1, // record with grooves, rim dots and a label in the deck colour
    Ring = 2,    // deck-colour band over the record (on air)
    Tonearm = 3, // pivot at the box centre, arm pointing right at angle 0
    Glow = 4,    // lamp light from the lower-left corner (lower-right for odd decks); additive
};
} // namespace SpriteKind

// Many rectangles of one colour, drawn in one call (each at least one device
// pixel wide).
struct Batch {
    uint32_t colour = 0;
    std::vector<gfx::Rect> rects;
};

struct Fill {
    gfx::Rect rect;
    uint32_t colour = 0;
};

// One waveform area: bands, then marks, drawn into a surface the size of
// content (coordinates relative to content's origin), copied to content on
// screen with the clip set to clip.
struct WaveLayer {
    gfx::Rect clip;
    gfx::Rect content;
    std::vector<Batch> bands;
    std::vector<Fill> marks;
};

// A cached picture of (kind, deck, w, h) drawn into the box, turned by angle
// degrees clockwise about the box centre, with opacity alpha.
struct Sprite {
    int32_t kind = 0;
    uint32_t deck = 0; // bit 0 picks the deck colour / the glow's corner
    float x = 0, y = 0, w = 0, h = 0;
    float angle = 0;
    uint8_t alpha = 255;
};

// A line segment; width counts in window coordinates. Vertical segments are
// drawn as filled rectangles that wide, others one pixel wide.
struct Line {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    uint32_t colour = 0;
    float width = 1;
};

// One line of text as glyphs: glyph i is the white picture of
// paint_glyph(glyphs[i], size, advances[i], h, bold), a box of
// (advance + 6) x h placed at (x + xs[i], y), tinted with colours[i] when
// colours holds an entry i, else with colour. A glyph " " is not drawn.
struct TextRun {
    float x = 0, y = 0, h = 0;
    float size = 0;
    uint32_t colour = 0;
    bool bold = true;
    std::vector<std::string> glyphs; // one UTF-8 character each
    std::vector<float> xs;
    std::vector<float> advances;
    std::vector<uint32_t> colours; // empty, or one per glyph
    bool halo = false;             // four faint offset copies behind each glyph
};

struct LiveView {
    std::vector<WaveLayer> waves;
    std::vector<Batch> bars;
    std::vector<Fill> fills;
    std::vector<Sprite> sprites;
    std::vector<Line> lines;
    std::vector<TextRun> texts;
};

// Builds the frame's record; empty while the logical width is not positive.
// The record is the builder's own storage, reused by the next call so that a
// frame allocates nothing: bind it to a const reference, use it before the
// next call (a copy works too, but allocates).
const LiveView& live_view();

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
// Any button ends the running drag.
void on_mouse_up(float x, float y, int button);
void on_mouse_leave();
// dy > 0 is a notch up; dx is not used.
void on_wheel(float x, float y, float dx, float dy, int mods);
// Each press (the shell passes repeats of navigation keys); true when used.
bool on_key(int key, int mods);
void on_key_up(int key);
void on_text(const std::string& text);
bool wants_text_input();
// The window lost the keyboard focus: a running press ends as its release
// would (held CUE, shuttle, bend or scratch stop), since its release will not
// reach this window.
void on_focus_lost();

} // namespace ui
