// Tempo analysis of a 5-minute 44.1 kHz track: wall and CPU seconds of the
// whole chain (envelope, tempo, kick phase, attack grid) on one and on six
// worker threads, next to `aubio tempo` on the same file.
//
// The track (kicks, off-beat hats, a bass line and a chord, 126 BPM) is
// written as 16-bit WAV with libsndfile; "read + chain" adds reading that
// file back with libsndfile; "track::load_now" is the whole load the `--bpm`
// tool does (decoding with display levels and loudness, then the chain).
// Each figure is the median of five runs. Usage: bench_analysis_bench [runs]
#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "support/analysis_audio.h"
#include "tracks/analysis.h"
#include "tracks/analysis_internal.h"
#include "tracks/track.h"

// Builds one synthetic track, writes it to a temporary directory and times several ways of
// analysing it. For each thread setting, main runs the chain on samples in memory, the chain with
// file reading, and the full load, then times the chain's steps separately. measure supplies wall
// and CPU time for work inside this process, while run_aubio takes the child's usage from wait4.
// The thread settings are shared state in the analysis code, so they are set before each round and
// reset before aubio runs.
extern char** environ;

namespace {

constexpr int kRate = 44100;
constexpr double kSeconds = 300;
constexpr double kBpm = 126;

// CPU time is summed over threads, so with several workers it can exceed the wall time. A negative
// wall marks a run that failed.
struct Cost {
    double wall = 0, cpu = 0;
};

double cpu_seconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
}

// Steady clock, so adjustments of the system time cannot distort a duration; only differences
// between two calls mean anything.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<int16_t> make_track() {
    std::vector<int16_t> pcm = analysis_audio::kick_track(kRate, kSeconds, kBpm, 0.2, true, 11);
    // A bass line on the off-beats and a quiet chord, so the bands are not empty.
    const double beat = 60.0 / kBpm;
    // One note per bar of four beats, about 1.9 s at 126 BPM, starting over after four bars.
    const double notes[] = {55.0, 65.41, 73.42, 49.0};
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // Position within the beat, from 0 to 1. The ten added beats keep the fmod argument
        // positive for the first 0.2 s, where t - 0.2 is negative.
        const double in_beat = std::fmod(t - 0.2 + 10 * beat, beat) / beat;
        const int bar = static_cast<int>(t / (4 * beat)) % 4;
        double v = 0;
        // The bass starts halfway through the beat and decays in real seconds: 0.238 s later, at
        // the beat's end, its envelope is down to about 0.24.
        if (in_beat > 0.5)
            v += 0.15 * std::sin(2 * std::numbers::pi * notes[bar] * t) *
                 std::exp(-6 * (in_beat - 0.5) * beat);
        v += 0.03 * (std::sin(2 * std::numbers::pi * 220 * t) +
                     std::sin(2 * std::numbers::pi * 277.18 * t) +
                     std::sin(2 * std::numbers::pi * 329.63 * t));
        for (int c = 0; c < 2; ++c)
            pcm[2 * i + c] = analysis_audio::to_s16(pcm[2 * i + c] + v * 32000);
    }
    return pcm;
}

// Succeeds only if every frame was written and the close reported no error. The close comes first
// in the expression, so it also happens after a short write.
bool write_wav(const std::string& path, const std::vector<int16_t>& pcm) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return false;
    const sf_count_t frames = static_cast<sf_count_t>(pcm.size() / 2);
    const bool ok = sf_writef_short(f, pcm.data(), frames) == frames;
    return sf_close(f) == 0 && ok;
}

std::vector<int16_t> read_wav(const std::string& path) {
    // Zeroed because libsndfile expects format to be 0 when opening a file for reading.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f || info.channels != 2)
        return {};
    std::vector<int16_t> pcm(static_cast<size_t>(info.frames) * 2);
    const sf_count_t got = sf_readf_short(f, pcm.data(), info.frames);
    sf_close(f);
    // A short read keeps only the frames that really arrived, not a tail of zeros.
    pcm.resize(static_cast<size_t>(got) * 2);
    return pcm;
}

// Runs the analysis steps in order, each refining the one before. kick_phase works on a copy of
// the tempo, and its result is taken only when the phase is not negative; otherwise the envelope's
// tempo and first beat stand. attack_grid then adjusts both in place and is told which case
// applied. Without a tempo the later steps are skipped.
analysis::Tempo chain(const std::vector<int16_t>& pcm) {
    const int64_t frames = static_cast<int64_t>(pcm.size() / 2);
    const analysis::Envelope env =
        analysis::onset_envelope(pcm.data(), frames, kRate, nullptr, nullptr);
    analysis::Tempo t = analysis::tempo_from_envelope(env, nullptr);
    if (t.bpm > 0) {
        double b = t.bpm;
        const double phase = analysis::kick_phase(pcm.data(), frames, kRate, &b, nullptr);
        if (phase >= 0) {
            t.bpm = b;
            t.first_beat = phase;
        }
        analysis::attack_grid(pcm.data(), frames, kRate, &t.bpm, &t.first_beat, phase >= 0,
                              nullptr);
    }
    return t;
}

// Declared ahead because steps calls it before its definition.
template <class F> Cost measure(F&& f);

// Wall seconds of each step of one chain.
void steps(const std::vector<int16_t>& pcm, double out[4]) {
    const int64_t frames = static_cast<int64_t>(pcm.size() / 2);
    // These live outside the lambdas because each timed step needs the previous one's output.
    analysis::Envelope env;
    analysis::Tempo t;
    double b = 0, phase = -1;
    out[0] = measure([&] {
                 env = analysis::onset_envelope(pcm.data(), frames, kRate, nullptr, nullptr);
             }).wall;
    out[1] = measure([&] { t = analysis::tempo_from_envelope(env, nullptr); }).wall;
    b = t.bpm;
    out[2] =
        measure([&] { phase = analysis::kick_phase(pcm.data(), frames, kRate, &b, nullptr); }).wall;
    out[3] = measure([&] {
                 analysis::attack_grid(pcm.data(), frames, kRate, &b, &phase, phase >= 0, nullptr);
             }).wall;
}

// RUSAGE_SELF covers all threads of the process, so worker time is included, but not child
// processes. The clock is read inside the two getrusage calls to keep their cost out of the wall
// time.
template <class F> Cost measure(F&& f) {
    rusage a{}, b{};
    getrusage(RUSAGE_SELF, &a);
    const double t0 = now();
    f();
    const double t1 = now();
    getrusage(RUSAGE_SELF, &b);
    return {t1 - t0, cpu_seconds(b) - cpu_seconds(a)};
}

// Sorted by wall time only, so the CPU figure belongs to the same run and is not a median itself.
// An even count picks the slower of the middle two; v must not be empty.
Cost median(std::vector<Cost> v) {
    std::sort(v.begin(), v.end(), [](const Cost& x, const Cost& y) { return x.wall < y.wall; });
    return v[v.size() / 2];
}

// Runs `aubio tempo path` with its output to out_path; the child's own wall
// and CPU time. wall < 0 when it could not be run.
Cost run_aubio(const std::string& path, const std::string& out_path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"aubio", "tempo", path.c_str(), nullptr};
    pid_t pid = 0;
    const double t0 = now();
    const int rc =
        posix_spawnp(&pid, "aubio", &fa, nullptr, const_cast<char* const*>(argv), environ);
    // Released before rc is checked, so both outcomes free it.
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return {-1, -1};
    int status = 0;
    rusage ru{};
    // A missing program can show up as a spawn error or as a child exiting with 127; either way
    // the run counts as failed.
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {-1, -1};
    return {now() - t0, cpu_seconds(ru)};
}

std::string first_line(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return "";
    char buf[256] = {};
    if (!std::fgets(buf, sizeof buf, f))
        buf[0] = 0;
    std::fclose(f);
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

} // namespace

int main(int argc, char** argv) {
    // At least one run, since median indexes into the list; text that is not a number also ends up
    // as 1.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    char dir_template[] = "/tmp/krvl-bench-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string wav = std::string(dir) + "/track.wav";
    const std::string aubio_out = std::string(dir) + "/aubio.txt";
    {
        // Scoped so the generated samples, about 53 MB, are freed before anything is timed.
        const std::vector<int16_t> pcm = make_track();
        if (!write_wav(wav, pcm)) {
            std::fprintf(stderr, "cannot write %s\n", wav.c_str());
            return 1;
        }
    }
    std::printf("5-minute 44.1 kHz 16-bit stereo track, %.0f BPM; median of %d runs\n", kBpm, runs);
    std::printf("inner loops: %s build; hardware threads: %u\n",
                analysis::detail::active_kernels().name, std::thread::hardware_concurrency());
    std::printf("%-34s %9s %9s   %s\n", "", "wall s", "CPU s", "result");

    const std::vector<int16_t> pcm = read_wav(wav);
    double best_ours = 1e9;
    for (int threads : {1, 6}) {
        analysis::set_single_threaded(threads == 1);
        analysis::detail::set_thread_cap_for_tests(threads == 1 ? 0 : 6);
        analysis::Tempo t;
        std::vector<Cost> only, full;
        for (int r = 0; r < runs; ++r) {
            only.push_back(measure([&] { t = chain(pcm); }));
            full.push_back(measure([&] { t = chain(read_wav(wav)); }));
        }
        const Cost a = median(only), b = median(full);
        char label[64];
        std::snprintf(label, sizeof label, "chain, %d thread%s", threads, threads == 1 ? "" : "s");
        std::printf("%-34s %9.3f %9.3f   %.3f BPM, first beat %.3f s\n", label, a.wall, a.cpu,
                    t.bpm, t.first_beat);
        std::snprintf(label, sizeof label, "read + chain, %d thread%s", threads,
                      threads == 1 ? "" : "s");
        std::printf("%-34s %9.3f %9.3f\n", label, b.wall, b.cpu);
        std::vector<Cost> loads;
        double load_bpm = 0;
        for (int r = 0; r < runs; ++r) {
            // A fresh Track for each run, created outside the timed part.
            auto track = std::make_shared<Track>();
            track->path = wav;
            loads.push_back(measure([&] { track::load_now(track, nullptr, true); }));
            load_bpm = track->bpm.load();
        }
        const Cost l = median(loads);
        std::snprintf(label, sizeof label, "track::load_now, %d thread%s", threads,
                      threads == 1 ? "" : "s");
        std::printf("%-34s %9.3f %9.3f   %.3f BPM\n", label, l.wall, l.cpu, load_bpm);
        // Takes the slower of the two medians per thread count, then the smaller across counts:
        // 1.2 and 0.9 s, then 0.3 and 0.5 s, leave 0.5.
        best_ours = std::min(best_ours, std::max(b.wall, l.wall));
        double st[4];
        // A single run, not a median, so the four steps need not add up to the chain row above.
        steps(pcm, st);
        std::printf("  steps: envelope %.3f, tempo %.3f, kick phase %.3f, attack grid %.3f\n",
                    st[0], st[1], st[2], st[3]);
    }
    analysis::set_single_threaded(false);
    analysis::detail::set_thread_cap_for_tests(0);

    std::vector<Cost> au;
    for (int r = 0; r < runs; ++r) {
        const Cost c = run_aubio(wav, aubio_out);
        if (c.wall < 0) {
            // One failure discards the earlier runs too, so the aubio row appears only when all
            // runs succeeded.
            au.clear();
            break;
        }
        au.push_back(c);
    }
    if (au.empty()) {
        std::printf("%-34s (aubio not available)\n", "aubio tempo");
    } else {
        const Cost a = median(au);
        std::printf("%-34s %9.3f %9.3f   %s\n", "aubio tempo (whole program)", a.wall, a.cpu,
                    first_line(aubio_out).c_str());
        std::printf("aubio wall / our wall (slower of read + chain and load_now, best thread "
                    "count): %.1fx\n",
                    a.wall / best_ours);
    }
    // The files go first because rmdir removes only an empty directory.
    unlink(wav.c_str());
    unlink(aubio_out.c_str());
    rmdir(dir);
    return 0;
}
