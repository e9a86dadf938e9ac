// The run's log: one text file in the configuration folder plus the last 500
// lines in memory. Lines logged before init() are kept and written into the
// file when it opens.
// Thread safety: every function may be called from any thread (one mutex);
// never from an audio callback, an analysis worker or a signal handler.
// Valid until the process ends, also from code running during exit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace logger {

// Opens folder + "/" + name + ".log" (truncated) and writes the held lines
// into it. Does nothing while a file is open. A failed open is silent.
void init(const std::string& folder, const std::string& name);

// Closes the file; later lines go to the memory tail only.
void shutdown();

// The log file's path ("" before the first init), also when the open failed.
std::string file_path();

// One line: "HH:MM:SS LEVEL message", LEVEL being "INFO ", "WARN " or "ERROR".
void info(const std::string& message);
void warn(const std::string& message);
void error(const std::string& message);

// Copies of the last min(count, held) lines, oldest first, without line ends.
std::vector<std::string> tail(uint64_t count);

} // namespace logger
