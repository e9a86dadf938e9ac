// Console output for the command-line tools, the usage and version texts and
// the self test. Writes straight to file descriptor 1, unbuffered.
// Thread safety: any thread; concurrent calls may interleave.
#pragma once

#include <string>

namespace con {

// Writes the text's bytes to standard output; nothing for an empty text.
void print(const std::string& text);

// Formats like printf, then writes as print(). Writes nothing when the
// result is empty or formatting fails.
void printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace con
