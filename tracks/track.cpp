// DESIGN: the Track record's storage, the name rules (title, audio names) and
// the level sink that turns decoded float chunks into 16-bit stereo PCM,
// waveform display levels, loudness and peak.
// Threads: the sink runs on the loading thread only; it publishes into a
// Track that the audio thread and the interface read at the same time (see
// track.h for the ordering). The name functions are pure.
//
// Index:
//   [SECTION] Zeroed arrays
//   [SECTION] Names
//   [SECTION] Level sink
#include "tracks/track.h"

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "tracks/track_internal.h"

// [SECTION] Zeroed arrays

namespace {

// Above this an array comes straight from anonymous mmap: zero pages that the
// kernel commits only when touched, whatever allocator (or sanitizer) is in use.
constexpr size_t kMapBytes = size_t(1) << 20;

} // namespace

template <class T> ZeroedArray<T>::~ZeroedArray() {
    T* p = ptr_.load(std::memory_order_relaxed);
    if (!p)
        return;
    if (mapped_)
        munmap(p, n_.load(std::memory_order_relaxed) * sizeof(T));
    else
        std::free(p);
}

template <class T> void ZeroedArray<T>::allocate(size_t count) {
    if (count == 0 || ptr_.load(std::memory_order_relaxed))
        return; // allocated once; readers may already hold the pointer
    if (count > SIZE_MAX / sizeof(T))
        throw std::bad_alloc();
    size_t bytes = count * sizeof(T);
    void* p = nullptr;
    if (bytes >= kMapBytes) {
        p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        // Fewer page faults while a track fills; still committed as written.
        madvise(p, bytes, MADV_HUGEPAGE);
        mapped_ = true;
    } else {
        p = std::calloc(count, sizeof(T));
        if (!p)
            throw std::bad_alloc();
    }
    // Pointer before size: a reader that sees the size also sees the memory.
    ptr_.store(static_cast<T*>(p), std::memory_order_release);
    n_.store(count, std::memory_order_release);
}

template class ZeroedArray<int16_t>;
template class ZeroedArray<uint8_t>;

// [SECTION] Names

namespace track {

// Only '/' separates folders: on Linux '\' is an ordinary name character.
std::string title_of(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name;
}

bool is_audio_name(const std::string& name) {
    if (name.empty() || name[0] == '.')
        return false;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return ext == "mp3" || ext == "wav" || ext == "flac" || ext == "aif" || ext == "aiff";
}

// [SECTION] Level sink

namespace {

constexpr int64_t kSlice = 4096; // frames folded at a time before measuring
constexpr int64_t kLag = 8;      // frames low-pass 2 runs behind high-pass 1

// The terms that do not depend on y are summed first, which shortens the
// chain from one sample to the next.
inline double step(Biquad& f, double x) {
    double y = f.b0 * x + f.z1;
    f.z1 = (f.b1 * x + f.z2) - f.a1 * y;
    f.z2 = f.b2 * x - f.a2 * y;
    return y;
}

// Cookbook low-pass / high-pass with Q = 1 / 1.4142.
void set_pass(Biquad& f, double corner, double rate, bool high) {
    double w = 2.0 * M_PI * corner / rate;
    double c = std::cos(w), s = std::sin(w);
    double alpha = s / 1.4142;
    double a0 = 1.0 + alpha;
    if (high) {
        f.b0 = (1.0 + c) / 2.0 / a0;
        f.b1 = -(1.0 + c) / a0;
    } else {
        f.b0 = (1.0 - c) / 2.0 / a0;
        f.b1 = (1.0 - c) / a0;
    }
    f.b2 = f.b0;
    f.a1 = -2.0 * c / a0;
    f.a2 = (1.0 - alpha) / a0;
    f.z1 = f.z2 = 0.0;
}

inline uint8_t level_byte(float v) {
    return v < 255.0f ? uint8_t(v) : uint8_t(255);
}

// A NaN or infinite sample is a broken stream, not a full-scale signal.
// (v - v is 0 exactly for finite v; NaN for NaN and both infinities.)
inline float finite_or_zero(float v) {
    return v - v == 0.0f ? v : 0.0f;
}

// Nearest integer, halves away from zero (exact in double).
inline int16_t to_pcm(float v) {
    double d = double(v * 32767.0f);
    return int16_t(int32_t(d + std::copysign(0.5, d)));
}

// Rescales one band to its own range: the level at quantile q, times k, maps
// to 255; louder bins clip.
void normalise(const std::vector<float>& levels, LevelArray& out, float q, float k) {
    size_t n = levels.size();
    if (n == 0)
        return;
    size_t idx = std::min(n - 1, size_t(float(n) * q));
    std::vector<float> sorted(levels);
    std::nth_element(sorted.begin(), sorted.begin() + idx, sorted.end());
    float h = sorted[idx];
    float d = k * h > 1e-6f ? k * h : 1e-6f;
    size_t m = std::min(n, out.size());
    for (size_t i = 0; i < m; i++)
        out.store(i, level_byte(levels[i] / d * 255.0f));
}

} // namespace

void Sink::begin(int32_t ch, int32_t rate, int64_t frames) {
    channels = ch;
    frames = std::max<int64_t>(frames, 0);
    limit = frames;
    track->rate.store(rate);
    track->frames.store(frames);
    bin_frames = std::max<int32_t>(1, int32_t(std::lround(rate / 441.0)));
    track->bin_frames.store(bin_frames);
    track->pcm.allocate(size_t(frames) * 2);
    size_t nb = size_t(frames / bin_frames + 2);
    track->peaks.allocate(nb);
    track->lows.allocate(nb);
    track->mids.allocate(nb);
    track->highs.allocate(nb);
    peaks.reserve(nb);
    lows.reserve(nb);
    mids.reserve(nb);
    highs.reserve(nb);
    left.assign(size_t(kSlice), 0.0f);
    right.assign(size_t(kSlice), 0.0f);
    bands.assign(size_t(kSlice) * 4, 0.0f);

    decay_low = std::exp(-1.0f / (float(rate) * 0.012f));
    decay_mid = std::exp(-1.0f / (float(rate) * 0.006f));
    decay_high = std::exp(-1.0f / (float(rate) * 0.003f));
    double f1 = 0.49 * rate < 200.0 ? 0.49 * rate : 200.0;
    double f2 = 0.49 * rate < 2000.0 ? 0.49 * rate : 2000.0;
    set_pass(lp1, f1, rate, false);
    set_pass(hp1, f1, rate, true);
    set_pass(lp2, f2, rate, false);
    set_pass(hp2, f2, rate, true);
    block_frames = std::max<int64_t>(1, (2 * int64_t(rate)) / 5);
    // Every block there can be: push() then never allocates, so it can run
    // on a thread of its own without a way to fail.
    blocks.reserve(size_t(frames / block_frames + 1));
}

namespace {

// Folds one source frame layout to clamped stereo; non-finite samples are 0.
// Stride 0 means the channel count is only known at run time.
template <int Layout, int Stride>
void fold(const float* chunk, int channels, int64_t n, float* left, float* right) {
    const int64_t stride = Stride ? Stride : channels;
    for (int64_t i = 0; i < n; i++) {
        const float* s = chunk + i * stride;
        float l, r;
        if constexpr (Layout == 1) {
            l = r = finite_or_zero(s[0]);
        } else if constexpr (Layout == 6) { // 5.1 and 7.1: centre into both sides
            float c = 0.707f * finite_or_zero(s[2]);
            l = (finite_or_zero(s[0]) + c) * 0.58582306f;
            r = (finite_or_zero(s[1]) + c) * 0.58582306f;
        } else {
            l = finite_or_zero(s[0]);
            r = finite_or_zero(s[1]);
        }
        left[i] = std::clamp(l, -1.0f, 1.0f);
        right[i] = std::clamp(r, -1.0f, 1.0f);
    }
}

// The common stereo case, also writing the PCM. Same results as fold() and
// to_pcm(), four frames at a time where SSE2 is there.
void fold_stereo(const float* s, int64_t n, float* left, float* right, int16_t* out) {
    int64_t i = 0;
#if defined(__SSE2__)
    const __m128 zero = _mm_setzero_ps(), lo = _mm_set1_ps(-1.0f), hi = _mm_set1_ps(1.0f);
    const __m128 scale = _mm_set1_ps(32767.0f);
    const __m128d half = _mm_set1_pd(0.5), sign = _mm_set1_pd(-0.0);
    auto clean = [&](__m128 v) {
        __m128 finite = _mm_cmpeq_ps(_mm_sub_ps(v, v), zero);
        return _mm_min_ps(_mm_max_ps(_mm_and_ps(v, finite), lo), hi);
    };
    auto to_int = [&](__m128d d) { // halves away from zero, then truncate
        return _mm_cvttpd_epi32(_mm_add_pd(d, _mm_or_pd(_mm_and_pd(d, sign), half)));
    };
    for (; i + 4 <= n; i += 4) {
        __m128 a = clean(_mm_loadu_ps(s + 2 * i));     // L0 R0 L1 R1
        __m128 b = clean(_mm_loadu_ps(s + 2 * i + 4)); // L2 R2 L3 R3
        _mm_storeu_ps(left + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(right + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        __m128 as = _mm_mul_ps(a, scale), bs = _mm_mul_ps(b, scale);
        __m128i a01 = to_int(_mm_cvtps_pd(as));
        __m128i a23 = to_int(_mm_cvtps_pd(_mm_movehl_ps(as, as)));
        __m128i b01 = to_int(_mm_cvtps_pd(bs));
        __m128i b23 = to_int(_mm_cvtps_pd(_mm_movehl_ps(bs, bs)));
        __m128i av = _mm_unpacklo_epi64(a01, a23), bv = _mm_unpacklo_epi64(b01, b23);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packs_epi32(av, bv));
    }
#endif
    for (; i < n; i++) {
        float l = std::clamp(finite_or_zero(s[2 * i]), -1.0f, 1.0f);
        float r = std::clamp(finite_or_zero(s[2 * i + 1]), -1.0f, 1.0f);
        left[i] = l;
        right[i] = r;
        out[2 * i] = to_pcm(l);
        out[2 * i + 1] = to_pcm(r);
    }
}

} // namespace

int64_t Sink::convert(const float* chunk, int64_t count, float* l, float* r) {
    int64_t n = std::min(count, limit - written);
    if (n <= 0)
        return 0;
    int16_t* out = track->pcm.data() + 2 * written;
    if (channels == 2) {
        fold_stereo(chunk, n, l, r, out);
    } else {
        if (channels == 1)
            fold<1, 1>(chunk, channels, n, l, r);
        else if (channels == 6 || channels == 8)
            fold<6, 0>(chunk, channels, n, l, r);
        else
            fold<2, 0>(chunk, channels, n, l, r);
        for (int64_t i = 0; i < n; i++) {
            out[2 * i] = to_pcm(l[i]);
            out[2 * i + 1] = to_pcm(r[i]);
        }
    }
    written += n;
    track->frames_decoded.store(written, std::memory_order_release);
    return n;
}

void Sink::push(const float* chunk, int64_t count) {
    for (int64_t at = 0; at < count; at += kSlice) {
        int64_t m =
            convert(chunk + at * channels, std::min(kSlice, count - at), left.data(), right.data());
        if (m <= 0)
            break;
        measure(left.data(), right.data(), m);
    }
}

void Sink::measure(const float* l, const float* r, int64_t n) {
    for (int64_t at = 0; at < n; at += kSlice)
        measure_slice(l + at, r + at, std::min(kSlice, n - at));
}

// Bands, envelopes, bin maxima and loudness blocks over folded frames, in two
// passes: the four filters alone, then followers and maxima. Every value is
// computed with the same operations in the same order as the one-frame-at-a-
// time form; only independent chains are packed side by side.
void Sink::measure_slice(const float* l, const float* r, int64_t n) {
    float* band = bands.data();
    filter_bands(l, r, n, band);

    int64_t i = 0;
    while (i < n) {
        int64_t seg =
            std::min({n - i, int64_t(bin_frames - bin_count), block_frames - block_count});
        follow_bands(l, r, band, i, i + seg);
        i += seg;

        block_count += seg;
        if (block_count >= block_frames) {
            blocks.push_back(energy / double(block_count));
            energy = 0.0;
            block_count = 0;
        }
        bin_count += int32_t(seg);
        if (bin_count >= bin_frames)
            close_bin();
    }
}

// Four floats per frame in `band`: low, high, mid, and one spare lane.
void Sink::filter_bands(const float* l, const float* r, int64_t n, float* band) {
#if defined(__SSE2__)
    // Low-pass 1 and high-pass 2 both see x and share one register pair. The
    // mid chain (high-pass 1 into low-pass 2) shares the other, with low-pass
    // 2 running kLag frames behind: the conversions and the store and load
    // that carry its input then stay off the chain of either filter.
    struct Pair {
        __m128d b0, b1, b2, a1, a2, z1, z2;
    };
    auto pack = [](const Biquad& f, const Biquad& g) {
        return Pair{_mm_set_pd(g.b0, f.b0), _mm_set_pd(g.b1, f.b1), _mm_set_pd(g.b2, f.b2),
                    _mm_set_pd(g.a1, f.a1), _mm_set_pd(g.a2, f.a2), _mm_set_pd(g.z1, f.z1),
                    _mm_set_pd(g.z2, f.z2)};
    };
    auto unpack = [](const Pair& p, Biquad& f, Biquad& g) {
        _mm_storel_pd(&f.z1, p.z1);
        _mm_storeh_pd(&g.z1, p.z1);
        _mm_storel_pd(&f.z2, p.z2);
        _mm_storeh_pd(&g.z2, p.z2);
    };
    auto run = [](Pair& p, __m128d x) {
        __m128d y = _mm_add_pd(_mm_mul_pd(p.b0, x), p.z1);
        p.z1 = _mm_sub_pd(_mm_add_pd(_mm_mul_pd(p.b1, x), p.z2), _mm_mul_pd(p.a1, y));
        p.z2 = _mm_sub_pd(_mm_mul_pd(p.b2, x), _mm_mul_pd(p.a2, y));
        return y;
    };
    Pair outer = pack(lp1, hp2);
    Biquad f_hp1 = hp1, f_lp2 = lp2;
    int64_t lead = std::min(n, kLag);
    for (int64_t k = 0; k < lead; k++) {
        float x = (l[k] + r[k]) * 0.5f;
        __m128d xd = _mm_set1_pd(double(x));
        _mm_storel_pi(reinterpret_cast<__m64*>(band + 4 * k), _mm_cvtpd_ps(run(outer, xd)));
        band[4 * k + 2] = float(step(f_hp1, x));
    }
    if (n > kLag) {
        Pair mid = pack(f_hp1, f_lp2);
        for (int64_t k = kLag; k < n; k++) {
            float x = (l[k] + r[k]) * 0.5f;
            __m128d xd = _mm_set1_pd(double(x));
            _mm_storel_pi(reinterpret_cast<__m64*>(band + 4 * k), _mm_cvtpd_ps(run(outer, xd)));
            // Lane 0: high-pass 1 at frame k; lane 1: low-pass 2 at frame k - kLag.
            __m128d h = _mm_cvtss_sd(xd, _mm_load_ss(band + 4 * (k - kLag) + 2));
            __m128 y = _mm_cvtpd_ps(run(mid, _mm_unpacklo_pd(xd, h)));
            _mm_store_ss(band + 4 * k + 2, y);
            _mm_store_ss(band + 4 * (k - kLag) + 2, _mm_shuffle_ps(y, y, 1));
        }
        unpack(mid, f_hp1, f_lp2);
    }
    for (int64_t k = std::max<int64_t>(0, n - kLag); k < n; k++)
        band[4 * k + 2] = float(step(f_lp2, band[4 * k + 2]));
    unpack(outer, lp1, hp2);
    hp1 = f_hp1;
    lp2 = f_lp2;
#else
    Biquad f_lp1 = lp1, f_hp1 = hp1, f_lp2 = lp2, f_hp2 = hp2;
    for (int64_t k = 0; k < n; k++) {
        float x = (l[k] + r[k]) * 0.5f;
        band[4 * k] = float(step(f_lp1, x));
        band[4 * k + 1] = float(step(f_hp2, x));
        band[4 * k + 2] = float(step(f_lp2, float(step(f_hp1, x))));
    }
    lp1 = f_lp1, hp1 = f_hp1, lp2 = f_lp2, hp2 = f_hp2;
#endif
}

// Followers, bin maxima and block energy over frames [from, to) of one bin
// and one loudness block.
void Sink::follow_bands(const float* l, const float* r, const float* band, int64_t from,
                        int64_t to) {
    double e = energy;
    float b_peak = bin_peak;
#if defined(__SSE2__)
    // Low, high and mid followers side by side; the spare lane stays 0.
    const __m128 decay = _mm_set_ps(0.0f, decay_mid, decay_high, decay_low);
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 env = _mm_set_ps(0.0f, env_mid, env_high, env_low);
    __m128 bin = _mm_set_ps(0.0f, bin_mid, bin_high, bin_low);
    for (int64_t k = from; k < to; k++) {
        __m128 v = _mm_and_ps(_mm_loadu_ps(band + 4 * k), abs_mask);
        env = _mm_max_ps(_mm_mul_ps(env, decay), v);
        bin = _mm_max_ps(bin, env);
        float L = l[k], R = r[k];
        e += (double(L) * L + double(R) * R) * 0.5;
        b_peak = std::max(b_peak, std::max(std::fabs(L), std::fabs(R)));
    }
    alignas(16) float ev[4], bv[4];
    _mm_store_ps(ev, env);
    _mm_store_ps(bv, bin);
    env_low = ev[0], env_high = ev[1], env_mid = ev[2];
    bin_low = bv[0], bin_high = bv[1], bin_mid = bv[2];
#else
    float e_low = env_low, e_mid = env_mid, e_high = env_high;
    float b_low = bin_low, b_mid = bin_mid, b_high = bin_high;
    for (int64_t k = from; k < to; k++) {
        float L = l[k], R = r[k];
        e += (double(L) * L + double(R) * R) * 0.5;
        b_peak = std::max(b_peak, std::max(std::fabs(L), std::fabs(R)));
        e_low = std::max(e_low * decay_low, std::fabs(band[4 * k]));
        b_low = std::max(b_low, e_low);
        e_high = std::max(e_high * decay_high, std::fabs(band[4 * k + 1]));
        b_high = std::max(b_high, e_high);
        e_mid = std::max(e_mid * decay_mid, std::fabs(band[4 * k + 2]));
        b_mid = std::max(b_mid, e_mid);
    }
    env_low = e_low, env_mid = e_mid, env_high = e_high;
    bin_low = b_low, bin_mid = b_mid, bin_high = b_high;
#endif
    energy = e;
    bin_peak = b_peak;
}

void Sink::close_bin() {
    peaks.push_back(bin_peak);
    lows.push_back(bin_low);
    mids.push_back(bin_mid);
    highs.push_back(bin_high);
    size_t n = peaks.size();
    if (n - 1 < track->peaks.size()) {
        // Provisional bytes while decoding; finish() rescales them.
        track->peaks.store(n - 1, level_byte(bin_peak * 255.0f));
        track->lows.store(n - 1, level_byte(bin_low * 255.0f));
        track->mids.store(n - 1, level_byte(1.5f * bin_mid * 255.0f));
        track->highs.store(n - 1, level_byte(2.2f * bin_high * 255.0f));
        track->bins_filled.store(int64_t(n), std::memory_order_release);
    }
    bin_count = 0;
    bin_peak = bin_low = bin_mid = bin_high = 0.0f;
}

void Sink::finish() {
    if (bin_count > 0)
        close_bin();

    double sum = 0.0;
    size_t loud = 0;
    for (double b : blocks)
        if (b > 1e-5) {
            sum += b;
            loud++;
        }
    if (loud > 0)
        track->loudness_db.store(float(10.0 * std::log10(sum / double(loud))));

    float p = 0.0f;
    for (float v : peaks)
        p = std::max(p, v);
    if (p > 1e-6f)
        track->peak_db.store(20.0f * std::log10(p));

    track->frames.store(written);
    track->frames_decoded.store(written, std::memory_order_release);

    normalise(peaks, track->peaks, 1.0f, 1.0f);
    normalise(lows, track->lows, 0.995f, 1.05f);
    normalise(mids, track->mids, 0.995f, 1.15f);
    normalise(highs, track->highs, 0.995f, 1.3f);
    track->bins_filled.store(int64_t(peaks.size()), std::memory_order_release);
}

} // namespace track
