// Screenshots of the running program's window in the dark and the light
// theme, checked at the layout's rectangles: the theme's background, each
// deck's colour on its own badge, and text in the title and tempo boxes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/paths.h"
#include "foundation/settings.h"
#include "support/audio_gen.h"
#include "support/gui_layout.h"
#include "support/gui_session.h"
#include "ui/theme.h"

namespace {

// Window pixels, with x1 and y1 just outside the box, so a box whose edges coincide holds no
// pixels.
struct Box {
    int x0, y0, x1, y1;
};

// Scales layout units to window pixels. The far edge is truncated from the scaled sum, not from a
// rounded width, so rectangles that touch in the layout still share an edge: x 10, w 5 at scale
// 1.5 gives 15 to 22.
Box box_of(const gfx::Rect& r, float s) {
    return Box{int(r.x * s), int(r.y * s), int((r.x + r.w) * s), int((r.y + r.h) * s)};
}

// Brightness from 0 to 255: the weights 3, 6 and 1 add up to the divisor 10, so white stays 255
// while pure green gives 153. The top byte is ignored.
int luma(uint32_t p) {
    return (int((p >> 16) & 255) * 3 + int((p >> 8) & 255) * 6 + int(p & 255)) / 10;
}

double mean_luma(const gui::Image& img, Box b) {
    double sum = 0;
    int n = 0;
    for (int y = b.y0; y < b.y1; ++y)
        for (int x = b.x0; x < b.x1; ++x, ++n)
            sum += luma(img.at(x, y));
    // An empty box gives 0 instead of a division by zero.
    return n ? sum / n : 0;
}

// Share of the box's pixels within a small distance of colour c.
double share_near(const gui::Image& img, Box b, uint32_t c) {
    int hits = 0, n = 0;
    for (int y = b.y0; y < b.y1; ++y)
        for (int x = b.x0; x < b.x1; ++x, ++n) {
            const uint32_t p = img.at(x, y);
            const int d = std::abs(int((p >> 16) & 255) - int((c >> 16) & 255)) +
                          std::abs(int((p >> 8) & 255) - int((c >> 8) & 255)) +
                          std::abs(int(p & 255) - int(c & 255));
            // The distance adds up the differences of all three channels: 29 off in each makes 87
            // and counts, 30 in each makes 90 and does not.
            hits += d < 90;
        }
    return n ? double(hits) / n : 0;
}

// Pixels that stand out from the box's own median brightness: the ink of
// text drawn into it.
int ink(const gui::Image& img, Box b) {
    std::vector<int> l;
    for (int y = b.y0; y < b.y1; ++y)
        for (int x = b.x0; x < b.x1; ++x)
            l.push_back(luma(img.at(x, y)));
    if (l.empty())
        return 0;
    std::vector<int> sorted = l;
    // Only the middle element has to land in its sorted place, so a full sort isn't needed. The
    // median stands for the background as long as text covers less than half of the box.
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const int median = sorted[sorted.size() / 2];
    // The absolute difference counts light text on a dark ground and dark text on a light one
    // alike, so both themes can share the same limits.
    return int(std::count_if(l.begin(), l.end(), [&](int v) { return std::abs(v - median) > 60; }));
}

} // namespace

TEST(EndToEndScreenshot, DarkAndLightThemeAtTheLayoutRectangles) {
    gui::Xvfb x;
    ASSERT_TRUE(x.ok());
    // Each theme gets its own home folder, so the log lines waited for below can't come from the
    // previous theme's run. The X display is shared.
    for (const char* theme_name : {"dark", "light"}) {
        SCOPED_TRACE(theme_name);
        gui::Home home;
        const std::string a = home.dir + "/Left Track.wav", b = home.dir + "/Right Track.wav";
        for (const std::string* p : {&a, &b})
            ASSERT_TRUE(audio_gen::write(*p, audio_gen::Container::Wav,
                                         audio_gen::kicks(44100, 44100 * 10, 2, 125, 0.1, 0.8), 2,
                                         44100));
        ::mkdir((home.dir + "/.config").c_str(), 0700);
        ::mkdir(home.config().c_str(), 0700);
        // The theme has to be in the settings file before the program starts. The config folder is
        // redirected in the test's own process just for this save.
        Settings pre;
        pre.theme = theme_name;
        pre.demo_seen = true;
        paths::set_config_dir_for_selftest(home.config());
        ASSERT_TRUE(settings::save(pre));
        paths::set_config_dir_for_selftest("");

        gui::App app(KRVL_BINARY, {a, b}, home.env(x.display()));
        const unsigned long win = gui::find_window(x.display(), gui::kStartS);
        ASSERT_NE(win, 0u);
        ASSERT_TRUE(gui::wait_until([&] { return gui::count_lines(home.log(), "Analysed:") >= 2; },
                                    gui::kStartS));
        ASSERT_TRUE(gui::wait_until([&] { return gui::contains(home.log(), "First frame after"); },
                                    gui::kStartS));
        gui::WinGeom g;
        ASSERT_TRUE(gui::window_geometry(x.display(), win, &g));
        // Must run before ui::L is read: the rectangles and the scale s belong to this window
        // size.
        const float s = gui::lay_out(g.w, g.h);
        // The frame that shows both analysed tracks may come a little later
        // on a loaded machine: shots are taken until both titles show.
        gui::Image img;
        // The order of the conditions matters: ink is measured only on a shot that succeeded and
        // has the window's width. The last shot stays in img, and all the checks below use that
        // one picture.
        EXPECT_TRUE(gui::wait_until(
            [&] {
                return gui::screenshot(x.display(), win, &img) && img.w == g.w &&
                       ink(img, box_of(ui::L.deck[0].title, s)) > 100 &&
                       ink(img, box_of(ui::L.deck[1].title, s)) > 100;
            },
            gui::kStepS));
        ASSERT_EQ(img.w, g.w);

        const double top = mean_luma(img, box_of(ui::L.top, s));
        // The limits leave a gap between 90 and 150, so a mid-grey bar fails under either theme.
        if (std::string(theme_name) == "dark")
            EXPECT_LT(top, 90) << "top bar";
        else
            EXPECT_GT(top, 150) << "top bar";
        const uint32_t deck_col[2] = {theme::kSignalDeckA, theme::kSignalDeckB};
        // Each badge must show its own deck's colour and almost none of the other's, so swapped
        // deck colours fail both checks.
        for (int d = 0; d < 2; ++d) {
            SCOPED_TRACE(d);
            const Box badge = box_of(ui::L.deck[d].badge, s);
            EXPECT_GT(share_near(img, badge, deck_col[d]), 0.15) << "deck colour on its badge";
            EXPECT_LT(share_near(img, badge, deck_col[1 - d]), 0.02) << "other deck's colour";
            EXPECT_GT(ink(img, box_of(ui::L.deck[d].title, s)), 100) << "title text";
            EXPECT_GT(ink(img, box_of(ui::L.deck[d].tempo_text, s)), 50) << "tempo text";
        }
        app.signal(SIGTERM);
        int code = -100;
        // The start value -100 can't pass for a clean exit if the wait sets no code. Waiting here
        // also ends this run before the next theme looks for its window on the same display.
        EXPECT_TRUE(app.wait_exit(gui::kExitS, &code));
        EXPECT_EQ(code, 0);
    }
}
