// DESIGN: crash capture. Owns the fixed buffers the fatal-signal handler
// writes from (names, paths, context sections, captured environment), the
// handler itself and its alternate stack. Everything the handler needs is
// prepared before the crash, so it allocates nothing and makes only plain
// system calls (plus the C library's backtrace writer, warmed up at install).
// When something not ours holds the report's name the handler writes under
// a second name of ours; set_report_dir gives the newest report an earlier
// run left, under either name, the report's name.
// Threads: install/set_log_file/set_report_dir/set_header_package run on the
// main thread during start-up; set_context on any thread (one writer per
// slot); the handler on whichever thread crashed, only the first one writes.
//
// Sections: [SECTION] State, [SECTION] Handler, [SECTION] Interface
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "crash/kvcrash.h"
#include "crash/kvcrash_internal.h"

namespace {

// [SECTION] State

constexpr size_t kCtxSize = 2048;
constexpr size_t kTailSize = 2500;

char g_name[128];
char g_version[64];
char g_build[32];
char g_package[512];
char g_report[1024];
char g_report_alt[1100]; // another name of ours beside g_report (see open_report)
char g_default_report[1024];
char g_crash_log[1024];
char g_log[1024];
int64_t g_started;
char g_ctx[4][2][kCtxSize];
std::atomic<int32_t> g_ctx_live[4];
char g_tail[kTailSize + 1];

// getenv is not safe in a signal handler, so the values the report names are
// copied when the handler is installed.
char g_env_snap_rev[256];
char g_env_desktop[256];
char g_env_session[256];

// The handler runs on its own stack so that a stack overflow still reports.
alignas(16) char g_altstack[256 * 1024];

// 16 hex digits chosen at install: the unguessable part of the other name.
char g_alt_tag[17];

// Thread id of the thread writing the report; 0 while none.
std::atomic<long> g_writer{0};

constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGFPE, SIGBUS, SIGILL, SIGTRAP};

const char* const kTitle[4] = {
    "\n--- Graphics ---\n",
    "\n--- Audio ---\n",
    "\n--- System ---\n",
    "\n--- App state ---\n",
};

// clang-format off
const char* const kSignalName[8] = {
    "SIGILL (Illegal instruction)",                    // 4
    "SIGTRAP (Trap - usually a fatal GLib/GTK error)", // 5
    "SIGABRT (Abort)",                                 // 6
    "SIGBUS (Bus error)",                              // 7
    "SIGFPE (Floating point exception)",               // 8
    "unknown signal",                                  // 9
    "unknown signal",                                  // 10
    "SIGSEGV (Segmentation fault)",                    // 11
};
// clang-format on

void copy_in(char* dst, size_t cap, const char* src) {
    size_t n = src ? strlen(src) : 0;
    if (n > cap - 1)
        n = cap - 1;
    if (n)
        memcpy(dst, src, n);
    dst[n] = 0;
}

void copy_env(char* dst, size_t cap, const char* name) {
    copy_in(dst, cap, getenv(name));
}

// [SECTION] Handler

void put(int fd, const char* s) {
    size_t n = strlen(s);
    if (n) {
        ssize_t r = write(fd, s, n);
        (void)r; // a failed piece is not retried; the next one is still tried
    }
}

void put_num(int fd, long long v) {
    char b[24];
    int i = 24;
    bool neg = v < 0;
    unsigned long long u =
        neg ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        b[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (neg)
        b[--i] = '-';
    ssize_t r = write(fd, b + i, static_cast<size_t>(24 - i));
    (void)r;
}

int open_fresh(const char* path) {
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Opens the report without following a symlink: a new file is created
// exclusively (0600); an existing one is used only when it is a plain file
// of ours with a single name, then truncated. When anything else holds the
// name (a link, someone else's file, a second name of another file) the
// report goes to g_report_alt instead of being lost; the next start moves
// it to the report's name.
int open_report() {
    int fd = open_fresh(g_report);
    if (fd >= 0)
        return fd;
    if (errno == EEXIST) {
        fd = open(g_report, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() &&
                st.st_nlink == 1 && ftruncate(fd, 0) == 0)
                return fd;
            close(fd);
        }
    }
    return open_fresh(g_report_alt);
}

void write_log_tail(int fd) {
    if (!g_log[0])
        return;
    int lf = open(g_log, O_RDONLY | O_CLOEXEC);
    if (lf < 0)
        return;
    struct stat st;
    bool whole = fstat(lf, &st) != 0 || st.st_size <= static_cast<off_t>(kTailSize);
    off_t at = whole ? 0 : st.st_size - static_cast<off_t>(kTailSize);
    ssize_t got = pread(lf, g_tail, kTailSize, at);
    close(lf);
    if (got <= 0)
        return;
    g_tail[got] = 0;
    const char* text = g_tail;
    if (whole) {
        if (*text == '\n')
            ++text;
    } else {
        const char* nl = static_cast<const char*>(memchr(g_tail, '\n', static_cast<size_t>(got)));
        if (!nl)
            return;
        text = nl + 1;
    }
    put(fd, text);
}

void write_report(int fd, int sig) {
    put(fd, "=== ");
    put(fd, g_name);
    put(fd, " crash report ===\n");
    put(fd, "Version: ");
    put(fd, g_version);
    put(fd, " (Build ");
    put(fd, g_build);
    put(fd, ")\n");
    if (g_package[0]) {
        put(fd, "Package: ");
        put(fd, g_package);
        put(fd, "\n");
    }
    if (g_env_snap_rev[0]) {
        put(fd, "Snap revision: ");
        put(fd, g_env_snap_rev);
        put(fd, "\n");
    }
    put(fd, "Signal: ");
    put(fd, sig >= 4 && sig <= 11 ? kSignalName[sig - 4] : "unknown signal");
    put(fd, "\nTime (unix): ");
    put_num(fd, static_cast<long long>(time(nullptr)));
    put(fd, "\n");
    if (g_started) {
        put(fd, "Running for (s): ");
        put_num(fd, static_cast<long long>(time(nullptr) - g_started));
        put(fd, "\n");
    }
    struct utsname u;
    if (uname(&u) == 0) {
        put(fd, "System: ");
        put(fd, u.sysname);
        put(fd, " ");
        put(fd, u.release);
        put(fd, " ");
        put(fd, u.machine);
        put(fd, "\n");
    }
    if (g_env_desktop[0]) {
        put(fd, "Desktop: ");
        put(fd, g_env_desktop);
        put(fd, "\n");
    }
    if (g_env_session[0]) {
        put(fd, "Session: ");
        put(fd, g_env_session);
        put(fd, "\n");
    }
    put(fd, "\nBacktrace:\n");
    void* frames[48];
    int n = backtrace(frames, 48);
    if (n > 0)
        backtrace_symbols_fd(frames, n, fd);
    for (int i = 0; i < 4; ++i) {
        const char* t = g_ctx[i][g_ctx_live[i].load() & 1];
        if (t[0]) {
            put(fd, kTitle[i]);
            put(fd, t);
        }
    }
    put(fd, "\nLog (last lines before the crash):\n");
    write_log_tail(fd);
    put(fd, "\nLog file:\n  ");
    put(fd, g_log[0] ? g_log : "(unknown)");
    put(fd, "\n=== end of report ===\n");
}

void reset_dispositions() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals)
        sigaction(s, &sa, nullptr);
}

void on_crash(int sig) {
    long me = static_cast<long>(syscall(SYS_gettid));
    long none = 0;
    if (!g_writer.compare_exchange_strong(none, me)) {
        if (none != me) {
            // Another thread is writing the report: let it finish and end the
            // process; only if it never does, die by our own signal.
            struct timespec ts = {0, 10 * 1000 * 1000};
            for (int i = 0; i < 1000; ++i)
                nanosleep(&ts, nullptr);
        }
        // A fault inside the handler itself, or the writer hung: die now.
        reset_dispositions();
        raise(sig);
        return;
    }
    int fd = open_report();
    if (fd >= 0) {
        write_report(fd, sig);
        close(fd);
    }
    // The dispositions are reset only now, so a second thread faulting while
    // the report is written waits above instead of killing the process.
    reset_dispositions();
    raise(sig); // blocked until the handler returns, then the default action
}

// Outside the handler from here on.

void make_alt_tag() {
    uint64_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        v = (static_cast<uint64_t>(ts.tv_nsec) << 32) ^ static_cast<uint64_t>(ts.tv_sec) ^
            (static_cast<uint64_t>(getpid()) << 16) ^ reinterpret_cast<uintptr_t>(&v);
    }
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i)
        g_alt_tag[i] = kHex[(v >> (4 * i)) & 15];
    g_alt_tag[16] = 0;
}

// The report's name without ".txt", "." + the tag, ".txt".
std::string stem_of(const std::string& report) {
    size_t n = report.size();
    return n >= 4 && report.compare(n - 4, 4, ".txt") == 0 ? report.substr(0, n - 4) : report;
}

void set_alt_name() {
    std::string alt = stem_of(g_report) + "." + g_alt_tag + ".txt";
    copy_in(g_report_alt, sizeof g_report_alt, alt.c_str());
}

bool plain_file_of_ours(const std::string& path, struct stat* st) {
    return lstat(path.c_str(), st) == 0 && S_ISREG(st->st_mode) && st->st_uid == getuid() &&
           st->st_nlink == 1;
}

bool newer(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                                : a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

// Moves a report file to `to`. The runtime and temporary folders are often
// on another file system than the report folder, where rename cannot go:
// then the bytes are copied into a fresh file (never through a link at
// `to`) and the original goes.
void move_report(const std::string& from, const std::string& to) {
    if (rename(from.c_str(), to.c_str()) == 0 || errno != EXDEV)
        return;
    int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (in < 0)
        return;
    unlink(to.c_str()); // only the name: a file linked there keeps its content
    int out = open_fresh(to.c_str());
    bool ok = out >= 0;
    char buf[16384];
    while (ok) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
    }
    close(in);
    if (out >= 0 && close(out) != 0)
        ok = false;
    if (ok)
        unlink(from.c_str());
    else if (out >= 0)
        unlink(to.c_str());
}

// Reports the handler wrote under another name beside `report`: its stem,
// a dot, 16 hex digits and ".txt".
void list_alt_reports(const std::string& report, std::vector<std::string>* out) {
    size_t slash = report.rfind('/');
    std::string dir = slash == std::string::npos ? "." : report.substr(0, slash);
    std::string stem = stem_of(slash == std::string::npos ? report : report.substr(slash + 1));
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (const dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() != stem.size() + 21 || name.compare(0, stem.size() + 1, stem + ".") != 0 ||
            name.compare(name.size() - 4, 4, ".txt") != 0)
            continue;
        bool hex = true;
        for (size_t i = stem.size() + 1; i < stem.size() + 17; ++i)
            hex = hex && ((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'));
        if (hex)
            out->push_back(dir + "/" + name);
    }
    closedir(d);
}

// Of the reports an earlier run left (plain files of ours only) the newest
// takes the report's name, unless a newer report is already there; the
// others go, so that a discarded report never comes back.
void adopt_newest(const std::vector<std::string>& found) {
    std::string best;
    struct stat best_st {};
    for (const std::string& p : found) {
        struct stat st;
        if (!plain_file_of_ours(p, &st))
            continue;
        if (best.empty() || newer(st, best_st)) {
            if (!best.empty())
                unlink(best.c_str());
            best = p;
            best_st = st;
        } else {
            unlink(p.c_str());
        }
    }
    if (best.empty())
        return;
    struct stat cur;
    if (plain_file_of_ours(g_report, &cur) && newer(cur, best_st))
        unlink(best.c_str());
    else
        move_report(best, g_report); // replaces only the name, never a linked file's content
}

} // namespace

// [SECTION] Interface

namespace kvcrash {

void install(const App& app) {
    detail::set_app(app);
    copy_in(g_name, sizeof g_name, app.display_name);
    copy_in(g_version, sizeof g_version, app.version);
    copy_in(g_build, sizeof g_build, app.build);

    // Default report before the report folder is known. The runtime folder
    // is the user's own; a shared temporary folder gets the user id in the
    // name so that users do not meet each other's reports.
    const char* rt = getenv("XDG_RUNTIME_DIR");
    const char* tmp = getenv("TMPDIR");
    if (rt && *rt) {
        snprintf(g_default_report, sizeof g_default_report, "%s/%s_crash.txt", rt, g_name);
    } else {
        const char* dir = tmp && *tmp ? tmp : "/tmp";
        snprintf(g_default_report, sizeof g_default_report, "%s/%s_crash-%u.txt", dir, g_name,
                 static_cast<unsigned>(getuid()));
    }
    copy_in(g_report, sizeof g_report, g_default_report);
    g_crash_log[0] = 0;
    make_alt_tag();
    set_alt_name();

    copy_env(g_env_snap_rev, sizeof g_env_snap_rev, "SNAP_REVISION");
    copy_env(g_env_desktop, sizeof g_env_desktop, "XDG_CURRENT_DESKTOP");
    copy_env(g_env_session, sizeof g_env_session, "XDG_SESSION_TYPE");

    // The first backtrace call loads the unwinder, which may allocate.
    void* warm[1];
    backtrace(warm, 1);

    g_started = static_cast<int64_t>(time(nullptr));

    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_sp = g_altstack;
    ss.ss_size = sizeof g_altstack;
    sigaltstack(&ss, nullptr);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_crash;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK;
    for (int s : kSignals)
        sigaction(s, &sa, nullptr);
}

void set_log_file(const std::string& path) {
    copy_in(g_log, sizeof g_log, path.c_str());
}

void set_report_dir(const std::string& dir) {
    std::string old = g_report;
    snprintf(g_report, sizeof g_report, "%s/crash_report.txt", dir.c_str());
    snprintf(g_crash_log, sizeof g_crash_log, "%s/crash_log.txt", dir.c_str());
    set_alt_name();
    // Reports of an earlier run: at the old path, and under the other name
    // beside either path. The old path may lie in a shared temporary folder
    // where someone else could have put a link or a second name of a file:
    // only a plain file of ours with a single name is taken.
    std::vector<std::string> found;
    list_alt_reports(g_report, &found);
    if (old != g_report) {
        found.push_back(old);
        list_alt_reports(old, &found);
    }
    adopt_newest(found);
}

std::string report_path() {
    return g_report;
}

std::string crash_log_path() {
    if (g_crash_log[0])
        return g_crash_log;
    std::string r = g_report;
    size_t s = r.rfind('/');
    return (s == std::string::npos ? std::string(".") : r.substr(0, s)) + "/crash_log.txt";
}

void set_context(Context ctx, const std::string& text) {
    uint32_t i = static_cast<uint32_t>(ctx);
    if (i > 3)
        return;
    int32_t idle = 1 - (g_ctx_live[i].load() & 1);
    copy_in(g_ctx[i][idle], kCtxSize, text.c_str());
    g_ctx_live[i].exchange(idle);
}

namespace detail {

void set_header_package(const std::string& line) {
    copy_in(g_package, sizeof g_package, line.c_str());
}

} // namespace detail
} // namespace kvcrash
