// DESIGN: the healthy-time half of kvcrash. Owns the application record, the
// small file utilities, the child-process starter, the previous-log path, the
// context-section recorders and the sending of a report on a detached mail
// thread. The capture buffers themselves belong to kvcrash_posix.
// Threads: the record is written once at install, before other threads exist;
// record_audio / record_state lock their own mutex; the rest runs on the main
// or user-interface thread, except the mail thread started by send().
//
// Sections: [SECTION] App record, [SECTION] Files, [SECTION] Child processes,
// [SECTION] Life cycle, [SECTION] Context, [SECTION] Sending
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "crash/kvcrash.h"
#include "crash/kvcrash_internal.h"

namespace {

kvcrash::App g_app;
std::string g_prev_log;

const char* const kLogMarker = "Log (last lines before the crash):\n";

} // namespace

namespace kvcrash::detail {

// [SECTION] App record

void set_app(const App& a) {
    g_app = a;
}

const App& app() {
    return g_app;
}

void log(const char* level, const std::string& message) {
    if (g_app.log)
        g_app.log(level, message.c_str());
}

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

// [SECTION] Files

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool file_rename(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0;
}

void file_remove(const std::string& path) {
    remove(path.c_str());
}

bool file_copy(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in)
        return false;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out << in.rdbuf(); // sets failbit when nothing was copied
    return static_cast<bool>(out);
}

bool file_read(const std::string& path, std::string* out, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->clear();
    char buf[4096];
    while (out->size() < limit) {
        in.read(buf, sizeof buf);
        std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        out->append(buf, static_cast<size_t>(got));
    }
    return true;
}

// [SECTION] Child processes

namespace {

// Highest descriptor to close in a child when close_range is missing; taken
// before fork because sysconf is not safe to call in the child.
long max_fd() {
    long m = sysconf(_SC_OPEN_MAX);
    if (m < 0 || m > 65536)
        m = 65536;
    return m;
}

// In a forked child: keep 0..2 only, so the instance lock, the log and any
// other descriptor of the program stay with the program.
void close_inherited(long maxfd) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0)
        return;
#endif
    for (long fd = 3; fd < maxfd; ++fd)
        close(static_cast<int>(fd));
}

std::vector<char*> argv_of(const std::vector<std::string>& args) {
    std::vector<char*> v;
    for (const auto& a : args)
        v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

} // namespace

int spawn(const std::vector<std::string>& args, int stdout_fd, bool quiet_stderr) {
    if (args.empty())
        return -1;
    std::vector<char*> argv = argv_of(args); // built before fork: no allocation in the child
    long maxfd = max_fd();
    pid_t pid = fork();
    if (pid != 0)
        return pid < 0 ? -1 : static_cast<int>(pid);
    if (stdout_fd >= 0 && stdout_fd != 1)
        dup2(stdout_fd, 1);
    if (quiet_stderr) {
        int nul = open("/dev/null", O_WRONLY);
        if (nul >= 0 && nul != 2)
            dup2(nul, 2);
    }
    close_inherited(maxfd);
    execvp(argv[0], argv.data());
    _exit(127);
}

} // namespace kvcrash::detail

namespace kvcrash {

// [SECTION] Life cycle

std::string rotate_log(const std::string& path) {
    g_prev_log.clear();
    if (detail::file_exists(path) && detail::file_rename(path, path + ".1"))
        g_prev_log = path + ".1";
    return g_prev_log;
}

bool pending(std::string* out) {
    std::string text;
    if (!detail::file_read(report_path(), &text, 262144) || text.empty())
        return false;
    std::string crash_log = crash_log_path();
    // The copy is made at the first start after a crash, so a crash log older
    // than the report belongs to an earlier report that a new crash replaced.
    struct stat rs, ls;
    if (stat(crash_log.c_str(), &ls) == 0 && stat(report_path().c_str(), &rs) == 0 &&
        (ls.st_mtim.tv_sec < rs.st_mtim.tv_sec ||
         (ls.st_mtim.tv_sec == rs.st_mtim.tv_sec && ls.st_mtim.tv_nsec < rs.st_mtim.tv_nsec)))
        detail::file_remove(crash_log);
    if (!g_prev_log.empty() && !detail::file_exists(crash_log))
        detail::file_copy(g_prev_log, crash_log);
    if (out)
        *out = std::move(text);
    return true;
}

void discard() {
    detail::file_remove(report_path());
    detail::file_remove(crash_log_path());
}

// [SECTION] Context

void record_system() {
    detail::set_header_package(package_line());
    std::vector<std::string> lines = system_lines();
    for (const auto& l : lines)
        detail::log("INFO", "System: " + l);
    set_context(Context::System, detail::join(lines));
}

void record_graphics(const std::vector<std::string>& lines) {
    std::vector<std::string> all = gpu_lines();
    all.insert(all.end(), lines.begin(), lines.end());
    for (const auto& l : all)
        detail::log("INFO", "Graphics: " + l);
    set_context(Context::Graphics, detail::join(all));
}

void record_audio(const std::vector<std::string>& lines) {
    static std::mutex* m = new std::mutex;
    static std::string* last = new std::string;
    std::lock_guard<std::mutex> lock(*m);
    std::string text = detail::join(lines);
    if (text == *last)
        return;
    *last = text;
    for (const auto& l : lines)
        detail::log("INFO", "Audio: " + l);
    set_context(Context::Audio, text);
}

void record_state(const std::string& title, const std::vector<std::string>& lines) {
    static std::mutex* m = new std::mutex;
    static auto* blocks = new std::vector<std::pair<std::string, std::string>>;
    std::lock_guard<std::mutex> lock(*m);
    std::string block;
    for (const auto& l : lines)
        block += "  " + l + "\n";
    bool found = false;
    for (auto& b : *blocks) {
        if (b.first == title) {
            b.second = block;
            found = true;
        }
    }
    if (!found)
        blocks->emplace_back(title, block);
    std::string section;
    for (const auto& b : *blocks)
        section += b.first + ":\n" + b.second;
    set_context(Context::AppState, section);
}

} // namespace kvcrash

// [SECTION] Sending

namespace kvcrash::detail {

std::string subject() {
    return std::string(g_app.display_name) + " " + g_app.version + " (Build " + g_app.build +
           ") crash report";
}

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string encode(const std::string& text, bool keep_slash) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (unreserved(c) || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace

std::string url_encode(const std::string& text) {
    return encode(text, false);
}

std::string folder_uri(const std::string& path) {
    // Encoded like any other file address, so a blank, '#' or '?' in a
    // folder name cannot change what the address names.
    return "file://" + encode(path, true);
}

std::string mail_body(const std::string& text, size_t limit) {
    std::string r = text;
    size_t s = r.size();
    size_t m = r.find(kLogMarker);
    if (m != std::string::npos) {
        if (s <= limit)
            return r;
        size_t e = m + strlen(kLogMarker);
        size_t c = std::min(s, e + (s - limit) + 8);
        size_t n = r.find('\n', c);
        if (n != std::string::npos)
            r = r.substr(0, e) + "[...]" + r.substr(n);
    }
    if (r.size() > limit)
        r = r.substr(0, limit) + "\n[...]";
    return r;
}

std::string sent_name(const std::string& path) {
    size_t p = path.rfind(".txt");
    if (p == std::string::npos)
        return path + "-sent";
    return path.substr(0, p) + "-sent.txt";
}

void open_uri(const std::string& address) {
    if (g_app.open_uri) {
        g_app.open_uri(address.c_str());
        return;
    }
    // The opener runs as a grandchild so that it is detached from the
    // program and leaves no zombie behind.
    std::vector<std::string> args = {"xdg-open", address};
    std::vector<char*> argv = argv_of(args);
    long maxfd = max_fd();
    pid_t pid = fork();
    if (pid < 0)
        return;
    if (pid == 0) {
        pid_t g = fork();
        if (g == 0) {
            close_inherited(maxfd);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        _exit(0);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

namespace {

struct Staged {
    std::string original;
    std::string sent;
};

struct MailJob {
    std::string report;
    std::vector<std::string> files;
    std::vector<Staged> staged;
    std::string excerpt;
};

// The pending files get their sent names only once the mail has left.
void mark_sent(const std::vector<Staged>& staged) {
    for (const auto& s : staged)
        file_rename(s.original, s.sent);
}

void unstage(const std::vector<Staged>& staged) {
    for (const auto& s : staged)
        file_remove(s.sent);
}

void mail_thread(MailJob job) {
    std::string body =
        "Attached: crash report and log files. The same follows as text.\n\n" + job.report;
    if (!job.excerpt.empty())
        body += "\n=== crash_log.txt (log of the crashed run) ===\n" + job.excerpt;
    std::string to = g_app.support_email;
    std::string subj = subject();

    Compose r = compose_with_attachments(to, subj, body, job.files);
    if (r == Compose::Done) {
        mark_sent(job.staged);
        log("INFO", "Crash report: mail composed with " + std::to_string(job.files.size()) +
                        " attachments");
        return;
    }
    if (r == Compose::Cancelled) {
        unstage(job.staged);
        log("INFO", "Crash report: sending cancelled - the report stays pending");
        return;
    }
    std::string mbody = utf8_valid(mail_body(job.report, 6000));
    open_uri("mailto:" + to + "?subject=" + url_encode(subj) + "&body=" + url_encode(mbody));
    mark_sent(job.staged);
    std::string rp = kvcrash::report_path();
    size_t cut = rp.find_last_of("/\\");
    if (cut != std::string::npos)
        open_uri(folder_uri(rp.substr(0, cut)));
    log("WARN", "Crash report: no way to attach files - opened mailto and the folder");
}

// A copy under the sent name is what gets attached; an empty file makes an
// empty copy, which is attached too.
bool stage(const std::string& from, const std::string& to) {
    if (file_copy(from, to))
        return true;
    struct stat st;
    return stat(from.c_str(), &st) == 0 && st.st_size == 0 && file_exists(to);
}

} // namespace

} // namespace kvcrash::detail

namespace kvcrash {

void send(const std::string& log_path) {
    detail::MailJob job;
    detail::file_read(report_path(), &job.report, 262144);
    for (const std::string& p : {report_path(), crash_log_path()}) {
        if (!detail::file_exists(p))
            continue;
        std::string sent = detail::sent_name(p);
        if (detail::stage(p, sent)) {
            job.staged.push_back({p, sent});
            job.files.push_back(sent);
        }
    }
    if (!log_path.empty() && detail::file_exists(log_path))
        job.files.push_back(log_path);
    for (const auto& f : job.files) {
        if (f.find("crash_log") != std::string::npos) {
            std::string ex;
            if (detail::file_read(f, &ex, 49152))
                job.excerpt = ex;
        }
    }
    std::vector<detail::Staged> staged = job.staged;
    try {
        std::thread(detail::mail_thread, std::move(job)).detach();
    } catch (const std::system_error&) {
        // Out of threads or memory: nothing was sent, so nothing is marked.
        detail::unstage(staged);
        detail::log("WARN", "Crash report: could not start the mail thread - the report stays "
                            "pending");
    }
}

} // namespace kvcrash
