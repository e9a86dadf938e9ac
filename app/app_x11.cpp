// DESIGN: the shell's direct X11 calls: the error guard (protocol errors are
// logged and ignored; a lost connection saves and stops the audio before the
// X library ends the process) and the true position of the client area. The
// X library is loaded at run time, never linked; without an X11 window, the
// library or a symbol, each function does nothing. The handlers run inside X
// calls on the main thread.
// Before the X headers, whose macros (None, Bool) would clash.
#include "app/app_sdl_internal.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <dlfcn.h>

#include <string>

#include "engine/engine.h"
#include "foundation/logger.h"
#include "foundation/settings.h"

namespace shell {
namespace {

using ErrorHandler = int (*)(Display*, XErrorEvent*);
using IOErrorHandler = int (*)(Display*);

bool x11_window(SDL_Window* w, Display** d, Window* id) {
    if (!w)
        return false;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11)
        return false;
    *d = info.info.x11.display;
    *id = info.info.x11.window;
    return true;
}

int on_x_error(Display*, XErrorEvent* e) {
    static int count = 0;
    if (!e)
        return 0;
    if (++count <= 10)
        logger::warn("X11 error " + std::to_string(static_cast<unsigned>(e->error_code)) +
                     " (request " + std::to_string(static_cast<unsigned>(e->request_code)) +
                     ") ignored");
    return 0;
}

int on_x_io_error(Display*) {
    logger::warn("X connection lost - shutting down");
    x11_lost_connection();
    return 0;
}

} // namespace

bool is_x11(SDL_Window* window) {
    Display* d = nullptr;
    Window w = 0;
    return x11_window(window, &d, &w);
}

void x11_lost_connection() {
    // Nothing here may talk to the X server: the connection is gone.
    if (g_settings)
        ui::persist();
    engine::stop_audio();
    if (g_settings)
        settings::save(*g_settings);
    logger::info("Settings saved after the lost X connection");
}

void install_x11_error_guard() {
    static void* const lib = dlopen("libX11.so.6", RTLD_LAZY);
    if (!lib)
        return;
    using SetError = ErrorHandler (*)(ErrorHandler);
    using SetIOError = IOErrorHandler (*)(IOErrorHandler);
    if (auto set = reinterpret_cast<SetError>(dlsym(lib, "XSetErrorHandler")))
        set(on_x_error);
    if (auto set = reinterpret_cast<SetIOError>(dlsym(lib, "XSetIOErrorHandler")))
        set(on_x_io_error);
}

bool x11_true_pos(int* x, int* y) {
    Display* d = nullptr;
    Window w = 0;
    if (!x11_window(g_win, &d, &w))
        return false;
    static void* const lib = dlopen("libX11.so.6", RTLD_LAZY);
    if (!lib)
        return false;
    using Translate = int (*)(Display*, Window, Window, int, int, int*, int*, Window*);
    using Root = Window (*)(Display*);
    static const auto translate = reinterpret_cast<Translate>(dlsym(lib, "XTranslateCoordinates"));
    static const auto root = reinterpret_cast<Root>(dlsym(lib, "XDefaultRootWindow"));
    if (!translate || !root)
        return false;
    Window child = 0;
    return translate(d, w, root(d), 0, 0, x, y, &child) != 0;
}

} // namespace shell
