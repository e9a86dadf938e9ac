// DESIGN: the run's log. Owns the log file and the 500-line memory tail.
// Every thread may log; one mutex serialises the lines and the file writes.
// The state is made on the heap during static initialisation and never
// destroyed, so detached threads and exit-time code can still log.
#include "foundation/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>

namespace logger {
namespace {

constexpr size_t kTailLines = 500;

struct State {
    std::mutex m;
    FILE* f = nullptr;            // the open log file, or none
    std::string path;             // "" until init
    std::deque<std::string> tail; // oldest first, at most kTailLines
};

// Made on first use (so logging from another file's static initialiser
// works) and never destroyed.
State& g_state() {
    static State* s = new State;
    return *s;
}

void put_line(FILE* f, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
}

void write(const char* level, const std::string& message) {
    State& g = g_state();
    std::lock_guard<std::mutex> lock(g.m);
    time_t now = std::time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", lt.tm_hour, lt.tm_min, lt.tm_sec);
    std::string line;
    line.reserve(16 + message.size());
    line += stamp;
    line += ' ';
    line += level;
    line += ' ';
    line += message;
    g.tail.push_back(line);
    if (g.tail.size() > kTailLines)
        g.tail.pop_front();
    if (g.f) {
        put_line(g.f, line);
        std::fflush(g.f);
    }
}

} // namespace

void init(const std::string& folder, const std::string& name) {
    State& g = g_state();
    std::lock_guard<std::mutex> lock(g.m);
    if (g.f)
        return;
    g.path = folder + "/" + name + ".log";
    // A planted symlink must not make us truncate someone else's file, and
    // the descriptor must not leak into programs we start.
    int fd = ::open(g.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    g.f = ::fdopen(fd, "w");
    if (!g.f) {
        ::close(fd);
        return;
    }
    for (const std::string& line : g.tail)
        put_line(g.f, line);
    std::fflush(g.f);
}

void shutdown() {
    State& g = g_state();
    std::lock_guard<std::mutex> lock(g.m);
    if (!g.f)
        return;
    std::fclose(g.f);
    g.f = nullptr;
}

std::string file_path() {
    State& g = g_state();
    std::lock_guard<std::mutex> lock(g.m);
    return g.path;
}

void info(const std::string& message) {
    write("INFO ", message);
}
void warn(const std::string& message) {
    write("WARN ", message);
}
void error(const std::string& message) {
    write("ERROR", message);
}

std::vector<std::string> tail(uint64_t count) {
    State& g = g_state();
    std::lock_guard<std::mutex> lock(g.m);
    uint64_t n = count < g.tail.size() ? count : g.tail.size();
    return std::vector<std::string>(g.tail.end() - static_cast<std::ptrdiff_t>(n), g.tail.end());
}

} // namespace logger
