// DESIGN: event translation: every SDL event the loop polls becomes a call
// on the user interface, with pointer positions in UI units, the interface's
// key codes and modifier bits, and the few window, device and renderer
// events the shell answers itself. Also the system cursors by kind and the
// SIGINT/SIGTERM handler. Main thread only, except on_signal.
#include <SDL.h>

#include <cstdlib>
#include <string>

#include "app/app_sdl_internal.h"
#include "foundation/logger.h"
#include "ui/ui.h"

namespace shell {

// Index into g_cursors of the cursor last given to SDL. The starting -1 equals no valid kind, so
// the first valid one passes the equality test in update_cursor.
int32_t g_cursor_current = -1;

namespace {

// Serves both axes, since the view has one scale. It divides by g_view.scale and not by g_k: SDL
// reports the pointer in window units, while g_k also holds the ratio of output pixels to window
// units. At a view scale of 1.5, window x 300 becomes 200.
float ui_x(int x) {
    return static_cast<float>(x) / g_view.scale;
}

// Side buttons have no number of their own: whatever is neither left nor right counts as 2, like
// the middle button.
int button_of(uint8_t b) {
    if (b == SDL_BUTTON_LEFT)
        return 1;
    if (b == SDL_BUTTON_RIGHT)
        return 3;
    return 2;
}

void key_down(const SDL_KeyboardEvent& k) {
    const int code = map_key(k.keysym.sym);
    // Logged ahead of the key_passes test, so unmapped keys (code 0) and swallowed repeats show up
    // in the log too.
    if (std::getenv("KRVL_DEBUG_KEYS"))
        logger::info("KEY " + std::to_string(code) + " rep " + std::to_string(k.repeat));
    if (key_passes(code, k.repeat))
        ui::on_key(code, mods_of(k.keysym.mod));
}

void update_cursor(float x, float y) {
    const int kind = ui::cursor_at(x, y);
    // The bounds 0 to 4 match the five slots of g_cursors. An empty slot returns before
    // g_cursor_current changes, so the old cursor stays and the next motion tries again.
    if (kind == g_cursor_current || kind < 0 || kind > 4 || !g_cursors[kind])
        return;
    g_cursor_current = kind;
    SDL_SetCursor(g_cursors[kind]);
}

void window_event(const SDL_WindowEvent& w) {
    switch (w.event) {
    case SDL_WINDOWEVENT_LEAVE:
        ui::on_mouse_leave();
        break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
        // A held button's release will go to another window.
        ui::on_focus_lost();
        break;
    case SDL_WINDOWEVENT_MOVED:
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_MAXIMIZED:
    case SDL_WINDOWEVENT_RESTORED:
        // Each further event moves the due time to 600 ms after itself, so a drag or resize in
        // progress keeps postponing it.
        g_geom_save_due = compat::ticks() + 600;
        break;
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_EXPOSED:
        // The scale comes first: if it changed, update_scale also empties the picture cache, whose
        // pictures were painted for the old g_k.
        update_scale();
        g_base.valid = false;
        break;
    default:
        break;
    }
}

} // namespace

// Printable keys keep SDL's keycode, which is their ASCII value (SDLK_a is 97, 'a'). A result of 0
// means the key has no meaning here, and both key_down and the key-up case drop it.
int map_key(int sym) {
    if ((sym >= SDLK_a && sym <= SDLK_z) || (sym >= SDLK_0 && sym <= SDLK_9) || sym == SDLK_SPACE ||
        sym == SDLK_PLUS || sym == SDLK_MINUS || sym == SDLK_EQUALS)
        return sym;
    // Needs ui::Key::F1 and its successors to be consecutive, as SDL's are: F5 gives ui::Key::F1 +
    // 4.
    if (sym >= SDLK_F1 && sym <= SDLK_F12)
        return ui::Key::F1 + (sym - SDLK_F1);
    switch (sym) {
    // The keypad signs become the plain characters, so key_passes lets them repeat like the main
    // zoom keys.
    case SDLK_KP_PLUS:
        return '+';
    case SDLK_KP_MINUS:
        return '-';
    case SDLK_ESCAPE:
        return ui::Key::Escape;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        return ui::Key::Enter;
    case SDLK_BACKSPACE:
        return ui::Key::Backspace;
    case SDLK_DELETE:
        return ui::Key::Delete;
    case SDLK_TAB:
        return ui::Key::Tab;
    case SDLK_HOME:
        return ui::Key::Home;
    case SDLK_END:
        return ui::Key::End;
    case SDLK_LEFT:
        return ui::Key::Left;
    case SDLK_RIGHT:
        return ui::Key::Right;
    case SDLK_UP:
        return ui::Key::Up;
    case SDLK_DOWN:
        return ui::Key::Down;
    case SDLK_PAGEUP:
        return ui::Key::PageUp;
    case SDLK_PAGEDOWN:
        return ui::Key::PageDown;
    case SDLK_INSERT:
        return ui::Key::Insert;
    case SDLK_APPLICATION:
    case SDLK_MENU:
        return ui::Key::Menu;
    default:
        return 0;
    }
}

// The range test depends on the order of ui::Key: a value placed between Home and PageDown starts
// to repeat. A held letter is stopped here after its first press, but its text still arrives
// through SDL_TEXTINPUT.
bool key_passes(int code, int repeat) {
    if (code == 0)
        return false;
    if (repeat == 0)
        return true;
    // Held keys repeat only for navigation, deleting and the zoom keys.
    return (code >= ui::Key::Home && code <= ui::Key::PageDown) || code == ui::Key::Backspace ||
           code == ui::Key::Delete || code == '+' || code == '-' || code == '=';
}

int mods_of(uint16_t m) {
    int out = 0;
    if (m & (KMOD_LCTRL | KMOD_RCTRL))
        out |= ui::Mod::Ctrl;
    if (m & (KMOD_LSHIFT | KMOD_RSHIFT))
        out |= ui::Mod::Shift;
    // Right Alt sets no bit; on many keyboard layouts it is AltGr and takes part in typing
    // characters.
    if (m & KMOD_LALT)
        out |= ui::Mod::Alt;
    return out;
}

// Only stores an atomic flag: a signal can interrupt any code, even one holding a lock, so logging
// or calling the interface from here could deadlock.
void on_signal(int) {
    g_sig_quit.store(true);
}

void handle(const SDL_Event& e) {
    switch (e.type) {
    case SDL_QUIT:
        ui::request_quit();
        break;
    case SDL_WINDOWEVENT:
        window_event(e.window);
        break;
    case SDL_KEYDOWN:
        key_down(e.key);
        break;
    case SDL_KEYUP: {
        const int code = map_key(e.key.keysym.sym);
        if (code != 0)
            ui::on_key_up(code);
        break;
    }
    case SDL_TEXTINPUT:
        if (std::getenv("KRVL_DEBUG_KEYS"))
            logger::info(std::string("TEXT ") + e.text.text);
        ui::on_text(e.text.text);
        break;
    case SDL_MOUSEMOTION: {
        const float x = ui_x(e.motion.x), y = ui_x(e.motion.y);
        ui::on_mouse_move(x, y, mods_of(SDL_GetModState()));
        // Asked after the move is delivered, so the cursor fits the state which that move left
        // behind.
        update_cursor(x, y);
        break;
    }
    case SDL_MOUSEBUTTONDOWN:
        ui::on_mouse_down(ui_x(e.button.x), ui_x(e.button.y), button_of(e.button.button),
                          mods_of(SDL_GetModState()), e.button.clicks);
        break;
    case SDL_MOUSEBUTTONUP:
        ui::on_mouse_up(ui_x(e.button.x), ui_x(e.button.y), button_of(e.button.button));
        break;
    case SDL_MOUSEWHEEL: {
        // The position comes from SDL's mouse state and is scaled like that of the other pointer
        // events.
        int mx = 0, my = 0;
        SDL_GetMouseState(&mx, &my);
        float dx = static_cast<float>(e.wheel.x), dy = static_cast<float>(e.wheel.y);
        // With a flipped direction SDL delivers the opposite signs, so a y of -1 is turned back
        // into 1.
        if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
            dx = -dx;
            dy = -dy;
        }
        ui::on_wheel(ui_x(mx), ui_x(my), dx, dy, mods_of(SDL_GetModState()));
        break;
    }
    case SDL_DROPFILE:
        if (e.drop.file) {
            ui::open_path(e.drop.file);
            // SDL hands over ownership of the string with the event. It is gone after this line,
            // so the pointer must not be kept beyond the open_path call.
            SDL_free(e.drop.file);
        }
        break;
    case SDL_AUDIODEVICEADDED:
    case SDL_AUDIODEVICEREMOVED:
        if (!e.adevice.iscapture)
            ui::devices_changed();
        break;
    case SDL_RENDER_TARGETS_RESET:
        // The contents of render-target textures are lost. Both wave vectors must be emptied
        // together: compose grows them by the size of the first alone and draw_wave indexes both.
        // It then makes new textures for the null entries.
        g_base.valid = false;
        for (SDL_Texture* t : g_wave_tex)
            if (t)
                SDL_DestroyTexture(t);
        g_wave_tex.clear();
        g_wave_tex_size.clear();
        break;
    case SDL_RENDER_DEVICE_RESET:
        // Here every texture is lost, not just the targets, so this only raises a flag and leaves
        // the rebuilding out of event handling.
        g_gpu_lost = true;
        break;
    default:
        break;
    }
}

} // namespace shell
