// Test audio: generated PCM (sine, noise, kick drum pattern) and writers that
// store it as WAV, RF64, AIFF, AIFC, FLAC or MP3 through libsndfile (MP3 via
// its LAME encoder), plus a scratch folder that removes itself.
// Samples are interleaved floats in -1..1, `channels` per frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace audio_gen {

enum class Container { Wav, Rf64, Aiff, Flac, Mp3 };
enum class Encoding { Pcm16, Pcm24, Float }; // ignored for Mp3 (lossy) and Flac (16/24 only)

// Writes pcm (frames x channels interleaved) to path; false on any failure.
// Aiff with Float writes an AIFC file.
bool write(const std::string& path, Container c, const std::vector<float>& pcm, int channels,
           int rate, Encoding e = Encoding::Pcm16);

// Writes raw bytes (hand-made headers); false on failure.
bool write_bytes(const std::string& path, const std::string& bytes);
std::string read_bytes(const std::string& path);

// amp * sin(2 pi hz t), same on every channel.
std::vector<float> sine(int rate, int64_t frames, int channels, double hz, float amp);
// Uniform white noise in [-amp, amp], reproducible from seed.
std::vector<float> noise(int64_t frames, int channels, float amp, uint32_t seed);
// Kick drum hits (decaying 50-120 Hz sweep) at bpm, the first at first_beat
// seconds, same on every channel.
std::vector<float> kicks(int rate, int64_t frames, int channels, double bpm, double first_beat,
                         float amp);

// Little-endian field writers for hand-made headers.
void put_u16(std::string& s, uint32_t v);
void put_u32(std::string& s, uint32_t v);
void put_u64(std::string& s, uint64_t v);

// A fresh folder under $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
  public:
    explicit TempDir(const std::string& tag = "krvl");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

} // namespace audio_gen
