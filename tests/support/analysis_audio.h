// Generated test audio for the tempo analysis: the synthetic kick track
// (a pitch-swept kick on every beat, optional noise bursts on the off-beat,
// a little background noise) and clipped Gaussian white noise, as 16-bit
// interleaved stereo. Reproducible from the seed on every platform.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace analysis_audio {

// Gaussian numbers from a fixed engine and our own Box-Muller, so the
// samples do not depend on the standard library's distributions.
class Gauss {
  public:
    explicit Gauss(uint32_t seed) : rng_(seed) {}
    double next() {
        if (have_) {
            have_ = false;
            return spare_;
        }
        double u1, u2;
        do {
            u1 = (static_cast<double>(rng_()) + 0.5) / 4294967296.0;
            u2 = (static_cast<double>(rng_()) + 0.5) / 4294967296.0;
        } while (u1 <= 0);
        const double r = std::sqrt(-2 * std::log(u1));
        spare_ = r * std::sin(2 * std::numbers::pi * u2);
        have_ = true;
        return r * std::cos(2 * std::numbers::pi * u2);
    }

  private:
    std::mt19937 rng_;
    bool have_ = false;
    double spare_ = 0;
};

inline int16_t to_s16(double v) {
    const double s = std::round(v);
    return static_cast<int16_t>(s > 32767 ? 32767 : (s < -32768 ? -32768 : s));
}

// Kicks 0.7 exp(-14 t) sin(2 pi (90 exp(-30 t) + 50) t), 250 ms long, at
// first + k x 60 / bpm; with bursts, 40 ms of 0.15 exp(-90 t) x noise half a
// beat after each kick; Gaussian noise of 0.01 throughout; x 32000.
inline std::vector<int16_t> kick_track(int rate, double seconds, double bpm, double first,
                                       bool bursts, uint32_t seed = 1) {
    const int64_t frames = static_cast<int64_t>(seconds * rate);
    std::vector<double> mix(frames, 0.0);
    const double period = 60.0 / bpm;
    Gauss g(seed);
    const int64_t kick_len = static_cast<int64_t>(0.25 * rate);
    const int64_t burst_len = static_cast<int64_t>(0.04 * rate);
    for (int64_t k = 0;; ++k) {
        const double tb = first + static_cast<double>(k) * period;
        if (tb >= seconds)
            break;
        const int64_t s0 = static_cast<int64_t>(std::ceil(tb * rate));
        for (int64_t i = s0; i < s0 + kick_len && i < frames; ++i) {
            const double t = static_cast<double>(i) / rate - tb;
            mix[i] += 0.7 * std::exp(-14 * t) *
                      std::sin(2 * std::numbers::pi * (90 * std::exp(-30 * t) + 50) * t);
        }
        if (bursts) {
            const double tn = tb + period / 2;
            const int64_t n0 = static_cast<int64_t>(std::ceil(tn * rate));
            for (int64_t i = n0; i < n0 + burst_len && i < frames; ++i) {
                const double t = static_cast<double>(i) / rate - tn;
                mix[i] += 0.15 * std::exp(-90 * t) * g.next();
            }
        }
    }
    std::vector<int16_t> pcm(2 * frames);
    for (int64_t i = 0; i < frames; ++i) {
        const int16_t s = to_s16((mix[i] + 0.01 * g.next()) * 32000);
        pcm[2 * i] = pcm[2 * i + 1] = s;
    }
    return pcm;
}

// Gaussian white noise of standard deviation 0.2, clipped to +-1, x 30000.
inline std::vector<int16_t> white_noise(int rate, double seconds, uint32_t seed = 7) {
    const int64_t frames = static_cast<int64_t>(seconds * rate);
    std::vector<int16_t> pcm(2 * frames);
    Gauss g(seed);
    for (int64_t i = 0; i < frames; ++i) {
        for (int c = 0; c < 2; ++c) {
            double v = 0.2 * g.next();
            v = v > 1 ? 1 : (v < -1 ? -1 : v);
            pcm[2 * i + c] = to_s16(v * 30000);
        }
    }
    return pcm;
}

} // namespace analysis_audio
