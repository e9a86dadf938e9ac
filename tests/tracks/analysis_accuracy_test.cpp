// Accuracy of the whole tempo chain on generated audio: synthetic kick
// tracks at the tempos DJs meet most (with and without off-beat noise
// bursts, 44.1 kHz, one at 48 kHz) must give tempo, first beat and a
// drift-free beat grid; white noise must give no tempo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "support/analysis_audio.h"
#include "tracks/analysis.h"

namespace {

struct Case {
    const char* name;
    double bpm;   // 0: white noise, no tempo expected
    bool bursts;  // off-beat noise bursts
    double first; // true first beat, seconds
    int rate = 44100;
};

// clang-format off
const Case kCases[] = {
    {"k95_5",          95.5,   false, 0.137},
    {"k95_5_bursts",   95.5,   true,  0.402},
    {"k100",           100.0,  false, 0.050},
    {"k100_bursts",    100.0,  true,  0.333},
    {"k123_37",        123.37, false, 0.211},
    {"k123_37_bursts", 123.37, true,  0.017},
    {"k128",           128.0,  false, 0.100},
    {"k128_bursts",    128.0,  true,  0.444},
    {"k140",           140.0,  false, 0.299},
    {"k140_bursts",    140.0,  true,  0.071},
    {"k150",           150.0,  false, 0.180},
    {"k150_bursts",    150.0,  true,  0.007},
    {"k174",           174.0,  false, 0.250},
    {"k174_bursts",    174.0,  true,  0.123},
    {"k128_48k",       128.0,  true,  0.260, 48000},
    {"white_noise",    0.0,    false, 0.0},
};
// clang-format on

// Signed distance (seconds) from t to the nearest beat of a grid.
double grid_error(double t, double first, double period) {
    const double k = std::round((t - first) / period);
    return first + k * period - t;
}

class Accuracy : public ::testing::TestWithParam<Case> {};

TEST_P(Accuracy, TempoFirstBeatAndGrid) {
    const Case& c = GetParam();
    const double seconds = c.bpm > 0 ? 90.0 : 30.0;
    const std::vector<int16_t> pcm =
        c.bpm > 0 ? analysis_audio::kick_track(c.rate, seconds, c.bpm, c.first, c.bursts)
                  : analysis_audio::white_noise(c.rate, seconds);
    const int64_t frames = static_cast<int64_t>(pcm.size() / 2);

    const analysis::Envelope env =
        analysis::onset_envelope(pcm.data(), frames, c.rate, nullptr, nullptr);
    analysis::Tempo t = analysis::tempo_from_envelope(env, nullptr);
    if (c.bpm == 0) {
        EXPECT_EQ(t.bpm, 0.0);
        return;
    }
    ASSERT_GT(t.bpm, 0.0);
    EXPECT_GE(t.first_beat, 0.0);
    EXPECT_LT(t.first_beat, 60.0 / t.bpm);

    // Tempo, folded into one octave, and first beat modulo one true beat.
    double folded = t.bpm;
    while (folded < 88)
        folded *= 2;
    while (folded > 176)
        folded /= 2;
    EXPECT_NEAR(folded, c.bpm, 0.05);
    const double period = 60.0 / c.bpm;
    EXPECT_LE(std::fabs(grid_error(t.first_beat, c.first, period)), 0.012)
        << "first beat " << t.first_beat;

    // Kick phase and attack grid: the grid must sit on every true beat.
    double b = t.bpm;
    const double phase = analysis::kick_phase(pcm.data(), frames, c.rate, &b, nullptr);
    if (phase >= 0) {
        t.bpm = b;
        t.first_beat = phase;
    }
    analysis::attack_grid(pcm.data(), frames, c.rate, &t.bpm, &t.first_beat, phase >= 0, nullptr);
    ASSERT_GT(t.bpm, 0.0);
    const double grid_period = 60.0 / t.bpm;
    double worst = 0, err_first = 0, err_last = 0;
    for (int64_t k = 0;; ++k) {
        const double beat = c.first + static_cast<double>(k) * period;
        if (beat >= seconds)
            break;
        const double e = grid_error(beat, t.first_beat, grid_period);
        worst = std::max(worst, std::fabs(e));
        if (k == 0)
            err_first = e;
        err_last = e;
    }
    std::printf("%s: bpm %.4f first %.4f (true %.4f); worst %.2f ms, drift %.2f ms\n", c.name,
                t.bpm, t.first_beat, c.first, worst * 1e3, (err_last - err_first) * 1e3);
    EXPECT_LE(worst, 0.005);
    EXPECT_LT(std::fabs(err_last - err_first), 0.005);
}

INSTANTIATE_TEST_SUITE_P(Generated, Accuracy, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

} // namespace
