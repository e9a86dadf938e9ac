// The built program with its window on a private Xvfb, started as a user
// starts it: the window appears, clicks and keys reach the engine (heard in
// the main output that SDL's disk driver writes to a file), SIGTERM quits in
// order and the session comes back at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cairo.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "foundation/settings.h"
#include "support/audio_gen.h"
#include "support/gui_layout.h"
#include "support/gui_session.h"
// For its leak suppression of fontconfig, which the icon check reaches.
#include "support/ui_canvas.h"
#include "ui/gfx.h"
#include "ui/ui.h"

namespace {

constexpr int kRate = 44100;
constexpr long kBytesPerSecond = 48000 * 2 * 4; // the disk driver's float stereo

void write_kicks(const std::string& path, double bpm) {
    ASSERT_TRUE(audio_gen::write(path, audio_gen::Container::Wav,
                                 audio_gen::kicks(kRate, kRate * 20, 2, bpm, 0.1, 0.8), 2, kRate));
}

// The settings file of a home folder, read (or written) as the program does.
Settings load_settings(const gui::Home& home) {
    paths::set_config_dir_for_selftest(home.config());
    Settings s = settings::load();
    paths::set_config_dir_for_selftest("");
    return s;
}

void save_settings(const gui::Home& home, const Settings& s) {
    ::mkdir((home.dir + "/.config").c_str(), 0700);
    ::mkdir(home.config().c_str(), 0700);
    paths::set_config_dir_for_selftest(home.config());
    ASSERT_TRUE(settings::save(s));
    paths::set_config_dir_for_selftest("");
}

std::string last_line(const std::string& text) {
    size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos)
        return "";
    size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

std::string window_name(const std::string& display, unsigned long win, const char* prop) {
    return gui::x_tool(display, {"xprop", "-id", std::to_string(win), prop});
}

// Waits for the window and its first frame; the window id.
unsigned long wait_started(const gui::Xvfb& x, const std::string& log) {
    const unsigned long win = gui::find_window(x.display(), gui::kStartS);
    EXPECT_NE(win, 0u);
    EXPECT_TRUE(
        gui::wait_until([&] { return gui::contains(log, "First frame after"); }, gui::kStartS));
    return win;
}

// The window icon is the logo in straight alpha: each pixel of the icon
// property equals the painted logo's premultiplied pixel divided by its alpha.
void check_icon(const std::string& display, unsigned long win) {
    std::string out = gui::x_tool(display, {"xprop", "-id", std::to_string(win), "-notype", "-f",
                                            "_NET_WM_ICON", "32c", "_NET_WM_ICON"});
    const size_t eq = out.find('=');
    ASSERT_NE(eq, std::string::npos) << "no icon";
    std::vector<uint32_t> v;
    for (const char* p = out.c_str() + eq + 1; *p;) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(p, &end, 10);
        if (end == p)
            break;
        v.push_back(uint32_t(n));
        p = end;
        while (*p == ',' || *p == ' ')
            ++p;
    }
    ASSERT_GE(v.size(), size_t(2 + 64 * 64));
    ASSERT_EQ(v[0], 64u);
    ASSERT_EQ(v[1], 64u);
    ASSERT_TRUE(gfx::init(nullptr));
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
    cairo_t* cr = cairo_create(s);
    gfx::set_context(cr);
    ui::paint_logo(64);
    gfx::set_context(nullptr);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    const auto* px = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s));
    int translucent = 0, off = 0;
    for (int i = 0; i < 64 * 64; ++i) {
        const uint32_t p = px[i], a = p >> 24;
        if (a == 0 || a == 255)
            continue;
        ++translucent;
        const uint32_t icon = v[size_t(2 + i)];
        for (int shift : {16, 8, 0}) {
            const int straight = int((((p >> shift) & 255) * 255 + a / 2) / a);
            off += std::abs(int((icon >> shift) & 255) - std::min(255, straight)) > 2;
        }
        off += (icon >> 24) != a;
    }
    cairo_surface_destroy(s);
    EXPECT_GT(translucent, 20) << "the logo has soft edges to check";
    EXPECT_EQ(off, 0) << "icon pixels not in straight alpha";
}

int quit(gui::App& app) {
    app.signal(SIGTERM);
    int code = -100;
    EXPECT_TRUE(app.wait_exit(gui::kExitS, &code));
    return code;
}

} // namespace

TEST(EndToEnd, WindowClicksKeysQuitAndRestore) {
    gui::Xvfb x;
    ASSERT_TRUE(x.ok());
    gui::Home home;
    const std::string music = home.dir + "/Music";
    ::mkdir(music.c_str(), 0700);
    const std::string alpha = music + "/Alpha Kick.wav", beta = music + "/Beta Kick.wav",
                      over = music + "/\xC3\x9C"
                                     "berlauf.wav";
    write_kicks(alpha, 124);
    write_kicks(beta, 128);
    write_kicks(over, 120);
    // Deck A's pane shows the music folder: "..", Alpha, Beta, Überlauf.
    Settings pre;
    pre.demo_seen = true;
    pre.dir_a = music;
    pre.auto_gain = false;
    save_settings(home, pre);

    const std::string log = home.log();
    {
        std::vector<std::string> env = home.env(x.display());
        env.push_back("KRVL_DEBUG_KEYS=1");
        gui::App app(KRVL_BINARY, {alpha, beta}, env);
        const unsigned long win = wait_started(x, log);
        ASSERT_NE(win, 0u);
        EXPECT_NE(window_name(x.display(), win, "WM_CLASS").find("\"korvelin\", \"korvelin\""),
                  std::string::npos);
        EXPECT_NE(window_name(x.display(), win, "WM_NORMAL_HINTS")
                      .find("program specified minimum size: 1100 by 680"),
                  std::string::npos);
        ASSERT_TRUE(
            gui::wait_until([&] { return gui::count_lines(log, "Analysed:") >= 2; }, gui::kStartS));
        check_icon(x.display(), win);

        // Keys: the fourth row of the focused pane (deck A's) loads with Enter.
        for (int i = 0; i < 4; ++i)
            gui::key(x.display(), win, "Down");
        gui::key(x.display(), win, "Return");
        // The library analyses the listed files too, under the same name: the
        // deck's own load (a 20 s WAV) has finished before PLAY once both
        // lines are there. That Enter loaded the deck shows in the title and
        // the saved deck below.
        EXPECT_TRUE(gui::wait_until(
            [&] {
                return gui::count_lines(log, "- \xC3\x9C"
                                             "berlauf") >= 2;
            },
            gui::kStartS));

        gui::WinGeom g;
        ASSERT_TRUE(gui::window_geometry(x.display(), win, &g));
        const float s = gui::lay_out(g.w, g.h);
        // Nothing plays yet: the last half second written is silent.
        ASSERT_TRUE(gui::wait_until([&] { return gui::file_size(home.audio()) > kBytesPerSecond; },
                                    gui::kStepS));
        const long before = gui::file_size(home.audio());
        EXPECT_LT(gui::rms(home.audio(), before - kBytesPerSecond / 2, before), 1e-4);

        int px = 0, py = 0;
        gui::point_in(ui::L.deck[0].transport[1], s, 0.5f, 0.5f, &px, &py);
        gui::click(x.display(), win, px, py);
        long heard = 0;
        EXPECT_TRUE(gui::wait_until(
            [&] {
                heard = gui::file_size(home.audio());
                return heard > before + kBytesPerSecond / 4 &&
                       gui::rms(home.audio(), heard - kBytesPerSecond / 4, heard) > 0.02;
            },
            gui::kStepS))
            << "deck A not heard after PLAY";
        EXPECT_TRUE(gui::wait_until(
            [&] {
                return window_name(x.display(), win, "_NET_WM_NAME")
                           .find("\xC3\x9C"
                                 "berlauf") != std::string::npos;
            },
            gui::kStepS));
        // The plain X11 name carries the same UTF-8 bytes, not Latin-1 mojibake.
        EXPECT_NE(window_name(x.display(), win, "WM_NAME")
                      .find("\xC3\x9C"
                            "berlauf"),
                  std::string::npos);

        // The crossfader's far end on deck B's side takes deck A off the main output.
        gui::point_in(ui::L.xfader, s, 1.0f, 0.5f, &px, &py);
        px -= static_cast<int>(15 * s);
        gui::click(x.display(), win, px, py);
        EXPECT_TRUE(gui::wait_until(
            [&] {
                const long now = gui::file_size(home.audio());
                return gui::rms(home.audio(), now - kBytesPerSecond / 4, now) < 0.002;
            },
            gui::kStepS))
            << "crossfader did not reach the engine";
        // The saved position below is past a second of play: the main output
        // (written in real time) has run on for that long since deck A was
        // heard.
        EXPECT_TRUE(gui::wait_until(
            [&] { return gui::file_size(home.audio()) > heard + kBytesPerSecond * 6 / 5; },
            gui::kStepS));
        EXPECT_EQ(quit(app), 0);
    }
    EXPECT_EQ(last_line(gui::read_file(log)).substr(9), "INFO  Quit");
    EXPECT_EQ(gui::count_lines(log, "INFO  KEY 266 rep 0"), 4);
    EXPECT_EQ(gui::count_lines(log, "INFO  KEY 257 rep 0"), 1);
    // Quitting must not pull SDL's audio from under the engine's thread.
    EXPECT_FALSE(gui::contains(log, "WARN  Main output"));
    EXPECT_FALSE(gui::contains(log, "did not finish"));
    Settings after = load_settings(home);
    EXPECT_EQ(after.track_a, over);
    EXPECT_EQ(after.track_b, beta);
    EXPECT_GT(after.pos_a, 1.0);
    EXPECT_LT(after.pos_a, 15.0);
    EXPECT_EQ(after.pos_b, 0.0);
    EXPECT_GT(after.xfader, 0.95f);

    // Without files the next start restores both decks where they were.
    {
        gui::App app(KRVL_BINARY, {}, home.env(x.display()));
        wait_started(x, log);
        EXPECT_TRUE(gui::wait_until(
            [&] {
                return gui::contains(log, "- \xC3\x9C"
                                          "berlauf") &&
                       gui::contains(log, "- Beta Kick");
            },
            gui::kStartS));
        EXPECT_EQ(quit(app), 0);
    }
    Settings again = load_settings(home);
    EXPECT_EQ(again.track_a, over);
    EXPECT_EQ(again.track_b, beta);
    EXPECT_NEAR(again.pos_a, after.pos_a, 0.05);
    EXPECT_TRUE(gui::contains(log + ".1", "INFO  Quit")) << "the first run's log kept as .1";
}

TEST(EndToEnd, FirstStartLoadsTheDemoTracks) {
    gui::Xvfb x;
    ASSERT_TRUE(x.ok());
    gui::Home home;
    {
        gui::App app(KRVL_BINARY, {}, home.env(x.display()));
        wait_started(x, home.log());
        EXPECT_TRUE(gui::wait_until(
            [&] {
                return gui::contains(home.log(), "- korvelin-demo-1") &&
                       gui::contains(home.log(), "- korvelin-demo-2");
            },
            gui::kStartS));
        EXPECT_EQ(quit(app), 0);
    }
    const Settings s = load_settings(home);
    EXPECT_TRUE(s.demo_seen);
    auto ends_with = [](const std::string& a, const std::string& b) {
        return a.size() >= b.size() && a.compare(a.size() - b.size(), b.size(), b) == 0;
    };
    EXPECT_TRUE(ends_with(s.track_a, std::string("/assets/demo/") + paths::kDemoTracks[0]))
        << s.track_a;
    EXPECT_TRUE(ends_with(s.track_b, std::string("/assets/demo/") + paths::kDemoTracks[1]))
        << s.track_b;
}
