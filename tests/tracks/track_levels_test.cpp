// The level sink: PCM conversion and channel folding, display bins and their
// normalisation, loudness and peak; and the name rules of the Track record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "tracks/track.h"
#include "tracks/track_internal.h"

namespace {

// Runs a whole decode's worth of sink calls over interleaved frames.
void run_sink(Track& t, const std::vector<float>& samples, int channels, int rate, int64_t declared,
              size_t chunk = 8192) {
    // The sink writes into the caller's track, so a test reads its results from t afterwards. The
    // order is begin once with the declared length, then the pushes, then finish, which closes the
    // last partial bin and normalises the levels.
    track::Sink sink(&t);
    sink.begin(channels, rate, declared);
    int64_t total = int64_t(samples.size()) / channels;
    // Positions and chunk sizes count frames, hence the factor of channels on the pointer. The
    // last push is cut to what is left: 5000 frames in chunks of 3000 arrive as 3000 and 2000.
    for (int64_t at = 0; at < total; at += int64_t(chunk)) {
        int64_t n = std::min<int64_t>(int64_t(chunk), total - at);
        sink.push(samples.data() + at * channels, n);
    }
    sink.finish();
}

// Interleaved stereo with the same value on both sides. With period 100, frames 0 to 49 are +amp
// and frames 50 to 99 are -amp. The period must be at least 2, because half of it is a divisor.
std::vector<float> square(int64_t frames, int period, float amp) {
    std::vector<float> s(size_t(frames) * 2);
    for (int64_t i = 0; i < frames; i++)
        s[size_t(2 * i)] = s[size_t(2 * i + 1)] = (i / (period / 2)) % 2 ? -amp : amp;
    return s;
}

} // namespace

TEST(Sink, SilenceMeasuresNothing) {
    Track t;
    run_sink(t, std::vector<float>(44100 * 2, 0.0f), 2, 44100, 44100);
    // Zero here stands for "nothing measured". Silent blocks fall below the loudness gate, so the
    // value stays at its default instead of becoming the logarithm of zero.
    EXPECT_EQ(t.loudness_db.load(), 0.0f);
    EXPECT_EQ(t.peak_db.load(), 0.0f);
    for (size_t i = 0; i < t.peaks.size(); i++) {
        ASSERT_EQ(t.peaks.load(i), 0);
        ASSERT_EQ(t.lows.load(i), 0);
        ASSERT_EQ(t.mids.load(i), 0);
        ASSERT_EQ(t.highs.load(i), 0);
    }
}

TEST(Sink, FullScaleSquareIsZeroDbLoudAndPeak) {
    Track t;
    // Two seconds are 88200 frames, five whole blocks of 17640. Each has a mean square of 1, and
    // 10 log10(1) is 0 dB. At half amplitude the mean square is 0.25, which gives -6.02 dB.
    run_sink(t, square(44100 * 2, 100, 1.0f), 2, 44100, 44100 * 2);
    EXPECT_NEAR(t.loudness_db.load(), 0.0f, 1e-4);
    EXPECT_NEAR(t.peak_db.load(), 0.0f, 1e-6);

    Track half;
    run_sink(half, square(44100 * 2, 100, 0.5f), 2, 44100, 44100 * 2);
    EXPECT_NEAR(half.loudness_db.load(), -6.0206f, 1e-3);
    EXPECT_NEAR(half.peak_db.load(), -6.0206f, 1e-3);
}

TEST(Sink, QuietBlocksAreGatedOutOfTheLoudness) {
    // Two 400 ms blocks at -6 dB, then nine seconds at -60 dB (below the -50 dB gate).
    std::vector<float> s = square(2 * 17640, 100, 0.5f);
    std::vector<float> quiet = square(44100 * 9, 100, 0.001f);
    s.insert(s.end(), quiet.begin(), quiet.end());
    Track t;
    // The 432180 frames make 24 whole blocks, 2 loud and 22 quiet. Averaging them without the gate
    // would give about 0.5 / 24, or -16.8 dB, so the expected -6.02 dB shows that the quiet ones
    // were left out.
    run_sink(t, s, 2, 44100, int64_t(s.size() / 2));
    EXPECT_NEAR(t.loudness_db.load(), -6.0206f, 1e-3);
}

TEST(Sink, PcmRoundsClampsAndNeverHoldsMinus32768) {
    const float in[] = {1.5f, -1.5f, 1.0f, -1.0f, 0.25f, -0.25f, 1.0f / 65534.0f, -2.0f / 65534.0f};
    std::vector<float> s(std::begin(in), std::end(in));
    Track t;
    run_sink(t, s, 2, 44100, 4);
    // Samples are clamped to +-1 and scaled by 32767, so -32768 cannot occur. Rounding is to the
    // nearest integer with halves away from zero: 0.25 gives 8191.75 and so 8192, and 1/65534
    // gives 0.5 and so 1.
    const int16_t want[] = {32767, -32767, 32767, -32767, 8192, -8192, 1, -1};
    for (size_t i = 0; i < 8; i++)
        EXPECT_EQ(t.pcm[i], want[i]) << i;
}

TEST(Sink, StereoFastPathMatchesTheGeneralFold) {
    // A four-channel stream takes the general path with the same first two
    // channels; everything measured must come out identical.
    const int64_t frames = 30011;
    std::vector<float> stereo(size_t(frames) * 2), quad(size_t(frames) * 4);
    uint32_t x = 12345;
    for (size_t i = 0; i < stereo.size(); i++) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on each run. The top
        // 24 bits divided by 2^24 fit a float exactly and lie in [0, 1), which puts v between -1.2
        // and 1.2.
        x = x * 1664525u + 1013904223u;
        float v = 2.4f * (float(x >> 8) / float(1 << 24) - 0.5f); // beyond +-1 too
        if (x % 997 == 0)
            v = (x & 1) ? NAN : INFINITY;
        stereo[i] = v;
    }
    for (int64_t f = 0; f < frames; f++) {
        quad[size_t(4 * f)] = stereo[size_t(2 * f)];
        quad[size_t(4 * f + 1)] = stereo[size_t(2 * f + 1)];
        // The extra channels are loud on purpose: if the general path mixed them in, the PCM and
        // levels would differ from the stereo run.
        quad[size_t(4 * f + 2)] = quad[size_t(4 * f + 3)] = 0.9f;
    }
    Track a, b;
    // Chunks of 5000 leave a last push of 11 frames, which is not a multiple of four and also ends
    // inside a bin of 100 frames.
    run_sink(a, stereo, 2, 44100, frames, 5000);
    run_sink(b, quad, 4, 44100, frames, 5000);
    for (size_t i = 0; i < size_t(frames) * 2; i++)
        ASSERT_EQ(a.pcm[i], b.pcm[i]) << i;
    ASSERT_EQ(a.bins_filled.load(), b.bins_filled.load());
    for (size_t i = 0; i < a.peaks.size(); i++) {
        ASSERT_EQ(a.peaks.load(i), b.peaks.load(i)) << i;
        ASSERT_EQ(a.mids.load(i), b.mids.load(i)) << i;
    }
    EXPECT_EQ(a.loudness_db.load(), b.loudness_db.load());
}

TEST(Sink, ChannelLayoutsFoldToStereo) {
    struct Case {
        int channels;
        std::vector<float> frame;
        float left, right;
    };
    // This is 1 / (1 + 0.707), so a side and the centre both at full scale still sum to 1. For the
    // 5.1 frame, left is (0.2 + 0.3535) * k = 0.3243, or 10625 as PCM; the channels at 0.9 add
    // nothing.
    const float k = 0.58582306f;
    const Case cases[] = {
        {1, {0.5f}, 0.5f, 0.5f},
        {2, {0.5f, -0.25f}, 0.5f, -0.25f},
        {4, {0.1f, 0.2f, 0.9f, 0.9f}, 0.1f, 0.2f},
        {6,
         {0.2f, 0.4f, 0.5f, 0.9f, 0.9f, 0.9f},
         (0.2f + 0.707f * 0.5f) * k,
         (0.4f + 0.707f * 0.5f) * k},
        {8,
         {0.2f, 0.4f, 0.5f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f},
         (0.2f + 0.707f * 0.5f) * k,
         (0.4f + 0.707f * 0.5f) * k},
    };
    for (const Case& c : cases) {
        Track t;
        run_sink(t, c.frame, c.channels, 44100, 1);
        auto pcm = [](float v) { return int16_t(std::lround(v * 32767.0f)); };
        EXPECT_EQ(t.pcm[0], pcm(c.left)) << c.channels;
        EXPECT_EQ(t.pcm[1], pcm(c.right)) << c.channels;
    }
}

TEST(Sink, BinCountsAndArraySizes) {
    struct Case {
        int rate;
        int64_t frames;
        int32_t bin_frames;
        int64_t bins;
        size_t array;
    };
    // A bin is the rate divided by 441, rounded: 48000 gives 108.84 and so 109 frames. The arrays
    // hold declared / bin_frames + 2 entries, here 440 + 2, which leaves room for the partial bin
    // that finish closes.
    const Case cases[] = {
        {44100, 441000, 100, 4410, 4412},
        {48000, 48000, 109, 441, 442}, // 440 full bins and a partial one
        {8000, 1000, 18, 56, 57},
        {44100, 50, 100, 1, 2},
    };
    for (const Case& c : cases) {
        Track t;
        run_sink(t, std::vector<float>(size_t(c.frames) * 2, 0.1f), 2, c.rate, c.frames, 4000);
        EXPECT_EQ(t.bin_frames.load(), c.bin_frames) << c.rate;
        EXPECT_EQ(t.bins_filled.load(), c.bins) << c.rate;
        EXPECT_EQ(t.peaks.size(), c.array) << c.rate;
        EXPECT_EQ(t.highs.size(), c.array) << c.rate;
        EXPECT_EQ(t.frames.load(), c.frames);
        EXPECT_EQ(t.pcm.size(), size_t(c.frames) * 2);
    }
}

TEST(Sink, FramesBeyondTheDeclaredCountAreDropped) {
    Track t;
    // The first push of 3000 frames already crosses the declared 1000, and the second arrives when
    // the track is full. Both cases must leave the counts and the PCM size at the declared length.
    run_sink(t, std::vector<float>(5000 * 2, 0.5f), 2, 44100, 1000, 3000);
    EXPECT_EQ(t.frames.load(), 1000);
    EXPECT_EQ(t.frames_decoded.load(), 1000);
    EXPECT_EQ(t.pcm.size(), 2000u);
    EXPECT_EQ(t.bins_filled.load(), 10);
}

TEST(Sink, ShortStreamShortensTheTrack) {
    Track t;
    run_sink(t, std::vector<float>(300 * 2, 0.5f), 2, 44100, 10000);
    EXPECT_EQ(t.frames.load(), 300);
    EXPECT_EQ(t.pcm.size(), 20000u); // fixed at the declared size
    // The first sample after the 300 decoded frames: the unused rest of the array must read as
    // silence.
    EXPECT_EQ(t.pcm[2 * 300], 0);
    EXPECT_EQ(t.bins_filled.load(), 3);
}

TEST(Sink, ProvisionalBytesWhileDecodingThenNormalised) {
    // Noise-like content so all three bands carry energy.
    const int rate = 44100;
    const int64_t frames = rate;
    std::vector<float> s(size_t(frames) * 2);
    uint32_t x = 1;
    for (float& v : s) {
        x = x * 1664525u + 1013904223u;
        v = 0.3f * (float(x >> 8) / float(1 << 24) - 0.5f);
    }
    Track t;
    track::Sink sink(&t);
    sink.begin(2, rate, frames);
    sink.push(s.data(), frames);
    // Before finish: peak bytes are the bin peak x 255 (at most 0.15 x 255).
    int64_t bins = t.bins_filled.load();
    // 44100 frames fill exactly 441 bins of 100, so none is waiting for finish and each
    // provisional byte can be read here.
    ASSERT_EQ(bins, 441);
    uint8_t max_peak = 0, max_high = 0;
    for (int64_t i = 0; i < bins; i++) {
        max_peak = std::max(max_peak, t.peaks.load(size_t(i)));
        max_high = std::max(max_high, t.highs.load(size_t(i)));
    }
    EXPECT_LE(max_peak, 39);
    EXPECT_GT(max_peak, 30);
    sink.finish();
    uint8_t after_peak = 0;
    int clipped_lows = 0;
    for (int64_t i = 0; i < bins; i++) {
        after_peak = std::max(after_peak, t.peaks.load(size_t(i)));
        // With 441 bins the 99.5 % level is the sorted value at index 438, which leaves indexes
        // 439 and 440 above it.
        clipped_lows += t.lows.load(size_t(i)) == 255;
    }
    EXPECT_EQ(after_peak, 255); // the loudest bin
    // The 99.5 % level maps to 255 / 1.05; only the two bins above it may clip.
    EXPECT_LE(clipped_lows, 2);
    EXPECT_GT(max_high, 0);
}

TEST(Sink, NonFiniteSamplesCountAsZero) {
    // Five frames: four take the vector path, the last the plain one.
    std::vector<float> s = {NAN, INFINITY, -INFINITY, 0.5f, 0.25f, NAN, -0.5f, 0.0f, INFINITY, NAN};
    Track t;
    run_sink(t, s, 2, 44100, 5);
    // A non-finite sample becomes 0 before the clamp; clamping first would turn an infinity into
    // full scale. 0.5 scales to 16383.5 and rounds away from zero to 16384, and -0.5 likewise to
    // -16384.
    const int16_t want[] = {0, 0, 0, 16384, 8192, 0, -16384, 0, 0, 0};
    for (size_t i = 0; i < 10; i++)
        EXPECT_EQ(t.pcm[i], want[i]) << i;
    EXPECT_NEAR(t.peak_db.load(), 20 * std::log10(0.5f), 1e-4);

    Track surround; // the centre channel of a 5.1 frame
    // The centre goes into both sides, so a NaN that was not zeroed before the fold would spoil
    // left and right alike.
    run_sink(surround, {0.5f, 0.5f, NAN, 0, 0, 0}, 6, 44100, 1);
    EXPECT_EQ(surround.pcm[0], int16_t(std::lround(0.5f * 0.58582306f * 32767.0f)));
}

// [SECTION] Reference

namespace {

// The level sink written out one frame at a time, the plain way, to hold the
// optimised sink to the same results.
struct Reference {
    // A second-order filter section in transposed direct form II. Its whole memory is z1 and z2,
    // so each filter in the chain needs its own instance. In step, z1 must be updated before z2
    // because it reads the z2 of the previous sample.
    struct Biquad {
        double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
        double step(double x) {
            double y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }
    };
    // Low-pass or high-pass coefficients for cutoff f, already divided by a0. The 1.4142 is twice
    // a Q of 0.7071, the Butterworth response without a bump at the cutoff.
    static Biquad pass(double f, double rate, bool high) {
        double w = 2.0 * M_PI * f / rate, c = std::cos(w), s = std::sin(w);
        double alpha = s / 1.4142, a0 = 1.0 + alpha;
        Biquad q;
        q.b0 = (high ? (1.0 + c) : (1.0 - c)) / 2.0 / a0;
        q.b1 = high ? -(1.0 + c) / a0 : (1.0 - c) / a0;
        q.b2 = q.b0;
        q.a1 = -2.0 * c / a0;
        q.a2 = (1.0 - alpha) / a0;
        return q;
    }
    // Truncates rather than rounds and caps at 255, so 38.25 becomes 38. The input must not be
    // negative; the bin values are peaks and envelopes, which start at 0 and never fall below it.
    static uint8_t byte(float v) { return v < 255.0f ? uint8_t(v) : uint8_t(255); }

    std::vector<int16_t> pcm;
    std::vector<float> peaks, lows, mids, highs;
    std::vector<uint8_t> provisional[4], final_bytes[4]; // peaks, lows, mids, highs
    float loudness_db = 0, peak_db = 0;

    Reference(const std::vector<float>& s, int channels, int rate, int64_t declared) {
        int64_t frames = std::min<int64_t>(declared, int64_t(s.size()) / channels);
        // At rates of 220 Hz and below the rounding gives 0; the lower bound of one frame keeps
        // the division on the next line valid.
        int bin_frames = std::max(1, int(std::lround(rate / 441.0)));
        size_t nb = size_t(declared / bin_frames + 2);
        for (auto& v : provisional)
            v.assign(nb, 0);
        // Envelope decay per frame, with time constants of 12, 6 and 3 ms for low, mid and high.
        // At 44100 Hz the low envelope falls to about 37 % after 529 frames.
        float d_low = std::exp(-1.0f / (float(rate) * 0.012f));
        float d_mid = std::exp(-1.0f / (float(rate) * 0.006f));
        float d_high = std::exp(-1.0f / (float(rate) * 0.003f));
        // The crossovers are 200 and 2000 Hz. The cap at 0.49 of the rate keeps them below half
        // the rate, and takes effect for the upper one only at rates under about 4082 Hz.
        double f1 = std::min(0.49 * rate, 200.0), f2 = std::min(0.49 * rate, 2000.0);
        Biquad lp1 = pass(f1, rate, false), hp1 = pass(f1, rate, true);
        Biquad lp2 = pass(f2, rate, false), hp2 = pass(f2, rate, true);
        float e_low = 0, e_mid = 0, e_high = 0, b_low = 0, b_mid = 0, b_high = 0, b_peak = 0;
        int bin_count = 0;
        double energy = 0;
        int64_t block_count = 0, block_frames = 2 * int64_t(rate) / 5;
        std::vector<double> blocks;
        auto fin = [](float v) { return std::isfinite(v) ? v : 0.0f; };
        // Stores the maxima of the bin and their provisional bytes, then clears them for the next
        // bin. The envelopes e_low, e_mid and e_high are left alone, so a decay carries on across
        // the bin edge. Index i stays inside nb because frames never exceeds declared.
        auto close_bin = [&] {
            peaks.push_back(b_peak), lows.push_back(b_low), mids.push_back(b_mid);
            highs.push_back(b_high);
            size_t i = peaks.size() - 1;
            provisional[0][i] = byte(b_peak * 255.0f);
            provisional[1][i] = byte(b_low * 255.0f);
            // Mid and high get a fixed gain while the final scale is still unknown: a mid value of
            // 0.5 shows as 191 instead of 127.
            provisional[2][i] = byte(1.5f * b_mid * 255.0f);
            provisional[3][i] = byte(2.2f * b_high * 255.0f);
            bin_count = 0;
            b_peak = b_low = b_mid = b_high = 0;
        };
        for (int64_t i = 0; i < frames; i++) {
            const float* f = s.data() + i * channels;
            float L, R;
            if (channels == 1) {
                L = R = fin(f[0]);
            } else if (channels == 6 || channels == 8) {
                float c = 0.707f * fin(f[2]);
                L = (fin(f[0]) + c) * 0.58582306f;
                R = (fin(f[1]) + c) * 0.58582306f;
            } else {
                L = fin(f[0]), R = fin(f[1]);
            }
            L = std::clamp(L, -1.0f, 1.0f), R = std::clamp(R, -1.0f, 1.0f);
            for (float v : {L, R})
                pcm.push_back(int16_t(std::lround(double(v * 32767.0f))));
            // The bands are filtered from the mono mix, while peak and energy use both sides. With
            // L = 1 and R = -1 the bands see 0, but the peak is still 1.
            float x = (L + R) * 0.5f;
            float low = float(lp1.step(x));
            // Mid is the high-pass at f1 followed by the low-pass at f2. The value between them is
            // rounded to float, and since the level bytes are compared exactly, a change of
            // precision here can tip one of them.
            float mid = float(lp2.step(float(hp1.step(x))));
            float high = float(hp2.step(x));
            energy += (double(L) * L + double(R) * R) * 0.5;
            b_peak = std::max({b_peak, std::fabs(L), std::fabs(R)});
            // The envelope jumps up to a louder sample at once and otherwise decays by its factor;
            // the bin keeps the highest value the envelope reached.
            e_low = std::max(e_low * d_low, std::fabs(low)), b_low = std::max(b_low, e_low);
            e_mid = std::max(e_mid * d_mid, std::fabs(mid)), b_mid = std::max(b_mid, e_mid);
            e_high = std::max(e_high * d_high, std::fabs(high)), b_high = std::max(b_high, e_high);
            // Loudness counts whole 400 ms blocks. The remainder at the end is dropped, so a
            // stream shorter than one block leaves loudness_db at 0.
            if (++block_count >= block_frames) {
                blocks.push_back(energy / double(block_count));
                energy = 0, block_count = 0;
            }
            if (++bin_count >= bin_frames)
                close_bin();
        }
        if (bin_count > 0)
            close_bin();
        double sum = 0;
        int loud = 0;
        // The gate of 1e-5 in mean square is -50 dB. The surviving blocks are averaged as energy
        // and converted to dB afterwards, not averaged in dB.
        for (double b : blocks)
            if (b > 1e-5)
                sum += b, loud++;
        if (loud > 0)
            loudness_db = float(10.0 * std::log10(sum / loud));
        float p = peaks.empty() ? 0.0f : *std::max_element(peaks.begin(), peaks.end());
        if (p > 1e-6f)
            peak_db = 20.0f * std::log10(p);
        const std::vector<float>* levels[4] = {&peaks, &lows, &mids, &highs};
        // Per band, in the order peaks, lows, mids, highs: q picks the reference level from the
        // sorted bins and k adds headroom above it. Peaks use the plain maximum, so the loudest
        // bin lands on 255.
        const float q[4] = {1.0f, 0.995f, 0.995f, 0.995f}, k[4] = {1.0f, 1.05f, 1.15f, 1.3f};
        for (int b = 0; b < 4; b++) {
            // Starting from the provisional bytes gives the full array size and leaves the slots
            // after the last bin at 0.
            final_bytes[b] = provisional[b];
            const std::vector<float>& v = *levels[b];
            if (v.empty())
                continue;
            std::vector<float> sorted = v;
            std::sort(sorted.begin(), sorted.end());
            // For q = 1 the computed index equals the size, one past the end, hence the cap.
            float h = sorted[std::min(v.size() - 1, size_t(float(v.size()) * q[b]))];
            // The floor of 1e-6 keeps a silent band from dividing by zero; its bytes come out as
            // 0.
            float d = k[b] * h > 1e-6f ? k[b] * h : 1e-6f;
            for (size_t i = 0; i < v.size() && i < nb; i++)
                final_bytes[b][i] = byte(v[i] / d * 255.0f);
        }
    }
};

// Music-like test content: tones in all three bands, noise, a silent gap,
// passages beyond full scale and a few non-finite samples.
std::vector<float> busy_signal(int channels, int rate, int64_t frames, uint32_t seed) {
    std::vector<float> s(size_t(frames) * channels);
    uint32_t x = seed;
    for (int64_t i = 0; i < frames; i++) {
        double t = double(i) / rate;
        // The level changes by thirds of a second, three at 0.5 and then one at 1.6, which drives
        // the sink into clamping. The gap is a fifth of a second just after the middle.
        float loud = (i / (rate / 3)) % 4 == 3 ? 1.6f : 0.5f;
        bool gap = i > frames / 2 && i < frames / 2 + rate / 5;
        for (int c = 0; c < channels; c++) {
            x = x * 1664525u + 1013904223u;
            float n = float(x >> 8) / float(1 << 24) - 0.5f;
            // The tones start at 60, 700 and 6000 Hz, one for each side of the 200 and 2000 Hz
            // crossovers. The first two shift with the channel, so swapped or wrongly folded
            // channels change the result.
            double tone = std::sin(2 * M_PI * (60 + 20 * c) * t) +
                          0.5 * std::sin(2 * M_PI * (700 + 90 * c) * t) +
                          0.3 * std::sin(2 * M_PI * 6000 * t);
            float v = gap ? 0.0f : loud * float(0.6 * tone) + 0.3f * n;
            if (x % 50021 == 0)
                v = (x & 2) ? NAN : -INFINITY;
            s[size_t(i * channels + c)] = v;
        }
    }
    return s;
}

} // namespace

TEST(Sink, MatchesThePlainReferenceInEveryResult) {
    struct Case {
        int channels, rate;
        int64_t frames, declared;
    };
    const Case cases[] = {
        {2, 44100, 3 * 44100 + 17, 3 * 44100 + 17},
        {1, 48000, 2 * 48000, 2 * 48000},
        {6, 22050, 22050 * 2, 22050 * 2 - 333}, // more frames than declared
        {4, 96000, 96000, 96000 * 2},           // stream ends early
    };
    // Odd chunk sizes, down to single frames, so every edge of the block
    // loops inside the sink is crossed.
    const int64_t chunks[] = {8192, 1, 2, 3, 4097, 777, 5, 8, 9, 16};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " ch " << c.rate << " Hz");
        std::vector<float> s = busy_signal(c.channels, c.rate, c.frames, uint32_t(c.rate));
        Reference ref(s, c.channels, c.rate, c.declared);

        Track t;
        track::Sink sink(&t);
        sink.begin(c.channels, c.rate, c.declared);
        for (int64_t at = 0, i = 0; at < c.frames; i++) {
            // The sizes repeat in a cycle, and the last push is cut to the frames that remain.
            int64_t n = std::min(chunks[i % std::size(chunks)], c.frames - at);
            sink.push(s.data() + at * c.channels, n);
            at += n;
        }
        ASSERT_EQ(t.frames_decoded.load(), int64_t(ref.pcm.size() / 2));
        for (size_t i = 0; i < ref.pcm.size(); i++)
            ASSERT_EQ(t.pcm[i], ref.pcm[i]) << "sample " << i;
        const LevelArray* out[4] = {&t.peaks, &t.lows, &t.mids, &t.highs};
        // Before finish the sink has not published its partial bin, while the reference has
        // already closed it, so one is subtracted if the frames do not divide evenly. In the first
        // case 132317 frames give 1324 reference bins and 1323 published ones.
        ASSERT_EQ(t.bins_filled.load(),
                  int64_t(ref.peaks.size()) - (ref.pcm.size() / 2 % t.bin_frames.load() != 0));
        for (int b = 0; b < 4; b++) {
            ASSERT_EQ(out[b]->size(), ref.provisional[b].size());
            for (int64_t i = 0; i < t.bins_filled.load(); i++)
                ASSERT_EQ(out[b]->load(size_t(i)), ref.provisional[b][size_t(i)])
                    << "provisional band " << b << " bin " << i;
        }

        sink.finish();
        EXPECT_EQ(t.bins_filled.load(), int64_t(ref.peaks.size()));
        for (int b = 0; b < 4; b++)
            for (size_t i = 0; i < out[b]->size(); i++)
                ASSERT_EQ(out[b]->load(i), ref.final_bytes[b][i]) << "band " << b << " bin " << i;
        // Loudness and peak are allowed 0.01 dB of difference, unlike the PCM and level bytes,
        // which must match exactly.
        EXPECT_NEAR(t.loudness_db.load(), ref.loudness_db, 0.01);
        EXPECT_NEAR(t.peak_db.load(), ref.peak_db, 0.01);
        EXPECT_LT(ref.loudness_db, -1.0f); // the content is really measured
        EXPECT_GT(ref.loudness_db, -30.0f);
    }
}

// [SECTION] Names

TEST(TrackNames, TitleOfPath) {
    struct Case {
        const char* path;
        const char* title;
    };
    // Only the last extension is removed, and a dot that starts the name does not count as one. A
    // path ending in a slash has an empty title.
    const Case cases[] = {
        {"/music/a/Song.final.mp3", "Song.final"},
        {"/x/.hidden", ".hidden"},
        {"/x/plain", "plain"},
        {"/music/a/", ""},
        {"track.wav", "track"},
        // '\' is part of a Linux file name, not a separator.
        {"/x/AC\\DC - Live.flac", "AC\\DC - Live"},
        {"C:\\x\\y.wav", "C:\\x\\y"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(track::title_of(c.path), c.title) << c.path;
}

TEST(TrackNames, AudioNames) {
    for (const char* yes : {"A.MP3", "b.Flac", "c.aif", "d.aiff", "e.wav", "x.y.mp3"})
        EXPECT_TRUE(track::is_audio_name(yes)) << yes;
    // A name needs something before the dot that starts its extension, so ".mp3" is refused, and
    // only the last extension counts, so "x.mp3.bak" is too.
    for (const char* no : {".mp3", ".x.wav", "x.aifc", "x.ogg", "mp3", "x.", "", "x.mp3.bak"})
        EXPECT_FALSE(track::is_audio_name(no)) << no;
}

TEST(TrackRecord, DefaultsOfANewTrack) {
    Track t;
    EXPECT_EQ(t.rate.load(), 44100);
    EXPECT_EQ(t.bin_frames.load(), 100);
    EXPECT_EQ(t.frames.load(), 0);
    EXPECT_TRUE(t.pcm.empty());
    EXPECT_EQ(t.pcm.data(), nullptr);
    EXPECT_TRUE(t.peaks.empty());
    EXPECT_EQ(t.state.load(), TrackState::Loading);
    // The numeric values of the states are pinned as well, so reordering the enum fails here.
    EXPECT_EQ(int(TrackState::Failed), -1);
    EXPECT_EQ(int(TrackState::Ready), 2);
}
