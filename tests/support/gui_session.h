// End-to-end window tests: a private Xvfb per test, the built program started
// in the background as a user starts it (its own home folder, SDL's disk audio
// driver writing the main output to a file), the X tools that drive and
// inspect it (xdotool, xprop, xwininfo, xwd), and readers for what it leaves
// behind (log, captured audio, screenshots).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace gui {

// A virtual X server on a free display number, ready when constructed (ok()
// false when it could not start); killed and reaped on destruction.
class Xvfb {
  public:
    explicit Xvfb(int w = 1920, int h = 1080);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    bool ok() const { return pid_ > 0 && !display_.empty(); }
    const std::string& display() const { return display_; }
    // Kills the server at once (SIGKILL) and reaps it.
    void kill_now();

  private:
    pid_t pid_ = -1;
    std::string display_;
};

// One run of the built program in the background.
class App {
  public:
    // env entries "NAME=value" or "NAME" (removed) on top of this process's;
    // standard error goes to stderr_path when given, else nowhere.
    App(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env, const std::string& stderr_path = "");
    ~App(); // SIGKILL and reap when still running
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    pid_t pid() const { return pid_; }
    void signal(int sig);
    // Waits up to timeout_s for the exit; true when it exited (status in
    // *code, -1 after a signal).
    bool wait_exit(double timeout_s, int* code);
    bool running();

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// A scratch home folder for one program run: HOME, its configuration folder
// and the file the disk audio driver writes.
struct Home {
    Home();
    ~Home();
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;
    std::string dir;
    std::string config() const { return dir + "/.config/Korvelin"; }
    std::string audio() const { return dir + "/main-out.f32"; }
    std::string log(const std::string& name = "Korvelin") const {
        return config() + "/" + name + ".log";
    }
    // The environment of a user's start on display.
    std::vector<std::string> env(const std::string& display) const;
};

// Bounds of the window tests' waits, in seconds. A bound only ends a wait for
// something that never comes, so each lies far beyond what an idle machine
// needs: on a loaded one, or in a sanitizer build, the program and the X
// server run many times slower (a start that takes 0.4 s alone has taken
// over 20 s).
constexpr double kStartS = 90; // the start: window, first frame, the decks' loads
constexpr double kStepS = 30;  // the program's answer to one action
constexpr double kExitS = 60;  // a quit, from the signal to the exit

// Polls pred every 50 ms until it holds or timeout_s passes.
bool wait_until(const std::function<bool()>& pred, double timeout_s);

// Runs a tool on display and returns its standard output ("" on failure).
std::string x_tool(const std::string& display, const std::vector<std::string>& argv);

// The program's window on display (0 until it is mapped), by its class.
unsigned long find_window(const std::string& display, double timeout_s);

struct WinGeom {
    int x = 0, y = 0, w = 0, h = 0;
};
bool window_geometry(const std::string& display, unsigned long win, WinGeom* g);

// Clicks button 1 at window coordinates (x, y); presses one key (xdotool's
// key name) with the window focused.
void click(const std::string& display, unsigned long win, int x, int y);
void key(const std::string& display, unsigned long win, const std::string& name);

// A 32-bit screenshot of the window.
struct Image {
    int w = 0, h = 0;
    std::vector<uint32_t> px; // 0x00RRGGBB
    uint32_t at(int x, int y) const { return px[size_t(y) * size_t(w) + size_t(x)]; }
};
bool screenshot(const std::string& display, unsigned long win, Image* out);
// Parses an XWD file of a 24/32-bit TrueColor visual.
bool parse_xwd(const std::string& data, Image* out);

std::string read_file(const std::string& path);
bool contains(const std::string& path, const std::string& text);
// Lines of the file that contain text.
int count_lines(const std::string& path, const std::string& text);
long file_size(const std::string& path);
// RMS of the float32 samples of path from byte offset from (to the end, or
// to byte offset to when not negative).
double rms(const std::string& path, long from, long to = -1);

} // namespace gui
