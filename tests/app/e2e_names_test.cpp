// Hostile file names in the running program on a private Xvfb: names that
// carry terminal escape sequences, a line feed and bytes that are not UTF-8,
// played on both decks. Both X11 window names (read byte by byte) hold the
// names as the deck panels show them, and Pango never sees invalid text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "foundation/settings.h"
#include "support/audio_gen.h"
#include "support/clean_text.h"
#include "support/gui_layout.h"
#include "support/gui_session.h"
#include "ui/ui_internal.h"

namespace {

constexpr int kRate = 44100;
const std::string R = "\xEF\xBF\xBD"; // U+FFFD

// The property's bytes as they are, from xprop's hex listing; empty when the
// window has no such property.
std::string property_bytes(const std::string& display, unsigned long win, const char* prop) {
    const std::string out =
        gui::x_tool(display, {"xprop", "-id", std::to_string(win), "-f", prop, "8x", prop});
    std::string bytes;
    const size_t eq = out.find(" = ");
    if (eq == std::string::npos)
        return bytes;
    std::istringstream in(out.substr(eq + 3));
    for (std::string item; std::getline(in, item, ',');)
        bytes += static_cast<char>(std::strtoul(item.c_str(), nullptr, 16));
    return bytes;
}

std::string hex(const std::string& s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    return out;
}

} // namespace

TEST(EndToEndNames, HostileNamesReachTheWindowTitleCleaned) {
    gui::Xvfb x;
    ASSERT_TRUE(x.ok());
    gui::Home home;
    const std::string music = home.dir + "/Music";
    ::mkdir(music.c_str(), 0700);
    const std::string a = music + "/esc\x1b]0;pwned\x07\x1b[31mred.wav",
                      b = music + "/line\nfeed \xFF\xFE.wav";
    for (const std::string& path : {a, b})
        ASSERT_TRUE(audio_gen::write(path, audio_gen::Container::Wav,
                                     audio_gen::kicks(kRate, kRate * 20, 2, 124, 0.1, 0.8), 2,
                                     kRate));
    const std::string shown_a = "esc" + R + "]0;pwned" + R + R + "[31mred",
                      shown_b = "line↵feed " + R + R;
    // The panes list the folder too, so its rows show the same names.
    Settings pre;
    pre.demo_seen = true;
    pre.dir_a = music;
    pre.dir_b = music;
    ::mkdir((home.dir + "/.config").c_str(), 0700);
    ::mkdir(home.config().c_str(), 0700);
    paths::set_config_dir_for_selftest(home.config());
    ASSERT_TRUE(settings::save(pre));
    paths::set_config_dir_for_selftest("");

    const std::string err = home.dir + "/stderr.txt";
    gui::App app(KRVL_BINARY, {a, b}, home.env(x.display()), err);
    const unsigned long win = gui::find_window(x.display(), gui::kStartS);
    ASSERT_NE(win, 0u);
    ASSERT_TRUE(gui::wait_until([&] { return gui::count_lines(home.log(), "Analysed:") >= 2; },
                                gui::kStartS));
    // Clicks count only once the interface has laid out its first frame,
    // which a loaded machine may draw after both analyses.
    ASSERT_TRUE(gui::wait_until([&] { return gui::contains(home.log(), "First frame after"); },
                                gui::kStartS));

    gui::WinGeom g;
    ASSERT_TRUE(gui::window_geometry(x.display(), win, &g));
    const float s = gui::lay_out(g.w, g.h);
    for (int d = 0; d < 2; ++d) {
        int px = 0, py = 0;
        gui::point_in(ui::L.deck[d].transport[1], s, 0.5f, 0.5f, &px, &py);
        gui::click(x.display(), win, px, py);
    }
    const std::string want = shown_b + " — " + shown_a + " — Korvelin";
    std::string net;
    // Deck A's name alone at first, then both.
    gui::wait_until(
        [&] {
            net = property_bytes(x.display(), win, "_NET_WM_NAME");
            return net == want;
        },
        gui::kStepS);
    EXPECT_EQ(net, want) << hex(net);
    EXPECT_TRUE(testsupport::clean_text(net)) << hex(net);
    const std::string plain = property_bytes(x.display(), win, "WM_NAME");
    EXPECT_EQ(plain, want) << hex(plain);
    EXPECT_TRUE(testsupport::clean_text(plain)) << hex(plain);

    app.signal(SIGTERM);
    int code = -100;
    EXPECT_TRUE(app.wait_exit(gui::kExitS, &code));
    EXPECT_EQ(code, 0);
    const std::string errors = gui::read_file(err);
    EXPECT_EQ(errors.find("Pango"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("Invalid UTF-8"), std::string::npos) << errors;
}
