// The command-line tools against hostile input, run on the built program:
// crafted files, names that try to forge output lines or reach the terminal,
// memory that runs out halfway through a run, and sync runs with nothing to
// measure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/selftest_signals.h"
#include "support/audio_gen.h"
#include "support/clean_text.h"
#include "support/hostile_audio.h"
#include "support/run_program.h"

using testsupport::run_program;
using testsupport::RunResult;
namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The program under a time limit: a hang shows as exit status 124.
RunResult run_tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    // The first argument is timeout's limit in seconds, the second the program it starts; the
    // caller's arguments follow and reach the tool unchanged.
    std::vector<std::string> all = {"120", KRVL_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("/usr/bin/timeout", all, env);
}

// A last line without a line feed still counts, and a final line feed adds no empty entry. A raw
// line feed printed from a file name would raise the count, which the tests' size checks catch.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Each test gets its own fixture object and so its own dir_. beat() puts a click track there,
// first kick at 0.2 s, and returns its path; the name may hold control bytes, since it goes into
// the file name as given.
class ToolHostile : public ::testing::Test {
  protected:
    std::string beat(const std::string& name, double bpm, double secs) {
        const std::string p = dir_.file(name);
        write_wav(p, make_beat(bpm, 0.2, secs, 44100, 5, true), 44100);
        return p;
    }
    audio_gen::TempDir dir_{"krvl-toolhostile"};
};

// Matches a --bpm result line from its start up to the two spaces before the title. Callers either
// append a plain title and $, or compare the end of the line as literal text when the title holds
// characters that mean something in a regex.
const char* const kResult =
    R"(^ *[0-9]+\.[0-9]{3} BPM  first beat +-?[0-9.]+ s  confidence [0-9.]+  )"
    R"(\([0-9.]+ s for [0-9]+ s audio\)  )";

} // namespace

TEST_F(ToolHostile, CraftedFilesGiveOneLineEachInBothTools) {
    std::vector<hostile_audio::File> files = hostile_audio::make_files(dir_.path());
    ASSERT_FALSE(files.empty());
    std::vector<std::string> args = {"--bpm"};
    for (const auto& f : files)
        args.push_back(f.path);
    RunResult bpm = run_tool(args);
    EXPECT_EQ(bpm.exit_code, 1) << bpm.err; // some fail; none crashes or hangs
    std::vector<std::string> got = lines_of(bpm.out);
    // This has to stop the test on a mismatch, because the loop below indexes got by file number.
    ASSERT_EQ(got.size(), files.size()) << bpm.out;
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        // An empty error marks a file that must still load and give a normal result line;
        // otherwise the line must match the expected error exactly.
        if (f.error.empty()) {
            std::string title = fs::path(f.path).stem().string();
            EXPECT_TRUE(std::regex_search(got[i], std::regex(std::string(kResult) + title + "$")))
                << f.what << ": " << got[i];
        } else {
            char want[512];
            // %-40s only pads: a path shorter than 40 characters is filled up with spaces, a
            // longer one is printed whole and followed by one space.
            std::snprintf(want, sizeof want, "ERROR %-40s %s", f.path.c_str(), f.error.c_str());
            EXPECT_EQ(got[i], want) << f.what;
        }
    }

    // Only the mode changes, so output line i still belongs to files[i]. Unlike --bpm, passing
    // files over leaves the exit status at 0.
    args[0] = "--kickcheck";
    RunResult kick = run_tool(args);
    EXPECT_EQ(kick.exit_code, 0) << kick.err;
    got = lines_of(kick.out);
    ASSERT_EQ(got.size(), files.size()) << kick.out;
    for (size_t i = 0; i < files.size(); ++i) {
        // Nothing here has a beat: every file is passed over by name.
        EXPECT_EQ(got[i], "SKIP " + files[i].path) << files[i].what;
    }
}

// The middle file's header claims six hours; under an address-space limit
// its arrays cannot be had. That file fails, the run goes on.
TEST_F(ToolHostile, RunningOutOfMemoryFailsOnlyThatFile) {
    if (kSanitized)
        GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
    // Called for what it writes: hours.flac, used below, is one of the files it puts into dir_.
    std::vector<hostile_audio::File> files = hostile_audio::make_files(dir_.path());
    ASSERT_FALSE(files.empty());
    const std::string a = beat("a.wav", 128, 12), c = beat("c.wav", 140, 12);
    const std::string hours = dir_.file("hours.flac");
    // 1536 << 20 is 1610612736 bytes, or 1.5 GiB. The good files stand on both sides of the large
    // one, so c's result shows that the run went on after the failure. This call bypasses run_tool
    // and has no time limit.
    RunResult r = run_program("/usr/bin/prlimit", {"--as=" + std::to_string(1536LL << 20),
                                                   KRVL_BINARY, "--bpm", a, hours, c});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    std::vector<std::string> got = lines_of(r.out);
    ASSERT_EQ(got.size(), 3u) << r.out;
    EXPECT_TRUE(std::regex_search(got[0], std::regex(std::string(kResult) + "a$"))) << got[0];
    char want[512];
    std::snprintf(want, sizeof want, "ERROR %-40s %s", hours.c_str(), "err.decode");
    EXPECT_EQ(got[1], want);
    EXPECT_TRUE(std::regex_search(got[2], std::regex(std::string(kResult) + "c$"))) << got[2];

    // Without the limit the same file loads what it holds.
    RunResult free_run = run_tool({"--bpm", hours});
    EXPECT_EQ(free_run.exit_code, 0) << free_run.out;
}

TEST_F(ToolHostile, NamesCannotForgeLinesOrReachTheTerminal) {
    // A line feed that would start a forged result line, and an escape
    // sequence that would clear the screen.
    const std::string evil = "evil\n 128.000 BPM  forged\x1b[2J";
    const std::string shown = "evil\\x0a 128.000 BPM  forged\\x1b[2J";
    const std::string audio = beat(evil + ".wav", 128, 20);
    const std::string broken = dir_.file(evil + ".mp3");
    // Contents that are no known audio format give err.format, unlike the err.decode of a file
    // that is recognised but cannot be decoded.
    ASSERT_TRUE(audio_gen::write_bytes(broken, "not audio"));
    const std::string plain = beat("plain \\ name.wav", 128, 20);

    RunResult bpm = run_tool({"--bpm", audio, broken, plain});
    std::vector<std::string> got = lines_of(bpm.out);
    ASSERT_EQ(got.size(), 3u) << bpm.out;
    EXPECT_EQ(bpm.out.find('\x1b'), std::string::npos);
    EXPECT_TRUE(std::regex_search(got[0], std::regex(std::string(kResult)))) << got[0];
    // Compared as text, not by regex, because shown holds backslashes and a bracket.
    EXPECT_EQ(got[0].substr(got[0].size() - shown.size()), shown);
    char want[512];
    // The expected path is built from the escaped name, so the padding to 40 also counts the
    // escaped length.
    std::snprintf(want, sizeof want, "ERROR %-40s %s", (dir_.path() + "/" + shown + ".mp3").c_str(),
                  "err.format");
    EXPECT_EQ(got[1], want);
    // Without a control byte a name prints as it is, backslash and all.
    EXPECT_EQ(got[2].substr(got[2].size() - 14), "  plain \\ name");

    RunResult kick = run_tool({"--kickcheck", audio, broken});
    got = lines_of(kick.out);
    ASSERT_EQ(got.size(), 2u) << kick.out;
    EXPECT_EQ(got[0].substr(got[0].size() - shown.size()), shown);
    EXPECT_EQ(got[1], "SKIP " + dir_.path() + "/" + shown + ".mp3");

    RunResult sync = run_tool({"--synctest", audio, broken}, {"KRVL_SYNC_SECONDS=1"});
    // The .mp3 has no tempo, so the pair is skipped as a whole: both paths share one line, and
    // status 2 says nothing was measured.
    EXPECT_EQ(sync.exit_code, 2);
    EXPECT_EQ(sync.out, "SKIP (kein Tempo)  " + dir_.path() + "/" + shown + ".wav | " +
                            dir_.path() + "/" + shown + ".mp3\n");
}

TEST_F(ToolHostile, DeleteIsEscapedLikeTheOtherControlBytes) {
    // DEL (0x7F) is the only control byte in these names: a check that looks
    // below 0x20 alone would let them through.
    struct Case {
        std::string name, shown;
    };
    // The second name is a lone DEL, so its whole title is the escape.
    const Case cases[] = {{"del\x7f", "del\\x7f"}, {"\x7f", "\\x7f"}};
    for (const Case& c : cases) {
        const std::string audio = beat(c.name + ".wav", 128, 10);
        const std::string broken = dir_.file(c.name + ".mp3");
        ASSERT_TRUE(audio_gen::write_bytes(broken, "not audio"));
        const std::string broken_shown = dir_.path() + "/" + c.shown + ".mp3";

        RunResult bpm = run_tool({"--bpm", audio, broken});
        EXPECT_EQ(bpm.out.find('\x7f'), std::string::npos) << c.shown;
        std::vector<std::string> got = lines_of(bpm.out);
        ASSERT_EQ(got.size(), 2u) << bpm.out;
        EXPECT_TRUE(std::regex_search(got[0], std::regex(std::string(kResult)))) << got[0];
        // The two extra characters are the spaces before the title; including them shows that
        // nothing else was printed in front of the name.
        EXPECT_EQ(got[0].substr(got[0].size() - c.shown.size() - 2), "  " + c.shown);
        char want[512];
        std::snprintf(want, sizeof want, "ERROR %-40s %s", broken_shown.c_str(), "err.format");
        EXPECT_EQ(got[1], want);

        RunResult kick = run_tool({"--kickcheck", broken});
        EXPECT_EQ(kick.out, "SKIP " + broken_shown + "\n");
    }
}

TEST_F(ToolHostile, C1ControlsAndBytesOutsideUtf8AreEscapedButUtf8NamesStay) {
    struct Case {
        std::string name, shown;
    };
    // A backslash in a name is doubled only when another byte of that name is escaped, as in the
    // back\slash case; the last case has nothing to escape and must come through unchanged. When
    // adding names, mind that a C++ \x escape swallows every hex digit after it, so a following
    // letter from a to f would become part of the byte.
    const Case cases[] = {
        {"csi\xc2\x9bK", "csi\\xc2\\x9bK"}, // C2 9B may act as ESC [
        {"bom\xff\xfe", "bom\\xff\\xfe"},
        {"lone\x9bx", "lone\\x9bx"},
        {"cut\xe2\x99", "cut\\xe2\\x99"},                   // the title ends inside the character
        {"back\\slash\xc0\xaf", "back\\\\slash\\xc0\\xaf"}, // overlong '/'
        {"caf\xc3\xa9 \xe9\x9f\xb3\xe6\xa5\xbd \xf0\x9f\x8e\xb5",
         "caf\xc3\xa9 \xe9\x9f\xb3\xe6\xa5\xbd \xf0\x9f\x8e\xb5"},
    };
    std::vector<std::string> audio, broken;
    for (const Case& c : cases) {
        audio.push_back(beat(c.name + ".wav", 128, 10));
        broken.push_back(dir_.file(c.name + ".mp3"));
        ASSERT_TRUE(audio_gen::write_bytes(broken.back(), "not audio"));
    }
    std::vector<std::string> args = {"--bpm"};
    // All audio files go first, then all broken ones, so with n cases line i is the audio of case
    // i and line n + i its broken file.
    args.insert(args.end(), audio.begin(), audio.end());
    args.insert(args.end(), broken.begin(), broken.end());
    RunResult bpm = run_tool(args);
    args[0] = "--kickcheck";
    RunResult kick = run_tool(args);
    // Both files are broken, so this run reaches only the skip line, with two escaped paths in it.
    RunResult sync = run_tool({"--synctest", broken[0], broken[1]}, {"KRVL_SYNC_SECONDS=1"});

    const size_t n = std::size(cases);
    for (const RunResult* r : {&bpm, &kick, &sync})
        for (const std::string& line : lines_of(r->out))
            EXPECT_TRUE(testsupport::clean_text(line));
    const std::vector<std::string> bpm_lines = lines_of(bpm.out), kick_lines = lines_of(kick.out);
    ASSERT_EQ(bpm_lines.size(), 2 * n) << bpm.out;
    ASSERT_EQ(kick_lines.size(), 2 * n) << kick.out;
    for (size_t i = 0; i < n; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.shown);
        const std::string broken_shown = dir_.path() + "/" + c.shown + ".mp3";
        const std::string& result = bpm_lines[i];
        EXPECT_TRUE(std::regex_search(result, std::regex(kResult))) << result;
        EXPECT_EQ(result.substr(result.size() - c.shown.size() - 2), "  " + c.shown);
        char want[512];
        std::snprintf(want, sizeof want, "ERROR %-40s %s", broken_shown.c_str(), "err.format");
        EXPECT_EQ(bpm_lines[n + i], want);

        const std::string& kick_result = kick_lines[i];
        // rfind with position 0 only looks at the start of the line: the audio must really have
        // been checked, not passed over.
        EXPECT_EQ(kick_result.rfind("SKIP ", 0), std::string::npos) << kick_result;
        EXPECT_EQ(kick_result.substr(kick_result.size() - c.shown.size() - 2), "  " + c.shown);
        EXPECT_EQ(kick_lines[n + i], "SKIP " + broken_shown);
    }
    EXPECT_EQ(sync.exit_code, 2);
    EXPECT_EQ(sync.out, "SKIP (kein Tempo)  " + dir_.path() + "/" + cases[0].shown + ".mp3 | " +
                            dir_.path() + "/" + cases[1].shown + ".mp3\n");
}

TEST_F(ToolHostile, SyncTestMeasuresOnlyWhileBothDecksPlay) {
    const std::string a = beat("a.wav", 124, 15), b = beat("b.wav", 128, 15);
    // Group 3 is the whole list of Ton lags and group 4 just its last entry; group 5 is the signed
    // figure in ms. Adding a group before these shifts the indexes used below.
    const std::regex measured(
        R"(^Raster\[( -?[0-9]+)* \]  Bass\[( -?[0-9]+)* \]  Ton\[(( -?[0-9]+)*) \]  +)"
        R"(([-+][0-9.]+) ms \(-?[0-9.]+ Schlag\)  A .* \| .*b\.wav\n$)");

    // No run at all: no figure, status 2.
    RunResult none = run_tool({"--synctest", a, b}, {"KRVL_SYNC_SECONDS=0"});
    EXPECT_EQ(none.exit_code, 2) << none.out;
    EXPECT_EQ(none.out.rfind("Raster[ ]  Bass[ ]  Ton[ ]  nichts gemessen  A ", 0), 0u) << none.out;

    // 30 s asked, but both decks start a third into 15 s tracks: they run
    // out after 10 s, so only one 10 s window of audio is measured, and its
    // lag is the locked one, not the search's edge found in silence.
    RunResult r = run_tool({"--synctest", a, b}, {"KRVL_SYNC_SECONDS=30"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, measured)) << r.out;
    // Group 3 is a list such as " 3 -2", so reading by whitespace gives one lag per measured
    // window, and an empty list gives none.
    std::istringstream in(m[3].str());
    std::vector<long> lags;
    for (long v; in >> v;)
        lags.push_back(v);
    ASSERT_EQ(lags.size(), 1u) << r.out;
    EXPECT_LE(std::labs(lags[0]), 10) << r.out;
    EXPECT_LE(std::fabs(std::stod(m[5].str())), 10.0) << r.out;
}

TEST_F(ToolHostile, EmptyPcmDumpFolderWritesNoDump) {
    // The dump this test looks for would land in the root folder, which other processes share; the
    // process id keeps its name apart from theirs.
    const std::string name = "krvl-dump-" + std::to_string(getpid()) + ".wav";
    const std::string a = beat(name, 128, 10);
    // An empty folder joined with "/" and the file name would give this path.
    const std::string root_dump = "/" + name + ".44100.s16";
    RunResult r = run_tool({"--bpm", a}, {"KRVL_PCM_DUMP="});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // A check that does not end the test, so the removal below still runs if the dump was written.
    EXPECT_FALSE(fs::exists(root_dump));
    fs::remove(root_dump);
}
