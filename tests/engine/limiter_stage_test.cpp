// One look-ahead gain stage driven directly, and the true-peak filter table.
#define KRVL_LIMITER_INTERNALS
#include "engine/limiter_dsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Impl = lim::Rack::Impl;
const double kPi = 3.14159265358979323846;

double db_to_lin(double db) {
    return std::pow(10.0, db / 20.0);
}

// A stage of look-ahead n and attack k on both channels, with per-frame
// settings that a test may change between runs.
struct StageRig {
    std::unique_ptr<Impl> im = std::make_unique<Impl>();
    Impl::Stage st;
    double thr[2] = {-6, -6};
    double knee[2] = {0, 0};
    double floor[2];
    double rel[2] = {0.999, 0.999};
    bool tp = false;
    int n;

    StageRig(int look, int attack, double link) : n(look) {
        for (int c = 0; c < 2; ++c)
            Impl::prepare_stage(st, c, look, attack);
        im->s_link = link;
        set_floor();
    }
    void set_floor() {
        for (int c = 0; c < 2; ++c)
            floor[c] = db_to_lin(thr[c] - knee[c] / 2 - 0.01);
    }
    struct Out {
        std::vector<double> lim[2], gain[2], delayed[2];
    };
    // Runs frames of (left, right) input through the stage, detector = audio.
    Out run(int frames, const std::function<void(int, double*)>& src) {
        Out o;
        for (int i = 0; i < frames; ++i) {
            double in[2], d[2], l[2], g[2];
            src(i, in);
            im->stage(st, in, in, thr, knee, floor, rel, tp, d, l, g);
            for (int c = 0; c < 2; ++c) {
                o.lim[c].push_back(l[c]);
                o.gain[c].push_back(g[c]);
                o.delayed[c].push_back(d[c]);
            }
        }
        return o;
    }
};

double max_abs(const std::vector<double>& v, size_t from = 0) {
    double m = 0;
    for (size_t i = from; i < v.size(); ++i)
        m = std::max(m, std::fabs(v[i]));
    return m;
}

TEST(LimiterStage, HardKneeHoldsSteadyToneAtThresholdFromTheOnset) {
    StageRig r(480, 48, 0.0);
    const double a = 2.0; // +6 dBFS against a -6 dB threshold
    auto out = r.run(24000, [&](int i, double* x) {
        x[0] = a * std::sin(2 * kPi * 997.0 * i / 48000.0);
        x[1] = 0.5 * a * std::sin(2 * kPi * 331.0 * i / 48000.0 + 1.0);
    });
    const double t = db_to_lin(-6);
    for (int c = 0; c < 2; ++c) {
        EXPECT_LE(max_abs(out.lim[c]), t * (1 + 1e-12)) << c;
        // Settled: the crests sit at the threshold (997 Hz crests fall
        // between samples, so compare within a small fraction of a dB).
        EXPECT_GT(max_abs(out.lim[c], 12000), t * db_to_lin(-0.05)) << c;
    }
    // The delay is exactly n + 16 frames.
    EXPECT_DOUBLE_EQ(out.delayed[0][496 + 100], a * std::sin(2 * kPi * 997.0 * 100 / 48000.0));
}

TEST(LimiterStage, SoftKneeStartsHalfAKneeBelowThreshold) {
    const double thr = -6, w = 6;
    struct Case {
        double level_db;
        bool reduced;
    };
    const Case cases[] = {
        {thr - w / 2 - 0.2, false}, {thr - w / 2 + 0.5, true}, {thr, true}, {thr + 10, true}};
    for (const Case& c : cases) {
        StageRig r(480, 48, 1.0);
        r.thr[0] = r.thr[1] = thr;
        r.knee[0] = r.knee[1] = w;
        r.set_floor();
        const double a = db_to_lin(c.level_db);
        auto out = r.run(4000, [&](int, double* x) { x[0] = x[1] = a; });
        const double g = out.gain[0].back();
        if (c.reduced)
            EXPECT_LT(g, 0.9999) << c.level_db;
        else
            EXPECT_EQ(g, 1.0) << c.level_db;
        EXPECT_LE(max_abs(out.lim[0]), db_to_lin(thr) * (1 + 1e-12)) << c.level_db;
    }
}

TEST(LimiterStage, SingleSampleDipsAheadAndRecoversAtReleaseRate) {
    const int n = 480, k = 48;
    StageRig r(n, k, 1.0);
    auto out = r.run(6000, [&](int i, double* x) { x[0] = x[1] = i == 0 ? 1.0 : 0.0; });
    const std::vector<double>& g = out.gain[0];
    const int leave = n + 16; // frame at which the sample leaves the stage
    for (int i = 0; i < leave - k; ++i)
        ASSERT_EQ(g[static_cast<size_t>(i)], 1.0) << i;
    EXPECT_LT(g[static_cast<size_t>(leave - k)], 1.0);
    const auto lowest = std::min_element(g.begin(), g.end()) - g.begin();
    EXPECT_EQ(lowest, leave);
    EXPECT_NEAR(out.lim[0][leave], db_to_lin(-6), 1e-9);
    for (size_t i = static_cast<size_t>(leave - k) + 1; i <= static_cast<size_t>(leave); ++i)
        EXPECT_LE(g[i], g[i - 1]);
    for (size_t i = static_cast<size_t>(leave) + 1; i < g.size(); ++i)
        EXPECT_GE(g[i], g[i - 1]);
    // Well after the window has passed, the dB value decays by the release
    // coefficient per frame.
    const double d1 = std::log(g[4000]), d2 = std::log(g[4001]);
    EXPECT_NEAR(d2 / d1, 0.999, 1e-4);
}

TEST(LimiterStage, TruePeakReadsQuarterRateSineBetweenItsSamples) {
    // Samples at +-0.707 of a crest of 1.0; threshold at -1 dB lies between.
    double gains[2];
    for (int tp = 0; tp < 2; ++tp) {
        StageRig r(480, 48, 1.0);
        r.thr[0] = r.thr[1] = -1.0;
        r.set_floor();
        r.tp = tp != 0;
        auto out =
            r.run(4000, [&](int i, double* x) { x[0] = x[1] = std::sin(kPi / 2 * i + kPi / 4); });
        gains[tp] = out.gain[0].back();
    }
    EXPECT_EQ(gains[0], 1.0);
    EXPECT_NEAR(gains[1], db_to_lin(-1.0), 0.01); // reads the crest of 1.0
}

TEST(LimiterStage, LinkSharesTheLouderChannelsReduction) {
    for (double link : {0.0, 1.0}) {
        StageRig r(480, 48, link);
        auto out = r.run(4000, [&](int, double* x) {
            x[0] = 2.0;
            x[1] = 0.1;
        });
        if (link == 0.0) {
            EXPECT_EQ(out.gain[1].back(), 1.0);
            EXPECT_LT(out.gain[0].back(), 0.3);
        } else {
            EXPECT_EQ(out.gain[0].back(), out.gain[1].back());
        }
    }
}

TEST(LimiterStage, AttackChangeWhileLimitingKeepsGainContinuous) {
    for (int new_k : {1, 5, 200, 480}) {
        StageRig r(480, 48, 1.0);
        r.rel[0] = r.rel[1] = 0.9995;
        auto src = [](int i, double* x) {
            x[0] = x[1] = 3.0 * std::sin(2 * kPi * 80.0 * i / 48000.0) *
                          (1.0 + 0.5 * std::sin(2 * kPi * 3.0 * i / 48000.0));
        };
        auto before = r.run(6000, src);
        double steady = 0;
        for (size_t i = 3000; i < 6000; ++i)
            steady = std::max(steady, std::fabs(before.gain[0][i] - before.gain[0][i - 1]));
        Impl::change_attack(r.st.win[0], new_k);
        Impl::change_attack(r.st.win[1], new_k);
        EXPECT_EQ(r.st.win[0].attack_len, new_k);
        auto after = r.run(6000, [&](int i, double* x) { src(i + 6000, x); });
        EXPECT_LE(std::fabs(after.gain[0][0] - before.gain[0].back()), steady + 1e-12) << new_k;
    }
}

TEST(LimiterStage, LongConstantGainKeepsAverageExact) {
    StageRig r(480, 37, 1.0);
    auto out = r.run(30000, [](int, double* x) { x[0] = x[1] = 0.9; });
    // The running sum is recomputed every 8192 frames, so rounding never
    // accumulates into a drift.
    const double want = db_to_lin(-6) / 0.9;
    for (size_t i = 2000; i < out.gain[0].size(); ++i)
        ASSERT_NEAR(out.gain[0][i], want, 1e-14) << i;
}

TEST(LimiterStage, RunsOfFramesMatchSingleSteps) {
    // A tone swelling through the floor region, true peak on: the batched run
    // (which skips the interpolation when no window can reach the floors)
    // must give exactly what frame-by-frame steps give.
    for (bool tp : {false, true}) {
        StageRig one(480, 48, 0.4), run(480, 48, 0.4);
        for (StageRig* r : {&one, &run}) {
            r->tp = tp;
            r->knee[0] = r->knee[1] = 3;
            r->set_floor();
        }
        auto src = [](int i, double* x) {
            const double env = 0.05 + 1.5 * std::pow(std::sin(kPi * i / 6000.0), 4);
            x[0] = env * std::sin(2 * kPi * 5100.0 * i / 48000.0 + 0.3);
            x[1] = 0.5 * env * std::sin(2 * kPi * 12000.0 * i / 48000.0);
        };
        const auto a = one.run(12000, src);
        int done = 0;
        while (done < 12000) {
            const int m = std::min(1 + (done / 7) % 32, 12000 - done);
            double det[64], d[64], l[64], g[64];
            for (int j = 0; j < m; ++j)
                src(done + j, &det[2 * j]);
            double thr[64];
            for (int j = 0; j < 2 * m; ++j)
                thr[j] = run.thr[j % 2];
            run.im->stage_run(run.st, m, det, det, thr, run.knee, run.floor, run.rel, run.tp, d, l,
                              g);
            for (int j = 0; j < m; ++j)
                for (int c = 0; c < 2; ++c) {
                    const size_t f = static_cast<size_t>(done + j);
                    ASSERT_EQ(g[2 * j + c], a.gain[c][f]) << tp << " frame " << f;
                    ASSERT_EQ(l[2 * j + c], a.lim[c][f]) << tp << " frame " << f;
                }
            done += m;
        }
    }
}

TEST(LimiterTruePeakTable, PhasesSumToOneAndInterpolateBandLimitedSignals) {
    const auto& t = lim::tp_table();
    for (int k = 0; k < 8; ++k) {
        double sum = 0;
        for (int h = 0; h < 33; ++h)
            sum += t[k][h];
        EXPECT_NEAR(sum, 1.0, 1e-12) << k;
    }
    EXPECT_EQ(&t, &lim::tp_table());
    // A tone well inside the band: phase k lands k/8 of a frame after the
    // centre sample.
    const double f = 0.11, ph = 0.3;
    auto x = [&](double pos) { return std::sin(2 * kPi * f * pos + ph); };
    for (int k = 1; k < 8; ++k) {
        double y = 0;
        for (int h = 0; h < 33; ++h)
            y += t[k][h] * x(32 - h); // newest sample at 32
        EXPECT_NEAR(y, x(16 + k / 8.0), 2e-3) << k;
    }
}

// The table is built by the first rack's constructor, never by a first block
// on the audio thread. Checked in a fresh process.
TEST(LimiterTruePeakTableDeathTest, BuiltWhenTheFirstRackIsMade) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (lim::tp_table_built())
                std::_Exit(2);
            lim::Rack r;
            std::_Exit(lim::tp_table_built() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
