// DESIGN: the overlay frame. One record, g_ov, holds whatever is open over
// the decks (device menu, language picker, pages, message box, crash prompt);
// each paint rebuilds its hit list, and while it is open every press is
// routed here instead of to the controls below. This file paints the device
// menu, the message box and the crash prompt; the pages live in
// ui_syscheck.cpp, ui_settings_page.cpp and ui_pages.cpp. Main thread only.
//
// Index:
//   [SECTION] State
//   [SECTION] Opening and closing
//   [SECTION] Device menu
//   [SECTION] Message box and crash prompt
//   [SECTION] Painting
//   [SECTION] Press routing
#include "ui/ui_internal.h"

#include "crash/crash_handler.h"
#include "engine/engine.h"
#include "foundation/settings.h"
#include "ui/i18n.h"
#include "ui/theme.h"

#include <algorithm>

namespace ui {

// [SECTION] State
Overlay g_ov;
std::vector<engine::Device> g_devices;
std::string g_crash_text;

namespace {

constexpr uint32_t kAccent = theme::kSignalDeckA;
constexpr uint32_t kPlain = 0xFF8D98A6;
constexpr float kRowH = 28;

// The kind the last paint showed; a change means a page was opened anew,
// also by an opener that set g_ov directly.
int32_t g_painted_kind = OverlayKind::None;

void add_hit(const gfx::Rect& r, int32_t id) {
    g_ov.rects.push_back(r);
    g_ov.ids.push_back(id);
}

bool inside(const gfx::Rect& r, float x, float y) {
    return r.x <= x && x < r.x + r.w && r.y <= y && y < r.y + r.h;
}

void save_settings() {
    if (S)
        settings::save_async(*S);
}

} // namespace

// [SECTION] Opening and closing
void open_overlay(int32_t kind) {
    g_ov = Overlay{};
    g_ov.kind = kind;
    reset_sys_probe();
    g_dirty = true;
}

void close_overlay() {
    g_ov = Overlay{};
    g_dirty = true;
}

void show_message(const std::string& title, const std::string& text) {
    open_overlay(OverlayKind::Message);
    g_ov.title = title;
    g_ov.text = text;
}

void set_crash_report(const std::string& report) {
    g_crash_text = report;
    open_overlay(OverlayKind::Crash);
}

// [SECTION] Device menu
void open_device_menu(int which) {
    g_devices = engine::outputs();
    open_overlay(OverlayKind::DeviceMenu);
    g_ov.arg = which;
    std::vector<MenuItem>& items = g_ov.items;
    // The tick marks the device that really plays, as the top bar's button
    // names it: a run's override (KRVL_MAIN_DEV) or the default standing in
    // for a lost device differs from the saved choice.
    const std::string main_dev = engine::main_open() ? engine::main_device() : std::string();
    const std::string cue_dev = S ? S->cue_dev : std::string();
    const int m = S ? S->cue_mode : 0;
    auto header = [&](const char* key) { items.push_back({i18n::T(key), 0, false, true}); };
    auto row = [&](const std::string& label, int32_t id, bool checked) {
        items.push_back({label, id, checked, false});
    };
    // A device names itself (a Bluetooth headset announces what it likes):
    // its row shows the name cleaned as file names are; choosing the row
    // hands the engine the name from g_devices as it was listed.
    auto device_row = [&](size_t i, bool checked) {
        row(shown_name(g_devices[i].name), 100 + int32_t(i), checked);
    };
    if (which == 1) {
        header("top.main_choose");
        row(i18n::T("dev.default"), 1, main_dev.empty());
        for (size_t i = 0; i < g_devices.size(); ++i)
            device_row(i, main_dev == g_devices[i].name);
    } else {
        header("top.phones_choose");
        row(i18n::T("cue.off"), 2, m == 0);
        row(i18n::T("cue.split"), 3, m == 2);
        row(i18n::T("cue.ch34"), 4, m == 3);
        header("cue.device_header");
        row(i18n::T("dev.default"), 1, m == 1 && cue_dev.empty());
        for (size_t i = 0; i < g_devices.size(); ++i)
            device_row(i, m == 1 && cue_dev == g_devices[i].name);
    }
    g_dirty = true;
}

void device_menu_follow() {
    if (g_ov.kind != OverlayKind::DeviceMenu)
        return;
    const std::vector<engine::Device> now = engine::outputs();
    const bool same = std::equal(
        now.begin(), now.end(), g_devices.begin(), g_devices.end(),
        [](const engine::Device& a, const engine::Device& b) { return a.name == b.name; });
    if (!same)
        open_device_menu(g_ov.arg);
}

void devices_changed() {
    if (g_ov.kind == OverlayKind::DeviceMenu)
        open_device_menu(g_ov.arg);
    crash_handler::record_audio(engine::audio_report());
    g_dirty = true;
}

namespace {

void draw_device_menu() {
    float width = 260;
    for (const MenuItem& it : g_ov.items)
        width = std::max(width, gfx::text_width(it.label, 12, it.header) + 60);
    width = std::min(width, W - 20);
    const gfx::Rect& b = g_ov.arg == 1 ? L.main_btn : L.phones_btn;
    const float x = b.x < 10 ? 10 : std::min(W - width - 10, b.x);
    const float y = b.y + b.h + 4;
    const float h = std::min(float(g_ov.items.size()) * kRowH + 12, H - 60);
    const gfx::Rect p{x, y, width, h};
    g_ov.panel = p;
    gfx::fill_round_rect(p, 8, theme::mix(slot(theme::PanelTop), 0xFFFFFFFF, 0.05f));
    gfx::stroke_round_rect(p, 8, slot(theme::Border), 1);
    gfx::occlude(p);
    gfx::push_clip(p);
    const bool dark = theme::dark();
    for (size_t i = 0; i < g_ov.items.size(); ++i) {
        const MenuItem& it = g_ov.items[i];
        const gfx::Rect r{p.x + 6, p.y + 6 + kRowH * float(i), p.w - 12, kRowH};
        if (it.header) {
            gfx::text({r.x + 8, r.y, r.w - 16, kRowH}, it.label, 10.5f, slot(theme::TextDim),
                      gfx::Align::Left, true, true);
            continue;
        }
        if (it.id == g_ov.hot)
            gfx::fill_round_rect(r, 5, dark ? 0x1CFFFFFF : 0x14000000);
        if (it.checked) {
            gfx::line(r.x + 10, r.y + 14, r.x + 14, r.y + 19, kAccent, 2.4f);
            gfx::line(r.x + 14, r.y + 19, r.x + 22, r.y + 8, kAccent, 2.4f);
        }
        gfx::text({r.x + 30, r.y, r.w - 36, kRowH}, it.label, 12,
                  slot(it.checked ? theme::TextStrong : theme::Text), gfx::Align::Left, false,
                  true);
        // Only the part the height cap leaves visible takes presses; a row
        // cut off entirely is not in the hit list.
        const float top = std::max(r.y, p.y);
        const float bottom = std::min(r.y + r.h, p.y + p.h);
        if (bottom > top)
            add_hit({r.x, top, r.w, bottom - top}, it.id);
    }
    gfx::pop_clip();
}

void device_menu_action(int32_t id) {
    std::string name;
    if (id >= 100 && size_t(id - 100) < g_devices.size())
        name = g_devices[size_t(id - 100)].name;
    const int which = g_ov.arg;
    close_overlay();
    if (which == 1) {
        if (S)
            S->main_dev = name;
        engine::set_main(name);
    } else {
        int mode = 1;
        if (id == 2)
            mode = 0;
        else if (id == 3)
            mode = 2;
        else if (id == 4)
            mode = 3;
        engine::set_cue(static_cast<engine::CueMode>(mode), name);
        if (S) {
            S->cue_mode = mode;
            S->cue_dev = name;
        }
    }
    save_settings();
    g_dirty = true;
}

} // namespace

// [SECTION] Message box and crash prompt
void ov_button(const gfx::Rect& r, const std::string& label, int id, bool primary) {
    button(r, label, Ico::None, primary || id == g_ov.hot, primary ? kAccent : kPlain, 12, false);
    add_hit(r, id);
}

void draw_message(bool crash) {
    const float w = std::min(W - 40, 560.0f);
    const std::string text = crash ? i18n::T("crash.text") : g_ov.text;
    const float th = gfx::wrapped_height(text, 12, w - 48);
    const float h = std::min(th + 140, H - 40);
    const gfx::Rect p{(W - w) / 2, (H - h) / 2, w, h};
    dialog_frame(p, crash ? i18n::T("crash.title") : g_ov.title);
    gfx::text_wrapped({p.x + 24, p.y + 54, w - 48, th + 4}, text, 12, slot(theme::Text),
                      gfx::Align::Left);
    const float by = p.y + h - 54;
    if (crash) {
        ov_button({p.x + 24, by, 170, 34}, i18n::T("crash.discard"), 1006, false);
        ov_button({p.x + w - 24 - 190, by, 190, 34}, i18n::T("crash.send"), 1005, true);
    } else {
        ov_button({p.x + w - 24 - 140, by, 140, 34}, i18n::T("dlg.close"), 1000, true);
    }
}

// [SECTION] Painting
bool draw_overlay(int w, int h) {
    W = float(w);
    H = float(h);
    g_ov.rects.clear();
    g_ov.ids.clear();
    if (g_ov.kind != g_painted_kind)
        reset_sys_probe();
    g_painted_kind = g_ov.kind;
    switch (g_ov.kind) {
    case OverlayKind::DeviceMenu:
        draw_device_menu();
        return true;
    case OverlayKind::Language:
        draw_lang();
        return true;
    case OverlayKind::About:
        draw_about();
        return true;
    case OverlayKind::Licenses:
        draw_licenses();
        return true;
    case OverlayKind::Message:
        draw_message(false);
        return true;
    case OverlayKind::Crash:
        draw_message(true);
        return true;
    case OverlayKind::Settings:
        draw_settings();
        return true;
    case OverlayKind::Permissions:
        draw_perm();
        return true;
    case OverlayKind::SystemCheck:
        draw_syscheck();
        return true;
    default:
        return false;
    }
}

// [SECTION] Press routing
int32_t overlay_hit(float x, float y) {
    int32_t id = -1;
    for (size_t i = 0; i < g_ov.rects.size() && i < g_ov.ids.size(); ++i)
        if (inside(g_ov.rects[i], x, y))
            id = g_ov.ids[i];
    return id;
}

void overlay_click(float x, float y) {
    const int32_t id = overlay_hit(x, y);
    switch (g_ov.kind) {
    case OverlayKind::DeviceMenu:
        if (id > 0) {
            device_menu_action(id);
            return;
        }
        break;
    case OverlayKind::Language:
        if (id >= 0) {
            lang_choose(id);
            return;
        }
        break;
    case OverlayKind::None:
        return;
    default:
        if (id == 1000) {
            close_overlay();
            return;
        }
        switch (g_ov.kind) {
        case OverlayKind::Crash:
            if (id == 1005) {
                crash_handler::send_report();
                close_overlay();
            } else if (id == 1006) {
                crash_handler::clear_report();
                close_overlay();
            }
            return;
        case OverlayKind::About:
            about_click(id);
            return;
        case OverlayKind::Licenses:
            licenses_click(id);
            return;
        case OverlayKind::Settings:
            settings_click(id);
            return;
        case OverlayKind::Permissions:
            perm_click(id);
            return;
        case OverlayKind::SystemCheck:
            syscheck_click(id);
            return;
        default:
            return;
        }
    }
    // Menu or picker without a row or cell: outside its panel it closes.
    if (!inside(g_ov.panel, x, y))
        close_overlay();
}

} // namespace ui
