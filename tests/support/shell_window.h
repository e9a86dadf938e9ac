// The shell's window and renderer in-process on SDL's offscreen video, where
// create_renderer makes SDL's software renderer (there is no GL there).
#pragma once

#include <SDL.h>

#include <cstdlib>

#include "app/app_sdl_internal.h"

namespace testsupport {

inline bool start_offscreen_video() {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    // No EGL library, so no GL renderer: only SDL's software renderer works.
    setenv("SDL_VIDEO_EGL_DRIVER", "/nonexistent/libEGL.so", 1);
    return SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
}

inline void close_shell_window() {
    shell::drop_textures();
    if (shell::g_ren)
        SDL_DestroyRenderer(shell::g_ren);
    if (shell::g_win)
        SDL_DestroyWindow(shell::g_win);
    shell::g_ren = nullptr;
    shell::g_win = nullptr;
}

// A hidden w x h window as shell::g_win with its renderer as shell::g_ren,
// replacing any open one; false when either could not be made.
inline bool open_shell_window(int w, int h) {
    close_shell_window();
    shell::g_win = SDL_CreateWindow("t", 0, 0, w, h, SDL_WINDOW_HIDDEN);
    if (shell::g_win)
        shell::g_ren = shell::create_renderer();
    return shell::g_ren != nullptr;
}

} // namespace testsupport
