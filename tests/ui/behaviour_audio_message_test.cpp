// A device message from the engine that arrives while an overlay is open is
// shown once the overlay closes, instead of being lost behind it (a "no
// audio" message behind the start-up permissions page was never seen). Runs
// the engine's control thread on SDL's dummy audio driver.
#include "support/ui_session.h"

#include "ui/i18n.h"

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace ui_session;
using ui::L;

bool wait_for(const std::function<bool()>& pred) {
    for (int i = 0; i < 500; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class AudioMessage : public Session {};

TEST_F(AudioMessage, WaitsBehindAnOverlayUntilItCloses) {
    engine::start("", engine::CueMode::Off, "");
    ASSERT_TRUE(wait_for([] { return engine::main_open(); }));
    engine::set_main("no such output device");
    ASSERT_TRUE(wait_for([] { return engine::last_error() == "err.main_device"; }));

    click(L.settings_btn);
    ASSERT_EQ(ui::g_ov.kind, ui::OverlayKind::Settings);
    for (int i = 0; i < 25; ++i)
        tick(100);
    EXPECT_EQ(ui::g_ov.kind, ui::OverlayKind::Settings) << "the page stays on top";

    EXPECT_TRUE(ui::on_key(ui::Key::Escape, 0));
    tick();
    EXPECT_EQ(ui::g_ov.kind, ui::OverlayKind::Message);
    EXPECT_EQ(ui::g_ov.title, i18n::T("err.audio_title"));
    EXPECT_EQ(ui::g_ov.text, i18n::T("err.main_device"));

    // Shown once: closing it brings nothing back.
    EXPECT_TRUE(ui::on_key(ui::Key::Escape, 0));
    for (int i = 0; i < 12; ++i)
        tick(100);
    EXPECT_EQ(ui::g_ov.kind, ui::OverlayKind::None);
    engine::stop_audio();
}

} // namespace
