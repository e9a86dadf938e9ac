// What the engine's own source files share, with no stability promise. Tests
// may include it to reach the mix block and the deck records directly.
//
// Files and what they own:
//   engine_master.cpp  master settings (atomics) and the gain laws
//   engine_decks.cpp   the deck records, transport interface, graveyard
//   engine_render.cpp  the deck renderer and its channel strip (audio thread)
//   engine_sync.cpp    BPM folding, sync step, onset detector, listening
//   engine_shots.cpp   one-shot pads, voices and the return ring
//   engine_mix.cpp     the mix block, meters and offline rendering
//
// The audio thread never touches a std::shared_ptr<Track> of a deck or pad:
// it reads a raw pointer to an immutable Live holder that the main thread
// publishes and keeps alive (with its track) in the graveyard for at least
// three seconds after replacing it. So the audio thread takes no lock, never
// drops a reference to a deck track, and knows a new load by its generation.
#pragma once

#include "engine/engine.h"
#include "engine/limiter_dsp.h"
#include "tracks/track.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>

namespace engine {

// Largest block the mix block renders in one piece; longer calls are split.
// The scratch blocks are fixed arrays of this size, so no block allocates.
constexpr int kMaxBlock = 8192;
constexpr int kOnsetRing = 8192;
constexpr int kShots = 16;
constexpr int kVoices = 12;
constexpr int kRetRing = 64;

// The master limiter's fixed settings: true peak on, ceiling -0.5 dB, 1.5 ms
// attack, 120 ms release, both channels linked, full mix.
lim::Params master_limiter_params();

// [SECTION] Track access
// Track counters are written by the loader thread while the audio thread
// reads them; these are the only places that read them.

inline int track_rate(const Track& t) {
    return t.rate.load(std::memory_order_acquire);
}
inline int64_t track_frames(const Track& t) {
    return t.frames.load(std::memory_order_acquire);
}
inline int64_t track_decoded(const Track& t) {
    return t.frames_decoded.load(std::memory_order_acquire);
}
inline int track_state(const Track& t) {
    return int(t.state.load(std::memory_order_acquire));
}
// Length in seconds; 0 without a usable rate.
inline double track_length(const Track& t) {
    int r = track_rate(t);
    return r < 1 ? 0.0 : double(track_frames(t)) / r;
}

// [SECTION] Biquad
// One second-order section, transposed direct form II, double precision,
// two channels of state.

struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double z1[2] = {0, 0};
    double z2[2] = {0, 0};
};

inline double bq_step(Biquad& q, double x, int c) {
    double y = q.b0 * x + q.z1[c];
    q.z1[c] = q.b1 * x - q.a1 * y + q.z2[c];
    q.z2[c] = q.b2 * x - q.a2 * y;
    return y;
}

inline void bq_clear(Biquad& q) {
    q.z1[0] = q.z1[1] = q.z2[0] = q.z2[1] = 0;
}

// Coefficients from w = 2 pi f / rate and alpha = sin(w) / (2 Q); states kept.
void bq_lowpass(Biquad& q, double w, double alpha);
void bq_highpass(Biquad& q, double w, double alpha);
// Butterworth section (Q = 1/sqrt 2) at min(f, 0.49 rate).
void bq_butter_lp(Biquad& q, double f, int rate);
void bq_butter_hp(Biquad& q, double f, int rate);

// [SECTION] Deck record

// Published by the main thread, read by the audio thread; never changed
// after publishing. gen grows with every load, so a reused address is still
// a new track.
struct Live {
    std::shared_ptr<Track> ref;
    uint64_t gen = 0;
};

struct Deck {
    // Shared: written by the interface (main thread), read by the audio thread.
    std::atomic<std::shared_ptr<Track>> track;
    std::atomic<CancelFlag> cancel;
    std::atomic<const Live*> live{nullptr}; // the audio thread's view of track
    std::atomic<bool> playing{false};
    std::atomic<bool> cue_held{false};
    std::atomic<double> cue_point{0};
    std::atomic<double> seek_to{-1.0};
    std::atomic<double> shuttle{0};
    std::atomic<double> tempo{0};
    std::atomic<double> bend{0};
    std::atomic<bool> scratching{false};
    std::atomic<double> scratch_to{0};
    std::atomic<bool> sync{false};
    std::atomic<bool> resync{false};
    std::atomic<int32_t> octave{0};
    std::atomic<float> auto_gain_db{0};
    std::atomic<int32_t> jumps{0};
    std::atomic<bool> region_on{false};
    std::atomic<bool> region_loop{true};
    std::atomic<double> region_start{0};
    std::atomic<double> region_end{0};
    std::atomic<float> trim{0.5f};
    std::atomic<float> high{0.5f};
    std::atomic<float> mid{0.5f};
    std::atomic<float> low{0.5f};
    std::atomic<float> filter{0.5f};
    std::atomic<float> volume{0.8f};
    std::atomic<float> balance{0.5f};
    std::atomic<bool> cue{false};

    // Published by the audio thread once per block.
    std::atomic<double> position{0};
    std::atomic<double> speed{0};
    std::atomic<int64_t> stamp_ns{0};
    std::atomic<float> peak_l{0};
    std::atomic<float> peak_r{0};
    std::atomic<bool> clip{false};

    // Renderer: audio thread only.
    double frame_pos = 0;
    double speed_now = 0;
    double fade_pos = 0;
    int32_t fade_left = 0;
    int32_t fade_len = 0; // length the running crossfade started with
    float gain_prev[4] = {1, 1, 1, 1};
    float mix_gain = 0; // the mix block's, after crossfader and fader
    float bal_prev[2] = {1, 1};
    float filter_seen = 0.5f;
    int32_t filter_mode = 0;
    Biquad eq[12];
    Biquad flt[2];
    uint64_t seen = 0; // generation rendered last; 0 = empty deck

    // Sync and onset detector: audio thread only, except the ring (read by
    // the listening on the main thread) and lag_ms.
    int64_t cooldown = 0;
    Biquad onset_bq[4];
    double onset_acc = 0;
    int32_t onset_count = 0;
    int32_t onset_step = 48;
    double onset_s1 = 0, onset_s2 = 0, onset_prev = 0;
    double onset_k = 0;
    float onset_value = 0;
    std::atomic<float> onset_ring[kOnsetRing] = {};

    // Listening: main thread; lag_ms is read by anyone.
    int32_t hist[3] = {9999, 9999, 9999};
    std::atomic<double> lag_ms{0};
};

extern Deck g_deck[2];

inline bool valid_deck(int d) {
    return unsigned(d) <= 1u;
}
inline bool finite(double v) {
    return std::isfinite(v);
}

// [SECTION] Loading and graveyard (main thread)

// Steps of a load before the loader starts: cancel the old load, make and
// store a new flag, reset the transport. Returns the new flag.
CancelFlag begin_load(int deck);
// Makes t the deck's track (also for the audio thread) and buries the old.
void publish_track(int deck, std::shared_ptr<Track> t);
// begin_load + publish_track with a track made elsewhere (tests, tools).
void install_track(int deck, std::shared_ptr<Track> t);

using Clock = std::chrono::steady_clock;
// Keeps t and its holder for at least 3 s, then releases them on this thread.
void bury(std::shared_ptr<Track> t, std::unique_ptr<const Live> live = nullptr);
// Releases every entry buried more than 3 s before now.
void grave_sweep(Clock::time_point now);
size_t grave_size();
// A new holder for t with the next load generation (main thread).
std::unique_ptr<const Live> make_live(std::shared_ptr<Track> t);

// [SECTION] Master settings and laws (engine_master.cpp)

extern std::atomic<float> g_xfade;
extern std::atomic<int> g_curve;
extern std::atomic<float> g_master;
extern std::atomic<float> g_phones;
extern std::atomic<float> g_cue_mix;
extern std::atomic<bool> g_split_ears;
extern std::atomic<float> g_split_mix;
extern std::atomic<bool> g_auto_gain;

void xfade_gains(float x, int curve, float* a, float* b);
float fader_law(float volume);
float level_law(float v);
float cue_mix_law(float v);
void split_gains(float s, float* main_ear, float* pre_ear);

// [SECTION] Deck renderer (engine_render.cpp, audio thread)

// Knob laws; centred knobs (0.5) are unity.
float trim_law(float v);
float band_law(float v);
void balance_law(float b, float* l, float* r);
// Soft clip of every sample leaving the mix block.
float soft_clip(float x);

void render_deck(int deck, float* out, int frames, int rate, double nudge);
void prepare_deck_rate(int deck, int rate);
// Once per block; sets auto_gain_db of the waiting deck.
void auto_gain_step(const float loud[2], const float peak[2], const bool on[2], const bool play[2]);
void reset_auto_gain_ref(); // tests

// [SECTION] Beat sync (engine_sync.cpp)

extern std::atomic<double> g_range_lo;
extern int g_env_step;
extern std::atomic<int64_t> g_env_w;

double fold_bpm(double bpm, double lo);
// Shown BPM of a track on deck d (folded, octave applied); 0 without tempo.
double shown_bpm(int d, const Track* t);
// Audio thread: the sync step of deck d; returns its speed nudge.
double run_sync(int d, int rate);
void prepare_onsets(int rate);
void onset_step(const float* raw_a, const float* raw_b, int frames);
// Beat-phase start of a region for a following deck (main thread).
double region_phase_start(int d, double start, double end);
void reset_listening(); // tests

// [SECTION] One-shot pads (engine_shots.cpp)

struct Shot {
    std::atomic<std::shared_ptr<Track>> track;
    std::atomic<const Live*> live{nullptr}; // the audio thread's view of track
    std::string path;                       // main thread only
    std::atomic<int> triggers{0};
    std::atomic<int> voices{0};
};

struct Voice {
    const Track* track = nullptr;
    std::shared_ptr<Track> ref;
    double pos = 0;
    int pad = -1;
};

extern Shot g_shot[kShots];
extern Voice g_voice[kVoices];
extern std::shared_ptr<Track> g_ret[kRetRing];
extern std::atomic<uint32_t> g_ret_w;
extern std::atomic<uint32_t> g_ret_r;

// Audio thread: start pending voices (also for a block of 0 frames).
void shot_triggers();
// Audio thread: add every playing voice into main at master gain gm.
void shot_voices(float* main, int frames, int rate, float gm);
// Any thread but the audio thread: releases the references the audio thread
// handed back. Safe when two threads call it (one of them skips).
void release_returned_shots();
// Assigns an already made track to pad i (tests; shot_load uses it too).
void shot_install(int i, const std::string& path, std::shared_ptr<Track> t);

// [SECTION] Mix block (engine_mix.cpp)

extern float g_tmp_pre[2][2 * kMaxBlock];
extern float g_tmp_raw[2][kMaxBlock];

// One block of main (and cue when not null) output. Audio thread, or the
// caller's thread offline. Allocates only when the rate changes.
void mix_block(float* main, float* cue, int frames, int rate);
// Step 1 of the mix block: prepares filters, onsets and the limiter for a
// rate. The device layer calls it on its own thread before it starts a
// device, so the callback's first block allocates nothing.
void prepare_rate(int rate);
int dsp_rate();

} // namespace engine
