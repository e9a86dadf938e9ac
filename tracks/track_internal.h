// Internals of the track module shared by its own source files and tests:
// the title rule, the content sniffer, the decoder entry and the level sink.
#pragma once

#include <sndfile.h>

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
    int64_t offset = 0;     // where the stream starts (past a leading ID3v2 tag for FLAC)
    bool irregular = false; // the name opened, but holds no regular file (FIFO, device, folder)
};

// An audio file open for reading. It is opened without blocking and kept only
// when it is a regular file (a link to one is fine), so a FIFO or a device
// named like an audio file never stalls a loader. Closes itself.
struct InputFile {
    int fd = -1;
    int64_t size = 0;
    bool irregular = false; // set when open fails because of the file's kind
    bool denied = false;    // set when open fails for lack of permission

    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();
};

// True when path is open in *in; false when it cannot be opened or is not a
// regular file (then in->irregular or in->denied tells why). Any thread.
bool open_input(const std::string& path, InputFile* in);

// Recognises RIFF/RF64 WAVE, FORM AIFF/AIFC, fLaC, ID3v2 and an MPEG frame
// sync in the first bytes. Any thread. sniff_fd reads with pread and leaves
// the file position alone.
SniffResult sniff(const std::string& path);
SniffResult sniff_fd(int fd);

// The bytes [offset, offset + size) of an open file as libsndfile sees them,
// at a read position of our own, so a FLAC stream behind an ID3 tag starts at 0.
struct FileSpan {
    int fd = -1;
    int64_t offset = 0;
    int64_t size = 0;
    int64_t pos = 0;
};

// libsndfile's reader over a span; null when the library does not take the
// stream. The span must outlive the handle.
SNDFILE* open_span(FileSpan* span, SF_INFO* info);

// Decodes track->path into the Track's PCM, levels, loudness and peak.
// True when at least one frame was decoded; false with Track::error set on
// failure, or with no key when cancel became true. Loading thread only.
bool decode(Track& track, const std::atomic<bool>* cancel);

// Limits on what a stream may declare before anything is allocated.
inline constexpr int32_t kMinRate = 8000;
inline constexpr int32_t kMaxRate = 768000;      // every format
inline constexpr int kMaxChunkFloats = 8192 * 8; // chunks of wider streams get fewer frames
inline constexpr int64_t kMaxSeconds = 21600;    // six hours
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
