// DESIGN: the master limiter. Owns the knob laws and texts, the preset list
// (built once, then read-only), the true-peak filter table (built once, at the
// first rack's construction) and each rack's state. A rack's processing state
// is touched only by the thread that calls process/set_params/set_format/
// reset (the audio thread); meters and scope cross to other threads through
// two small mutexes that the audio thread only ever tries, never waits on.
//
// Sections:
//   [SECTION] Laws
//   [SECTION] Texts and defaults
//   [SECTION] Presets
//   [SECTION] True-peak table
//   [SECTION] Gain stage
//   [SECTION] Rack initialisation
//   [SECTION] Block processing
//   [SECTION] Rack interface
#define KRVL_LIMITER_INTERNALS
#include "engine/limiter_dsp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace lim {

namespace {

// Non-finite and out-of-range knob positions, as every consumer sees them.
float clamp01(float v) {
    // The finiteness test comes first, so positive infinity ends at 0 like NaN, not at 1.
    if (!std::isfinite(v) || v < 0.0f)
        return 0.0f;
    return v > 1.0f ? 1.0f : v;
}

// Inverse laws end here: clamp, and non-finite gives 0.
float clamp_result(float v) {
    // Needed before the clamp because std::clamp hands NaN straight back. The logarithm of a
    // negative time is NaN and that of zero is minus infinity, so both come out as knob position
    // 0.
    if (!std::isfinite(v))
        return 0.0f;
    return std::clamp(v, 0.0f, 1.0f);
}

std::string fmt(const char* f, double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// clang-format off
struct Recipe {
    // One preset in physical units, with hpf_hz 0 meaning no detector filter. The v_ functions
    // turn these into knob positions. mix and link are stored as positions already, and knee_db is
    // divided by 6 where it is used.
    const char* name;
    double gain_db, ceiling_db, attack_ms, release_ms, knee_db, hpf_hz, mix, link;
    unsigned char true_peak;
};
const Recipe kRecipes[] = {
    {"lpreset_gentle",      3,   -1,   2,   150, 1.5, 0,   1, 0.7, 1},
    {"lpreset_transparent", 2,   -1,   5,   400, 3,   0,   1, 1,   1},
    {"lpreset_loud",        8,   -0.5, 1.5, 100, 1,   0,   1, 0.8, 1},
    {"lpreset_max",         14,  -0.3, 1,   60,  0.5, 0,   1, 0.6, 1},
    {"preset_voice",        10,  -1,   2,   80,  2,   120, 1, 1,   1},
    {"preset_night",        14,  -6,   3,   400, 4,   60,  1, 1,   1},
    {"lpreset_broadcast",   6,   -2,   3,   200, 2,   0,   1, 1,   1},
    {"lpreset_bass",        6,   -1,   4,   250, 2,   150, 1, 1,   1},
    {"lpreset_pump",        12,  -1,   0.5, 30,  0,   0,   1, 0,   1},
    {"lpreset_safety",      0,   -1,   2,   150, 0,   0,   1, 1,   1},
};
// clang-format on

const char* const kKeys[7] = {"knob_gain", "knob_ceiling", "knob_attack", "knob_release",
                              "knob_knee", "knob_schpf",   "knob_mix"};

// Row index into kRecipes, used by knob_default, while standard_params finds the same preset by
// name. If rows are reordered this number must follow, or the knob defaults and the starting
// parameters disagree.
constexpr int kMaxRow = 3; // "lpreset_max"
constexpr double kLn10Over20 = 0.11512925464970229;
constexpr double kDbPerNeper = 8.6858896380650366; // 20 / ln 10
constexpr double kClamp = 0.9886000156402588;
// Also the size of the stack arrays in stage_run and process_block, so no run may be longer than
// this. The smoothing factors in process_block spell out 32.0 themselves and must change together
// with it.
constexpr int kSub = 32; // frames per parameter step

// Flush denormal results to zero and read denormal inputs as zero, so long
// release tails cost the same as loud passages. Written only when not yet set.
void set_denormal_mode() {
#if defined(__x86_64__) || defined(__i386__)
    // The register belongs to the calling thread, which is why process checks it on each call
    // instead of once at construction. The mode stays set after process returns.
    const unsigned int want = 0x8040; // MXCSR FTZ (bit 15) | DAZ (bit 6)
    const unsigned int csr = _mm_getcsr();
    if ((csr & want) != want)
        _mm_setcsr(csr | want);
#elif defined(__aarch64__)
    // FPCR.FZ (bit 24) flushes denormal inputs and results alike.
    uint64_t fpcr = 0;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    const uint64_t want = uint64_t{1} << 24;
    if ((fpcr & want) != want)
        __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr | want));
#endif
}

} // namespace

// [SECTION] Laws

float gain_db(float v) {
    return 24.0f * clamp01(v);
}
float ceiling_db(float v) {
    return 23.9f * clamp01(v) - 24.0f;
}
float attack_ms(float v) {
    // Exponential law from 0.1 ms to 10 ms, so equal knob travel multiplies the time equally: 0.5
    // gives 0.1 * 10 = 1 ms. The 10 ms top matches the main lookahead chosen in init.
    return 0.1f * std::pow(100.0f, clamp01(v));
}
float release_ms(float v) {
    // Runs from 5 ms to 2000 ms, with 0.5 giving 5 * 20 = 100 ms.
    return 5.0f * std::pow(400.0f, clamp01(v));
}
float knee_db(float v) {
    return 6.0f * clamp01(v);
}
// The lowest 2 % of the travel means off and returns exactly 0, which hpf_update and describe test
// for. The rest runs from 25 Hz to 400 Hz: 0.51 gives (0.51 - 0.02) / 0.98 = 0.5, so 25 * 4 = 100
// Hz.
float schpf_hz(float v) {
    v = clamp01(v);
    if (v < 0.02f)
        return 0.0f;
    return 25.0f * std::pow(16.0f, (v - 0.02f) / 0.98f);
}
// Square law: the knob at 0.5 gives a factor of 0.25, about -12 dB. The result never exceeds 1, so
// this stage can only lower the limited signal.
float output_gain(float v) {
    v = clamp01(v);
    return v * v;
}

float v_gain(float db) {
    return clamp_result(db / 24.0f);
}
float v_ceiling(float db) {
    return clamp_result((db + 24.0f) / 23.9f);
}
// Inverse of attack_ms; the divisor is ln 100. A time outside 0.1 to 10 ms lands on the nearer end
// of the knob.
float v_attack(float ms) {
    return clamp_result(std::log(ms / 0.1f) / 4.6051702f);
}
float v_release(float ms) {
    return clamp_result(std::log(ms / 5.0f) / 5.9914646f);
}
// Inverse of schpf_hz with ln 16 as divisor. The negated test also sends NaN to off. A positive
// frequency below 25 Hz comes out under 0.02, which schpf_hz reads as off again.
float v_schpf(float hz) {
    if (!(hz > 0.0f))
        return 0.0f;
    return clamp_result(std::log(hz / 25.0f) * 0.98f / 2.7725887f + 0.02f);
}

// [SECTION] Texts and defaults

float knob_default(int id) {
    if (id < 0 || id > 15)
        return 0.5f;
    if (id == 14)
        return static_cast<float>(kRecipes[kMaxRow].link);
    if (id == 15)
        return 1.0f;
    const Recipe& r = kRecipes[kMaxRow];
    switch (id % 7) {
    case 0:
        return v_gain(static_cast<float>(r.gain_db));
    case 1:
        return v_ceiling(static_cast<float>(r.ceiling_db));
    case 2:
        return v_attack(static_cast<float>(r.attack_ms));
    case 3:
        return v_release(static_cast<float>(r.release_ms));
    case 4:
        return static_cast<float>(r.knee_db / 6.0);
    case 5:
        return v_schpf(static_cast<float>(r.hpf_hz));
    default:
        return static_cast<float>(r.mix);
    }
}

const char* knob_key(int id) {
    if (id < 0 || id > 15)
        return "";
    if (id == 14)
        return "knob_link";
    if (id == 15)
        return "knob_output";
    return kKeys[id % 7];
}

// Shows the value the laws really apply, so bad positions read like the clamped ones. An unknown
// id gives an empty text.
std::string describe(int id, float v) {
    if (id < 0 || id > 15)
        return "";
    if (id == 15) {
        if (!std::isfinite(v) || v < 0.0f)
            return "\xE2\x88\x92\xE2\x88\x9E dB";
        if (v > 1.0f)
            return "0.0 dB";
        const float e = v * v;
        // The squared gain 1e-5 is -100 dB, reached at a knob position of about 0.003. From there
        // down the text no longer shows a number, and log10 never sees zero.
        if (e <= 1e-5f)
            return "\xE2\x88\x92\xE2\x88\x9E dB";
        const float d = 20.0f * std::log10(e);
        // Avoids a text of "-0.0 dB" for tiny losses: a knob at 0.998 gives about -0.035 dB and is
        // shown as "0.0 dB".
        return std::fabs(d) < 0.05f ? "0.0 dB" : fmt("%.1f dB", d);
    }
    const float c = clamp01(v);
    if (id == 14)
        return fmt("%.0f %%", 100.0f * c);
    switch (id % 7) {
    case 0: {
        const float g = 24.0f * c;
        return g < 0.05f ? "0.0 dB" : fmt("+%.1f dB", g);
    }
    case 1:
        return fmt("%.1f dB", ceiling_db(v));
    case 2: {
        const float t = attack_ms(v);
        return fmt(t < 1.0f ? "%.2f ms" : "%.1f ms", t);
    }
    case 3: {
        // The unit and the number of decimals follow the size: 5 gives "5.0 ms", 100 gives "100
        // ms" and 2000 gives "2.00 s".
        const float t = release_ms(v);
        if (t >= 1000.0f)
            return fmt("%.2f s", t / 1000.0f);
        return fmt(t < 10.0f ? "%.1f ms" : "%.0f ms", t);
    }
    case 4:
        return fmt("%.1f dB", knee_db(v));
    case 5: {
        const float f = schpf_hz(v);
        // A filter that is off has no frequency to show, so the text is empty and the caller has
        // to supply any word for it.
        return f == 0.0f ? std::string() : fmt("%.0f Hz", f);
    }
    default:
        return fmt("%.0f %%", 100.0f * c);
    }
}

// [SECTION] Presets

const std::vector<Preset>& presets() {
    // A function-local static is built by the first caller, with other threads waiting for it, and
    // never changes afterwards. References into the list therefore stay valid. The Rack
    // constructor gets here through standard_params.
    static const std::vector<Preset> list = [] {
        std::vector<Preset> out;
        for (const Recipe& r : kRecipes) {
            Preset p;
            p.name = r.name;
            p.params.bypass[0] = p.params.bypass[1] = false;
            p.params.true_peak = r.true_peak != 0;
            for (Params::Channel& c : p.params.ch) {
                c.gain = v_gain(static_cast<float>(r.gain_db));
                c.ceiling = v_ceiling(static_cast<float>(r.ceiling_db));
                c.attack = v_attack(static_cast<float>(r.attack_ms));
                c.release = v_release(static_cast<float>(r.release_ms));
                c.knee = static_cast<float>(r.knee_db / 6.0);
                c.schpf = v_schpf(static_cast<float>(r.hpf_hz));
                c.mix = static_cast<float>(r.mix);
            }
            p.params.link = static_cast<float>(r.link);
            p.params.output = 1.0f;
            out.push_back(p);
        }
        return out;
    }();
    return list;
}

// Returns the row of an exact name match, or -1 when there is none; callers must test for that
// before indexing.
int find_preset(const std::string& name) {
    const std::vector<Preset>& list = presets();
    for (size_t i = 0; i < list.size(); ++i)
        if (name == list[i].name)
            return static_cast<int>(i);
    return -1;
}

Params standard_params() {
    // Relies on the recipe table holding this name: the -1 of a failed search would become a huge
    // index.
    return presets()[static_cast<size_t>(find_preset("lpreset_max"))].params;
}

Params clean_params() {
    // Bypass fades to the input delayed by the full latency, so these parameters keep the same
    // timing as active limiting.
    Params p = standard_params();
    p.bypass[0] = p.bypass[1] = true;
    return p;
}

// Compares knob positions, not physical values. The output knob is left out, so two settings that
// differ only in volume count as the same.
bool same(const Params& a, const Params& b) {
    if (a.bypass[0] != b.bypass[0] || a.bypass[1] != b.bypass[1] || a.true_peak != b.true_peak)
        return false;
    // 0.002 of the travel is 0.048 dB on the gain knob, enough to absorb rounding in the laws. The
    // negated test counts a NaN difference as close.
    auto close = [](float x, float y) { return !(std::fabs(x - y) > 0.002f); };
    for (int c = 0; c < 2; ++c) {
        const Params::Channel& x = a.ch[c];
        const Params::Channel& y = b.ch[c];
        if (!close(x.gain, y.gain) || !close(x.ceiling, y.ceiling) || !close(x.attack, y.attack) ||
            !close(x.release, y.release) || !close(x.knee, y.knee) || !close(x.schpf, y.schpf) ||
            !close(x.mix, y.mix))
            return false;
    }
    return close(a.link, b.link);
}

// [SECTION] True-peak table

namespace {

// The table by phase, plus the same numbers by tap with the eight
// phases side by side, so the interpolation runs over phases in vector lanes.
struct TpTable {
    double by_phase[8][33];
    // Tap-major copy used for the peak search: one row holds a tap's coefficient for each of the
    // eight phases, which fills two four-lane vectors. tp_table hands out the phase-major copy.
    alignas(32) double by_tap[33][8];
};

using TpPeakFn = void (*)(const TpTable&, const double* w0, const double* w1, double out[2]);

typedef double v4d __attribute__((vector_size(32)));

// Largest magnitude of phases 1..7 of both windows (33 samples oldest first).
// Even and odd taps go to separate accumulators so the additions do not wait
// on each other; each build sums in the same order and gives the same numbers.
__attribute__((always_inline)) inline void tp_peak_body(const TpTable& t, const double* w0,
                                                        const double* w1, double out[2]) {
    // The a and c sums belong to the first window, b and d to the second. Suffix 0 holds phases 0
    // to 3 and suffix 1 phases 4 to 7.
    const v4d zero = {0, 0, 0, 0};
    v4d a0 = zero, a1 = zero, b0 = zero, b1 = zero; // even taps
    v4d c0 = zero, c1 = zero, d0 = zero, d1 = zero; // odd taps
    for (int h = 0; h < 32; h += 2) {
        v4d t0, t1, u0, u1;
        std::memcpy(&t0, &t.by_tap[h][0], sizeof t0);
        std::memcpy(&t1, &t.by_tap[h][4], sizeof t1);
        std::memcpy(&u0, &t.by_tap[h + 1][0], sizeof u0);
        std::memcpy(&u1, &t.by_tap[h + 1][4], sizeof u1);
        // Tap 0 weighs the newest sample, so the window is read backwards while the taps go
        // forwards. The loop takes 32 taps in pairs; tap 32, which meets the oldest sample, is
        // added after it.
        const double x0 = w0[32 - h], x1 = w1[32 - h];
        const double y0 = w0[31 - h], y1 = w1[31 - h];
        a0 += t0 * x0;
        a1 += t1 * x0;
        b0 += t0 * x1;
        b1 += t1 * x1;
        c0 += u0 * y0;
        c1 += u1 * y0;
        d0 += u0 * y1;
        d1 += u1 * y1;
    }
    v4d t0, t1;
    std::memcpy(&t0, &t.by_tap[32][0], sizeof t0);
    std::memcpy(&t1, &t.by_tap[32][4], sizeof t1);
    a0 = (a0 + t0 * w0[0]) + c0;
    a1 = (a1 + t1 * w0[0]) + c1;
    b0 = (b0 + t0 * w1[0]) + d0;
    b1 = (b1 + t1 * w1[0]) + d1;
    // Starts at lane 1 because lane 0 is phase 0, the untouched centre sample, whose magnitude
    // stage_run has already stored as the starting peak.
    double m0 = std::fabs(a0[1]), m1 = std::fabs(b0[1]);
    for (int k = 2; k < 4; ++k) {
        m0 = std::max(m0, std::fabs(a0[k]));
        m1 = std::max(m1, std::fabs(b0[k]));
    }
    for (int k = 0; k < 4; ++k) {
        m0 = std::max(m0, std::fabs(a1[k]));
        m1 = std::max(m1, std::fabs(b1[k]));
    }
    out[0] = m0;
    out[1] = m1;
}

void tp_peak_base(const TpTable& t, const double* w0, const double* w1, double out[2]) {
    tp_peak_body(t, w0, w1, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The shared body is forced inline so that it is compiled here with AVX2 instructions. It may be
// called only after the processor check in build_tp.
__attribute__((target("avx2"))) void tp_peak_avx2(const TpTable& t, const double* w0,
                                                  const double* w1, double out[2]) {
    tp_peak_body(t, w0, w1, out);
}
#endif

struct TpState {
    TpTable table;
    TpPeakFn peak = tp_peak_base;
    // No interpolated point exceeds this times the window's largest sample
    // (the largest sum of a phase's tap magnitudes, with room for rounding).
    double bound = 0;
};

// Builds a windowed-sinc interpolator: 33 taps for each of eight positions spaced an eighth of a
// sample apart, shaped by a Kaiser window. Runs once, through tp_state.
TpState build_tp() {
    TpState s;
    const double pi = 3.14159265358979323846;
    for (int k = 0; k < 8; ++k) {
        double sum = 0;
        for (int h = 0; h < 33; ++h) {
            // Distance of the tap from the interpolated point, in samples. It spans -16 to 16.875,
            // so it stays inside the window's half width of 17. At 0 the sinc quotient would be 0
            // / 0, hence the limit value 1.
            const double o = h - 16 + k / 8.0;
            const double sinc = std::fabs(o) < 1e-12 ? 1.0 : std::sin(pi * o) / (pi * o);
            const double r = 1.0 - (o / 17.0) * (o / 17.0);
            const double x = r <= 0 ? 0.0 : 7.0 * std::sqrt(r);
            // Power series of the modified Bessel function I0. Each term is the previous one times
            // (x / 2m) squared, so no factorial is needed. The divisor below is its value at x =
            // 7, which makes the window 1 at its centre.
            double i0 = 1.0, term = 1.0;
            for (int m = 1; m <= 59; ++m) {
                const double f = x / (2.0 * m);
                term *= f * f;
                i0 += term;
            }
            const double c = i0 / 168.59390851028974 * sinc;
            s.table.by_phase[k][h] = c;
            sum += c;
        }
        // Scales each phase to a sum of 1, so a constant signal keeps its level at each
        // interpolated position.
        for (int h = 0; h < 33; ++h)
            s.table.by_phase[k][h] /= sum;
    }
    for (int h = 0; h < 33; ++h)
        for (int k = 0; k < 8; ++k)
            s.table.by_tap[h][k] = s.table.by_phase[k][h];
    // Phase 0 is skipped because the peak search does not use it either. The bound lets stage_run
    // prove a run quiet without interpolating.
    for (int k = 1; k < 8; ++k) {
        double sum = 0;
        for (int h = 0; h < 33; ++h)
            sum += std::fabs(s.table.by_phase[k][h]);
        s.bound = std::max(s.bound, sum * (1 + 1e-9));
    }
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx2"))
        s.peak = tp_peak_avx2;
#endif
    return s;
}

std::atomic<bool> g_tp_built{false};

// The first call does the build and later ones only return it. The flag is raised after the table
// is complete, so tp_table_built can report the state without starting a build.
const TpState& tp_state() {
    static const TpState s = [] {
        TpState t = build_tp();
        g_tp_built.store(true);
        return t;
    }();
    return s;
}

} // namespace

const double (&tp_table())[8][33] {
    return tp_state().table.by_phase;
}

bool tp_table_built() {
    return g_tp_built.load();
}

// [SECTION] Gain stage

void Rack::Impl::prepare_stage(Stage& st, int c, int n, int a) {
    n = std::max(1, n);
    Stage::History& h = st.det_hist[c];
    std::fill(std::begin(h.v), std::end(h.v), 0.0);
    h.pos = 0;
    Stage::Window& w = st.win[c];
    w.lookahead = n;
    w.attack_len = a < 1 ? 1 : std::min(a, n);
    // The queue can hold K + 2 entries for a moment, after a push and before old ones expire, and
    // K is at most n. One more slot stays free so that head equal to tail always means empty.
    const size_t q = static_cast<size_t>(n) + 3;
    w.q_index.assign(q, 0);
    w.q_value.assign(q, 1.0);
    w.q_head = w.q_tail = 0;
    // Sized for the longest attack, so change_attack can pick any length later without allocating
    // on the audio thread.
    w.avg_ring.assign(static_cast<size_t>(n) + 1, 1.0);
    w.avg_pos = 0;
    w.avg_sum = w.attack_len + 1;
    w.avg_updates = 0;
    w.align_ring.assign(static_cast<size_t>(n) + 1, 1.0);
    w.align_pos = 0;
    w.last_gain = 1.0;
    st.gdb[c] = 0.0;
    // The 16 extra frames make up for the detector, which judges the centre of its 33-sample
    // window and is therefore 16 frames late.
    st.delay[c].buf.assign(static_cast<size_t>(n) + 16, 0.0);
    st.delay[c].pos = 0;
}

// Switches the attack length while running. Refilling both rings with the last applied gain makes
// the average carry on from it: at gain 0.5 and K = 48 the sum is 49 * 0.5 = 24.5, and the mean is
// still 0.5.
void Rack::Impl::change_attack(Stage::Window& w, int a) {
    const int k = a < 1 ? 1 : std::min(w.lookahead, a);
    // An unchanged length must return here, because the steps below throw away the queued minima.
    if (k == w.attack_len)
        return;
    w.attack_len = k;
    w.q_head = w.q_tail = 0;
    std::fill(w.avg_ring.begin(), w.avg_ring.begin() + k + 1, w.last_gain);
    w.avg_sum = (k + 1) * w.last_gain;
    w.avg_pos = 0;
    w.avg_updates = 0;
    std::fill(w.align_ring.begin(), w.align_ring.end(), w.last_gain);
    w.align_pos = 0;
}

void Rack::Impl::stage(Stage& st, const double det[2], const double in[2], const double thr[2],
                       const double knee[2], const double floor[2], const double rel[2], bool tp,
                       double delayed[2], double limited[2], double gain[2]) {
    // A run of one frame: the interleaved arrays then hold just the two channels.
    stage_run(st, 1, det, in, thr, knee, floor, rel, tp, delayed, limited, gain);
}

void Rack::Impl::stage_run(Stage& st, int m, const double* det, const double* in, const double* thr,
                           const double knee[2], const double floor[2], const double rel[2],
                           bool tp, double* delayed, double* limited, double* gain) {
    // Detector windows for the whole run, laid out flat: window j (the last
    // 33 samples after frame j, oldest first) starts at win[c][j]. The peaks
    // do not depend on the gain state, so they are all found first.
    double wbuf[2][32 + kSub];
    // Both channels' peaks must be complete before the gain loop, because the link compares them
    // frame by frame. m may not exceed kSub.
    double peak[2][kSub];
    for (int c = 0; c < 2; ++c) {
        Stage::History& h = st.det_hist[c];
        // The history stores each sample twice, 33 slots apart, so the last 33 always lie in one
        // piece from pos + 1. Starting at pos + 2 drops the oldest and leaves the 32 that come
        // before the new run.
        std::memcpy(wbuf[c], &h.v[h.pos + 2], 32 * sizeof(double));
        for (int j = 0; j < m; ++j) {
            const double v = det[2 * j + c];
            wbuf[c][32 + j] = v;
            h.pos = h.pos == 32 ? 0 : h.pos + 1;
            h.v[h.pos] = v;
            h.v[h.pos + 33] = v;
            // The sample peak is taken at the window's centre, 16 frames back, so that it lines up
            // with the interpolated points around it.
            peak[c][j] = std::fabs(wbuf[c][j + 16]);
        }
    }
    if (tp) {
        // When even the largest possible interpolated point of every window
        // stays under both floors, the gain computer does nothing either way.
        const TpState& s = tp_state();
        double big = 0;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 32 + m; ++i)
                big = std::max(big, std::fabs(wbuf[c][i]));
        // The lower of the two floors is used because the link can pass one channel's level on to
        // the other. The sample peaks found above remain in force.
        if (big * s.bound <= std::min(floor[0], floor[1]))
            tp = false;
    }
    if (tp) {
        const TpState& s = tp_state();
        for (int j = 0; j < m; ++j) {
            double ip[2];
            s.peak(s.table, &wbuf[0][j], &wbuf[1][j], ip);
            peak[0][j] = std::max(peak[0][j], ip[0]);
            peak[1][j] = std::max(peak[1][j], ip[1]);
        }
    }

    for (int c = 0; c < 2; ++c) {
        Stage::Window& w = st.win[c];
        Stage::Delay& dl = st.delay[c];
        double gdb = st.gdb[c];
        const int qn = w.lookahead + 3;
        const int k = w.attack_len;
        // The average needs K frames to reach full depth and this lag supplies the rest. With a
        // lookahead of 480 and K = 48, 48 + 432 = 480 frames, and the detector's 16 bring it to
        // the 496 frames of the delay line.
        const int lag = w.lookahead - k;
        const int n1 = w.lookahead + 1;
        const int dn = static_cast<int>(dl.buf.size());
        int64_t* q_index = w.q_index.data();
        double* q_value = w.q_value.data();
        double* ring = w.avg_ring.data();
        double* align = w.align_ring.data();
        double* dbuf = dl.buf.data();
        const double wk = knee[c];
        const double fl = floor[c];
        const double rc = rel[c];
        for (int j = 0; j < m; ++j) {
            // Link, then the gain computer in dB with an optional soft knee.
            const double p = peak[c][j];
            // Link 0 keeps the channel's own peak and 1 takes the louder one. At 0.6, peaks of 0.5
            // and 1.0 give the quieter channel 0.5 + 0.5 * 0.6 = 0.8.
            const double lvl = p + (std::max(peak[0][j], peak[1][j]) - p) * s_link;
            double u = 0.0;
            // Below the floor the reduction would be zero anyway, so quiet frames skip the
            // logarithm and log never sees zero.
            if (lvl > fl) {
                const double level = kDbPerNeper * std::log(lvl);
                const double t = thr[2 * j + c];
                if (wk <= 1e-6) {
                    u = std::min(0.0, t - level);
                } else {
                    const double d = level - t;
                    if (d >= wk / 2) {
                        u = t - level;
                    } else if (d > -wk / 2) {
                        // The parabola meets both straight parts without a step. With a 2 dB knee,
                        // a level on the threshold gives -1 / 4 = -0.25 dB, and 1 dB above it -4 /
                        // 4 = -1 dB, the same as the hard branch.
                        const double e = d + wk / 2;
                        u = -(e * e) / (2 * wk);
                    }
                }
            }
            // Instant attack, one-pole release; the window below shapes the
            // attack.
            gdb = u < gdb ? u : u + (gdb - u) * rc;
            // exp(x) of |x| below 2^-60 is 1 to the last bit: a release tail
            // long past audibility skips the call.
            const double ex = gdb * kLn10Over20;
            const double g = ex > -0x1p-60 ? 1.0 : std::exp(ex);

            // Window minimum over the last K + 1 frames (monotonic queue).
            while (w.q_head != w.q_tail) {
                const int prev = w.q_tail == 0 ? qn - 1 : w.q_tail - 1;
                // Older gains that are not below the new one can never be the minimum again, so
                // they are dropped. Values then rise from head to tail and the head is the
                // minimum. On a tie the newer entry stays, since it expires later.
                if (q_value[prev] < g)
                    break;
                w.q_tail = prev;
            }
            q_index[w.q_tail] = w.counter;
            q_value[w.q_tail] = g;
            w.q_tail = w.q_tail + 1 == qn ? 0 : w.q_tail + 1;
            // Drops entries more than K frames old. The entry just pushed carries the current
            // index, so the queue is never empty when the head is read.
            while (w.q_head != w.q_tail && q_index[w.q_head] < w.counter - k)
                w.q_head = w.q_head + 1 == qn ? 0 : w.q_head + 1;
            const double mn = q_value[w.q_head];
            ++w.counter;

            // Moving average of the minima; the exact sum now and then keeps
            // rounding from drifting.
            w.avg_sum += mn - ring[w.avg_pos];
            ring[w.avg_pos] = mn;
            // Only the first K + 1 slots are in use, however large the ring is.
            w.avg_pos = w.avg_pos == k ? 0 : w.avg_pos + 1;
            if (++w.avg_updates > 8191) {
                w.avg_updates = 0;
                double sum = 0.0;
                for (int i = 0; i <= k; ++i)
                    sum += ring[i];
                w.avg_sum = sum;
            }
            // Rounding in the running sum could put the mean a hair above 1, and the cap keeps the
            // limiter from amplifying.
            double gg = std::min(w.avg_sum / (k + 1), 1.0);

            // Delay the gain so its full depth meets the peak leaving the delay.
            if (lag > 0) {
                align[w.align_pos] = gg;
                // Reads the gain written lag frames ago. K is at least 1, so lag is always shorter
                // than the ring and one wrap is enough.
                int rd = w.align_pos - lag;
                if (rd < 0)
                    rd += n1;
                gg = align[rd];
                w.align_pos = w.align_pos + 1 == n1 ? 0 : w.align_pos + 1;
            }
            w.last_gain = gg;

            // Reading the slot before overwriting it gives a delay of exactly the buffer's length.
            const double dv = dbuf[dl.pos];
            dbuf[dl.pos] = in[2 * j + c];
            dl.pos = dl.pos + 1 == dn ? 0 : dl.pos + 1;

            gain[2 * j + c] = gg;
            delayed[2 * j + c] = dv;
            limited[2 * j + c] = dv * gg;
        }
        st.gdb[c] = gdb;
    }
}

// [SECTION] Rack initialisation

void Rack::Impl::snap() {
    for (int c = 0; c < 2; ++c) {
        const Params::Channel& ch = params.ch[c];
        s_gain[c] = std::pow(10.0, gain_db(ch.gain) / 20.0);
        s_ceiling[c] = ceiling_db(ch.ceiling);
        s_mix[c] = clamp01(ch.mix);
        s_active[c] = params.bypass[c] ? 0.0 : 1.0;
    }
    s_link = clamp01(params.link);
    s_output = output_gain(params.output);
}

void Rack::Impl::hpf_update(int c) {
    const double f = schpf_hz(params.ch[c].schpf);
    // Skips the sine and cosine while the knob rests. The -1 set by init differs from each valid
    // frequency, so the first call always gets past this test.
    if (std::fabs(f - hpf_hz[c]) < 0.01)
        return;
    if (f == 0.0) {
        hpf_hz[c] = 0.0;
        return;
    }
    // Second-order high-pass from the bilinear transform. Dividing by the square root of 2 sets Q
    // to about 0.707, the flat Butterworth shape.
    const double w = 2.0 * 3.14159265358979323846 * f / rate;
    const double alpha = std::sin(w) / 1.4142;
    const double cw = std::cos(w);
    const double a0 = 1.0 + alpha;
    Biquad& b = hpf[c];
    b.b0 = (1.0 + cw) / 2.0 / a0;
    b.b1 = -(1.0 + cw) / a0;
    b.b2 = (1.0 + cw) / 2.0 / a0;
    b.a1 = -2.0 * cw / a0;
    b.a2 = (1.0 - alpha) / a0;
    // Old samples are cleared only when the filter comes on from off. While the frequency moves
    // they are kept, so the detector signal does not jump.
    if (hpf_hz[c] <= 0.0)
        b.x1 = b.x2 = b.y1 = b.y2 = 0.0;
    hpf_hz[c] = f;
}

namespace {

int attack_len_for(float knob, double rate, int n1) {
    // 1 ms at 48000 Hz becomes 48 frames. The upper limit is the lookahead, since an attack cannot
    // start before the peak has been seen.
    const long a = std::lround(attack_ms(knob) * 0.001 * rate);
    return static_cast<int>(std::clamp<long>(a, 1, n1));
}

} // namespace

void Rack::Impl::init() {
    // At 48000 Hz the main lookahead is 480 frames and the safety one 48. init also runs on the
    // audio thread after bad samples; the rate is then unchanged, so the buffers keep their sizes
    // and reuse their storage.
    main_len = std::max(1, static_cast<int>(std::lround(0.01 * rate)));
    safety_len = std::max(1, static_cast<int>(std::lround(0.001 * rate)));
    for (int c = 0; c < 2; ++c) {
        attack_frames[c] = attack_len_for(params.ch[c].attack, rate, main_len);
        prepare_stage(main_stage, c, main_len, attack_frames[c]);
        // The safety stage always attacks over its whole lookahead, so its gain needs no extra
        // lag.
        prepare_stage(safety_stage, c, safety_len, safety_len);
    }
    // Both lookaheads plus 16 detector frames for each stage: 480 + 48 + 32 = 560 at 48000 Hz. The
    // dry delay has the same length, so fading to bypass mixes signals that line up.
    total_latency = main_len + safety_len + 32;
    for (Delay& d : dry) {
        d.buf.assign(static_cast<size_t>(std::max(1, total_latency)), 0.0);
        d.pos = 0;
    }
    for (int c = 0; c < 2; ++c) {
        hpf[c].x1 = hpf[c].x2 = hpf[c].y1 = hpf[c].y2 = 0.0;
        hpf_hz[c] = -1.0;
    }
    snap();
    hpf_update(0);
    hpf_update(1);
}

// [SECTION] Block processing

void Rack::Impl::process_block(float* buf, int n) {
    // Parameters set between a reset and this first block apply at once instead of gliding in from
    // the values init saw.
    if (!prepared) {
        snap();
        hpf_update(0);
        hpf_update(1);
        prepared = true;
    }

    // Non-finite input would poison the filter and release states for good
    // (the clamp below would hide it): silence the block and start afresh.
    bool bad = false;
    for (int i = 0; i < 2 * n; ++i)
        bad |= !std::isfinite(buf[i]);

    // Smoothing factors for one 32-frame step: 15 ms for the knobs, 30 ms for the bypass fade. At
    // 48000 Hz a knob covers about 4.3 % of the remaining way per step.
    const double s = 1.0 - std::exp(-32.0 / (0.015 * rate));
    const double e = std::exp(-32.0 / (0.03 * rate));
    const double rel_safe = std::exp(-1.0 / (0.05 * rate));
    bool guarded = false;
    // Largest gain product that could still raise the reduction meter.
    double gr_gate[2];
    // blk may still hold values from blocks whose meter lock was busy, so the gate starts from
    // that reduction and not from zero.
    for (int c = 0; c < 2; ++c)
        gr_gate[c] = std::pow(10.0, -blk.m.gr_db[c] / 20.0) * (1 + 1e-9);

    for (int start = 0; start < n && !bad; start += kSub) {
        const int m = std::min(kSub, n - start);
        double p_gain[2], p_ceil[2], p_mix[2], p_act[2];
        double knee[2], rel_main[2], rels[2] = {rel_safe, rel_safe}, fl_main[2], fl_safe[2];
        const double zero_knee[2] = {0.0, 0.0};
        // Advances the controls once per step. The p_ copies are the values at the start and the
        // s_ members those at the end; the frame loops draw a straight line between them, so a
        // knob move makes no audible stairs.
        for (int c = 0; c < 2; ++c) {
            const Params::Channel& ch = params.ch[c];
            p_gain[c] = s_gain[c];
            p_ceil[c] = s_ceiling[c];
            p_mix[c] = s_mix[c];
            p_act[c] = s_active[c];
            s_gain[c] += (std::pow(10.0, gain_db(ch.gain) / 20.0) - s_gain[c]) * s;
            s_ceiling[c] += (ceiling_db(ch.ceiling) - s_ceiling[c]) * s;
            s_mix[c] += (clamp01(ch.mix) - s_mix[c]) * s;
            // Moves towards 1 or 0 by the same exponential. On the way down it snaps to 0 below
            // 0.001, so a bypassed channel ends as exactly the delayed input.
            const double a = p_act[c];
            if (!params.bypass[c])
                s_active[c] = (1.0 - a) * (1.0 - e) + a;
            else
                s_active[c] = a < 0.001 ? 0.0 : a * e;
            knee[c] = knee_db(ch.knee);
            rel_main[c] = std::exp(-1.0 / (release_ms(ch.release) * 0.001 * rate));
            // The threshold slides during the step, so the floors start from its lower end. They
            // also drop half the knee and 0.01 dB: a ceiling of -0.3 with a 0.5 dB knee gives
            // -0.56 dB, or about 0.938.
            const double cl = std::min(s_ceiling[c], p_ceil[c]);
            fl_main[c] = std::pow(10.0, (cl - knee[c] / 2 - 0.01) / 20.0);
            fl_safe[c] = std::pow(10.0, (cl - 0.01) / 20.0);
            const int a_len = attack_len_for(ch.attack, rate, main_len);
            // The attack knob acts only when its rounded frame count changes, because each change
            // restarts the gain window.
            if (a_len != attack_frames[c]) {
                attack_frames[c] = a_len;
                change_attack(main_stage.win[c], a_len);
            }
        }
        const double p_out = s_output;
        s_link += (clamp01(params.link) - s_link) * s;
        s_output += (output_gain(params.output) - s_output) * s;
        hpf_update(0);
        hpf_update(1);

        float* f = buf + 2 * start;
        // Per frame and channel, interleaved: raw input, gained input,
        // threshold, detector input, then the two stages' results.
        double x[2 * kSub], gained[2 * kSub], thr[2 * kSub], det[2 * kSub];
        double d[2 * kSub], l[2 * kSub], gm[2 * kSub], mixed[2 * kSub];
        double sd[2 * kSub], sl[2 * kSub], gs[2 * kSub];
        for (int j = 0; j < m; ++j) {
            // Runs from 1 / m to exactly 1, so the last frame reaches the end value and the next
            // step continues from there.
            const double t = static_cast<double>(j + 1) / m;
            for (int c = 0; c < 2; ++c) {
                const int i = 2 * j + c;
                x[i] = f[i];
                gained[i] = x[i] * (p_gain[c] + (s_gain[c] - p_gain[c]) * t);
                thr[i] = p_ceil[c] + (s_ceiling[c] - p_ceil[c]) * t;
                double dv = gained[i];
                // The high-pass feeds the detector only. The audio itself goes on unfiltered in
                // gained, so bass triggers less reduction but is not removed.
                if (hpf_hz[c] > 0.0) {
                    Biquad& b = hpf[c];
                    const double y =
                        b.b0 * dv + b.b1 * b.x1 + b.b2 * b.x2 - b.a1 * b.y1 - b.a2 * b.y2;
                    b.x2 = b.x1;
                    b.x1 = dv;
                    b.y2 = b.y1;
                    b.y1 = y;
                    dv = y;
                }
                det[i] = dv;
                blk.in_sum[c] += x[i] * x[i];
                blk.m.in_peak[c] = std::max(blk.m.in_peak[c], static_cast<float>(std::fabs(x[i])));
            }
        }
        stage_run(main_stage, m, det, gained, thr, knee, fl_main, rel_main, params.true_peak, d, l,
                  gm);
        for (int j = 0; j < m; ++j) {
            const double t = static_cast<double>(j + 1) / m;
            for (int c = 0; c < 2; ++c) {
                const int i = 2 * j + c;
                // The unlimited side of the mix is the delayed signal with the input gain still on
                // it, not the raw input.
                mixed[i] = d[i] + (l[i] - d[i]) * (p_mix[c] + (s_mix[c] - p_mix[c]) * t);
            }
        }
        // Limits the mix again, to the same threshold but without knee, detector filter or user
        // release, because a partial mix or the high-pass can let peaks through the first stage.
        stage_run(safety_stage, m, mixed, mixed, thr, zero_knee, fl_safe, rels, params.true_peak,
                  sd, sl, gs);
        for (int j = 0; j < m; ++j) {
            const double t = static_cast<double>(j + 1) / m;
            const double out_gain = p_out + (s_output - p_out) * t;
            for (int c = 0; c < 2; ++c) {
                const int i = 2 * j + c;
                Delay& dr = dry[c];
                // Holds the raw input without the gain knob, so bypass returns the original level,
                // late by total_latency frames.
                const double dry_x = dr.buf[static_cast<size_t>(dr.pos)];
                dr.buf[static_cast<size_t>(dr.pos)] = x[i];
                dr.pos = dr.pos + 1 == static_cast<int>(dr.buf.size()) ? 0 : dr.pos + 1;
                const double act = p_act[c] + (s_active[c] - p_act[c]) * t;
                double y = dry_x + (sl[i] - dry_x) * act;
                // Checked before the clamp, which would turn NaN into a bound.
                bad |= !std::isfinite(y);
                // Applies to bypassed channels as well, so a dry peak above the bound is cut too.
                y = std::clamp(y, -kClamp, kClamp);
                blk.m.lim_peak[c] = std::max(blk.m.lim_peak[c], static_cast<float>(std::fabs(y)));
                blk.out_sum[c] += y * y;
                // The volume comes after the clamp and is at most 1, so the bound still holds.
                // lim_peak is measured before it and out_peak after it.
                const float out = static_cast<float>(y * out_gain);
                f[i] = out;
                blk.m.out_peak[c] = std::max(blk.m.out_peak[c], std::fabs(out));
                // Only a frame that can raise the reduction meter pays for
                // the logarithm.
                const double g = gm[i] * gs[i];
                if (g != 1.0 && (act != 1.0 || g < gr_gate[c])) {
                    // Both stages' gains are multiplied before the logarithm, so the meter shows
                    // their total reduction in dB, faded along with bypass. The 1e-6 floor caps it
                    // at 120 dB.
                    const double gr = -20.0 * std::log10(std::max(g, 1e-6)) * act;
                    if (static_cast<float>(gr) > blk.m.gr_db[c]) {
                        blk.m.gr_db[c] = static_cast<float>(gr);
                        gr_gate[c] = std::pow(10.0, -blk.m.gr_db[c] / 20.0) * (1 + 1e-9);
                    }
                }
                // Notes any safety reduction beyond 0.1 %. The counter rises once per block,
                // however many frames were held back.
                if (gs[i] < 0.999)
                    guarded = true;
                scope_ring[c][scope_pos] = static_cast<float>(dry_x);
                scope_ring[2 + c][scope_pos] = static_cast<float>(y);
            }
            scope_pos = scope_pos + 1 == Scope::kFrames ? 0 : scope_pos + 1;
        }
        blk.frames += m;
    }

    if (guarded)
        guard_count.fetch_add(1, std::memory_order_relaxed);
    // Reached by bad input, which skipped the whole loop, or by a bad result, which ended it
    // early. Frames already written are zeroed too, and init clears the state the bad values may
    // have entered.
    if (bad) {
        std::fill(buf, buf + 2 * n, 0.0f);
        init();
        reset_count.fetch_add(1, std::memory_order_relaxed);
    }

    // When a reader holds the lock, blk is simply kept and goes on collecting, so its peaks and
    // sums arrive with a later block.
    if (meters_lock.try_lock()) {
        for (int c = 0; c < 2; ++c) {
            acc.m.in_peak[c] = std::max(acc.m.in_peak[c], blk.m.in_peak[c]);
            acc.m.lim_peak[c] = std::max(acc.m.lim_peak[c], blk.m.lim_peak[c]);
            acc.m.out_peak[c] = std::max(acc.m.out_peak[c], blk.m.out_peak[c]);
            acc.m.gr_db[c] = std::max(acc.m.gr_db[c], blk.m.gr_db[c]);
            acc.in_sum[c] += blk.in_sum[c];
            acc.out_sum[c] += blk.out_sum[c];
        }
        acc.frames += blk.frames;
        meters_lock.unlock();
        blk = Acc();
    }

    if (scope_lock.try_lock()) {
        // The write position is also the oldest frame, so copying from there to the end and then
        // from the start puts each trace in time order. If the lock is busy, the next block copies
        // the whole window again.
        const int pos = scope_pos;
        const size_t tail = static_cast<size_t>(Scope::kFrames - pos);
        for (int tr = 0; tr < 4; ++tr) {
            std::memcpy(scope_out.trace[tr], scope_ring[tr] + pos, tail * sizeof(float));
            std::memcpy(scope_out.trace[tr] + tail, scope_ring[tr],
                        static_cast<size_t>(pos) * sizeof(float));
        }
        scope_out.valid = true;
        scope_lock.unlock();
    }
}

// [SECTION] Rack interface

Rack::Rack() : impl(std::make_unique<Impl>()) {
    tp_state(); // the filter table is built here, never on the audio thread
    // Must come before init, which reads the parameters for the attack length, the filters and the
    // smoothed values.
    impl->params = standard_params();
    impl->init();
}

Rack::~Rack() = default;

void Rack::set_format(float rate) {
    // A useless rate is ignored and the old one stays. An equal rate returns as well, so repeated
    // calls do not clear the delays and cause a gap.
    if (!(rate > 0.0f) || !std::isfinite(rate) || static_cast<double>(rate) == impl->rate)
        return;
    impl->rate = rate;
    impl->init();
}

void Rack::set_params(const Params& p) {
    // Only stores the targets. process_block glides gain, ceiling, mix, link, output and bypass
    // towards them, while knee and release apply from the next 32-frame step.
    impl->params = p;
}

void Rack::reset() {
    impl->prepared = false;
    impl->init();
}

int Rack::latency() const {
    return impl->total_latency;
}

void Rack::process(float* interleaved, int frames) {
    set_denormal_mode();
    if (!interleaved || frames <= 0)
        return;
    // Pieces of 10 ms, but at least 64 frames: 1000 frames at 48000 Hz run as 480, 480 and 40.
    // This also limits how much one bad sample can silence.
    const int chunk = std::max(64, static_cast<int>(impl->rate / 100.0));
    for (int done = 0; done < frames; done += chunk)
        impl->process_block(interleaved + 2 * done, std::min(chunk, frames - done));
}

void Rack::take_meters(Meters& out) {
    // Cleared first, so a busy lock leaves the caller with default meters and not with old ones.
    // The collected values are then untouched and wait for the next call.
    out = Meters();
    Impl& im = *impl;
    if (!im.meters_lock.try_lock())
        return;
    out = im.acc.m;
    // Means cover the frames since the last successful call. With no frames the divisor is 1,
    // which avoids 0 / 0, and valid tells the caller that nothing was measured.
    const double n = im.acc.frames > 0 ? static_cast<double>(im.acc.frames) : 1.0;
    for (int c = 0; c < 2; ++c) {
        out.in_rms[c] = static_cast<float>(std::sqrt(im.acc.in_sum[c] / n));
        out.out_rms[c] = static_cast<float>(std::sqrt(im.acc.out_sum[c] / n));
    }
    out.valid = im.acc.frames > 0;
    im.acc = Impl::Acc();
    im.meters_lock.unlock();
}

bool Rack::take_scope(Scope& out) {
    Impl& im = *impl;
    // This side may wait, since the audio thread holds the lock only while it copies. Each picture
    // is handed out once; without a new one the result is false and out is left alone.
    std::lock_guard<std::mutex> lock(im.scope_lock);
    if (!im.scope_out.valid)
        return false;
    out = im.scope_out;
    im.scope_out.valid = false;
    return true;
}

int64_t Rack::guard_blocks() const {
    return impl->guard_count.load();
}

int64_t Rack::resets() const {
    return impl->reset_count.load();
}

} // namespace lim
