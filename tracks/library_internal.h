// Internals of the library shared by its source files and tests: the one
// library state and the cache-file operations.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tracks/library.h"
#include "tracks/track.h"

namespace library {

// The library's state, made once by init and never destroyed.
struct State {
    std::mutex lock; // guards every field below except version
    std::condition_variable wake;
    std::map<std::string, Entry> cache; // all known results, byte order of path
    // Files whose read failed in this run (no cache entry): shown as failures,
    // never written to the cache file, tried again at every request.
    std::set<std::string> unreadable;
    std::deque<std::string> queue;
    std::map<std::string, CancelFlag> in_progress;
    std::vector<std::string> pending;
    size_t next = 0;
    int32_t batch = 100;
    std::atomic<int32_t> version{0};
    bool dirty = false;
    int32_t unsaved = 0;
};

// A cache text and its place in the order in which cache texts were built
// (numbered under the state lock, so a higher number is newer content).
struct Snapshot {
    std::string text;
    uint64_t seq = 0;
};

// Cache file operations.
// file_path: config folder + "/library.dat".
std::string file_path();
// Text of the whole cache; clears dirty. Caller holds state.lock.
Snapshot snapshot_locked(State& state);
// Seals and writes the text to file_path() through a temporary file that is
// renamed over it only after write, flush and close succeeded. A snapshot
// older than one already written is skipped. True when the file now holds it
// (or a newer one). Takes the file lock; the state lock must not be held.
bool write_cache(const Snapshot& snap);
// Reads file_path() into state.cache. Before any worker exists, no lock.
void load_cache(State& state);

// The text form: one "size|mtime|duration|bpm|path\n" line per entry.
std::string cache_text(const std::map<std::string, Entry>& cache);
void parse_cache_text(const std::string& text, std::map<std::string, Entry>* cache);

// Workers (library_workers.cpp).
// Decoded size in bytes (16-bit stereo) of the length the file declares,
// -1 when its header cannot be read. Decides which files run together.
int64_t pcm_bytes(const std::string& path);

// Test hooks, set before init (the budget also later).
using Loader = bool (*)(const std::shared_ptr<Track>& track, const std::atomic<bool>* cancel,
                        bool analyse);
void set_loader_for_test(Loader loader);        // null: track::load_now
void set_workers_for_test(int32_t count);       // 0 or less: from the hardware
void set_memory_budget_for_test(int64_t bytes); // 0 or less: the default
uint64_t passes_for_test();                     // worker passes so far
size_t memory_waits_for_test();                 // loads waiting for their memory now

} // namespace library
