// Bodies of the analysis's three inner loops (FFT, fold, attack fold),
// included by one source file per processor build, each compiled with its
// own flags. Everything here has internal linkage and uses plain pointers and
// C math only, so no inline library code compiled for a newer processor can
// leak into the rest of the program.
//
// __AVX__ builds run the FFT butterflies eight at a time; __FMA__ builds fuse
// the multiply-adds (results then differ from the others in the last bits).
#pragma once

#include <math.h>
#include <stdint.h>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "tracks/analysis_internal.h"

namespace analysis::detail {
namespace {

#if defined(__FMA__)
inline float madd(float a, float b, float c) {
    return __builtin_fmaf(a, b, c);
}
inline double madd(double a, double b, double c) {
    return __builtin_fma(a, b, c);
}
#else
inline float madd(float a, float b, float c) {
    return a * b + c;
}
inline double madd(double a, double b, double c) {
    return a * b + c;
}
#endif

inline int64_t pmod(int64_t i, int64_t m) {
    int64_t r = i % m;
    return r < 0 ? r + m : r;
}

#if defined(__AVX__)
// v = a x w with the same float operations as the scalar butterfly.
inline void twiddle(__m256 ar, __m256 ai, __m256 c, __m256 t, __m256& vr, __m256& vi) {
#if defined(__FMA__)
    vr = _mm256_fmsub_ps(ar, c, _mm256_mul_ps(ai, t));
    vi = _mm256_fmadd_ps(ar, t, _mm256_mul_ps(ai, c));
#else
    vr = _mm256_sub_ps(_mm256_mul_ps(ar, c), _mm256_mul_ps(ai, t));
    vi = _mm256_add_ps(_mm256_mul_ps(ar, t), _mm256_mul_ps(ai, c));
#endif
}

// One butterfly stage inside each group of eight values: lanes with bit h
// clear get u + v, their partners (bit h set) u - v, written as u + (-v),
// which IEEE defines to be the same number.
template <int H> inline void stage8(__m256& xr, __m256& xi, __m256 c, __m256 t) {
    __m256 pr, pi;
    if constexpr (H == 1) {
        pr = _mm256_permute_ps(xr, 0xB1);
        pi = _mm256_permute_ps(xi, 0xB1);
    } else if constexpr (H == 2) {
        pr = _mm256_permute_ps(xr, 0x4E);
        pi = _mm256_permute_ps(xi, 0x4E);
    } else {
        pr = _mm256_permute2f128_ps(xr, xr, 1);
        pi = _mm256_permute2f128_ps(xi, xi, 1);
    }
    constexpr int mask = H == 1 ? 0xAA : (H == 2 ? 0xCC : 0xF0);
    const __m256 ar = _mm256_blend_ps(pr, xr, mask), ai = _mm256_blend_ps(pi, xi, mask);
    const __m256 ur = _mm256_blend_ps(xr, pr, mask), ui = _mm256_blend_ps(xi, pi, mask);
    __m256 vr, vi;
    twiddle(ar, ai, c, t, vr, vi);
    const __m256 sign = _mm256_blend_ps(_mm256_setzero_ps(), _mm256_set1_ps(-0.0f), mask);
    xr = _mm256_add_ps(ur, _mm256_xor_ps(vr, sign));
    xi = _mm256_add_ps(ui, _mm256_xor_ps(vi, sign));
}

// Stages of length 2, 4 and 8, eight values at a time.
inline void first_three_stages(int32_t n, const float* sc, const float* ss, float* re, float* im) {
    const __m256 c1 = _mm256_set1_ps(sc[1]), t1 = _mm256_set1_ps(ss[1]);
    const __m256 c2 = _mm256_setr_ps(sc[2], sc[3], sc[2], sc[3], sc[2], sc[3], sc[2], sc[3]);
    const __m256 t2 = _mm256_setr_ps(ss[2], ss[3], ss[2], ss[3], ss[2], ss[3], ss[2], ss[3]);
    const __m256 c4 = _mm256_setr_ps(sc[4], sc[5], sc[6], sc[7], sc[4], sc[5], sc[6], sc[7]);
    const __m256 t4 = _mm256_setr_ps(ss[4], ss[5], ss[6], ss[7], ss[4], ss[5], ss[6], ss[7]);
    for (int32_t s = 0; s < n; s += 8) {
        __m256 xr = _mm256_loadu_ps(re + s), xi = _mm256_loadu_ps(im + s);
        stage8<1>(xr, xi, c1, t1);
        stage8<2>(xr, xi, c2, t2);
        stage8<4>(xr, xi, c4, t4);
        _mm256_storeu_ps(re + s, xr);
        _mm256_storeu_ps(im + s, xi);
    }
}
#endif

void k_fft_run(int32_t n, const int32_t* rev, const float* stage_cos, const float* stage_sin,
               float* re, float* im) {
    for (int32_t i = 0; i < n; ++i) {
        const int32_t r = rev[i];
        if (r > i) {
            float t = re[i];
            re[i] = re[r];
            re[r] = t;
            t = im[i];
            im[i] = im[r];
            im[r] = t;
        }
    }
    int32_t len = 2;
#if defined(__AVX__)
    if (n >= 8) {
        first_three_stages(n, stage_cos, stage_sin, re, im);
        len = 16;
    }
#endif
    for (; len <= n; len <<= 1) {
        const int32_t half = len >> 1;
        const float* cr = stage_cos + half;
        const float* ci = stage_sin + half;
        for (int32_t s = 0; s < n; s += len) {
            float* xr = re + s;
            float* xi = im + s;
            float* yr = xr + half;
            float* yi = xi + half;
            int32_t k = 0;
#if defined(__AVX__)
            for (; k + 8 <= half; k += 8) {
                const __m256 c = _mm256_loadu_ps(cr + k);
                const __m256 t = _mm256_loadu_ps(ci + k);
                const __m256 ar = _mm256_loadu_ps(yr + k);
                const __m256 ai = _mm256_loadu_ps(yi + k);
                __m256 vr, vi;
                twiddle(ar, ai, c, t, vr, vi);
                const __m256 ur = _mm256_loadu_ps(xr + k);
                const __m256 ui = _mm256_loadu_ps(xi + k);
                _mm256_storeu_ps(yr + k, _mm256_sub_ps(ur, vr));
                _mm256_storeu_ps(yi + k, _mm256_sub_ps(ui, vi));
                _mm256_storeu_ps(xr + k, _mm256_add_ps(ur, vr));
                _mm256_storeu_ps(xi + k, _mm256_add_ps(ui, vi));
            }
#endif
            for (; k < half; ++k) {
                const float c = cr[k], t = ci[k];
                const float ar = yr[k], ai = yi[k];
                const float vr = madd(ar, c, -(ai * t));
                const float vi = madd(ar, t, ai * c);
                const float ur = xr[k], ui = xi[k];
                yr[k] = ur - vr;
                yi[k] = ui - vi;
                xr[k] = ur + vr;
                xi[k] = ui + vi;
            }
        }
    }
}

// Adds each positive value, split linearly between two neighbouring bins,
// into hist; pos advances by `advance` bins per value and wraps at bins.
// pos must lie in [0, bins].
inline void scatter(const float* x, int64_t count, double pos, double advance, int32_t bins,
                    double* hist) {
    const double fb = bins;
    for (int64_t i = 0; i < count; ++i) {
        const float e = x[i];
        if (e > 0) {
            const int64_t k = static_cast<int64_t>(pos);
            const double frac = pos - static_cast<double>(k);
            const int64_t k0 = k < bins ? k : k - bins;
            const int64_t k1 = k0 + 1 < bins ? k0 + 1 : 0;
            hist[k0] = madd(1.0 - frac, static_cast<double>(e), hist[k0]);
            hist[k1] = madd(frac, static_cast<double>(e), hist[k1]);
        }
        pos += advance;
        if (pos >= fb) {
            pos -= fb;
            if (pos >= fb) // only for periods shorter than one value
                pos = fmod(pos, fb);
        }
    }
}

FoldResult k_fold(const float* curve, int64_t count, double period, int32_t bins, double* hist) {
    FoldResult r;
    for (int32_t i = 0; i < bins; ++i)
        hist[i] = 0;
    const double advance = bins / period;
    if (bins <= 0 || !(period > 0) || !isfinite(advance))
        return r;
    scatter(curve, count, 0.0, advance, bins, hist);

    double sum = 0;
    for (int32_t i = 0; i < bins; ++i)
        sum += hist[i];
    const double mean = sum / bins;
    if (!(mean > 0))
        return r;
    auto smooth = [&](int64_t i) {
        return 0.5 * hist[pmod(i - 1, bins)] + hist[pmod(i, bins)] + 0.5 * hist[pmod(i + 1, bins)];
    };
    int32_t peak = 0;
    double best = -1;
    for (int32_t i = 0; i < bins; ++i) {
        const double s = smooth(i);
        if (s > best) {
            best = s;
            peak = i;
        }
    }
    const double a = hist[pmod(peak - 1, bins)];
    const double c = hist[pmod(peak + 1, bins)];
    const double d = a - 2 * hist[peak] + c;
    double offset = 0;
    if (fabs(d) > 1e-12) {
        offset = (a - c) * 0.5 / d;
        offset = offset < -0.5 ? -0.5 : (offset > 0.5 ? 0.5 : offset);
    }
    double position = peak + offset;
    if (position < 0)
        position += bins;
    r.score = best / (2 * mean);
    r.phase = position / bins * period;
    r.offbeat_ratio = best > 0 ? smooth(pmod(peak + bins / 2, bins)) / best : 0;
    return r;
}

void k_attack_fold(const float* env, int64_t begin, int64_t end, double period, double origin,
                   int32_t bins, double* hist, double* out) {
    for (int32_t i = 0; i < bins; ++i)
        hist[i] = out[i] = 0;
    const double advance = bins / period;
    if (bins <= 0 || !(period > 0) || !isfinite(advance) || !isfinite(origin) || end <= begin)
        return;
    double pos = fmod((static_cast<double>(begin) - origin) * advance, static_cast<double>(bins));
    if (pos < 0)
        pos += bins;
    if (!(pos >= 0 && pos <= bins))
        return;
    scatter(env + begin, end - begin, pos, advance, bins, hist);
    for (int32_t k = 0; k < bins; ++k) {
        auto h = [&](int64_t j) { return hist[pmod(k + j, bins)]; };
        out[k] = (h(-4) + 2 * h(-3) + 3 * h(-2) + 4 * h(-1) + 5 * h(0) + 4 * h(1) + 3 * h(2) +
                  2 * h(3) + h(4)) /
                 25;
    }
}

constexpr Kernels make_kernels(const char* name) {
    return Kernels{name, k_fft_run, k_fold, k_attack_fold};
}

} // namespace
} // namespace analysis::detail
