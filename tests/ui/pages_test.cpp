// The language picker, the about page and the licences page: the grid's
// shape, a chosen language reaching every text, the licences button sized
// from its own text, which licence rows take presses as the list scrolls,
// and the list naming what the program really links, with the full texts
// shipped beside the program.
#include "support/ui_overlay_fx.h"

#include "ui/data/licenses_data.h"

#include <unistd.h>

#include <fstream>

namespace {

using overlay_fx::OverlayTest;
using ui::g_ov;
namespace OK = ui::OverlayKind;

TEST_F(OverlayTest, LanguageGridOfThreeColumnsOf28Rows) {
    ASSERT_EQ(i18n::languages().size(), 83u);
    ui::open_overlay(OK::Language);
    paint(1500, 880);
    gfx::Rect c0, c1, c27, c28, c83;
    ASSERT_TRUE(rect_of(0, &c0));
    ASSERT_TRUE(rect_of(1, &c1));
    ASSERT_TRUE(rect_of(27, &c27));
    ASSERT_TRUE(rect_of(28, &c28));
    ASSERT_TRUE(rect_of(83, &c83));
    gfx::Rect none;
    EXPECT_FALSE(rect_of(84, &none));
    EXPECT_EQ(c1.x, c0.x);
    EXPECT_FLOAT_EQ(c1.y, c0.y + 26) << "the first language lies below the system cell";
    EXPECT_FLOAT_EQ(c27.y, c0.y + 27 * 26);
    EXPECT_FLOAT_EQ(c28.y, c0.y) << "cell 28 starts the second column";
    EXPECT_GT(c28.x, c0.x);
    EXPECT_FLOAT_EQ(c83.x - c28.x, c28.x - c0.x) << "three columns";
    EXPECT_FLOAT_EQ(c83.y, c0.y + 27 * 26);
    EXPECT_LE(g_ov.panel.x + g_ov.panel.w, 1500 - 10 + 0.01f);

    // A low window: six rows a column, never wider than the window.
    ui::open_overlay(OK::Language);
    paint(1100, 280);
    ASSERT_TRUE(rect_of(6, &c1));
    ASSERT_TRUE(rect_of(0, &c0));
    EXPECT_FLOAT_EQ(c1.y, c0.y) << "cell 6 tops the second column";
    EXPECT_LE(g_ov.panel.w, 1100 - 20 + 0.01f);
}

TEST_F(OverlayTest, AChosenLanguageReachesEveryText) {
    settings_.language = "auto";
    i18n::set_language("auto");
    ui::open_overlay(OK::Language);
    int cell = -1;
    for (size_t i = 0; i < i18n::languages().size(); ++i)
        if (i18n::languages()[i].code == "de")
            cell = int(i) + 1;
    ASSERT_GT(cell, 0);
    paint();
    ui::g_dirty = false;
    ASSERT_TRUE(press(cell));
    EXPECT_EQ(g_ov.kind, OK::None);
    EXPECT_TRUE(ui::g_dirty) << "the layers repaint";
    EXPECT_EQ(settings_.language, "de");
    bool saved = false; // in the background
    for (int i = 0; i < 200 && !saved; ++i, ::usleep(10000))
        saved = settings::load().language == "de";
    EXPECT_TRUE(saved);

    // The settings page in German: each of its texts from the German table.
    ui::open_overlay(OK::Settings);
    testsupport::Shot s = testsupport::paint_overlay(1500, 880);
    for (const char* key :
         {"set.title", "set.theme", "set.curve", "set.zoom", "set.endwarn", "set.maxfiles",
          "set.scanbatch", "set.language", "dlg.close", "sys.open", "set.dark", "set.all"})
        EXPECT_TRUE(s.find(i18n::T(key))) << key;
    EXPECT_TRUE(s.find("Deutsch"));
    EXPECT_EQ(std::string(i18n::T("dlg.close")), "Schlie\u00dfen");
    for (const gfx::DrawRecord& r : s.records) {
        if (r.op != gfx::DrawOp::Image) {
            EXPECT_EQ(r.lang, "de") << r.text;
        }
    }
    i18n::set_language("en");
}

TEST_F(OverlayTest, LicencesButtonSizedFromItsOwnText) {
    // A language whose label and button text differ in width.
    for (const char* lang : {"en", "de", "ja"}) {
        i18n::set_language(lang);
        ui::open_overlay(OK::About);
        paint();
        gfx::Rect b;
        ASSERT_TRUE(rect_of(1004, &b));
        EXPECT_FLOAT_EQ(b.w, gfx::text_width(i18n::T("lic.show"), 12, true) + 30) << lang;
    }
    i18n::set_language("en");
}

TEST_F(OverlayTest, HalfVisibleLicenceRowTakesPressesAScrolledOutRowDoesNot) {
    ui::open_overlay(OK::Licenses);
    paint(1500, 880);
    // The list's clip ends 80 units above the panel's bottom (640 high).
    const float bottom = (880 - 640) / 2.0f + 640 - 80;
    // Row j's top at scroll 0, read after scrolling it into view.
    const int j = licenses_data::kCount - 4;
    g_ov.scroll = g_ov.scroll_max;
    paint(1500, 880);
    gfx::Rect r;
    ASSERT_TRUE(rect_of(2000 + j, &r));
    const float top0 = r.y + g_ov.scroll;

    g_ov.scroll = top0 - (bottom - 10); // half of row j shows
    paint(1500, 880);
    ASSERT_TRUE(rect_of(2000 + j, &r));
    EXPECT_FALSE(rect_of(2000 + j + 1, &r)) << "wholly below the clip";
    ui::overlay_click(r.x + 4, bottom - 5);
    EXPECT_TRUE(logged("Test run: not opened: " + std::string(licenses_data::kEntries[j].link)));
    ui::overlay_click(r.x + 4, bottom + 22 + 10); // where row j + 1 lies, under the clip
    EXPECT_FALSE(
        logged("Test run: not opened: " + std::string(licenses_data::kEntries[j + 1].link)));
    EXPECT_EQ(g_ov.kind, OK::Licenses);
}

TEST(Licences, TheListNamesWhatTheProcessLinks) {
    // Libraries mapped into this process (it links what the program links)
    // and the row that must name each.
    std::ifstream maps("/proc/self/maps");
    std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    // clang-format off
    const std::pair<const char*, const char*> kLinked[] = {
        {"libsndfile.so",  "libsndfile"}, {"libmpg123.so", "mpg123"},
        {"libsodium.so",   "libsodium"},  {"libSDL2-2.0.so", "SDL2"},
        {"libpulse.so",    "PulseAudio"}, {"libasound.so", "ALSA"},
        {"libcairo.so",    "Cairo"},      {"libpango-1.0.so", "Pango"},
        {"libglib-2.0.so", "GLib"},       {"libharfbuzz.so", "HarfBuzz"},
        {"libfreetype.so", "FreeType"},   {"libfontconfig.so", "Fontconfig"},
    };
    // clang-format on
    auto row_named = [](const std::string& part) {
        for (int i = 0; i < licenses_data::kCount; ++i)
            if (std::string(licenses_data::kEntries[i].name).find(part) != std::string::npos)
                return i;
        return -1;
    };
    for (const auto& [lib, row] : kLinked) {
        EXPECT_NE(all.find(lib), std::string::npos) << lib << " is not linked any more";
        EXPECT_GE(row_named(row), 0) << row;
    }
    for (const char* part : {"DejaVu", "Noto", "Demo tracks"})
        EXPECT_GE(row_named(part), 0) << part;
    for (const char* gone : {"dr_wav", "Monocypher"})
        EXPECT_LT(row_named(gone), 0) << gone << " is not part of the program";
    int group = 0;
    for (int i = 0; i < licenses_data::kCount; ++i) {
        const licenses_data::Entry& e = licenses_data::kEntries[i];
        EXPECT_GE(e.group, group) << "ordered by group: " << e.name;
        group = e.group;
        EXPECT_EQ(std::string(e.link).rfind("http", 0), 0u) << e.name;
        EXPECT_LT(2000 + i, 2100);
    }
}

TEST_F(OverlayTest, FullTextsShippedBesideTheProgramAndOpenedByTheButton) {
    std::string bin = KRVL_BINARY;
    const std::string shipped = bin.substr(0, bin.rfind('/')) + "/" + licenses_data::kTextFile;
    const std::string text = foundation_fs::read_file(shipped);
    for (const char* part :
         {"libsndfile", "libsodium", "GNU LESSER GENERAL PUBLIC LICENSE", "Demo tracks"})
        EXPECT_NE(text.find(part), std::string::npos) << part;

    // Beside this test program: absent, then linked in.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    std::string exe(self, size_t(n));
    const std::string beside = exe.substr(0, exe.rfind('/')) + "/" + licenses_data::kTextFile;
    ::unlink(beside.c_str());
    ui::open_overlay(OK::Licenses);
    ASSERT_TRUE(press(1013));
    EXPECT_TRUE(logged("Licence texts not found beside the program"));
    ASSERT_EQ(::symlink(shipped.c_str(), beside.c_str()), 0);
    ASSERT_TRUE(press(1013));
    ::unlink(beside.c_str());
    EXPECT_TRUE(logged("Test run: not opened: file://" + beside)) << beside;
    EXPECT_EQ(g_ov.kind, OK::Licenses);
}

} // namespace
