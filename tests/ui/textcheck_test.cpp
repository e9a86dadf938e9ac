// The text-layout check: with KRVL_TEXTCHECK naming a file, repaints of the
// checked layers append a line for every text that sticks out sideways, is
// ellipsized, wraps taller than its box or overlaps another text.
#include "support/textcheck_log.h"
#include "support/ui_canvas.h"
#include "ui/gfx.h"
#include "ui/i18n.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::Canvas;

constexpr uint32_t kWhite = 0xFFFFFFFF;

const std::string g_log = testsupport::make_textcheck_log("krvl-textcheck");

std::vector<std::string> log_lines() {
    std::ifstream in(g_log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

class TextCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        i18n::set_language("en");
        ASSERT_TRUE(gfx::init(nullptr));
        ASSERT_TRUE(gfx::check_on());
        ASSERT_EQ(truncate(g_log.c_str(), 0), 0); // appends continue at the new end
        gfx::check_layer(true);
    }
    void TearDown() override {
        gfx::check_layer(false);
        gfx::shutdown();
    }
};

TEST_F(TextCheck, CheckLineAppendsAndEarlierLinesStay) {
    gfx::check_line("first");
    gfx::check_line("second\tpart");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"first", "second\tpart"}));
}

TEST_F(TextCheck, EllipsizedTextIsReportedOnlyInACheckedLayer) {
    Canvas c(400, 60);
    const std::string s = "Warning before the end of a track";
    gfx::text({10, 10, 60, 20}, s, 14, kWhite, gfx::Align::Left, false, true);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"ELLIPSIS\t60\t" + s}));

    ASSERT_EQ(truncate(g_log.c_str(), 0), 0);
    gfx::check_layer(false); // sprites and glyphs
    gfx::text({10, 10, 60, 20}, s, 14, kWhite, gfx::Align::Left, false, true);
    gfx::text({10, 10, 60, 20}, s, 14, kWhite, gfx::Align::Left, false, true);
    EXPECT_TRUE(log_lines().empty());

    gfx::check_layer(true);
    gfx::set_context(nullptr); // no target: nothing drawn, nothing checked
    gfx::text({10, 10, 60, 20}, s, 14, kWhite, gfx::Align::Left, false, true);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(TextCheck, InkMoreThanTwoAndAHalfUnitsOutsideTheBoxIsAClip) {
    Canvas c(200, 60);
    // Find a size where the ink of "MM" ends 9..10 units from the left, so a
    // box of 6 or 7 units (never ellipsized) is overhung by about 3 or 2.
    const std::string s = "MM";
    float size = 0;
    gfx::Rect ink;
    for (float z = 3; z < 14; z += 0.05f) {
        ink = gfx::text_ink({0, 0, 100, 30}, s, z, false);
        if (ink.x + ink.w >= 9 && ink.x + ink.w <= 10 && ink.x >= 0) {
            size = z;
            break;
        }
    }
    ASSERT_GT(size, 0) << "no size found";
    const float right = ink.x + ink.w;
    const float over3 = right - 3, over2 = right - 2;
    ASSERT_LE(over2, 8);

    gfx::text({50, 10, over2, 30}, s, size, kWhite, gfx::Align::Left, false, true);
    EXPECT_TRUE(log_lines().empty()) << "2 units beyond is tolerated";

    gfx::set_context(c.cr()); // next repaint
    gfx::text({50, 10, over3, 30}, s, size, kWhite, gfx::Align::Left, false, true);
    char want[128];
    std::snprintf(want, sizeof want, "CLIP\t%.0f..%.0f in %.0f..%.0f\tMM", 50.0 + ink.x,
                  50.0 + right, 50.0, 50.0 + over3);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{want}));
}

TEST_F(TextCheck, TextWhollyBesideItsBoxIsReportedButNotKeptForOverlaps) {
    Canvas c(300, 60);
    const std::string spaced = "                    M"; // the ink lies far right
    gfx::text({20, 10, 4, 30}, spaced, 14, kWhite, gfx::Align::Left, false, true);
    const gfx::Rect ink = gfx::text_ink({20, 10, 4, 30}, spaced, 14, false);
    ASSERT_GT(ink.x, 30);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 5), "CLIP\t");
    // Another text over that ink finds nothing to overlap.
    gfx::text({ink.x - 2, 10, 40, 30}, "MMM", 14, kWhite, gfx::Align::Left, false, true);
    EXPECT_EQ(log_lines().size(), 1u);
    // Blanks have no ink and are ignored.
    gfx::text({20, 10, 4, 30}, "      ", 14, kWhite, gfx::Align::Left, false, true);
    EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(TextCheck, OverlapsAreFoundWithinOneLayerRepaintOnly) {
    Canvas c(300, 100);
    const gfx::Rect box{20, 20, 200, 30};
    gfx::text(box, "Master", 16, kWhite, gfx::Align::Left, false, true);
    gfx::text(box, "Phones", 16, kWhite, gfx::Align::Left, false, true);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"OVERLAP\tPhones\t<->\tMaster"}));

    ASSERT_EQ(truncate(g_log.c_str(), 0), 0);
    gfx::set_context(c.cr()); // the other layer: a fresh repaint
    gfx::text(box, "Phones", 16, kWhite, gfx::Align::Left, false, true);
    gfx::text({20, 60, 200, 30}, "Below", 16, kWhite, gfx::Align::Left, false, true);
    EXPECT_TRUE(log_lines().empty());

    // A dialog frame drawn over earlier text hides it from the check.
    gfx::occlude({0, 0, 300, 55});
    gfx::text(box, "Close", 16, kWhite, gfx::Align::Left, false, true);
    EXPECT_TRUE(log_lines().empty());
    // Touching edges do not occlude.
    gfx::occlude({0, 0, 300, 20});
    gfx::text(box, "Again", 16, kWhite, gfx::Align::Left, false, true);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"OVERLAP\tAgain\t<->\tClose"}));
}

TEST_F(TextCheck, WrappedParagraphTallerThanItsBoxAndRepeatedRepaints) {
    Canvas c(300, 200);
    const std::string s = "Warning before the end of a track, every time";
    const float line = gfx::wrapped_height("one", 14, 200);
    const float full = gfx::wrapped_height(s, 14, 90);
    ASSERT_GT(full, 2.5f * line) << "wraps into three lines or more";
    const gfx::Rect box{10, 10, 90, 2 * line};
    for (int repaint = 0; repaint < 2; ++repaint) {
        gfx::set_context(c.cr());
        EXPECT_FLOAT_EQ(gfx::text_wrapped(box, s, 14, kWhite, gfx::Align::Left), full);
    }
    char want[160];
    std::snprintf(want, sizeof want, "CLIP\tumbruch %d > %.0f\t%s", int(full), double(box.h),
                  s.c_str());
    EXPECT_EQ(log_lines(), (std::vector<std::string>{want, want}))
        << "each repaint repeats its line";

    ASSERT_EQ(truncate(g_log.c_str(), 0), 0);
    gfx::set_context(c.cr());
    gfx::text_wrapped({10, 10, 90, full + 1}, s, 14, kWhite, gfx::Align::Left);
    EXPECT_TRUE(log_lines().empty()) << "one unit of slack is tolerated";
}

} // namespace
