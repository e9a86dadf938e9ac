// DESIGN: the self test's signal generators. The draw order from the random
// generator is part of the signal, so a given seed always gives the same
// samples on every machine. Main thread only.
#include "app/selftest_signals.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

// Mixes kicks and hats into a mono float buffer, then adds the noise floor and converts to 16
// bits. Hats draw from the generator before the floor does, so switching them on or off changes
// the floor too.
std::vector<short> make_beat(double bpm, double first_beat, double length, int rate,
                             unsigned seed, bool hat) {
    // Written as negated comparisons so that NaN is rejected as well.
    if (!(bpm > 0) || !(length > 0) || rate < 1) return {};
    const int64_t frames = static_cast<int64_t>(length * rate);
    std::vector<short> out(static_cast<size_t>(frames) * 2, 0);
    std::vector<float> buf(static_cast<size_t>(frames), 0.0f);
    std::mt19937 gen(seed);
    std::normal_distribution<float> norm(0.0f, 1.0f);

    const double period = 60.0 / bpm;
    for (double t = first_beat; t < length; t += period) {
        const int64_t s = static_cast<int64_t>(t * rate);
        // A kick lasts at most 11025 frames, 0.25 s at 44100 Hz, and is cut at the end of the
        // buffer.
        for (int i = 0; i < 11025 && s + i < frames; ++i) {
            if (s + i < 0) continue;
            const double x = static_cast<double>(i) / rate;
            // The pitch factor falls from 140 towards 50 while the level decays from 0.7.
            const double v =
                std::exp(-14 * x) * 0.7 * std::sin((90 * std::exp(-30 * x) + 50) * 6.2831853 * x);
            buf[static_cast<size_t>(s + i)] += static_cast<float>(v);
        }
        if (hat) {
            const int64_t h = static_cast<int64_t>((t + period / 2) * rate);
            for (int i = 0; i < 1764 && h + i < frames; ++i) {
                // Drawn before the range test, so frames ahead of the start still use up their
                // random number.
                const float n = norm(gen);
                if (h + i < 0) continue;
                buf[static_cast<size_t>(h + i)] +=
                    static_cast<float>(std::exp(-90.0 * i / rate) * 0.15 * n);
            }
        }
    }
    for (int64_t f = 0; f < frames; ++f) {
        const float v = buf[static_cast<size_t>(f)] + norm(gen) * 0.01f;
        // Limits before the cast, since a float outside the range of short has no defined result.
        short sample;
        if (v < -1)
            sample = -32000;
        else if (v > 1)
            sample = 32000;
        else
            sample = static_cast<short>(v * 32000);
        out[static_cast<size_t>(f) * 2] = sample;
        out[static_cast<size_t>(f) * 2 + 1] = sample;
    }
    return out;
}

std::vector<short> make_noise(unsigned seed) {
    // 30 s x 44100 frames x 2 channels. Each sample has its own draw, so left and right differ.
    const size_t samples = 2646000;
    std::vector<short> out(samples);
    std::mt19937 gen(seed);
    std::normal_distribution<float> norm(0.0f, 0.2f);
    for (auto& s : out) {
        float v = norm(gen);
        v = v < -1 ? -1 : (v > 1 ? 1 : v);
        s = static_cast<short>(v * 30000);
    }
    return out;
}

namespace {

// Lowest byte first whatever the host's order: 0x12345678 is stored as 78 56 34 12.
void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

} // namespace

void write_wav(const std::string& path, const std::vector<short>& pcm, int rate) {
    FILE* f = std::fopen(path.c_str(), "wbe");
    if (!f) return;
    const uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
    unsigned char h[44];
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 + data - 8.
    put32(h + 4, 36 + data);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, 2);
    put32(h + 24, static_cast<uint32_t>(rate));
    // Bytes per second: 4 per stereo frame, so 176400 at 44100 Hz.
    put32(h + 28, static_cast<uint32_t>(rate) * 4);
    put16(h + 32, 4);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data);
    std::fwrite(h, 1, sizeof h, f);
    // Little-endian samples; this program only builds for little-endian hosts.
    std::fwrite(pcm.data(), sizeof(short), pcm.size(), f);
    std::fclose(f);
}
