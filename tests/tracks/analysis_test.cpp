// The tempo analysis's parts on their own: envelope parameters and limits,
// thread independence, the processor builds against the baseline, the folds'
// edge cases, and the guards of every step (including the index and
// conversion guards a bad value would otherwise turn into a crash).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "support/analysis_audio.h"
#include "tracks/analysis.h"
#include "tracks/analysis_internal.h"

namespace {

using analysis::Envelope;
using analysis::Tempo;

// Restores the analysis switches a test changed.
struct Switches {
    // Cleanup sits in a destructor because a failed ASSERT returns from the test early; a thread
    // cap or kernel choice left behind would otherwise change the tests that run after it.
    ~Switches() {
        analysis::set_single_threaded(false);
        analysis::detail::set_thread_cap_for_tests(0);
        analysis::detail::set_kernels_for_tests(nullptr);
    }
};

// PCM here is interleaved stereo, two samples per frame, so the sample count is halved; the
// analysis calls take frames, not samples.
int64_t frames_of(const std::vector<int16_t>& pcm) {
    return static_cast<int64_t>(pcm.size() / 2);
}

// An envelope of Gaussian pulses (sd in frames) on every beat.
Envelope pulse_envelope(double fps, int64_t n, double bpm, double first, double sd) {
    // Beats are spaced 60 * fps / bpm frames apart: 200 fps at 120 BPM gives 100. The outer loop
    // runs 4 sd past the end so that a pulse centred just beyond n still leaves its rising edge in
    // the curve, and the inner start is clamped to 0 for a pulse that begins before it.
    // Overlapping pulses add up.
    Envelope e;
    e.fps = fps;
    e.onset.assign(n, 0.0f);
    const double period = 60 * fps / bpm;
    for (double c = first * fps; c < static_cast<double>(n) + 4 * sd; c += period)
        for (int64_t i = std::max<int64_t>(0, static_cast<int64_t>(c - 4 * sd));
             i < n && static_cast<double>(i) <= c + 4 * sd; ++i)
            e.onset[i] += static_cast<float>(std::exp(-0.5 * std::pow((i - c) / sd, 2)));
    // Both curves are identical, so a test that needs them to differ must change one afterwards.
    e.low = e.onset;
    return e;
}

// [SECTION] Onset envelope

TEST(AnalysisEnvelope, ParametersAndLengthLimitPerRate) {
    struct Row {
        // Hops are chosen for about 200 values per second: 44100 / 221 = 199.5475, while 48000 /
        // 240 is exactly 200.
        int32_t rate, n, hop;
        // In these rows t0 is half a window plus 0.0065 s; at 44100 Hz that is 512 / 44100 +
        // 0.0065 = 0.018110.
        double fps, t0;
        std::vector<int32_t> edges; // first entries; the rest unchecked
        // At 8000 Hz the last edge is 512, which is n / 2, the highest bin a 1024-point transform
        // offers. The 96000 Hz row shares its edges with 48000 Hz because doubling both rate and
        // window keeps the bin width at 46.875 Hz.
        int32_t last_edge;
        int kick_bands;
    };
    // clang-format off
    const Row rows[] = {
        {44100, 1024, 221, 199.5475, 0.018110,
         {1, 1, 1, 1, 1, 2, 2, 3, 4, 5, 7, 9, 11, 14, 18, 22, 28, 36, 45, 58, 73, 92, 116, 147, 185},
         185, 7},
        {48000, 1024, 240, 200.0, 0.0171667,
         {1, 1, 1, 1, 1, 2, 2, 3, 4, 5, 6, 8, 10, 13, 16, 21, 26, 33, 42, 53, 67, 84, 107, 135, 170},
         170, 7},
        {96000, 2048, 480, 200.0, 2048 * 0.5 / 96000 + 0.0065,
         {1, 1, 1, 1, 1, 2, 2, 3, 4, 5, 6, 8, 10, 13, 16, 21, 26, 33, 42, 53, 67, 84, 107, 135, 170},
         170, 7},
        {8000, 1024, 40, 200.0, 1024 * 0.5 / 8000 + 0.0065,
         {3, 4, 6, 7, 9, 12, 15, 19, 24}, 512, 7},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.rate);
        // Bands are bounded by shared edges, so there is one more edge than there are bands.
        int32_t edges[analysis::kEnvelopeBands + 1];
        EXPECT_EQ(analysis::band_edges(r.n, r.rate, edges), r.kick_bands);
        for (size_t k = 0; k < r.edges.size(); ++k)
            EXPECT_EQ(edges[k], r.edges[k]) << "edge " << k;
        EXPECT_EQ(edges[analysis::kEnvelopeBands], r.last_edge);

        // Exactly 200 hops plus one window: 201 values of silence.
        const int64_t frames = 200 * int64_t{r.hop} + r.n;
        // Two samples per frame. At 44100 Hz this is 200 * 221 + 1024 = 45224 frames.
        const std::vector<int16_t> silence(2 * frames, 0);
        const Envelope e =
            analysis::onset_envelope(silence.data(), frames, r.rate, nullptr, nullptr);
        // The count is (frames - n) / hop + 1, here 200 + 1. These are ASSERTs because the loop
        // below indexes both curves.
        ASSERT_EQ(e.onset.size(), 201u);
        ASSERT_EQ(e.low.size(), 201u);
        EXPECT_NEAR(e.fps, r.fps, 1e-4);
        EXPECT_NEAR(e.t0, r.t0, 1e-6);
        for (size_t i = 0; i < e.onset.size(); ++i) {
            EXPECT_EQ(e.onset[i], 0.0f);
            EXPECT_EQ(e.low[i], 0.0f);
        }
        // One frame less leaves room for 200 windows, which is refused, so 201 values is the
        // shortest envelope accepted. Refusal shows as empty curves together with fps 0.
        const Envelope shorter =
            analysis::onset_envelope(silence.data(), frames - 1, r.rate, nullptr, nullptr);
        EXPECT_TRUE(shorter.onset.empty());
        EXPECT_EQ(shorter.fps, 0.0);
    }
    const std::vector<int16_t> pcm(2 * 100000, 0);
    // The length is ample for this rate, so the refusal can come from the rate alone; 8000 Hz
    // passed in the table above.
    EXPECT_TRUE(analysis::onset_envelope(pcm.data(), 100000, 7999, nullptr, nullptr).onset.empty());
    EXPECT_TRUE(analysis::onset_envelope(nullptr, 100000, 44100, nullptr, nullptr).onset.empty());
}

TEST(AnalysisEnvelope, CancelProgressAndNonNegativeCurves) {
    Switches restore;
    const auto pcm = analysis_audio::kick_track(44100, 20, 128, 0.1, true);
    // A cap of 1 and a cap of 6 run the same checks with and without worker threads, since
    // cancelling and progress must work in both cases.
    for (int cap : {1, 6}) {
        SCOPED_TRACE(cap);
        analysis::detail::set_thread_cap_for_tests(cap);
        std::atomic<bool> cancel{true};
        std::atomic<float> progress{0.0f};
        // The flag is already raised when the call starts, so the result must look like any other
        // refusal, and progress must stop short of the 0.9 that a full run may reach.
        const Envelope stopped =
            analysis::onset_envelope(pcm.data(), frames_of(pcm), 44100, &cancel, &progress);
        EXPECT_TRUE(stopped.onset.empty());
        EXPECT_EQ(stopped.fps, 0.0);
        EXPECT_LT(progress.load(), 0.9f);

        cancel = false;
        const Envelope e =
            analysis::onset_envelope(pcm.data(), frames_of(pcm), 44100, &cancel, &progress);
        ASSERT_FALSE(e.onset.empty());
        EXPECT_GT(progress.load(), 0.5f);
        // A completed envelope may report at most 0.9 and not 1.0, so callers must not take 1.0 as
        // the sign that this step has ended.
        EXPECT_LE(progress.load(), 0.9f);
        float top = 0;
        for (size_t i = 0; i < e.onset.size(); ++i) {
            ASSERT_GE(e.onset[i], 0.0f);
            ASSERT_GE(e.low[i], 0.0f);
            top = std::max(top, e.onset[i]);
        }
        // Without this check a curve of zeros would pass the non-negative tests above.
        EXPECT_GT(top, 0.0f);
    }
}

// [SECTION] Threads

TEST(AnalysisThreads, SplitIsContiguousAndRespectsTheSwitch) {
    Switches restore;
    analysis::detail::set_thread_cap_for_tests(6);
    // The callback runs on several threads at once, so the lock covers both vectors. They are read
    // without it later, which relies on parallel_for returning after its last callback has
    // finished.
    std::mutex m;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    std::vector<std::thread::id> ids;
    auto record = [&](int64_t b, int64_t e) {
        std::lock_guard<std::mutex> lock(m);
        ranges.emplace_back(b, e);
        ids.push_back(std::this_thread::get_id());
    };
    // parts is the expected number of callback calls. The chunk count rounds down: 191 / 64 gives
    // 2 parts and not 3, and 127 / 64 gives 1.
    struct Row {
        int64_t n;
        bool single;
        size_t parts;
    };
    // 1000 items: 15 chunks of 64, capped at 6 threads; under 128 items or
    // with the switch on, one inline call.
    for (const Row& r :
         {Row{1000, false, 6}, Row{191, false, 2}, Row{127, false, 1}, Row{1000, true, 1}}) {
        SCOPED_TRACE(r.n);
        ranges.clear();
        ids.clear();
        analysis::set_single_threaded(r.single);
        analysis::parallel_for(r.n, record);
        // Threads may finish in any order, so the ranges are sorted by start before neighbours are
        // compared. ids is not sorted along with them and no longer matches by index, which does
        // no harm where there is a single part.
        std::sort(ranges.begin(), ranges.end());
        // This must stop the test on a mismatch, because front() and back() on an empty vector are
        // undefined.
        ASSERT_EQ(ranges.size(), r.parts);
        EXPECT_EQ(ranges.front().first, 0);
        EXPECT_EQ(ranges.back().second, r.n);
        // Each range has to start where the previous one ended. With the checks on both ends, this
        // proves that no item is skipped or handled twice.
        for (size_t i = 1; i < ranges.size(); ++i)
            EXPECT_EQ(ranges[i].first, ranges[i - 1].second);
        if (r.parts == 1) {
            EXPECT_EQ(ids[0], std::this_thread::get_id());
        }
    }
}

// Keeps the output of every stage apart, so that a mismatch points to the stage that caused it:
// tempo from the envelope, kick_bpm and kick from the kick phase, bpm and first after the attack
// grid.
struct ChainResult {
    Envelope env;
    Tempo tempo;
    double kick_bpm = 0, kick = 0, bpm = 0, first = 0;
    bool attack = false;
};

ChainResult run_chain(const std::vector<int16_t>& pcm, int32_t rate) {
    ChainResult r;
    r.env = analysis::onset_envelope(pcm.data(), frames_of(pcm), rate, nullptr, nullptr);
    r.tempo = analysis::tempo_from_envelope(r.env, nullptr);
    // kick_phase rewrites the tempo through its pointer, so it works on a copy and the envelope's
    // own tempo stays available for comparison.
    r.kick_bpm = r.tempo.bpm;
    r.kick = analysis::kick_phase(pcm.data(), frames_of(pcm), rate, &r.kick_bpm, nullptr);
    // A negative kick means that no phase was found; tempo and first beat then both fall back to
    // the envelope's values. The two are switched together because a phase belongs to the tempo it
    // was found with.
    r.bpm = r.kick >= 0 ? r.kick_bpm : r.tempo.bpm;
    r.first = r.kick >= 0 ? r.kick : r.tempo.first_beat;
    // Refines bpm and first in place. The flag tells the call whether its starting phase came from
    // the kick or from the envelope.
    r.attack = analysis::attack_grid(pcm.data(), frames_of(pcm), rate, &r.bpm, &r.first,
                                     r.kick >= 0, nullptr);
    return r;
}

TEST(AnalysisThreads, SameResultOnOneThreadAndOnSix) {
    Switches restore;
    const auto pcm = analysis_audio::kick_track(44100, 24, 123.37, 0.21, true);
    analysis::detail::set_thread_cap_for_tests(6);
    const ChainResult six = run_chain(pcm, 44100);
    // The cap of 6 is still set here, so this also shows that the single-thread switch wins over
    // it.
    analysis::set_single_threaded(true);
    const ChainResult one = run_chain(pcm, 44100);

    // Two runs that both found nothing would agree on every field below, so a real tempo is
    // required first.
    ASSERT_GT(six.tempo.bpm, 0.0);
    // The comparisons are exact, not within a tolerance: splitting the work must not change even
    // the order in which floats are summed.
    EXPECT_EQ(six.env.onset, one.env.onset);
    EXPECT_EQ(six.env.low, one.env.low);
    EXPECT_EQ(six.tempo.bpm, one.tempo.bpm);
    EXPECT_EQ(six.tempo.first_beat, one.tempo.first_beat);
    EXPECT_EQ(six.tempo.confidence, one.tempo.confidence);
    EXPECT_EQ(six.kick, one.kick);
    EXPECT_EQ(six.kick_bpm, one.kick_bpm);
    EXPECT_EQ(six.bpm, one.bpm);
    EXPECT_EQ(six.first, one.first);
    EXPECT_EQ(six.attack, one.attack);

    // A five-minute envelope: the fine search itself then fans out.
    analysis::set_single_threaded(false);
    // If 180 items did not get at least two threads, the rest would compare two single-threaded
    // runs and prove nothing.
    ASSERT_GE(analysis::parallel_threads(180), 2);
    const Envelope e = pulse_envelope(199.5475, 59860, 126.3, 0.2, 3);
    const Tempo a = analysis::tempo_from_envelope(e, nullptr);
    analysis::set_single_threaded(true);
    const Tempo b = analysis::tempo_from_envelope(e, nullptr);
    EXPECT_NEAR(a.bpm, 126.3, 0.01);
    EXPECT_EQ(a.bpm, b.bpm);
    EXPECT_EQ(a.first_beat, b.first_beat);
    EXPECT_EQ(a.confidence, b.confidence);
}

// [SECTION] Processor builds

// Builds this processor can run besides the baseline.
std::vector<const analysis::detail::Kernels*> other_builds() {
    std::vector<const analysis::detail::Kernels*> v;
#if defined(__x86_64__)
    // The build's pointer is tested before use, and the processor is asked separately, since a
    // build that was compiled in may still hold instructions this machine cannot execute. On other
    // architectures the list stays empty and the kernel test is skipped.
    if (analysis::detail::avx2_kernels() && __builtin_cpu_supports("avx2"))
        v.push_back(analysis::detail::avx2_kernels());
    if (analysis::detail::fma_kernels() && __builtin_cpu_supports("fma"))
        v.push_back(analysis::detail::fma_kernels());
#endif
    return v;
}

// Tolerances: the AVX2 build does the same float operations as the
// baseline and must match it bit for bit; the FMA build fuses multiply-adds
// and may differ by rounding: FFT bins within 1e-5 of the largest magnitude,
// fold values within 1e-12 relative, whole-chain tempo within 0.01 BPM and
// beat positions within 1 ms.
TEST(AnalysisKernels, EveryBuildAgreesWithTheBaseline) {
    Switches restore;
    const auto& base = analysis::detail::baseline_kernels();
    const auto builds = other_builds();
    if (builds.empty())
        GTEST_SKIP() << "no processor-specific build runs here";

    // A fixed seed gives the same input on every run, so a tolerance failure can be reproduced.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const analysis::Fft fft = analysis::make_fft(1024);
    std::vector<float> re0(1024), im0(1024);
    for (int i = 0; i < 1024; ++i) {
        re0[i] = u(rng);
        im0[i] = u(rng);
    }
    // Negative draws are clipped to 0, which leaves about half the values at zero and keeps the
    // curve non-negative, as onset curves are.
    std::vector<float> curve(20000);
    for (float& v : curve)
        v = std::max(0.0f, u(rng));

    const auto pcm = analysis_audio::kick_track(44100, 20, 140, 0.3, true);
    // The baseline has to be forced here; otherwise the reference chain could run on whichever
    // build is picked for this processor.
    analysis::detail::set_kernels_for_tests(&base);
    const ChainResult ref = run_chain(pcm, 44100);

    for (const auto* k : builds) {
        SCOPED_TRACE(k->name);
        const bool exact = std::string(k->name) == "avx2";
        // The transform overwrites its input, so each build gets its own copy of the same numbers.
        std::vector<float> ra = re0, ia = im0, rb = re0, ib = im0;
        base.fft_run(1024, fft.rev.data(), fft.stage_cos.data(), fft.stage_sin.data(), ra.data(),
                     ia.data());
        k->fft_run(1024, fft.rev.data(), fft.stage_cos.data(), fft.stage_sin.data(), rb.data(),
                   ib.data());
        float top = 0, diff = 0;
        for (int i = 0; i < 1024; ++i) {
            // The error is measured against the largest bin rather than bin by bin, because a bin
            // near zero can have a large relative error from rounding alone.
            top = std::max(top, std::hypot(ra[i], ia[i]));
            diff = std::max(diff, std::max(std::fabs(ra[i] - rb[i]), std::fabs(ia[i] - ib[i])));
        }
        if (exact) {
            EXPECT_EQ(diff, 0.0f);
        }
        EXPECT_LE(diff, 1e-5f * top);

        // At 200 values per second these periods are 128, 120 and about 70 BPM. Two of them are
        // fractional, so the beat position falls between values.
        for (double period : {93.75, 100.0, 171.4}) {
            // Both calls share h, so the second result matches only if a fold does not build on
            // what the buffer already holds.
            std::vector<double> h(48);
            const auto fa = base.fold(curve.data(), 20000, period, 48, h.data());
            const auto fb = k->fold(curve.data(), 20000, period, 48, h.data());
            EXPECT_NEAR(fa.score, fb.score, 1e-12 * fa.score);
            EXPECT_NEAR(fa.phase, fb.phase, 1e-9);
            EXPECT_NEAR(fa.offbeat_ratio, fb.offbeat_ratio, 1e-12);
            // One bin per value of the period, rounded: 93.75 gives 94 bins and 171.4 gives 171.
            const int32_t bins = static_cast<int32_t>(std::lround(period));
            std::vector<double> ha(bins), oa(bins), hb(bins), ob(bins);
            base.attack_fold(curve.data(), 1000, 19000, period, 12.5, bins, ha.data(), oa.data());
            k->attack_fold(curve.data(), 1000, 19000, period, 12.5, bins, hb.data(), ob.data());
            for (int32_t i = 0; i < bins; ++i)
                ASSERT_NEAR(oa[i], ob[i], 1e-12 * std::max(1.0, oa[i]));
            if (exact) {
                EXPECT_EQ(fa.score, fb.score);
                EXPECT_EQ(oa, ob);
            }
        }

        // From here the whole chain runs on this build, which shows whether small differences in
        // the kernels grow into a different tempo or beat.
        analysis::detail::set_kernels_for_tests(k);
        const ChainResult got = run_chain(pcm, 44100);
        EXPECT_NEAR(got.tempo.bpm, ref.tempo.bpm, 0.01);
        EXPECT_NEAR(got.tempo.first_beat, ref.tempo.first_beat, 0.001);
        EXPECT_NEAR(got.bpm, ref.bpm, 0.01);
        EXPECT_NEAR(got.first, ref.first, 0.001);
        if (exact) {
            EXPECT_EQ(got.env.onset, ref.env.onset);
            EXPECT_EQ(got.bpm, ref.bpm);
            EXPECT_EQ(got.first, ref.first);
        }
    }
}

// [SECTION] Folds

TEST(AnalysisFold, FlatSingleAndInvalidCurves) {
    const analysis::FoldResult zero = analysis::fold(std::vector<float>(500, 0.0f), 100, 48);
    // Comparing with 0 also rules out NaN, which a division by the curve's zero sum or mean would
    // produce.
    EXPECT_EQ(zero.score, 0.0);
    EXPECT_EQ(zero.phase, 0.0);
    EXPECT_EQ(zero.offbeat_ratio, 0.0);

    std::vector<float> one(500, 0.0f);
    one[0] = 1.0f;
    const analysis::FoldResult single = analysis::fold(one, 100, 48);
    EXPECT_EQ(single.phase, 0.0);
    EXPECT_EQ(single.offbeat_ratio, 0.0);
    EXPECT_GT(single.score, 1.0);

    // A beat on every 100th value, 37 values in.
    std::vector<float> beats(10000, 0.0f);
    for (size_t i = 37; i < beats.size(); i += 100)
        beats[i] = 1.0f;
    const analysis::FoldResult f = analysis::fold(beats, 100, 48);
    // The phase is only as fine as one bin, 100 / 48 or about 2.08 values; 37 falls in bin 17,
    // which starts near 35.4.
    EXPECT_NEAR(f.phase, 37.0, 100.0 / 48);
    EXPECT_EQ(f.offbeat_ratio, 0.0);

    // NaN is listed as well because every ordered comparison with it is false, so a plain "period
    // <= 0" check would let it through.
    for (double bad : {0.0, -5.0, std::nan("")})
        EXPECT_EQ(analysis::fold(beats, bad, 48).score, 0.0) << bad;
}

TEST(AnalysisFold, AttackFoldWrapsIndicesIntoTheHistogram) {
    // An origin a hair after 0 puts the start exactly on the top edge after
    // rounding; the value must land in bin 0, not past the end.
    std::vector<float> env(1000, 0.0f);
    env[0] = 1.0f;
    std::vector<double> out;
    // Frame 0 lies 1e-18 before the origin, a phase of -1e-20 periods. Adding 1 to wrap it rounds
    // to exactly 1.0, which times 100 bins is index 100, one past the end.
    analysis::attack_fold(env, 0, 1000, 100.0, 1e-18, 100, out);
    ASSERT_EQ(out.size(), 100u);
    // The single value is spread over nine bins with weights 1 2 3 4 5 4 3 2 1 over 25, which sum
    // to 1. Bin 99 is the left neighbour of bin 0 and gets 4 / 25, so the smoothing wraps round
    // too; bin 50 is out of reach.
    EXPECT_NEAR(out[0], 5.0 / 25, 1e-12);
    EXPECT_NEAR(out[99], 4.0 / 25, 1e-12);
    EXPECT_NEAR(out[4], 1.0 / 25, 1e-12);
    EXPECT_EQ(out[50], 0.0);

    // Origins far before and after the range fold to the same histogram.
    std::vector<double> a, b;
    // This origin lies exactly 10000 periods before 30, so in both calls frame 0 falls 70 values
    // into the period.
    analysis::attack_fold(env, 0, 1000, 100.0, -1e6 + 30, 100, a);
    analysis::attack_fold(env, 0, 1000, 100.0, 30, 100, b);
    for (int i = 0; i < 100; ++i)
        EXPECT_NEAR(a[i], b[i], 1e-9);

    // out still holds the earlier histogram, so a bad period must clear it and not just return.
    // Turning a NaN position into an index would be undefined.
    analysis::attack_fold(env, 0, 1000, std::nan(""), 0, 100, out);
    EXPECT_EQ(out, std::vector<double>(100, 0.0));
}

// [SECTION] Tempo and beat phase

TEST(AnalysisTempo, GuardsGiveAllZeros) {
    struct Row {
        const char* what;
        Envelope env;
        bool tempo;
    };
    Envelope nan_fps = pulse_envelope(200, 4000, 120, 0.1, 3);
    nan_fps.fps = std::nan("");
    Envelope negative_fps = pulse_envelope(200, 4000, 120, 0.1, 3);
    negative_fps.fps = -200;
    Envelope silent = pulse_envelope(200, 4000, 120, 0.1, 3);
    // Only onset is cleared and low keeps its pulses, so a silent onset curve must be enough to
    // give no tempo.
    silent.onset.assign(4000, 0.0f);
    const Row rows[] = {
        {"800 values at 200 fps pass", pulse_envelope(200, 800, 120, 0.1, 3), true},
        {"799 values are too short", pulse_envelope(200, 799, 120, 0.1, 3), false},
        {"empty", Envelope{}, false},
        {"silence", silent, false},
        {"NaN fps", nan_fps, false},
        {"negative fps", negative_fps, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const Tempo t = analysis::tempo_from_envelope(r.env, nullptr);
        if (r.tempo) {
            EXPECT_NEAR(t.bpm, 120.0, 0.5); // 4 s cannot tell tempos apart much finer
        } else {
            EXPECT_EQ(t.bpm, 0.0);
            EXPECT_EQ(t.first_beat, 0.0);
            EXPECT_EQ(t.confidence, 0.0f);
        }
    }
}

TEST(AnalysisTempo, SnapsToWholeOrHalfBpmOnlyWhenClose) {
    struct Row {
        double bpm;
        double expect;
        double tolerance;
    };
    // Broad pulses: 127.93 folds (nearly) as well at 128 and is reported as
    // 128; 127.45 may become 127.5 but never 127; 123.25 is too far from both.
    for (const Row& r :
         {Row{127.93, 128.0, 0.0}, Row{127.45, 127.475, 0.026}, Row{123.25, 123.25, 0.05}}) {
        SCOPED_TRACE(r.bpm);
        // Over these 20 s a grid at 128 slips about 2 values against 127.93, little beside the
        // pulse width of 10, so the snap costs almost nothing. From 123.25 to 123 or 123.5 the
        // slip is about 8 values, which is too much.
        const Envelope e = pulse_envelope(200, 200 * 20, r.bpm, 0.05, 10);
        const Tempo t = analysis::tempo_from_envelope(e, nullptr);
        // A tolerance of 0 demands exactly 128. For 127.45 the window runs from 127.449 to
        // 127.501, so both staying put and snapping to 127.5 pass.
        EXPECT_NEAR(t.bpm, r.expect, r.tolerance);
        EXPECT_GE(t.first_beat, 0.0);
        EXPECT_LT(t.first_beat, 60.0 / t.bpm);
    }
}

// [SECTION] Kick phase and attack grid

TEST(AnalysisKick, GuardsLeaveTheTempoAlone) {
    const int rate = 44100;
    const auto pcm = analysis_audio::kick_track(rate, 4, 120, 0.1, false);
    const std::vector<int16_t> silence(2 * 5 * rate, 0);
    // Holds a single stereo frame while the rows using it claim 100 s, so a read past it shows up
    // under a memory checker.
    const int16_t tiny[2] = {0, 0};
    std::atomic<bool> raised{true};
    struct Row {
        const char* what;
        const int16_t* pcm;
        int64_t frames;
        int32_t rate;
        double bpm;
        const std::atomic<bool>* cancel;
    };
    // A tempo of 0 must return before reading the (here far too short) PCM.
    const Row rows[] = {
        {"one frame short of 4 s", pcm.data(), 4 * rate - 1, rate, 120, nullptr},
        {"rate 7999", pcm.data(), 4 * rate, 7999, 120, nullptr},
        {"tempo 0", tiny, 100 * rate, rate, 0, nullptr},
        {"tempo -1", tiny, 100 * rate, rate, -1, nullptr},
        {"tempo NaN", tiny, 100 * rate, rate, std::nan(""), nullptr},
        {"silence", silence.data(), 5 * rate, rate, 120, nullptr},
        {"cancelled", pcm.data(), 4 * rate, rate, 120, &raised},
        {"null pcm", nullptr, 4 * rate, rate, 120, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        double bpm = r.bpm;
        // Failure is reported as -1, which cannot be mistaken for a phase because valid phases
        // start at 0.
        EXPECT_EQ(analysis::kick_phase(r.pcm, r.frames, r.rate, &bpm, r.cancel), -1.0);
        // NaN never equals itself, so the unchanged-value check would fail for that row even when
        // the tempo was left alone.
        if (!std::isnan(r.bpm)) {
            EXPECT_EQ(bpm, r.bpm);
        }
    }
    EXPECT_EQ(analysis::kick_phase(pcm.data(), 4 * rate, rate, nullptr, nullptr), -1.0);

    // Exactly 4 s is enough; the refined tempo stays within 0.086 BPM.
    double bpm = 120.05;
    const double phase = analysis::kick_phase(pcm.data(), 4 * rate, rate, &bpm, nullptr);
    EXPECT_GE(phase, 0.0);
    EXPECT_LT(phase, 60.0 / bpm);
    // The limit is measured from the tempo passed in, not from the track's true 120.
    EXPECT_LE(std::fabs(bpm - 120.05), 0.086);
}

TEST(AnalysisAttack, GuardsAndShortPeriods) {
    const int rate = 44100;
    const auto pcm = analysis_audio::kick_track(rate, 12, 120, 0.1, true);
    const std::vector<int16_t> silence(2 * 5 * rate, 0);
    std::atomic<bool> raised{true};
    struct Row {
        const char* what;
        const int16_t* pcm;
        int64_t frames;
        int32_t rate;
        double bpm, first;
        const std::atomic<bool>* cancel;
    };
    const Row rows[] = {
        {"one frame short of 4 s", pcm.data(), 4 * rate - 1, rate, 120, 0.1, nullptr},
        {"rate 7999", pcm.data(), 4 * rate, 7999, 120, 0.1, nullptr},
        {"tempo 0", pcm.data(), 4 * rate, rate, 0, 0.1, nullptr},
        {"first beat NaN", pcm.data(), 4 * rate, rate, 120, std::nan(""), nullptr},
        {"silence", silence.data(), 5 * rate, rate, 120, 0.1, nullptr},
        {"cancelled", pcm.data(), 4 * rate, rate, 120, 0.1, &raised},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Both values are passed by pointer, and a refused call must leave both as they were;
        // run_chain goes on using them whatever the return value is.
        double bpm = r.bpm, first = r.first;
        EXPECT_FALSE(analysis::attack_grid(r.pcm, r.frames, r.rate, &bpm, &first, true, r.cancel));
        EXPECT_EQ(bpm, r.bpm);
        if (!std::isnan(r.first)) {
            EXPECT_EQ(first, r.first);
        }
    }

    // Very short periods give histograms smaller than the lag and search
    // ranges; every index must still wrap into them (checked under ASan).
    for (double fast : {1500.0, 3750.0}) {
        for (bool kick : {false, true}) {
            double bpm = fast, first = 0.1;
            // The return value is ignored on purpose, since such a tempo may be accepted or
            // refused. Either way tempo and first beat must stay in range; the periods are 40 ms
            // and 16 ms.
            analysis::attack_grid(pcm.data(), frames_of(pcm), rate, &bpm, &first, kick, nullptr);
            EXPECT_GT(bpm, 0.0);
            EXPECT_GE(first, 0.0);
            EXPECT_LT(first, 60.0 / bpm);
        }
    }

    // A slightly wrong grid on a clean track is pulled onto the kicks.
    double bpm = 120.0, first = 0.09;
    EXPECT_TRUE(
        analysis::attack_grid(pcm.data(), frames_of(pcm), rate, &bpm, &first, true, nullptr));
    // The starting tempo was already right and the first beat 10 ms early, so the call has to move
    // the phase without disturbing the tempo.
    EXPECT_NEAR(bpm, 120.0, 0.01);
    EXPECT_NEAR(first, 0.1, 0.005);
}

TEST(AnalysisAttack, DriftCorrectionFixesASlightlyWrongTempo) {
    // 0.03 BPM too fast drifts 20 ms over two minutes; the segment lags
    // show it and the period is corrected.
    const int rate = 44100;
    const auto pcm = analysis_audio::kick_track(rate, 120, 174, 0.25, false);
    double bpm = 174.03, first = 0.25;
    EXPECT_TRUE(
        analysis::attack_grid(pcm.data(), frames_of(pcm), rate, &bpm, &first, true, nullptr));
    // An error of 0.004 BPM at 174 adds up to under 3 ms over the two minutes, which fits the 5 ms
    // allowed for the beats below.
    EXPECT_NEAR(bpm, 174.0, 0.004);
    const double period = 60.0 / bpm;
    // Checks a beat at each end of the track: beat 345 lies 118.97 s after the first. A wrong
    // period could still match at one end, but not at both.
    for (double beat : {0.25, 0.25 + 345 * 60.0 / 174}) {
        // Compares with the nearest grid beat, because the corrected first beat may belong to a
        // different beat of the same grid.
        const double k = std::round((beat - first) / period);
        EXPECT_NEAR(first + k * period, beat, 0.005) << beat;
    }
}

// [SECTION] Diagnostics

TEST(AnalysisDebug, LinesOnStandardErrorOnlyWithTheVariable) {
    const auto pcm = analysis_audio::kick_track(44100, 10, 128, 0.1, false);
    // Starts and ends the capture around one full chain and returns the final tempo with the text,
    // so output and result can be compared together.
    auto run = [&] {
        ::testing::internal::CaptureStderr();
        const ChainResult r = run_chain(pcm, 44100);
        return std::make_pair(r.bpm, ::testing::internal::GetCapturedStderr());
    };
    // Cleared first in case the environment running the tests already sets it. The switch then
    // changes within one process, so a lookup remembered from the first run would make the loud
    // run fail.
    unsetenv("KRVL_BPM_DEBUG");
    const auto quiet = run();
    setenv("KRVL_BPM_DEBUG", "", 1);
    const auto loud = run();
    unsetenv("KRVL_BPM_DEBUG");
    EXPECT_EQ(quiet.second, "");
    // Printing must not affect the analysis, so the tempos have to be identical.
    EXPECT_EQ(quiet.first, loud.first);
    // The texts are matched as substrings, covering the tempo, kick and attack stages; rewording
    // one of these diagnostics breaks the test.
    for (const char* line : {"coarse bpm ", "half-beat ratio at ", "phase: all ", "result ",
                             "kick tempo ", "kick phase ", "attack: "})
        EXPECT_NE(loud.second.find(line), std::string::npos) << line;
}

} // namespace
