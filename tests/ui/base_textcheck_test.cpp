// The base layer painted with two ready tracks in all 83 languages at
// 1500 x 880 and 1500 x 927 under the text-layout check, once with both panes
// sorted by name and once by tempo and rating (bold label and sort arrow in
// the cell) with the cut curve: no text sticks out of its box (no CLIP line),
// and the fixed-width labels - the browser's column headers, the crossfader
// curve button and the main-output button - fit without being shortened.
#include "support/engine_fixture.h"
#include "support/textcheck_log.h"
#include "support/ui_base_env.h"
#include "support/ui_fixture.h"

#include "engine/engine.h"
#include "ui/i18n.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/ui_internal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string g_log = testsupport::make_textcheck_log("krvl-basecheck");

const std::string kDir = "/music/Sets";

class BaseTextCheck : public ui_base_env::UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        ui_base_env::start_library(
            {{kDir + "/groove.wav", 200, 120}, {kDir + "/other.mp3", 61, 64}});
        engine_fx::reset_engine();
        theme::set_dark(true);
        for (int d = 0; d < 2; ++d) {
            ui::BrowserPane& p = ui::g_br[d];
            p.dir = kDir;
            p.ok = true;
            p.entries = {{"..", "/music", true},
                         {"Crates", kDir + "/Crates", true},
                         {"groove.wav", kDir + "/groove.wav", false},
                         {"other.mp3", kDir + "/other.mp3", false}};
            auto t = engine_fx::click_track(48000, 10, 120, 0);
            t->path = kDir + "/groove.wav";
            t->title = "groove";
            t->state.store(TrackState::Ready);
            engine::install_track(d, t);
        }
    }
    void TearDown() override {
        engine_fx::reset_engine();
        i18n::set_language("en");
        UiTest::TearDown();
    }
};

// The labels whose translations are kept short enough for their boxes.
std::set<std::string> fixed_labels() {
    std::set<std::string> out;
    for (const char* k : {"br.col_name", "br.col_len", "br.col_bpm", "br.col_stars",
                          "mix.curve_mix", "mix.curve_cut"})
        out.insert(i18n::T(k));
    out.insert(std::string(i18n::T("top.main")) + ": " + i18n::T("dev.default"));
    return out;
}

TEST_F(BaseTextCheck, NoLabelClippedOrShortenedInAnyLanguage) {
    ASSERT_TRUE(gfx::init(nullptr));
    ASSERT_TRUE(gfx::check_on());
    ASSERT_EQ(truncate(g_log.c_str(), 0), 0);
    struct Pass {
        const char* what;
        int sort[2];
        bool desc[2];
        int xcurve;
    };
    // No pass sorts by length: the sort arrow takes 10 of that cell's 44
    // units, and even the English header is shortened there.
    const Pass passes[] = {
        {"by name", {0, 0}, {false, false}, 0},
        {"by tempo / rating", {2, 3}, {true, false}, 1},
    };
    for (const i18n::Language& lang : i18n::languages()) {
        i18n::set_language(lang.code);
        const std::set<std::string> fixed = fixed_labels();
        for (const Pass& p : passes) {
            for (int d = 0; d < 2; ++d) {
                settings_.sort[d] = p.sort[d];
                settings_.sort_desc[d] = p.desc[d];
            }
            settings_.xcurve = p.xcurve;
            for (const int h : {880, 927}) {
                gfx::check_line(std::string("PAGE\t") + lang.code + "\t" + p.what + " at 1500x" +
                                std::to_string(h));
                testsupport::paint_with(1500, h, 1.0, [&] {
                    gfx::check_layer(true);
                    ui::draw_base(1500, h);
                    gfx::check_layer(false);
                });
                for (const std::string& f : fixed)
                    gfx::check_line("FIXED\t" + f);
            }
        }
    }
    i18n::set_language("en");

    std::ifstream in(g_log);
    int clips = 0, cut = 0;
    std::string page;
    std::set<std::string> fixed;
    std::vector<std::string> pending;
    auto judge = [&] {
        for (const std::string& line : pending) {
            const std::string text = line.substr(line.find('\t', 9) + 1);
            if (!fixed.count(text))
                std::cout << "shortened (allowed): " << page << ": " << line << "\n";
            else if (++cut <= 60)
                ADD_FAILURE() << page << ": " << line;
        }
        pending.clear();
        fixed.clear();
    };
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("PAGE\t", 0) == 0) {
            judge();
            page = line.substr(5);
        } else if (line.rfind("FIXED\t", 0) == 0) {
            fixed.insert(line.substr(6));
        } else if (line.rfind("CLIP", 0) == 0 && ++clips <= 60) {
            ADD_FAILURE() << page << ": " << line;
        } else if (line.rfind("ELLIPSIS\t", 0) == 0) {
            pending.push_back(line);
        }
    }
    judge();
    EXPECT_EQ(clips, 0);
    EXPECT_EQ(cut, 0);
}

} // namespace
