// Fixture for the overlay tests: a temporary configuration folder (so the
// saver never writes the user's settings), a Settings record the interface
// points at, the layout of a 1500 x 880 window, SDL video for the clipboard,
// and presses on the registered hit rectangle of an id after a paint.
#pragma once

#include "engine/engine.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/settings.h"
#include "support/engine_fixture.h"
#include "support/foundation_fs.h"
#include "support/ui_fixture.h"
#include "ui/i18n.h"
#include "ui/theme.h"
#include "ui/ui_internal.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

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

// The engine on SDL's disk driver, which lists one device once the control
// thread has opened it; any other name is a file it writes to, so a path it
// cannot create stands for a device that is gone.
class DiskDeviceTest : public OverlayTest {
  protected:
    void SetUp() override {
        OverlayTest::SetUp();
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIODELAY", "1", 1);
        ::setenv("SDL_DISKAUDIOFILE", (dir_.path + "/out.raw").c_str(), 1);
        engine_fx::reset_engine();
    }
    void TearDown() override {
        engine::stop_audio();
        engine_fx::reset_engine();
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        OverlayTest::TearDown();
    }

    // The control thread works on its own: wait for what it should reach.
    static bool wait_for(const std::function<bool()>& pred, int ms = 5000) {
        for (int i = 0; i < ms / 10 && !pred(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pred();
    }
};

} // namespace overlay_fx
