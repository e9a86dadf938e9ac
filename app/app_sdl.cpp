// DESIGN: the shell's SDL side: the shell's state shared by the window loop,
// event translation, X11 functions and renderer set-up (app_window.cpp,
// app_events.cpp, app_x11.cpp, app_render.cpp), the 64-bit clock and the
// platform services built on SDL (clock, quit, clipboard, opening an
// address). State and clock belong to the main thread, except g_sig_quit,
// which the signal handler sets; open_uri runs on any thread (the crash-mail
// thread too).
#include <SDL.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/app_sdl_internal.h"
#include "foundation/logger.h"
#include "foundation/platform.h"

namespace shell {

Settings* g_settings = nullptr;
SDL_Window* g_win = nullptr;
SDL_Renderer* g_ren = nullptr;
// The frame loop runs while it is set; only cleared, never set again.
bool g_running = true;
std::atomic<bool> g_sig_quit{false};
bool g_vsync = false;
bool g_gpu_lost = false;
int32_t g_pos_want_x = -100000, g_pos_want_y = 0;
int32_t g_pos_req_x = 0, g_pos_req_y = 0;
int32_t g_pos_tries = 0;
uint64_t g_pos_check_due = 0;
uint64_t g_geom_save_due = 0;
SDL_Cursor* g_cursors[5] = {};
uint64_t g_paint_t0 = 0;

bool perf_on() {
    static const bool on = std::getenv("KRVL_PERF") != nullptr;
    return on;
}

bool frame_debug() {
    return std::getenv("KRVL_FRAME_DEBUG") != nullptr;
}

} // namespace shell

namespace {

compat::TickClock g_clock;

} // namespace

namespace compat {

uint64_t extend_ticks(TickClock& clock, uint32_t reading) {
    if (reading < clock.last)
        clock.high += uint64_t(1) << 32;
    clock.last = reading;
    return clock.high | reading;
}

uint64_t ticks() {
    return extend_ticks(g_clock, SDL_GetTicks());
}

void* sdl_symbol(const char* name) {
    static void* const lib = SDL_LoadObject("libSDL2-2.0.so.0");
    return lib ? SDL_LoadFunction(lib, name) : nullptr;
}

int open_url(const char* url) {
    using OpenUrlFn = int (*)(const char*);
    static const OpenUrlFn fn = reinterpret_cast<OpenUrlFn>(sdl_symbol("SDL_OpenURL"));
    return fn ? fn(url) : kNoOpenUrl;
}

} // namespace compat

namespace platform {
namespace {

// xdg-open in a grandchild, so nothing is left to reap. Only fork, exec and
// _exit run in the children. False when the first fork fails.
bool spawn_xdg_open(const char* uri) {
    pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        if (::fork() == 0) {
            ::execlp("xdg-open", "xdg-open", uri, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

} // namespace

uint64_t ticks_ms() {
    return compat::ticks();
}

void quit() {
    shell::g_running = false;
}

bool copy_text(const std::string& utf8) {
    if (SDL_SetClipboardText(utf8.c_str()) == 0)
        return true;
    logger::warn(std::string("Clipboard did not take the text: ") + SDL_GetError());
    return false;
}

void open_uri(const std::string& uri) {
    const char* no_browser = std::getenv("KRVL_NO_BROWSER");
    if (no_browser && no_browser[0] == '1') {
        logger::info("Test run: not opened: " + uri);
        return;
    }
    int r = compat::open_url(uri.c_str());
    if (r == 0)
        return;
    if (r == compat::kNoOpenUrl && spawn_xdg_open(uri.c_str()))
        return;
    logger::warn("Cannot open address: " + uri);
}

} // namespace platform
