// DESIGN: the window and the main loop of the interactive program. run_gui
// opens the window at the saved or a default geometry, makes the renderer,
// then loops: events to the interface, the frame tick, the title, the
// screensaver, a repaint of the cairo layers when the interface reports a
// change, and the composed frame; it keeps the window where it was saved,
// stores the geometry after moves and survives a render-device reset. It
// quits only SDL's video: the audio belongs to the engine's control thread,
// and the entry point quits SDL once that thread has been joined. Main
// thread only.
#include <SDL.h>
#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "app/app_sdl_internal.h"
#include "engine/engine.h"
#include "foundation/logger.h"
#include "foundation/settings.h"
#include "ui/gfx.h"
#include "ui/ui.h"

namespace shell {
namespace {

// Adapts SDL's call to the area callback of initial_geometry, which makes no SDL call itself and
// can so be run with made-up displays.
bool usable_bounds(int i, SDL_Rect* r) {
    return SDL_GetDisplayUsableBounds(i, r) == 0;
}

// The clock of pace. It keeps fractions of a millisecond, which a 16.7 ms period needs and a
// counter of whole milliseconds would lose.
double now_ms() {
    return static_cast<double>(SDL_GetPerformanceCounter()) * 1000.0 /
           static_cast<double>(SDL_GetPerformanceFrequency());
}

// Both arguments are performance counter readings, a no later than b: the difference is unsigned
// and would wrap to a huge value.
double perf_ms(uint64_t a, uint64_t b) {
    return static_cast<double>(b - a) * 1000.0 / static_cast<double>(SDL_GetPerformanceFrequency());
}

// The display's frame period in ms; 60 Hz when the mode says nothing usable.
double display_period_ms() {
    SDL_DisplayMode mode{};
    const int di = SDL_GetWindowDisplayIndex(g_win);
    if (di >= 0 && SDL_GetCurrentDisplayMode(di, &mode) == 0 && mode.refresh_rate >= 30 &&
        mode.refresh_rate <= 500)
        return 1000.0 / mode.refresh_rate;
    return 1000.0 / 60.0;
}

// The true position of the client area: X11 when it can tell, else SDL.
void true_pos(int* x, int* y) {
    if (!x11_true_pos(x, y))
        SDL_GetWindowPosition(g_win, x, y);
}

// Only fills g_settings; writing it to disk is left to the caller. The maximized flag is updated
// in any state, but position and size only from a normal window, so a maximized or minimized one
// keeps the last normal geometry for the next start.
void store_geometry() {
    const uint32_t f = SDL_GetWindowFlags(g_win);
    g_settings->win_max = (f & SDL_WINDOW_MAXIMIZED) != 0;
    if (f & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED | SDL_WINDOW_MAXIMIZED))
        return;
    int x = 0, y = 0, w = 0, h = 0;
    true_pos(&x, &y);
    SDL_GetWindowSize(g_win, &w, &h);
    g_settings->win_x = x;
    g_settings->win_y = y;
    g_settings->win_w = w;
    g_settings->win_h = h;
}

// Corrects the place a window manager gave the window by shifting the request by the measured
// error. With 100 wanted and 105 found, the next request is 95. An error of up to 2 counts as
// reached, and no further try is made once g_pos_tries is 5.
void position_check(uint64_t now) {
    if (g_pos_check_due == 0 || now < g_pos_check_due)
        return;
    // Cleared before the tests, so each return below ends the checking; only a new request arms it
    // again.
    g_pos_check_due = 0;
    int x = 0, y = 0;
    true_pos(&x, &y);
    if ((SDL_GetWindowFlags(g_win) & SDL_WINDOW_MAXIMIZED) || g_pos_want_x < -99999 ||
        g_pos_tries > 4)
        return;
    if (std::abs(x - g_pos_want_x) <= 2 && std::abs(y - g_pos_want_y) <= 2)
        return;
    ++g_pos_tries;
    g_pos_req_x += g_pos_want_x - x;
    g_pos_req_y += g_pos_want_y - y;
    logger::info("Window at " + std::to_string(x) + "," + std::to_string(y) + ", want " +
                 std::to_string(g_pos_want_x) + "," + std::to_string(g_pos_want_y) + " (try " +
                 std::to_string(g_pos_tries) + ")");
    SDL_SetWindowPosition(g_win, g_pos_req_x, g_pos_req_y);
    // Gives the window manager 300 ms to act before the next measurement, and holds geometry_save
    // back meanwhile.
    g_pos_check_due = now + 300;
}

void geometry_save(uint64_t now) {
    // While a position check is pending the save stays due instead of being dropped; otherwise a
    // place not yet corrected would overwrite the saved one.
    if (g_geom_save_due == 0 || now < g_geom_save_due || g_pos_check_due != 0)
        return;
    g_geom_save_due = 0;
    store_geometry();
    settings::save_async(*g_settings);
}

// One layer: cleared, painted by draw (which returns whether it drew), and
// uploaded when it drew. The result of draw.
template <class Draw> bool paint_layer(Layer& layer, int w, int h, bool opaque, Draw draw) {
    layer_size(layer, w, h, opaque);
    // The surface is measured in device pixels; with this scale the drawing code works in UI
    // units.
    cairo_surface_set_device_scale(layer.surface, g_k, g_k);
    cairo_t* cr = cairo_create(layer.surface);
    // Keeps the clear operator to this one paint; without the restore, whatever draw paints would
    // erase too.
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_restore(cr);
    // The ui drawing functions take no cairo context and find it through gfx, so it is set just
    // for the draw and unset before the context is destroyed.
    gfx::set_context(cr);
    const bool drew = draw();
    gfx::set_context(nullptr);
    cairo_destroy(cr);
    // Cairo must finish pending drawing before upload reads the pixels.
    cairo_surface_flush(layer.surface);
    if (drew && layer.texture)
        upload(layer.texture, layer.surface);
    return drew;
}

// Paints both layers at the renderer's output size, in device pixels, while the interface gets its
// view size rounded up, so a fractional last unit is still covered: 1280.4 becomes 1281.
void repaint_layers() {
    const uint64_t t0 = SDL_GetPerformanceCounter();
    int ow = 0, oh = 0;
    SDL_GetRendererOutputSize(g_ren, &ow, &oh);
    const int vw = static_cast<int>(std::ceil(g_view.width));
    const int vh = static_cast<int>(std::ceil(g_view.height));
    paint_layer(g_base, ow, oh, true, [&] {
        gfx::check_layer(true);
        ui::draw_base(vw, vh);
        gfx::check_layer(false);
        return true;
    });
    g_base.valid = true;
    auto overlay = [&] {
        g_over.valid = paint_layer(g_over, ow, oh, false, [&] { return ui::draw_overlay(vw, vh); });
    };
    overlay();
    // Paints the overlay again while the interface still has input pending. The limit of 64
    // repeats keeps an interface that never settles from hanging the frame.
    for (int i = 0; i < 64 && ui::input_pending(); ++i)
        overlay();
    if (frame_debug())
        std::fprintf(stderr, "paint %.2f ms\n", perf_ms(t0, SDL_GetPerformanceCounter()));
}

void set_icon() {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
    cairo_t* cr = cairo_create(s);
    gfx::set_context(cr);
    ui::paint_logo(64);
    gfx::set_context(nullptr);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    // SDL takes straight alpha; cairo's pixels are premultiplied.
    auto* px = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s));
    const int stride = cairo_image_surface_get_stride(s);
    unpremultiply(px, 64, 64, stride);
    // This surface borrows the cairo pixels without copying them, so it has to be freed before the
    // cairo surface is destroyed below.
    SDL_Surface* icon =
        SDL_CreateRGBSurfaceWithFormatFrom(px, 64, 64, 32, stride, SDL_PIXELFORMAT_ARGB8888);
    if (icon) {
        SDL_SetWindowIcon(g_win, icon);
        SDL_FreeSurface(icon);
    }
    cairo_surface_destroy(s);
}

bool recreate_renderer() {
    g_gpu_lost = false;
    logger::warn("Graphics device reset - recreating the renderer");
    // Textures belong to the renderer that made them and must go before it does.
    drop_textures();
    SDL_DestroyRenderer(g_ren);
    g_ren = create_renderer();
    if (!g_ren)
        return false;
    g_k = 0;
    update_scale();
    return true;
}

} // namespace

// Starts from a default centred on the first display, then lets a usable saved geometry replace
// it. A 1920x1080 area at 0,0 gives 1382x842 at 269,119; an unreadable one counts as 1600x900.
Geometry initial_geometry(int32_t win_x, int32_t win_y, int32_t win_w, int32_t win_h, int displays,
                          bool (*area)(int, SDL_Rect*)) {
    SDL_Rect d0{0, 0, 1600, 900};
    if (displays < 1 || !area(0, &d0))
        d0 = SDL_Rect{0, 0, 1600, 900};
    Geometry g;
    g.w = std::min(d0.w - 20, std::max(960, static_cast<int>(std::floor(0.72 * d0.w))));
    g.h = std::min(d0.h - 80, std::max(600, static_cast<int>(std::floor(0.78 * d0.h))));
    g.x = d0.x + (d0.w - g.w) / 2;
    g.y = d0.y + (d0.h - g.h) / 2;
    // A saved size below 800x500 counts as none, and the saved position is then ignored with it.
    if (win_w <= 799 || win_h <= 499)
        return g;
    for (int i = 0; i < displays; ++i) {
        SDL_Rect r{};
        if (!area(i, &r))
            continue;
        // The display that holds the middle of the window's width and its top edge gets the
        // window, with 10 pixels of slack above. With a display from 0 to 1920, a 1400 wide window
        // at 1200 has its middle at 1900 and belongs there; at 1300 the middle is 2000 and it does
        // not.
        const int cx = win_x + std::min(win_w, r.w) / 2;
        if (r.x <= cx && cx < r.x + r.w && r.y - 10 <= win_y && win_y < r.y + r.h) {
            g.w = std::min(win_w, r.w);
            g.h = std::min(win_h, r.h);
            // A saved x of -1 means no position: the saved size is used, the default place stays
            // and want_pos remains false.
            if (win_x != -1) {
                g.x = win_x;
                g.y = win_y;
                g.want_pos = true;
            }
            return g;
        }
    }
    // No readable display holds the saved position, for example after a monitor was unplugged: the
    // size is kept, capped to the first display, at the default place.
    g.w = std::min(win_w, d0.w);
    g.h = std::min(win_h, d0.h);
    return g;
}

double pace(Pacer& p, double now, double period) {
    // Dropping the deadline makes pacing start afresh when a period applies again.
    if (period <= 0) {
        p.due_ms = 0;
        return 0;
    }
    // With a period of 16.7, a first call at 100 returns 0 and sets the deadline to 116.7. A call
    // at 105 returns 11.7 and moves it to 133.4. A call at 151 would be more than a period late,
    // so the deadline restarts at 167.7.
    if (p.due_ms == 0 || now - p.due_ms >= period) {
        p.due_ms = now + period;
        return 0;
    }
    const double rest = p.due_ms > now ? p.due_ms - now : 0;
    // Counted from the old deadline, not from now, so a frame that is a little late does not delay
    // the ones after it.
    p.due_ms += period;
    return rest;
}

bool present_waits(int* fast_frames, double interval_ms, double period_ms) {
    *fast_frames = interval_ms < period_ms * 0.8 ? *fast_frames + 1 : 0;
    // At 16.7 ms the limit is about 13.3 ms; a single slower frame sets the count back to 0.
    return *fast_frames < 8;
}

double frame_period(uint32_t window_flags, bool vsync_waits, double display_period_ms) {
    if (!(window_flags & SDL_WINDOW_INPUT_FOCUS))
        return 33.0;
    return vsync_waits ? 0.0 : display_period_ms;
}

// Returns 1 when the set-up fails and 0 once the loop has ended. The settings must outlive the
// call, because g_settings keeps pointing to them.
int run_gui(Settings* s) {
    g_settings = s;
    const uint64_t start = compat::ticks();

    if (!SDL_WasInit(SDL_INIT_VIDEO) && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        logger::error(std::string("SDL_Init: ") + SDL_GetError());
        return 1;
    }

    const Geometry geo = initial_geometry(s->win_x, s->win_y, s->win_w, s->win_h,
                                          SDL_GetNumVideoDisplays(), usable_bounds);
    if (geo.want_pos) {
        g_pos_want_x = geo.x;
        g_pos_want_y = geo.y;
    }
    // Created hidden, so that the renderer, cursors and icon are ready before the window appears.
    g_win = SDL_CreateWindow("Korvelin", geo.x, geo.y, geo.w, geo.h,
                             SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!g_win) {
        logger::error(std::string("SDL_CreateWindow: ") + SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return 1;
    }
    SDL_SetWindowMinimumSize(g_win, 1100, 680);
    g_ren = create_renderer();
    if (!g_ren) {
        SDL_DestroyWindow(g_win);
        g_win = nullptr;
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return 1;
    }
    if (!gfx::init(nullptr)) {
        logger::error("Cairo/Pango not available");
        return 1;
    }
    const SDL_SystemCursor kinds[5] = {SDL_SYSTEM_CURSOR_ARROW, SDL_SYSTEM_CURSOR_HAND,
                                       SDL_SYSTEM_CURSOR_IBEAM, SDL_SYSTEM_CURSOR_SIZEWE,
                                       SDL_SYSTEM_CURSOR_SIZEALL};
    for (int i = 0; i < 5; ++i)
        g_cursors[i] = SDL_CreateSystemCursor(kinds[i]);
    set_icon();
    SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
    SDL_StartTextInput();
    SDL_ShowWindow(g_win);
    // Again: SDL drops the size hints of a hidden X11 window when it maps it,
    // and the window manager would never learn the minimum.
    SDL_SetWindowMinimumSize(g_win, 1100, 680);
    if (is_x11(g_win)) {
        install_x11_error_guard();
        x11_plain_title(g_win, SDL_GetWindowTitle(g_win));
    }
    g_pos_req_x = geo.x;
    g_pos_req_y = geo.y;
    // The window manager gets 400 ms to place the new window before position_check first measures
    // it.
    if (g_pos_want_x >= -99999)
        g_pos_check_due = compat::ticks() + 400;
    if (s->win_max)
        SDL_MaximizeWindow(g_win);
    update_scale();

    static bool kept_awake = false;
    static uint64_t last_pc = 0;
    bool busy = true;
    bool first_frame = true;
    std::string title;
    Pacer pacer;
    // Whether presenting waits for vsync; proven wrong by frames that come
    // back much faster than the display's period.
    bool vsync_waits = g_vsync;
    int fast_frames = 0;
    uint64_t last_end_pc = 0;

    while (g_running) {
        bool events = false;
        SDL_Event e;
        // A busy loop only polls, since presenting or pace limits its rate. An idle one sleeps
        // until an event comes or 30 ms pass, so timed work still runs.
        if (busy ? SDL_PollEvent(&e) : SDL_WaitEventTimeout(&e, 30)) {
            events = true;
            do
                handle(e);
            while (SDL_PollEvent(&e));
        }
        if (g_sig_quit.load())
            g_running = false;
        if (!g_running)
            break;
        const uint64_t now = compat::ticks();
        position_check(now);
        geometry_save(now);
        if (g_gpu_lost && !recreate_renderer())
            break;

        const uint32_t flags = SDL_GetWindowFlags(g_win);
        // Nothing is presented here that could slow the loop, so busy is cleared to make the next
        // pass wait for events. The interface still gets its tick.
        if (flags & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED)) {
            ui::on_frame();
            busy = false;
            continue;
        }
        // An idle pass has already waited for events, so only busy passes sleep. The sleep comes
        // before the tick, so the interface advances right before its frame is composed.
        if (busy) {
            const double period = frame_period(flags, vsync_waits, display_period_ms());
            const double rest = pace(pacer, now_ms(), period);
            if (rest > 0)
                std::this_thread::sleep_for(
                    std::chrono::microseconds(static_cast<int64_t>(rest * 1000.0)));
        }
        busy = ui::on_frame();

        const bool playing = engine::playing(0) || engine::playing(1);
        if (playing && !kept_awake) {
            SDL_DisableScreenSaver();
            kept_awake = true;
        } else if (!playing && kept_awake) {
            SDL_EnableScreenSaver();
            kept_awake = false;
        }
        const std::string t = ui::window_title();
        if (t != title) {
            title = t;
            SDL_SetWindowTitle(g_win, title.c_str());
            x11_plain_title(g_win, title.c_str());
        }
        update_scale();
        // take_dirty stands first so that it is called on each pass that gets here, even when the
        // base layer is invalid anyway.
        const bool dirty = ui::take_dirty() || !g_base.valid;
        if (perf_on())
            g_paint_t0 = SDL_GetPerformanceCounter();
        if (dirty)
            repaint_layers();
        if (events || busy || dirty) {
            const uint64_t t0 = SDL_GetPerformanceCounter();
            compose();
            if (perf_on())
                perf_note(dirty, t0);
            const uint64_t end = SDL_GetPerformanceCounter();
            if (frame_debug() && last_pc)
                std::fprintf(stderr, "frame %.3f ms\n", perf_ms(last_pc, end));
            last_pc = end;
            // Intervals run from the end of one composed frame to the next. They are judged only
            // with input focus, since other frames are paced to 33 ms. Once vsync_waits is false
            // it stays so for this run, and frame_period returns the display's period.
            if (vsync_waits && (flags & SDL_WINDOW_INPUT_FOCUS) && last_end_pc &&
                !present_waits(&fast_frames, perf_ms(last_end_pc, end), display_period_ms())) {
                vsync_waits = false;
                logger::info("VSync does not wait - pacing frames to the display");
            }
            last_end_pc = end;
            if (first_frame) {
                first_frame = false;
                logger::info("First frame after " + std::to_string(compat::ticks() - start) +
                             " ms");
            }
        }
    }

    // The geometry is read while the window still exists; run_interactive writes the settings to
    // disk after the return. Textures go before their renderer, and cursors, renderer and window
    // before SDL's video.
    store_geometry();
    ui::persist();
    ui::shutdown();
    drop_textures();
    for (SDL_Cursor*& c : g_cursors) {
        if (c)
            SDL_FreeCursor(c);
        c = nullptr;
    }
    gfx::shutdown();
    SDL_DestroyRenderer(g_ren);
    g_ren = nullptr;
    SDL_DestroyWindow(g_win);
    g_win = nullptr;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return 0;
}

} // namespace shell
