// Deterministic test audio for the self test: a synthetic beat of decaying
// sine kicks (optionally with noise hats), a beatless noise signal, and the
// canonical 16-bit stereo WAVE file that carries them to the loader.
// Signals are interleaved stereo int16 frames.
#pragma once

#include <string>
#include <vector>

// Kicks every 60 / bpm seconds from `first_beat` on, hats half a beat after
// each kick when `hat` is set, and a faint noise floor; both channels equal.
std::vector<short> make_beat(double bpm, double first_beat, double length, int rate,
                             unsigned seed, bool hat);

// 30 s of stereo noise at 44100 Hz (seed 3 in the self test).
std::vector<short> make_noise(unsigned seed);

// Writes a 44-byte-header PCM WAVE file; fails silently.
void write_wav(const std::string& path, const std::vector<short>& pcm, int rate);
