// The entry point's option rules, run on the built program.
#include <gtest/gtest.h>

#include "support/run_program.h"

using testsupport::run_program;

namespace {

// Compared byte for byte with the program's whole output. The three hex bytes are the UTF-8 form
// of the long dash; the space after them also ends the last escape, which would otherwise take in
// a following hex digit such as the D of "DJ".
const char* const kUsage =
    "Korvelin \xE2\x80\x94 DJ mixer\n"
    "\n"
    "  korvelin [file]                 start (optionally load a file into deck A)\n"
    "  --bpm <file> [...]             detect tempo and beat grid\n"
    "  --selftest                     self test (no window)\n"
    "  --version, --help\n";

// One run: the arguments, then the exit code and complete standard output they must give. Standard
// error has no field because every row expects it empty.
struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
};

} // namespace

TEST(CommandLine, OptionRulesAndExactOutput) {
    const std::string unknown = std::string("Unknown option: ");
    // In the two err.format rows the name is padded to 40 columns: "--frobnicate" has 12
    // characters and gets 28 spaces, "/nonexistent/a.wav" has 18 and gets 22.
    const Case cases[] = {
        {{"--version"}, 0, "Korvelin 1.0.4 (Build 1106)\n"},
        {{"--bpm", "x.mp3", "--version"}, 0, "Korvelin 1.0.4 (Build 1106)\n"},
        {{"--help"}, 0, kUsage},
        {{"-h"}, 0, kUsage},
        {{"--bpm"}, 0, ""},
        {{"--frobnicate"}, 2, unknown + "--frobnicate\n\n" + kUsage},
        {{"--"}, 2, unknown + "--\n\n" + kUsage},
        {{"song.mp3", "--later"}, 2, unknown + "--later\n\n" + kUsage},
        {{"--synctest", "only.wav"}, 2, unknown + "--synctest\n\n" + kUsage},
        // "--synctest" with two files is matched before "--kickcheck".
        {{"--kickcheck", "--synctest", "/nonexistent/a.wav", "/nonexistent/b.wav"},
         2,
         "SKIP (kein Tempo)  /nonexistent/a.wav | /nonexistent/b.wav\n"},
        {{"--kickcheck", "/nonexistent/a.wav"}, 0, "SKIP /nonexistent/a.wav\n"},
        {{"--kickcheck"}, 0, ""},
        {{"--version", "--frobnicate"}, 0, "Korvelin 1.0.4 (Build 1106)\n"},
        {{"--frobnicate", "-h"}, 0, kUsage},
        // What follows a tool option is passed on as it is, dashes and all.
        {{"--bpm", "--frobnicate"},
         1,
         "ERROR --frobnicate" + std::string(28, ' ') + " err.format\n"},
        // Without a tool option the window opens: tests/app/e2e_*_test.cpp.
        {{"x.wav", "--bpm", "/nonexistent/a.wav"},
         1,
         "ERROR /nonexistent/a.wav" + std::string(22, ' ') + " err.format\n"},
    };
    for (const auto& c : cases) {
        auto r = run_program(KRVL_BINARY, c.args);
        // Only the first argument labels a failure, so rows that start alike share a label; an
        // empty list must not be indexed.
        std::string label = c.args.empty() ? "" : c.args[0];
        EXPECT_EQ(r.exit_code, c.exit_code) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, "") << label;
    }
}
