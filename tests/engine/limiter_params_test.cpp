// Limiter knob laws, texts, defaults and presets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/limiter_dsp.h"

namespace {

// Both stand for broken knob values. The cases below expect NaN to read as the bottom of a range,
// and an infinite gain to read as 0 dB instead of being clamped to the top like an ordinary large
// value.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A row drives either a forward law (knob position to unit) or an inverse one (unit to knob
// position) through a plain function pointer. A tol of 0 asks for exact equality, anything else
// for a near match.
struct LawCase {
    const char* what;
    float (*law)(float);
    float in;
    float want;
    float tol;
};

TEST(LimiterLaws, ForwardAndInverseValues) {
    // clang-format off
    const LawCase cases[] = {
        {"ceiling at 1",        lim::ceiling_db, 1.0f,    23.9f - 24.0f, 0},
        {"ceiling above 1",     lim::ceiling_db, 7.0f,    23.9f - 24.0f, 0},
        {"ceiling at 0",        lim::ceiling_db, 0.0f,    -24.0f,        0},
        {"ceiling negative",    lim::ceiling_db, -3.0f,   -24.0f,        0},
        {"ceiling NaN",         lim::ceiling_db, kNaN,    -24.0f,        0},
        {"gain infinite",       lim::gain_db,    kInf,    0.0f,          0},
        {"gain half",           lim::gain_db,    0.5f,    12.0f,         0},
        {"attack 0",            lim::attack_ms,  0.0f,    0.1f,          1e-6f},
        {"attack 1",            lim::attack_ms,  1.0f,    10.0f,         1e-5f},
        {"release 0",           lim::release_ms, 0.0f,    5.0f,          1e-5f},
        {"release 1",           lim::release_ms, 1.0f,    2000.0f,       1e-2f},
        {"knee 1",              lim::knee_db,    1.0f,    6.0f,          0},
        {"schpf below 0.02",    lim::schpf_hz,   0.0199f, 0.0f,          0},
        {"schpf at 0.02",       lim::schpf_hz,   0.02f,   25.0f,         1e-4f},
        {"schpf at 1",          lim::schpf_hz,   1.0f,    400.0f,        1e-3f},
        {"output half",         lim::output_gain, 0.5f,   0.25f,         0},
        {"output NaN",          lim::output_gain, kNaN,   0.0f,          0},
        {"v_attack 1.5 ms",     lim::v_attack,   1.5f,    std::log10(15.0f) / 2, 1e-5f},
        {"v_attack 0 ms",       lim::v_attack,   0.0f,    0.0f,          0},
        {"v_attack negative",   lim::v_attack,   -1.0f,   0.0f,          0},
        {"v_schpf 0",           lim::v_schpf,    0.0f,    0.0f,          0},
        {"v_schpf -5",          lim::v_schpf,    -5.0f,   0.0f,          0},
        {"v_schpf 400",         lim::v_schpf,    400.0f,  1.0f,          1e-6f},
        {"v_schpf 4000",        lim::v_schpf,    4000.0f, 1.0f,          0},
        {"v_schpf 20 Hz is off", lim::v_schpf,   20.0f,   0.0f,          0},
        {"v_gain 48 dB",        lim::v_gain,     48.0f,   1.0f,          0},
        {"v_gain NaN",          lim::v_gain,     kNaN,    0.0f,          0},
        {"v_ceiling -30",       lim::v_ceiling,  -30.0f,  0.0f,          0},
        {"v_release 2000",      lim::v_release,  2000.0f, 1.0f,          1e-6f},
    };
    // clang-format on
    for (const LawCase& c : cases) {
        const float got = c.law(c.in);
        if (c.tol == 0)
            EXPECT_EQ(got, c.want) << c.what;
        else
            EXPECT_NEAR(got, c.want, c.tol) << c.what;
    }
    // Rounding puts 23.9f - 24.0f about 51 float steps away from -0.1f, and EXPECT_FLOAT_EQ allows
    // 4, so the tidy literal -0.1f would fail here. The table spells the same subtraction for that
    // reason.
    EXPECT_FLOAT_EQ(lim::ceiling_db(1.0f), -0.10000038146972656f);
    EXPECT_LT(lim::v_schpf(24.0f), 0.02f); // below 25 Hz reads as off
}

TEST(LimiterLaws, InverseLawsUndoForwardLaws) {
    // The step is a power of two, so v stays exact and the loop really reaches 1.0, giving 17
    // positions.
    for (float v = 0.0f; v <= 1.0f; v += 0.0625f) {
        EXPECT_NEAR(lim::v_gain(lim::gain_db(v)), v, 1e-6f);
        EXPECT_NEAR(lim::v_ceiling(lim::ceiling_db(v)), v, 1e-6f);
        EXPECT_NEAR(lim::v_attack(lim::attack_ms(v)), v, 1e-6f);
        EXPECT_NEAR(lim::v_release(lim::release_ms(v)), v, 1e-6f);
        // Below 0.02 the high-pass reads as 0 Hz, which loses the position and leaves nothing to
        // invert. With this step only v = 0 is skipped.
        if (v >= 0.02f) {
            EXPECT_NEAR(lim::v_schpf(lim::schpf_hz(v)), v, 1e-5f);
        }
    }
    // The round trip in the other direction: 1.5 ms becomes position log10(15) / 2, about 0.588,
    // and has to come back as 1.5 ms.
    EXPECT_NEAR(lim::attack_ms(lim::v_attack(1.5f)), 1.5f, 1e-5f);
}

// Ids 0 to 6 are the left channel, 7 to 13 repeat them for the right with the same keys, 14 is the
// link and 15 the output. An id outside that range yields 0.5 and an empty key instead of failing.
TEST(LimiterKnobs, DefaultsKeysAndStructDefaultsAgree) {
    // clang-format off
    const struct { int id; float want; const char* key; } cases[] = {
        {0,  0.5833333f, "knob_gain"},    {7,  0.5833333f, "knob_gain"},
        {1,  0.9916319f, "knob_ceiling"}, {8,  0.9916319f, "knob_ceiling"},
        {2,  0.5f,       "knob_attack"},  {9,  0.5f,       "knob_attack"},
        {3,  0.4147411f, "knob_release"}, {10, 0.4147411f, "knob_release"},
        {4,  1.0f / 12,  "knob_knee"},    {11, 1.0f / 12,  "knob_knee"},
        {5,  0.0f,       "knob_schpf"},   {12, 0.0f,       "knob_schpf"},
        {6,  1.0f,       "knob_mix"},     {13, 1.0f,       "knob_mix"},
        {14, 0.6f,       "knob_link"},    {15, 1.0f,       "knob_output"},
        {16, 0.5f,       ""},             {-1, 0.5f,       ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The wanted values are written to seven digits, hence the tolerance. The struct
        // comparisons further down use exact equality because both sides come from the engine.
        EXPECT_NEAR(lim::knob_default(c.id), c.want, 1e-7f) << c.id;
        EXPECT_STREQ(lim::knob_key(c.id), c.key) << c.id;
    }
    // A default-made record is the standard sound, bit for bit.
    const lim::Params d;
    const lim::Params s = lim::standard_params();
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(d.ch[c].gain, s.ch[c].gain);
        EXPECT_EQ(d.ch[c].ceiling, s.ch[c].ceiling);
        EXPECT_EQ(d.ch[c].attack, s.ch[c].attack);
        EXPECT_EQ(d.ch[c].release, s.ch[c].release);
        EXPECT_EQ(d.ch[c].knee, s.ch[c].knee);
        EXPECT_EQ(d.ch[c].schpf, s.ch[c].schpf);
        EXPECT_EQ(d.ch[c].mix, s.ch[c].mix);
        // A channel's knobs start at id c * 7, so the right channel's ceiling is 1 * 7 + 1 = 8.
        // Renumbering the knobs breaks these lines.
        EXPECT_EQ(d.ch[c].gain, lim::knob_default(c * 7));
        EXPECT_EQ(d.ch[c].ceiling, lim::knob_default(c * 7 + 1));
        EXPECT_EQ(d.ch[c].release, lim::knob_default(c * 7 + 3));
        EXPECT_EQ(d.ch[c].knee, lim::knob_default(c * 7 + 4));
    }
    EXPECT_EQ(d.link, s.link);
    EXPECT_TRUE(d.true_peak && s.true_peak);
    EXPECT_FALSE(s.bypass[0] || s.bypass[1]);
}

// Precision follows the size of the value: 0.10 ms, 5.0 ms, 60 ms, 2.00 s. Output 0.5 is a factor
// of 0.25, and 20 * log10(0.25) gives the -12.0 dB in the table.
TEST(LimiterKnobs, DescribeTexts) {
    // Six escaped bytes and the three characters of " dB" make the 9 that size() must report
    // below, since it counts bytes and not characters.
    const std::string minus_inf = "\xE2\x88\x92\xE2\x88\x9E dB";
    // clang-format off
    const struct { int id; float v; const char* want; } cases[] = {
        {0, 0.001f, "0.0 dB"},   {0, 0.5f, "+12.0 dB"},  {7, 1.0f, "+24.0 dB"},
        {1, 1.0f, "-0.1 dB"},    {1, 0.0f, "-24.0 dB"},  {8, kNaN, "-24.0 dB"},
        {2, 0.5f, "1.0 ms"},     {2, 0.0f, "0.10 ms"},   {9, 1.0f, "10.0 ms"},
        {3, 1.0f, "2.00 s"},     {3, 0.0f, "5.0 ms"},    {3, 0.4147411f, "60 ms"},
        {4, 0.25f, "1.5 dB"},
        {5, 0.0f, ""},           {5, 0.019f, ""},        {5, kNaN, ""},
        {5, 1.0f, "400 Hz"},     {12, 0.02f, "25 Hz"},
        {6, 0.5f, "50 %"},       {13, 2.0f, "100 %"},    {14, 0.6f, "60 %"},
        {15, 1.0f, "0.0 dB"},    {15, 1.5f, "0.0 dB"},   {15, 0.5f, "-12.0 dB"},
        {16, 0.5f, ""},          {-3, 0.5f, ""},
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ(lim::describe(c.id, c.v), c.want) << c.id << " " << c.v;
    // A small position such as 0.002 already shows as minus infinity, though it is above zero.
    // Infinity lands here too, while the finite 1.5 in the table is clamped to full output.
    for (float v : {0.002f, 0.0f, -0.5f, kNaN, kInf}) {
        EXPECT_EQ(lim::describe(15, v), minus_inf) << v;
        EXPECT_EQ(lim::describe(15, v).size(), 9u);
    }
}

TEST(LimiterPresets, ListLookupAndSameness) {
    const auto& list = lim::presets();
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(&list, &lim::presets()); // built once
    // The order is part of the contract: find_preset returns an index into the list, and tests
    // pick presets by number, such as 3, 5 and 8.
    const char* names[] = {
        "lpreset_gentle", "lpreset_transparent", "lpreset_loud", "lpreset_max",  "preset_voice",
        "preset_night",   "lpreset_broadcast",   "lpreset_bass", "lpreset_pump", "lpreset_safety"};
    for (int i = 0; i < 10; ++i) {
        EXPECT_STREQ(list[static_cast<size_t>(i)].name, names[i]);
        EXPECT_EQ(lim::find_preset(names[i]), i);
    }
    EXPECT_EQ(lim::find_preset("lpreset_max"), 3);
    // Lookup takes the whole name, so dropping the leading letter finds nothing and returns -1.
    EXPECT_EQ(lim::find_preset("preset_max"), -1);
    EXPECT_EQ(lim::find_preset(""), -1);

    // Recipes come back through the forward laws.
    const lim::Params& night = list[5].params;
    // Presets store knob positions, not units, so each value goes through its forward law before
    // it is compared. Reading the gain from channel 1 shows that the right channel is filled as
    // well.
    EXPECT_NEAR(lim::gain_db(night.ch[1].gain), 14.0f, 1e-4f);
    EXPECT_NEAR(lim::ceiling_db(night.ch[0].ceiling), -6.0f, 1e-4f);
    EXPECT_NEAR(lim::attack_ms(night.ch[0].attack), 3.0f, 1e-4f);
    EXPECT_NEAR(lim::release_ms(night.ch[0].release), 400.0f, 1e-2f);
    EXPECT_NEAR(lim::knee_db(night.ch[0].knee), 4.0f, 1e-5f);
    EXPECT_NEAR(lim::schpf_hz(night.ch[0].schpf), 60.0f, 1e-2f);
    EXPECT_FLOAT_EQ(night.link, 1.0f);
    EXPECT_FLOAT_EQ(list[8].params.link, 0.0f);
    EXPECT_FLOAT_EQ(list[8].params.ch[0].knee, 0.0f);

    const lim::Params std_p = lim::standard_params();
    EXPECT_TRUE(lim::same(std_p, list[3].params));
    const lim::Params clean = lim::clean_params();
    EXPECT_TRUE(clean.bypass[0] && clean.bypass[1]);
    EXPECT_FALSE(lim::same(clean, std_p));

    // Each probe starts again from the standard record and alters one member, so a failure points
    // at that member alone.
    lim::Params p = std_p;
    p.output = 0.1f;
    EXPECT_TRUE(lim::same(p, std_p)); // output is not compared
    p = std_p;
    // The tolerance of same() lies between the two probes: 0.003 on a knob counts as different,
    // 0.0015 on the link does not.
    p.ch[1].schpf += 0.003f;
    EXPECT_FALSE(lim::same(p, std_p));
    p = std_p;
    p.link += 0.0015f;
    EXPECT_TRUE(lim::same(p, std_p));
    p = std_p;
    p.true_peak = false;
    EXPECT_FALSE(lim::same(p, std_p));
}

} // namespace
