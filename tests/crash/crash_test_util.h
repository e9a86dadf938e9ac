// Small helpers shared by the crash-reporting tests: scratch folders, file
// reading and writing, waiting for a condition, and a log-callback recorder.
#pragma once

#include <sys/wait.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "crash/kvcrash.h"

namespace crashtest {

// Creates and removes scratch trees, fills them with files and scripts, runs code in forked
// children and records what the library hands to its callbacks. test_app connects LogRecorder and
// UriRecorder to the App value it returns. Both keep their lines in static lists behind a mutex,
// which outlive a single test, so a test that checks them should clear them first. The file
// helpers report no errors: a failed write or read shows up later as missing or empty content.
inline std::string make_temp_dir(const char* tag = "kvcrash") {
    std::string t = std::string("/tmp/") + tag + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer. On
    // failure the result is empty.
    char* d = mkdtemp(t.data());
    return d ? std::string(d) : std::string();
}

inline void remove_tree(const std::string& dir) {
    // Refuses an empty path and /tmp/ itself, which is exactly 5 characters long.
    if (dir.size() > 5 && dir.rfind("/tmp/", 0) == 0) {
        std::string cmd = "rm -rf '" + dir + "'";
        int r = std::system(cmd.c_str());
        (void)r;
    }
}

inline void mkdirs(const std::string& path) {
    // For /a/b this creates /a, then /a/b. Errors are ignored, since existing parents make mkdir
    // fail.
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0700);
}

inline void write_file(const std::string& path, const std::string& text) {
    size_t s = path.rfind('/');
    if (s != std::string::npos && s > 0)
        mkdirs(path.substr(0, s));
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

inline void write_script(const std::string& path, const std::string& text) {
    write_file(path, text);
    chmod(path.c_str(), 0755);
}

inline bool wait_for(const std::function<bool()>& cond, int ms = 5000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A last check after the final sleep; it also means cond runs at least once when ms is below
    // 10.
    return cond();
}

// Forks; the child runs fn and exits 0 if it returns. Returns the wait status.
template <class F> int in_child(F fn) {
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit none = {0, 0}; // the children die on purpose: no core files
        setrlimit(RLIMIT_CORE, &none);
        fn();
        // _exit skips the exit handlers and static destructors copied from the test program.
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
}

// The NUL-separated fields of an argument or environment dump.
inline std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    // Text after the last NUL is dropped.
    for (size_t z; (z = s.find('\0', at)) != std::string::npos; at = z + 1)
        out.push_back(s.substr(at, z - at));
    return out;
}

inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Overlapping matches count: aa occurs twice in aaa.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// Collects what the library logs through its callback.
struct LogRecorder {
    static std::mutex& m() {
        static std::mutex mm;
        return mm;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static void cb(const char* level, const char* message) {
        std::lock_guard<std::mutex> lock(m());
        lines().push_back(std::string(level) + " " + message);
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(m());
        lines().clear();
    }
    // Returns a copy and empties nothing. has and has_prefix search that copy without holding the
    // mutex, which take must be free to lock.
    static std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(m());
        return lines();
    }
    static bool has(const std::string& line) {
        for (const auto& l : take())
            if (l == line)
                return true;
        return false;
    }
    static bool has_prefix(const std::string& prefix) {
        for (const auto& l : take())
            if (l.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
};

// Records the addresses the library asks to open.
struct UriRecorder {
    static std::mutex& m() {
        static std::mutex mm;
        return mm;
    }
    static std::vector<std::string>& uris() {
        static std::vector<std::string> u;
        return u;
    }
    static void cb(const char* uri) {
        std::lock_guard<std::mutex> lock(m());
        uris().push_back(uri);
    }
    static std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(m());
        return uris();
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(m());
        uris().clear();
    }
};

inline kvcrash::App test_app() {
    kvcrash::App a;
    a.display_name = "Korvelin";
    a.version = "1.0.4";
    a.build = "1106";
    a.support_email = "support@korvelin.example.com";
    a.binary_name = "korvelin";
    a.log = LogRecorder::cb;
    a.open_uri = UriRecorder::cb;
    return a;
}

} // namespace crashtest
