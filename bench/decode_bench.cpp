// Decoding benchmark: a 5-minute 44.1 kHz stereo track as WAV, FLAC and MP3,
// decoded into a Track with levels and loudness, against the decoding
// library's bare read loop and against `sox FILE -n` on the same file; and
// the level sink alone, fed from memory, which bounds a file that is cheaper
// to read than to measure. Prints seconds (best of several runs) and times
// real time.
//
// Usage: bench_decode [runs]   (default 3)
#include <fcntl.h>
#include <mpg123.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Benchmarks do not link the test-support library; compile its generators in.
#include "support/audio_gen.cpp"
#include "tracks/track.h"
#include "tracks/track_internal.h"

using namespace audio_gen;

namespace {

constexpr int kRate = 44100;
constexpr int64_t kFrames = int64_t(kRate) * 300;
constexpr double kSeconds = double(kFrames) / kRate;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Best wall time of fn over runs; a negative result means fn failed.
double best_of(int runs, const std::function<bool()>& fn) {
    double best = 1e30;
    for (int i = 0; i < runs; i++) {
        double t0 = now_s();
        if (!fn())
            return -1.0;
        best = std::min(best, now_s() - t0);
    }
    return best;
}

// Something like music: kicks, a bass line, hats (noise bursts) and a pad.
std::vector<float> make_track() {
    std::vector<float> mix = kicks(kRate, kFrames, 2, 126.0, 0.1, 0.6f);
    std::vector<float> hiss = noise(kFrames, 2, 1.0f, 7);
    double beat = 60.0 / 126.0 * kRate;
    for (int64_t i = 0; i < kFrames; i++) {
        double t = double(i) / kRate;
        double in_beat = std::fmod(double(i) + beat / 2, beat) / beat;
        float hat = in_beat < 0.05 ? 0.15f * float(1.0 - in_beat / 0.05) : 0.0f;
        float bass = 0.2f * float(std::sin(2 * M_PI * 55.0 * t));
        float pad_l =
            0.08f * float(std::sin(2 * M_PI * 440.0 * t) + std::sin(2 * M_PI * 554.4 * t));
        float pad_r =
            0.08f * float(std::sin(2 * M_PI * 659.3 * t) + std::sin(2 * M_PI * 440.0 * t));
        mix[size_t(2 * i)] += bass + pad_l + hat * hiss[size_t(2 * i)];
        mix[size_t(2 * i + 1)] += bass + pad_r + hat * hiss[size_t(2 * i + 1)];
    }
    return mix;
}

// The level sink alone on one thread: PCM, levels and loudness of samples
// already in memory, in decoder-sized chunks.
bool sink_only(const std::vector<float>& pcm) {
    Track t;
    track::Sink sink(&t);
    int64_t frames = int64_t(pcm.size() / 2);
    sink.begin(2, kRate, frames);
    for (int64_t at = 0; at < frames; at += track::kChunkFrames)
        sink.push(pcm.data() + 2 * at, std::min<int64_t>(track::kChunkFrames, frames - at));
    sink.finish();
    return t.frames.load() == frames;
}

bool full_decode(const std::string& path) {
    Track t;
    t.path = path;
    return track::decode(t, nullptr) && t.frames.load() > kFrames - 4096;
}

// The decoding library's own loop, nothing else: float chunks of 8192 frames.
bool bare_sndfile(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return false;
    std::vector<float> chunk(size_t(info.channels) * 8192);
    int64_t total = 0;
    sf_count_t got;
    while ((got = sf_readf_float(f, chunk.data(), 8192)) > 0)
        total += got;
    sf_close(f);
    return total > 0;
}

bool bare_mpg123(const std::string& path) {
    mpg123_handle* mh = mpg123_new(nullptr, nullptr);
    if (!mh)
        return false;
    mpg123_param(mh, MPG123_FLAGS, MPG123_GAPLESS | MPG123_QUIET | MPG123_FORCE_FLOAT, 0.0);
    int64_t total = 0;
    if (mpg123_open(mh, path.c_str()) == MPG123_OK) {
        std::vector<float> chunk(2 * 8192);
        size_t done = 0;
        int rc;
        do {
            rc = mpg123_read(mh, reinterpret_cast<unsigned char*>(chunk.data()),
                             chunk.size() * sizeof(float), &done);
            total += int64_t(done);
        } while (rc == MPG123_OK || rc == MPG123_NEW_FORMAT);
        mpg123_close(mh);
    }
    mpg123_delete(mh);
    return total > 0;
}

// `sox FILE -n`: decode only, output discarded.
bool run_sox(const std::string& path) {
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // Exactly `sox FILE -n`; its progress text goes nowhere. (With -q this
        // sox returns without decoding.)
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0)
            dup2(null_fd, 2);
        execlp("sox", "sox", path.c_str(), "-n", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void print_cell(double s) {
    if (s < 0)
        std::printf(" %8s %8s |", "n/a", "");
    else
        std::printf(" %7.3fs %7.0fx |", s, kSeconds / s);
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    mpg123_init();
    TempDir dir("krvl-bench");
    std::printf("Generating a %.0f s %d Hz stereo track...\n", kSeconds, kRate);
    std::vector<float> pcm = make_track();
    struct Case {
        const char* name;
        Container container;
        std::string file;
        bool (*bare)(const std::string&);
    };
    Case cases[] = {
        {"WAV", Container::Wav, dir.file("t.wav"), bare_sndfile},
        {"FLAC", Container::Flac, dir.file("t.flac"), bare_sndfile},
        {"MP3", Container::Mp3, dir.file("t.mp3"), bare_mpg123},
    };
    for (Case& c : cases)
        if (!write(c.file, c.container, pcm, 2, kRate)) {
            std::fprintf(stderr, "cannot write %s\n", c.file.c_str());
            return 1;
        }
    std::printf("\nBest of %d runs; times real time of a %.0f s track.\n\n", runs, kSeconds);
    std::printf("level sink alone, from memory (one thread):");
    print_cell(best_of(runs, [&] { return sink_only(pcm); }));
    std::printf("\n\n");
    pcm.clear();
    pcm.shrink_to_fit();

    std::printf("%-5s | %-17s | %-17s | %-17s | %-9s | %-9s\n", "", "decode+levels", "bare decode",
                "sox FILE -n", "vs bare", "vs sox");
    for (Case& c : cases) {
        const std::string& f = c.file;
        c.bare(f); // warm the page cache
        double full = best_of(runs, [&] { return full_decode(f); });
        double bare = best_of(runs, [&] { return c.bare(f); });
        double sox = best_of(runs, [&] { return run_sox(f); });
        std::printf("%-5s |", c.name);
        print_cell(full);
        print_cell(bare);
        print_cell(sox);
        if (full > 0 && bare > 0)
            std::printf(" %8.2fx |", full / bare);
        else
            std::printf(" %9s |", "n/a");
        if (full > 0 && sox > 0)
            std::printf(" %8.2fx\n", full / sox);
        else
            std::printf(" %9s\n", "n/a");
    }
    return 0;
}
