// The shell's functions in-process: key table and modifiers, the default and
// saved window geometry, frame pacing and the period it paces to, the
// renderer set-up on SDL's software renderer with its straight-alpha
// fallback, the frame-time statistics, the composition's rounding and cache
// keys, the configuration-folder migration and the instance lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_sdl_internal.h"
#include "foundation/logger.h"
#include "support/foundation_fs.h"
#include "support/shell_window.h"

namespace {

int count_log(const std::string& text) {
    int n = 0;
    for (const auto& l : logger::tail(500))
        n += l.find(text) != std::string::npos;
    return n;
}

} // namespace

TEST(ShellKeys, TableModifiersAndRepeats) {
    struct Case {
        int sym, key;
    };
    const Case cases[] = {
        {SDLK_a, 'a'},        {SDLK_z, 'z'},         {SDLK_0, '0'},      {SDLK_9, '9'},
        {SDLK_SPACE, ' '},    {SDLK_PLUS, '+'},      {SDLK_MINUS, '-'},  {SDLK_EQUALS, '='},
        {SDLK_KP_PLUS, '+'},  {SDLK_KP_MINUS, '-'},  {SDLK_ESCAPE, 256}, {SDLK_RETURN, 257},
        {SDLK_KP_ENTER, 257}, {SDLK_BACKSPACE, 258}, {SDLK_DELETE, 259}, {SDLK_TAB, 260},
        {SDLK_HOME, 261},     {SDLK_END, 262},       {SDLK_LEFT, 263},   {SDLK_RIGHT, 264},
        {SDLK_UP, 265},       {SDLK_DOWN, 266},      {SDLK_PAGEUP, 267}, {SDLK_PAGEDOWN, 268},
        {SDLK_F1, 269},       {SDLK_F12, 280},       {SDLK_INSERT, 281}, {SDLK_APPLICATION, 282},
        {SDLK_MENU, 282},     {SDLK_KP_5, 0},        {SDLK_LSHIFT, 0},   {SDLK_CAPSLOCK, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::map_key(c.sym), c.key) << c.sym;

    EXPECT_EQ(shell::mods_of(KMOD_LSHIFT), ui::Mod::Shift);
    EXPECT_EQ(shell::mods_of(KMOD_RCTRL), ui::Mod::Ctrl);
    EXPECT_EQ(shell::mods_of(KMOD_LCTRL | KMOD_RSHIFT), ui::Mod::Ctrl | ui::Mod::Shift);
    EXPECT_EQ(shell::mods_of(KMOD_LALT), ui::Mod::Alt);
    EXPECT_EQ(shell::mods_of(KMOD_RALT), 0) << "right Alt does not count";

    // Held keys: navigation, deleting and zoom repeat; letters and the rest
    // pass once; an unknown key never.
    for (int code : {266, 261, 268, 258, 259, int('+'), int('-'), int('=')})
        EXPECT_TRUE(shell::key_passes(code, 1)) << code;
    for (int code : {int('a'), int(' '), int('5'), 256, 257, 260, 269, 281})
        EXPECT_FALSE(shell::key_passes(code, 1)) << code;
    EXPECT_TRUE(shell::key_passes('a', 0));
    EXPECT_FALSE(shell::key_passes(0, 0));
}

namespace {

std::vector<SDL_Rect> g_areas;
bool areas(int i, SDL_Rect* r) {
    if (i < 0 || size_t(i) >= g_areas.size() || g_areas[size_t(i)].w == 0)
        return false;
    *r = g_areas[size_t(i)];
    return true;
}

} // namespace

TEST(ShellWindow, DefaultAndSavedGeometry) {
    struct Case {
        std::vector<SDL_Rect> displays;
        int32_t x, y, w, h;
        shell::Geometry want;
    };
    const Case cases[] = {
        {{{0, 0, 1920, 1080}}, -1, -1, 0, 0, {269, 119, 1382, 842, false}},
        {{{0, 0, 1280, 720}}, -1, -1, 0, 0, {160, 60, 960, 600, false}},
        {{{0, 0, 1024, 768}}, -1, -1, 0, 0, {32, 84, 960, 600, false}},
        // Saved size of 800 x 500 is used; one pixel less is not.
        {{{0, 0, 1920, 1080}}, 100, 50, 800, 500, {100, 50, 800, 500, true}},
        {{{0, 0, 1920, 1080}}, 100, 50, 799, 500, {269, 119, 1382, 842, false}},
        {{{0, 0, 1920, 1080}}, 100, 50, 800, 499, {269, 119, 1382, 842, false}},
        // On the second display; clamped to its area.
        {{{0, 0, 1920, 1080}, {1920, 0, 1280, 720}},
         2000,
         10,
         1500,
         900,
         {2000, 10, 1280, 720, true}},
        // No display takes it: the size clamped to display 0, default place.
        {{{0, 0, 1920, 1080}}, 5000, 5000, 2500, 900, {269, 119, 1920, 900, false}},
        // A saved top edge up to 10 pixels above a display's area still
        // counts as on it; 11 pixels above does not.
        {{{0, 0, 1920, 1080}}, 100, -1, 1200, 700, {100, -1, 1200, 700, true}},
        {{{0, 0, 1920, 1080}}, 100, -10, 1200, 700, {100, -10, 1200, 700, true}},
        {{{0, 0, 1920, 1080}}, 100, -11, 1200, 700, {269, 119, 1200, 700, false}},
        // The same band above a display that does not start at the top.
        {{{0, 0, 1920, 1080}, {1920, 200, 1280, 720}},
         2000,
         190,
         1200,
         700,
         {2000, 190, 1200, 700, true}},
        {{{0, 0, 1920, 1080}, {1920, 200, 1280, 720}},
         2000,
         189,
         1200,
         700,
         {269, 119, 1200, 700, false}},
        // No saved position: the saved size at the default position.
        {{{0, 0, 1920, 1080}}, -1, 300, 1200, 700, {269, 119, 1200, 700, false}},
        // A first display that cannot be read: 1600 x 900 is assumed.
        {{{0, 0, 0, 0}}, -1, -1, 0, 0, {224, 99, 1152, 702, false}},
    };
    for (const auto& c : cases) {
        g_areas = c.displays;
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.w) +
                     "x" + std::to_string(c.h) + " on " + std::to_string(c.displays.size()));
        const shell::Geometry g =
            shell::initial_geometry(c.x, c.y, c.w, c.h, int(c.displays.size()), areas);
        EXPECT_EQ(g.x, c.want.x);
        EXPECT_EQ(g.y, c.want.y);
        EXPECT_EQ(g.w, c.want.w);
        EXPECT_EQ(g.h, c.want.h);
        EXPECT_EQ(g.want_pos, c.want.want_pos);
    }
}

TEST(ShellWindow, PacingKeepsTheDisplayPeriodFromFrameStartToFrameStart) {
    const double period = 1000.0 / 60.0;
    shell::Pacer p;
    EXPECT_EQ(shell::pace(p, 1000.0, period), 0.0) << "the first frame does not wait";
    // Frames whose work takes 5 ms wait out the rest of each period, so the
    // starts stay one period apart instead of period + work.
    double now = 1005.0;
    for (int i = 1; i <= 100; ++i) {
        const double rest = shell::pace(p, now, period);
        EXPECT_NEAR(now + rest, 1000.0 + i * period, 1e-6) << i;
        now = now + rest + 5.0;
    }
    // Late by less than a period: no wait, the deadline keeps its rhythm.
    const double due = p.due_ms;
    EXPECT_EQ(shell::pace(p, due + 4.0, period), 0.0);
    EXPECT_NEAR(p.due_ms, due + period, 1e-6);
    // A whole period behind: the rhythm starts again from now.
    EXPECT_EQ(shell::pace(p, p.due_ms + 50.0, period), 0.0);
    const double restart = p.due_ms;
    EXPECT_NEAR(shell::pace(p, restart - period + 1.0, period), period - 1.0, 1e-6);
    // No period (a display that waits for itself): never a sleep.
    EXPECT_EQ(shell::pace(p, 0.0, 0.0), 0.0);
}

TEST(ShellWindow, VsyncThatDoesNotWaitIsFound) {
    const double period = 1000.0 / 60.0;
    int fast = 0;
    // A present that waits: frames one period apart, now and then one faster.
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(shell::present_waits(&fast, i % 5 ? period : 3.0, period));
    // Jitter around the period is no sign either.
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(shell::present_waits(&fast, period + (i % 2 ? 1.5 : -1.5), period));
    // One that returns at once: found on the eighth fast frame in a row,
    // also when the frame's own work takes most of a period.
    for (double work : {1.5, 12.0}) {
        fast = 0;
        for (int i = 1; i < 8; ++i)
            EXPECT_TRUE(shell::present_waits(&fast, work, period)) << i;
        EXPECT_FALSE(shell::present_waits(&fast, work, period)) << work;
    }
}

TEST(ShellWindow, FramePeriodFollowsInputFocus) {
    const double p60 = 1000.0 / 60.0, p144 = 1000.0 / 144.0;
    constexpr uint32_t kKeys = SDL_WINDOW_INPUT_FOCUS, kMouse = SDL_WINDOW_MOUSE_FOCUS;
    struct Case {
        uint32_t flags;
        bool vsync_waits;
        double display, want;
    };
    const Case cases[] = {
        // Focused, the pointer inside or outside: the display's rate, or
        // none when presenting waits for it.
        {kKeys | kMouse, true, p60, 0.0},
        {kKeys, true, p60, 0.0},
        {kKeys | kMouse, false, p60, p60},
        {kKeys, false, p60, p60},
        {kKeys, false, p144, p144},
        // Not focused: 33 ms, also with the pointer over the window.
        {kMouse, true, p60, 33.0},
        {kMouse, false, p60, 33.0},
        {0, false, p144, 33.0},
        {SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE, true, p60, 33.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(shell::frame_period(c.flags, c.vsync_waits, c.display), c.want)
            << std::hex << c.flags << " vsync " << c.vsync_waits;
}

TEST(ShellRender, UnpremultiplyRestoresStraightAlpha) {
    uint32_t px[4] = {0x80400000, 0x00000000, 0xFF123456, 0x40404040};
    shell::unpremultiply(px, 2, 2, 8);
    EXPECT_EQ(px[0], 0x80800000u);
    EXPECT_EQ(px[1], 0x00000000u);
    EXPECT_EQ(px[2], 0xFF123456u);
    EXPECT_EQ(px[3], 0x40FFFFFFu);
}

namespace {

// SDL's offscreen video with a window and whatever renderer create_renderer
// makes of it (the software renderer: there is no GL there).
struct OffscreenWindow {
    OffscreenWindow() {
        ok = testsupport::start_offscreen_video() && testsupport::open_shell_window(320, 200);
    }
    ~OffscreenWindow() {
        testsupport::close_shell_window();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    bool ok = false;
};

} // namespace

TEST(ShellRender, SoftwareRendererReportAndTranslucentLayer) {
    OffscreenWindow w;
    ASSERT_TRUE(w.ok);
    // (SDL 2.26 simulates vsync for its software renderer, so the VSync line
    // may say either.)
    EXPECT_EQ(count_log("VSync: "), 1);
    EXPECT_EQ(count_log("(software!)"), 1);
    EXPECT_EQ(count_log("OpenGL:"), 0);
    EXPECT_EQ(count_log("renderer software software, max texture"), 1);
    EXPECT_EQ(count_log("Renderers available: "), 1);
    // The software renderer refuses the premultiplied mode: straight alpha,
    // said once per run, also after a second renderer is made.
    EXPECT_TRUE(shell::g_straight);
    EXPECT_EQ(shell::g_premul, SDL_BLENDMODE_BLEND);
    SDL_Window* first = shell::g_win;
    shell::g_win = SDL_CreateWindow("u", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
    SDL_Renderer* again = shell::create_renderer();
    EXPECT_NE(again, nullptr);
    if (again)
        SDL_DestroyRenderer(again);
    SDL_DestroyWindow(shell::g_win);
    shell::g_win = first;
    EXPECT_EQ(count_log("pictures are converted to straight alpha"), 1);

    // A half-transparent red overlay over blue must blend to half red, half
    // blue, not to a darkened red from multiplying the alpha twice.
    shell::g_k = 1.0;
    shell::layer_size(shell::g_over, 320, 200, false);
    ASSERT_NE(shell::g_over.texture, nullptr);
    cairo_t* cr = cairo_create(shell::g_over.surface);
    cairo_set_source_rgba(cr, 1, 0, 0, 0.5);
    cairo_paint(cr);
    cairo_destroy(cr);
    ASSERT_TRUE(shell::upload(shell::g_over.texture, shell::g_over.surface));
    SDL_SetRenderDrawColor(shell::g_ren, 0, 0, 255, 255);
    SDL_RenderClear(shell::g_ren);
    SDL_RenderCopy(shell::g_ren, shell::g_over.texture, nullptr, nullptr);
    uint32_t px = 0;
    const SDL_Rect one{10, 10, 1, 1};
    ASSERT_EQ(SDL_RenderReadPixels(shell::g_ren, &one, SDL_PIXELFORMAT_ARGB8888, &px, 4), 0);
    EXPECT_NEAR(int((px >> 16) & 255), 128, 3);
    EXPECT_NEAR(int(px & 255), 127, 3);
}

TEST(ShellRender, FrameTimeLinesEvery120FramesOfEachKind) {
    const uint64_t t0 = SDL_GetPerformanceCounter();
    shell::g_paint_t0 = t0;
    for (int i = 0; i < 119; ++i)
        shell::perf_note(false, t0);
    EXPECT_EQ(count_log("Frame time GPU only"), 0);
    shell::perf_note(false, t0);
    EXPECT_EQ(count_log("Frame time GPU only"), 1);
    EXPECT_EQ(count_log("(120 frames)"), 1);
    for (int i = 0; i < 120; ++i)
        shell::perf_note(true, t0);
    EXPECT_EQ(count_log("Frame time with Cairo"), 1);
    for (int i = 0; i < 120; ++i)
        shell::perf_note(false, t0);
    EXPECT_EQ(count_log("(240 frames)"), 1);
    EXPECT_EQ(shell::g_perf_n[0], 240);
    EXPECT_GE(shell::g_perf_max[0], shell::g_perf_sum[0] / 240);
}

TEST(ShellCompose, DevicePixelsAndCacheKeys) {
    shell::g_k = 1.0;
    const SDL_Rect r = shell::dev(gfx::Rect{10.1f, 0, 0.2f, 5});
    EXPECT_EQ(r.x, 10);
    EXPECT_EQ(r.w, 1);
    // Touching rectangles touch in pixels at a fractional scale.
    shell::g_k = 1.25;
    const SDL_Rect a = shell::dev(gfx::Rect{0, 0, 10.3f, 4}),
                   b = shell::dev(gfx::Rect{10.3f, 0, 7, 4});
    EXPECT_EQ(a.x + a.w, b.x);
    EXPECT_EQ(shell::sprite_key(1, 180, 180, true, 1.5, 0), "sprite-1-180.0x180.0-1-1.5000-0");
    EXPECT_EQ(shell::glyph_key("7", true, 14.25f, 20, false, 2.0, 13.37f),
              "g-7-1-14.2x20.0-0-2.0000-133");
    shell::g_k = 1.0;
}

TEST(ShellStartup, MigrationOfTheOldConfigurationFolder) {
    foundation_fs::TempDir t;
    const std::string base = t.path + "/cfg";
    ::mkdir(base.c_str(), 0700);
    setenv("XDG_CONFIG_HOME", base.c_str(), 1);
    // Only the old folder: moved with what it holds.
    ::mkdir((base + "/Korvelyn").c_str(), 0700);
    foundation_fs::write_file(base + "/Korvelyn/settings.dat", "x");
    shell::migrate_config();
    EXPECT_TRUE(foundation_fs::exists(base + "/Korvelin/settings.dat"));
    EXPECT_FALSE(foundation_fs::exists(base + "/Korvelyn"));
    // Both: neither is touched.
    ::mkdir((base + "/Korvelyn").c_str(), 0700);
    shell::migrate_config();
    EXPECT_TRUE(foundation_fs::exists(base + "/Korvelyn"));
    EXPECT_TRUE(foundation_fs::exists(base + "/Korvelin/settings.dat"));
    // An empty XDG_CONFIG_HOME: the home folder's .config.
    setenv("XDG_CONFIG_HOME", "", 1);
    const std::string home = t.path + "/home";
    ::mkdir(home.c_str(), 0700);
    ::mkdir((home + "/.config").c_str(), 0700);
    ::mkdir((home + "/.config/Korvelyn").c_str(), 0700);
    const char* old_home = std::getenv("HOME");
    const std::string saved_home = old_home ? old_home : "";
    setenv("HOME", home.c_str(), 1);
    shell::migrate_config();
    EXPECT_TRUE(foundation_fs::exists(home + "/.config/Korvelin"));
    // A move that fails (a dangling link in the new name's place) is a warning.
    ::mkdir((home + "/.config/Korvelyn").c_str(), 0700);
    ::rmdir((home + "/.config/Korvelin").c_str());
    ASSERT_EQ(::symlink("/nonexistent/target", (home + "/.config/Korvelin").c_str()), 0);
    const int before = count_log("Cannot move the old configuration folder");
    shell::migrate_config();
    EXPECT_EQ(count_log("Cannot move the old configuration folder"), before + 1);
    setenv("HOME", saved_home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
}

TEST(ShellStartup, InstanceLockTakesTheFirstFreeNumber) {
    foundation_fs::TempDir t;
    // Each lock stays held by this process (the descriptors stay open), so
    // the next call takes the next number, up to eight.
    EXPECT_EQ(shell::instance_lock(t.path), "Korvelin");
    EXPECT_EQ(shell::instance_lock(t.path), "Korvelin-2");
    EXPECT_EQ(shell::instance_lock(t.path), "Korvelin-3");
    for (int n = 4; n <= 8; ++n)
        EXPECT_EQ(shell::instance_lock(t.path), "Korvelin-" + std::to_string(n));
    EXPECT_EQ(shell::instance_lock(t.path), "Korvelin-x");
    EXPECT_EQ(shell::instance_lock("/nonexistent/folder"), "Korvelin-x");
}
