// Master settings and the gain laws: crossfader curves, fader, master and
// headphone laws, split mix, setter clamping and non-finite values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/engine_fixture.h"

using namespace engine;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(EngineMaster, CrossfaderLaw) {
    struct Case {
        float x;
        int curve;
        float a, b;
    };
    // clang-format off
    const Case cases[] = {
        {0.5f,  0, 1.0f, 1.0f},   // mix: both full in the centre
        {0.0f,  0, 1.0f, 0.0f},
        {1.0f,  0, 0.0f, 1.0f},   // deck A silent at the B end
        {0.75f, 0, 0.5f * 0.5f * (3 - 2 * 0.5f), 1.0f},
        {-0.3f, 0, 1.0f, 0.0f},
        {1.3f,  0, 0.0f, 1.0f},
        {0.97f, 1, 0.5f, 1.0f},   // cut: the far deck falls within 0.06 of the end
        {0.03f, 1, 1.0f, 0.5f},
        {0.5f,  1, 1.0f, 1.0f},
        {-1.0f, 1, 1.0f, 0.0f},
        {2.0f,  1, 0.0f, 1.0f},
    };
    // clang-format on
    for (const Case& c : cases) {
        float a = -1, b = -1;
        xfade_gains(c.x, c.curve, &a, &b);
        EXPECT_NEAR(a, c.a, 1e-5) << "x " << c.x << " curve " << c.curve;
        EXPECT_NEAR(b, c.b, 1e-5) << "x " << c.x << " curve " << c.curve;
    }
}

TEST(EngineMaster, LevelLaws) {
    EXPECT_FLOAT_EQ(fader_law(-0.1f), 0);
    EXPECT_FLOAT_EQ(fader_law(0.5f), 0.25f);
    EXPECT_FLOAT_EQ(fader_law(1.5f), 1);
    EXPECT_FLOAT_EQ(level_law(0.8f), 1.0f); // unity
    EXPECT_FLOAT_EQ(level_law(1.0f), 1.5625f);
    EXPECT_FLOAT_EQ(level_law(1.2f), 1.5625f);
    EXPECT_FLOAT_EQ(level_law(-0.5f), 0);
    EXPECT_FLOAT_EQ(level_law(0.4f), 0.25f);
    float me, pe;
    split_gains(0.0f, &me, &pe);
    EXPECT_FLOAT_EQ(me, 1);
    EXPECT_FLOAT_EQ(pe, 0);
    split_gains(0.5f, &me, &pe);
    EXPECT_FLOAT_EQ(me, 1);
    EXPECT_FLOAT_EQ(pe, 1);
    split_gains(0.75f, &me, &pe);
    EXPECT_FLOAT_EQ(me, 0.5f);
    EXPECT_FLOAT_EQ(pe, 1);
}

using MasterSettings = engine_fx::EngineTest;

TEST_F(MasterSettings, SettersClampAndRejectNonFinite) {
    set_crossfader(-0.2f);
    EXPECT_EQ(crossfader(), 0.0f);
    set_crossfader(0.3f);
    set_crossfader(kNaN);
    EXPECT_EQ(crossfader(), 0.3f);
    set_crossfader(kInf);
    EXPECT_EQ(crossfader(), 0.3f);

    set_xfader_curve(5);
    EXPECT_EQ(g_curve.load(), 1);
    set_xfader_curve(0);
    EXPECT_EQ(g_curve.load(), 0);

    set_master(1.7f);
    EXPECT_EQ(g_master.load(), 1.0f);
    set_master(kNaN); // a NaN master would silence everything
    EXPECT_EQ(g_master.load(), 1.0f);
    set_phones(-1);
    EXPECT_EQ(g_phones.load(), 0.0f);
    set_cue_mix(0.25f);
    set_cue_mix(-kInf);
    EXPECT_EQ(g_cue_mix.load(), 0.25f);
    set_split_mix(0);
    EXPECT_EQ(g_split_mix.load(), 0.0f);
    set_split_ears(true);
    EXPECT_TRUE(split_ears());
    set_auto_gain(false);
    EXPECT_FALSE(auto_gain());
}

} // namespace
