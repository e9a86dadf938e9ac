// Fixture for the overlay tests: a temporary configuration folder (so the
// saver never writes the user's settings), a Settings record the interface
// points at, the layout of a 1500 x 880 window, SDL video for the clipboard,
// and presses on the registered hit rectangle of an id after a paint.
#pragma once

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/settings.h"
#include "support/foundation_fs.h"
#include "support/ui_fixture.h"
#include "ui/i18n.h"
#include "ui/theme.h"
#include "ui/ui_internal.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace overlay_fx {

class OverlayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        paths::set_config_dir_for_selftest(dir_.path);
        ::setenv("KRVL_NO_BROWSER", "1", 1);
        for (const char* v :
             {"SNAP", "SNAP_NAME", "SNAP_INSTANCE_NAME", "KRVL_SIM_SNAP", "KRVL_SIM_NOLIB"})
            ::unsetenv(v);
        if (!SDL_WasInit(SDL_INIT_VIDEO))
            SDL_InitSubSystem(SDL_INIT_VIDEO);
        settings_ = Settings{};
        ui::S = &settings_;
        i18n::set_language("en");
        theme::set_dark(true);
        ui::close_overlay();
        ui::W = 1500;
        ui::H = 880;
        ui::layout();
    }
    void TearDown() override {
        ui::close_overlay();
        ui::S = nullptr;
        paths::set_config_dir_for_selftest("");
    }

    // Paints the overlay layer as the shell does; true when one was open.
    bool paint(int w = 1500, int h = 880) { return testsupport::paint_overlay(w, h).drawn; }

    // The rectangle registered last for id by the last paint.
    static bool rect_of(int32_t id, gfx::Rect* out) {
        for (size_t i = ui::g_ov.ids.size(); i-- > 0;)
            if (ui::g_ov.ids[i] == id) {
                *out = ui::g_ov.rects[i];
                return true;
            }
        return false;
    }

    // Paints, then presses the middle of id's rectangle.
    ::testing::AssertionResult press(int32_t id) {
        paint();
        gfx::Rect r;
        if (!rect_of(id, &r))
            return ::testing::AssertionFailure() << "id " << id << " not registered";
        ui::overlay_click(r.x + r.w / 2, r.y + r.h / 2);
        return ::testing::AssertionSuccess();
    }

    static bool logged(const std::string& text) {
        for (const std::string& l : logger::tail(500))
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    foundation_fs::TempDir dir_;
    Settings settings_;
};

} // namespace overlay_fx
