/*
 * Runs a program on a private X server and lets a test drive and observe it from outside. Xvfb
 * starts the server and learns its display number, Home supplies a scratch home folder and an
 * environment naming that display, and App starts the program with it. Window lookup, clicks, keys
 * and screenshots all go through command line X tools run by x_tool, while logs and captured audio
 * are read back as plain files. The server has to be up before the program starts, and waiting is
 * done by polling against a steady clock deadline.
 */
#include "support/gui_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/foundation_fs.h"
#include "support/run_program.h"

namespace gui {
namespace {

// argv and envp built before fork: after it only async-signal-safe calls.
struct Exec {
    std::vector<std::string> argv_s, env_s;
    std::vector<char*> argv, envp;
    Exec(const std::string& program, const std::vector<std::string>& args,
         const std::vector<std::string>& env) {
        argv_s.push_back(program);
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        env_s = testsupport::merged_environment(env);
        // Pointers are taken only once all strings are in place, since growing the vector would
        // move them. They point into this object, so it must stay alive and unchanged until
        // execve.
        for (auto& a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_s)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Polls every 20 ms, because waitpid itself has no timeout. False means the time ran out or there
// is no such child to wait for; status is meaningful only on true.
bool reap(pid_t pid, double timeout_s, int* status) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() > end)
            return false;
        sleep_ms(20);
    }
}

} // namespace

Xvfb::Xvfb(int w, int h) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the server; only the duplicate made below is
    // passed on.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    const std::string screen = std::to_string(w) + "x" + std::to_string(h) + "x24";
    // The write end must survive exec: a plain dup without close-on-exec.
    const int keep = fcntl(fds[1], F_DUPFD, 10);
    Exec ex("/usr/bin/Xvfb",
            {"-displayfd", std::to_string(keep), "-screen", "0", screen, "-nolisten", "tcp",
             "-noreset", "-ac"},
            {});
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execve(ex.argv_s[0].c_str(), ex.argv.data(), ex.envp.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        _exit(127);
    }
    // The parent must drop both write ends; otherwise the read below would never see end of file
    // if the server died early.
    close(fds[1]);
    close(keep);
    if (pid < 0) {
        close(fds[0]);
        return;
    }
    pid_ = pid;
    // If the pipe closes before any digit arrives, num stays empty and display_ is not set.
    std::string num;
    char c = 0;
    // Xvfb writes the display number once it accepts connections.
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        num += c;
    close(fds[0]);
    if (!num.empty())
        display_ = ":" + num;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        // The server gets five seconds to shut down by itself before it is killed.
        kill(pid_, SIGTERM);
        int st = 0;
        if (!reap(pid_, 5, &st)) {
            kill(pid_, SIGKILL);
            reap(pid_, 5, &st);
        }
    }
}

void Xvfb::kill_now() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    int st = 0;
    reap(pid_, 5, &st);
    // Once reaped, the pid may be reused by another process, so it is forgotten and the destructor
    // sends no signal.
    pid_ = -1;
}

App::App(const std::string& program, const std::vector<std::string>& args,
         const std::vector<std::string>& env, const std::string& stderr_path) {
    Exec ex(program, args, env);
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        // An unusable stderr path falls back to /dev/null instead of stopping the start.
        const int err = stderr_path.empty()
                            ? devnull
                            : open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(err < 0 ? devnull : err, 2);
        execve(ex.argv_s[0].c_str(), ex.argv.data(), ex.envp.data());
        // A program that cannot be executed therefore shows up as exit code 127 in wait_exit.
        _exit(127);
    }
    // A failed fork leaves -1 here, and the pid_ > 0 checks turn the other methods into no-ops.
    pid_ = pid;
}

App::~App() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int st = 0;
        reap(pid_, 5, &st);
    }
}

void App::signal(int sig) {
    if (pid_ > 0 && !reaped_)
        kill(pid_, sig);
}

// False is returned on timeout, but also when the exit was already collected, by an earlier call
// or by running(), which discards the code. A death by signal gives code -1.
bool App::wait_exit(double timeout_s, int* code) {
    if (pid_ <= 0 || reaped_)
        return false;
    int st = 0;
    if (!reap(pid_, timeout_s, &st))
        return false;
    reaped_ = true;
    *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return true;
}

bool App::running() {
    if (pid_ <= 0 || reaped_)
        return false;
    int st = 0;
    // This collects the child if it has ended, so reaped_ must be set to keep later calls from
    // signalling a pid that is no longer ours.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

Home::Home() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/krvl-e2e-XXXXXX";
    if (::mkdtemp(tmpl.data()))
        dir = tmpl;
}

Home::~Home() {
    if (!dir.empty())
        foundation_fs::remove_tree(dir);
}

std::vector<std::string> Home::env(const std::string& display) const {
    // SDL's disk driver writes the playback to a file instead of a sound card, which is what lets
    // rms() measure it afterwards.
    return {"HOME=" + dir, "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
            "SDL_VIDEODRIVER", "WAYLAND_DISPLAY", "DISPLAY=" + display, "SDL_AUDIODRIVER=disk",
            "SDL_DISKAUDIOFILE=" + audio(), "KRVL_NO_BROWSER=1", "KRVL_LANG=en", "LC_ALL=C.UTF-8",
            // In a sanitizer build the program's memory errors still end it,
            // but its exit-time leak check is left to the unit tests: at exit
            // it would list only what fontconfig and the GL driver keep.
            "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0"};
}

bool wait_until(const std::function<bool()>& pred, double timeout_s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        // The condition is tested before the clock, so it runs at least once even with a timeout
        // of zero.
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        sleep_ms(50);
    }
}

// argv must hold at least the tool's name. A failed tool gives an empty string, the same as one
// that printed nothing.
std::string x_tool(const std::string& display, const std::vector<std::string>& argv) {
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    auto r = testsupport::run_program("/usr/bin/" + argv[0], args,
                                      {"DISPLAY=" + display, "LC_ALL=C.UTF-8"});
    return r.exit_code == 0 ? r.out : std::string();
}

unsigned long find_window(const std::string& display, double timeout_s) {
    unsigned long win = 0;
    wait_until(
        [&] {
            const std::string out =
                x_tool(display, {"xdotool", "search", "--onlyvisible", "--class", "korvelin"});
            // strtoul stops at the first line break, so with several matches the first window is
            // taken; empty output gives 0, which keeps the wait going and is also the result on
            // timeout.
            win = std::strtoul(out.c_str(), nullptr, 10);
            return win != 0;
        },
        timeout_s);
    return win;
}

bool window_geometry(const std::string& display, unsigned long win, WinGeom* g) {
    const std::string out = x_tool(display, {"xwininfo", "-id", std::to_string(win)});
    // Looks for the label in the tool's text and reads the number after it; atoi skips the spaces
    // between. When a label is missing, fields already found stay written in g.
    auto field = [&](const char* name, int* v) {
        const size_t at = out.find(name);
        if (at == std::string::npos)
            return false;
        *v = std::atoi(out.c_str() + at + std::strlen(name));
        return true;
    };
    return field("Absolute upper-left X:", &g->x) && field("Absolute upper-left Y:", &g->y) &&
           field("Width:", &g->w) && field("Height:", &g->h);
}

void click(const std::string& display, unsigned long win, int x, int y) {
    // Coordinates are relative to the window. The pause gives the program time to handle the
    // pointer's move before the button goes down.
    x_tool(display, {"xdotool", "mousemove", "--window", std::to_string(win), std::to_string(x),
                     std::to_string(y), "sleep", "0.15", "click", "1"});
}

void key(const std::string& display, unsigned long win, const std::string& name) {
    // --sync waits until the window really has the focus, so the key does not go to another one.
    x_tool(display,
           {"xdotool", "windowfocus", "--sync", std::to_string(win), "sleep", "0.05", "key", name});
}

bool parse_xwd(const std::string& d, Image* out) {
    // Header fields are read as big-endian, whatever byte order the pixels use.
    auto u32 = [&](size_t off) {
        const auto* p = reinterpret_cast<const unsigned char*>(d.data() + off);
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    };
    if (d.size() < 100)
        return false;
    const uint32_t header = u32(0), w = u32(16), h = u32(20), order = u32(28), bpp = u32(44),
                   bpl = u32(48), ncolors = u32(76);
    // Pixels follow the header and a colour table of 12 bytes per entry: a header of 104 with 256
    // colours puts them at 3176.
    const size_t off = size_t(header) + size_t(ncolors) * 12;
    // The size check uses the bytes per row, which may exceed w * 4 through padding.
    if (bpp != 32 || w == 0 || h == 0 || d.size() < off + size_t(bpl) * h)
        return false;
    out->w = int(w);
    out->h = int(h);
    out->px.resize(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const auto* p =
                reinterpret_cast<const unsigned char*>(d.data() + off + y * bpl + x * 4);
            // Order 0 means least significant byte first: bytes 30 20 10 00 become 0x102030. The
            // mask below clears the top byte, so pixels compare by colour alone.
            const uint32_t v =
                order == 0
                    ? uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]
                    : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
            out->px[size_t(y) * w + x] = v & 0xffffff;
        }
    return true;
}

bool screenshot(const std::string& display, unsigned long win, Image* out) {
    // When xwd fails its output is empty, which parse_xwd rejects as too short.
    return parse_xwd(x_tool(display, {"xwd", "-silent", "-id", std::to_string(win)}), out);
}

std::string read_file(const std::string& path) {
    return foundation_fs::read_file(path);
}

bool contains(const std::string& path, const std::string& text) {
    return read_file(path).find(text) != std::string::npos;
}

// Counts lines, not occurrences: a line holding text twice adds one.
int count_lines(const std::string& path, const std::string& text) {
    std::istringstream in(read_file(path));
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find(text) != std::string::npos;
    return n;
}

long file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

// from and to are byte offsets, so from should be a multiple of 4 to land on a float. A negative
// to means the file's size at the moment of the call. All channels are measured together, and a
// missing file gives 0.
double rms(const std::string& path, long from, long to) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(from);
    std::vector<char> buf;
    const long end = to >= 0 ? to : file_size(path);
    if (end <= from)
        return 0;
    buf.resize(size_t(end - from));
    in.read(buf.data(), std::streamsize(buf.size()));
    // Counts what was really read, in whole floats: 4098 bytes give 1024, and the two left over
    // are ignored.
    const size_t n = size_t(in.gcount()) / 4;
    if (n == 0)
        return 0;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        float f;
        std::memcpy(&f, buf.data() + i * 4, 4);
        sum += double(f) * f;
    }
    return std::sqrt(sum / double(n));
}

} // namespace gui
