// Tempo and beat-grid analysis of decoded 16-bit stereo PCM.
//
// The chain, run by the track loader after decoding:
//   env = onset_envelope(pcm, frames, rate, cancel, progress);
//   t   = tempo_from_envelope(env, cancel);
//   if (t.bpm > 0) {
//       b = t.bpm; phase = kick_phase(pcm, frames, rate, &b, cancel);
//       if (phase >= 0) { t.bpm = b; t.first_beat = phase; }
//       attack_grid(pcm, frames, rate, &t.bpm, &t.first_beat, phase >= 0, cancel);
//   }
//
// Thread safety: every function may run on any thread except the audio
// callback (they allocate, and the envelope and the fine tempo search start
// up to six worker threads of their own, joined before they return). Calls on
// different threads are independent. Nothing is written to the log; with
// KRVL_BPM_DEBUG set, diagnostic lines go to standard error.
// cancel may be null; progress may be null. Both are only touched atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace analysis {

// Two onset-strength curves at about 200 values per second, slow average
// removed, never negative. Empty (no values, fps 0, t0 0) on any failure.
struct Envelope {
    std::vector<float> onset; // all 24 bands, kick bands counted twice
    std::vector<float> low;   // kick bands only (up to 150 Hz)
    double fps = 0;           // envelope values per second (rate / hop)
    double t0 = 0;            // time in seconds of value 0
};

struct Tempo {
    double bpm = 0;        // 0 = no tempo found
    double first_beat = 0; // seconds, in [0, 60 / bpm)
    float confidence = 0;  // 0..1
};

// Spectral-flux onset curves of the PCM (interleaved stereo int16).
// Writes 0..0.9 into *progress as it goes. Returns the empty Envelope for null
// pcm, a rate below 8000 Hz, about a second of audio or less, or a cancel.
Envelope onset_envelope(const int16_t* pcm, int64_t frames, int32_t rate,
                        const std::atomic<bool>* cancel, std::atomic<float>* progress);

// Tempo, first beat and confidence of an envelope. bpm 0 when no clear beat.
Tempo tempo_from_envelope(const Envelope& env, const std::atomic<bool>* cancel);

// Kick-drum phase of the beat in seconds, in [0, 60 / *bpm), refining *bpm
// (written only on success), or -1 when there is no clear periodic kick.
double kick_phase(const int16_t* pcm, int64_t frames, int32_t rate, double* bpm,
                  const std::atomic<bool>* cancel);

// Refines tempo and first beat on the attacks of the 100 Hz..2 kHz band.
// True when the first beat was placed on an attack peak. *bpm and *first are
// either both rewritten or both left alone.
bool attack_grid(const int16_t* pcm, int64_t frames, int32_t rate, double* bpm, double* first,
                 bool kick_found, const std::atomic<bool>* cancel);

// While on, every parallel loop started on the calling thread stays on it
// (library workers use this to stay on one core). Per thread; default off.
void set_single_threaded(bool on);

} // namespace analysis
