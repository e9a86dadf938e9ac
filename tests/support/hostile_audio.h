// Crafted audio files as an attacker would make them: headers that claim
// hours, a thousand channels or impossible rates, sizes near 2^63, tags that
// point past the end, and names that hold no regular file (a FIFO, a device,
// a folder). Built by the test itself into a scratch folder, each with the
// result a load must give. Shared by the decoder and the tool tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostile_audio {

struct File {
    std::string what;  // what the row shows
    std::string path;  // in the folder given to make_files
    std::string error; // the key a load must give; empty: it loads
    int64_t frames;    // frames it decodes to when it loads, -1 when not pinned
};

// Writes every crafted file into folder (which must exist) and returns the
// rows in a fixed order. Empty when a file could not be made.
std::vector<File> make_files(const std::string& folder);

} // namespace hostile_audio
