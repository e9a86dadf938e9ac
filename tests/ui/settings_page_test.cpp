// The settings page: every option button stores its value in the Settings
// record, and the values survive a save and a load; the file limit lists
// both panes again under the new limit.
#include "support/ui_overlay_fx.h"

#include "ui/i18n.h"

#include <functional>

namespace {

using overlay_fx::OverlayTest;
using ui::g_ov;
namespace OK = ui::OverlayKind;

// One button press and what it must leave behind. The check takes the record as a parameter and
// captures nothing, so it reads whichever Settings it is handed.
struct Option {
    int32_t id;
    std::function<void(const Settings&)> check;
};

// Files of a pane's listing, folders and ".." left out.
size_t files_of(int deck) {
    size_t n = 0;
    for (const browser::Entry& e : ui::g_br[deck].entries)
        n += e.is_dir ? 0 : 1;
    return n;
}

// Runs in two rounds. The first presses every listed id and saves the values the last press of
// each setting left; the second presses the remaining buttons, saves over that and expects the
// defaults again. A field lost in saving or loading shows in the first round, because the values
// expected there differ from the defaults.
TEST_F(OverlayTest, EveryOptionIsStoredAndSurvivesSaveAndLoad) {
    // Each id moves its setting off the default; the check reads a record.
    // clang-format off
    const std::vector<Option> options = {
        {1010, [](const Settings& s) { EXPECT_EQ(s.bpm_range, 0); }},
        {1012, [](const Settings& s) { EXPECT_EQ(s.bpm_range, 2); }},
        {1021, [](const Settings& s) { EXPECT_EQ(s.xcurve, 1); }},
        {1040, [](const Settings& s) { EXPECT_FALSE(s.auto_gain); }},
        {1070, [](const Settings& s) { EXPECT_FLOAT_EQ(s.zoom_def, 4); }},
        {1071, [](const Settings& s) { EXPECT_FLOAT_EQ(s.zoom_def, 6); }},
        {1073, [](const Settings& s) { EXPECT_FLOAT_EQ(s.zoom_def, 12); }},
        {1074, [](const Settings& s) { EXPECT_FLOAT_EQ(s.zoom_def, 16); }},
        {1061, [](const Settings& s) { EXPECT_EQ(s.theme, "light"); }},
        {1050, [](const Settings& s) { EXPECT_EQ(s.end_warn, 0); }},
        {1051, [](const Settings& s) { EXPECT_EQ(s.end_warn, 30); }},
        {1053, [](const Settings& s) { EXPECT_EQ(s.end_warn, 90); }},
        {1054, [](const Settings& s) { EXPECT_EQ(s.end_warn, 120); }},
        {1092, [](const Settings& s) { EXPECT_EQ(s.max_files, 20000); }},
        {1093, [](const Settings& s) { EXPECT_EQ(s.max_files, 0); }},
        {1103, [](const Settings& s) { EXPECT_EQ(s.scan_batch, 1000); }},
        {1102, [](const Settings& s) { EXPECT_EQ(s.scan_batch, 500); }},
        {1101, [](const Settings& s) { EXPECT_EQ(s.scan_batch, 250); }},
    };
    // clang-format on
    ui::open_overlay(OK::Settings);
    // The order of the list matters: a later id overwrites an earlier one of the same setting.
    // zoom_def goes 4, 6, 12, 16, so 16 is what gets saved, and scan_batch ends at 250 because
    // 1101 comes last.
    for (const Option& o : options) {
        SCOPED_TRACE(o.id);
        // A failed press ends the test, since the check after it would read a value this button
        // never set.
        ASSERT_TRUE(press(o.id));
        // The page is opened once before the loop, so each further press relies on the one before
        // it leaving the page up.
        EXPECT_EQ(g_ov.kind, OK::Settings) << "the page stays open";
        o.check(settings_);
    }
    // The press of 1061 must also switch the active theme, not just store the word in the record.
    EXPECT_FALSE(theme::dark());
    ASSERT_TRUE(settings::save(settings_));
    // Loaded into a record of its own, so the comparisons below see what went through the file and
    // not what is still in settings_.
    const Settings back = settings::load();
    EXPECT_EQ(back.bpm_range, 2);
    EXPECT_EQ(back.xcurve, 1);
    EXPECT_FALSE(back.auto_gain);
    EXPECT_FLOAT_EQ(back.zoom_def, 16);
    EXPECT_EQ(back.theme, "light");
    EXPECT_EQ(back.end_warn, 120);
    EXPECT_EQ(back.max_files, 0);
    EXPECT_EQ(back.scan_batch, 250);

    // The remaining buttons of each row, back towards the defaults.
    for (int32_t id : {1011, 1020, 1041, 1072, 1060, 1052, 1091, 1100})
        ASSERT_TRUE(press(id)) << id;
    ASSERT_TRUE(settings::save(settings_));
    const Settings def = settings::load();
    // Comparing with a default-constructed record avoids repeating the defaults here, but the ids
    // pressed above must be the default buttons. A changed default needs a changed id in that
    // list.
    const Settings fresh;
    EXPECT_EQ(def.bpm_range, fresh.bpm_range);
    EXPECT_EQ(def.xcurve, fresh.xcurve);
    EXPECT_EQ(def.auto_gain, fresh.auto_gain);
    EXPECT_FLOAT_EQ(def.zoom_def, fresh.zoom_def);
    EXPECT_EQ(def.theme, fresh.theme);
    EXPECT_EQ(def.end_warn, fresh.end_warn);
    EXPECT_EQ(def.max_files, fresh.max_files);
    EXPECT_EQ(def.scan_batch, fresh.scan_batch);
    EXPECT_TRUE(theme::dark());
}

TEST_F(OverlayTest, LabelsAndAStoredValueNoButtonOffers) {
    settings_.end_warn = 45; // the file accepts more than the page offers
    i18n::set_language("auto");
    ui::open_overlay(OK::Settings);
    testsupport::Shot s = testsupport::paint_overlay(1500, 880);
    for (const char* label : {"70 \u2013 140", "4 s", "16 s", "30 s", "120 s", "1000", "20000"})
        EXPECT_TRUE(s.find(label)) << label;
    // Worded labels are looked up through i18n::T because "auto" does not fix a language here; the
    // labels above are numbers and units and can be written out.
    EXPECT_TRUE(s.find(i18n::T("set.all")));
    // Both rows use the same word, so a plain find would pass with one of them missing.
    EXPECT_GE(s.find_all(i18n::T("cue.off")).size(), 2u) << "auto gain off and no end warning";
    EXPECT_TRUE(s.find(i18n::T("lang.system"))) << "the language button of \"auto\"";
    settings_.language = "fr";
    i18n::set_language("fr");
    ui::open_overlay(OK::Settings);
    s = testsupport::paint_overlay(1500, 880);
    EXPECT_TRUE(s.find("Fran\u00e7ais"));
    // The language is shared by the whole process, so it is put back for whatever runs next.
    i18n::set_language("en");
}

TEST_F(OverlayTest, TheFileLimitListsBothPanesAgain) {
    const std::string folder = dir_.path + "/music";
    ::mkdir(folder.c_str(), 0700);
    // 1500 files are 500 more than the limit of 1000 set below. The zero-padded numbers make name
    // order equal number order, which puts t0010 well inside the first 1000.
    for (int i = 0; i < 1500; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/t%04d.wav", i);
        foundation_fs::write_file(folder + name, "");
    }
    settings_.max_files = 1000;
    // Only the left pane gets a file to select. Its sel must be valid before the press, or the -1
    // expected later would prove nothing.
    ui::br_open(0, folder, folder + "/t0010.wav");
    ui::br_open(1, folder, "");
    ASSERT_EQ(files_of(0), 1000u);
    ASSERT_EQ(ui::g_br[0].more, 500u);
    ASSERT_GE(ui::g_br[0].sel, 0);

    ui::open_overlay(OK::Settings);
    // This button stores 0, which stands for no limit: all 1500 files are listed and more drops
    // from 500 to 0.
    ASSERT_TRUE(press(1093)); // all
    for (int d = 0; d < 2; ++d) {
        EXPECT_EQ(files_of(d), 1500u) << d;
        EXPECT_EQ(ui::g_br[d].more, 0u);
        EXPECT_EQ(ui::g_br[d].sel, -1) << "nothing selected after the new listing";
        EXPECT_EQ(ui::g_br[d].dir, folder);
    }
    ASSERT_TRUE(press(1090)); // 1000
    EXPECT_EQ(files_of(1), 1000u);
    ASSERT_TRUE(press(1090)); // pressed again: listed again
    EXPECT_EQ(files_of(0), 1000u);
    EXPECT_EQ(ui::g_br[1].more, 500u);
}

} // namespace
