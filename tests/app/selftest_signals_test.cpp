// The self test's generated signals and WAVE files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "app/selftest_signals.h"

namespace {

// First frame at or after `from` whose magnitude rises clearly above the noise floor.
int64_t onset_after(const std::vector<short>& pcm, int64_t from) {
    // Samples are interleaved left and right, so frame f is read at index 2 * f and only the left
    // channel counts. A result of -1 fails the callers' lower bounds.
    for (int64_t f = from; f < static_cast<int64_t>(pcm.size() / 2); ++f)
        if (std::abs(pcm[static_cast<size_t>(f) * 2]) > 2000) return f;
    return -1;
}

} // namespace

TEST(SelftestSignals, BeatHasKicksOnTheGridAndStaysInRange) {
    auto pcm = make_beat(128, 0.1, 40, 44100, 11, true);
    ASSERT_EQ(pcm.size(), 1764000u * 2);
    // The kick's sine starts at 0 and rises within a few samples.
    int64_t first = onset_after(pcm, 0);
    EXPECT_GE(first, 4410);
    EXPECT_LT(first, 4410 + 40);
    // 44100 * 60 / 128 frames per beat. It is not a whole number, so a generator that rounded each
    // period would drift off this grid.
    const double period = 20671.875;
    // Beat ten falls at 4410 + 206718.75, cut to frame 211128. The search starts 5 frames early so
    // that a kick that comes too soon fails the lower bound instead of being missed.
    int64_t tenth = onset_after(pcm, static_cast<int64_t>(4410 + 10 * period) - 5);
    EXPECT_GE(tenth, static_cast<int64_t>(4410 + 10 * period));
    EXPECT_LT(tenth, static_cast<int64_t>(4410 + 10 * period) + 40);
    for (size_t i = 0; i < pcm.size(); i += 2) {
        ASSERT_LE(std::abs(pcm[i]), 32000);
        ASSERT_EQ(pcm[i], pcm[i + 1]);
    }
    // Same seed, same samples.
    EXPECT_EQ(pcm, make_beat(128, 0.1, 40, 44100, 11, true));
    EXPECT_NE(pcm, make_beat(128, 0.1, 40, 44100, 12, true));
}

TEST(SelftestSignals, NoiseIsBoundedAndChannelsDiffer) {
    auto n = make_noise(3);
    ASSERT_EQ(n.size(), 2646000u);
    bool differ = false;
    for (size_t i = 0; i < n.size(); i += 2) {
        ASSERT_LE(std::abs(n[i]), 30000);
        differ |= n[i] != n[i + 1];
    }
    EXPECT_TRUE(differ);
}

TEST(SelftestSignals, WaveFileHeaderAndSamples) {
    std::vector<short> pcm = {1, -1, -3, 3, 32000, -32000};
    char tmpl[] = "/tmp/krvl-wavXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/t.wav";
    write_wav(path, pcm, 44100);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path.c_str());
    rmdir(tmpl);
    ASSERT_EQ(bytes.size(), 44u + 12u);
    // Reads four bytes as a little-endian number, highest byte first: 44 AC 00 00 gives 0xAC44,
    // which is 44100. Without the unsigned cast, AC would sign-extend and spoil the upper bits.
    auto u32 = [&](size_t o) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[o + i]);
        return v;
    };
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 56 - 8 = 48.
    EXPECT_EQ(u32(4), 36u + 12u);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(u32(24), 44100u);
    // Bytes per second: 44100 frames of two 16-bit samples, 4 bytes each.
    EXPECT_EQ(u32(28), 176400u);
    EXPECT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(u32(40), 12u);
    EXPECT_EQ(std::memcmp(bytes.data() + 44, pcm.data(), 12), 0);
}
