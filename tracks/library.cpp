// DESIGN: the library of analysed files: the cache map of results (length and
// tempo per path, with the file's size and modification time) and its sealed
// cache file "library.dat" in the configuration folder.
// Threads: the cache text is built under the state lock by whoever saves;
// the file is written under g_file with the state lock released, so a slow
// disk never blocks access to the map. load_cache runs before any worker.
//
// Index:
//   [SECTION] Cache file
#include "tracks/library.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/save_crypt.h"
#include "tracks/library_internal.h"

namespace library {

// [SECTION] Cache file

namespace {

constexpr int64_t kMaxCacheBytes = 64 * 1024 * 1024;
constexpr size_t kMaxPathBytes = 4096;

// Made at start and never destroyed: workers may still write while the
// process exits.
std::mutex* const g_file = new std::mutex;
uint64_t g_written_seq = 0;              // newest snapshot on disk; under g_file
std::atomic<uint64_t> g_snapshot_seq{0}; // numbers cache texts as they are built

// Numbers in the file never depend on the user's locale.
double parse_double(const std::string& field) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return strtod_l(field.c_str(), nullptr, c_locale);
}

int64_t parse_int(const std::string& field) {
    return int64_t(std::strtoll(field.c_str(), nullptr, 10));
}

bool write_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += size_t(n);
    }
    return true;
}

} // namespace

std::string file_path() {
    return paths::config_dir() + "/library.dat";
}

std::string cache_text(const std::map<std::string, Entry>& cache) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    for (const auto& [path, e] : cache) {
        if (path.find_first_of("\r\n") != std::string::npos)
            continue; // would split into lines of its own
        out << e.size << '|' << e.mtime << '|' << e.duration << '|' << e.bpm << '|' << path << '\n';
    }
    return out.str();
}

void parse_cache_text(const std::string& text, std::map<std::string, Entry>* cache) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;

        std::string field[4];
        size_t at = 0;
        bool complete = true;
        for (std::string& f : field) {
            size_t bar = line.find('|', at);
            if (bar == std::string_view::npos) {
                complete = false;
                break;
            }
            f.assign(line.substr(at, bar - at));
            at = bar + 1;
        }
        if (!complete)
            continue;
        std::string path(line.substr(at)); // may itself contain '|'
        if (path.empty() || path.size() > kMaxPathBytes)
            continue;
        Entry e;
        e.size = parse_int(field[0]);
        e.mtime = parse_int(field[1]);
        e.duration = parse_double(field[2]);
        e.bpm = parse_double(field[3]);
        // Written as negated "in range" so that a NaN is dropped too.
        if (!(e.duration >= 0.0 && e.duration < 1000000.0) || !(e.bpm >= 0.0 && e.bpm < 400.0))
            continue;
        (*cache)[path] = e;
    }
}

Snapshot snapshot_locked(State& state) {
    Snapshot s;
    s.text = cache_text(state.cache);
    s.seq = ++g_snapshot_seq;
    state.dirty = false;
    return s;
}

bool write_cache(const Snapshot& snap) {
    std::lock_guard<std::mutex> lk(*g_file);
    // A slower writer holding an older text must not replace a newer file.
    if (snap.seq <= g_written_seq)
        return true;
    std::string sealed;
    try {
        sealed = savecrypt::encrypt(snap.text);
    } catch (const std::exception& e) {
        logger::warn(std::string("Library cache not saved: ") + e.what());
        return false;
    }
    std::string path = file_path();
    // Unique per process: two instances may share the configuration folder.
    std::string tmp = path + ".tmp." + std::to_string(long(getpid()));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        logger::warn("Library cache not saved: cannot create " + tmp + ": " + std::strerror(errno));
        return false;
    }
    bool ok = write_all(fd, sealed) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // Only a complete file may replace the old one.
    if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        logger::warn("Library cache not saved: " + path + ": " + std::strerror(err));
        return false;
    }
    g_written_seq = snap.seq;
    return true;
}

void load_cache(State& state) {
    std::string path = file_path();
    // Opened without blocking: a FIFO or device under this name must not
    // stall the start. Anything but a regular file is unreadable.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        logger::warn("Library cache unreadable - starting fresh");
        return;
    }
    // The size is checked before anything is read into memory.
    if (int64_t(st.st_size) > kMaxCacheBytes) {
        ::close(fd);
        logger::warn("Library cache too large (" + std::to_string(int64_t(st.st_size)) +
                     " bytes) - starting fresh");
        return;
    }
    std::string data(size_t(st.st_size), '\0');
    size_t done = 0;
    bool failed = false;
    while (done < data.size()) {
        ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failed = true;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    ::close(fd);
    data.resize(done); // a file that shrank meanwhile fails to unseal below
    std::string text;
    if (failed || savecrypt::decrypt(data, &text) != 0) {
        logger::warn("Library cache unreadable - starting fresh");
        return;
    }
    parse_cache_text(text, &state.cache);
}

} // namespace library
