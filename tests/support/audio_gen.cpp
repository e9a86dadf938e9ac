// DESIGN: generated test audio and its writers (libsndfile, LAME for MP3),
// shared by the tests of every subsystem. No state; any thread.
#include "support/audio_gen.h"

#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace audio_gen {

bool write(const std::string& path, Container c, const std::vector<float>& pcm, int channels,
           int rate, Encoding e) {
    // A buffer that does not hold whole frames is refused: 7 samples in 2 channels fail. An empty
    // buffer passes and asks for a file with zero frames.
    if (channels <= 0 || pcm.size() % size_t(channels) != 0)
        return false;
    int sub = e == Encoding::Pcm24   ? SF_FORMAT_PCM_24
              : e == Encoding::Float ? SF_FORMAT_FLOAT
                                     : SF_FORMAT_PCM_16;
    int fmt = 0;
    switch (c) {
    case Container::Wav:
        fmt = SF_FORMAT_WAV | sub;
        break;
    case Container::Rf64:
        fmt = SF_FORMAT_RF64 | sub;
        break;
    case Container::Aiff:
        fmt = SF_FORMAT_AIFF | sub;
        break;
    case Container::Flac:
        // Float has no FLAC counterpart here, so anything but Pcm24 is stored as 16 bit.
        fmt = SF_FORMAT_FLAC | (e == Encoding::Pcm24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
        break;
    case Container::Mp3:
        fmt = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
        break;
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = fmt;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return false;
    if (c == Container::Mp3) {
        // Constant 192 kbit/s keeps the codec error small and predictable.
        int mode = SF_BITRATE_MODE_CONSTANT;
        sf_command(f, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
        double level = 0.3;
        sf_command(f, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    }
    // libsndfile counts frames here, not samples: 96000 floats in stereo are 48000 frames.
    sf_count_t frames = sf_count_t(pcm.size() / size_t(channels));
    sf_count_t done = sf_writef_float(f, pcm.data(), frames);
    // Closing comes first in the expression, so the handle is released even after a short write.
    // Its result counts too, because the last data may only reach the disk on close.
    return sf_close(f) == 0 && done == frames;
}

bool write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    o.write(bytes.data(), std::streamsize(bytes.size()));
    // Closing flushes the buffer, so a late write error is still seen in the stream state; a
    // failed open shows up there as well.
    o.close();
    return bool(o);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_bytes(const std::string& path) {
    std::ifstream i(path, std::ios::binary);
    std::ostringstream s;
    s << i.rdbuf();
    return s.str();
}

std::vector<float> sine(int rate, int64_t frames, int channels, double hz, float amp) {
    std::vector<float> out(size_t(frames) * size_t(channels));
    for (int64_t i = 0; i < frames; i++) {
        // The angle comes from the frame number rather than a running sum, so no rounding error
        // builds up. At 48000 Hz, a 1000 Hz tone reaches amp at frame 12.
        float v = amp * float(std::sin(2.0 * M_PI * hz * double(i) / rate));
        for (int c = 0; c < channels; c++)
            out[size_t(i) * size_t(channels) + size_t(c)] = v;
    }
    return out;
}

std::vector<float> noise(int64_t frames, int channels, float amp, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amp, amp);
    std::vector<float> out(size_t(frames) * size_t(channels));
    // Each sample gets its own draw, so the channels differ from one another.
    for (float& v : out)
        v = d(rng);
    return out;
}

std::vector<float> kicks(int rate, int64_t frames, int channels, double bpm, double first_beat,
                         float amp) {
    std::vector<float> out(size_t(frames) * size_t(channels), 0.0f);
    double period = 60.0 / bpm * rate;
    int64_t len = int64_t(0.25 * rate);
    // The position stays fractional and is rounded per hit, so the beat does not drift: 130 bpm at
    // 44100 Hz is about 20353.85 frames. first_beat must not be negative.
    for (double at = first_beat * rate; at < double(frames); at += period) {
        int64_t start = int64_t(std::llround(at));
        double phase = 0.0;
        for (int64_t k = 0; k < len && start + k < frames; k++) {
            double t = double(k) / rate;
            double hz = 50.0 + 70.0 * std::exp(-t * 30.0);
            // With a falling frequency the phase has to be summed step by step; hz times t would
            // give a different sweep.
            phase += 2.0 * M_PI * hz / rate;
            float v = amp * float(std::exp(-t * 12.0) * std::sin(phase));
            // Hits are added, not assigned, because above 240 bpm the period is shorter than the
            // 250 ms hit and tails overlap.
            for (int c = 0; c < channels; c++)
                out[size_t(start + k) * size_t(channels) + size_t(c)] += v;
        }
    }
    return out;
}

// Bits above the low 16 are dropped; 0x1234 is stored as 34 12.
void put_u16(std::string& s, uint32_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char((v >> 8) & 0xFF));
}

void put_u32(std::string& s, uint32_t v) {
    put_u16(s, v & 0xFFFF);
    put_u16(s, v >> 16);
}

void put_u64(std::string& s, uint64_t v) {
    put_u32(s, uint32_t(v & 0xFFFFFFFFu));
    put_u32(s, uint32_t(v >> 32));
}

TempDir::TempDir(const std::string& tag) {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    // mkdtemp fills in the X's in place, so it needs a writable copy ending in a null byte. If it
    // fails, path_ stays empty.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()))
        path_ = buf.data();
}

TempDir::~TempDir() {
    if (path_.empty())
        return;
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace audio_gen
