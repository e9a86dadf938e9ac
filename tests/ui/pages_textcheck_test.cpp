// Every overlay painted in all 83 languages with the text-layout check on:
// no text of any language sticks out of its box or wraps taller than it
// (no CLIP line). Ellipsized device names and licence rows are allowed.
#include "support/textcheck_log.h"
#include "support/ui_overlay_fx.h"

#include "engine/engine.h"

#include <unistd.h>

#include <fstream>
#include <functional>

namespace {

using overlay_fx::OverlayTest;
using ui::g_ov;
namespace OK = ui::OverlayKind;

// Built during static initialisation, before the test body runs gfx::init; the test empties the
// file at this path and later reads it back.
const std::string g_log = testsupport::make_textcheck_log("krvl-pagecheck");

struct Page {
    const char* what;
    std::function<void()> open;
};

TEST_F(OverlayTest, NoPageClipsATextInAnyLanguage) {
    ASSERT_TRUE(gfx::init(nullptr));
    ASSERT_TRUE(gfx::check_on());
    // Lines logged before this point must not count as clips of a page.
    ASSERT_EQ(truncate(g_log.c_str(), 0), 0);
    // clang-format off
    const std::vector<Page> pages = {
        {"main device menu", [] { ui::open_device_menu(1);
                                  // The device and its row are put in by hand once the menu is
                                  // open, so a long name is painted whatever outputs the machine
                                  // has. Id 100 belongs to index 0 of g_devices.
                                  ui::g_devices = {{"USB Audio CODEC Analog Stereo"}};
                                  g_ov.items.push_back({"USB Audio CODEC Analog Stereo", 100,
                                                        true, false}); }},
        {"phones menu", [] { ui::open_device_menu(2); }},
        {"language", [] { ui::open_overlay(OK::Language); }},
        {"about", [] { ui::open_overlay(OK::About); }},
        {"licences", [] { ui::open_overlay(OK::Licenses); }},
        {"message", [] { ui::show_message(i18n::T("cue.hint_title"), i18n::T("cue.hint_text")); }},
        {"audio message", [] { ui::show_message(i18n::T("err.audio_title"),
                                                i18n::T("err.main_device")); }},
        {"crash", [] { ui::set_crash_report("report"); }},
        {"settings", [] { ui::open_overlay(OK::Settings); }},
        {"settings in a snap", [] { ::setenv("KRVL_SIM_SNAP", "1", 1);
                                    ui::open_overlay(OK::Settings); }},
        {"permissions", [] { ::setenv("KRVL_SIM_SNAP", "1", 1); ui::open_perm(); }},
        {"permissions, copied", [] { ::setenv("KRVL_SIM_SNAP", "1", 1); ui::open_perm();
                                     ui::g_perm_copied = true; }},
        {"system check, all present", [] { ::unsetenv("KRVL_SIM_NOLIB"); ui::open_syscheck(); }},
        {"system check, install", [] {
             ::setenv("KRVL_SIM_NOLIB", "libpulse.so.0 libpipewire-0.3.so.0 libasound.so.2", 1);
             ui::open_syscheck();
             ui::g_sys_copied = 1; }},
        {"system check in a snap", [] { ::setenv("SNAP", "/snap/korvelin/1", 1);
                                        ui::open_syscheck(); }},
    };
    // clang-format on
    for (const i18n::Language& lang : i18n::languages()) {
        // Must come before the pages open: the message pages look up their texts with i18n::T
        // inside open().
        i18n::set_language(lang.code);
        for (const Page& p : pages) {
            // The page functions set these variables and leave them set. Without the reset, SNAP
            // from the last page would carry over into the first page of the next language.
            for (const char* v : {"KRVL_SIM_SNAP", "KRVL_SIM_NOLIB", "SNAP"})
                ::unsetenv(v);
            p.open();
            // Written to the log ahead of the painting, so that the CLIP lines after it can be
            // traced to this language and page.
            gfx::check_line(std::string("PAGE\t") + lang.code + "\t" + p.what);
            g_ov.hot = 1000; // a hot Close button, like under the pointer
            testsupport::paint_with(1500, 880, 1.0, [&] {
                gfx::check_layer(true);
                const bool drawn = ui::draw_overlay(1500, 880);
                gfx::check_layer(false);
                return drawn;
            });
        }
    }
    for (const char* v : {"KRVL_SIM_SNAP", "KRVL_SIM_NOLIB", "SNAP"})
        ::unsetenv(v);
    i18n::set_language("en");

    std::ifstream in(g_log);
    int clips = 0;
    std::string page;
    for (std::string line; std::getline(in, line);) {
        // Dropping the five characters of the marker turns "PAGE\tde\tabout" into "de\tabout",
        // which prefixes the failures that follow. Each CLIP line is counted, but only the first
        // 60 are printed: with 75 clips, clips ends at 75 and 15 go unprinted.
        if (line.rfind("PAGE\t", 0) == 0)
            page = line.substr(5);
        else if (line.rfind("CLIP", 0) == 0 && ++clips <= 60)
            ADD_FAILURE() << page << ": " << line;
    }
    EXPECT_EQ(clips, 0);
}

} // namespace
