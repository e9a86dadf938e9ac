// Colour themes: table selection and the two colour helpers.
#include "ui/theme.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// t is the share of b in the blend: 0 gives a and 1 gives b.
struct MixCase {
    uint32_t a, b;
    float t;
    uint32_t want;
};

// Each byte is a + (b - a) * t, with t held to 0..1. In the fifth case alpha is 255 - 127 * 0.75 =
// 159.75, so 0xA0, and red is 16 + 224 * 0.75 = 184, so 0xB8. The downward case fixes where the
// rounding happens: rounding the difference of -127.5 first would give 127 instead of 128.
TEST(ThemeMix, BlendsEveryByteWithRoundingHalfAwayFromZero) {
    // NaN fails every comparison, so a plain range check can let it through; the expected result
    // is the first colour.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // clang-format off
    const MixCase cases[] = {
        {0xFF000000, 0xFFFFFFFF, 0.5f,  0xFF808080}, // 127.5 -> 128
        {0xFF000000, 0xFFFFFFFF, 0.25f, 0xFF404040}, // 63.75 -> 64
        {0x00000000, 0xFF000000, 0.5f,  0x80000000}, // alpha is blended too
        {0xFFFFFFFF, 0xFF000000, 0.5f,  0xFF808080}, // downward: 255 - 127.5
        {0xFF102030, 0x80F0E0D0, 0.75f, 0xA0B8B0A8}, // channels independent
        {0x12345678, 0x9ABCDEF0, 0.0f,  0x12345678},
        {0x12345678, 0x9ABCDEF0, -3.0f, 0x12345678},
        {0x12345678, 0x9ABCDEF0, 1.0f,  0x9ABCDEF0},
        {0x12345678, 0x9ABCDEF0, 7.0f,  0x9ABCDEF0},
        {0x12345678, 0x9ABCDEF0, nan,   0x12345678},
    };
    // clang-format on
    for (const MixCase& c : cases)
        EXPECT_EQ(theme::mix(c.a, c.b, c.t), c.want)
            << std::hex << c.a << " " << c.b << " t=" << c.t;
}

// The old alpha is dropped, not scaled: a colour with alpha 0 becomes opaque at 1.0.
TEST(ThemeWithAlpha, ReplacesOnlyTheAlphaByte) {
    EXPECT_EQ(theme::with_alpha(0xFF112233, 0.5f), 0x80112233u);
    EXPECT_EQ(theme::with_alpha(0xFF112233, -1.0f), 0x00112233u);
    EXPECT_EQ(theme::with_alpha(0xFF112233, 2.0f), 0xFF112233u);
    EXPECT_EQ(theme::with_alpha(0x00ABCDEF, 1.0f), 0xFFABCDEFu);
    EXPECT_EQ(theme::with_alpha(0x00ABCDEF, 0.1f), 0x1AABCDEFu); // 25.5 -> 26
    // NaN counts as 0 here, which makes the colour fully transparent.
    EXPECT_EQ(theme::with_alpha(0xFF112233, std::nanf("")), 0x00112233u);
}

// The first check needs a process in which nothing has chosen a theme yet; the tests above leave
// the selection alone.
TEST(ThemeSelection, StartsDarkAndSwitchesTables) {
    // Before any call: dark.
    EXPECT_TRUE(theme::dark());
    EXPECT_EQ(theme::colors()[theme::Slot::Text], 0xFFD6DEE8u);
    EXPECT_EQ(theme::left_color(), 0xFF46D2FFu);

    theme::set_dark(false);
    EXPECT_FALSE(theme::dark());
    // Kept across the next switch to show that each theme has a table of its own and switching
    // does not rewrite a shared one.
    const uint32_t* light = theme::colors();
    EXPECT_EQ(light[theme::Slot::Text], 0xFF1B222Bu);
    EXPECT_EQ(light[theme::Slot::BgTop], 0xFFEEF1F5u);
    EXPECT_EQ(light[theme::Slot::Shade], 0x80000000u);
    EXPECT_EQ(theme::right_color(), 0xFFC46A12u);

    theme::set_dark(true);
    const uint32_t* dark = theme::colors();
    EXPECT_NE(dark, light);
    EXPECT_EQ(dark[theme::Slot::BgTop], 0xFF0E1117u);
    EXPECT_EQ(dark[theme::Slot::Shade], 0xB0000000u);
    EXPECT_EQ(dark[theme::Slot::Highlight], 0x22FFFFFFu);
    // A pointer taken earlier stays valid and unchanged.
    EXPECT_EQ(light[theme::Slot::Text], 0xFF1B222Bu);
}

} // namespace
