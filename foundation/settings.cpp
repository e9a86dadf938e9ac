// DESIGN: the settings file. Owns the text form of the Settings record (one
// "key=value" line per field group), its sealed storage in "settings.dat"
// with "settings.dat.bak", and the background saver thread.
//
// Threads: load, save and save_async come from the main thread; the saver
// thread (detached, started by the first save_async, never ends) calls the
// same writing code. Every save runs under one mutex; the saver's queue has
// its own mutex, never held together with the save mutex. All state the
// saver reads lives on the heap and is never destroyed, so a save still
// running while the process exits finds it intact.
//
// Sections:
//   [SECTION] Values       number formatting and parsing, text checks
//   [SECTION] Writer       record -> text
//   [SECTION] Reader       text -> record
//   [SECTION] Files        writing and reading the sealed file
//   [SECTION] Saver        the background saver and its pending copy
//   [SECTION] Interface
#include "foundation/settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/save_crypt.h"
#include "foundation/settings_internal.h"

namespace settings {
namespace {

// [SECTION] Values

constexpr size_t kMaxName = 512;
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxNumber = 32;
constexpr long long kMaxFileBytes = 32LL * 1024 * 1024;

// The C locale, made once and never freed: numbers in the file never depend
// on the user's locale, and detached threads may parse during exit.
locale_t c_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

bool plain_text(std::string_view v, size_t limit) {
    if (v.size() > limit)
        return false;
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

std::string plain_or(std::string_view v, size_t limit, const std::string& fallback) {
    return plain_text(v, limit) ? std::string(v) : fallback;
}

std::string path_or_empty(std::string_view v) {
    return plain_text(v, kMaxPath) ? std::string(v) : std::string();
}

bool valid_path(std::string_view v) {
    return !v.empty() && plain_text(v, kMaxPath);
}

// strtod in the C locale on a copy of the bytes. True when at least one
// character was consumed; *out is then the value (maybe not finite).
bool to_double(std::string_view v, double* out) {
    std::string copy(v);
    char* end = nullptr;
    double d = strtod_l(copy.c_str(), &end, c_locale());
    if (end == copy.c_str())
        return false;
    *out = d;
    return true;
}

// A number text: 1 to 32 bytes that convert to a finite double.
bool number_text(std::string_view v, double* out) {
    if (v.empty() || v.size() > kMaxNumber)
        return false;
    double d;
    if (!to_double(v, &d) || !std::isfinite(d))
        return false;
    *out = d;
    return true;
}

void put_real(std::string& out, double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 12);
    out.append(buf, r.ptr);
}

void put_int(std::string& out, long long v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// [SECTION] Writer

void line(std::string& out, const char* key, std::string_view value) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
}

void line_int(std::string& out, const char* key, long long v) {
    out += key;
    out += '=';
    put_int(out, v);
    out += '\n';
}

void line_real(std::string& out, const char* key, double v) {
    out += key;
    out += '=';
    put_real(out, v);
    out += '\n';
}

void line_flag(std::string& out, const char* key, bool v) {
    line(out, key, v ? "1" : "0");
}

void line_channel(std::string& out, const char* key, const Settings& s, int d) {
    out += key;
    out += '=';
    const double items[10] = {s.trim[d],
                              s.high[d],
                              s.mid[d],
                              s.low[d],
                              s.filter[d],
                              s.volume[d],
                              s.cue[d] ? 1.0 : 0.0,
                              s.tempo[d],
                              s.sync[d] ? 1.0 : 0.0,
                              s.balance[d]};
    for (int i = 0; i < 10; ++i) {
        if (i)
            out += ',';
        put_real(out, items[i]);
    }
    out += '\n';
}

// Writes the count line and at most `limit` entries whose key the reader
// accepts, numbered without gaps.
template <class Map, class Put>
void map_block(std::string& out, const char* count_key, const char* entry_key, const Map& map,
               size_t limit, Put put) {
    size_t n = 0;
    for (const auto& [path, value] : map) {
        (void)value;
        if (n == limit)
            break;
        if (valid_path(path))
            ++n;
    }
    line_int(out, count_key, static_cast<long long>(n));
    size_t i = 0;
    for (const auto& [path, value] : map) {
        if (i == n)
            break;
        if (!valid_path(path))
            continue;
        out += entry_key;
        put_int(out, static_cast<long long>(i));
        out += '=';
        put(value);
        out += '|';
        out += path;
        out += '\n';
        ++i;
    }
}

// [SECTION] Reader

using Lines = std::unordered_map<std::string_view, std::string_view>;

std::string_view value_of(const Lines& lines, std::string_view key) {
    auto it = lines.find(key);
    return it == lines.end() ? std::string_view() : it->second;
}

void read_kept_int(const Lines& l, const char* key, int lo, int hi, int32_t& field) {
    double d;
    if (!number_text(value_of(l, key), &d))
        return;
    float f = static_cast<float>(d);
    if (f >= static_cast<float>(lo) && f <= static_cast<float>(hi))
        field = static_cast<int32_t>(f);
}

void read_defaulted_int(const Lines& l, const char* key, int lo, int hi, int def, int32_t& field) {
    std::string_view v = value_of(l, key);
    if (v.empty())
        return;
    double d;
    float f = 0;
    bool ok = number_text(v, &d);
    if (ok)
        f = static_cast<float>(d);
    field = (ok && f >= static_cast<float>(lo) && f <= static_cast<float>(hi))
                ? static_cast<int32_t>(f)
                : def;
}

// Clamps a single-precision value; an infinite one (beyond float) gives lo.
float clamp_float(float f, float lo, float hi) {
    if (std::isinf(f))
        return lo;
    return std::clamp(f, lo, hi);
}

void read_clamped(const Lines& l, const char* key, float lo, float hi, float& field) {
    double d;
    if (!number_text(value_of(l, key), &d))
        return;
    field = clamp_float(static_cast<float>(d), lo, hi);
}

// Always stored: a missing or unreadable key gives 0; single precision only.
void read_position(const Lines& l, const char* key, double& field) {
    float v = 0;
    double d;
    if (number_text(value_of(l, key), &d))
        v = clamp_float(static_cast<float>(d), 0.f, 86400.f);
    field = v;
}

void read_flag(const Lines& l, const char* key, bool& field) {
    std::string_view v = value_of(l, key);
    if (v == "0")
        field = false;
    else if (v == "1")
        field = true;
}

void read_one(const Lines& l, const char* key, bool& field) {
    std::string_view v = value_of(l, key);
    if (!v.empty())
        field = v == "1";
}

size_t read_count(const Lines& l, const char* key, size_t hi) {
    double d;
    if (!number_text(value_of(l, key), &d))
        return 0;
    float f = static_cast<float>(d);
    if (!(f >= 0.f && f <= static_cast<float>(hi)))
        return 0;
    return static_cast<size_t>(f);
}

void read_channel(const Lines& l, const char* key, Settings& s, int d) {
    std::string_view v = value_of(l, key);
    if (v.empty())
        return;
    if (v.back() == ',')
        v.remove_suffix(1);
    double items[10];
    size_t n = 0;
    size_t at = 0;
    for (;;) {
        size_t comma = v.find(',', at);
        std::string_view item = v.substr(at, comma == std::string_view::npos ? v.npos : comma - at);
        if (n == 10 || !number_text(item, &items[n]))
            return;
        ++n;
        if (comma == std::string_view::npos)
            break;
        at = comma + 1;
    }
    if (n != 9 && n != 10)
        return;
    auto unit = [](double x) { return static_cast<float>(std::clamp(x, 0.0, 1.0)); };
    s.trim[d] = unit(items[0]);
    s.high[d] = unit(items[1]);
    s.mid[d] = unit(items[2]);
    s.low[d] = unit(items[3]);
    s.filter[d] = unit(items[4]);
    s.volume[d] = unit(items[5]);
    s.cue[d] = items[6] > 0.5;
    s.tempo[d] = std::clamp(items[7], -0.5, 0.5);
    s.sync[d] = items[8] > 0.5;
    s.balance[d] = n == 10 ? unit(items[9]) : 0.5f;
}

// One "start,end,loop" item of a pad list.
bool read_pad(std::string_view item, Settings::Pad& pad) {
    size_t c1 = item.find(',');
    if (c1 == std::string_view::npos)
        return false;
    size_t c2 = item.find(',', c1 + 1);
    if (c2 == std::string_view::npos)
        return false;
    size_t c3 = item.find(',', c2 + 1);
    std::string_view loop =
        item.substr(c2 + 1, c3 == std::string_view::npos ? item.npos : c3 - c2 - 1);
    double t[2];
    std::string_view f[2] = {item.substr(0, c1), item.substr(c1 + 1, c2 - c1 - 1)};
    for (int i = 0; i < 2; ++i) {
        if (!to_double(f[i], &t[i]) || !std::isfinite(t[i]) || t[i] < 0 || t[i] > 86400)
            return false;
    }
    pad.start = t[0];
    pad.end = t[1];
    pad.loop = loop == "1";
    return true;
}

void read_pad_entry(std::string_view v, Settings& s) {
    size_t bar = v.find('|');
    if (bar == std::string_view::npos)
        return;
    std::string path = path_or_empty(v.substr(bar + 1));
    if (path.empty())
        return;
    std::string_view list = v.substr(0, bar);
    Settings::Pads pads;
    size_t at = 0;
    for (int i = 0; i < 8; ++i) {
        if (at > list.size())
            return;
        size_t semi = list.find(';', at);
        std::string_view item =
            list.substr(at, semi == std::string_view::npos ? list.npos : semi - at);
        if (!read_pad(item, pads.pads[i]))
            return;
        at = semi == std::string_view::npos ? list.size() + 1 : semi + 1;
    }
    s.padsets[path] = pads;
}

void read_star_entry(std::string_view v, Settings& s) {
    if (v.size() < 3 || v[1] != '|' || v[0] < '1' || v[0] > '5')
        return;
    std::string path = path_or_empty(v.substr(2));
    if (!path.empty())
        s.starsets[path] = v[0] - '0';
}

void read_octave_entry(std::string_view v, Settings& s) {
    size_t bar = v.find('|');
    if (bar < 1 || bar > 3)
        return;
    int32_t corr = 0;
    double d;
    if (number_text(v.substr(0, bar), &d)) {
        float f = static_cast<float>(d);
        if (f >= -2.f && f <= 2.f)
            corr = static_cast<int32_t>(f);
    }
    std::string path = path_or_empty(v.substr(bar + 1));
    if (!path.empty() && corr != 0)
        s.octaves[path] = corr;
}

template <class Fn>
void read_entries(const Lines& l, const char* count_key, const char* entry_key, size_t hi, Fn fn) {
    size_t n = read_count(l, count_key, hi);
    std::string key;
    for (size_t i = 0; i < n; ++i) {
        key = entry_key;
        put_int(key, static_cast<long long>(i));
        std::string_view v = value_of(l, key);
        if (!v.empty())
            fn(v);
    }
}

// [SECTION] Files

// Held for the whole of every save; taken before the logger's mutex.
struct SaveState {
    std::mutex m;
    uint64_t written_seq = 0; // newest sequence number written; guarded by m
};

SaveState& g_save() {
    static SaveState* s = new SaveState;
    return *s;
}

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Writes the file; the caller holds the save mutex.
bool write_locked(const Settings& s) {
    std::string sealed = savecrypt::encrypt(serialize(s));
    std::string dir = paths::config_dir();
    std::string path = dir + "/settings.dat";
    // A name of its own per process: a second instance may save at the same
    // moment and must not write into our temporary file.
    std::string tmp = path + ".tmp-" + std::to_string(::getpid());
    std::string bak = path + ".bak";

    bool ok = false;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ok = write_all(fd, sealed);
        bool synced = ::fsync(fd) == 0;
        bool closed = ::close(fd) == 0;
        ok = ok && synced && closed;
    }
    if (!ok) {
        logger::error("Settings not writable: " + tmp);
        ::unlink(tmp.c_str());
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        ::rename(path.c_str(), bak.c_str());
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        logger::error("Settings could not be replaced");
        return false;
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// 0: read and parsed into *out; 1: missing, unopenable or empty;
// 2: too large, unreadable (also when it is no regular file) or not a valid
// sealed container.
int read_sealed(const std::string& path, Settings* out) {
    // Opened without blocking: a FIFO or device under this name must not
    // stall the start. Only a regular file (or a link to one) is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return 1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return 2;
    }
    if (st.st_size < 1) {
        ::close(fd);
        return 1;
    }
    if (st.st_size > kMaxFileBytes) {
        ::close(fd);
        return 2;
    }
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    bool failed = false;
    while (done < data.size()) {
        ssize_t r = ::read(fd, data.data() + done, data.size() - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            failed = true;
            break;
        }
        done += static_cast<size_t>(r);
    }
    ::close(fd);
    if (failed)
        return 2;
    std::string text;
    if (savecrypt::decrypt(data, &text) != 0)
        return 2;
    *out = Settings();
    deserialize(text, *out);
    return 0;
}

// Every process saves through a temporary file of its own name
// ("settings.dat.tmp-" + process id), so one killed during a save leaves its
// file behind and nobody would ever write that name again. Removed here when
// that process is gone and the file has not changed for a minute (a save
// takes milliseconds; the age also spares a live writer whose id we cannot
// see from here).
void remove_stale_temporaries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return;
    constexpr std::string_view kPrefix = "settings.dat.tmp-";
    const time_t now = std::time(nullptr);
    while (const dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name.substr(0, kPrefix.size()) != kPrefix)
            continue;
        std::string_view digits = name.substr(kPrefix.size());
        int pid = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() ||
            pid <= 0 || pid == ::getpid())
            continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || now - st.st_mtime < 60)
            continue;
        ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

// Renames a damaged file to path + ".manipuliert-" + seconds, with "-2",
// "-3", ... added when that name is taken: a second damaged file set aside
// within the same second must not replace the first. Returns the name tried
// last (the rename's result is not looked at, as before).
std::string set_aside(const std::string& path) {
    const std::string base =
        path + ".manipuliert-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    std::string aside = base;
    for (int n = 2; n < 1000; ++n) {
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without the no-replace rename: look first.
            struct stat st {};
            if (::lstat(aside.c_str(), &st) != 0 && errno == ENOENT) {
                ::rename(path.c_str(), aside.c_str());
                return aside;
            }
        } else if (errno != EEXIST) {
            return aside;
        }
        aside = base + "-" + std::to_string(n);
    }
    return aside;
}

// [SECTION] Saver

struct Queue {
    std::mutex m;
    std::condition_variable cv;      // a copy is pending
    std::condition_variable idle_cv; // nothing pending and nothing in progress
    std::unique_ptr<Settings> pending;
    uint64_t pending_seq = 0;
    uint64_t next_seq = 0; // numbers every save, synchronous or not
    bool busy = false;     // the saver holds a copy
    bool started = false;  // the saver thread exists
};

Queue& g_queue() {
    static Queue* q = new Queue;
    return *q;
}

std::once_flag g_saver_once;
std::atomic<void (*)()> g_saver_hook{nullptr};

void saver_main(Queue* q) {
    for (;;) {
        std::unique_ptr<Settings> copy;
        uint64_t seq;
        {
            std::unique_lock<std::mutex> lock(q->m);
            q->cv.wait(lock, [q] { return q->pending != nullptr; });
            copy = std::move(q->pending);
            seq = q->pending_seq;
            q->busy = true;
        }
        if (void (*hook)() = g_saver_hook.load())
            hook();
        {
            SaveState& st = g_save();
            std::lock_guard<std::mutex> lock(st.m);
            // A synchronous save of a newer state got in first: writing this
            // older copy now would undo it.
            if (seq > st.written_seq && write_locked(*copy))
                st.written_seq = seq;
        }
        copy.reset();
        {
            std::lock_guard<std::mutex> lock(q->m);
            q->busy = false;
        }
        q->idle_cv.notify_all();
    }
}

} // namespace

// [SECTION] Interface

std::string serialize(const Settings& s) {
    std::string out;
    out.reserve(4096 + 64 * (s.padsets.size() * 4 + s.starsets.size() + s.octaves.size()));
    line(out, "language", plain_or(s.language, 8, ""));
    line(out, "theme", (s.theme == "dark" || s.theme == "light") ? s.theme : "");
    line_int(out, "win_x", s.win_x);
    line_int(out, "win_y", s.win_y);
    line_int(out, "win_w", s.win_w);
    line_int(out, "win_h", s.win_h);
    line_flag(out, "win_max", s.win_max);
    line(out, "main_dev", plain_or(s.main_dev, kMaxName, ""));
    line_int(out, "cue_mode", s.cue_mode);
    line(out, "cue_dev", plain_or(s.cue_dev, kMaxName, ""));
    line(out, "dir_a", path_or_empty(s.dir_a));
    line(out, "dir_b", path_or_empty(s.dir_b));
    line(out, "sel_a", path_or_empty(s.sel_a));
    line(out, "sel_b", path_or_empty(s.sel_b));
    line_real(out, "scroll_a", s.scroll_a);
    line_real(out, "scroll_b", s.scroll_b);
    line(out, "track_a", path_or_empty(s.track_a));
    line(out, "track_b", path_or_empty(s.track_b));
    line_real(out, "cue_a", s.cue_a);
    line_real(out, "cue_b", s.cue_b);
    line_real(out, "pos_a", s.pos_a);
    line_real(out, "pos_b", s.pos_b);
    line_real(out, "xfader", s.xfader);
    line_channel(out, "ch_a", s, 0);
    line_channel(out, "ch_b", s, 1);
    line_int(out, "pitch_a", s.pitch_a);
    line_int(out, "pitch_b", s.pitch_b);
    line_int(out, "xcurve", s.xcurve);
    line_int(out, "bpm_range", s.bpm_range);
    line_flag(out, "auto_gain", s.auto_gain);
    line_int(out, "end_warn", s.end_warn);
    line_real(out, "master", s.master);
    line_real(out, "phones", s.phones);
    line_real(out, "cue_mix", s.cue_mix);
    line_real(out, "zoom_a", s.zoom_a);
    line_real(out, "zoom_b", s.zoom_b);
    line_real(out, "zoom_def", s.zoom_def);
    map_block(out, "padsets", "pad", s.padsets, kMaxPadsets, [&out](const Settings::Pads& p) {
        for (int i = 0; i < 8; ++i) {
            if (i)
                out += ';';
            put_real(out, p.pads[i].start);
            out += ',';
            put_real(out, p.pads[i].end);
            out += p.pads[i].loop ? ",1" : ",0";
        }
    });
    for (int i = 0; i < 16; ++i) {
        if (!valid_path(s.shots[i]))
            continue;
        std::string key = "shot" + std::to_string(i);
        line(out, key.c_str(), s.shots[i]);
    }
    line_flag(out, "split_ears", s.split_ears);
    line_real(out, "split_mix", s.split_mix);
    line_flag(out, "demo_seen", s.demo_seen);
    line_int(out, "max_files", s.max_files);
    line_int(out, "scan_batch", s.scan_batch);
    line(out, "lamp", std::string(s.lamp[0] ? "1" : "0") + "," + (s.lamp[1] ? "1" : "0"));
    for (int d = 0; d < 2; ++d) {
        std::string v;
        put_int(v, s.sort[d]);
        v += s.sort_desc[d] ? ",1" : ",0";
        line(out, d == 0 ? "sort_a" : "sort_b", v);
    }
    map_block(out, "starsets", "star", s.starsets, kMaxStarsets,
              [&out](int32_t r) { put_int(out, r); });
    map_block(out, "octaves", "oct", s.octaves, kMaxOctaves,
              [&out](int32_t c) { put_int(out, c); });
    return out;
}

void deserialize(const std::string& text, Settings& s) {
    Lines l;
    std::string_view all(text);
    size_t at = 0;
    while (at < all.size()) {
        size_t nl = all.find('\n', at);
        std::string_view ln = all.substr(at, nl == std::string_view::npos ? all.npos : nl - at);
        size_t eq = ln.find('=');
        if (eq != std::string_view::npos)
            l[ln.substr(0, eq)] = ln.substr(eq + 1);
        if (nl == std::string_view::npos)
            break;
        at = nl + 1;
    }

    s.language = plain_or(value_of(l, "language"), 8, s.language);
    std::string_view theme = value_of(l, "theme");
    if (theme == "light" || theme == "dark")
        s.theme = std::string(theme);
    read_kept_int(l, "win_x", -100000, 100000, s.win_x);
    read_kept_int(l, "win_y", -100000, 100000, s.win_y);
    read_kept_int(l, "win_w", -100000, 100000, s.win_w);
    read_kept_int(l, "win_h", -100000, 100000, s.win_h);
    read_flag(l, "win_max", s.win_max);
    s.main_dev = plain_or(value_of(l, "main_dev"), kMaxName, "");
    read_kept_int(l, "cue_mode", 0, 3, s.cue_mode);
    s.cue_dev = plain_or(value_of(l, "cue_dev"), kMaxName, "");
    s.dir_a = path_or_empty(value_of(l, "dir_a"));
    s.dir_b = path_or_empty(value_of(l, "dir_b"));
    s.sel_a = path_or_empty(value_of(l, "sel_a"));
    s.sel_b = path_or_empty(value_of(l, "sel_b"));
    read_clamped(l, "scroll_a", 0.f, 1000000.f, s.scroll_a);
    read_clamped(l, "scroll_b", 0.f, 1000000.f, s.scroll_b);
    s.track_a = path_or_empty(value_of(l, "track_a"));
    s.track_b = path_or_empty(value_of(l, "track_b"));
    read_position(l, "cue_a", s.cue_a);
    read_position(l, "cue_b", s.cue_b);
    read_position(l, "pos_a", s.pos_a);
    read_position(l, "pos_b", s.pos_b);
    read_clamped(l, "xfader", 0.f, 1.f, s.xfader);
    read_channel(l, "ch_a", s, 0);
    read_channel(l, "ch_b", s, 1);
    read_kept_int(l, "pitch_a", 0, 2, s.pitch_a);
    read_kept_int(l, "pitch_b", 0, 2, s.pitch_b);
    read_kept_int(l, "xcurve", 0, 1, s.xcurve);
    read_kept_int(l, "bpm_range", 0, 2, s.bpm_range);
    read_flag(l, "auto_gain", s.auto_gain);
    read_kept_int(l, "end_warn", 0, 600, s.end_warn);
    read_clamped(l, "master", 0.f, 1.f, s.master);
    read_clamped(l, "phones", 0.f, 1.f, s.phones);
    read_clamped(l, "cue_mix", 0.f, 1.f, s.cue_mix);
    read_clamped(l, "zoom_a", 1.f, 64.f, s.zoom_a);
    read_clamped(l, "zoom_b", 1.f, 64.f, s.zoom_b);
    read_clamped(l, "zoom_def", 1.f, 64.f, s.zoom_def);
    read_entries(l, "padsets", "pad", kMaxPadsets,
                 [&s](std::string_view v) { read_pad_entry(v, s); });
    for (int i = 0; i < 16; ++i)
        s.shots[i] = path_or_empty(value_of(l, "shot" + std::to_string(i)));
    read_one(l, "split_ears", s.split_ears);
    std::string_view mix = value_of(l, "split_mix");
    if (!mix.empty()) {
        std::string copy(mix);
        char* end = nullptr;
        float f = strtof_l(copy.c_str(), &end, c_locale());
        if (end != copy.c_str() && f >= 0.f && f <= 1.f)
            s.split_mix = f;
    }
    read_one(l, "demo_seen", s.demo_seen);
    read_defaulted_int(l, "max_files", 0, 1000000, 5000, s.max_files);
    read_defaulted_int(l, "scan_batch", 10, 100000, 100, s.scan_batch);
    std::string_view lamp = value_of(l, "lamp");
    if (lamp.size() == 3 && lamp[1] == ',') {
        s.lamp[0] = lamp[0] == '1';
        s.lamp[1] = lamp[2] == '1';
    }
    for (int d = 0; d < 2; ++d) {
        std::string_view v = value_of(l, d == 0 ? "sort_a" : "sort_b");
        if (v.size() == 3 && v[1] == ',' && v[0] >= '0' && v[0] <= '3' &&
            (v[2] == '0' || v[2] == '1')) {
            s.sort[d] = v[0] - '0';
            s.sort_desc[d] = v[2] == '1';
        }
    }
    read_entries(l, "starsets", "star", kMaxStarsets,
                 [&s](std::string_view v) { read_star_entry(v, s); });
    read_entries(l, "octaves", "oct", kMaxOctaves,
                 [&s](std::string_view v) { read_octave_entry(v, s); });
}

void set_saver_hook_for_test(void (*hook)()) {
    g_saver_hook.store(hook);
}

void wait_saver_idle() {
    Queue& q = g_queue();
    std::unique_lock<std::mutex> lock(q.m);
    q.idle_cv.wait(lock, [&q] { return !q.started || (!q.pending && !q.busy); });
}

std::string file_path() {
    return paths::config_dir() + "/settings.dat";
}

bool save(const Settings& s) {
    uint64_t seq;
    {
        // This state is newer than any copy still waiting for the saver.
        Queue& q = g_queue();
        std::lock_guard<std::mutex> lock(q.m);
        q.pending.reset();
        seq = ++q.next_seq;
    }
    g_queue().idle_cv.notify_all();
    SaveState& st = g_save();
    std::lock_guard<std::mutex> lock(st.m);
    bool ok = write_locked(s);
    if (ok)
        st.written_seq = std::max(st.written_seq, seq);
    return ok;
}

void save_async(const Settings& s) {
    Queue& q = g_queue();
    std::call_once(g_saver_once, [&q] {
        std::thread(saver_main, &q).detach();
        std::lock_guard<std::mutex> lock(q.m);
        q.started = true;
    });
    {
        std::lock_guard<std::mutex> lock(q.m);
        q.pending = std::make_unique<Settings>(s);
        q.pending_seq = ++q.next_seq;
    }
    q.cv.notify_one();
}

Settings load() {
    std::string path = file_path();
    remove_stale_temporaries(paths::config_dir());
    Settings s;
    int rc = read_sealed(path, &s);
    if (rc == 0)
        return s;
    if (rc == 2) {
        std::string aside = set_aside(path);
        logger::warn("Settings damaged - moved aside as " + aside);
    }
    Settings b;
    if (read_sealed(path + ".bak", &b) == 0) {
        logger::warn("Settings loaded from the backup");
        return b;
    }
    return Settings();
}

} // namespace settings
