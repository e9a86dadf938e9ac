// DESIGN: the --kickcheck tool. Measures how well the analysed beat grid sits
// on the kick drum: its own 100 Hz..2 kHz attack envelope at about one value
// per millisecond, the strongest attack within half a beat of every grid
// beat, and the spread of kick-to-grid offsets. German labels are part of
// the output format.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/tool_filters.h"
#include "app/tools.h"
#include "foundation/con.h"
#include "tracks/track.h"

namespace {

// Loads each file, reduces its PCM to an attack envelope and compares that with the beat grid the
// load left in the track. The envelope has one value per g samples, so cmd_kickcheck converts beat
// length and first beat into that unit and returns to milliseconds through m. Each examined beat
// gives either a kick offset or a weak count; the offsets feed the percentages, the median and,
// with KRVL_KICK_HIST set, the drift and histogram lines. A file that cannot be measured prints
// SKIP and the loop goes on.
const double kQ = 1 / std::sqrt(2.0);

// Cookbook biquad, transposed direct form II, double precision.
// Attack envelope: positive slope of a 2.5 ms double smoother of the band's
// RMS, one value per g samples, shifted 4 values early.
std::vector<float> attack_envelope(const Track& t, int64_t g, int64_t n) {
    const double rate = t.rate.load();
    std::vector<float> env(static_cast<size_t>(n), 0.0f);
    // The corner frequencies are capped at 0.49 of the rate to stay below half of it: at 2000 Hz
    // the upper one becomes 980. The sections keep their state for the whole track.
    ToolSection chain[4] = {tool_section(true, std::min(0.49 * rate, 100.0), rate, kQ),
                            tool_section(true, std::min(0.49 * rate, 100.0), rate, kQ),
                            tool_section(false, std::min(0.49 * rate, 2000.0), rate, kQ),
                            tool_section(false, std::min(0.49 * rate, 2000.0), rate, kQ)};
    // Smoothing coefficient for a step of g samples: 44 samples at 44100 Hz last 0.998 ms, which
    // gives about 0.33.
    const double c = 1 - std::exp(-(static_cast<double>(g) * 1000 / rate) / 2.5);
    double a = 0, b = 0, sum = 0;
    const int16_t* pcm = t.pcm.data();
    for (int64_t k = 0; k < n; ++k) {
        for (int64_t i = 0; i < g; ++i) {
            const int64_t f = k * g + i;
            // Mean of the two interleaved channels, scaled so that two samples of -32768 give -1.
            float x = static_cast<float>((int{pcm[2 * f]} + int{pcm[2 * f + 1]}) * (1.0 / 65536));
            for (auto& s : chain)
                x = tool_step(s, x);
            sum += static_cast<double>(x) * x;
        }
        const double rms = std::sqrt(sum / static_cast<double>(g));
        a += c * (rms - a);
        // The second smoother's step serves as the slope; negative steps are stored as 0, so a
        // decaying sound never counts as an attack.
        const double d = c * (a - b);
        b += d;
        // The first four values are dropped, and the last four entries keep their initial 0.
        if (k >= 4)
            env[static_cast<size_t>(k - 4)] = d > 0 ? static_cast<float>(d) : 0.0f;
        sum = 0;
    }
    return env;
}

} // namespace

int cmd_kickcheck(const std::vector<std::string>& files) {
    for (const auto& path : files) {
        // Names reach the terminal: no control byte may pass unescaped.
        const std::string shown = track::output_escape(path);
        auto t = std::make_shared<Track>();
        t->path = path;
        if (!track::load_now(t, nullptr, true) || !(t->bpm.load() > 0)) {
            con::printf("SKIP %s\n", shown.c_str());
            continue;
        }
        const int rate = t->rate.load();
        // A rate below 1000 Hz gives 0 here and must be skipped before the division by g.
        const int64_t g = rate / 1000;
        if (g < 1) {
            con::printf("SKIP %s\n", shown.c_str());
            continue;
        }
        const int64_t n = t->frames.load() / g;
        // Milliseconds per envelope value. Taking 0.998 for 1 at 44100 Hz would misplace a beat
        // five minutes in by about 0.7 s.
        const double m = static_cast<double>(g) * 1000 / rate;
        std::vector<float> env;
        try {
            env = attack_envelope(*t, g, n);
        } catch (const std::bad_alloc&) {
            con::printf("SKIP %s\n", shown.c_str()); // and on with the next file
            continue;
        }

        const double bpm = t->bpm.load();
        const double beat = 60000 / bpm / m;
        const double half = beat / 2;
        float largest = 0;
        for (float v : env)
            largest = std::max(largest, v);
        const float threshold = 0.12f * largest;

        int beats = 0, weak = 0, on = 0, off = 0;
        std::vector<double> offsets;
        const double first = t->first_beat.load() * 1000 / m;
        for (int64_t k = 0;; ++k) {
            const double p = first + static_cast<double>(k) * beat;
            // Beats without a full beat of envelope before and after them are left out, so the
            // search window is not cut short.
            if (!(p + beat < static_cast<double>(n)))
                break;
            if (p < beat)
                continue;
            ++beats;
            const int64_t lo = std::max<int64_t>(0, static_cast<int64_t>(std::trunc(p - half)));
            const int64_t hi = std::min<int64_t>(n, static_cast<int64_t>(std::trunc(p + half)));
            float best = 0;
            int64_t peak = -1;
            for (int64_t i = lo; i < hi; ++i) {
                // Strictly greater, so the earliest of equal maxima wins and an all-zero window
                // leaves peak at -1. In a silent track the threshold is 0 too, and only peak marks
                // the beat as weak.
                if (env[static_cast<size_t>(i)] > best) {
                    best = env[static_cast<size_t>(i)];
                    peak = i;
                }
            }
            if (peak < 0 || best < threshold) {
                ++weak;
                continue;
            }
            const double offset = (static_cast<double>(peak) - p) * m;
            offsets.push_back(offset);
            // At 120 BPM half a beat is 250 ms: offsets of 240 and -240 count as off-beat, 10 as
            // on the beat, 100 as neither.
            if (std::fabs(offset) <= 15)
                ++on;
            else if (std::fabs(std::fabs(offset) - m * beat / 2) <= 15)
                ++off;
        }
        const int kicks = beats - weak;

        if (std::getenv("KRVL_KICK_HIST")) {
            std::string drift;
            for (size_t b = 0; b + 32 <= offsets.size(); b += 32) {
                std::vector<double> block(offsets.begin() + static_cast<long>(b),
                                          offsets.begin() + static_cast<long>(b) + 32);
                std::sort(block.begin(), block.end());
                drift += " " + std::to_string(static_cast<long>(block[16]));
            }
            con::printf("  Verlauf:%s\n", drift.c_str());
            const double beat_ms = m * beat;
            // At 120 BPM this gives 52 bins of 10 ms; an offset of -250 ms lands in bin 0 and +250
            // in bin 50. Anything outside is clamped to the end bins.
            const long bins = static_cast<long>(beat_ms / 10) + 2;
            std::vector<int> hist(static_cast<size_t>(bins), 0);
            for (double o : offsets) {
                double idx = std::trunc((o + beat_ms / 2) / 10);
                long i = idx < 0 ? 0
                                 : (idx > static_cast<double>(bins - 1) ? bins - 1
                                                                        : static_cast<long>(idx));
                ++hist[static_cast<size_t>(i)];
            }
            std::string text;
            for (long i = 0; i < bins; ++i)
                text += " " +
                        std::to_string(static_cast<long>(
                            std::trunc(static_cast<double>(i) * 10 - beat_ms / 2))) +
                        ":" + std::to_string(hist[static_cast<size_t>(i)]);
            con::printf("  Histogramm:%s\n", text.c_str());
        }

        std::vector<double> sorted = offsets;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
        // Kicks are a share of the beats, but on-beat and off-beat are shares of the kicks: 200
        // beats with 20 weak ones print 90%, and 90 on-beat kicks then print 50%. The lower bound
        // of 1 avoids dividing by zero.
        con::printf("%7.3f BPM  Schlaege %4d  mit Bassdrum %3.0f%%  davon auf dem Schlag %3.0f%%  "
                    "Offbeat %3.0f%%  Median %+5.1f ms  %s\n",
                    bpm, beats, 100.0 * kicks / std::max(beats, 1), 100.0 * on / std::max(kicks, 1),
                    100.0 * off / std::max(kicks, 1), median,
                    track::output_escape(t->title).c_str());
    }
    return 0;
}
