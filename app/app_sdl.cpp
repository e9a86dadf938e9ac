// DESIGN: the shell's SDL side. For now it holds the running flag of the
// frame loop, the shell's 64-bit clock and the platform services built on
// SDL (clock, quit, clipboard, opening an address). Clock and flag belong to
// the main thread; open_uri runs on any thread (the crash-mail thread too).
#include <SDL.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/app_sdl_internal.h"
#include "foundation/logger.h"
#include "foundation/platform.h"

namespace {

// The frame loop runs while it is set; only cleared, never set again.
bool g_running = true;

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
    g_running = false;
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
