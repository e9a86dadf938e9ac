// Screen layout, view scale and hit testing: the worked geometry at the design
// size with and without a demo folder, deck B against deck A, clamping in a
// tall window, every rectangle inside the window over a grid of window sizes,
// and a table of points for the hit test. Also the redraw flag.
#include "foundation/paths.h"
#include "support/foundation_fs.h"
#include "ui/ui_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using foundation_fs::TempDir;

// With demo, points the demo-folder lookup at a fresh snap folder with a
// demo subfolder and makes the next layout() ask again. Without, sets the
// flag as a run without any demo folder has it: the build may place one
// beside the test program, which the lookup would find. The environment is
// restored afterwards.
class DemoFolder {
  public:
    // Both variables are saved before either is changed, so the destructor can put back what was
    // there even though the two modes alter them differently.
    explicit DemoFolder(bool demo) {
        save("SNAP");
        save("SNAP_NAME");
        // Cleared in both modes, so a value inherited from the shell that runs the tests cannot
        // influence the lookup.
        unsetenv("SNAP_NAME");
        if (demo) {
            std::string d = dir_.path + "/usr/share/korvelin/demo";
            std::filesystem::create_directories(d);
            setenv("SNAP", dir_.path.c_str(), 1);
            // -1 means not yet asked: the next layout() does the lookup and leaves 0 or 1 here.
            // The folder and SNAP must both be in place by then, as the answer is kept for later
            // layouts.
            ui::g_layout_demo = -1;
        } else {
            unsetenv("SNAP");
            // Writing the answer 0 directly keeps layout() from asking at all. Clearing SNAP alone
            // would not be enough where a demo folder lies beside the test program.
            ui::g_layout_demo = 0;
        }
    }
    // A variable that was unset is unset again rather than set to an empty string. The flag goes
    // back to -1 so the next layout() outside this scope asks afresh and does not inherit this
    // test's answer.
    ~DemoFolder() {
        for (auto& [name, value] : saved_)
            if (value.first)
                setenv(name.c_str(), value.second.c_str(), 1);
            else
                unsetenv(name.c_str());
        ui::g_layout_demo = -1;
    }

  private:
    // The text is copied into a string because the pointer from getenv may stop being valid once
    // setenv or unsetenv runs. The bool tells an unset variable (false, "") from one set to
    // nothing (true, "").
    void save(const char* name) {
        const char* v = std::getenv(name);
        saved_.push_back({name, {v != nullptr, v ? v : ""}});
    }
    TempDir dir_;
    // Name, then whether it was set, then its value.
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

// layout() takes its size from the globals W and H and writes into ui::L, so references into ui::L
// taken before a call show the new geometry after it.
void lay(float w, float h) {
    ui::W = w;
    ui::H = h;
    ui::layout();
}

// Reflects about the middle of the current window, so it must be used under the same ui::W that
// produced r. At width 1500, A's panel {10, .., 527.5, ..} gives x = 1500 - 10 - 527.5 = 962.5.
// Vertical position and size stay.
gfx::Rect mirror(const gfx::Rect& r) {
    return {ui::W - r.x - r.w, r.y, r.w, r.h};
}

// Moves without reflecting, for the parts that keep their left-to-right order on both decks.
gfx::Rect shifted(const gfx::Rect& r, float dx) {
    return {r.x + dx, r.y, r.w, r.h};
}

::testing::AssertionResult near_rect(const gfx::Rect& got, const gfx::Rect& want,
                                     float tol = 0.002f) {
    // Each of the four fields is compared on its own, within the tolerance. A NaN field makes its
    // comparison false, so it fails here instead of slipping through. The default of 0.002 leaves
    // room for the rounded decimals in the expected tables.
    if (std::fabs(got.x - want.x) <= tol && std::fabs(got.y - want.y) <= tol &&
        std::fabs(got.w - want.w) <= tol && std::fabs(got.h - want.h) <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "{" << got.x << ", " << got.y << ", " << got.w << ", " << got.h << "} != {" << want.x
           << ", " << want.y << ", " << want.w << ", " << want.h << "}";
}

// Every rectangle of L with a name, for the checks over all of them.
std::vector<std::pair<std::string, gfx::Rect>> all_rects() {
    using R = std::vector<std::pair<std::string, gfx::Rect>>;
    // The rectangles are copied out, so the returned list stays as it was when ui::L is laid out
    // again. A rectangle added to the layout is checked by the window grid test only once it is
    // listed here.
    const ui::Layout& l = ui::L;
    R out = {{"top", l.top},
             {"main_btn", l.main_btn},
             {"phones_btn", l.phones_btn},
             {"settings_btn", l.settings_btn},
             {"about_btn", l.about_btn},
             {"lang_btn", l.lang_btn},
             {"logo", l.logo},
             {"mixer", l.mixer},
             {"master", l.master},
             {"auto_gain", l.auto_gain},
             {"master_meter", l.master_meter},
             {"phones", l.phones},
             {"cue_mix", l.cue_mix},
             {"xfader", l.xfader},
             {"curve", l.curve},
             {"split_ears", l.split_ears},
             {"split_mix", l.split_mix},
             {"centre", l.centre}};
    // The deck prefix goes into each name so a failure message tells which side is wrong.
    for (int d = 0; d < 2; ++d) {
        const std::string p = d ? "B." : "A.";
        const ui::DeckLayout& k = l.deck[d];
        const R deck = {{"wave", k.wave},
                        {"overview", k.overview},
                        {"zoom_in", k.zoom_in},
                        {"zoom_out", k.zoom_out},
                        {"zoom_label", k.zoom_label},
                        {"loop_in", k.loop_in},
                        {"loop_out", k.loop_out},
                        {"loop_edit", k.loop_edit},
                        {"body", k.body},
                        {"name_strip", k.name_strip},
                        {"badge", k.badge},
                        {"title", k.title},
                        {"times", k.times},
                        {"bpm", k.bpm},
                        {"cue_badge", k.cue_badge},
                        {"platter", k.platter},
                        {"pitch", k.pitch},
                        {"pitch_range", k.pitch_range},
                        {"tempo_text", k.tempo_text},
                        {"pane", k.pane},
                        {"br_up", k.br_up},
                        {"br_home", k.br_home},
                        {"br_demo", k.br_demo},
                        {"br_path", k.br_path},
                        {"br_folder", k.br_folder},
                        {"br_columns", k.br_columns},
                        {"br_list", k.br_list},
                        {"br_scroll", k.br_scroll}};
        for (const auto& [n, r] : deck)
            out.push_back({p + n, r});
        // pads, shots and transport all have eight entries, so one loop covers the three arrays.
        for (int i = 0; i < 8; ++i) {
            out.push_back({p + "pads[" + std::to_string(i) + "]", k.pads[i]});
            out.push_back({p + "shots[" + std::to_string(i) + "]", k.shots[i]});
            out.push_back({p + "transport[" + std::to_string(i) + "]", k.transport[i]});
        }
        const ui::StripLayout& s = l.strip[d];
        const R strip = {{"trim", s.trim}, {"high", s.high},       {"mid", s.mid},
                         {"low", s.low},   {"balance", s.balance}, {"filter", s.filter},
                         {"cue", s.cue},   {"fader", s.fader},     {"meter", s.meter}};
        for (const auto& [n, r] : strip)
            out.push_back({p + "strip." + n, r});
    }
    return out;
}

// The expected scale is the smaller of w/1500 and h/880, held between 0.62 and 3, and the view is
// the window divided by it. For 1100x680 that is min(0.7333, 0.7727) = 0.7333, giving 1500 by
// 927.27. 600x400 would give 0.4 and is held at 0.62; 10000x6000 would give 6.67 and is held at 3.
TEST(ViewScale, ViewForTable) {
    struct Case {
        int w, h;
        ui::View want;
    };
    const Case cases[] = {
        {1500, 880, {1.0f, 1500, 880}},        {1100, 680, {0.733333f, 1500, 927.27f}},
        {3000, 1000, {1.136364f, 2640, 880}},  {10000, 6000, {3.0f, 3333.33f, 2000}},
        {600, 400, {0.62f, 967.74f, 645.16f}}, {3000, 1760, {2.0f, 1500, 880}},
    };
    for (const Case& c : cases) {
        const ui::View v = ui::view_for(c.w, c.h);
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_NEAR(v.scale, c.want.scale, 1e-5);
        EXPECT_NEAR(v.width, c.want.width, 0.01);
        EXPECT_NEAR(v.height, c.want.height, 0.01);
    }
}

// Starting from 2 rather than the initial 1 shows that a refused value leaves the old scale alone:
// falling back to 1 would fail too.
TEST(ViewScale, PixelScaleKeepsOnlyFinitePositiveValues) {
    ui::set_pixel_scale(2.0f);
    EXPECT_EQ(ui::g_pk, 2.0f);
    const float bad[] = {0.0f, -1.0f, std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN()};
    for (float k : bad) {
        ui::set_pixel_scale(k);
        EXPECT_EQ(ui::g_pk, 2.0f) << k;
    }
    ui::set_pixel_scale(1.25f);
    EXPECT_EQ(ui::g_pk, 1.25f);
    // The scale is a global shared with the other tests in the program, so it is put back to 1.
    ui::set_pixel_scale(1.0f);
}

// Rates from 20 to 500 give the frame time 1/hz in seconds, both ends included. Anything else,
// such as 19, 501 or a negative rate, gives 0.
TEST(ViewScale, RefreshRateBounds) {
    const std::pair<int, double> cases[] = {{60, 1.0 / 60},   {19, 0},         {20, 1.0 / 20},
                                            {500, 1.0 / 500}, {501, 0},        {0, 0},
                                            {-60, 0},         {144, 1.0 / 144}};
    for (const auto& [hz, want] : cases) {
        ui::set_refresh_rate(75); // a previous value must not survive
        ui::set_refresh_rate(hz);
        EXPECT_DOUBLE_EQ(ui::g_refresh_s, want) << hz;
    }
    // 0 is outside the accepted range, which brings the global back to its initial value of 0.
    ui::set_refresh_rate(0);
}

TEST(Layout, WorkedNumbersAtDesignSize) {
    DemoFolder demo(true);
    lay(1500, 880);
    // The br_demo and br_path rows below hold only with the demo button present, so the test stops
    // here if the lookup failed.
    ASSERT_EQ(ui::g_layout_demo, 1);
    const ui::DeckLayout& a = ui::L.deck[0];
    const ui::DeckLayout& b = ui::L.deck[1];
    struct Case {
        const char* what;
        gfx::Rect got, want;
    };
    // Some of the sums: deck A's wave ends at 676 and the 26-wide zoom column follows after a gap
    // of 4. Three zoom buttons with two gaps of 4 share the wave's height, (143.2 - 8) / 3 =
    // 45.0667. The panel ends at 294.2 + 304.616 = 598.816, the browser pane starts 8 below it and
    // its buttons 6 further down, at 612.816. B's contents start at 962.5 + 8 = 970.5, as its name
    // strip is on the right.
    const Case cases[] = {
        {"A.wave", a.wave, {10, 52, 666, 143.2f}},
        {"A.pads[0]", a.pads[0], {128, 225.2f, 71.875f, 30}},
        {"A.platter", a.platter, {155.442f, 350.2f, 196.616f, 196.616f}},
        {"A.body (D x P)", a.body, {10, 294.2f, 527.5f, 304.616f}},
        {"A.br_demo", a.br_demo, {84, 612.816f, 30, 26}},
        {"A.br_path", a.br_path, {120, 612.816f, 377.5f, 26}},
        // The panel's right-hand column, from hx = 42, py = 294.2.
        {"A.cue_badge", a.cue_badge, {433.5f, 302.2f, 84, 18}},
        {"A.pitch", a.pitch, {488.5f, 376.2f, 28, 148.616f}},
        {"A.tempo_text", a.tempo_text, {469.5f, 528.816f, 66, 18}},
        {"mixer (U)", ui::L.mixer, {547.5f, 294.2f, 405, 575.8f}},
        {"xfader", ui::L.xfader, {597.5f, 830, 305, 30}},
        {"centre (I)", ui::L.centre, {711, 52, 78, 167.2f}},
        {"main_btn (C)", ui::L.main_btn, {489, 8, 255, 30}},
        {"B.wave", b.wave, {794, 52, 666, 143.2f}},
        {"B.zoom_in", b.zoom_in, {1464, 52, 26, 45.0667f}},
        {"B.zoom_label", b.zoom_label, {1464, 101.0667f, 26, 45.0667f}},
        {"B.zoom_out", b.zoom_out, {1464, 150.1333f, 26, 45.0667f}},
        {"B.name_strip", b.name_strip, {1466, 294.2f, 24, 304.616f}},
        {"B.transport[0]", b.transport[0], {970.5f, 554.816f, 62.1628f, 36}},
        {"B.cue_badge", b.cue_badge, {1362, 302.2f, 84, 18}},
        {"B.pitch", b.pitch, {1417, 376.2f, 28, 148.616f}},
        {"B.tempo_text", b.tempo_text, {1398, 528.816f, 66, 18}},
        // SYNC is stored at index 5 but ends the row at hx + D - 40.
        {"B.transport[5]", b.transport[5], {1458 - 62.1628f, 554.816f, 62.1628f, 36}},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(near_rect(c.got, c.want)) << c.what;
    // The radius is half the 196.616 box less 4, so 98.308 - 4 = 94.308. The part that reacts to
    // the pointer is nine tenths of that, 84.877.
    EXPECT_NEAR(a.platter_r, 94.308f, 0.001f);
    EXPECT_NEAR(a.platter_hit, 84.877f, 0.001f);
    EXPECT_NEAR(a.platter_cx, 155.442f + 98.308f, 0.001f);
    EXPECT_NEAR(a.platter_cy, 350.2f + 98.308f, 0.001f);
}

// The right end of the path stays put and only its left end moves. With the button it runs from
// 120 for 377.5, without it from 86 for 411.5, and both end at 497.5.
TEST(Layout, WithoutDemoFolderThePathTakesTheButtonsPlace) {
    DemoFolder none(false);
    lay(1500, 880);
    ASSERT_EQ(ui::g_layout_demo, 0);
    for (int d = 0; d < 2; ++d) {
        const ui::DeckLayout& k = ui::L.deck[d];
        EXPECT_TRUE(near_rect(k.br_demo, {0, 0, 0, 0})) << d;
        EXPECT_NEAR(k.br_path.x, k.pane.x + 76, 0.001f) << d;
        EXPECT_NEAR(k.br_path.w, 411.5f, 0.001f) << d;
    }
    EXPECT_NEAR(ui::L.deck[0].br_path.x, 86, 0.001f);

    // The flag is fixed by the first layout: a demo folder appearing later
    // changes nothing for the run.
    TempDir later;
    std::filesystem::create_directories(later.path + "/usr/share/korvelin/demo");
    // The guard above saved SNAP when it was built, so its destructor undoes this change as well.
    setenv("SNAP", later.path.c_str(), 1);
    lay(1500, 880);
    EXPECT_EQ(ui::g_layout_demo, 0);
    EXPECT_TRUE(near_rect(ui::L.deck[0].br_demo, {0, 0, 0, 0}));
}

// The first half checks a lookup that must succeed. The second compares the flag with what the
// lookup itself reports, so it holds whether or not a demo folder lies beside the program.
TEST(Layout, DemoFlagComesFromTheFirstLayoutsLookup) {
    {
        DemoFolder demo(true);
        lay(1500, 880);
        EXPECT_EQ(ui::g_layout_demo, 1);
    }
    DemoFolder none(false);
    // The guard has just set the flag to 0, which would stop layout() from asking, so it is
    // overwritten with -1.
    ui::g_layout_demo = -1; // ask the lookup itself, with no snap folder
    // Asked under the same environment as the layout() that follows; a change to SNAP between the
    // two could make the answers differ.
    const bool beside = !paths::demo_dir().empty();
    lay(1500, 880);
    EXPECT_EQ(ui::g_layout_demo, beside ? 1 : 0);
    EXPECT_EQ(ui::L.deck[0].br_demo.w > 0, beside);
}

// Whole blocks are reflected about the middle of the window, but their contents are only moved,
// because reading order must not flip. Each group therefore has its own offset, measured from one
// member and applied to the rest.
TEST(Layout, DeckBMirrorsDeckA) {
    DemoFolder demo(true);
    for (float w : {1500.0f, 1920.0f, 2733.0f}) {
        lay(w, 1000);
        SCOPED_TRACE(w);
        const ui::DeckLayout& a = ui::L.deck[0];
        const ui::DeckLayout& b = ui::L.deck[1];
        // The blocks mirror about the middle...
        EXPECT_TRUE(near_rect(b.body, mirror(a.body)));
        EXPECT_TRUE(near_rect(b.pane, mirror(a.pane)));
        EXPECT_TRUE(near_rect(b.name_strip, mirror(a.name_strip)));
        // The wave alone does not mirror: 1500 - 10 - 666 = 824, while B's starts at 794. The wave
        // with its zoom column does, being 666 + 4 + 26 = 696 wide, and 1500 - 10 - 696 = 794. The
        // overview's width serves as that total. The height is a dummy 1 on both sides.
        const gfx::Rect wave_a{a.wave.x, a.wave.y, a.overview.w, 1};
        const gfx::Rect wave_b{b.wave.x, b.wave.y, b.overview.w, 1};
        EXPECT_TRUE(near_rect(wave_b, mirror(wave_a)));
        // From the first loop button to the end of the last shot, as one block. The y of 0 and
        // height of 1 are fillers, so only the horizontal extent is compared.
        const gfx::Rect row_a{a.loop_in.x, 0, a.shots[7].x + a.shots[7].w - a.loop_in.x, 1};
        const gfx::Rect row_b{b.loop_in.x, 0, b.shots[7].x + b.shots[7].w - b.loop_in.x, 1};
        EXPECT_TRUE(near_rect(row_b, mirror(row_a)));
        // The pad row and the shot row must end at the same x, which lets the block above be
        // measured from the shots alone.
        EXPECT_NEAR(a.pads[7].x + a.pads[7].w, a.shots[7].x + a.shots[7].w, 0.01f);
        // ...while inside each block the order stays: B is A moved over.
        const float dw = b.wave.x - a.wave.x;
        const float dr = b.loop_in.x - a.loop_in.x;
        const float dp = b.badge.x - a.badge.x;
        // The 24-wide name strip is on the outer side of each panel, left on A and right on B, so
        // the contents move 24 less than the panel does. At width 1500 that is 952.5 - 24 = 928.5,
        // the distance between the two cue badges (1362 - 433.5).
        EXPECT_NEAR(dp, b.body.x - a.body.x - 24, 0.01f);
        for (auto m : {&ui::DeckLayout::wave, &ui::DeckLayout::overview, &ui::DeckLayout::zoom_in,
                       &ui::DeckLayout::zoom_out, &ui::DeckLayout::zoom_label})
            EXPECT_TRUE(near_rect(b.*m, shifted(a.*m, dw)));
        for (auto m :
             {&ui::DeckLayout::loop_in, &ui::DeckLayout::loop_out, &ui::DeckLayout::loop_edit})
            EXPECT_TRUE(near_rect(b.*m, shifted(a.*m, dr)));
        for (int i = 0; i < 8; ++i) {
            EXPECT_TRUE(near_rect(b.pads[i], shifted(a.pads[i], dr))) << i;
            EXPECT_TRUE(near_rect(b.shots[i], shifted(a.shots[i], dr))) << i;
            // The transport buttons belong to the panel, so they follow the badge's offset and not
            // that of the pad row.
            EXPECT_TRUE(near_rect(b.transport[i], shifted(a.transport[i], dp))) << i;
        }
        for (auto m :
             {&ui::DeckLayout::badge, &ui::DeckLayout::title, &ui::DeckLayout::times,
              &ui::DeckLayout::bpm, &ui::DeckLayout::cue_badge, &ui::DeckLayout::platter,
              &ui::DeckLayout::pitch, &ui::DeckLayout::pitch_range, &ui::DeckLayout::tempo_text})
            EXPECT_TRUE(near_rect(b.*m, shifted(a.*m, dp)));
        // The browser controls follow their pane, which has no name strip and moves by the full
        // pane distance.
        for (auto m :
             {&ui::DeckLayout::br_up, &ui::DeckLayout::br_home, &ui::DeckLayout::br_demo,
              &ui::DeckLayout::br_path, &ui::DeckLayout::br_folder, &ui::DeckLayout::br_columns,
              &ui::DeckLayout::br_list, &ui::DeckLayout::br_scroll})
            EXPECT_TRUE(near_rect(b.*m, shifted(a.*m, b.pane.x - a.pane.x)));
        EXPECT_NEAR(b.platter_cx - a.platter_cx, dp, 0.01f);
        EXPECT_EQ(b.platter_r, a.platter_r);
        // The channel strips mirror exactly, so both meters face the centre.
        const ui::StripLayout& sa = ui::L.strip[0];
        const ui::StripLayout& sb = ui::L.strip[1];
        // Unlike the deck contents, the strips are truly reflected, so mirror() is used here and
        // the left-to-right order does flip.
        for (auto m : {&ui::StripLayout::trim, &ui::StripLayout::high, &ui::StripLayout::mid,
                       &ui::StripLayout::low, &ui::StripLayout::balance, &ui::StripLayout::filter,
                       &ui::StripLayout::cue, &ui::StripLayout::fader, &ui::StripLayout::meter})
            EXPECT_TRUE(near_rect(sb.*m, mirror(sa.*m), 0.01f));
        // On A the meter is right of the fader and on B left of it, the visible result of the
        // reflection.
        EXPECT_LT(sa.fader.x, sa.meter.x);
        EXPECT_GT(sb.fader.x, sb.meter.x);
    }
}

// With height to spare, the band and the panel stop at 230 and 440 and the browser pane takes the
// rest.
TEST(Layout, TallWindowClampsBandAndPanel) {
    DemoFolder demo(true);
    lay(1500, 2000);
    EXPECT_FLOAT_EQ(ui::L.centre.h, 230);
    EXPECT_FLOAT_EQ(ui::L.deck[0].body.h, 440);
    const gfx::Rect& pane = ui::L.deck[0].pane;
    // The panel starts 127 below the centre band's height, as at the design size, where 167.2 +
    // 127 = 294.2. Here it starts at 357 and ends at 797, and after a gap of 8 the pane starts at
    // 805.
    EXPECT_FLOAT_EQ(pane.y, 230 + 127 + 440 + 8);
    EXPECT_FLOAT_EQ(pane.y + pane.h, 1990);
    // With the pane at 805 the list is 2000 - 805 - 74 = 1121 high.
    EXPECT_FLOAT_EQ(ui::L.deck[0].br_list.h, 2000 - pane.y - 74);
    // Knobs stop growing at 0.18 U (strips) and 0.196 U (centre section);
    // at the narrowest mixer both limits bite.
    lay(1100, 2000);
    const float U = ui::L.mixer.w;
    // The limits are fractions of this width: at 380 they are 68.4 for the strip knobs and 74.48
    // for the centre knobs. A wider mixer might leave height as the tighter limit, and the
    // equalities below would not hold.
    ASSERT_FLOAT_EQ(U, 380);
    EXPECT_NEAR(ui::L.strip[0].trim.w, 0.18f * U, 1e-3f);
    EXPECT_NEAR(ui::L.master.w, 0.196f * U, 1e-3f);
    for (int d = 0; d < 2; ++d)
        EXPECT_LE(ui::L.strip[d].trim.w, 0.18f * U + 1e-3f);
    EXPECT_LE(ui::L.master.w, 0.196f * U + 1e-3f);
    EXPECT_LE(ui::L.phones.w, 0.196f * U + 1e-3f);
}

TEST(Layout, EveryRectangleInsideTheWindowOverAGridOfSizes) {
    // The demo button has to exist, since without a demo folder br_demo is all zeros and would
    // fail the size check.
    DemoFolder demo(true);
    const int ws[] = {1100, 1280, 1366, 1600, 1920, 2560, 3000, 3840};
    const int hs[] = {680, 720, 800, 900, 1080, 1200, 1440, 1600, 2160};
    const float tol = 0.01f;
    for (int w : ws)
        for (int h : hs) {
            const ui::View v = ui::view_for(w, h);
            // Rounded up to whole units, so the layout is never smaller than the view. 1366x720
            // has scale 0.8182 and a view width of 1669.56, laid out as 1670.
            lay(std::ceil(v.width), std::ceil(v.height));
            const std::string at = std::to_string(w) + "x" + std::to_string(h);
            for (const auto& [name, r] : all_rects()) {
                // The size is checked apart from the edges because a negative width can pass the
                // edge test: x = 50 with w = -20 has its right end at 30, still inside the window.
                EXPECT_TRUE(r.w > 0 && r.h > 0) << at << " " << name << " " << r.w << "x" << r.h;
                EXPECT_TRUE(r.x >= -tol && r.y >= -tol && r.x + r.w <= ui::W + tol &&
                            r.y + r.h <= ui::H + tol)
                    << at << " " << name << " {" << r.x << ", " << r.y << ", " << r.w << ", " << r.h
                    << "} in " << ui::W << "x" << ui::H;
            }
            for (int d = 0; d < 2; ++d) {
                const ui::DeckLayout& k = ui::L.deck[d];
                EXPECT_GT(k.platter_hit, 0) << at;
                // The drawn record, not just its smaller hit circle, has to stay within its box.
                // At the design size the right rim is at 253.75 + 94.308 = 348.058 and the box
                // ends at 352.058.
                EXPECT_LE(k.platter_cx + k.platter_r, k.platter.x + k.platter.w) << at;
                EXPECT_LE(k.platter_cy + k.platter_r, k.platter.y + k.platter.h) << at;
                // The transport row ends 40 units before the panel's contents do.
                EXPECT_NEAR(k.transport[5].x + k.transport[5].w, k.badge.x + k.body.w - 40, 0.01f)
                    << at;
            }
        }
}

// [SECTION] Hit testing

class HitTest : public ::testing::Test {
  protected:
    // Marker tabs are tested before the controls beneath them, so a tab left in these globals by
    // another test would take points meant for the waveform.
    void SetUp() override {
        ui::g_tabs[0].clear();
        ui::g_tabs[1].clear();
    }
    void TearDown() override {
        ui::g_tabs[0].clear();
        ui::g_tabs[1].clear();
    }
};

// One probe and the full answer expected for it. Deck and index default to 0, which is also what a
// control without a deck, or a miss, has to report.
struct Pt {
    const char* what;
    float x, y;
    ui::Ctl ctl;
    int deck = 0, index = 0;
};

void expect_points(const std::vector<Pt>& pts) {
    for (const Pt& p : pts) {
        const ui::Hit h = ui::hit_test(p.x, p.y);
        // All three parts are compared, so the right control on the wrong deck fails. Ctl is
        // printed as a number because a scoped enum has no stream output of its own.
        EXPECT_TRUE(h.ctl == p.ctl && h.deck == p.deck && h.index == p.index)
            << p.what << " (" << p.x << ", " << p.y << "): got {" << static_cast<int>(h.ctl) << ", "
            << h.deck << ", " << h.index << "}, want {" << static_cast<int>(p.ctl) << ", " << p.deck
            << ", " << p.index << "}";
    }
}

float cx(const gfx::Rect& r) {
    return r.x + r.w / 2;
}
float cy(const gfx::Rect& r) {
    return r.y + r.h / 2;
}

// Most edge rows come in pairs. Left and top edges belong to a rectangle, right and bottom edges
// do not: the wave takes x = 10 but not 676. Thin controls are tested on a grown area: the pitch
// fader reacts 10 units to its left but not 10.5, a channel fader 7.9 but not 8.1.
TEST_F(HitTest, PointTableAtDesignSize) {
    using ui::Ctl;
    DemoFolder demo(true);
    lay(1500, 880);
    const ui::DeckLayout& a = ui::L.deck[0];
    const ui::DeckLayout& b = ui::L.deck[1];
    const ui::StripLayout& sa = ui::L.strip[0];
    const ui::StripLayout& sb = ui::L.strip[1];
    std::vector<Pt> pts = {
        {"wave A", 100, 100, Ctl::Waveform},
        {"first loop pad A", 130, 230, Ctl::Pad, 0, 0},
        {"wave left/top edge", 10, 52, Ctl::Waveform},
        {"wave right edge", a.wave.x + a.wave.w, 100, Ctl::None},
        {"wave bottom edge", 100, a.wave.y + a.wave.h, Ctl::None},
        {"pad 0 right edge", a.pads[0].x + a.pads[0].w, 230, Ctl::None},
        {"pad 1 left edge", a.pads[1].x, 230, Ctl::Pad, 0, 1},
        {"shot 7 B", cx(b.shots[7]), cy(b.shots[7]), Ctl::Shot, 1, 7},
        {"top main", cx(ui::L.main_btn), 20, Ctl::TopMain},
        {"top phones", cx(ui::L.phones_btn), 20, Ctl::TopPhones},
        {"top settings", cx(ui::L.settings_btn), 20, Ctl::TopSettings},
        {"top about", cx(ui::L.about_btn), 20, Ctl::TopAbout},
        {"top language", cx(ui::L.lang_btn), 20, Ctl::TopLanguage},
        {"top bar free space", 300, 20, Ctl::None},
        {"centre column", 750, 100, Ctl::None},
        {"overview B", cx(b.overview), cy(b.overview), Ctl::Overview, 1},
        {"zoom in B", cx(b.zoom_in), cy(b.zoom_in), Ctl::ZoomIn, 1},
        {"zoom label B", cx(b.zoom_label), cy(b.zoom_label), Ctl::ZoomReset, 1},
        {"zoom out B", cx(b.zoom_out), cy(b.zoom_out), Ctl::ZoomOut, 1},
        {"loop in", cx(a.loop_in), cy(a.loop_in), Ctl::LoopIn},
        {"loop out", cx(a.loop_out), cy(a.loop_out), Ctl::LoopOut},
        {"loop edit", cx(a.loop_edit), cy(a.loop_edit), Ctl::LoopEdit},
        {"platter centre", a.platter_cx, a.platter_cy, Ctl::Platter},
        {"platter just outside the record", a.platter_cx + a.platter_hit + 0.5f, a.platter_cy,
         Ctl::None},
        {"pitch range", cx(a.pitch_range), cy(a.pitch_range), Ctl::PitchRange},
        {"pitch 10 left", a.pitch.x - 10, cy(a.pitch), Ctl::PitchFader},
        {"pitch 10.5 left", a.pitch.x - 10.5f, cy(a.pitch), Ctl::None},
        {"pitch below, grown", cx(a.pitch), a.pitch.y + a.pitch.h + 5.9f, Ctl::PitchFader},
        {"title", a.title.x + 150, a.title.y + 5, Ctl::None},
        {"title where the tempo box overlaps it", a.bpm.x + 10, a.bpm.y + 1, Ctl::Bpm},
        {"title just above the tempo box", a.bpm.x + 10, a.bpm.y - 0.5f, Ctl::None},
        {"times", cx(a.times), cy(a.times), Ctl::None},
        {"badge", cx(a.badge), cy(a.badge), Ctl::None},
        {"path text", cx(a.br_path), cy(a.br_path), Ctl::None},
        {"br up", cx(a.br_up), cy(a.br_up), Ctl::BrParent},
        {"br home", cx(a.br_home), cy(a.br_home), Ctl::BrHome},
        {"br demo", cx(a.br_demo), cy(a.br_demo), Ctl::BrDemo},
        {"br demo B", cx(b.br_demo), cy(b.br_demo), Ctl::BrDemo, 1},
        {"br folder", cx(a.br_folder), cy(a.br_folder), Ctl::BrReveal},
        {"br header", cx(a.br_columns), cy(a.br_columns), Ctl::BrHeader},
        {"br list", a.br_list.x + 20, cy(a.br_list), Ctl::BrList},
        {"br scroll", cx(a.br_scroll), cy(a.br_scroll), Ctl::BrScroll},
        {"strip B trim", cx(sb.trim), cy(sb.trim), Ctl::Trim, 1},
        {"strip A high", cx(sa.high), cy(sa.high), Ctl::High},
        {"strip A mid", cx(sa.mid), cy(sa.mid), Ctl::Mid},
        {"strip B low", cx(sb.low), cy(sb.low), Ctl::Low, 1},
        {"strip A balance", cx(sa.balance), cy(sa.balance), Ctl::Balance},
        {"strip B filter", cx(sb.filter), cy(sb.filter), Ctl::Filter, 1},
        {"strip B cue", cx(sb.cue), cy(sb.cue), Ctl::StripCue, 1},
        {"fader A grown left", sa.fader.x - 7.9f, cy(sa.fader), Ctl::Fader},
        {"fader B grown above", cx(sb.fader), sb.fader.y - 7.9f, Ctl::Fader, 1},
        {"fader A 8 left (edge of the grown area)", sa.fader.x - 8.1f, cy(sa.fader), Ctl::None},
        {"master", cx(ui::L.master), cy(ui::L.master), Ctl::Master},
        {"auto gain", cx(ui::L.auto_gain), cy(ui::L.auto_gain), Ctl::AutoGain},
        {"phones", cx(ui::L.phones), cy(ui::L.phones), Ctl::Phones},
        {"cue mix", cx(ui::L.cue_mix), cy(ui::L.cue_mix), Ctl::CueMix},
        {"curve", cx(ui::L.curve), cy(ui::L.curve), Ctl::Curve},
        {"split ears", cx(ui::L.split_ears), cy(ui::L.split_ears), Ctl::SplitEars},
        {"split mix grown", ui::L.split_mix.x - 3.9f, cy(ui::L.split_mix), Ctl::SplitMix},
        {"crossfader", cx(ui::L.xfader), cy(ui::L.xfader), Ctl::Crossfader},
        {"crossfader grown corner", ui::L.xfader.x - 9.9f, ui::L.xfader.y - 7.9f, Ctl::Crossfader},
        {"master meter", cx(ui::L.master_meter), cy(ui::L.master_meter), Ctl::None},
    };
    // This counts on the Ctl values from Cue onwards being in the same order as the transport
    // array. Reordering either one alone breaks the mapping.
    for (int i = 0; i < 8; ++i)
        pts.push_back({"transport B", cx(b.transport[i]), cy(b.transport[i]),
                       static_cast<Ctl>(static_cast<int>(Ctl::Cue) + i), 1});
    expect_points(pts);
}

TEST_F(HitTest, MarkerTabsWinOverTheirDeck) {
    using ui::Ctl;
    DemoFolder demo(true);
    lay(1500, 880);
    const ui::DeckLayout& a = ui::L.deck[0];
    const ui::DeckLayout& b = ui::L.deck[1];
    // An end tab ends at its line, a start tab begins at it.
    ui::g_tabs[0] = {{{300, 52, 20, 14}, 1}, {{400, 52, 20, 14}, 0}, {{682, 52, 20, 14}, 2}};
    // The second field is the index a hit reports, not the tab's place in the vector: the first
    // tab of deck A reports 1. Tabs 1 and 3 are end tabs with lines at their right sides, 320 and
    // 920; tabs 0 and 2 are start tabs with lines at their left sides, 400 and 682.
    ui::g_tabs[1] = {{{900, 52, 20, 14}, 3}};
    // One unit above the wave's bottom, at 194.2, while the tabs end at 66, so a hit here can only
    // come from the line.
    const float low = a.wave.y + a.wave.h - 1; // far below the tabs
    // A line is caught about 5 units to either side: around 320, both 315.1 and 324.9 hit and
    // 325.5 does not. The line at 682 therefore takes x = 684 from the zoom button that starts at
    // 680 but leaves it 690.
    expect_points({
        {"end line, right of it", 324.9f, low, Ctl::Tab, 0, 1},
        {"end line, left of it", 315.1f, low, Ctl::Tab, 0, 1},
        {"beyond the end line", 325.5f, low, Ctl::Waveform},
        {"end line below the waveform", 320, a.wave.y + a.wave.h, Ctl::None},
        {"start line", 395.1f, low, Ctl::Tab, 0, 0},
        {"left of the start line", 394.5f, low, Ctl::Waveform},
        {"tab's grown corner above the waveform", 297.5f, 49.5f, Ctl::Tab, 0, 1},
        {"line over a zoom button", 684, cy(a.zoom_in), Ctl::Tab, 0, 2},
        {"zoom button beside the line", 690, cy(a.zoom_in), Ctl::ZoomIn},
        {"region end B", 917, low, Ctl::Tab, 1, 3},
        {"region end B line", 920, 60, Ctl::Tab, 1, 3},
        {"B's line is tested over B's waveform only", 921, b.wave.y + b.wave.h + 1, Ctl::None},
    });
    // The first tab in vector order wins where two overlap.
    ui::g_tabs[0] = {{{300, 52, 20, 14}, 0}, {{296, 52, 20, 14}, 1}};
    // x = 310 lies in both boxes, 300 to 320 and 296 to 316, so only the order in the vector
    // decides.
    expect_points({{"overlapping tabs", 310, 60, Ctl::Tab, 0, 0}});
}

TEST_F(HitTest, LampBeforePlatter) {
    using ui::Ctl;
    DemoFolder demo(true);
    lay(1500, 880);
    ui::DeckLayout& a = ui::L.deck[0];
    // A record covering the whole box shows the order: the lamp still wins.
    a.platter_hit = a.platter.w;
    const float r = 0.07f * a.platter_r; // 6.6 here
    // Below 4 the minimum lamp size would take over and the positions worked out next would be
    // wrong.
    ASSERT_GT(r, 4);
    // The lamp sits 2 units in from the left and bottom sides of the platter box, which puts its
    // centre 6.6 + 2 = 8.6 from each.
    const float lx = a.platter.x + r + 2, ly = a.platter.y + a.platter.h - r - 2;
    // The reach is the lamp's radius plus 6, here 12.6: the rim probe is 12.5 away and still hits,
    // the next is 12.8 away and falls to the platter.
    expect_points({
        {"lamp centre", lx, ly, Ctl::Lamp},
        {"lamp rim", lx + r + 5.9f, ly, Ctl::Lamp},
        {"beyond the rim", lx + r + 6.2f, ly, Ctl::Platter},
        {"platter centre", a.platter_cx, a.platter_cy, Ctl::Platter},
    });
    // A small platter keeps a 4-unit lamp with a 10-unit reach.
    a.platter_r = 50; // 0.07 r = 3.5
    // With the radius held at 4, the centre is 4 + 2 = 6 in from the sides and the reach is 4 + 6
    // = 10. The last probe lies left of the platter box, so the lamp's reach is not cut off at the
    // box.
    const float sx = a.platter.x + 6, sy = a.platter.y + a.platter.h - 6;
    expect_points({
        {"small lamp reach", sx + 9.9f, sy, Ctl::Lamp},
        {"small lamp, just beyond", sx + 10.1f, sy, Ctl::Platter},
        {"small lamp, other side", sx - 9.9f, sy, Ctl::Lamp},
    });
}

// The grid has 750 by 440 points, 2 units apart, so it cannot step over the 30 by 26 demo button.
TEST_F(HitTest, ScanFindsNoDemoButtonWithoutDemoFolderAndNeverBpmHalf) {
    for (bool with_demo : {true, false}) {
        // Built inside the loop, so each pass starts from a restored environment and its own flag.
        DemoFolder folder(with_demo);
        lay(1500, 880);
        int demo_hits = 0, half_hits = 0;
        for (float y = 0.5f; y < 880; y += 2)
            for (float x = 0.5f; x < 1500; x += 2) {
                const ui::Hit h = ui::hit_test(x, y);
                demo_hits += h.ctl == ui::Ctl::BrDemo;
                half_hits += h.ctl == ui::Ctl::BpmHalf;
            }
        EXPECT_EQ(half_hits, 0);
        if (with_demo)
            EXPECT_GT(demo_hits, 0);
        else
            EXPECT_EQ(demo_hits, 0);
    }
}

TEST_F(HitTest, NothingIsHitBeforeTheFirstLayout) {
    // Other tests may already have laid out the screen, so the start-up state is recreated and
    // then put back. Only EXPECT checks stand in between, so a failing point cannot skip the
    // restore.
    const ui::Layout saved = ui::L;
    const bool laid = ui::g_laid_out;
    ui::L = ui::Layout{};
    ui::g_laid_out = false;
    // Grown zero rectangles (pitch, faders, crossfader, split slider) and the
    // lamp would otherwise catch points near the origin.
    const std::pair<float, float> pts[] = {{0, 0}, {6, -6}, {-5, 3}, {2, 2}, {100, 100}};
    for (auto [x, y] : pts)
        EXPECT_EQ(ui::hit_test(x, y).ctl, ui::Ctl::None) << x << ", " << y;
    ui::L = saved;
    ui::g_laid_out = laid;
}

TEST(UiState, TakeDirtyOnceThenFalse) {
    // Nothing else in this program takes the flag: its first value is the
    // initial one.
    EXPECT_TRUE(ui::take_dirty());
    // Taking the flag also clears it, so one change leads to one redraw however often it is asked
    // for afterwards.
    EXPECT_FALSE(ui::take_dirty());
    EXPECT_FALSE(ui::take_dirty());
    ui::g_dirty = true;
    EXPECT_TRUE(ui::take_dirty());
    EXPECT_FALSE(ui::take_dirty());
    // Asked twice to show that the question itself does not make input pending.
    EXPECT_FALSE(ui::input_pending());
    EXPECT_FALSE(ui::input_pending());
}

// Read before any test runs (constant-initialised, so already set).
const float g_w0 = ui::W, g_h0 = ui::H, g_pk0 = ui::g_pk;
const double g_refresh0 = ui::g_refresh_s;
// Needs a copy from before the tests, since a layout run by an earlier test sets the live flag.
const bool g_laid_out0 = ui::g_laid_out;

TEST(UiState, InitialValues) {
    // The start-up size is not the 1500 by 880 the tests lay out, so the live globals would show
    // whatever size was used last.
    EXPECT_EQ(g_w0, 1560);
    EXPECT_EQ(g_h0, 900);
    EXPECT_EQ(g_pk0, 1.0f);
    EXPECT_EQ(g_refresh0, 0.0);
    EXPECT_FALSE(g_laid_out0);
    // From here on the live globals are read, not start-up copies. A test that changes one of them
    // has to restore it, or this test fails depending on the order of the run.
    EXPECT_EQ(ui::S, nullptr);
    EXPECT_EQ(ui::g_mx, -1);
    EXPECT_EQ(ui::g_drag.ctl, ui::Ctl::None);
    EXPECT_EQ(ui::g_drag.row, -1);
    EXPECT_EQ(ui::g_drag.edge, -1);
    // 0 is the first pad, so the idle value has to be -1.
    EXPECT_EQ(ui::g_drag.pad, -1);
    for (int d = 0; d < 2; ++d) {
        EXPECT_FALSE(ui::g_le[d].on);
        EXPECT_EQ(ui::g_le[d].zoom_s, 4.0);
        EXPECT_EQ(ui::g_sel_in[d], -1);
        EXPECT_EQ(ui::g_sel_out[d], -1);
        EXPECT_EQ(ui::g_edit_pad[d], -1);
        EXPECT_EQ(ui::g_pitch_lock[d], -1);
        EXPECT_EQ(ui::g_pending_pos[d], -1);
    }
}

} // namespace
