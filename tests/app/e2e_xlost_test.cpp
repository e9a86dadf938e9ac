// The X server goes away under the running program: it ends through the
// lost-connection path, with the audio stopped and the settings saved.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/paths.h"
#include "foundation/settings.h"
#include "support/audio_gen.h"
#include "support/gui_layout.h"
#include "support/gui_session.h"

TEST(EndToEndXLost, KilledServerStopsAudioAndSaves) {
    constexpr long kBytesPerSecond = 48000 * 2 * 4;
    gui::Home home;
    const std::string a = home.dir + "/lost.wav";
    ASSERT_TRUE(audio_gen::write(a, audio_gen::Container::Wav,
                                 audio_gen::kicks(44100, 44100 * 30, 2, 124, 0.1, 0.8), 2, 44100));
    gui::Xvfb x;
    ASSERT_TRUE(x.ok());
    gui::App app(KRVL_BINARY, {a}, home.env(x.display()));
    const unsigned long win = gui::find_window(x.display(), gui::kStartS);
    ASSERT_NE(win, 0u);
    ASSERT_TRUE(
        gui::wait_until([&] { return gui::contains(home.log(), "Analysed:"); }, gui::kStartS));
    // Clicks count only once the interface has laid out its first frame.
    ASSERT_TRUE(gui::wait_until([&] { return gui::contains(home.log(), "First frame after"); },
                                gui::kStartS));
    gui::WinGeom g;
    ASSERT_TRUE(gui::window_geometry(x.display(), win, &g));
    const float s = gui::lay_out(g.w, g.h);
    int px = 0, py = 0;
    gui::point_in(ui::L.deck[0].transport[1], s, 0.5f, 0.5f, &px, &py);
    gui::click(x.display(), win, px, py);
    long heard = 0;
    ASSERT_TRUE(gui::wait_until(
        [&] {
            heard = gui::file_size(home.audio());
            return heard > kBytesPerSecond / 4 &&
                   gui::rms(home.audio(), heard - kBytesPerSecond / 4, heard) > 0.02;
        },
        gui::kStepS));
    // The saved position below is past half a second of play: the main output
    // (written in real time) has run on for longer since the deck was heard.
    ASSERT_TRUE(gui::wait_until(
        [&] { return gui::file_size(home.audio()) > heard + kBytesPerSecond * 7 / 10; },
        gui::kStepS));

    x.kill_now();
    int code = -100;
    ASSERT_TRUE(app.wait_exit(gui::kExitS, &code));
    EXPECT_EQ(code, 1); // the X library ends the process with exit(1), not a crash
    EXPECT_TRUE(gui::contains(home.log(), "WARN  X connection lost - shutting down"));
    EXPECT_FALSE(gui::contains(home.log(), "INFO  Quit"));
    const long at_exit = gui::file_size(home.audio());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(gui::file_size(home.audio()), at_exit) << "audio still written";

    paths::set_config_dir_for_selftest(home.config());
    const Settings saved = settings::load();
    paths::set_config_dir_for_selftest("");
    EXPECT_EQ(saved.track_a, a);
    // Positions are otherwise saved every 5 s of play: this one came from the
    // save on the way out.
    EXPECT_GT(saved.pos_a, 0.5);
}
