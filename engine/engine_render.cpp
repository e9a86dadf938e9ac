// DESIGN: the deck renderer. Turns one deck's Track into one block of stereo
// float samples: pending seek, speed smoothing (scratch, shuttle, tempo,
// bend, sync nudge), 4-point cubic interpolation of the 16-bit PCM, region
// loop or play-once, end of track, then the channel strip (trim with auto
// gain, three-band crossover EQ with kill, low/high-pass filter, balance).
// Also the strip's preparation for an output rate and the automatic gain
// matching between the decks.
// Threads: audio thread only (the device callback, or the caller of
// render_offline). It reads the deck's shared atomics, writes its renderer
// fields and publishes position, speed and peaks as atomics. No allocation,
// lock or logging; the track is reached through the deck's Live holder.
//
// Sections: [SECTION] Biquad design, [SECTION] Laws, [SECTION] Rate
// preparation, [SECTION] Filter knob, [SECTION] Render, [SECTION] Auto gain
#include "engine/engine_internal.h"

#include <algorithm>
#include <cmath>

namespace engine {

namespace {

constexpr double kPi = 3.14159265358979323846;

int g_ref = -1; // auto gain reference deck; audio thread only

void raise_max(std::atomic<float>& dst, float v) {
    float cur = dst.load(std::memory_order_relaxed);
    while (v > cur && !dst.compare_exchange_weak(cur, v)) {
    }
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

struct Frame {
    float l, r;
};

// Catmull-Rom at fractional frame x; frames outside [0, fd) are silence.
// The position stays double until the fraction is taken, so a long track
// keeps its sub-frame accuracy.
__attribute__((always_inline)) inline Frame interp(const int16_t* pcm, int64_t fd, double x) {
    int64_t n = x >= 0 ? int64_t(x) : int64_t(std::floor(x));
    float t = float(x - double(n));
    float l[4], r[4];
    if (n >= 1 && n + 2 < fd) {
        const int16_t* p = pcm + 2 * (n - 1);
        for (int k = 0; k < 4; ++k) {
            l[k] = p[2 * k] * (1.0f / 32768.0f);
            r[k] = p[2 * k + 1] * (1.0f / 32768.0f);
        }
    } else {
        for (int k = 0; k < 4; ++k) {
            int64_t i = n - 1 + k;
            bool in = pcm && i >= 0 && i < fd;
            l[k] = in ? pcm[2 * i] * (1.0f / 32768.0f) : 0.0f;
            r[k] = in ? pcm[2 * i + 1] * (1.0f / 32768.0f) : 0.0f;
        }
    }
    auto cr = [t](const float* p) {
        float a = 0.5f * (p[3] - p[0]) + 1.5f * (p[1] - p[2]);
        float b = p[0] - 2.5f * p[1] + 2.0f * p[2] - 0.5f * p[3];
        float c = 0.5f * (p[2] - p[0]);
        return ((a * t + b) * t + c) * t + p[1];
    };
    return Frame{cr(l), cr(r)};
}

// Both channels of one section at once (the two lanes of a vector), so the
// 14 sections per frame cost about as much as 7 would.
typedef double v2d __attribute__((vector_size(16)));

inline v2d sec(Biquad& q, v2d x) {
    v2d z1 = {q.z1[0], q.z1[1]}, z2 = {q.z2[0], q.z2[1]};
    v2d y = q.b0 * x + z1;
    z1 = q.b1 * x - q.a1 * y + z2;
    z2 = q.b2 * x - q.a2 * y;
    q.z1[0] = z1[0], q.z1[1] = z1[1];
    q.z2[0] = z2[0], q.z2[1] = z2[1];
    return y;
}

// The crossover network and the filter on a stereo frame; the signal stays
// in double between the sections.
inline v2d strip(Deck& k, v2d x, double gh, double gm, double gl) {
    v2d lo = sec(k.eq[1], sec(k.eq[0], x));
    v2d hi = sec(k.eq[3], sec(k.eq[2], x));
    v2d mid = sec(k.eq[5], sec(k.eq[4], hi));
    v2d high = sec(k.eq[7], sec(k.eq[6], hi));
    v2d lowc = sec(k.eq[9], sec(k.eq[8], lo)) + sec(k.eq[11], sec(k.eq[10], lo));
    v2d y = mid * gm + lowc * gl + high * gh;
    if (k.filter_mode != 0)
        y = sec(k.flt[1], sec(k.flt[0], y));
    return y;
}

} // namespace

// [SECTION] Biquad design

void bq_lowpass(Biquad& q, double w, double alpha) {
    double cw = std::cos(w), a0 = 1 + alpha;
    q.b0 = q.b2 = (1 - cw) / 2 / a0;
    q.b1 = (1 - cw) / a0;
    q.a1 = -2 * cw / a0;
    q.a2 = (1 - alpha) / a0;
}

void bq_highpass(Biquad& q, double w, double alpha) {
    double cw = std::cos(w), a0 = 1 + alpha;
    q.b0 = q.b2 = (1 + cw) / 2 / a0;
    q.b1 = -(1 + cw) / a0;
    q.a1 = -2 * cw / a0;
    q.a2 = (1 - alpha) / a0;
}

void bq_butter_lp(Biquad& q, double f, int rate) {
    double w = 2 * kPi * std::min(f, 0.49 * rate) / rate;
    bq_lowpass(q, w, std::sin(w) / std::sqrt(2.0));
}

void bq_butter_hp(Biquad& q, double f, int rate) {
    double w = 2 * kPi * std::min(f, 0.49 * rate) / rate;
    bq_highpass(q, w, std::sin(w) / std::sqrt(2.0));
}

// [SECTION] Laws

float trim_law(float v) {
    if (v < 0)
        return 0;
    if (v <= 0.5f)
        return (2 * v) * (2 * v);
    if (v <= 1)
        return std::pow(10.0f, (v - 0.5f) * 2 * 12 / 20);
    return std::pow(10.0f, 0.6f);
}

float band_law(float v) {
    if (v < 0)
        return 0;
    if (v <= 0.5f)
        return (2 * v) * (2 * v) * (2 * v);
    if (v <= 1)
        return std::pow(10.0f, (v - 0.5f) * 2 * 6 / 20);
    return std::pow(10.0f, 0.3f);
}

void balance_law(float b, float* l, float* r) {
    if (b < 0) {
        *l = 1, *r = 0;
    } else if (b > 1) {
        *l = 0, *r = 1;
    } else {
        *l = std::min(1.0f, 2 * (1 - b));
        *r = std::min(1.0f, 2 * b);
    }
}

float soft_clip(float x) {
    const float T = 0.891f, W = 1.0f - T;
    float a = std::fabs(x);
    if (a <= T)
        return x;
    float y = T + W * std::tanh((a - T) / W);
    return x < 0 ? -y : y;
}

// [SECTION] Rate preparation

void prepare_deck_rate(int d, int rate) {
    Deck& k = g_deck[d];
    bq_butter_lp(k.eq[0], 250, rate);
    bq_butter_lp(k.eq[1], 250, rate);
    bq_butter_hp(k.eq[2], 250, rate);
    bq_butter_hp(k.eq[3], 250, rate);
    for (int i : {4, 5, 8, 9})
        bq_butter_lp(k.eq[i], 2500, rate);
    for (int i : {6, 7, 10, 11})
        bq_butter_hp(k.eq[i], 2500, rate);
    for (Biquad& q : k.eq)
        bq_clear(q);
    k.filter_seen = -1;
    k.filter_mode = -1;
}

// [SECTION] Filter knob

namespace {

void rebuild_filter(Deck& k, float v, int rate) {
    int mode;
    double fc = 0;
    if (v < 0.47f) {
        if (k.filter_mode != 1) {
            bq_clear(k.flt[0]);
            bq_clear(k.flt[1]);
        }
        mode = 1;
        fc = 20000.0 * std::pow(0.0045, (0.47 - double(v)) / 0.47);
    } else {
        mode = v > 0.53f ? 2 : 0;
        if (mode != k.filter_mode) {
            bq_clear(k.flt[0]);
            bq_clear(k.flt[1]);
        }
        if (mode == 2)
            fc = 25.0 * std::pow(360.0, (double(v) - 0.53) / 0.47);
    }
    k.filter_mode = mode;
    k.filter_seen = v;
    if (mode == 0)
        return;
    double w0 = fc < 10 ? 2 * kPi * 10 : (fc > 0.49 * rate ? 2 * kPi * 0.49 * rate : 2 * kPi * fc);
    double w = w0 / rate;
    if (mode == 1) {
        bq_lowpass(k.flt[0], w, std::sin(w) / 1.8);
        bq_lowpass(k.flt[1], w, std::sin(w) / 1.2);
    } else {
        bq_highpass(k.flt[0], w, std::sin(w) / 1.8);
        bq_highpass(k.flt[1], w, std::sin(w) / 1.2);
    }
}

} // namespace

// [SECTION] Render

void render_deck(int d, float* out, int frames, int rate, double nudge) {
    if (frames <= 0 || rate <= 0)
        return;
    Deck& k = g_deck[d];
    float* raw = g_tmp_raw[d];

    // A new load is known by its generation, never by the Track's address,
    // which the allocator may hand out again.
    const Live* lv = k.live.load(std::memory_order_acquire);
    const Track* t = lv ? lv->ref.get() : nullptr;
    uint64_t gen = lv ? lv->gen : 0;
    if (gen != k.seen) {
        k.seen = gen;
        k.frame_pos = 0;
        k.speed_now = 0;
        k.fade_left = 0;
        for (Biquad& q : k.eq)
            bq_clear(q);
    }
    std::fill(out, out + 2 * frames, 0.0f);
    std::fill(raw, raw + frames, 0.0f);
    int trate = t ? track_rate(*t) : 0;
    if (trate < 1) {
        k.position.store(0.0);
        k.speed.store(0.0);
        return;
    }

    const double ratio = double(trate) / rate;
    const int64_t fd = track_decoded(*t);
    const int64_t total = track_frames(*t);
    const int state = track_state(*t);
    // The PCM array is sized before the first frame is counted as decoded.
    const int16_t* pcm = fd > 0 ? t->pcm.data() : nullptr;
    const int nS = rate < 400 ? 1 : rate / 200;
    const int nL = rate < 800 ? 1 : rate / 400;

    // Jumps of this block are counted out only after its position is
    // published, so a reader never sees the new count with the old position.
    int32_t jumped = 0;
    double s = k.seek_to.exchange(-1.0);
    if (s >= 0) {
        k.fade_pos = k.frame_pos;
        k.fade_left = k.fade_len = nS;
        k.frame_pos = trate * s;
        ++jumped;
    }

    // Target speed and its smoothing.
    const double s0 = k.speed_now;
    double v, a;
    if (k.scratching.load()) {
        v = (trate * k.scratch_to.load() - k.frame_pos) / (frames * ratio);
        v = std::clamp(v, -30.0, 30.0);
        a = 0.55;
    } else {
        double sh = k.shuttle.load();
        if (sh != 0)
            v = sh;
        else if (k.playing.load())
            v = (1 + k.tempo.load() + k.bend.load()) * (1 + nudge);
        else
            v = 0;
        a = std::min(1.0, frames / (rate * 0.015));
    }
    if (!finite(v))
        v = 0; // never let a bad value stop the deck for good
    const double s1 = s0 + (v - s0) * a;
    k.speed_now = s1;
    // A deck at rest through the whole block sounds nothing, so a seek has
    // nothing to fade from; a crossfade here would play both positions'
    // samples as a short step in the output (a pop while cueing).
    if (s >= 0 && std::fabs(s0) <= 1e-6 && std::fabs(s1) <= 1e-6)
        k.fade_left = 0;

    // Gains of this block, ramped from the previous block's.
    float g_new[4];
    g_new[0] = trim_law(k.trim.load());
    if (g_auto_gain.load())
        g_new[0] *= std::pow(10.0f, k.auto_gain_db.load() / 20.0f);
    g_new[1] = band_law(k.high.load());
    g_new[2] = band_law(k.mid.load());
    g_new[3] = band_law(k.low.load());
    float b_new[2];
    balance_law(k.balance.load(), &b_new[0], &b_new[1]);

    float fv = k.filter.load();
    if (std::fabs(fv - k.filter_seen) >= 1e-4f || k.filter_mode < 0)
        rebuild_filter(k, fv, rate);

    bool reg_on = k.region_on.load();
    const bool reg_loop = k.region_loop.load();
    const double S = k.region_start.load() * trate;
    const double E = k.region_end.load() * trate;

    bool halted = false; // a play-once region ended in this block
    float peak_l = 0, peak_r = 0;
    const double inv = 1.0 / frames;
    for (int i = 0; i < frames; ++i) {
        double sp = halted ? 0.0 : s0 + (s1 - s0) * (i + 1) * inv;
        Frame f{0, 0};
        if (std::fabs(sp) > 1e-6 || k.fade_left > 0)
            f = interp(pcm, fd, k.frame_pos);
        if (k.fade_left > 0) {
            Frame o = interp(pcm, fd, k.fade_pos);
            k.fade_pos += ratio * sp;
            float w = float(k.fade_left) / float(k.fade_len);
            k.fade_left -= 1;
            f.l = o.l * w + f.l * (1 - w);
            f.r = o.r * w + f.r * (1 - w);
        }
        raw[i] = 0.5f * (f.l + f.r);
        k.frame_pos = std::max(0.0, k.frame_pos + ratio * sp);

        if (reg_on && sp > 0 && E > S && k.frame_pos >= E) {
            if (reg_loop) {
                // Modulo, so a position far past the end wraps once.
                k.fade_pos = k.frame_pos;
                k.frame_pos = S + std::fmod(k.frame_pos - S, E - S);
                k.fade_left = k.fade_len = nL;
                ++jumped;
            } else {
                reg_on = false;
                k.region_on.store(false);
                k.playing.store(false);
                k.speed_now = 0;
                k.fade_pos = k.frame_pos = E;
                k.fade_left = k.fade_len = nS;
                halted = true;
            }
        }
        if (k.frame_pos >= double(total) && state > 0) {
            k.frame_pos = double(total);
            k.playing.store(false);
            k.cue_held.store(false);
            k.speed_now = 0;
        }

        float wi = float(i * inv);
        float gt = k.gain_prev[0] + (g_new[0] - k.gain_prev[0]) * wi;
        float gh = k.gain_prev[1] + (g_new[1] - k.gain_prev[1]) * wi;
        float gm = k.gain_prev[2] + (g_new[2] - k.gain_prev[2]) * wi;
        float gl = k.gain_prev[3] + (g_new[3] - k.gain_prev[3]) * wi;
        v2d x = {double(f.l * gt), double(f.r * gt)};
        v2d y = strip(k, x, gh, gm, gl);
        float yl = float(y[0]), yr = float(y[1]);
        yl *= k.bal_prev[0] + (b_new[0] - k.bal_prev[0]) * wi;
        yr *= k.bal_prev[1] + (b_new[1] - k.bal_prev[1]) * wi;
        out[2 * i] = yl;
        out[2 * i + 1] = yr;
        peak_l = std::max(peak_l, std::fabs(yl));
        peak_r = std::max(peak_r, std::fabs(yr));
    }

    for (int j = 0; j < 4; ++j)
        k.gain_prev[j] = g_new[j];
    k.bal_prev[0] = b_new[0];
    k.bal_prev[1] = b_new[1];
    raise_max(k.peak_l, peak_l);
    raise_max(k.peak_r, peak_r);
    if (peak_l > 1.0f || peak_r > 1.0f)
        k.clip.store(true);
    k.position.store(k.frame_pos / trate);
    k.speed.store(k.speed_now);
    k.stamp_ns.store(now_ns());
    if (jumped)
        k.jumps.fetch_add(jumped);
}

// [SECTION] Auto gain

void auto_gain_step(const float loud[2], const float peak[2], const bool on[2],
                    const bool play[2]) {
    if (on[0] != on[1])
        g_ref = on[0] ? 0 : 1;
    else if (on[0])
        return; // both on air: nothing changes
    else if (play[0] != play[1])
        g_ref = play[0] ? 0 : 1;
    if (g_ref < 0)
        return;
    int o = 1 - g_ref;
    if (on[o] || !(loud[o] < -0.01f) || !(loud[g_ref] < -0.01f))
        return;
    float g = std::min(-1.0f - peak[o], loud[g_ref] + g_deck[g_ref].auto_gain_db.load() - loud[o]);
    if (!finite(g))
        return;
    g_deck[o].auto_gain_db.store(std::clamp(g, -12.0f, 12.0f));
}

void reset_auto_gain_ref() {
    g_ref = -1;
}

} // namespace engine
