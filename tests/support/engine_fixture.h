// Engine test helpers: ready-made tracks from generated PCM, a reset of every
// engine global between tests, and offline rendering into buffers.
// Main (test) thread only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "tracks/track.h"

namespace engine_fx {

constexpr double kPi = 3.14159265358979323846;

// A finished track: frames of stereo PCM from gen(frame) -> {left, right}.
inline std::shared_ptr<Track> make_track(int rate, int64_t frames,
                                         const std::function<std::pair<float, float>(int64_t)>& gen,
                                         double bpm = 0, double first_beat = 0,
                                         TrackState state = TrackState::Ready) {
    auto t = std::make_shared<Track>();
    t->path = "generated.wav";
    t->title = "generated";
    t->rate.store(rate);
    t->frames.store(frames);
    // Room for at least one frame is allocated, so a track of zero frames still asks for a
    // nonempty buffer.
    t->pcm.allocate(size_t(2 * std::max<int64_t>(frames, 1)));
    int16_t* p = t->pcm.data();
    for (int64_t i = 0; i < frames; ++i) {
        auto [l, r] = gen(i);
        // Clamping comes before scaling, so the result always fits 16 bits: 1.5 becomes 32767, and
        // -1 becomes -32767, not -32768.
        p[2 * i] = int16_t(std::lround(std::clamp(l, -1.0f, 1.0f) * 32767.0f));
        p[2 * i + 1] = int16_t(std::lround(std::clamp(r, -1.0f, 1.0f) * 32767.0f));
    }
    // The release store follows the sample writes, so a thread that reads this count with acquire
    // also sees the finished PCM.
    t->frames_decoded.store(frames, std::memory_order_release);
    t->bpm.store(bpm);
    t->first_beat.store(first_beat);
    // The state goes in last, after the samples and the beat data it vouches for.
    t->state.store(state);
    return t;
}

inline std::shared_ptr<Track> sine_track(int rate, double seconds, double hz, float amp) {
    // A fractional frame count is cut off, not rounded. The phase is worked out from the frame
    // index, so the tone does not drift over long tracks.
    return make_track(rate, int64_t(seconds * rate), [=](int64_t i) {
        float v = amp * float(std::sin(2 * kPi * hz * double(i) / rate));
        return std::pair<float, float>{v, v};
    });
}

inline std::shared_ptr<Track> silent_track(int rate, double seconds) {
    return make_track(rate, int64_t(seconds * rate), [](int64_t) {
        return std::pair<float, float>{0, 0};
    });
}

// Short decaying clicks on every beat; onsets for the listening check.
inline std::shared_ptr<Track> click_track(int rate, double seconds, double bpm, double first_beat,
                                          float amp = 0.5f) {
    // The same bpm and first_beat that place the clicks are handed to make_track, so the track's
    // stored beat data matches what is heard.
    const double period = 60.0 / bpm;
    return make_track(
        rate, int64_t(seconds * rate),
        [=](int64_t i) {
            double t = double(i) / rate - first_beat;
            float v = 0;
            if (t >= 0) {
                // Time since the latest beat: at 120 bpm the period is 0.5 s, so t = 0.51 gives
                // 0.01. Only the first 30 ms sound, by when the decay has fallen to about 0.011;
                // the rest, and all before first_beat, is silence.
                double in = std::fmod(t, period);
                if (in < 0.03)
                    v = amp * float(std::exp(-in * 150) * std::sin(2 * kPi * 700 * in));
            }
            return std::pair<float, float>{v, v};
        },
        bpm, first_beat);
}

// Every engine global back to its start value, as if the process had just
// begun (except that the limiter rack already exists).
inline void reset_engine() {
    using namespace engine;
    // Ejecting comes before the fields are overwritten, so whatever it changes in the deck is
    // reset as well. A field added to the deck needs its start value here, or one test's setting
    // carries over into the next.
    for (int d = 0; d < 2; ++d) {
        eject(d);
        Deck& k = g_deck[d];
        k.playing = false;
        k.cue_held = false;
        k.cue_point = 0;
        k.seek_to = -1.0;
        k.shuttle = 0;
        k.tempo = 0;
        k.bend = 0;
        k.scratching = false;
        k.scratch_to = 0;
        k.sync = false;
        k.resync = false;
        k.octave = 0;
        k.auto_gain_db = 0;
        k.jumps = 0;
        k.region_on = false;
        k.region_loop = true;
        k.region_start = 0;
        k.region_end = 0;
        set_channel(d, Channel{});
        k.position = 0;
        k.speed = 0;
        k.stamp_ns = 0;
        k.peak_l = 0;
        k.peak_r = 0;
        k.clip = false;
        k.frame_pos = 0;
        k.speed_now = 0;
        k.fade_pos = 0;
        k.fade_left = 0;
        // The remembered gains and balances start at 1, unlike mix_gain, which starts at 0.
        for (float& g : k.gain_prev)
            g = 1;
        k.mix_gain = 0;
        k.bal_prev[0] = k.bal_prev[1] = 1;
        k.cooldown = 0;
        for (auto& v : k.onset_ring)
            v.store(0);
    }
    g_xfade = 0.5f;
    g_curve = 0;
    g_master = 0.8f;
    g_phones = 0.7f;
    g_cue_mix = 0.0f;
    g_split_ears = false;
    g_split_mix = 0.5f;
    g_auto_gain = true;
    g_range_lo = 88.0;
    g_env_w = 0;
    // A null track goes into each sample slot before its counters are cleared. The empty block
    // below must come after this, since it takes over the zeroed trigger counts.
    for (int i = 0; i < kShots; ++i) {
        shot_install(i, "", nullptr);
        g_shot[i].triggers = 0;
        g_shot[i].voices = 0;
    }
    mix_block(nullptr, nullptr, 0, 48000); // syncs the trigger counts
    // Voices drop their track references here, ahead of the release of returned samples below.
    for (Voice& v : g_voice) {
        v.track = nullptr;
        v.ref.reset();
        v.pos = 0;
        v.pad = -1;
    }
    release_returned_shots();
    reset_auto_gain_ref();
    reset_listening();
    prepare_rate(48000); // filters, onsets and limiter from scratch
    // The results of this and the next calls are dropped; they are made only for their effect on
    // the engine's meters.
    take_master_level();
    limiter_reduction_db();
    take_level(0);
    take_level(1);
    g_deck[0].mix_gain = g_deck[1].mix_gain = 0;
    // The time passed lies ten seconds ahead, so entries kept for a while can be judged by that
    // later time without the test having to wait.
    grave_sweep(Clock::now() + std::chrono::seconds(10));
}

// Interleaved stereo, two floats per frame; cue stays empty when it was not asked for.
struct Out {
    std::vector<float> main, cue;
};

// Renders frames in blocks of `block` through render_offline.
inline Out render(int64_t frames, int rate = 48000, int block = 512, bool with_cue = true) {
    Out o;
    o.main.resize(size_t(2 * frames));
    if (with_cue)
        o.cue.resize(size_t(2 * frames));
    for (int64_t off = 0; off < frames; off += block) {
        // The last block may be shorter: 1200 frames in blocks of 512 go out as 512, 512 and 176.
        int n = int(std::min<int64_t>(block, frames - off));
        engine::render_offline(o.main.data() + 2 * off, with_cue ? o.cue.data() + 2 * off : nullptr,
                               n, rate);
    }
    return o;
}

// Root mean square of one channel (0 left, 1 right) of interleaved frames
// [from, to).
inline double rms(const std::vector<float>& v, int c, size_t from, size_t to) {
    double s = 0;
    for (size_t i = from; i < to; ++i)
        s += double(v[2 * i + size_t(c)]) * v[2 * i + size_t(c)];
    return std::sqrt(s / double(to - from));
}

// Input is floored at 1e-12, so silence reads as -240 dB instead of minus infinity; 0.5 reads as
// about -6.02.
inline double db(double x) {
    return 20 * std::log10(std::max(x, 1e-12));
}

// Resetting on both sides means a test starts from known values whatever ran before it, and leaves
// no tracks of its own loaded afterwards.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_engine(); }
    void TearDown() override { reset_engine(); }
};

} // namespace engine_fx
