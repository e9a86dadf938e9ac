// Runs a program as a user would and captures what it prints.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
    int exit_code = -1;   // exit status, or -1 when the program did not exit normally
    int term_signal = 0;  // the signal that ended it, 0 when it exited
    std::string out;      // standard output
    std::string err;      // standard error
};

// Runs `program` with `args`; `env` entries ("NAME=value", or "NAME" alone to
// remove it) are applied on top of this process's environment.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {});

// This process's environment with `env` applied on top, as run_program hands
// it to the child. Build it before fork: afterwards only async-signal-safe
// calls are allowed.
std::vector<std::string> merged_environment(const std::vector<std::string>& env);

} // namespace testsupport
