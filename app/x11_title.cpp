// DESIGN: the plain X11 window name (WM_NAME) beside the UTF-8 name SDL sets.
// An ASCII title is stored with XStoreName; any other title is stored as
// UTF8_STRING (XStoreName's STRING type is Latin-1, which would garble the
// bytes of a non-ASCII track name). The X library is loaded at run time;
// without an X11 window or the library nothing happens. Main thread only.
// Before the X headers, whose macros (None, Bool) would clash.
#include "app/app_sdl_internal.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <cstring>

namespace shell {

void x11_plain_title(SDL_Window* window, const char* title) {
    if (!window || !title)
        return;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
        return;
    static void* const lib = SDL_LoadObject("libX11.so.6");
    if (!lib)
        return;
    Display* d = info.info.x11.display;
    const Window w = info.info.x11.window;
    using StoreName = int (*)(Display*, Window, const char*);
    using Flush = int (*)(Display*);
    using InternAtom = Atom (*)(Display*, const char*, int);
    using ChangeProperty =
        int (*)(Display*, Window, Atom, Atom, int, int, const unsigned char*, int);
    auto store = reinterpret_cast<StoreName>(SDL_LoadFunction(lib, "XStoreName"));
    auto flush = reinterpret_cast<Flush>(SDL_LoadFunction(lib, "XFlush"));
    if (!store)
        return;
    bool ascii = true;
    for (const char* p = title; *p; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80)
            ascii = false;
    auto intern = reinterpret_cast<InternAtom>(SDL_LoadFunction(lib, "XInternAtom"));
    auto change = reinterpret_cast<ChangeProperty>(SDL_LoadFunction(lib, "XChangeProperty"));
    if (ascii || !intern || !change) {
        if (ascii)
            store(d, w, title);
    } else {
        const Atom utf8 = intern(d, "UTF8_STRING", False);
        const auto* bytes = reinterpret_cast<const unsigned char*>(title);
        const int n = static_cast<int>(std::strlen(title));
        change(d, w, XA_WM_NAME, utf8, 8, PropModeReplace, bytes, n);
        change(d, w, intern(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace, bytes, n);
    }
    if (flush)
        flush(d);
}

} // namespace shell
