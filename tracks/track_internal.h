// Internals of the track module shared by its own source files and tests:
// the title rule, the content sniffer, the decoder entry and the level sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tracks/track.h"

namespace track {

// Display title: the file name after the last '/', cut at its last '.' unless
// that dot is the name's first character.
std::string title_of(const std::string& path);

// Format found by looking at a file's first bytes; its name never matters.
enum class Format { None, WavFamily, Flac, Mp3 };

struct SniffResult {
    Format format = Format::None;
    int64_t offset = 0; // where the stream starts (past a leading ID3v2 tag for FLAC)
};

// Recognises RIFF/RF64 WAVE, FORM AIFF/AIFC, fLaC, ID3v2 and an MPEG frame
// sync in the first bytes. Any thread.
SniffResult sniff(const std::string& path);

// Decodes track->path into the Track's PCM, levels, loudness and peak.
// True when at least one frame was decoded; false with Track::error set on
// failure, or with no key when cancel became true. Loading thread only.
bool decode(Track& track, const std::atomic<bool>* cancel);

// Limits on what a stream may declare before anything is allocated.
inline constexpr int32_t kMinRate = 8000;
inline constexpr int32_t kMaxWavRate = 768000;
inline constexpr int64_t kMaxSeconds = 21600; // six hours
inline constexpr int kChunkFrames = 8192;

// Biquad section, transposed direct form II, coefficients over a0.
struct Biquad {
    double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double z1 = 0, z2 = 0;
};

// Target of the decoder: converts float chunks to 16-bit stereo PCM, builds
// the display levels and measures loudness and peak. One per decode.
class Sink {
  public:
    explicit Sink(Track* t) : track(t) {}

    // Sizes the Track's arrays from the declared count. May throw bad_alloc.
    void begin(int32_t channels, int32_t rate, int64_t frames);
    // count frames of interleaved floats, `channels` per frame: convert()
    // then measure(). Never allocates or throws.
    void push(const float* chunk, int64_t count);
    // The two halves of push(), which may run on two threads at once as long
    // as each half sees its frames in order. convert() folds up to count
    // frames to clamped stereo in left/right (count floats each), writes the
    // PCM, publishes frames_decoded and returns the frames kept. measure()
    // builds the levels and loudness of folded frames.
    int64_t convert(const float* chunk, int64_t count, float* left, float* right);
    void measure(const float* left, const float* right, int64_t n);
    // Publishes final length, loudness, peak and normalised levels.
    void finish();

    int64_t frames_written() const { return written; }

  private:
    void close_bin();
    void measure_slice(const float* left, const float* right, int64_t n);
    void filter_bands(const float* left, const float* right, int64_t n, float* band);
    void follow_bands(const float* left, const float* right, const float* band, int64_t from,
                      int64_t to);

    Track* track;
    int32_t channels = 2;
    int64_t written = 0;
    int64_t limit = 0; // declared frames; more are dropped
    Biquad lp1, hp1, lp2, hp2;
    float env_low = 0, env_mid = 0, env_high = 0;
    float decay_low = 0, decay_mid = 0, decay_high = 0;
    float bin_low = 0, bin_mid = 0, bin_high = 0, bin_peak = 0;
    int32_t bin_count = 0;
    int32_t bin_frames = 100;
    double energy = 0;
    int64_t block_count = 0;
    int64_t block_frames = 17640;
    std::vector<double> blocks;
    std::vector<float> peaks, lows, mids, highs;
    std::vector<float> left, right; // one slice of folded frames, reused
    std::vector<float> bands;       // the slice's band signals, four lanes per frame
};

} // namespace track
