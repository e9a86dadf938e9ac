// Internals of the tempo analysis shared by its source files and tests: the
// FFT plan, the phase folds, the thread splitter and the processor-specific
// builds of the three inner loops. No stability promise.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace analysis {

// Radix-2 FFT plan, built once per envelope and then only read (shared by
// all workers of that envelope).
struct Fft {
    int32_t n = 0;            // transform size (power of two)
    std::vector<int32_t> rev; // bit-reversal permutation
    std::vector<float> cos;   // cos(-2 pi l / n), l < n / 2
    std::vector<float> sin;   // sin(-2 pi l / n)
    // The same twiddles laid out per stage (stage of half-size h at [h, 2h)),
    // so the butterflies of a stage read them contiguously.
    std::vector<float> stage_cos;
    std::vector<float> stage_sin;

    // In-place forward complex transform of n floats each.
    void run(float* re, float* im) const;
};

Fft make_fft(int32_t n);

// Edges (FFT bins) of the envelope's 24 log-spaced bands from 30 Hz to
// 8 kHz, kEnvelopeBands + 1 of them; returns how many bands are kick bands
// (upper edge at most 150 Hz, at least two).
constexpr int kEnvelopeBands = 24;
int band_edges(int32_t n, int32_t rate, int32_t* edges);

struct FoldResult {
    double score = 0;         // smoothed peak / (2 x mean); 1 for a flat curve
    double phase = 0;         // beat position in envelope values, [0, period)
    double offbeat_ratio = 0; // smoothed value half a period after the peak / peak
};

// Phase histogram of a whole curve at the given period (envelope values).
FoldResult fold(const std::vector<float>& curve, double period, int32_t bins);

// Smoothed (9-tap triangle) phase histogram of env[begin, end) for a grid of
// the given period and origin, both in envelope values. out gets bins values.
void attack_fold(const std::vector<float>& env, int64_t begin, int64_t end, double period,
                 double origin, int32_t bins, std::vector<double>& out);

// Runs body(begin, end) over [0, n): inline for small n or on a thread that
// asked for single-threaded analysis, else over contiguous ranges on up to
// six threads, all joined before it returns.
void parallel_for(int64_t n, const std::function<void(int64_t, int64_t)>& body);

// Threads parallel_for would use for n items on the calling thread.
int parallel_threads(int64_t n);

namespace detail {

// One build of the three inner loops. Plain pointers only: these are
// compiled with processor-specific flags and must not share inline library
// code with the rest of the program.
struct Kernels {
    const char* name;
    void (*fft_run)(int32_t n, const int32_t* rev, const float* stage_cos, const float* stage_sin,
                    float* re, float* im);
    // hist: bins doubles of scratch.
    FoldResult (*fold)(const float* curve, int64_t count, double period, int32_t bins,
                       double* hist);
    // hist and out: bins doubles each.
    void (*attack_fold)(const float* env, int64_t begin, int64_t end, double period, double origin,
                        int32_t bins, double* hist, double* out);
};

const Kernels& baseline_kernels();
const Kernels* avx2_kernels(); // null when not built for this architecture
const Kernels* fma_kernels();  // null when not built for this architecture

// The build chosen at program load: AVX2, else FMA, else the baseline.
const Kernels& active_kernels();

// Tests only: replace the chosen build (null restores it), and the thread
// cap (0 restores half the hardware threads, at most six).
void set_kernels_for_tests(const Kernels* k);
void set_thread_cap_for_tests(int cap);

} // namespace detail
} // namespace analysis
