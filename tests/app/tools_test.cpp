// The command-line tools, run on the built program with generated tracks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "app/selftest_internal.h"
#include "app/selftest_signals.h"
#include "support/run_program.h"

using testsupport::run_program;
namespace fs = std::filesystem;

namespace {

class ToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/krvl-tools-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string beat_file(const std::string& name, double bpm, double first, double secs,
                          unsigned seed) {
        const std::string p = dir_ + "/" + name;
        write_wav(p, make_beat(bpm, first, secs, 44100, seed, true), 44100);
        return p;
    }
    // The self test's kick (no hats) every 60 / bpm s from `first` on, each
    // moved by shift_ms(t) milliseconds, t being its place on the grid in
    // seconds; a faint noise floor. 44100 Hz.
    std::string shifted_kicks(const std::string& name, double bpm, double first, double secs,
                              const std::function<double(double)>& shift_ms) {
        const int rate = 44100;
        const auto frames = static_cast<size_t>(secs * rate);
        std::vector<double> mix(frames, 0.0);
        for (double t = first; t < secs; t += 60 / bpm) {
            const double at = t + shift_ms(t) / 1000;
            const auto s0 = static_cast<size_t>(std::ceil(at * rate));
            for (size_t i = s0; i < s0 + 11025 && i < frames; ++i) {
                const double x = static_cast<double>(i) / rate - at;
                mix[i] += 0.7 * std::exp(-14 * x) *
                          std::sin((90 * std::exp(-30 * x) + 50) * 2 * M_PI * x);
            }
        }
        std::vector<short> pcm(2 * frames);
        uint32_t seed = 1;
        for (size_t i = 0; i < frames; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const double noise = 0.01 * ((seed >> 8) / 8388608.0 - 1.0);
            pcm[2 * i] = pcm[2 * i + 1] = static_cast<short>(std::lround((mix[i] + noise) * 32000));
        }
        const std::string p = dir_ + "/" + name;
        write_wav(p, pcm, rate);
        return p;
    }
    std::string text_file(const std::string& name) {
        const std::string p = dir_ + "/" + name;
        std::ofstream(p) << "not audio at all\n";
        return p;
    }

    std::string dir_;
};

double number_after(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern)))
        return NAN;
    return std::stod(m[1].str());
}

} // namespace

TEST_F(ToolsTest, BpmReportsEveryFileAndFailsWhenOneDoesNotLoad) {
    const auto a = beat_file("a.wav", 128, 0.1, 20, 1);
    const auto bad = text_file("b.mp3");
    const auto c = beat_file("c.wav", 140, 0.2, 20, 2);
    auto r = run_program(KRVL_BINARY, {"--bpm", a, bad, c});
    EXPECT_EQ(r.exit_code, 1);
    std::vector<std::string> lines;
    std::stringstream ss(r.out);
    for (std::string l; std::getline(ss, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    const std::regex result(R"(^ +([0-9.]+) BPM  first beat +[0-9.]+ s  confidence [0-9.]+  )"
                            R"(\([0-9.]+ s for 20 s audio\)  (a|c)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, result)) << lines[0];
    EXPECT_NEAR(std::stod(m[1].str()), 128, 0.05);
    char expect[512];
    std::snprintf(expect, sizeof expect, "ERROR %-40s %s", bad.c_str(), "err.format");
    EXPECT_EQ(lines[1], expect);
    ASSERT_TRUE(std::regex_match(lines[2], m, result)) << lines[2];
    EXPECT_NEAR(std::stod(m[1].str()), 140, 0.05);

    // Short names are padded to 40 columns, long ones printed whole.
    auto missing = run_program(KRVL_BINARY, {"--bpm", "x.wav"});
    EXPECT_EQ(missing.out.substr(0, 50), "ERROR x.wav" + std::string(35, ' ') + " err");
}

TEST_F(ToolsTest, BpmDumpsMonoSamples) {
    // Two seconds of silence with a first frame of -3/0 and a second of 3/0.
    std::vector<short> pcm(2 * 88200, 0);
    pcm[0] = -3;
    pcm[2] = 3;
    const std::string path = dir_ + "/tiny.wav";
    write_wav(path, pcm, 44100);
    const std::string dump = dir_ + "/dump";
    fs::create_directory(dump);
    auto r = run_program(KRVL_BINARY, {"--bpm", path}, {"KRVL_PCM_DUMP=" + dump});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const std::string out = dump + "/tiny.wav.44100.s16";
    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(fs::file_size(out), 2u * 88200);
    std::ifstream in(out, std::ios::binary);
    short v[2];
    in.read(reinterpret_cast<char*>(v), sizeof v);
    EXPECT_EQ(v[0], -1);
    EXPECT_EQ(v[1], 1);
}

TEST_F(ToolsTest, KickCheckFindsTheKickOnEveryBeat) {
    const auto a = beat_file("kick.wav", 128, 0.3, 30, 5);
    const auto bad = text_file("noise.flac");
    auto r = run_program(KRVL_BINARY, {"--kickcheck", bad, a}, {"KRVL_KICK_HIST=1"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("SKIP " + bad + "\n"), std::string::npos) << r.out;
    // 62 offsets: one complete block of 32 for the drift line.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n  Verlauf: -?[0-9]+\n)"))) << r.out;
    // 128 BPM: 48 bins of 10 ms from -234 on, holding every offset once.
    std::smatch h;
    ASSERT_TRUE(std::regex_search(r.out, h, std::regex(R"(  Histogramm:(( -?[0-9]+:[0-9]+)+)\n)")))
        << r.out;
    std::stringstream bins(h[1].str());
    std::vector<int> labels;
    int counted = 0;
    for (std::string bin; bins >> bin;) {
        labels.push_back(std::stoi(bin.substr(0, bin.find(':'))));
        counted += std::stoi(bin.substr(bin.find(':') + 1));
    }
    ASSERT_EQ(labels.size(), 48u) << r.out;
    EXPECT_EQ(labels.front(), -234);
    EXPECT_EQ(labels[24], 5); // trunc(240 - 234.375)
    EXPECT_EQ(labels.back(), 235);
    const double beats = number_after(r.out, R"(Schlaege +([0-9]+))");
    const double with_kick = number_after(r.out, R"(mit Bassdrum +([0-9]+)%)");
    const double on_beat = number_after(r.out, R"(davon auf dem Schlag +([0-9]+)%)");
    const double median = number_after(r.out, R"(Median +([-+][0-9.]+) ms)");
    EXPECT_GE(beats, 60) << r.out; // 64 beats in 30 s, minus the first and the last
    EXPECT_GE(with_kick, 98) << r.out;
    EXPECT_GE(on_beat, 98) << r.out;
    EXPECT_LE(std::fabs(median), 5) << r.out;
    EXPECT_EQ(counted, std::lround(beats * with_kick / 100)) << r.out;
    EXPECT_NE(r.out.find("  kick\n"), std::string::npos) << r.out; // the title ends the line
}

TEST_F(ToolsTest, KickCheckMeasuresKicksMovedOffTheGrid) {
    // 120 BPM, 90 s: beats 33-64 come 100 ms late and beats 97-128 240 ms
    // early (half a beat off within 15 ms); the rest, which sets the grid,
    // is on it. The offsets are listed from beat 1, so offsets 32-63 and
    // 96-127 are the moved ones, each a whole block of the drift line.
    const auto a = shifted_kicks("moved.wav", 120, 0.1, 90, [](double t) {
        const long k = std::lround((t - 0.1) * 2);
        return k >= 33 && k <= 64 ? 100.0 : (k >= 97 && k <= 128 ? -240.0 : 0.0);
    });
    auto r = run_program(KRVL_BINARY, {"--kickcheck", a}, {"KRVL_KICK_HIST=1"});
    EXPECT_EQ(r.exit_code, 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(  Verlauf:(( -?[0-9]+)*)\n)"))) << r.out;
    std::stringstream drift(m[1].str());
    const double want[] = {0, 100, 0, -240, 0};
    int blocks = 0;
    for (double v; drift >> v; ++blocks) {
        ASSERT_LT(blocks, 5) << r.out;
        EXPECT_NEAR(v, want[blocks], 4) << "block " << blocks << ": " << r.out;
    }
    EXPECT_EQ(blocks, 5) << r.out; // 178 offsets
    // Each group of offsets lands in the 10 ms bins around its shift.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(  Histogramm:(( -?[0-9]+:[0-9]+)+)\n)")))
        << r.out;
    std::stringstream bins(m[1].str());
    int on_grid = 0, late = 0, early = 0, elsewhere = 0;
    for (std::string bin; bins >> bin;) {
        const int label = std::stoi(bin.substr(0, bin.find(':')));
        const int count = std::stoi(bin.substr(bin.find(':') + 1));
        (label >= -10 && label <= 0    ? on_grid
         : label >= 90 && label <= 100 ? late
         : label <= -240               ? early
                                       : elsewhere) += count;
    }
    EXPECT_EQ(late, 32) << r.out;
    EXPECT_EQ(early, 32) << r.out;
    EXPECT_EQ(elsewhere, 0) << r.out;
    EXPECT_NEAR(on_grid, 114, 2) << r.out;
    // 114 of 178 kicks on the beat, 32 half a beat off, 32 neither.
    EXPECT_NEAR(number_after(r.out, R"(Schlaege +([0-9]+))"), 178, 2) << r.out;
    EXPECT_EQ(number_after(r.out, R"(mit Bassdrum +([0-9]+)%)"), 100) << r.out;
    EXPECT_NEAR(number_after(r.out, R"(davon auf dem Schlag +([0-9]+)%)"), 64, 1) << r.out;
    EXPECT_NEAR(number_after(r.out, R"(Offbeat +([0-9]+)%)"), 18, 1) << r.out;
    EXPECT_LE(std::fabs(number_after(r.out, R"(Median +([-+][0-9.]+) ms)")), 4) << r.out;
}

TEST_F(ToolsTest, SyncTestHoldsTheFollowerOnTheLeadersBeat) {
    // Deck A starts at 45 s and, following B at 128/124 of its speed, plays
    // about 45-76 s of its track. There its kicks leave its grid (which the
    // rest of the track sets): 40 ms late for the first two 10 s windows,
    // then 60 ms early. Sync holds the grids together, so the grid phases
    // agree while bass and attacks show the kicks' offset.
    const auto a = shifted_kicks("a.wav", 124, 0.15, 150, [](double t) {
        return t >= 44 && t < 65.88 ? 40.0 : (t >= 65.88 && t < 77 ? -60.0 : 0.0);
    });
    const auto b = shifted_kicks("b.wav", 128, 0.35, 60, [](double) { return 0.0; });
    const std::string dump = dir_ + "/sync.f32";
    auto r = run_program(KRVL_BINARY, {"--synctest", a, b},
                         {"KRVL_SYNC_SECONDS=30", "KRVL_SYNC_DUMP=" + dump});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // 30 s: no warm-up, all 2812 blocks measured; three 10 s windows fit in
    // the measured audio and the 31 phase samples make three groups of ten.
    const std::regex line(
        R"(^Raster\[((?: -?[0-9]+){3}) \]  Bass\[((?: -?[0-9]+){3}) \]  )"
        R"(Ton\[((?: -?[0-9]+){3}) \]  +([-+][0-9.]+) ms \((-?[0-9.]+) Schlag\)  )"
        R"(A 12[34]\.[0-9]{3}\xE2\x86\x92128\.[0-9]{3}  B 128\.[0-9]{3} BPM  .*a\.wav \| .*b\.wav\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, line)) << r.out;
    // A lag is positive when deck A's kicks come first.
    const struct {
        const char* name;
        int group;
        double want[3];
        double tolerance;
    } lists[] = {
        {"Raster", 1, {0, 0, 0}, 2}, {"Bass", 2, {-40, -40, 60}, 5}, {"Ton", 3, {-40, -40, 60}, 5}};
    for (const auto& l : lists) {
        std::stringstream values(m[l.group].str());
        for (double want : l.want) {
            double v = NAN;
            values >> v;
            EXPECT_NEAR(v, want, l.tolerance) << l.name << ": " << r.out;
        }
    }
    const double overall = std::stod(m[4].str());
    EXPECT_NEAR(overall, -40, 5) << r.out;
    EXPECT_NEAR(std::stod(m[5].str()), overall / 468.75, 0.006) << r.out;
    // Two mono floats (deck A, deck B) per measured frame.
    ASSERT_TRUE(fs::exists(dump));
    EXPECT_EQ(fs::file_size(dump), 2812u * 512 * 2 * sizeof(float));

    // A length from the environment that is negative or not a number runs
    // nothing: empty lists, no figure, status 2.
    for (const char* secs : {"-5", "abc"}) {
        auto none = run_program(KRVL_BINARY, {"--synctest", a, b},
                                {std::string("KRVL_SYNC_SECONDS=") + secs});
        EXPECT_EQ(none.exit_code, 2) << secs;
        EXPECT_EQ(none.out.rfind("Raster[ ]  Bass[ ]  Ton[ ]  nichts gemessen  A ", 0), 0u)
            << secs << ": " << none.out;
    }

    auto skip =
        run_program(KRVL_BINARY, {"--synctest", a, text_file("x.aiff")}, {"KRVL_SYNC_SECONDS=30"});
    EXPECT_EQ(skip.exit_code, 2);
    EXPECT_EQ(skip.out.rfind("SKIP (kein Tempo)  ", 0), 0u) << skip.out;
}

TEST_F(ToolsTest, SelfTestVerdictCountsFailedChecksAndLeavesNothingBehind) {
    struct Case {
        const char* forced; // KRVL_SELFTEST_FAIL: the checks made to fail
        int exit_code;
        const char* verdict;
        const char* failed_line;
    };
    // A tempo-table line fails in the second run: it counts like any other.
    const Case cases[] = {
        {"", 0, "\nALLES IN ORDNUNG (0 Fehler)\n", nullptr},
        {"Tempo 95.50 erkannt als", 1, "\nFEHLGESCHLAGEN (1 Fehler)\n",
         "\nFEHLER Tempo 95.50 erkannt als "},
    };
    size_t healthy_ok = 0;
    for (const Case& c : cases) {
        const std::string tmp = dir_ + "/missing/tmp"; // does not exist yet
        auto r = run_program(KRVL_BINARY, {"--selftest"},
                             {"TMPDIR=" + tmp, std::string("KRVL_SELFTEST_FAIL=") + c.forced});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
        EXPECT_EQ(r.out.rfind("Korvelin Selbsttest\n", 0), 0u);
        // The verdict ends the output.
        ASSERT_GE(r.out.size(), std::strlen(c.verdict));
        EXPECT_EQ(r.out.substr(r.out.size() - std::strlen(c.verdict)), c.verdict) << r.out;
        size_t failed = 0;
        for (size_t at = r.out.find("\nFEHLER "); at != std::string::npos;
             at = r.out.find("\nFEHLER ", at + 1))
            ++failed;
        EXPECT_EQ(failed, c.failed_line ? 1u : 0u) << r.out;
        if (c.failed_line) {
            EXPECT_NE(r.out.find(c.failed_line), std::string::npos) << r.out;
        }
        // Every check still prints its line.
        size_t ok = 0;
        for (size_t at = r.out.find("\n  ok   "); at != std::string::npos;
             at = r.out.find("\n  ok   ", at + 1))
            ++ok;
        if (!c.failed_line)
            healthy_ok = ok;
        EXPECT_EQ(ok + failed, healthy_ok) << r.out;
        ASSERT_TRUE(fs::is_directory(tmp));
        EXPECT_TRUE(fs::is_empty(tmp));
        fs::remove_all(dir_ + "/missing");
    }
}

TEST_F(ToolsTest, SelfTestFolderIsFreshAndPrivate) {
    const std::string pid = std::to_string(static_cast<long>(getpid()));
    setenv("TMPDIR", "", 1);
    EXPECT_EQ(selftest_folder(), "/tmp/krvl-selftest-" + pid);
    setenv("TMPDIR", dir_.c_str(), 1);
    const std::string folder = selftest_folder();
    EXPECT_EQ(folder, dir_ + "/krvl-selftest-" + pid);
    unsetenv("TMPDIR");

    ASSERT_TRUE(make_selftest_folder(folder));
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(make_selftest_folder(folder)) << "an existing folder must be refused";
    rmdir(folder.c_str());
    ASSERT_EQ(symlink(dir_.c_str(), folder.c_str()), 0);
    EXPECT_FALSE(make_selftest_folder(folder)) << "a planted link must be refused";
}
