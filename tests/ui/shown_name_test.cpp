// File, folder and track names as the interface shows them. Names are bytes
// from the file system: control bytes and invalid UTF-8 must reach neither
// the window title (window lists and terminals print it) nor the text layout
// (Pango warns about invalid UTF-8). The window title shows a playing deck's
// name exactly as its deck panel does, and a base layer full of hostile names
// hands the drawing layer clean text only.
#include "support/clean_text.h"
#include "support/engine_fixture.h"
#include "support/ui_base_env.h"
#include "support/ui_fixture.h"

#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "tracks/track.h"
#include "ui/i18n.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/ui_internal.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

using testsupport::clean_text;
using testsupport::text_in;

namespace {

const std::string R = "\xEF\xBF\xBD"; // U+FFFD
const std::string kReturn = "↵";

// Pango's warnings in this process, counted by a log writer installed once.
int g_pango_warnings = 0;

GLogWriterOutput count_pango(GLogLevelFlags level, const GLogField* fields, gsize n,
                             gpointer user) {
    for (gsize i = 0; i < n; ++i)
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0 &&
            std::strcmp(static_cast<const char*>(fields[i].value), "Pango") == 0)
            ++g_pango_warnings;
    return g_log_writer_default(level, fields, n, user);
}

class ShownNames : public ui_base_env::UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        static const bool writer = (g_log_set_writer_func(count_pango, nullptr, nullptr), true);
        (void)writer;
        ui_base_env::start_library({});
        engine_fx::reset_engine();
        i18n::set_language("en");
        theme::set_dark(true);
    }
    void TearDown() override {
        engine_fx::reset_engine();
        UiTest::TearDown();
    }

    static void put(int d, const std::string& name) {
        auto t = engine_fx::click_track(48000, 10, 120, 0);
        t->path = "/music/" + name + ".wav";
        t->title = name;
        t->state.store(TrackState::Ready);
        engine::install_track(d, t);
    }
};

struct Named {
    std::string name, shown;
};

// Names made to reach a terminal, to break a line, or that are not UTF-8.
const Named kHostile[] = {
    {"esc\x1b]0;pwned\x07\x1b[31mred", "esc" + R + "]0;pwned" + R + R + "[31mred"},
    {"line\nfeed", "line" + kReturn + "feed"},
    {"bad\xFF\xFEname", "bad" + R + R + "name"},
    {"csi\xC2\x9B"
     "2J",
     "csi" + R + "2J"},
    {"del\x7F", "del" + R},
};

} // namespace

TEST(ShownName, ControlBytesAndInvalidUtf8BecomeVisibleMarks) {
    const Named cases[] = {
        {"", ""},
        {"Plain Name (Extended Mix)", "Plain Name (Extended Mix)"},
        // Valid sequences of two, three and four bytes stay, U+00A0 (the first
        // after the C1 controls) and U+10FFFF too.
        {"\xC3\x9C"
         "berlauf \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5",
         "\xC3\x9C"
         "berlauf \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5"},
        {"nb\xC2\xA0sp\xF4\x8F\xBF\xBF", "nb\xC2\xA0sp\xF4\x8F\xBF\xBF"},
        {"cr\r\nlf", "cr" + kReturn + kReturn + "lf"},
        {"tab\there", "tab here"},
        {"\x01\x1F\x7F", R + R + R},
        // C1 controls, first and last.
        {"c1\xC2\x80\xC2\x9F", "c1" + R + R},
        // A sequence cut short, at the end and before ASCII.
        {"cut\xE2\x82", "cut" + R + R},
        {"cut\xE2\x82z", "cut" + R + R + "z"},
        // Overlong forms, a surrogate, beyond U+10FFFF, a lone continuation.
        {"over\xC0\xAF", "over" + R + R},
        {"over\xE0\x80\xAF", "over" + R + R + R},
        {"sur\xED\xA0\x80", "sur" + R + R + R},
        {"big\xF4\x90\x80\x80", "big" + R + R + R + R},
        {"lone\x80", "lone" + R},
    };
    for (const Named& c : cases) {
        const std::string got = ui::shown_name(c.name);
        EXPECT_EQ(got, c.shown) << c.name;
        EXPECT_TRUE(clean_text(got));
    }
    for (const Named& c : kHostile)
        EXPECT_EQ(ui::shown_name(c.name), c.shown) << c.name;
}

TEST_F(ShownNames, WindowTitleShowsTheNameAsTheDeckPanelDoes) {
    for (const Named& c : kHostile) {
        SCOPED_TRACE(c.shown);
        put(0, c.name);
        engine::play(0, true);
        const std::string title = ui::window_title();
        EXPECT_TRUE(clean_text(title));
        EXPECT_EQ(title, c.shown + " — Korvelin");
        const testsupport::Shot s = testsupport::paint_base(1500, 880, 1.0);
        EXPECT_TRUE(text_in(s, c.shown, ui::L.deck[0].title, 2));
        engine::play(0, false);
    }
    // Both decks: deck B's name first.
    put(0, kHostile[0].name);
    put(1, kHostile[2].name);
    engine::play(0, true);
    engine::play(1, true);
    EXPECT_EQ(ui::window_title(), kHostile[2].shown + " — " + kHostile[0].shown + " — Korvelin");
    engine::play(0, false);
    engine::play(1, false);
}

TEST_F(ShownNames, BaseLayerHandsTheDrawingLayerCleanTextOnly) {
    // Hostile names everywhere a name from the disk is painted: both decks,
    // the one-shot pads, the panes' rows and their folder path.
    const std::string dir = "/music/\xFF\x1B[2J";
    for (int d = 0; d < 2; ++d) {
        put(d, kHostile[size_t(d)].name);
        ui::BrowserPane& p = ui::g_br[d];
        p.dir = dir;
        p.ok = true;
        p.entries.push_back({"..", "/music", true});
        for (const Named& n : kHostile)
            p.entries.push_back({n.name + ".wav", dir + "/" + n.name + ".wav", false});
        p.entries.push_back({"sub\xFE\x07", dir + "/sub\xFE\x07", true});
    }
    for (int i = 0; i < 3; ++i)
        engine::shot_load(i, dir + "/" + kHostile[size_t(i)].name + ".wav");
    const int warnings = g_pango_warnings;
    const testsupport::Shot s = testsupport::paint_base(1500, 880, 1.0);
    int names = 0;
    for (const gfx::DrawRecord& r : s.records) {
        if (r.op == gfx::DrawOp::Image)
            continue;
        EXPECT_TRUE(clean_text(r.text));
        names += r.text.find(R) != std::string::npos || r.text.find(kReturn) != std::string::npos;
    }
    // Every one of them drawn, marked: both deck titles, the three pads,
    // both paths and six rows in each pane.
    EXPECT_GE(names, 2 + 3 + 2 + 2 * 6) << s.dump();
    EXPECT_EQ(g_pango_warnings, warnings);
}
