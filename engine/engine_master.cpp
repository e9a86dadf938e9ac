// DESIGN: the master settings (crossfader position and curve, master and
// headphone levels, cue mix, split ears, split mix, auto-gain switch) and the
// laws that turn knob positions into gains. The settings are atomics written
// by the main thread through the setters and read by the audio thread once or
// a few times per block; the laws are pure functions used on both threads.
#include "engine/engine_internal.h"

#include <algorithm>
#include <cmath>

namespace engine {

std::atomic<float> g_xfade{0.5f};
std::atomic<int> g_curve{0};
std::atomic<float> g_master{0.8f};
std::atomic<float> g_phones{0.7f};
std::atomic<float> g_cue_mix{0.0f};
std::atomic<bool> g_split_ears{false};
std::atomic<float> g_split_mix{0.5f};
std::atomic<bool> g_auto_gain{true};

namespace {

float clamp01(float v) {
    return v < 0 ? 0.0f : (v > 1 ? 1.0f : v);
}

// Ignores non-finite values: a NaN knob would otherwise silence the mix.
void store01(std::atomic<float>& dst, float v) {
    if (finite(v))
        dst.exchange(clamp01(v));
}

} // namespace

// [SECTION] Laws

void xfade_gains(float x, int curve, float* a, float* b) {
    float ga, gb;
    if (x < 0) {
        ga = 1, gb = 0;
    } else if (x > 1) {
        ga = 0, gb = 1;
    } else if (curve == 1) {
        *a = clamp01((1.0f - x) / 0.06f);
        *b = clamp01(x / 0.06f);
        return;
    } else {
        ga = std::min(1.0f, 2.0f * (1.0f - x));
        gb = std::min(1.0f, 2.0f * x);
    }
    if (curve == 1) {
        *a = ga, *b = gb;
        return;
    }
    *a = ga * ga * (3.0f - 2.0f * ga);
    *b = gb * gb * (3.0f - 2.0f * gb);
}

float fader_law(float v) {
    if (v < 0)
        return 0;
    if (v > 1)
        return 1;
    return v * v;
}

float level_law(float v) {
    if (v < 0)
        return 0;
    if (v > 1)
        return 1.5625f;
    float g = v / 0.8f;
    return g * g;
}

float cue_mix_law(float v) {
    return clamp01(v);
}

void split_gains(float s, float* main_ear, float* pre_ear) {
    s = clamp01(s);
    *main_ear = std::min(1.0f, 2.0f * (1.0f - s));
    *pre_ear = std::min(1.0f, 2.0f * s);
}

// [SECTION] Setters and getters

void set_crossfader(float v) {
    store01(g_xfade, v);
}
float crossfader() {
    return g_xfade.load();
}
void set_xfader_curve(int c) {
    g_curve.exchange(c != 0 ? 1 : 0);
}
void set_master(float v) {
    store01(g_master, v);
}
void set_phones(float v) {
    store01(g_phones, v);
}
void set_cue_mix(float v) {
    store01(g_cue_mix, v);
}
void set_split_ears(bool on) {
    g_split_ears.exchange(on);
}
bool split_ears() {
    return g_split_ears.load();
}
void set_split_mix(float v) {
    store01(g_split_mix, v);
}
void set_auto_gain(bool on) {
    g_auto_gain.exchange(on);
}
bool auto_gain() {
    return g_auto_gain.load();
}

lim::Params master_limiter_params() {
    lim::Params p = lim::standard_params();
    p.bypass[0] = p.bypass[1] = false;
    p.true_peak = true;
    for (lim::Params::Channel& c : p.ch) {
        c.gain = lim::v_gain(0.0f);
        c.ceiling = lim::v_ceiling(-0.5f);
        c.attack = lim::v_attack(1.5f);
        c.release = lim::v_release(120.0f);
        c.knee = 0.2f;
        c.schpf = 0.0f;
        c.mix = 1.0f;
    }
    p.link = 1.0f;
    p.output = 1.0f;
    return p;
}

} // namespace engine
