// Every hit id of every overlay, pressed through the overlay's press routing
// after a paint, does what its page promises; presses that hit no id, the
// order of overlapping rectangles and the device menu's height cap; the
// main-output menu ticks the device that really plays.
#include "support/engine_fixture.h"
#include "support/ui_overlay_fx.h"

#include "crash/product_info.h"
#include "engine/engine.h"
#include "ui/data/licenses_data.h"

#include <chrono>
#include <functional>
#include <thread>

namespace {

using overlay_fx::OverlayTest;
using ui::g_ov;
namespace OK = ui::OverlayKind;

// A device menu as built from an engine list holding one device.
void menu_with_device(int which, const std::string& name) {
    ui::open_device_menu(which);
    ui::g_devices = {engine::Device{name}};
    g_ov.items.push_back({name, 100, false, false});
}

std::string opened(const std::string& uri) {
    return "Test run: not opened: " + uri;
}

struct Case {
    const char* what;
    std::function<void()> open;
    int32_t id;
    int32_t kind_after; // the overlay open after the press
    std::function<void(const Settings&)> check;
};

TEST_F(OverlayTest, EveryHitIdDoesItsAction) {
    auto menu = [](int which) { return [which] { ui::open_device_menu(which); }; };
    auto kind = [](int32_t k) { return [k] { ui::open_overlay(k); }; };
    auto log_has = [](std::string text) {
        return [text](const Settings&) { EXPECT_TRUE(logged(text)) << text; };
    };
    auto none = [](const Settings&) {};
    const std::string lic0 = licenses_data::kEntries[0].link;
    const int last = licenses_data::kCount - 1;

    // clang-format off
    const std::vector<Case> cases = {
        // Device menus: off → mode 0 with no device, a device row → mode 1.
        {"main: system default", [this] { menu_with_device(1, "Dev X"); settings_.main_dev = "Dev X"; },
         1, OK::None, [](const Settings& s) { EXPECT_EQ(s.main_dev, ""); }},
        {"main: device row", [] { menu_with_device(1, "Dev X"); }, 100, OK::None,
         [](const Settings& s) { EXPECT_EQ(s.main_dev, "Dev X"); }},
        {"main: stale device id", [this] { menu_with_device(1, "Dev X"); settings_.main_dev = "Y"; },
         -100, OK::None, [](const Settings& s) { EXPECT_EQ(s.main_dev, ""); }},
        {"phones: off", [this] { menu_with_device(2, "Dev X"); settings_.cue_mode = 1;
                             settings_.cue_dev = "Dev X"; }, 2, OK::None,
         [](const Settings& s) { EXPECT_EQ(s.cue_mode, 0); EXPECT_EQ(s.cue_dev, ""); }},
        {"phones: split", [this] { menu_with_device(2, "Dev X"); settings_.cue_dev = "Dev X"; }, 3,
         OK::None, [](const Settings& s) { EXPECT_EQ(s.cue_mode, 2); EXPECT_EQ(s.cue_dev, ""); }},
        {"phones: channels 3/4", menu(2), 4, OK::None,
         [](const Settings& s) { EXPECT_EQ(s.cue_mode, 3); }},
        {"phones: system default device", menu(2), 1, OK::None,
         [](const Settings& s) { EXPECT_EQ(s.cue_mode, 1); EXPECT_EQ(s.cue_dev, ""); }},
        {"phones: device row", [] { menu_with_device(2, "Dev X"); }, 100, OK::None,
         [](const Settings& s) { EXPECT_EQ(s.cue_mode, 1); EXPECT_EQ(s.cue_dev, "Dev X"); }},
        // Message box.
        {"message: close", [] { ui::show_message("T", "text"); }, 1000, OK::None, none},
        // Settings page: the option rows are checked in the settings test.
        {"settings: language", kind(OK::Settings), 1030, OK::Language, none},
        {"settings: system check", kind(OK::Settings), 1110, OK::SystemCheck,
         [](const Settings&) { EXPECT_EQ(ui::g_sys_copied, -1); }},
        {"settings: permissions (snap)", [] { ::setenv("KRVL_SIM_SNAP", "1", 1);
                                              ui::open_overlay(OK::Settings); },
         1080, OK::Permissions, [](const Settings&) { EXPECT_FALSE(ui::g_perm_copied); }},
        {"settings: close", kind(OK::Settings), 1000, OK::None, none},
        {"settings: zoom 12 s", kind(OK::Settings), 1073, OK::Settings,
         [](const Settings& s) { EXPECT_FLOAT_EQ(s.zoom_def, 12); }},
        // Permissions page.
        {"permissions: copy", [] { ::setenv("KRVL_SIM_SNAP", "1", 1); ui::open_perm(); }, 1008,
         OK::Permissions, [](const Settings&) {
             EXPECT_TRUE(ui::g_perm_copied);
             char* c = SDL_GetClipboardText();
             EXPECT_STREQ(c, "sudo snap connect korvelin:removable-media");
             SDL_free(c);
         }},
        {"permissions: check again, still missing",
         [] { ::setenv("KRVL_SIM_SNAP", "1", 1); ui::open_perm(); }, 1009, OK::Permissions, none},
        {"permissions: check again, granted", [] { ui::open_perm(); }, 1009, OK::None, none},
        {"permissions: close", [] { ui::open_perm(); }, 1000, OK::None, none},
        // System check page, install section shown.
        {"system check: copy row 2",
         [] { ::setenv("KRVL_SIM_NOLIB", "libpulse.so.0 libasound.so.2", 1); ui::open_syscheck(); },
         1122, OK::SystemCheck, [](const Settings&) {
             EXPECT_EQ(ui::g_sys_copied, 2);
             char* c = SDL_GetClipboardText();
             EXPECT_STREQ(c, ui::kSysCmds[2].command);
             SDL_free(c);
         }},
        {"system check: copy row 4",
         [] { ::setenv("KRVL_SIM_NOLIB", "libpulse.so.0", 1); ui::open_syscheck(); }, 1124,
         OK::SystemCheck, [](const Settings&) { EXPECT_EQ(ui::g_sys_copied, 4); }},
        {"system check: close", [] { ui::open_syscheck(); }, 1000, OK::None, none},
        // Language picker.
        {"language: system", [this] { settings_.language = "de"; i18n::set_language("de");
                                  ui::open_overlay(OK::Language); },
         0, OK::None, [](const Settings& s) {
             EXPECT_EQ(s.language, "auto");
             EXPECT_EQ(i18n::language(), "auto");
         }},
        {"language: first of the list", kind(OK::Language), 1, OK::None, [](const Settings& s) {
             EXPECT_EQ(s.language, i18n::languages()[0].code);
             EXPECT_EQ(i18n::language(), i18n::languages()[0].code);
         }},
        // About page: links stay on the page.
        {"about: report a bug", kind(OK::About), 1001, OK::About,
         log_has(opened(std::string("mailto:") + product::kSupportEmail))},
        {"about: web page", kind(OK::About), 1002, OK::About, log_has(opened(product::kWebPage))},
        {"about: Linux packages", kind(OK::About), 1003, OK::About,
         log_has(opened(product::kLinuxDownloads))},
        {"about: free songs", kind(OK::About), 1007, OK::About,
         log_has(opened(product::kFreeSongs))},
        {"about: licences", kind(OK::About), 1004, OK::Licenses,
         [](const Settings&) { EXPECT_EQ(g_ov.scroll, 0); }},
        {"about: close", kind(OK::About), 1000, OK::None, none},
        // Licences page.
        {"licences: first row", kind(OK::Licenses), 2000, OK::Licenses, log_has(opened(lic0))},
        {"licences: close", kind(OK::Licenses), 1000, OK::None, none},
    };
    // clang-format on

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.open();
        if (c.id == -100) { // the list shrank after the menu was painted
            paint();
            ui::g_devices.clear();
            gfx::Rect r;
            ASSERT_TRUE(rect_of(100, &r));
            ui::overlay_click(r.x + r.w / 2, r.y + r.h / 2);
        } else {
            ASSERT_TRUE(press(c.id));
        }
        EXPECT_EQ(g_ov.kind, c.kind_after);
        c.check(settings_);
        TearDown();
    }

    // The last licence row, once scrolled into view.
    SetUp();
    ui::open_overlay(OK::Licenses);
    paint();
    g_ov.scroll = g_ov.scroll_max;
    ASSERT_TRUE(press(2000 + last));
    EXPECT_TRUE(logged(opened(licenses_data::kEntries[last].link)));
}

TEST_F(OverlayTest, PressesThatHitNoId) {
    // A device menu: its header and margin do nothing, outside it closes
    // without reaching the control below.
    ui::open_device_menu(1);
    paint();
    const gfx::Rect p = g_ov.panel;
    ui::overlay_click(p.x + 20, p.y + 10); // header row
    ui::overlay_click(p.x + 2, p.y + p.h - 2);
    EXPECT_EQ(g_ov.kind, OK::DeviceMenu);
    settings_.main_dev = "keep";
    ui::overlay_click(p.x + p.w + 40, p.y + p.h + 40);
    EXPECT_EQ(g_ov.kind, OK::None);
    EXPECT_EQ(settings_.main_dev, "keep");

    // Pages: a press outside the dialog does nothing.
    for (int32_t k : {OK::About, OK::Licenses, OK::Message, OK::Crash, OK::Settings,
                      OK::Permissions, OK::SystemCheck}) {
        SCOPED_TRACE(k);
        ui::open_overlay(k);
        paint();
        ui::overlay_click(3, 3);
        ui::overlay_click(1497, 877);
        EXPECT_EQ(g_ov.kind, k);
    }

    // Before the first paint the hit list is empty: a menu or picker closes,
    // other kinds stay.
    ui::open_overlay(OK::Language);
    ui::overlay_click(750, 440);
    EXPECT_EQ(g_ov.kind, OK::None);
    ui::open_overlay(OK::Settings);
    ui::overlay_click(750, 440);
    EXPECT_EQ(g_ov.kind, OK::Settings);
}

TEST_F(OverlayTest, TheLaterOfTwoOverlappingRectanglesWins) {
    ui::open_overlay(OK::About);
    g_ov.rects = {{0, 0, 100, 100}, {50, 50, 100, 100}};
    g_ov.ids = {1, 2};
    EXPECT_EQ(ui::overlay_hit(75, 75), 2);
    EXPECT_EQ(ui::overlay_hit(25, 25), 1);
    EXPECT_EQ(ui::overlay_hit(100, 100), 2);
    EXPECT_EQ(ui::overlay_hit(150, 150), -1) << "rectangles are half-open";
}

TEST_F(OverlayTest, DeviceRowsCutOffByTheHeightCapTakeNoPress) {
    ui::open_device_menu(1);
    for (int i = 0; i < 40; ++i) {
        ui::g_devices.push_back({"Output " + std::to_string(i)});
        g_ov.items.push_back({"Output " + std::to_string(i), 100 + i, false, false});
    }
    paint(1500, 880);
    const gfx::Rect p = g_ov.panel;
    EXPECT_FLOAT_EQ(p.h, 880 - 60);
    for (size_t i = 0; i < g_ov.rects.size(); ++i) {
        EXPECT_LE(g_ov.rects[i].y + g_ov.rects[i].h, p.y + p.h + 0.01f) << g_ov.ids[i];
        EXPECT_GE(g_ov.rects[i].y, p.y);
    }
    // Below the last visible row lies only the panel's edge, then the window.
    const int visible = int((p.h - 6) / 28) - 2; // header and the default row
    gfx::Rect r;
    EXPECT_TRUE(rect_of(100 + visible - 1, &r));
    EXPECT_FALSE(rect_of(100 + visible + 1, &r)) << "a row wholly below the cap";
    ui::overlay_click(p.x + 40, p.y + p.h + 10); // where row 30 would be
    EXPECT_EQ(g_ov.kind, OK::None);
    EXPECT_EQ(settings_.main_dev, "");
}

TEST_F(OverlayTest, CopiedOnlyWhenTheClipboardTookTheText) {
    ::setenv("KRVL_SIM_SNAP", "1", 1);
    ::setenv("KRVL_SIM_NOLIB", "libpulse.so.0 libpipewire-0.3.so.0 libasound.so.2", 1);
    SDL_QuitSubSystem(SDL_INIT_VIDEO); // no clipboard without video
    ui::open_perm();
    ASSERT_TRUE(press(1008));
    EXPECT_FALSE(ui::g_perm_copied);
    testsupport::Shot s = testsupport::paint_overlay(1500, 880);
    EXPECT_TRUE(s.find("Copy"));
    EXPECT_FALSE(s.find("Copied"));
    EXPECT_TRUE(logged("Clipboard did not take the text"));

    ui::open_syscheck();
    ASSERT_TRUE(press(1120));
    EXPECT_EQ(ui::g_sys_copied, -1);
    SDL_InitSubSystem(SDL_INIT_VIDEO);
}

class PlayingDevice : public overlay_fx::DiskDeviceTest {
  protected:
    // Labels of the rows of the main-output menu that carry the tick.
    static std::vector<std::string> ticked() {
        ui::open_device_menu(1);
        std::vector<std::string> out;
        for (const ui::MenuItem& it : g_ov.items)
            if (it.checked)
                out.push_back(it.label);
        ui::close_overlay();
        return out;
    }
};

TEST_F(PlayingDevice, MainMenuTicksTheDeviceTheOutputPlaysOn) {
    const std::string dflt = i18n::T("dev.default");
    // An override for this run (as KRVL_MAIN_DEV gives it) names the listed
    // device; the record keeps the user's own choice, the default.
    const std::string listed = "System audio output device";
    engine::start(listed, engine::CueMode::Off, "");
    ASSERT_TRUE(wait_for([&] { return engine::main_open() && engine::main_device() == listed; }));
    ASSERT_TRUE(wait_for([] { return !engine::outputs().empty(); }));
    ASSERT_EQ(engine::outputs()[0].name, listed);
    EXPECT_EQ(settings_.main_dev, "");
    EXPECT_EQ(ticked(), std::vector<std::string>{listed});

    // The saved device is gone (the driver cannot open that path): the
    // default plays, and the tick says so.
    const std::string gone = "/nonexistent-krvl/gone.raw";
    settings_.main_dev = gone;
    engine::set_main(gone);
    ASSERT_TRUE(wait_for([] { return engine::last_error() == "err.main_device"; }));
    ASSERT_TRUE(wait_for([] { return engine::main_open() && engine::main_device().empty(); }));
    EXPECT_EQ(ticked(), std::vector<std::string>{dflt});

    // Chosen in the menu and open: that row.
    ui::open_device_menu(1);
    ASSERT_TRUE(press(100));
    EXPECT_EQ(settings_.main_dev, listed);
    ASSERT_TRUE(wait_for([&] { return engine::main_device() == listed; }));
    EXPECT_EQ(ticked(), std::vector<std::string>{listed});
}

} // namespace
