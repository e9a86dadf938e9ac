// Keyboard input: Escape closes what is open or clears the selections; the
// arrow, page, Enter and Backspace keys navigate the focused browser pane;
// Tab moves the focus to the other deck. No key drives the transport, the
// mixer or the tempo. Main thread only.
#include "ui/ui_internal.h"

#include "engine/engine.h"
#include "tracks/browser.h"

#include <algorithm>

namespace ui {

bool on_key(int key, int /*mods*/) {
    if (key == Key::Escape) {
        if (g_ov.kind != OverlayKind::None) {
            close_overlay();
        } else if (g_le[0].on || g_le[1].on) {
            g_le[0].on = g_le[1].on = false;
            g_dirty = true;
        } else {
            g_sel_in[0] = g_sel_out[0] = g_sel_in[1] = g_sel_out[1] = -1;
            g_dirty = true;
        }
        return true;
    }
    if (g_ov.kind != OverlayKind::None)
        return false;

    const int f = g_focus_br & 1;
    BrowserPane& p = g_br[f];
    switch (key) {
    case Key::Enter:
        br_activate(f, p.sel);
        return true;
    case Key::Backspace: {
        const std::string dir = p.dir;
        br_open(f, browser::parent(dir), dir);
        return true;
    }
    case Key::Tab:
        if (engine::sync(f) && engine::playing(f))
            engine::set_sync(f, false);
        g_focus_br = 1 - f;
        g_dirty = true;
        return true;
    case Key::Up:
    case Key::Down:
    case Key::PageUp:
    case Key::PageDown:
        break;
    default:
        return false;
    }

    const int n = int(p.entries.size());
    const float v = L.deck[f].br_list.h / 24;
    const int k = int(v);
    int s = p.sel;
    if (n == 0) {
        // An empty or unreadable folder has no row to select.
        s = -1;
    } else {
        switch (key) {
        case Key::Up:
            s = std::max(s - 1, 0);
            break;
        case Key::Down:
            s = std::min(s + 1, n - 1);
            break;
        case Key::PageUp:
            s = std::max(s - k, 0);
            break;
        default:
            s = std::min(s + k, n - 1);
            break;
        }
        s = std::clamp(s, 0, n - 1);
    }
    p.sel = s;
    if (s >= 0) {
        if (p.scroll > float(s))
            p.scroll = float(s);
        if (float(s) > p.scroll + v - 1)
            p.scroll = float(s) - v + 1;
    }
    clamp_scroll(f);
    g_save_due = clock::now_ms() + 800;
    g_dirty = true;
    return true;
}

void on_key_up(int /*key*/) {}

void on_text(const std::string& /*text*/) {}

bool wants_text_input() {
    return false;
}

} // namespace ui
