// Background analysis of the files the browser shows (length and BPM), with
// results kept in a sealed cache file ("library.dat" in the configuration
// folder) so unchanged files are not analysed again after a restart.
// Thread safety: init at start on the main thread; request, get, version and
// shutdown on the interface thread. The workers are the library's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace library {

// The cached facts of one audio file, keyed by its path.
struct Entry {
    int64_t size = 0;      // file size in bytes when analysed
    int64_t mtime = 0;     // modification time, whole seconds since 1970
    double duration = 0.0; // seconds; 0 when the file could not be loaded
    double bpm = 0.0;      // 0 when none was found or not loadable
};

// Answer of get().
struct Info {
    bool found = false; // a result, or a failed read in this run (0 and 0)
    double duration = 0.0;
    double bpm = 0.0;
};

// Loads the cache and starts the workers; later calls do nothing.
// is_playing (may be null) returns true while a deck plays; it is called with
// the library's lock held, so it must be quick and must not call the library.
void init(bool (*is_playing)());

// Replaces the work list: paths from index first on, then the ones before it,
// queued batch at a time (batch <= 0 counts as 1). Analyses of files no longer
// listed are cancelled. Nothing before init.
void request(const std::vector<std::string>& paths, size_t first, int32_t batch);

// The cached result for a path. A file without one whose read failed in this
// run answers found with 0 and 0, as one that cannot be decoded. Not found
// before init.
Info get(const std::string& path);

// Number of answers so far: results stored, and files first found unreadable
// (0 before init); poll for changes.
int32_t version();

// Writes the cache file when results are not saved yet.
void shutdown();

} // namespace library
