// DESIGN: the mix block, the engine's one signal path. Per block: prepare for
// a new rate, match the decks' loudness, run beat sync, render both decks,
// blend them through faders, crossfader and master, add the one-shots, limit,
// soft-clip, and build the headphone signal (delayed pre-listen bus with the
// cue/main blend, or split ears). Publishes the master meters and the
// limiter's gain reduction.
// Threads: mix_block runs on the main device's audio thread or, through
// render_offline, on the caller's thread; never both at once. All state here
// belongs to that thread except the published atomics (meters, main ear),
// which the main thread takes by exchange. A block allocates only when the
// rate changes (limiter, delay line); the scratch blocks are fixed arrays.
//
// Sections: [SECTION] State, [SECTION] Rate preparation, [SECTION] Mix block,
// [SECTION] Interface
#include "engine/engine_internal.h"

#include "engine/limiter_dsp.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace engine {

// [SECTION] State

float g_tmp_pre[2][2 * kMaxBlock];
float g_tmp_raw[2][kMaxBlock];

namespace {

std::atomic<float> g_ml{0}, g_mr{0};
std::atomic<bool> g_mclip{false};
std::atomic<float> g_lim_gr{0};
std::atomic<int> g_main_ear{0};
std::atomic<bool> g_rendered{false}; // a deck block exists for last_deck_block

int g_dsp_rate = 0;
std::unique_ptr<lim::Rack> g_lim;
std::vector<float> g_cue_delay;
uint64_t g_cue_delay_pos = 0;

void raise_max(std::atomic<float>& dst, float v) {
    float cur = dst.load(std::memory_order_relaxed);
    while (v > cur && !dst.compare_exchange_weak(cur, v)) {
    }
}

void mix_piece(float* main, float* cue, int frames, int rate);

} // namespace

// [SECTION] Rate preparation

void prepare_rate(int rate) {
    if (rate <= 0)
        return;
    g_dsp_rate = rate;
    prepare_onsets(rate); // also sets g_env_step
    if (!g_lim)
        g_lim = std::make_unique<lim::Rack>();
    g_lim->set_format(float(rate));
    lim::Params p = master_limiter_params();
    g_lim->set_params(p);
    g_lim->reset();
    int n = std::max(1, g_lim->latency());
    g_cue_delay.assign(size_t(2 * n), 0.0f);
    g_cue_delay_pos = 0;
    prepare_deck_rate(0, rate);
    prepare_deck_rate(1, rate);
}

int dsp_rate() {
    return g_dsp_rate;
}

// [SECTION] Mix block

void mix_block(float* main, float* cue, int frames, int rate) {
    if (rate <= 0 || frames < 0) {
        // No rate to render at: silence, and no state moves.
        if (frames > 0) {
            std::fill(main, main + 2 * frames, 0.0f);
            if (cue)
                std::fill(cue, cue + 2 * frames, 0.0f);
        }
        return;
    }
    if (rate != g_dsp_rate)
        prepare_rate(rate);
    // Longer blocks go in pieces that fit the fixed scratch blocks.
    int off = 0;
    do {
        int n = std::min(frames - off, kMaxBlock);
        mix_piece(main + 2 * off, cue ? cue + 2 * off : nullptr, n, rate);
        off += n;
    } while (off < frames);
}

namespace {

void mix_piece(float* main, float* cue, int frames, int rate) {
    float xa, xb;
    xfade_gains(g_xfade.load(), g_curve.load(), &xa, &xb);

    float loud[2], peak[2];
    bool on[2], play[2];
    for (int d = 0; d < 2; ++d) {
        Deck& k = g_deck[d];
        const Live* lv = k.live.load(std::memory_order_acquire);
        const Track* t = lv ? lv->ref.get() : nullptr;
        loud[d] = t ? t->loudness_db.load() : 0.0f;
        peak[d] = t ? t->peak_db.load() : 0.0f;
        play[d] = k.playing.load();
        on[d] = t && play[d] && k.volume.load() > 0.02f && (d == 0 ? xa : xb) > 0.05f;
    }
    auto_gain_step(loud, peak, on, play);

    double nudge[2];
    for (int d = 0; d < 2; ++d)
        nudge[d] = run_sync(d, rate);

    if (frames > 0) {
        render_deck(0, g_tmp_pre[0], frames, rate, nudge[0]);
        render_deck(1, g_tmp_pre[1], frames, rate, nudge[1]);
        g_rendered.store(true, std::memory_order_relaxed);
        onset_step(g_tmp_raw[0], g_tmp_raw[1], frames);
    }

    xfade_gains(g_xfade.load(), g_curve.load(), &xa, &xb);
    const float gm = level_law(g_master.load());
    const float gp = level_law(g_phones.load());
    const float cm = cue_mix_law(g_cue_mix.load());
    float gnew[2] = {xa * fader_law(g_deck[0].volume.load()),
                     xb * fader_law(g_deck[1].volume.load())};
    float gold[2] = {g_deck[0].mix_gain, g_deck[1].mix_gain};
    g_deck[0].mix_gain = gnew[0];
    g_deck[1].mix_gain = gnew[1];

    const bool split = g_split_ears.load();
    if (split) {
        if (g_deck[0].playing.load() && gnew[0] > 0.02f)
            g_main_ear.store(
                g_deck[1].playing.load() && gnew[1] > 0.02f && !(gnew[0] > gnew[1]) ? 1 : 0);
        else if (g_deck[1].playing.load() && gnew[1] > 0.02f)
            g_main_ear.store(1);
    }

    if (frames == 0) {
        shot_triggers(); // a trigger is still taken by an empty block
        return;
    }

    // Deck mix and pre-listen bus.
    const float* a = g_tmp_pre[0];
    const float* b = g_tmp_pre[1];
    const bool cue_a = g_deck[0].cue.load(), cue_b = g_deck[1].cue.load();
    const float inv = 1.0f / float(frames);
    bool clip = false;
    for (int i = 0; i < frames; ++i) {
        float w = float(i + 1) * inv;
        float g0 = gold[0] + (gnew[0] - gold[0]) * w;
        float g1 = gold[1] + (gnew[1] - gold[1]) * w;
        float l = gm * (g0 * a[2 * i] + g1 * b[2 * i]);
        float r = gm * (g0 * a[2 * i + 1] + g1 * b[2 * i + 1]);
        main[2 * i] = l;
        main[2 * i + 1] = r;
        if (std::fabs(l) > 1.0f || std::fabs(r) > 1.0f)
            clip = true;
        if (cue) {
            float cl = 0, cr = 0;
            if (cue_a)
                cl += a[2 * i], cr += a[2 * i + 1];
            if (cue_b)
                cl += b[2 * i], cr += b[2 * i + 1];
            cue[2 * i] = cl;
            cue[2 * i + 1] = cr;
        }
    }

    shot_triggers();
    shot_voices(main, frames, rate, gm);

    if (g_lim) {
        g_lim->process(main, frames);
        lim::Meters m;
        g_lim->take_meters(m);
        raise_max(g_lim_gr, std::max(m.gr_db[0], m.gr_db[1]));
    }

    float me, pe;
    split_gains(g_split_mix.load(), &me, &pe);
    const int ear = g_main_ear.load() ? 1 : 0;
    const uint64_t n = g_cue_delay.size() / 2;
    float pl = 0, pr = 0;
    for (int i = 0; i < frames; ++i) {
        float L = soft_clip(main[2 * i]);
        float R = soft_clip(main[2 * i + 1]);
        main[2 * i] = L;
        main[2 * i + 1] = R;
        pl = std::max(pl, std::fabs(L));
        pr = std::max(pr, std::fabs(R));
        if (!cue || n == 0)
            continue;
        // The pre-listen bus waits as long as the limiter delays the main.
        float* slot = &g_cue_delay[2 * g_cue_delay_pos];
        float dl = slot[0], dr = slot[1];
        slot[0] = cue[2 * i];
        slot[1] = cue[2 * i + 1];
        g_cue_delay_pos = (g_cue_delay_pos + 1) % n;
        if (split) {
            cue[2 * i + ear] = soft_clip((L + R) * 0.5f * gp * me);
            cue[2 * i + 1 - ear] = soft_clip((dl + dr) * 0.5f * gp * pe);
        } else {
            cue[2 * i] = soft_clip((cm * L + (1 - cm) * dl) * gp);
            cue[2 * i + 1] = soft_clip((cm * R + (1 - cm) * dr) * gp);
        }
    }

    raise_max(g_ml, pl);
    raise_max(g_mr, pr);
    if (clip)
        g_mclip.store(true);
}

} // namespace

// [SECTION] Interface

int main_ear() {
    return g_main_ear.load();
}

float limiter_reduction_db() {
    return g_lim_gr.exchange(0.0f);
}

Level take_master_level() {
    Level l;
    l.left = g_ml.exchange(0.0f);
    l.right = g_mr.exchange(0.0f);
    l.clip = g_mclip.exchange(false);
    return l;
}

const float* last_deck_block(int d) {
    if (!valid_deck(d) || !g_rendered.load(std::memory_order_relaxed))
        return nullptr;
    return g_tmp_pre[d];
}

void render_offline(float* main, float* cue, int frames, int rate) {
    mix_block(main, cue, frames, rate);
    // No control thread drains the voices' return ring offline.
    release_returned_shots();
}

} // namespace engine
