// The headphone ring and both audio callbacks called directly, with no
// device: scripted block schedules (steady flow, writer faster, writer
// stalled) against the latency rules, and the main callback's channel layout
// in each headphone mode.
#include <gtest/gtest.h>

#include <vector>

#include "engine/engine_devices_internal.h"
#include "support/engine_fixture.h"

using namespace engine;

namespace {

constexpr int kBlock = 512;

// Writes blocks whose left sample is the frame's index in the ring's stream
// and whose right sample is its negative, so a played frame tells its age.
struct Script {
    uint64_t next = 0;
    std::vector<float> out = std::vector<float>(2 * kBlock);

    void write(int frames = kBlock) {
        std::vector<float> b(size_t(2 * frames));
        for (int k = 0; k < frames; ++k) {
            b[2 * k] = float(next + uint64_t(k));
            b[2 * k + 1] = -float(next + uint64_t(k));
        }
        ring_write(b.data(), frames);
        next += uint64_t(frames);
    }
    void read() {
        cue_callback(nullptr, reinterpret_cast<Uint8*>(out.data()), int(out.size() * 4));
    }
    float l(int k) const { return out[2 * k]; }
    float r(int k) const { return out[2 * k + 1]; }
    int64_t fill() const { return int64_t(ring_written() - ring_read()); }
    bool silent() const {
        for (float v : out)
            if (v != 0)
                return false;
        return true;
    }
    // True when the block plays consecutive frames starting at `from`.
    bool plays_from(uint64_t from, int k0 = 0) const {
        for (int k = k0; k < kBlock; ++k)
            if (l(k) != float(from + uint64_t(k)) || r(k) != -float(from + uint64_t(k)))
                return false;
        return true;
    }
};

class RingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ring_reset();
        g_main_spec = SDL_AudioSpec{};
        g_main_spec.freq = 48000;
        g_main_spec.channels = 2;
        g_main_spec.samples = kBlock;
        g_cue_spec = g_main_spec;
    }
    void TearDown() override { ring_reset(); }

    // Steady flow up to and including the priming block.
    void prime(Script& s) {
        for (int i = 0; i < 2; ++i) {
            s.write();
            s.read();
            ASSERT_TRUE(s.silent()) << "block " << i << " before priming";
        }
        s.write();
        s.read();
        ASSERT_EQ(s.fill(), 1024);
    }
};

TEST_F(RingTest, SteadyFlowPrimesWithFadeInAndHoldsTwoBlocksOfLatency) {
    Script s;
    prime(s);
    // The priming block is frames 0..511 (the oldest of 1536 waiting), faded in.
    EXPECT_EQ(s.l(0), 0.0f);
    EXPECT_FLOAT_EQ(s.l(64), 64.0f * 0.5f);
    EXPECT_TRUE(s.plays_from(0, 128));

    uint64_t expect = kBlock;
    for (int i = 0; i < 300; ++i) {
        s.write();
        s.read();
        ASSERT_EQ(s.fill(), 1024) << "block " << i;
        ASSERT_TRUE(s.plays_from(expect)) << "block " << i;
        // The newest frame played is 1024 behind the newest frame written.
        ASSERT_EQ(ring_written() - 1 - uint64_t(s.l(kBlock - 1)), 1024u);
        expect += kBlock;
    }
    EXPECT_EQ(g_cue_trims.load(), 0);
    EXPECT_EQ(g_cue_underruns.load(), 0);
}

TEST_F(RingTest, WriterRunningAheadIsTrimmedBackToTheTargetWithACrossfade) {
    Script s;
    prime(s);
    int trims = 0;
    for (int i = 0; i < 70; ++i) {
        s.write();
        s.write(); // two blocks per headphone block
        const uint64_t w = ring_written();
        const int64_t before = int64_t(w - ring_read());
        const uint64_t r0 = ring_read();
        s.read();
        if (before > 4096) {
            ++trims;
            ASSERT_EQ(g_cue_trims.load(), trims);
            // Crossfade over 64 frames from the old read position to the
            // new one (w - 1024 - 512), then the new position alone.
            const uint64_t nr = w - 1536;
            EXPECT_FLOAT_EQ(s.l(0), float(r0));
            EXPECT_FLOAT_EQ(s.l(32), float(r0 + 32) * 0.5f + float(nr + 32) * 0.5f);
            EXPECT_TRUE(s.plays_from(nr, 64)) << "block " << i;
            EXPECT_EQ(s.fill(), 1024);
        } else {
            ASSERT_TRUE(s.plays_from(r0)) << "block " << i;
        }
        ASSERT_LE(s.fill(), 4096);
    }
    // The fill grows by a block per headphone block: a trim every sixth.
    EXPECT_EQ(trims, 11);
    EXPECT_EQ(g_cue_underruns.load(), 0);
}

TEST_F(RingTest, StalledWriterUnderrunsOnceFadesOutAndReprimes) {
    Script s;
    prime(s);
    for (int i = 0; i < 5; ++i) {
        s.write();
        s.read();
    }
    s.write(256); // the writer stops after half a block
    s.read();
    s.read();
    EXPECT_EQ(s.fill(), 256);
    const uint64_t rest = ring_read();
    s.read(); // what remains plays, then the last frame fades out
    for (int k = 0; k < 256; ++k)
        ASSERT_EQ(s.l(k), float(rest + uint64_t(k))) << k;
    const float last = float(rest + 255);
    EXPECT_FLOAT_EQ(s.l(256), last);
    EXPECT_FLOAT_EQ(s.l(256 + 32), last * 0.5f);
    EXPECT_FLOAT_EQ(s.r(256 + 32), -last * 0.5f);
    for (int k = 256 + 64; k < kBlock; ++k)
        ASSERT_EQ(s.l(k), 0.0f);
    EXPECT_EQ(g_cue_underruns.load(), 1);
    EXPECT_EQ(s.fill(), 0);

    // Silence while stalled, and the underrun is counted once.
    for (int i = 0; i < 5; ++i) {
        s.read();
        EXPECT_TRUE(s.silent());
    }
    EXPECT_EQ(g_cue_underruns.load(), 1);

    // The writer comes back: silence until target + one block (1536 frames)
    // wait, then a fade-in from silence.
    s.write();
    s.read();
    EXPECT_TRUE(s.silent());
    s.write();
    s.read();
    EXPECT_TRUE(s.silent());
    s.write();
    const uint64_t w = ring_written();
    s.read();
    EXPECT_EQ(s.l(0), 0.0f);
    EXPECT_TRUE(s.plays_from(w - 1536, 128));
    EXPECT_EQ(s.fill(), 1024);
    EXPECT_EQ(g_cue_underruns.load(), 1);
    EXPECT_EQ(g_cue_trims.load(), 0);
}

TEST_F(RingTest, LargerHeadphoneBlocksRaiseTheTarget) {
    // A 1024-frame headphone block: target = 2 x 1024, priming at 3072.
    g_cue_spec.samples = 1024;
    Script s;
    s.out.assign(2 * 1024, 0.0f);
    for (int i = 0; i < 5; ++i)
        s.write();
    s.read();
    EXPECT_TRUE(std::all_of(s.out.begin(), s.out.end(), [](float v) { return v == 0; }));
    s.write();
    s.read();
    EXPECT_EQ(s.fill(), 2048);
}

// [SECTION] Main callback channel layout

using LayoutTest = engine_fx::EngineTest;

struct Layout {
    CueMode mode;
    int channels;
    bool cue_switch;
    // Expected: 0 silent, 1 sound, per channel.
    std::vector<int> sound;
};

std::vector<double> run_main(const Layout& c, std::vector<float>* ring_out = nullptr) {
    engine_fx::reset_engine();
    ring_reset();
    // Deck A plays a tone on its left channel only.
    install_track(0, engine_fx::make_track(48000, 48000 * 3, [](int64_t i) {
                      return std::pair<float, float>{
                          0.5f * float(std::sin(2 * engine_fx::kPi * 440 * double(i) / 48000)),
                          0.0f};
                  }));
    Channel ch;
    ch.cue = c.cue_switch;
    set_channel(0, ch);
    play(0, true);
    g_main_spec = SDL_AudioSpec{};
    g_main_spec.freq = 48000;
    g_main_spec.channels = Uint8(c.channels);
    g_main_spec.samples = kBlock;
    size_main_scratch(kBlock);
    g_out_mode = int(c.mode);
    std::vector<float> buf(size_t(kBlock * c.channels));
    std::vector<double> sum(size_t(c.channels), 0.0);
    for (int b = 0; b < 60; ++b) {
        main_callback(nullptr, reinterpret_cast<Uint8*>(buf.data()), int(buf.size() * 4));
        if (b < 20)
            continue;
        for (int i = 0; i < kBlock; ++i)
            for (int k = 0; k < c.channels; ++k)
                sum[size_t(k)] +=
                    double(buf[size_t(i * c.channels + k)]) * buf[size_t(i * c.channels + k)];
    }
    if (ring_out) {
        ring_out->assign(size_t(2 * kBlock), 0.0f);
        g_cue_spec = g_main_spec;
        g_cue_spec.channels = 2;
    }
    for (double& v : sum)
        v = std::sqrt(v / (40.0 * kBlock));
    g_out_mode = 0;
    return sum;
}

TEST_F(LayoutTest, EachHeadphoneModeWritesItsChannels) {
    // clang-format off
    const Layout cases[] = {
        {CueMode::Off,    2, true,  {1, 0}},
        {CueMode::Device, 2, true,  {1, 0}},
        {CueMode::Split,  2, true,  {1, 1}},
        {CueMode::Split,  2, false, {0, 1}},
        {CueMode::Ch34,   4, true,  {1, 0, 1, 0}},
        {CueMode::Ch34,   6, true,  {1, 0, 1, 0, 0, 0}},
        {CueMode::Ch34,   6, false, {1, 0, 0, 0, 0, 0}},
        {CueMode::Off,    6, true,  {1, 0, 0, 0, 0, 0}},
    };
    // clang-format on
    for (const Layout& c : cases) {
        std::vector<double> rms = run_main(c);
        for (int k = 0; k < c.channels; ++k) {
            if (c.sound[size_t(k)])
                EXPECT_GT(rms[size_t(k)], 0.05) << "mode " << int(c.mode) << " ch " << k;
            else
                EXPECT_LT(rms[size_t(k)], 1e-4) << "mode " << int(c.mode) << " ch " << k;
        }
    }
}

TEST_F(LayoutTest, SplitModeIsMonoOnBothChannels) {
    // Cue mix 0: the left channel is the pre-listened deck alone, in mono;
    // the right is the main mix in mono (half the left-only main signal).
    std::vector<double> plain = run_main({CueMode::Off, 2, true, {}});
    std::vector<double> split = run_main({CueMode::Split, 2, true, {}});
    EXPECT_NEAR(split[1], plain[0] * 0.5, plain[0] * 0.02);
    EXPECT_GT(split[0], 0.05);
}

TEST_F(LayoutTest, DeviceModeFeedsTheRingAndTheHeadphoneCallbackPlaysIt) {
    std::vector<float> ring_out;
    run_main({CueMode::Device, 2, true, {}}, &ring_out);
    EXPECT_EQ(ring_written(), uint64_t(60 * kBlock));
    // The headphone callback now finds plenty waiting: it primes and plays
    // the pre-listened tone.
    cue_callback(nullptr, reinterpret_cast<Uint8*>(ring_out.data()), int(ring_out.size() * 4));
    cue_callback(nullptr, reinterpret_cast<Uint8*>(ring_out.data()), int(ring_out.size() * 4));
    double l = 0, r = 0;
    for (int i = 0; i < kBlock; ++i) {
        l += double(ring_out[size_t(2 * i)]) * ring_out[size_t(2 * i)];
        r += double(ring_out[size_t(2 * i + 1)]) * ring_out[size_t(2 * i + 1)];
    }
    EXPECT_GT(std::sqrt(l / kBlock), 0.05);
    EXPECT_LT(std::sqrt(r / kBlock), 1e-4);
    // Primed at the target, then one block played.
    EXPECT_EQ(ring_written() - ring_read(), 1024u - kBlock);
    ring_reset();
}

TEST_F(LayoutTest, MainBlockLargerThanTheScratchIsMixedInPieces) {
    g_main_spec = SDL_AudioSpec{};
    g_main_spec.freq = 48000;
    g_main_spec.channels = 2;
    g_main_spec.samples = kBlock;
    size_main_scratch(kBlock);
    install_track(0, engine_fx::sine_track(48000, 2, 440, 0.5f));
    play(0, true);
    std::vector<float> buf(size_t(2 * 3 * kBlock), 7.0f);
    for (int b = 0; b < 4; ++b)
        main_callback(nullptr, reinterpret_cast<Uint8*>(buf.data()), int(buf.size() * 4));
    // Every frame written, the last piece too, with the tone playing.
    double e = 0;
    for (size_t i = 2 * 2 * kBlock; i < buf.size(); ++i) {
        ASSERT_LT(std::fabs(buf[i]), 1.0f);
        e += double(buf[i]) * buf[i];
    }
    EXPECT_GT(e, 1.0);
}

} // namespace
