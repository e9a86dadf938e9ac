// DESIGN: the tempo and beat-grid analysis (namespace analysis). Owns no
// state beyond the processor build chosen at load and the per-thread
// single-threaded switch; every call works on its own buffers. Runs on track
// loader threads, library workers and the tools' main thread; the envelope
// and the fine tempo search fan out over up to six short-lived threads that
// read shared read-only data and write disjoint slots, joined before going on.
// Never logs: KRVL_BPM_DEBUG prints diagnostic lines on standard error.
//
// Index:
//   [SECTION] Helpers
//   [SECTION] Processor builds
//   [SECTION] Threads
//   [SECTION] FFT plan and folds
//   [SECTION] Onset envelope
//   [SECTION] Tempo and beat phase
//   [SECTION] Kick phase
//   [SECTION] Attack grid

#include "tracks/analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <system_error>
#include <thread>

#include "tracks/analysis_internal.h"

namespace analysis {

// [SECTION] Helpers

namespace {

// Each thread has its own copy, starting at false, so setting it does not affect work begun from
// other threads.
thread_local bool t_single = false;

bool debug_on() {
    return std::getenv("KRVL_BPM_DEBUG") != nullptr;
}

// A null flag means that the work cannot be cancelled.
bool cancelled(const std::atomic<bool>* cancel) {
    return cancel && cancel->load();
}

// Truncation of a double into [0, limit]; NaN and negatives give 0, so no
// out-of-range conversion can happen.
int64_t trunc_clamped(double v, int64_t limit) {
    // Written as a negated comparison so that NaN, for which v > 0 is false, leaves here as well.
    if (!(v > 0))
        return 0;
    // The limit has to be tested before the cast, because converting a double beyond the int64_t
    // range is undefined.
    if (v >= static_cast<double>(limit))
        return limit;
    return static_cast<int64_t>(v);
}

// Histogram size for a period: the nearest integer, at least lo, and small
// enough to allocate; NaN gives lo.
int32_t bins_for(double period, int32_t lo) {
    if (!(period > lo))
        return lo;
    if (period > (1 << 20))
        return 1 << 20;
    return static_cast<int32_t>(std::lround(period));
}

// The % operator keeps the sign of the dividend, so -1 % 48 is -1 and becomes 47 here. m must be
// positive.
int64_t pmod(int64_t i, int64_t m) {
    const int64_t r = i % m;
    return r < 0 ? r + m : r;
}

// t folded into [0, period).
double wrap_time(double t, double period) {
    // fmod also keeps the sign of t: -0.1 with a period of 0.5 leaves -0.1, which becomes 0.4.
    double r = std::fmod(t, period);
    if (r < 0)
        r += period;
    if (r >= period) // a tiny negative remainder rounds up to period
        r = 0;
    return r;
}

// Parabolic peak offset from the two neighbours, within half a bin.
double parabolic_offset(double a, double b, double c) {
    // a, b and c are the left neighbour, the peak and the right neighbour. For 1, 3, 2 the
    // curvature d is -3 and the offset (1 - 2) x 0.5 / -3 = 0.17, towards the higher neighbour. A
    // flat top has d near 0 and stays at offset 0 instead of dividing by it.
    const double d = a - 2 * b + c;
    if (!(std::fabs(d) > 1e-12))
        return 0;
    return std::clamp((a - c) * 0.5 / d, -0.5, 0.5);
}

// Second-order Butterworth section (Q = 1/sqrt(2)), transposed direct form II.
struct Section {
    // The coefficients are already divided by the leading feedback term. s1 and s2 are the running
    // state, so copying a section copies its history too; the filters below are copied before the
    // first sample goes in.
    double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double s1 = 0, s2 = 0;
};

// Bilinear design with w as the cutoff in radians per sample, so f must stay below half the rate.
// The low-pass passes a constant at gain 1; the high-pass numerator sums to zero and blocks it.
Section butterworth(double f, double rate, bool high) {
    const double w = 2 * std::numbers::pi * f / rate;
    const double c = std::cos(w);
    const double a = std::sin(w) / std::sqrt(2.0);
    Section s;
    if (high) {
        s.b0 = s.b2 = (1 + c) / 2 / (1 + a);
        s.b1 = -(1 + c) / (1 + a);
    } else {
        s.b0 = s.b2 = (1 - c) / 2 / (1 + a);
        s.b1 = (1 - c) / (1 + a);
    }
    s.a1 = -2 * c / (1 + a);
    s.a2 = (1 - a) / (1 + a);
    return s;
}

inline double step(Section& s, double x) {
    const double y = s.b0 * x + s.s1;
    // s1 takes in the old s2, so s2 has to be updated after it.
    s.s1 = s.b1 * x - s.a1 * y + s.s2;
    s.s2 = s.b2 * x - s.a2 * y;
    return y;
}

// Same section, with the value it hands on rounded to float.
inline float stepf(Section& s, float x) {
    return static_cast<float>(step(s, x));
}

} // namespace

// [SECTION] Processor builds

namespace detail {
namespace {

const Kernels* pick_kernels() {
#if defined(__x86_64__) || defined(__i386__)
    // The choice is made during static initialisation, and the processor data must be set up
    // before __builtin_cpu_supports is asked. A getter that returns null means that build is not
    // available, and the next one is tried.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && avx2_kernels())
        return avx2_kernels();
    if (__builtin_cpu_supports("fma") && fma_kernels())
        return fma_kernels();
#endif
    return &baseline_kernels();
}

// Chosen once while the program loads.
const Kernels* const g_chosen = pick_kernels();
std::atomic<const Kernels*> g_test_kernels{nullptr};
std::atomic<int> g_test_cap{0};

} // namespace

const Kernels& active_kernels() {
    // The acquire load pairs with the store in set_kernels_for_tests, so a thread that sees the
    // pointer also sees the table behind it.
    if (const Kernels* k = g_test_kernels.load(std::memory_order_acquire))
        return *k;
    return g_chosen ? *g_chosen : *pick_kernels(); // before static init (never in practice)
}

// The pointer is kept, not the table, which must therefore outlive its use. Null returns to the
// build picked at load.
void set_kernels_for_tests(const Kernels* k) {
    g_test_kernels.store(k);
}
// Zero or less returns to the hardware limit. A positive cap is taken as it is and may exceed six.
void set_thread_cap_for_tests(int cap) {
    g_test_cap.store(cap);
}

} // namespace detail

// [SECTION] Threads

void set_single_threaded(bool on) {
    t_single = on;
}

namespace {

int hardware_cap() {
    static const int cap = [] {
        // hardware_concurrency may report 0 when the count is unknown, and the clamp turns that
        // into 1. Eight logical processors give 4 threads, sixteen give 6.
        const unsigned hw = std::thread::hardware_concurrency();
        return static_cast<int>(std::clamp<unsigned>(hw / 2, 1, 6));
    }();
    return cap;
}

} // namespace

int parallel_threads(int64_t n) {
    // A thread needs at least 64 items to be worth starting, so fewer than 128 items run on the
    // calling thread. That includes both passes of kick_phase, with 41 and 25 candidates; 1000
    // items allow up to 15 threads before the cap.
    const int64_t chunks = n > 127 ? n / 64 : 1;
    if (t_single)
        return 1;
    const int test_cap = detail::g_test_cap.load();
    const int cap = test_cap > 0 ? test_cap : hardware_cap();
    const int64_t t = std::min<int64_t>(chunks, cap);
    return t < 2 ? 1 : static_cast<int>(t);
}

// Splits [0, n) into adjoining ranges and returns once they are done. The ranges may run at the
// same time, so body must write to separate slots, and it must not throw, since an exception
// leaving a thread's function ends the program. With n = 0, body is still called once, with an
// empty range.
void parallel_for(int64_t n, const std::function<void(int64_t, int64_t)>& body) {
    const int t = parallel_threads(n);
    if (t < 2) {
        body(0, n);
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(t);
    for (int k = 0; k < t; ++k) {
        // Computing both ends from k leaves no gap or overlap: 200 items on 3 threads become 0-66,
        // 66-133 and 133-200.
        const int64_t b = k * n / t, e = (k + 1) * n / t;
        try {
            threads.emplace_back(body, b, e);
        } catch (const std::system_error&) {
            body(b, e); // no thread to be had: do this range here
        }
    }
    for (std::thread& th : threads)
        th.join();
}

// [SECTION] FFT plan and folds

Fft make_fft(int32_t n) {
    // n must be a power of two, since both the bit reversal and the stage strides depend on it;
    // onset_envelope passes 1024 or 2048.
    Fft f;
    f.n = n;
    int bits = 0;
    while ((int64_t{1} << bits) < n)
        ++bits;
    f.rev.resize(n);
    // rev[j] is j with its bits in reverse order. For n = 8, index 1 (001) maps to 4 (100).
    for (int32_t j = 0; j < n; ++j) {
        int32_t r = 0;
        for (int b = 0; b < bits; ++b)
            if (j & (1 << b))
                r |= 1 << (bits - 1 - b);
        f.rev[j] = r;
    }
    f.cos.resize(n / 2);
    f.sin.resize(n / 2);
    for (int32_t l = 0; l < n / 2; ++l) {
        const double a = -2 * std::numbers::pi * l / n;
        f.cos[l] = static_cast<float>(std::cos(a));
        f.sin[l] = static_cast<float>(std::sin(a));
    }
    f.stage_cos.assign(std::max(n, 1), 0.0f);
    f.stage_sin.assign(std::max(n, 1), 0.0f);
    // The factors of the stage with half-length h lie together in slots h to 2h - 1: one in slot
    // 1, two in 2-3, four in 4-7, with slot 0 unused. A butterfly loop can then read them in
    // sequence instead of striding through cos and sin.
    for (int32_t h = 1; h <= n / 2; h <<= 1) {
        const int32_t stride = n / (2 * h);
        for (int32_t k = 0; k < h; ++k) {
            f.stage_cos[h + k] = f.cos[k * stride];
            f.stage_sin[h + k] = f.sin[k * stride];
        }
    }
    return f;
}

// The plan is not modified here, so the threads of onset_envelope share one. re and im must each
// hold n values, and the spectrum is read back from them.
void Fft::run(float* re, float* im) const {
    detail::active_kernels().fft_run(n, rev.data(), stage_cos.data(), stage_sin.data(), re, im);
}

FoldResult fold(const std::vector<float>& curve, double period, int32_t bins) {
    if (bins <= 0)
        return {};
    // The scratch histogram belongs to this call, which lets fine_search run folds on several
    // threads at once.
    std::vector<double> hist(bins);
    return detail::active_kernels().fold(curve.data(), static_cast<int64_t>(curve.size()), period,
                                         bins, hist.data());
}

void attack_fold(const std::vector<float>& env, int64_t begin, int64_t end, double period,
                 double origin, int32_t bins, std::vector<double>& out) {
    out.assign(std::max(bins, 0), 0.0);
    if (bins <= 0)
        return;
    const int64_t size = static_cast<int64_t>(env.size());
    // begin is clamped first because it is the lower bound for end; a reversed range becomes an
    // empty one.
    begin = std::clamp<int64_t>(begin, 0, size);
    end = std::clamp<int64_t>(end, begin, size);
    std::vector<double> hist(bins);
    detail::active_kernels().attack_fold(env.data(), begin, end, period, origin, bins, hist.data(),
                                         out.data());
}

// [SECTION] Onset envelope

namespace {

constexpr int kBands = kEnvelopeBands;

// x minus its centred moving mean over 2 x half + 1 values, floored at 0.
std::vector<float> remove_mean(const std::vector<float>& x, int64_t half) {
    const int64_t n = static_cast<int64_t>(x.size());
    std::vector<float> out(n);
    double sum = 0;
    int64_t lo = 0, hi = 0;
    // A sliding sum: values entering the window are added before those leaving are taken off. Near
    // the ends the window is shorter and the divisor hi - lo follows it: with half = 100, index 0
    // averages 101 values. The window contains i itself, so the divisor is at least 1.
    for (int64_t i = 0; i < n; ++i) {
        const int64_t want_lo = std::max<int64_t>(0, i - half);
        const int64_t want_hi = std::min<int64_t>(n, i + half + 1);
        while (hi < want_hi)
            sum += x[hi++];
        while (lo < want_lo)
            sum -= x[lo++];
        const double d = x[i] - sum / static_cast<double>(hi - lo);
        out[i] = d > 0 ? static_cast<float>(d) : 0.0f;
    }
    return out;
}

} // namespace

// Edges are spaced evenly in pitch from 30 Hz at k = 0 to 8 kHz at k = 24, as FFT bins; edges must
// have room for kBands + 1 entries. With n = 1024 at 44100 Hz, edge 0 comes to 0.7 and is raised
// to 1, which skips the constant bin. Edge 7 is bin 3 (129 Hz) and edge 8 is bin 4 (172 Hz), so
// the 150 Hz limit for the kick falls between them. At least two bands are reported.
int band_edges(int32_t n, int32_t rate, int32_t* edges) {
    for (int k = 0; k <= kBands; ++k) {
        const double e = 30.0 * std::pow(8000.0 / 30.0, k / 24.0) * n / rate;
        edges[k] = std::clamp(static_cast<int32_t>(e), 1, n / 2);
    }
    int kick_bands = 2;
    for (int k = 1; k <= kBands; ++k)
        if (static_cast<double>(edges[k]) * rate / n <= 150.0)
            kick_bands = std::max(kick_bands, k);
    return kick_bands;
}

// Measures how much the spectrum rises from one short window to the next, about 200 times a
// second. pcm is interleaved stereo and frames counts sample pairs. Bad input, too short a track
// or a cancel gives an empty Envelope, which tempo_from_envelope has to turn away.
Envelope onset_envelope(const int16_t* pcm, int64_t frames, int32_t rate,
                        const std::atomic<bool>* cancel, std::atomic<float>* progress) {
    if (!pcm || rate < 8000)
        return {};
    // Doubling the window above 60 kHz keeps its length in time similar: 23 ms at 44100 Hz and 21
    // ms at 96000 Hz.
    const int32_t N = rate <= 60000 ? 1024 : 2048;
    // The hop is a whole number of frames, so the true envelope rate differs a little from 200:
    // 44100 / 200 = 220.5 rounds to 221, or 199.55 values a second. env.fps carries the exact
    // figure and later conversions must use it.
    const int64_t hop = std::max<int64_t>(1, std::lround(rate / 200.0));
    if (frames < 200 * hop + N)
        return {};
    const int64_t count = (frames - N) / hop + 1;

    const Fft fft = make_fft(N);
    std::vector<float> window(N);
    for (int32_t j = 0; j < N; ++j)
        window[j] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * j / (N - 1)));
    int32_t edge[kBands + 1];
    const int kick_bands = band_edges(N, rate, edge);

    std::vector<float> onset_raw(count, 0.0f), low_raw(count, 0.0f);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> done{0};

    parallel_for(count, [&](int64_t b, int64_t e) {
        std::vector<float> re(N), im(N);
        float prev[kBands] = {}, v[kBands];
        // Starts one window before the range to fill prev. The first difference in the range is
        // then the same as in a single-threaded run, so the result does not depend on the split.
        for (int64_t i = std::max<int64_t>(0, b - 1); i < e; ++i) {
            if (i % 1024 == 0) {
                if (cancelled(cancel))
                    stop.exchange(true);
                if (stop.load())
                    return;
                // The counter advances by whole blocks, and a block index that is also a warm-up
                // window is counted by two threads. The total can thus pass count, and the min
                // keeps progress at 0.9 or below.
                const int64_t c = done.fetch_add(1024) + 1024;
                if (progress)
                    progress->store(static_cast<float>(std::min(c, count)) * 0.9f /
                                    static_cast<float>(count));
            }
            const int16_t* s = pcm + 2 * i * hop;
            for (int32_t j = 0; j < N; ++j) {
                // The two samples are added as int, where they cannot overflow. Dividing by 65536
                // gives the average of the channels on a scale of -1 to 1.
                re[j] = static_cast<float>(s[2 * j + 1] + s[2 * j]) * (1.0f / 65536.0f) * window[j];
                im[j] = 0.0f;
            }
            fft.run(re.data(), im.data());
            for (int k = 0; k < kBands; ++k) {
                // After truncation, neighbouring low edges can fall on the same bin; the band then
                // still reads that one bin instead of being empty.
                const int32_t hi = std::max(edge[k + 1], edge[k] + 1);
                float energy = 0.0f;
                for (int32_t q = edge[k]; q < hi; ++q)
                    energy += re[q] * re[q] + im[q] * im[q];
                v[k] = std::log1p(1000.0f * energy);
            }
            // The first window of the track has no predecessor and keeps 0. The warm-up window
            // belongs to another thread's range, so writing its slot here would be a data race.
            if (i > 0 && i >= b) {
                float all = 0.0f, low = 0.0f;
                for (int k = 0; k < kBands; ++k) {
                    // Only rises count: a band that decays adds nothing. Kick bands weigh double
                    // in the full curve and are also summed alone for low.
                    const float flux = std::max(0.0f, v[k] - prev[k]);
                    all += k < kick_bands ? 2.0f * flux : flux;
                    if (k < kick_bands)
                        low += flux;
                }
                onset_raw[i] = all;
                low_raw[i] = low;
            }
            std::copy(v, v + kBands, prev);
        }
    });
    if (stop.load())
        return {};

    Envelope env;
    env.fps = static_cast<double>(rate) / static_cast<double>(hop);
    // Half a second on either side, so a value is compared with the mean of about one second
    // around it.
    const int64_t half = static_cast<int64_t>(env.fps * 0.5);
    env.onset = remove_mean(onset_raw, half);
    env.low = remove_mean(low_raw, half);
    // Time in seconds that belongs to index 0: the middle of the first window plus a fixed 6.5 ms,
    // about 18.1 ms at 44100 Hz. tempo_from_envelope adds it when it turns a phase into a track
    // time.
    env.t0 = N * 0.5 / rate + 0.0065;
    return env;
}

// [SECTION] Tempo and beat phase

Tempo tempo_from_envelope(const Envelope& env, const std::atomic<bool>* cancel) {
    const bool debug = debug_on();
    const std::vector<float>& x = env.onset;
    const int64_t n = static_cast<int64_t>(x.size());
    const double fps = env.fps;
    if (!(fps > 0) || !std::isfinite(fps))
        return {};
    // The limit n + 1 lets an oversized request still compare as greater than n. At 200 values a
    // second at least 800 are needed.
    if (trunc_clamped(4 * fps, n + 1) > n)
        return {};

    // Analysis window: at most 180 s from the middle of the track.
    const int64_t win = std::min(n, trunc_clamped(180 * fps, n));
    // 4.2 s covers four beats at 60 BPM, the longest lag the comb asks for. The limit win - 1
    // keeps at least one product in each sum and the divisor win - lag positive.
    const int64_t maxlag = std::min(trunc_clamped(std::ceil(4.2 * fps), n) + 2, win - 1);
    if (2 * trunc_clamped(fps * 60 / 200, n) > maxlag)
        return {};
    const int64_t start = (n - win) / 2, end = start + win;
    double energy = 0;
    for (int64_t i = start; i < end; ++i)
        energy += static_cast<double>(x[i]) * x[i];
    if (!(energy > 0))
        return {};

    std::vector<double> ac(maxlag + 1, 0.0);
    for (int64_t lag = 1; lag <= maxlag; ++lag) {
        double s = 0;
        for (int64_t i = start + lag; i < end; ++i)
            s += static_cast<double>(x[i]) * x[i - lag];
        // A longer lag has fewer products to add; the factor win / (win - lag) makes up for it, so
        // that slow tempos are not marked down.
        ac[lag] = s / energy * static_cast<double>(win) / static_cast<double>(win - lag);
    }

    // Harmonic comb over the autocorrelation at beat lag L (frames).
    auto term = [&](double v) {
        if (!(v >= 1))
            return 0.0;
        const int64_t t = static_cast<int64_t>(v);
        const double w = 1 - 0.15 * std::fabs(v - static_cast<double>(t) - 0.5);
        return w * std::max(ac[t], ac[t + 1]);
    };
    const double lim = static_cast<double>(maxlag);
    auto comb = [&](double L) {
        if (!(L < lim))
            return 0.0;
        // The weights 1, 1/2, 1/3 and 1/4 add up to 2.0833. When a multiple of L lies beyond the
        // measured lags, the sum is divided by the weights used so far, 1.5 or 1.8333, which keeps
        // scores of slow and fast tempos comparable.
        double sum = term(L);
        if (2 * L >= lim)
            return sum;
        sum += term(2 * L) / 2;
        if (3 * L >= lim)
            return sum / 1.5;
        sum += term(3 * L) / 3;
        if (4 * L >= lim)
            return sum / 1.8333333333333333;
        sum += term(4 * L) / 4;
        return sum / 2.083333333333333;
    };

    double coarse = 0, coarse_score = 0;
    // Tries 60 to 200 BPM in quarter steps, favouring tempos near 120 by a bell curve over
    // octaves: 60 BPM, one octave down, keeps about 66 % of its comb score.
    for (int i = 0; i <= 560; ++i) {
        const double b = 60 + 0.25 * i;
        const double lb = std::log2(b / 120);
        const double s = comb(60 * fps / b) * std::exp(-0.5 * lb * lb / 1.21);
        if (s > coarse_score) {
            coarse_score = s;
            coarse = b;
        }
    }
    if (coarse == 0)
        return {};

    double bpm = coarse;
    if (coarse >= 135) {
        // Is every second beat clearly weaker? Then the beat is half as fast.
        const double L = 60 * fps / coarse;
        const int64_t offsets = std::max<int64_t>(1, trunc_clamped(L, n));
        double best_total = -1, even_best = 0, odd_best = 0;
        // Lays a beat grid at each whole offset within one beat and sums even and odd beats apart,
        // keeping the offset with the largest total. Positions are computed afresh from k, so
        // rounding does not build up over the track, and p + 1 < end keeps x[t + 1] inside the
        // window.
        for (int64_t o = start; o < start + offsets; ++o) {
            double even = 0, odd = 0;
            int64_t k = 0;
            for (double p = static_cast<double>(o); p + 1 < static_cast<double>(end);
                 p = static_cast<double>(o) + static_cast<double>(++k) * L) {
                const int64_t t = static_cast<int64_t>(p);
                const double v = std::max(x[t], x[t + 1]);
                (k % 2 == 0 ? even : odd) += v;
            }
            if (even + odd > best_total) {
                best_total = even + odd;
                even_best = even;
                odd_best = odd;
            }
        }
        const double strong = std::max(even_best, odd_best);
        const double weak = std::min(even_best, odd_best);
        const double ratio = strong > 0 ? weak / strong : 1;
        const double c2 = comb(2 * L), c1 = comb(L);
        if (debug)
            std::fprintf(stderr, "coarse %.2f, weak/strong %.3f, half comb %.3f vs %.3f\n", coarse,
                         ratio, c2, c1);
        // Halving needs both signs: even and odd sums of 10 and 6 give a ratio of 0.6, below 0.72,
        // and the doubled lag must reach 60 % of the comb score. As this runs from 135 BPM
        // upwards, the halved tempo is at least 67.5.
        if (ratio < 0.72 && c2 >= 0.6 * c1)
            bpm = coarse / 2;
    }
    if (debug)
        std::fprintf(stderr, "coarse bpm %.2f\n", bpm);

    // Best fold score around center, in three passes of narrowing steps.
    const double minutes = static_cast<double>(n) / fps / 60;
    auto fine_search = [&](double center, double width, double& score) {
        // A small tempo error adds up to a larger shift over a longer track, so the step shrinks
        // with length: 5 minutes give 0.016 BPM, and it stops at 0.004 from 20 minutes on.
        double step = minutes < 0.5 ? 0.05 : std::clamp(0.08 / minutes, 0.004, 0.05);
        double lo = center * (1 - width), hi = center * (1 + width);
        double best = -1, best_bpm = center;
        for (int pass = 0; pass < 3; ++pass) {
            // A cancelled search returns the best found so far, or center with a score of -1 if no
            // pass has run.
            if (cancelled(cancel))
                break;
            // The 1e-9 keeps rounding from dropping the last candidate. For 120 BPM, a width of
            // 0.015 and a step of 0.016, the range 118.2 to 121.8 holds 226 candidates; the next
            // pass covers two steps either side with an eighth of the step, 33 candidates.
            const int64_t count = trunc_clamped(std::floor((hi - lo) / step + 1e-9), 1000000) + 1;
            std::vector<double> scores(count);
            parallel_for(count, [&](int64_t b, int64_t e) {
                for (int64_t j = b; j < e; ++j)
                    scores[j] = fold(x, 60 * fps / (lo + static_cast<double>(j) * step), 48).score;
            });
            // Picking the winner after the threads have joined makes the result independent of
            // their number; on a tie the lower tempo stays.
            for (int64_t j = 0; j < count; ++j) {
                if (scores[j] > best) {
                    best = scores[j];
                    best_bpm = lo + static_cast<double>(j) * step;
                }
            }
            lo = best_bpm - 2 * step;
            hi = best_bpm + 2 * step;
            step /= 8;
        }
        score = best;
        return best_bpm;
    };

    double score = -1;
    bpm = fine_search(bpm, 0.015, score);

    // The usual ratio errors: 3:2, 4:3 and their inverses.
    for (const double r : {1.5, 4.0 / 3.0, 2.0 / 3.0, 0.75}) {
        const double c = r * bpm;
        if (c < 60 || c > 200)
            continue;
        double s = -1;
        const double b = fine_search(c, 0.004, s);
        if (debug)
            std::fprintf(stderr, "ratio %.3f: %.3f bpm score %.3f (vs %.3f)\n", r, b, s, score);
        // Another ratio has to score 25 % better, and the first that does ends the loop. From 80
        // BPM the candidates are 120, 106.67 and 60; 53.3 is skipped as below 60.
        if (s > 1.25 * score) {
            bpm = b;
            score = s;
            break;
        }
    }

    // Off-beats as strong as the beats: the true beat is twice as fast.
    const bool same_length = env.low.size() == env.onset.size();
    {
        const FoldResult fa = fold(x, 60 * fps / bpm, 48);
        const FoldResult fb = same_length ? fold(env.low, 60 * fps / bpm, 48) : FoldResult{};
        if (debug)
            std::fprintf(stderr, "half-beat ratio at %.3f: %.3f, bass %.3f (bass score %.3f)\n",
                         bpm, fa.offbeat_ratio, fb.offbeat_ratio, fb.score);
        // Off-beats in either curve are enough, but the doubled tempo must not pass 200, so a
        // tempo above 100 stays. The new search also replaces score, which the snapping below
        // compares against.
        if ((fa.offbeat_ratio > 0.62 || fb.offbeat_ratio > 0.62) && 2 * bpm <= 200)
            bpm = fine_search(2 * bpm, 0.003, score);
    }

    // Snap to a whole, else a half BPM when it folds nearly as well.
    {
        // 127.93 is within 0.12 of 128 and moves there if that folds to at least 98.5 % of the
        // score. The half is tried when the whole number was not taken: 127.46 may become 127.5.
        const double r1 = std::round(bpm), r2 = std::round(2 * bpm) / 2;
        bool snapped = false;
        if (std::fabs(r1 - bpm) <= 0.12) {
            const double s1 = fold(x, 60 * fps / r1, 48).score;
            if (debug)
                std::fprintf(stderr, "fine %.4f (%.4f), candidate %.2f (%.4f)\n", bpm, score, r1,
                             s1);
            if (s1 >= 0.985 * score) {
                bpm = r1;
                score = s1;
                snapped = true;
            }
        }
        if (!snapped && std::fabs(r2 - bpm) <= 0.12) {
            const double s2 = fold(x, 60 * fps / r2, 48).score;
            if (debug)
                std::fprintf(stderr, "fine %.4f (%.4f), candidate %.2f (%.4f)\n", bpm, score, r2,
                             s2);
            if (s2 >= 0.985 * score) {
                bpm = r2;
                score = s2;
            }
        }
    }

    // Beat phase: from the kick band when it is clearly periodic.
    const double P = 60 * fps / bpm;
    const FoldResult f = fold(x, P, 48);
    double phase = f.phase;
    if (same_length) {
        const FoldResult g = fold(env.low, P, 48);
        if (debug) {
            const double d = (g.phase - f.phase) / P;
            std::fprintf(stderr, "phase: all %.3f, bass %.3f beats apart (bass score %.2f)\n",
                         f.phase / P, d - std::floor(d + 0.5), g.score);
        }
        if (g.score >= 1.8)
            phase = g.phase;
    }
    Tempo t;
    t.bpm = bpm;
    // The phase is in envelope values and becomes seconds before t0 is added. Wrapping puts the
    // first beat inside the first beat period of the track.
    t.first_beat = wrap_time(phase / fps + env.t0, 60 / bpm);
    t.confidence = static_cast<float>(std::clamp((f.score - 1) * 0.5, 0.0, 1.0));
    if (debug)
        std::fprintf(stderr, "result %.4f bpm, first beat %.4f s, fold score %.3f\n", bpm,
                     t.first_beat, f.score);
    // A weak fold reports a tempo of 0 while the first beat and the confidence stay filled in. The
    // confidence runs from 0 at score 1 to 1 at score 3, so it is below 0.4 in this case.
    if (f.score < 1.8)
        t.bpm = 0;
    return t;
}

// [SECTION] Kick phase

double kick_phase(const int16_t* pcm, int64_t frames, int32_t rate, double* bpm,
                  const std::atomic<bool>* cancel) {
    // The result is the first beat's time in seconds, within one beat. -1 means no usable kick,
    // and *bpm is then left as it was; it is written just before success.
    if (!pcm || !bpm || !(*bpm > 0) || !std::isfinite(*bpm) || rate < 8000)
        return -1;
    if (frames < 4 * static_cast<int64_t>(rate))
        return -1;
    const bool debug = debug_on();
    const double tempo_in = *bpm;

    // Kick envelope: 40-100 Hz band, RMS per ~1 ms block, fast minus slow level.
    const int64_t dec = rate / 1000;
    // A block is a whole number of frames and so not exactly 1 ms: 44 frames at 44100 Hz last
    // 0.9977 ms. Conversions between blocks and milliseconds must go through T, or the beat would
    // drift along the track.
    const double T = static_cast<double>(dec) * 1000.0 / rate; // ms per envelope value
    const int64_t n = frames / dec;
    std::vector<float> env;
    env.reserve(n);
    {
        // Two equal sections in series make each band edge twice as steep. The copies are taken
        // while the state is still zero.
        Section hp1 = butterworth(40, rate, true), hp2 = hp1;
        Section lp1 = butterworth(100, rate, false), lp2 = lp1;
        const double k_fast = 1 - std::exp(-T / 4), k_slow = 1 - std::exp(-T / 60);
        double sum = 0, fast = 0, slow = 0;
        int64_t counted = 0;
        const int64_t limit = dec * n;
        for (int64_t j = 0; j < limit && static_cast<int64_t>(env.size()) < n; ++j) {
            const double v = (pcm[2 * j] + pcm[2 * j + 1]) / 65536.0;
            const double y = step(lp2, step(lp1, step(hp2, step(hp1, v))));
            sum += y * y;
            if (++counted == dec) {
                const double rms = std::sqrt(sum / static_cast<double>(counted));
                sum = 0;
                counted = 0;
                fast += (rms - fast) * k_fast;
                slow += (rms - slow) * k_slow;
                // On a steady level fast and slow meet, the difference turns negative and is
                // floored at 0. What remains are bursts that rise well above the last 60 ms or so,
                // as a kick does.
                env.push_back(static_cast<float>(std::max(0.0, fast - 1.3 * slow)));
            }
            if ((j & ((int64_t{1} << 20) - 1)) == 0 && cancelled(cancel))
                return -1;
        }
    }

    struct Fold {
        std::vector<double> sm;
        double period = 0, mean = 0, score = 0;
        int32_t bins = 0, peak = 0;
    };
    auto fold_at = [&](double b) {
        Fold r;
        // Period in envelope values: 128 BPM is 468.75 ms, or 469.8 values at 44100 Hz, folded
        // into 470 bins.
        r.period = 60000.0 / b / T;
        r.bins = bins_for(r.period, 8);
        attack_fold(env, 0, static_cast<int64_t>(env.size()), r.period, 0.0, r.bins, r.sm);
        double sum = 0, best = -1;
        for (int32_t k = 0; k < r.bins; ++k) {
            sum += r.sm[k];
            if (r.sm[k] > best) {
                best = r.sm[k];
                r.peak = k;
            }
        }
        r.mean = sum / r.bins;
        r.score = r.mean > 0 ? r.sm[r.peak] / r.mean : 0;
        return r;
    };

    // Two narrowing passes of absolute BPM offsets around the tempo passed in.
    double best = -1, best_bpm = tempo_in;
    for (int pass = 0; pass < 2; ++pass) {
        if (cancelled(cancel))
            return -1;
        // The first pass covers 0.08 BPM either side in 41 steps of 0.004, the second 0.006 either
        // side of the winner in 25 steps of 0.0005. The tempo passed in must already be close,
        // since nothing further away is tried.
        const double center = pass == 0 ? tempo_in : best_bpm;
        const double w = pass == 0 ? 0.08 : 0.006;
        const double st = pass == 0 ? 0.004 : 0.0005;
        const int64_t count = pass == 0 ? 41 : 25;
        std::vector<double> scores(count);
        parallel_for(count, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i)
                scores[i] = fold_at(center - w + static_cast<double>(i) * st).score;
        });
        for (int64_t i = 0; i < count; ++i) {
            if (scores[i] > best) {
                best = scores[i];
                best_bpm = center - w + static_cast<double>(i) * st;
            }
        }
    }
    if (debug)
        std::fprintf(stderr, "kick tempo %.4f -> %.4f (score %.2f)\n", tempo_in, best_bpm, best);

    // If no candidate reaches 1.6 the search is disregarded and the incoming tempo is folded
    // instead; that fold has to pass the same limit below.
    const double final_bpm = best >= 1.6 ? best_bpm : tempo_in;
    const Fold f = fold_at(final_bpm);
    if (!(f.mean > 0) || f.score < 1.6)
        return -1;
    *bpm = final_bpm;
    const int32_t bins = f.bins;
    // The histogram is a circle, so a peak in bin 0 has the last bin as its left neighbour. The
    // offset can then make the position negative, and it is moved to the upper end.
    double position = f.peak + parabolic_offset(f.sm[pmod(f.peak - 1, bins)], f.sm[f.peak],
                                                f.sm[pmod(f.peak + 1, bins)]);
    if (position < 0)
        position += bins;
    // Bins become envelope values, then milliseconds, then seconds: bin 235 of 470 at 128 BPM is
    // 0.2344 s, half a beat.
    const double t = position / (bins / f.period) * T / 1000;
    const double phase = wrap_time(t, 60 / final_bpm);
    if (debug)
        std::fprintf(stderr, "kick phase %.4f s (peak/mean %.2f)\n", phase, f.score);
    return phase;
}

// [SECTION] Attack grid

namespace {

void mean_and_ss(const std::vector<double>& h, double& mean, double& ss) {
    double sum = 0;
    for (double v : h)
        sum += v;
    mean = h.empty() ? 0 : sum / static_cast<double>(h.size());
    // ss is the plain sum of squared deviations, not divided by the count, because measure uses
    // two of them to normalise a correlation.
    ss = 0;
    for (double v : h)
        ss += (v - mean) * (v - mean);
}

// Running box mean over [i - half, i + half], floored at 0.
void box_mean(const std::vector<float>& in, std::vector<float>& out, int64_t half) {
    const int64_t m = static_cast<int64_t>(in.size());
    out.resize(m);
    double sum = 0;
    int64_t lo = 0, hi = 0;
    for (int64_t i = 0; i < m; ++i) {
        const int64_t want_lo = std::max<int64_t>(0, i - half);
        const int64_t want_hi = std::min<int64_t>(m, i + half + 1);
        while (hi < want_hi)
            sum += in[hi++];
        while (lo < want_lo)
            sum -= in[lo++];
        const double v = sum / static_cast<double>(hi - lo);
        out[i] = v > 0 ? static_cast<float>(v) : 0.0f;
    }
}

// ref is the whole track folded at P and origin. These fields and the statistics of ref belong
// together: a change of P or origin calls for a new fold, as measure compares segments against
// ref.
struct Grid {
    double P = 0;      // beat period, ms
    double origin = 0; // ms, half a period before a beat
    std::vector<double> ref;
    double ref_mean = 0, ref_ss = 0;
};

// The two vectors run in parallel. Segments that are too quiet or match badly are left out, so the
// number of points can be lower than the number of segments.
struct Drift {
    std::vector<double> t;   // segment centres, ms
    std::vector<double> lag; // bins
};

} // namespace

// Refines tempo and first beat on the attacks of the sound, and returns true when a clear attack
// peak was found. False can still come with new values: when the peak is too weak, the
// drift-corrected grid is stored. The earlier exits leave *bpm and *first alone.
bool attack_grid(const int16_t* pcm, int64_t frames, int32_t rate, double* bpm, double* first,
                 bool kick_found, const std::atomic<bool>* cancel) {
    if (!pcm || !bpm || !first || !(*bpm > 0) || !std::isfinite(*bpm) || !std::isfinite(*first) ||
        rate < 8000 || frames < 4 * static_cast<int64_t>(rate))
        return false;
    const bool debug = debug_on();

    // Attack envelope: rises of the 100 Hz - 2 kHz band at 1 kHz.
    const int64_t dec = rate > 22049 ? rate / 11025 : 1;
    const double drate = static_cast<double>(rate) / static_cast<double>(dec);
    const int64_t m = frames / dec;
    std::vector<float> band(m);
    {
        // The low-pass has to run on the full-rate signal before samples are dropped, or content
        // above the new half rate would fold down into the band.
        Section lp1 = butterworth(std::min(0.49 * rate, 2000.0), rate, false), lp2 = lp1;
        const int64_t limit = dec * m;
        for (int64_t l = 0; l < limit; ++l) {
            const float v = static_cast<float>(pcm[2 * l] + pcm[2 * l + 1]) * (1.0f / 65536.0f);
            const float y = stepf(lp2, stepf(lp1, v));
            if (l % dec == 0)
                band[l / dec] = y;
            if ((l & ((int64_t{1} << 20) - 1)) == 0 && cancelled(cancel))
                return false;
        }
    }
    {
        const Section lp = butterworth(std::min(0.49 * drate, 2000.0), drate, false);
        const Section hp = butterworth(std::min(0.49 * drate, 100.0), drate, true);
        Section a = lp, b = lp, c = hp, d = hp;
        // The low-pass already ran forwards at the full rate, so here it runs backwards alone,
        // while the high-pass runs both ways. Delays of opposite direction largely cancel, which
        // keeps attacks at their true time. The forward pass needs sections with fresh state.
        for (int64_t i = m - 1; i >= 0; --i)
            band[i] = stepf(d, stepf(c, stepf(b, stepf(a, band[i]))));
        Section e = hp, f = hp;
        for (int64_t i = 0; i < m; ++i)
            band[i] = stepf(f, stepf(e, band[i]));
    }
    if (cancelled(cancel))
        return false;
    for (float& v : band)
        v = v * v;
    {
        // The window is 5 ms with an odd number of values so that it is centred: 55 at 11025 Hz,
        // and 60 widened to 61 at 12000 Hz. Averaging twice gives a triangular weighting.
        const long w = std::lround(drate * 0.005);
        const int64_t half = w > 0 ? (w | 1) / 2 : 0;
        std::vector<float> scratch;
        box_mean(band, scratch, half);
        box_mean(scratch, band, half);
    }
    const int64_t n = trunc_clamped(static_cast<double>(m) / drate * 1000, int64_t{1} << 40);
    std::vector<float> att(n, 0.0f);
    {
        float prev = 0;
        for (int64_t l = 0; l < n; ++l) {
            // Picks the band value nearest to millisecond l; at 11025 Hz millisecond 100 falls on
            // 1102.5 and reads 1103. The min keeps the last ones inside the band.
            const int64_t k =
                std::min<int64_t>(std::llround(static_cast<double>(l) * drate / 1000), m - 1);
            const float v = std::sqrt(band[k]);
            if (l > 0)
                att[l] = std::max(0.0f, v - prev);
            prev = v;
        }
    }
    if (n < 4000)
        return false;
    band = {};

    // Grid from the tempo and first beat passed in; the beat in the middle bin.
    Grid g;
    g.P = 60000 / *bpm;
    const int32_t bins = bins_for(g.P, 16);
    // Starting half a period early puts the beat in the middle bin, away from the wrap. At 120 BPM
    // with a first beat at 0.3 s the origin is 50 ms, and the beat falls in bin 250 of 500.
    g.origin = *first * 1000 - 0.5 * g.P;
    double total = 0;
    for (float v : att)
        total += v;
    if (!(total > 0))
        return false;
    attack_fold(att, 0, n, g.P, g.origin, bins, g.ref);
    mean_and_ss(g.ref, g.ref_mean, g.ref_ss);

    // Lag of each 32-beat segment's fold against the whole track's.
    auto measure = [&](const Grid& grid) {
        Drift d;
        const double seg = 32 * grid.P;
        const int64_t nseg = trunc_clamped(static_cast<double>(n) / seg, n);
        if (nseg <= 0)
            return d;
        // A segment with less than 30 % of the average attack energy, such as a break, gives no
        // dependable lag and is skipped.
        const double threshold = 0.3 * total / static_cast<double>(nseg);
        std::vector<double> h;
        for (int64_t s = 0; s < nseg; ++s) {
            const int64_t a = trunc_clamped(static_cast<double>(s) * seg, n);
            const int64_t b = std::min(n, trunc_clamped(static_cast<double>(s + 1) * seg, n));
            double E = 0;
            for (int64_t i = a; i < b; ++i)
                E += att[i];
            if (E < threshold)
                continue;
            attack_fold(att, a, b, grid.P, grid.origin, bins, h);
            double hm, hss;
            mean_and_ss(h, hm, hss);
            double best = -1e300;
            int best_lag = -40;
            // Slides the segment's fold over the reference by up to 40 bins, each about 1 ms at
            // usual tempos. A positive lag means that the segment's attacks come later than in the
            // whole track.
            for (int lag = -40; lag <= 40; ++lag) {
                double corr = 0;
                for (int32_t k = 0; k < bins; ++k)
                    corr += (h[pmod(k + lag, bins)] - hm) * (grid.ref[k] - grid.ref_mean);
                if (corr > best) {
                    best = corr;
                    best_lag = lag;
                }
            }
            const double norm = best / (std::sqrt(hss * grid.ref_ss) + 1e-30);
            // A best lag at either end of the range may be the flank of a match lying outside it,
            // so it is dropped along with weak correlations.
            if (norm > 0.5 && best_lag >= -39 && best_lag <= 39) {
                d.t.push_back(static_cast<double>(a + b) * 0.5);
                d.lag.push_back(best_lag);
            }
        }
        return d;
    };
    auto spread = [](const std::vector<double>& v) {
        if (v.empty())
            return 0.0;
        const auto mm = std::minmax_element(v.begin(), v.end());
        return *mm.second - *mm.first;
    };

    Drift points = measure(g);
    if (cancelled(cancel))
        return false;

    // Correct the period by the median drift, at most twice.
    for (int pass = 0; pass < 2; ++pass) {
        const size_t count = points.t.size();
        if (count <= 5)
            break;
        // Slopes are taken between points at least gap apart, where a lag error of one bin matters
        // less. The stride limits the number of pairs on long tracks: 300 points give a gap of 100
        // and a stride of 2.
        size_t gap, stride;
        if (count <= 8) {
            gap = 2;
            stride = 1;
        } else {
            gap = count / 3;
            stride = count <= 239 ? 1 : count / 120;
        }
        std::vector<double> slopes;
        for (size_t i = 0; i < count; i += stride)
            for (size_t j = i + gap; j < count; j += stride)
                slopes.push_back((points.lag[j] - points.lag[i]) / (points.t[j] - points.t[i]));
        if (slopes.empty())
            break;
        // The median slope is not pulled away by a few segments that locked on to the wrong
        // attack, as a mean would be. The median of the residuals serves the offset in the same
        // way.
        std::nth_element(slopes.begin(), slopes.begin() + slopes.size() / 2, slopes.end());
        const double s = slopes[slopes.size() / 2];
        if (!(std::fabs(s) <= 2.5e-4))
            break;
        std::vector<double> resid(count);
        for (size_t i = 0; i < count; ++i)
            resid[i] = points.lag[i] - s * points.t[i];
        std::nth_element(resid.begin(), resid.begin() + count / 2, resid.end());
        const double m_r = resid[count / 2];
        const double spread_before = spread(points.lag);

        Grid cand;
        // Lags that grow along the track mean the beat is longer than assumed: a slope of 0.0001
        // turns 500 ms into 500.05 and 120 BPM into 119.988.
        cand.P = g.P * (1 + s);
        cand.origin = g.origin + m_r;
        attack_fold(att, 0, n, cand.P, cand.origin, bins, cand.ref);
        mean_and_ss(cand.ref, cand.ref_mean, cand.ref_ss);
        Drift cand_points = measure(cand);
        const double spread_after = spread(cand_points.lag);
        if (debug)
            std::fprintf(stderr,
                         "attack drift: slope %.2e, spread %.0f -> %.0f ms, bpm %.4f -> %.4f\n", s,
                         spread_before, spread_after, 60000 / g.P, 60000 / cand.P);
        // The new grid has to prove itself: it may lose at most two measurable segments, and its
        // lags must not spread wider than before.
        if (count > cand_points.t.size() + 2 || spread_after > spread_before)
            break; // the old grid (and its reference) stays
        g = std::move(cand);
        // points holds lags against g, so the two are replaced together; the next pass would
        // otherwise correct a drift already removed.
        points = std::move(cand_points);
        if (cancelled(cancel))
            return false;
    }

    // Put the beat on the attack peak near the current beat position.
    const int32_t c = bins / 2;
    // With a kick found the search reaches mainly backwards, as the attack comes ahead of the
    // kick's body: at 120 BPM from 140 bins before the middle to 15 after. Without one it covers
    // 40 bins either side. lo can be negative when there are few bins, which pmod wraps.
    const int64_t lo = kick_found ? c - trunc_clamped(0.35 * g.P, 140) : c - 40;
    const int64_t hi = kick_found ? c + 15 : c + 40;
    double sum = 0;
    for (double v : g.ref)
        sum += v;
    const double mean = sum / bins;
    double peak = -1;
    int64_t at = c;
    for (int64_t l = lo; l <= hi; ++l) {
        const double v = g.ref[pmod(bins + l, bins)];
        if (v > peak) {
            peak = v;
            at = l;
        }
    }
    const double period_s = g.P / 1000;
    // The peak must stand at 1.5 times the mean. Otherwise the beat stays in the middle of the
    // grid, half a period after its origin.
    if (!(mean > 0) || peak < 1.5 * mean) {
        if (debug)
            std::fprintf(stderr, "attack: none (peak/mean %.2f)\n", mean > 0 ? peak / mean : 0.0);
        *bpm = 60000 / g.P;
        *first = wrap_time((0.5 * g.P + g.origin) / 1000, period_s);
        return false;
    }
    const double pos =
        static_cast<double>(at) + parabolic_offset(g.ref[pmod(at - 1, bins)], g.ref[pmod(at, bins)],
                                                   g.ref[pmod(at + 1, bins)]);
    // The bin position becomes milliseconds on the track, less half a millisecond, since att[l] is
    // the rise between milliseconds l - 1 and l.
    const double beat = wrap_time((g.P * pos / bins + g.origin - 0.5) / 1000, period_s);
    if (debug)
        std::fprintf(stderr,
                     "attack: %+.1f ms from the kick body (peak/mean %.2f), bpm %.4f, first beat "
                     "%.4f s\n",
                     pos - c, peak / mean, 60000 / g.P, beat);
    *bpm = 60000 / g.P;
    *first = beat;
    return true;
}

} // namespace analysis
