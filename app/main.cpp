// DESIGN: the entry point. It looks at the arguments and runs one tool, or
// starts the interactive program. Rules are tried in a fixed order and the
// first that applies decides, so a later option never overrides an earlier one.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_sdl_internal.h"
#include "app/tools.h"
#include "crash/crash_handler.h"
#include "crash/product_info.h"
#include "foundation/con.h"

namespace {

bool has(const std::vector<std::string>& args, const char* what) {
    for (const auto& a : args)
        if (a == what)
            return true;
    return false;
}

std::vector<std::string> after(const std::vector<std::string>& args, const char* what) {
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i] == what)
            return {args.begin() + static_cast<long>(i) + 1, args.end()};
    return {};
}

// Length of the sync test run. The value comes from the environment, so it is
// bounded: a day at most, and nothing negative.
int sync_seconds() {
    const char* v = std::getenv("KRVL_SYNC_SECONDS");
    if (!v)
        return 70;
    // strtol saturates out-of-range values at LONG_MIN / LONG_MAX.
    const long n = std::strtol(v, nullptr, 10);
    if (n < 0)
        return 0;
    return n > 86400 ? 86400 : static_cast<int>(n);
}

} // namespace

void usage() {
    con::print("Korvelin \xE2\x80\x94 DJ mixer\n"
               "\n"
               "  korvelin [file]                 start (optionally load a file into deck A)\n"
               "  --bpm <file> [...]             detect tempo and beat grid\n"
               "  --selftest                     self test (no window)\n"
               "  --version, --help\n");
}

int main(int argc, char** argv) {
    // First of all, so that a crash inside a tool still leaves a report.
    crash_handler::install();
    std::vector<std::string> args(argv + 1, argv + argc);

    if (has(args, "--version")) {
        con::printf("Korvelin %s (Build %s)\n", product::kVersion, product::kBuild);
        return 0;
    }
    if (has(args, "--help") || has(args, "-h")) {
        usage();
        return 0;
    }
    if (has(args, "--selftest"))
        return selftest();
    if (args.empty())
        return shell::run_interactive(args);
    for (size_t i = 0; i + 2 < args.size(); ++i)
        if (args[i] == "--synctest")
            return cmd_synctest(args[i + 1], args[i + 2], sync_seconds());
    if (has(args, "--kickcheck"))
        return cmd_kickcheck(after(args, "--kickcheck"));
    if (has(args, "--bpm"))
        return cmd_bpm(after(args, "--bpm"));

    std::vector<std::string> files;
    for (const auto& a : args) {
        if (a.rfind("--", 0) == 0) {
            con::printf("Unknown option: %s\n\n", a.c_str());
            usage();
            return 2;
        }
        files.push_back(a);
    }
    return shell::run_interactive(files);
}
