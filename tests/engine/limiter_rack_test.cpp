// The limiter rack on rendered signals: the output bound for hostile input,
// true peak against an independent 16x oversampling meter, recovery at the
// release setting, latency and path alignment, click-free parameter changes,
// non-finite recovery, meters, scope and the denormal mode.
#define KRVL_LIMITER_INTERNALS
#include "engine/limiter_dsp.h"
#include "engine/engine_internal.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

const double kPi = 3.14159265358979323846;
// About -0.0996 dB, a hair above the highest ceiling of -0.1 dB (0.98855), so a signal limited
// right to that ceiling still fits under it.
const float kBound = 0.9886000156402588f;

using Buf = std::vector<float>; // interleaved stereo

// The parameters the mix block runs the rack with.
lim::Params engine_params() { return engine::master_limiter_params(); }

// Works on its own copy of p. The inverse law clamps, so asking for more than 24 dB gives the
// knob's top, and the other knobs stay as they were.
lim::Params with_gain(lim::Params p, float db) {
    for (auto& c : p.ch)
        c.gain = lim::v_gain(db);
    return p;
}

// Renders x through a rack in blocks; before(b) may change the rack ahead of
// block b.
Buf render(lim::Rack& r, Buf x, int block = 512, const std::function<void(int)>& before = nullptr) {
    // x holds two floats a frame, so frames is half its size and every offset into it is doubled.
    const int frames = static_cast<int>(x.size() / 2);
    for (int b = 0, done = 0; done < frames; ++b, done += block) {
        if (before)
            before(b);
        // process rewrites the samples in place; x was passed by value, so the caller's signal
        // survives and can be rendered again. The last block is whatever remains: 1000 frames in
        // blocks of 512 run as 512 and 488.
        r.process(x.data() + 2 * done, std::min(block, frames - done));
    }
    return x;
}

// The reset comes last on purpose. set_params on a running rack glides to the new values, while a
// reset after it starts the rendering with them already in force and the delay lines empty.
Buf render_fresh(const lim::Params& p, const Buf& x, float rate = 48000) {
    lim::Rack r;
    r.set_format(rate);
    r.set_params(p);
    r.reset();
    return render(r, x);
}

// Shared by everything that draws noise. Tests set it before building a signal, so the samples
// don't depend on which tests ran earlier.
uint32_t g_seed = 12345;
double noise() {
    // Unsigned arithmetic wraps at 32 bits, which the generator relies on. The upper 24 bits
    // divided by 2^23, less 1, give values from -1 up to just under 1.
    g_seed = g_seed * 1664525u + 1013904223u;
    return (g_seed >> 8) / 8388608.0 - 1.0;
}

// Calls f once a frame in rising order with a pointer to that frame's left and right sample.
// Generators that call noise() depend on this order to be repeatable.
Buf make(int frames, const std::function<void(int, float*)>& f) {
    Buf b(2 * static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        f(i, &b[2 * static_cast<size_t>(i)]);
    return b;
}

// clang-format off
struct Signal { const char* name; std::function<void(int, float*)> f; };
// Each generator is a function of the frame number i, plus the noise state for some, and writes
// both channels so that left and right stress the limiter differently.
const Signal kHostile[] = {
    {"full-scale square", [](int i, float* o) { o[0] = (i / 24) % 2 ? 1.0f : -1.0f; o[1] = -o[0]; }},
    {"+24 dB bursts", [](int i, float* o) {
        // 2400 frames on and 2400 off make 50 ms bursts at 48 kHz, so the gain has to clamp down
        // and recover again and again. The factor 15.85 is 10^(24/20), or +24 dB.
        const bool on = (i / 2400) % 2 == 0;
        o[0] = on ? static_cast<float>(15.85 * noise()) : 0.0f;
        o[1] = on ? static_cast<float>(15.85 * std::sin(2 * kPi * 55.0 * i / 48000)) : 0.0f; }},
    {"single impulses", [](int i, float* o) {
        // The left channel fires at frames 0, 1500, 3000 and so on, the right at 850, 2550 and so
        // on, so the impulses start out apart and test linked channels with one side silent.
        o[0] = i % 1500 == 0 ? 1.0f : 0.0f; o[1] = i % 1700 == 850 ? -15.85f : 0.0f; }},
    {"quarter-rate sine off its crests", [](int i, float* o) {
        // With this phase every sample is 0.7071 in magnitude although the wave crests at 1.0
        // between samples. A limiter that looks only at samples would miss those 3 dB.
        o[0] = static_cast<float>(std::sin(kPi / 2 * i + kPi / 4));
        o[1] = static_cast<float>(4.0 * std::sin(kPi / 2 * i + kPi / 4)); }},
    {"near-Nyquist tones", [](int i, float* o) {
        o[0] = static_cast<float>(0.6 * std::sin(2 * kPi * 19000.0 * i / 48000) +
                                  0.6 * std::sin(2 * kPi * 17000.0 * i / 48000));
        o[1] = static_cast<float>(std::sin(2 * kPi * 23900.0 * i / 48000 + 1.3)); }},
    {"club mix", [](int i, float* o) {
        // beat restarts every half second, and with it the kick, whose pitch falls from 140 Hz
        // towards 50 Hz. The hat is 20 ms of noise each quarter second with opposite signs left
        // and right.
        const double t = i / 48000.0, beat = std::fmod(t, 0.5);
        const double kick = std::exp(-beat * 18) * std::sin(2 * kPi * (50 + 90 * std::exp(-beat * 40)) * beat);
        const double hat = std::fmod(t, 0.25) < 0.02 ? 0.3 * noise() : 0.0;
        const double pad = 0.25 * std::sin(2 * kPi * 220 * t) + 0.2 * std::sin(2 * kPi * 277.2 * t);
        o[0] = static_cast<float>(2.5 * (kick + hat + pad));
        o[1] = static_cast<float>(2.5 * (kick - hat + pad)); }},
    {"huge finite values", [](int i, float* o) {
        // Values this close to the largest float, about 3.4e38, overflow to infinity when
        // multiplied by a +24 dB gain in single precision, yet the output must still be finite and
        // bounded.
        o[0] = i % 300 == 7 ? 1e30f : 0.1f; o[1] = i % 2 ? -3e38f : 3e38f; }},
};
// clang-format on

struct Setting {
    const char* name;
    std::function<lim::Params()> make;
};
// Settings are held as functions, so the engine's parameter code runs when a test calls make() and
// not while globals are being initialised.
const Setting kSettings[] = {
    {"engine", [] { return engine_params(); }},
    {"lpreset_max", [] { return lim::standard_params(); }},
    {"pump +24 dB", [] { return with_gain(lim::presets()[8].params, 24); }},
    {"ceiling -0.1 dB, +24 dB, true peak off",
     [] {
         lim::Params p = with_gain(engine_params(), 24);
         p.true_peak = false;
         for (auto& c : p.ch)
             c.ceiling = 1;
         return p;
     }},
    {"mix 0",
     [] {
         lim::Params p = with_gain(engine_params(), 12);
         for (auto& c : p.ch)
             c.mix = 0;
         return p;
     }},
    {"bypassed", [] { return lim::clean_params(); }},
    {"non-finite knobs",
     [] {
         lim::Params p = lim::standard_params();
         const float nan = std::numeric_limits<float>::quiet_NaN();
         for (auto& c : p.ch)
             c = {nan, std::numeric_limits<float>::infinity(), nan, -nan, nan, nan, nan};
         p.link = nan;
         // A NaN output knob reads as factor 0 and would silence the rack, which passes a bound
         // check without proving anything. Hence this one stays finite.
         p.output = 1;
         return p;
     }},
    {"left bypassed, +24 dB",
     [] {
         lim::Params p = with_gain(engine_params(), 24);
         p.bypass[0] = true;
         return p;
     }},
};

TEST(LimiterRack, OutputStaysWithinBoundForHostileInput) {
    for (const Signal& s : kHostile) {
        // Reseeding for each signal keeps its noise the same if the list is reordered or extended.
        // The input is built once and shared by all settings.
        g_seed = 99;
        const Buf x = make(12000, s.f);
        for (const Setting& st : kSettings) {
            const Buf y = render_fresh(st.make(), x);
            float worst = 0;
            for (float v : y) {
                // This check can't be folded into the maximum: std::max(worst, NaN) returns worst,
                // so a NaN sample would vanish from the result.
                ASSERT_TRUE(std::isfinite(v)) << s.name << " / " << st.name;
                worst = std::max(worst, std::fabs(v));
            }
            EXPECT_LE(worst, kBound) << s.name << " / " << st.name;
        }
    }
}

// [SECTION] Independent true-peak meter: 16x oversampling with a Kaiser
// windowed sinc of 32 taps either side (beta 8), each phase normalised.
struct TruePeakMeter {
    // A phase p stands for the instant p/16 of a frame after sample i. It uses 64 taps, with j
    // running from -31 to 32 around that sample.
    static constexpr int kPhases = 16, kHalf = 32;
    std::vector<double> h[kPhases];
    TruePeakMeter() {
        // Power series of the modified Bessel function of order zero, which shapes the Kaiser
        // window. Each term is the previous one times (x / 2m) squared; for arguments up to 8 the
        // terms die out long before m reaches 200.
        auto i0 = [](double x) {
            double s = 1, t = 1;
            for (int m = 1; m < 200; ++m) {
                t *= (x / (2 * m)) * (x / (2 * m));
                s += t;
            }
            return s;
        };
        const double beta = 8;
        for (int p = 0; p < kPhases; ++p) {
            double sum = 0;
            for (int j = -kHalf + 1; j <= kHalf; ++j) {
                const double o = static_cast<double>(p) / kPhases - j; // distance to tap j
                const double sinc = o == 0 ? 1 : std::sin(kPi * o) / (kPi * o);
                // The largest distance is 32 (j = 32, p = 0), so dividing by 32.5 keeps r below 1
                // and the outermost tap still gets some weight.
                const double r = o / (kHalf + 0.5);
                const double w = i0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / i0(beta);
                h[p].push_back(sinc * w);
                sum += sinc * w;
            }
            // With the taps of a phase adding up to 1, a constant signal reads the same at all 16
            // instants. Without it the meter would add a ripple of its own to the reading.
            for (double& v : h[p])
                v /= sum;
        }
    }
    // Largest interpolated magnitude of channel ch over frames [from, to).
    double peak(const Buf& x, int ch, size_t from, size_t to) const {
        const long n = static_cast<long>(x.size() / 2);
        double best = 0;
        // Signed indices are needed here, because i + j goes negative near the start of the
        // signal.
        for (long i = static_cast<long>(from); i < static_cast<long>(to); ++i) {
            for (int p = 0; p < kPhases; ++p) {
                double y = 0;
                for (int j = -kHalf + 1; j <= kHalf; ++j) {
                    const long k = i + j;
                    // Taps beyond either end count as silence, so a signal that stops abruptly is
                    // seen as a step and can read higher than it should near the cut.
                    if (k < 0 || k >= n)
                        continue;
                    // j + kHalf - 1 maps the taps -31 to 32 onto the stored positions 0 to 63.
                    y += h[p][static_cast<size_t>(j + kHalf - 1)] *
                         x[2 * static_cast<size_t>(k) + static_cast<size_t>(ch)];
                }
                best = std::max(best, std::fabs(y));
            }
        }
        return best;
    }
};

double db(double v) {
    // The floor turns silence into -240 dB instead of minus infinity, so differences between
    // levels stay finite.
    return 20 * std::log10(std::max(v, 1e-12));
}

// Both true-peak tests take their settings from here, so the built-in meter and ffmpeg judge the
// same six.
std::vector<std::pair<const char*, lim::Params>> true_peak_settings() {
    std::vector<std::pair<const char*, lim::Params>> v = {
        {"engine", engine_params()},
        {"lpreset_max", lim::standard_params()},
        {"pump +24 dB", with_gain(lim::presets()[8].params, 24)},
    };
    lim::Params p = with_gain(engine_params(), 24);
    for (auto& c : p.ch)
        c.ceiling = 1; // -0.1 dB, just under the clamp
    v.push_back({"ceiling -0.1 dB +24 dB", p});
    // With mix 0 only the safety stage limits; a partial mix shares the work.
    for (const auto& [name, mix] : {std::pair{"mix 0", 0.0f}, {"mix 0.5", 0.5f}}) {
        lim::Params q = engine_params();
        for (auto& c : q.ch)
            c.mix = mix;
        v.push_back({name, q});
    }
    return v;
}

// White noise low-passed at 19.2 kHz (0.4 of the rate): program material
// ends about there, which is also where the limiter's 33-tap interpolator
// and the standard meters stop resolving.
std::vector<double> band_limited_noise(int frames) {
    const int half = 40;
    std::vector<double> h;
    double sum = 0;
    for (int j = -half; j <= half; ++j) {
        // 0.8 is the limit of the expression at j = 0, where it would otherwise divide zero by
        // zero.
        const double sinc = j == 0 ? 0.8 : std::sin(2 * kPi * 0.4 * j) / (kPi * j);
        // A Blackman window, which falls to 0.42 - 0.5 + 0.08 = 0 at both ends.
        const double w =
            0.42 + 0.5 * std::cos(kPi * j / half) + 0.08 * std::cos(2 * kPi * j / half);
        h.push_back(sinc * w);
        sum += sinc * w;
    }
    // The input is longer than the output by the filter's 81 taps, so n[i + j] stays in range and
    // the first output sample already sees a full window, with no fade-in.
    std::vector<double> n(static_cast<size_t>(frames) + h.size()), out(static_cast<size_t>(frames));
    for (double& v : n)
        v = noise();
    // Dividing by the sum gives unit gain at low frequencies, and the factor 2 then adds 6 dB, so
    // the result is not confined to -1 to 1 as its source is.
    for (size_t i = 0; i < out.size(); ++i)
        for (size_t j = 0; j < h.size(); ++j)
            out[i] += 2 * h[j] / sum * n[i + j];
    return out;
}

TEST(LimiterRack, TruePeakStaysWithinAFifthOfADecibelOfCeiling) {
    const TruePeakMeter meter;
    const int kFrames = 7200;
    g_seed = 7;
    // Filtered once and indexed by frame in the generators below, so both signals use the same
    // noise and neither touches the generator's state while it is rendered.
    const std::vector<double> bl = band_limited_noise(kFrames);
    // clang-format off
    const Signal band_limited[] = {
        {"+24 dB band-limited noise bursts", [&](int i, float* o) {
            const bool on = (i / 2400) % 2 == 0;
            o[0] = on ? static_cast<float>(15.85 * bl[static_cast<size_t>(i)]) : 0.0f;
            o[1] = on ? static_cast<float>(15.85 * std::sin(2 * kPi * 55.0 * i / 48000)) : 0.0f; }},
        {"club mix with band-limited hats", [&](int i, float* o) {
            const double t = i / 48000.0, beat = std::fmod(t, 0.5);
            const double kick = std::exp(-beat * 18) * std::sin(2 * kPi * (50 + 90 * std::exp(-beat * 40)) * beat);
            const double hat = std::fmod(t, 0.25) < 0.02 ? 0.3 * bl[static_cast<size_t>(i)] : 0.0;
            const double pad = 0.25 * std::sin(2 * kPi * 220 * t) + 0.2 * std::sin(2 * kPi * 277.2 * t);
            o[0] = static_cast<float>(2.5 * (kick + hat + pad));
            o[1] = static_cast<float>(2.5 * (kick - hat + pad)); }},
        // Crests from 1 dB under to 1 dB over the engine's ceiling: the range
        // where a stage's gate must already let the gain computer act.
        {"tone rising through the ceiling", [&](int i, float* o) {
            // Starts at -1.5 dB and climbs 2 dB over the signal, so it crosses -0.5 dB at frame
            // 3600. The phase offset on the right keeps the two channels from cresting together.
            const double a = std::pow(10, (-1.5 + 2.0 * i / kFrames) / 20);
            o[0] = static_cast<float>(a * std::sin(2 * kPi * 997.0 * i / 48000));
            o[1] = static_cast<float>(a * std::sin(2 * kPi * 997.0 * i / 48000 + 1)); }},
    };
    // clang-format on
    std::vector<const Signal*> signals;
    for (const Signal& s : band_limited)
        signals.push_back(&s);
    // Only three of the hostile signals join in. Broadband noise and the tones near half the rate
    // stay out, because this test is about content the interpolator can resolve; they go through
    // ffmpeg in the next test.
    for (const Signal& s : kHostile) {
        const std::string n = s.name;
        if (n == "full-scale square" || n == "single impulses" ||
            n == "quarter-rate sine off its crests")
            signals.push_back(&s);
    }
    double worst_over = -100, worst_sample_over = -100;
    for (const Signal* s : signals) {
        g_seed = 7;
        const Buf x = make(kFrames, s->f);
        for (const auto& [sname, p] : true_peak_settings()) {
            const Buf y = render_fresh(p, x);
            for (int c = 0; c < 2; ++c) {
                const double ceil_db = lim::ceiling_db(p.ch[c].ceiling);
                // The rendering stops mid-signal; leave out the frames whose
                // reconstruction would see that cut as a step.
                const double tp = db(meter.peak(y, c, 0, kFrames - TruePeakMeter::kHalf));
                // Results are collected relative to each channel's own ceiling, so settings with
                // different ceilings can share one worst figure.
                worst_over = std::max(worst_over, tp - ceil_db);
                EXPECT_LE(tp, ceil_db + 0.2) << s->name << " / " << sname << " ch " << c;
                float sample_peak = 0;
                for (size_t i = static_cast<size_t>(c); i < y.size(); i += 2)
                    sample_peak = std::max(sample_peak, std::fabs(y[i]));
                worst_sample_over = std::max(worst_sample_over, db(sample_peak) - ceil_db);
                // Samples get a far tighter margin than the interpolated peak, 0.01 dB against 0.2
                // dB, since no interpolation error enters their measurement.
                EXPECT_LE(db(sample_peak), ceil_db + 0.01)
                    << s->name << " / " << sname << " ch " << c;
            }
        }
    }
    std::printf("16x reference: worst true peak over the ceiling %+.3f dB, sample peak %+.6f dB\n",
                worst_over, worst_sample_over);
    RecordProperty("worst_true_peak_over_ceiling_db", std::to_string(worst_over));
}

// The standard meter (ffmpeg's ebur128 true peak) on the full-band hostile
// signals, white noise and a tone 100 Hz under half the rate included.
TEST(LimiterRack, TruePeakByStandardMeterOnFullBandInput) {
    // Tested before anything is created, so a skipped run leaves no temporary directory behind.
    if (access("/usr/bin/ffmpeg", X_OK) != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    // mkdtemp writes the chosen name over the trailing X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char dir[] = "/tmp/krvl-limiter-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string wav = std::string(dir) + "/out.wav";
    const int kFrames = 19200;
    double worst_over = -100;
    for (const auto& [sname, p] : true_peak_settings()) {
        // Every hostile signal through a fresh rack, one after the other.
        Buf all;
        for (const Signal& s : kHostile) {
            if (std::string(s.name) == "huge finite values")
                continue;
            g_seed = 7;
            Buf y = render_fresh(p, make(kFrames, s.f));
            // Fade out over 10 ms so the cut to the next signal is no step.
            for (int i = 0; i < 480; ++i) {
                // Half a cosine: close to 1 at the first faded frame and exactly 0 at the last,
                // where cos(pi) makes it 0.5 - 0.5.
                const float g = static_cast<float>(0.5 + 0.5 * std::cos(kPi * (i + 1) / 480));
                for (int c = 0; c < 2; ++c)
                    y[2 * static_cast<size_t>(kFrames - 480 + i) + static_cast<size_t>(c)] *= g;
            }
            all.insert(all.end(), y.begin(), y.end());
        }
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        // A float file keeps the rendered samples as they are. An integer format would round them
        // and clip anything over full scale, hiding the very excess being measured.
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* f = sf_open(wav.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        sf_writef_float(f, all.data(), static_cast<sf_count_t>(all.size() / 2));
        sf_close(f);
        // The metadata goes to standard output, which the pipe reads, while ffmpeg's log on
        // standard error is dropped. -nostdin stops it from reading the test runner's input.
        const std::string cmd = "ffmpeg -nostdin -nostats -hide_banner -i " + wav +
                                " -af ebur128=peak=true:metadata=1,ametadata=print:file=-"
                                " -f null - 2>/dev/null";
        FILE* pipe = popen(cmd.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        double peak[2] = {0, 0};
        int lines = 0;
        char line[256];
        while (std::fgets(line, sizeof line, pipe)) {
            for (int c = 0; c < 2; ++c) {
                const std::string key = "lavfi.r128.true_peaks_ch" + std::to_string(c) + "=";
                if (std::strncmp(line, key.c_str(), key.size()) == 0) {
                    // The readings arrive frame by frame, so the largest is kept. They are linear
                    // amplitudes and go through db() before they meet the ceiling.
                    peak[c] = std::max(peak[c], std::atof(line + key.size()));
                    ++lines;
                }
            }
        }
        ASSERT_EQ(pclose(pipe), 0);
        // Without a single matching line the peaks would still be 0, which db() turns into -240
        // dB, and the limit check would pass on no data.
        ASSERT_GT(lines, 0);
        for (int c = 0; c < 2; ++c) {
            const double ceil_db = lim::ceiling_db(p.ch[c].ceiling);
            worst_over = std::max(worst_over, db(peak[c]) - ceil_db);
            EXPECT_LE(db(peak[c]), ceil_db + 0.2) << sname << " ch " << c;
        }
    }
    // The file must go first, as rmdir removes only empty directories.
    unlink(wav.c_str());
    rmdir(dir);
    std::printf("ffmpeg ebur128: worst true peak over the ceiling %+.3f dB\n", worst_over);
    RecordProperty("ffmpeg_worst_true_peak_over_ceiling_db", std::to_string(worst_over));
}

TEST(LimiterRack, LoudSteadyToneReachesTheCeiling) {
    // Not over-limited: a steady tone 12 dB over comes out at the ceiling.
    const TruePeakMeter meter;
    const Buf x = make(24000, [](int i, float* o) {
        o[0] = o[1] = static_cast<float>(4 * std::sin(2 * kPi * 440.0 * i / 48000));
    });
    const Buf y = render_fresh(engine_params(), x);
    // Measuring from frame 19000, nearly 0.4 s in, leaves out the delay and the settling at the
    // start.
    const double tp = db(meter.peak(y, 0, 19000, 24000));
    // The check is two-sided: a peak too low fails as well as one too high, which the upper limits
    // in the other tests can't catch.
    EXPECT_NEAR(tp, -0.5, 0.2);
}

// After a loud passage the gain comes back at the pace of the release
// setting, in dB: one release time leaves about 1/e of the reduction, five
// leave next to nothing and the music after it plays at its own level; a
// longer release is further behind at the same moment.
TEST(LimiterRack, GainRecoversAfterALoudPassageAtTheReleaseSetting) {
    const int kRate = 48000;
    const int kStep = 48;        // the meters are read every millisecond
    const int kLoud = kRate / 2; // 0.5 s, 12 dB over full scale
    const float kQuiet = 0.25f;  // -12 dB: under the ceiling and its knee
    struct Case {
        const char* name;
        float release_ms;
    };
    const Case kCases[] = {{"short", 20}, {"as the engine runs it", 120}, {"long", 500}};
    const double kLater = 0.06; // s after the loud passage, for all three
    std::vector<double> later;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        lim::Params p = engine_params();
        for (auto& ch : p.ch)
            ch.release = lim::v_release(c.release_ms);
        lim::Rack r;
        r.set_format(kRate);
        r.set_params(p);
        r.reset();
        // A release of 20 ms is 960 frames at this rate.
        const double tau = c.release_ms * 0.001 * kRate; // frames
        // The loud passage's end leaves the rack here.
        const int end = kLoud + r.latency();
        // Six release times and another 50 ms follow the loud part, so the final 20 ms measured
        // below are well recovered. Trimming to a multiple of 48 lets the loop hand over full
        // steps only.
        int frames = end + static_cast<int>(6 * tau) + kRate / 20;
        frames -= frames % kStep;
        Buf x = make(frames, [&](int i, float* o) {
            const double a = i < kLoud ? 4.0 : kQuiet;
            o[0] = o[1] = static_cast<float>(a * std::sin(2 * kPi * 440.0 * i / kRate));
        });
        // gr[b]: the largest reduction in output frames [b * kStep, (b + 1) * kStep).
        std::vector<double> gr;
        for (int done = 0; done < frames; done += kStep) {
            r.process(x.data() + 2 * done, kStep);
            lim::Meters m;
            // Taking the meters also restarts them, so calling this after each step is what limits
            // an entry of gr to its own 48 frames.
            r.take_meters(m);
            gr.push_back(std::max(m.gr_db[0], m.gr_db[1]));
        }
        auto after = [&](double frames_after) {
            // With end at 24560 and 960 frames after it, 25520 / 48 picks entry 531. at() throws
            // if a changed length makes the index run past the data.
            return gr.at(static_cast<size_t>((end + frames_after) / kStep));
        };
        // The last entry lying wholly inside the loud part: 24560 / 48 is 511, and entry 510 ends
        // at frame 24480 + 48, before the passage does.
        const double depth = gr.at(static_cast<size_t>(end / kStep) - 1);
        // An amplitude of 4 is 12 dB over full scale and the ceiling sits at -0.5 dB, so about
        // 12.5 dB must be taken off.
        ASSERT_NEAR(depth, 12.5, 1.0);
        // The bounds bracket 1/e = 0.37 with 0.30 and 0.45. From a depth of 12.5 dB, between 3.8
        // and 5.6 dB may be left after one release time.
        EXPECT_GT(after(tau), depth * std::exp(-1.2));
        EXPECT_LT(after(tau), depth * std::exp(-0.8));
        // Five release times should leave 12.5 * exp(-5), about 0.08 dB.
        EXPECT_LT(after(5 * tau), 0.2);
        later.push_back(after(kLater * kRate));

        const size_t last = static_cast<size_t>(frames) - kRate / 50; // the last 20 ms
        double sum = 0;
        for (size_t i = last; i < static_cast<size_t>(frames); ++i)
            sum += double(x[2 * i]) * x[2 * i];
        const double out_rms = std::sqrt(sum / double(static_cast<size_t>(frames) - last));
        EXPECT_NEAR(db(out_rms), db(kQuiet / std::sqrt(2.0)), 0.2);
    }
    // At 60 ms an exponential recovery from 12.5 dB leaves roughly 0.6, 7.6 and 11.1 dB for the
    // three releases, so a margin of 1 dB tells them apart.
    for (size_t i = 1; i < later.size(); ++i)
        EXPECT_GT(later[i], later[i - 1] + 1.0) << kCases[i].name;
}

// An impulse below the ceiling must leave as one sample with its exact value. If the dry and wet
// paths differed by a frame, a partial mix would produce two smaller ones.
TEST(LimiterRack, LatencyAndAlignedDryWetAndBypassPaths) {
    struct Case {
        float rate;
        int latency;
        bool bypass_l, bypass_r;
        float mix;
    };
    // 560 is 480 + 48 + 32 frames: the main and safety delays plus a fixed 32. At 44.1 kHz it is
    // 441 + 44 + 32 = 517.
    const Case cases[] = {
        {48000, 560, false, false, 1},    {48000, 560, true, true, 1},
        {48000, 560, true, false, 0.5f},  {48000, 560, false, false, 0},
        {48000, 560, false, false, 0.3f}, {44100, 517, false, false, 1},
        {44100, 517, true, true, 1},      {44100, 517, false, true, 0.7f},
    };
    for (const Case& c : cases) {
        lim::Params p = engine_params();
        p.bypass[0] = c.bypass_l;
        p.bypass[1] = c.bypass_r;
        for (auto& ch : p.ch)
            ch.mix = c.mix;
        lim::Rack r;
        r.set_format(c.rate);
        r.set_params(p);
        r.reset();
        EXPECT_EQ(r.latency(), c.latency);
        Buf x(2 * 2048, 0.0f);
        x[0] = 0.25f;
        x[1] = -0.5f;
        const Buf y = render(r, x);
        for (int i = 0; i < 2048; ++i) {
            const float want_l = i == c.latency ? 0.25f : 0.0f;
            const float want_r = i == c.latency ? -0.5f : 0.0f;
            ASSERT_EQ(y[2 * static_cast<size_t>(i)], want_l) << c.rate << " frame " << i;
            ASSERT_EQ(y[2 * static_cast<size_t>(i) + 1], want_r) << c.rate << " frame " << i;
        }
    }
}

TEST(LimiterRack, ImpulseDuringBypassFadeComesOutOnce) {
    // Halfway through a bypass fade the output is a blend of dry and wet; an
    // impulse must still leave as one sample.
    lim::Rack r;
    r.set_params(engine_params());
    r.reset();
    Buf x(2 * 48000, 0.0f);
    const int at = 20480 + 300; // about 6 ms into the fade
    x[2 * at] = 0.3f;
    x[2 * at + 1] = 0.3f;
    lim::Params bp = engine_params();
    bp.bypass[0] = true;
    // Just one block start falls in this range, b = 40 at frame 20480, so the change is made once
    // and 300 frames ahead of the impulse.
    const Buf y = render(r, x, 512, [&](int b) {
        if (b * 512 >= 20000 && b * 512 < 20512)
            r.set_params(bp);
    });
    int nonzero = 0;
    // Looks at the left channel, the one being bypassed.
    for (size_t i = 0; i < y.size() / 2; ++i)
        if (y[2 * i] != 0) {
            ++nonzero;
            EXPECT_EQ(i, static_cast<size_t>(at + 560));
            EXPECT_FLOAT_EQ(y[2 * i], 0.3f);
        }
    EXPECT_EQ(nonzero, 1);
}

// The order shows in the left sample: 3.0 is clamped to 0.9886 and then scaled to 0.247. Scaling
// first would give 0.75, which the clamp would let through. The right sample stays under the clamp
// and is only scaled.
TEST(LimiterRack, BypassedImpulseIsClampedThenScaledByOutput) {
    lim::Params p = lim::clean_params();
    p.output = 0.5f; // factor 0.25
    lim::Rack r;
    r.set_params(p);
    r.reset();
    Buf x(2 * 1024, 0.0f);
    x[0] = 3.0f;
    x[1] = -0.5f;
    const Buf y = render(r, x);
    EXPECT_FLOAT_EQ(y[2 * 560], static_cast<float>(0.9886000156402588 * 0.25));
    EXPECT_FLOAT_EQ(y[2 * 560 + 1], -0.125f);
}

double max_step(const Buf& y, int ch, size_t from, size_t to) {
    double m = 0;
    // Starts one frame after from, so the window never reads a frame before it.
    for (size_t i = from + 1; i < to; ++i)
        m = std::max(m, static_cast<double>(std::fabs(y[2 * i + static_cast<size_t>(ch)] -
                                                      y[2 * (i - 1) + static_cast<size_t>(ch)])));
    return m;
}

TEST(LimiterRack, ParameterChangesAndBypassAddNoStep) {
    // Bass-heavy material has small sample-to-sample steps, so a click shows.
    const Buf x = make(24576, [](int i, float* o) {
        const double t = i / 48000.0;
        o[0] = static_cast<float>(0.7 * std::sin(2 * kPi * 80 * t) +
                                  0.2 * std::sin(2 * kPi * 500 * t));
        o[1] = static_cast<float>(0.5 * std::sin(2 * kPi * 61 * t + 1) +
                                  0.25 * std::sin(2 * kPi * 410 * t));
    });
    const lim::Params base = engine_params();
    const lim::Params loud = with_gain(base, 12);
    auto change = [](lim::Params p, const std::function<void(lim::Params&)>& f) {
        f(p);
        return p;
    };
    auto all = [&](const lim::Params& p, const std::function<void(lim::Params::Channel&)>& f) {
        return change(p, [&](lim::Params& q) {
            for (auto& c : q.ch)
                f(c);
        });
    };
    const lim::Params low_ceiling = all(loud, [](auto& c) { c.ceiling = lim::v_ceiling(-12); });
    const lim::Params dry_mix = all(loud, [](auto& c) { c.mix = 0; });
    // Limited 12 dB under the dry signal, so a bypass fade has far to go.
    const lim::Params low_bypassed =
        change(low_ceiling, [](auto& p) { p.bypass[0] = p.bypass[1] = true; });
    const lim::Params hpf_on = all(loud, [](auto& c) { c.schpf = 1; });
    const lim::Params quiet_out = change(loud, [](auto& p) { p.output = 0.3f; });
    const lim::Params no_tp = change(loud, [](auto& p) { p.true_peak = false; });
    struct Case {
        const char* name;
        lim::Params from, to;
        // The change raises the level going into a limiting stage: until the
        // gain has caught up, zero crossings are as steep as in the signal
        // the stage is fed (times this input gain), no steeper.
        float rising_gain_db;
    };
    // In the last column -1 means the change doesn't raise the level into a stage, and the steady
    // renderings alone set the limit.
    const Case cases[] = {
        {"gain up 12 dB", base, loud, 12},
        {"gain up 24 dB", base, with_gain(base, 24), 24},
        {"mix to 0", loud, dry_mix, 12},
        {"gain down 12 dB", loud, base, -1},
        {"ceiling down to -12 dB", loud, low_ceiling, -1},
        {"ceiling up from -12 dB", low_ceiling, loud, -1},
        {"mix to 1", dry_mix, loud, -1},
        {"bypass on", low_ceiling, low_bypassed, -1},
        {"bypass off", low_bypassed, low_ceiling, -1},
        {"left bypass on", low_ceiling, change(low_ceiling, [](auto& p) { p.bypass[0] = true; }),
         -1},
        {"attack to 0.1 ms", loud, all(loud, [](auto& c) { c.attack = 0; }), -1},
        {"attack to 10 ms", loud, all(loud, [](auto& c) { c.attack = 1; }), -1},
        {"release to 5 ms", loud, all(loud, [](auto& c) { c.release = 0; }), -1},
        {"release to 2 s", loud, all(loud, [](auto& c) { c.release = 1; }), -1},
        {"knee to 6 dB", loud, all(loud, [](auto& c) { c.knee = 1; }), -1},
        {"knee to 0 dB", loud, all(loud, [](auto& c) { c.knee = 0; }), -1},
        {"side-chain high-pass on", loud, hpf_on, -1},
        {"side-chain high-pass off", hpf_on, loud, -1},
        {"link to 0", loud, change(loud, [](auto& p) { p.link = 0; }), -1},
        {"output down", loud, quiet_out, -1},
        {"output up", quiet_out, loud, -1},
        {"true peak off", loud, no_tp, -1},
        {"true peak on", no_tp, loud, -1},
    };
    // Block 24 of 512 frames starts at frame 12288, which is also where the measured window below
    // begins, so the change and what follows are judged while the start-up isn't.
    const int switch_block = 24; // frame 12288, well settled
    const size_t from = 12288, to = x.size() / 2;
    // Steady renders, shared between the cases that start or end alike.
    std::vector<std::pair<lim::Params, Buf>> steady;
    auto steady_render = [&](const lim::Params& p) -> const Buf& {
        // same() leaves the output knob out, so it is compared separately. Otherwise the settings
        // that differ only in output would share one rendering.
        for (const auto& [q, y] : steady)
            if (lim::same(q, p) && q.output == p.output)
                return y;
        steady.emplace_back(p, render_fresh(p, x));
        return steady.back().second;
    };
    for (const Case& c : cases) {
        // Copied and not bound by reference: the second call may grow the vector and move its
        // elements, which would leave a reference from the first one dangling.
        const Buf a = steady_render(c.from);
        const Buf b = steady_render(c.to);
        lim::Rack r;
        r.set_params(c.from);
        r.reset();
        const Buf y = render(r, x, 512, [&](int blk) {
            if (blk == switch_block)
                r.set_params(c.to);
        });
        for (int ch = 0; ch < 2; ++ch) {
            // A click is a step larger than the signal makes by itself, so the limit is the larger
            // step of the two steady renderings over the same window plus 2 %.
            double own = std::max(max_step(a, ch, from, to), max_step(b, ch, from, to)) * 1.02;
            // For a 12 dB rise the input's own largest step times 3.98 is allowed, if that exceeds
            // the steady figure.
            if (c.rising_gain_db > 0)
                own =
                    std::max(own, max_step(x, ch, from, to) * std::pow(10, c.rising_gain_db / 20));
            EXPECT_LE(max_step(y, ch, from, to), own) << c.name << " ch " << ch;
        }
    }
}

TEST(LimiterRack, NonFiniteInputSilencesItsBlockThenRecovers) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        int frame; // within the poisoned 480-frame block
        int ch;
        bool bypass;
    };
    const Case cases[] = {{nan, 0, 0, false},
                          {inf, 479, 1, false},
                          {-inf, 200, 0, false},
                          {nan, 17, 1, true},
                          {inf, 3, 0, true}};
    // Block 6 covers frames 2880 to 3359. At 480 frames a block equals the rack's internal chunk,
    // so one bad sample spoils precisely one call.
    const int kBlock = 480, kBad = 6, kBlocks = 20;
    const Buf x = make(kBlock * kBlocks, [](int i, float* o) {
        o[0] = static_cast<float>(2 * std::sin(2 * kPi * 100.0 * i / 48000));
        o[1] = static_cast<float>(std::sin(2 * kPi * 150.0 * i / 48000));
    });
    for (const Case& c : cases) {
        lim::Params p = engine_params();
        p.bypass[0] = p.bypass[1] = c.bypass;
        lim::Rack r;
        r.set_params(p);
        r.reset();
        Buf in = x;
        in[2 * static_cast<size_t>(kBad * kBlock + c.frame) + static_cast<size_t>(c.ch)] = c.value;
        const Buf y = render(r, in, kBlock);
        EXPECT_EQ(r.resets(), 1);
        // The whole block goes silent in both channels, including the samples ahead of the bad one
        // and the channel that was fine.
        for (int i = 0; i < kBlock; ++i) {
            ASSERT_EQ(y[2 * static_cast<size_t>(kBad * kBlock + i)], 0.0f);
            ASSERT_EQ(y[2 * static_cast<size_t>(kBad * kBlock + i) + 1], 0.0f);
        }
        // Afterwards the rack behaves exactly like a fresh one given the rest.
        const Buf rest(x.begin() + 2 * (kBad + 1) * kBlock, x.end());
        lim::Rack fresh;
        fresh.set_params(p);
        fresh.reset();
        const Buf z = render(fresh, rest, kBlock);
        // Exact equality, so any filter state, gain or delayed sample left over from before the
        // reset would show.
        for (size_t i = 0; i < z.size(); ++i)
            ASSERT_EQ(y[2 * static_cast<size_t>((kBad + 1) * kBlock) + i], z[i]) << i;
        EXPECT_EQ(fresh.resets(), 0);
        // The reset emptied the delay lines, so another 560 frames of silence follow the poisoned
        // block.
        for (size_t i = 0; i < 2 * 560; ++i)
            ASSERT_EQ(z[i], 0.0f);
        // Makes sure the comparison above wasn't between two silent signals: these frames lie past
        // the delay and carry the tone again.
        EXPECT_GT(std::fabs(z[2 * 600]) + std::fabs(z[2 * 700]), 0.0f);
    }
}

TEST(LimiterRack, BlocksSplitIntoTenMillisecondChunks) {
    // A NaN at frame 500 of one 960-frame call poisons only the second chunk.
    lim::Rack r;
    r.set_params(engine_params());
    r.reset();
    Buf x(2 * 960 * 3, 0.1f);
    // Without this the first 560 frames of output would be silent anyway, and the check on frame
    // 479 would fail for the wrong reason.
    render(r, Buf(x.begin(), x.begin() + 2 * 960)); // fill the delay lines
    Buf y(x.begin(), x.begin() + 2 * 960);
    y[2 * 500] = std::numeric_limits<float>::quiet_NaN();
    r.process(y.data(), 960);
    // Frame 479 is the last one of the first chunk and has to keep its sound although the same
    // call fails later on.
    EXPECT_NE(y[2 * 479], 0.0f);
    for (int i = 480; i < 960; ++i)
        ASSERT_EQ(y[2 * static_cast<size_t>(i)], 0.0f) << i;
}

TEST(LimiterRack, SubBlockRampsEndAtEachSubBlocksLastFrame) {
    lim::Params p = lim::clean_params();
    lim::Rack r;
    r.set_params(p);
    r.reset();
    Buf x(2 * 1000, 0.5f);
    // 1000 frames are more than the 560 of delay, so the constant 0.5 is coming out by the time
    // the output knob moves.
    render(r, x);
    p.output = 0; // factor 0: glides down with the 15 ms time constant
    r.set_params(p);
    Buf y(2 * 100, 0.5f);
    r.process(y.data(), 100);
    // One 32-frame sub-block covers 1 - exp(-32 / 720), about 4.3 %, of the remaining way, so the
    // first ramp ends at 0.5 * 0.9565 = 0.478.
    const double s = 1 - std::exp(-32 / (0.015 * 48000));
    double prev = 1, cur = 1;
    int i = 0;
    // 100 frames split into 32 + 32 + 32 + 4. The short tail still moves by the share of a full
    // sub-block, just over 4 frames.
    for (int m : {32, 32, 32, 4}) {
        prev = cur;
        cur = prev + (0 - prev) * s;
        // j runs from 1 to m, so the last frame of a sub-block sits on the new value and the next
        // ramp continues from there without a jump.
        for (int j = 1; j <= m; ++j, ++i) {
            const double want = 0.5 * (prev + (cur - prev) * j / m);
            ASSERT_NEAR(y[2 * static_cast<size_t>(i)], want, 1e-6) << i;
        }
    }
}

TEST(LimiterRack, FormatChangesAndIgnoredRates) {
    lim::Rack r;
    EXPECT_EQ(r.latency(), 560);
    for (float bad : {0.0f, -44100.0f, std::numeric_limits<float>::quiet_NaN(),
                      std::numeric_limits<float>::infinity()}) {
        // A rate that is zero, negative or not finite must leave the current format in place,
        // visible in the unchanged latency.
        r.set_format(bad);
        EXPECT_EQ(r.latency(), 560);
    }
    r.set_format(44100);
    EXPECT_EQ(r.latency(), 517);
    EXPECT_EQ(r.impl->main_len, 441);
    EXPECT_EQ(r.impl->safety_len, 44);
    r.set_format(96000);
    EXPECT_EQ(r.latency(), 960 + 96 + 32);
    // Going back to 48 kHz has to restore the lengths, so nothing from the larger 96 kHz format
    // may stick.
    r.set_format(48000);
    EXPECT_EQ(r.impl->main_len, 480);
    EXPECT_EQ(r.impl->safety_len, 48);
}

TEST(LimiterRack, ZeroFramesChangesNothing) {
    const Buf x = make(
        4096, [](int i, float* o) { o[0] = o[1] = static_cast<float>(3 * std::sin(i * 0.05)); });
    const Buf a = render_fresh(engine_params(), x);
    lim::Rack r;
    r.set_params(engine_params());
    r.reset();
    Buf dummy(2, 0.7f);
    // An empty call goes in before every block. If it advanced a ramp, a meter interval or a delay
    // line, the output would part from the plain rendering, and the comparison is exact.
    const Buf b = render(r, x, 512, [&](int) { r.process(dummy.data(), 0); });
    EXPECT_EQ(a, b);
    EXPECT_EQ(dummy[0], 0.7f);
}

TEST(LimiterRack, GuardCountsSafetyStageWork) {
    const Buf x = make(
        9600, [](int i, float* o) { o[0] = o[1] = static_cast<float>(4 * std::sin(i * 0.05)); });
    lim::Params p = engine_params();
    for (auto& c : p.ch)
        c.mix = 0; // only the safety stage limits
    lim::Rack r;
    r.set_params(p);
    r.reset();
    render(r, x);
    // With the main limiter out of the mix, the full 12 dB of excess reaches the safety stage and
    // its counter has to climb.
    EXPECT_GT(r.guard_blocks(), 10);
    lim::Rack quiet;
    quiet.set_params(engine_params());
    quiet.reset();
    render(quiet, make(9600, [](int i, float* o) {
               o[0] = o[1] = static_cast<float>(0.3 * std::sin(i * 0.05));
           }));
    // 0.3 is about -10.5 dB, well under the ceiling, so the counter must not move at all.
    EXPECT_EQ(quiet.guard_blocks(), 0);
}

TEST(LimiterRack, MetersReportTheIntervalSinceTheLastTake) {
    lim::Rack r;
    lim::Params p = engine_params();
    // Unlinked, because the loud right channel would otherwise pull the left one down and spoil
    // the check that the left shows almost no reduction.
    p.link = 0;
    p.output = lim::knob_default(15) * 0.5f; // factor 0.25
    r.set_params(p);
    r.reset();
    const Buf x = make(9600, [](int i, float* o) {
        o[0] = static_cast<float>(0.5 * std::sin(2 * kPi * 100.0 * i / 48000)); // under the ceiling
        o[1] = static_cast<float>(4.0 * std::sin(2 * kPi * 100.0 * i / 48000)); // 12 dB over
    });
    render(r, x);
    lim::Meters m;
    r.take_meters(m);
    EXPECT_TRUE(m.valid);
    EXPECT_NEAR(m.in_peak[0], 0.5f, 1e-4f);
    EXPECT_NEAR(m.in_peak[1], 4.0f, 1e-3f);
    EXPECT_NEAR(m.in_rms[0], 0.5f / std::sqrt(2.0f), 1e-3f);
    EXPECT_NEAR(m.lim_peak[0], 0.5f, 1e-3f);
    EXPECT_NEAR(db(m.lim_peak[1]), -0.5, 0.3);
    // The output peak is taken after the output factor and the limiter peak before it, so they
    // differ by 0.25.
    EXPECT_NEAR(m.out_peak[1], 0.25f * m.lim_peak[1], 1e-4f);
    EXPECT_NEAR(m.gr_db[1], 12.0f + 0.5f, 0.5f);
    EXPECT_LT(m.gr_db[0], 0.5f);
    // Unlike the peak, this rms is measured ahead of the output factor. The channel peaks near
    // 0.944, which makes an rms of about 0.67; after the factor even the peak would be only 0.24.
    EXPECT_GT(m.out_rms[1], 0.5f);

    lim::Meters again;
    // A stale value is planted to show that a take with nothing new clears the record instead of
    // leaving it as it was.
    again.in_peak[0] = 9;
    r.take_meters(again);
    EXPECT_FALSE(again.valid);
    EXPECT_EQ(again.in_peak[0], 0.0f);
    EXPECT_EQ(again.gr_db[1], 0.0f);
    EXPECT_EQ(again.in_rms[0], 0.0f);
}

TEST(LimiterRack, ScopeHoldsTheLastFramesOldestFirst) {
    lim::Rack r;
    r.set_params(lim::clean_params());
    r.reset();
    lim::Scope s;
    // Nothing has been processed since the reset, so there is no trace to hand out.
    EXPECT_FALSE(r.take_scope(s));
    const int frames = 5000;
    const Buf x = make(frames, [](int i, float* o) {
        // The sample value encodes its frame number, so a trace shifted by a single frame fails.
        // It stays below 0.5 and never meets the clamp.
        o[0] = static_cast<float>(i) / 10000;
        o[1] = -static_cast<float>(i) / 10000;
    });
    render(r, x);
    ASSERT_TRUE(r.take_scope(s));
    EXPECT_TRUE(s.valid);
    for (int j = 0; j < lim::Scope::kFrames; ++j) {
        // For the newest entry this is 4999 - 560 = 4439, a value of 0.4439. A negative src means
        // the delay line was still giving silence.
        const int src = frames - lim::Scope::kFrames + j - 560; // dry is delayed
        const float want = src >= 0 ? static_cast<float>(src) / 10000 : 0.0f;
        ASSERT_FLOAT_EQ(s.trace[0][j], want) << j;
        ASSERT_FLOAT_EQ(s.trace[1][j], -want) << j;
        ASSERT_FLOAT_EQ(s.trace[2][j], want) << j; // bypassed: processed = dry
    }
    lim::Scope t;
    // A second take without new audio reports failure, and the 64 frames processed below are
    // enough to make the scope available again.
    EXPECT_FALSE(r.take_scope(t));
    EXPECT_FALSE(t.valid);
    Buf more(2 * 64, 0.0f);
    r.process(more.data(), 64);
    EXPECT_TRUE(r.take_scope(t));
}

// Runs on a thread of its own, since the mode stays set for the caller.
TEST(LimiterRack, ProcessLeavesDenormalsFlushedOnTheCallingThread) {
    bool flushed_result = false, flushed_input = false, csr_bits = true;
    std::thread t([&] {
        lim::Rack r;
        // Even a call without frames has to set the mode, so the null pointer is never read.
        r.process(nullptr, 0);
        // volatile keeps the compiler from working out the product itself. 1e-300 * 1e-10 is
        // 1e-310, below the smallest normal double of about 2.2e-308, so it is zero only if
        // denormal results are flushed.
        volatile double tiny = 1e-300, scale = 1e-10;
        flushed_result = tiny * scale == 0.0;
        volatile double denormal = 1e-310;
        volatile double one = 1.0;
        flushed_input = denormal * one == 0.0;
#if defined(__x86_64__) || defined(__i386__)
        // 0x8000 is the flush-to-zero bit for results and 0x0040 the denormals-are-zero bit for
        // operands; both must be set. On other processors the flag keeps its initial true.
        csr_bits = (_mm_getcsr() & 0x8040) == 0x8040;
#endif
    });
    // The flags are written by the other thread through references, so they may be read only after
    // the join.
    t.join();
    EXPECT_TRUE(flushed_result);
    EXPECT_TRUE(flushed_input);
    EXPECT_TRUE(csr_bits);
}

} // namespace
