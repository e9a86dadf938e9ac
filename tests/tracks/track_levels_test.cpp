// The level sink: PCM conversion and channel folding, display bins and their
// normalisation, loudness and peak; and the name rules of the Track record.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tracks/track.h"
#include "tracks/track_internal.h"

namespace {

// Runs a whole decode's worth of sink calls over interleaved frames.
void run_sink(Track& t, const std::vector<float>& samples, int channels, int rate, int64_t declared,
              size_t chunk = 8192) {
    track::Sink sink(&t);
    sink.begin(channels, rate, declared);
    int64_t total = int64_t(samples.size()) / channels;
    for (int64_t at = 0; at < total; at += int64_t(chunk)) {
        int64_t n = std::min<int64_t>(int64_t(chunk), total - at);
        sink.push(samples.data() + at * channels, n);
    }
    sink.finish();
}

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
    run_sink(t, s, 2, 44100, int64_t(s.size() / 2));
    EXPECT_NEAR(t.loudness_db.load(), -6.0206f, 1e-3);
}

TEST(Sink, PcmRoundsClampsAndNeverHoldsMinus32768) {
    const float in[] = {1.5f, -1.5f, 1.0f, -1.0f, 0.25f, -0.25f, 1.0f / 65534.0f, -2.0f / 65534.0f};
    std::vector<float> s(std::begin(in), std::end(in));
    Track t;
    run_sink(t, s, 2, 44100, 4);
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
        x = x * 1664525u + 1013904223u;
        float v = 2.4f * (float(x >> 8) / float(1 << 24) - 0.5f); // beyond +-1 too
        if (x % 997 == 0)
            v = (x & 1) ? NAN : INFINITY;
        stereo[i] = v;
    }
    for (int64_t f = 0; f < frames; f++) {
        quad[size_t(4 * f)] = stereo[size_t(2 * f)];
        quad[size_t(4 * f + 1)] = stereo[size_t(2 * f + 1)];
        quad[size_t(4 * f + 2)] = quad[size_t(4 * f + 3)] = 0.9f;
    }
    Track a, b;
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
    const int16_t want[] = {0, 0, 0, 16384, 8192, 0, -16384, 0, 0, 0};
    for (size_t i = 0; i < 10; i++)
        EXPECT_EQ(t.pcm[i], want[i]) << i;
    EXPECT_NEAR(t.peak_db.load(), 20 * std::log10(0.5f), 1e-4);

    Track surround; // the centre channel of a 5.1 frame
    run_sink(surround, {0.5f, 0.5f, NAN, 0, 0, 0}, 6, 44100, 1);
    EXPECT_EQ(surround.pcm[0], int16_t(std::lround(0.5f * 0.58582306f * 32767.0f)));
}

// [SECTION] Names

TEST(TrackNames, TitleOfPath) {
    struct Case {
        const char* path;
        const char* title;
    };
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
    EXPECT_EQ(int(TrackState::Failed), -1);
    EXPECT_EQ(int(TrackState::Ready), 2);
}
