// Shell-internal pieces of app/ shared by its source files and their tests:
// the 64-bit clock and the run-time SDL lookups behind the platform services,
// the shell's state, renderer set-up, composition, event translation, the X11
// functions, the window loop and the interactive start-up. No stability
// promise. Main thread only unless a declaration says otherwise.
//
// Index:
//   [SECTION] Clock and SDL lookups
//   [SECTION] Shell state
//   [SECTION] Renderer
//   [SECTION] Composition
//   [SECTION] Events
//   [SECTION] X11
//   [SECTION] Window and loop
//   [SECTION] Start-up
#pragma once

#include <SDL.h>
#include <cairo.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ui/gfx.h"
#include "ui/ui.h"

struct Settings;

// [SECTION] Clock and SDL lookups
namespace compat {

// Wrap-around state of the 32-bit SDL tick counter.
struct TickClock {
    uint32_t last = 0; // previous reading
    uint64_t high = 0; // wrap-arounds seen, as a multiple of 2^32
};

// Extends one 32-bit reading to 64 bits with the clock's state.
uint64_t extend_ticks(TickClock& clock, uint32_t reading);

// The process clock: SDL_GetTicks extended to 64 bits. Main thread only.
uint64_t ticks();

// An entry point of "libSDL2-2.0.so.0", loaded once and kept; null when the
// library or the symbol is missing. Any thread.
void* sdl_symbol(const char* name);

// Result of open_url when SDL has no SDL_OpenURL.
constexpr int kNoOpenUrl = 1;

// SDL_OpenURL's result (0 success, negative failure), or kNoOpenUrl.
int open_url(const char* url);

} // namespace compat

namespace shell {

// [SECTION] Shell state
extern Settings* g_settings;
extern SDL_Window* g_win;
extern SDL_Renderer* g_ren;
extern bool g_running;
extern std::atomic<bool> g_sig_quit; // the only one written off the main thread
extern bool g_vsync;
extern bool g_gpu_lost;
extern int32_t g_pos_want_x, g_pos_want_y; // x below -99999: no wanted position
extern int32_t g_pos_req_x, g_pos_req_y;
extern int32_t g_pos_tries;
extern uint64_t g_pos_check_due; // ms, 0 = none pending
extern uint64_t g_geom_save_due; // ms, 0 = none pending
extern SDL_Cursor* g_cursors[5];
extern uint64_t g_paint_t0;

// KRVL_PERF is set (asked once per run).
bool perf_on();
// KRVL_FRAME_DEBUG is set (asked each time).
bool frame_debug();

// [SECTION] Renderer
extern SDL_BlendMode g_premul;
// The renderer refused g_premul: pictures are uploaded with straight alpha
// and drawn with SDL's ordinary blend modes instead.
extern bool g_straight;
extern int32_t g_perf_n[2];
extern double g_perf_sum[2];
extern double g_perf_max[2];

SDL_Renderer* create_renderer();
std::vector<std::string> graphics_lines(const SDL_RendererInfo& info);
void perf_note(bool with_cairo, uint64_t t0);
// Turns premultiplied ARGB32 pixels into straight alpha in place.
void unpremultiply(uint32_t* px, int w, int h, int stride_bytes);

// [SECTION] Composition
struct Layer {
    cairo_surface_t* surface = nullptr;
    SDL_Texture* texture = nullptr;
    int32_t w = 0, h = 0;
    bool valid = false;
};

extern Layer g_base, g_over;
extern double g_k;     // device pixels per UI unit
extern double g_scale; // device pixels per window coordinate
extern ui::View g_view;
extern std::map<std::string, SDL_Texture*> g_cache;
extern std::vector<SDL_Texture*> g_wave_tex;
extern std::vector<std::pair<int32_t, int32_t>> g_wave_tex_size;

void compose();
void update_scale();
void layer_size(Layer& layer, int w, int h, bool opaque);
SDL_Rect dev(const gfx::Rect& r);
void copy_part(SDL_Texture* t, float sx, float sy, float w, float h, float x, float y);
void clear_cache();
void drop_textures();
// Uploads a cairo surface into a texture of its size (converted to straight
// alpha when g_straight); false when the texture is missing.
bool upload(SDL_Texture* t, cairo_surface_t* s);
// The cache keys of a sprite and a glyph.
std::string sprite_key(int kind, float w, float h, bool dark, double k, unsigned deck);
std::string glyph_key(const std::string& glyph, bool bold, float w, float h, bool dark, double k,
                      float size);

// [SECTION] Events
int map_key(int sdl_keycode);
int mods_of(uint16_t sdl_mod);
// A key press with this code and SDL repeat count reaches ui::on_key.
bool key_passes(int code, int repeat);
void handle(const SDL_Event& e);
void on_signal(int sig);
extern int32_t g_cursor_current;

// [SECTION] X11
// The window runs on SDL's X11 driver.
bool is_x11(SDL_Window* window);
void install_x11_error_guard();
bool x11_true_pos(int* x, int* y);
void x11_plain_title(SDL_Window* window, const char* title);
// What the lost-connection handler does before the X library ends the
// process: the interface's last writes, audio off, settings saved. No X calls.
void x11_lost_connection();

// [SECTION] Window and loop
struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
    bool want_pos = false; // (x, y) is a saved position to hold the window to
};
// The window's geometry from the saved fields and the displays' usable areas;
// area(i, &r) answers display i's usable area (false when unreadable).
Geometry initial_geometry(int32_t win_x, int32_t win_y, int32_t win_w, int32_t win_h, int displays,
                          bool (*area)(int, SDL_Rect*));
// Frame pacing by deadline, frame start to frame start, so that a 16.7 ms
// period gives 60 frames a second whatever each frame's own work takes.
struct Pacer {
    double due_ms = 0; // when the next frame may start; 0 = no deadline yet
};
// The milliseconds to sleep before a frame at now for the period (0 = no
// pacing); moves the deadline on by one period, or restarts it from now after
// the loop fell a whole period behind.
double pace(Pacer& p, double now_ms, double period_ms);
// Whether presenting still looks as if it waited for vsync, after one more
// composed frame interval: eight frames in a row at under 80 % of the
// display's period say it does not (a driver whose vsync returns at once, or
// SDL's software renderer, whose simulated vsync does not wait on a display
// without a refresh rate), and the loop must then pace itself or it would
// spin a core.
bool present_waits(int* fast_frames, double interval_ms, double period_ms);
// The period a visible window's frames are paced to, in ms, from its SDL
// window flags (0: none, presenting waits for the display). Input focus
// decides, not the pointer: the window being played keeps the display's rate
// while the mouse rests elsewhere; without focus 33 ms.
double frame_period(uint32_t window_flags, bool vsync_waits, double display_period_ms);
int run_gui(Settings* s);

// [SECTION] Start-up
// Environment variables, SDL hints and signal handlers of the interactive
// program; before any thread or SDL subsystem starts.
void prepare_environment();
// Starts SDL's video: X11 when DISPLAY is set (undone, video only, when it
// fails), else SDL's default. False (logged) when no video driver starts.
bool start_video();
// Renames base + "/Korvelyn" to base + "/Korvelin" when only the old exists;
// a failed rename is logged as a warning.
void migrate_config();
// Takes the first free instance lock in folder; the instance name.
std::string instance_lock(const std::string& folder);
// The interactive program with its file arguments; the exit status.
int run_interactive(const std::vector<std::string>& files);

} // namespace shell
