// Frames per second and the main thread's CPU share of the built program
// with both decks playing, under a private Xvfb, once with SDL's default
// renderer and once with its software renderer. The frame times come from
// the program's own KRVL_FRAME_DEBUG lines ("frame %.3f ms" between the ends
// of two composed frames), the CPU time from /proc for the main thread.
// Goal: a steady 60 frames per second with the main thread under 50 % of one
// core. Usage: bench_fps [seconds]
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_gen.h"
#include "support/gui_layout.h"
#include "support/gui_session.h"

namespace {

// utime + stime of the process's main thread, in seconds.
double main_thread_cpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = s.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(s.substr(close + 2));
    std::vector<std::string> f;
    for (std::string t; rest >> t;)
        f.push_back(t);
    // Fields after the name start at "state" (field 3); utime is 14, stime 15.
    if (f.size() < 13)
        return 0;
    return (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The values of the debug lines that start with prefix ("frame ", "paint ").
std::vector<double> values(const std::string& text, const char* prefix) {
    std::vector<double> out;
    std::istringstream in(text);
    const size_t n = std::string(prefix).size();
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            out.push_back(std::atof(line.c_str() + n));
    return out;
}

struct Result {
    std::string renderer;
    double fps = 0, mean_ms = 0, p99_ms = 0, slow_share = 0, cpu = 0, paints = 0, paint_ms = 0;
    size_t frames = 0;
    bool ok = false;
};

Result run(const char* label, const std::vector<std::string>& extra_env, double seconds) {
    Result r;
    r.renderer = label;
    gui::Home home;
    gui::Xvfb x;
    if (!x.ok())
        return r;
    std::vector<std::string> files;
    for (int d = 0; d < 2; ++d) {
        files.push_back(home.dir + "/deck" + std::to_string(d) + ".wav");
        audio_gen::write(files.back(), audio_gen::Container::Wav,
                         audio_gen::kicks(44100, 44100 * 90, 2, 124 + 4 * d, 0.1, 0.7), 2, 44100);
    }
    std::vector<std::string> env = home.env(x.display());
    env.push_back("KRVL_FRAME_DEBUG=1");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const std::string err = home.dir + "/stderr.txt";
    gui::App app(KRVL_BINARY, files, env, err);
    const unsigned long win = gui::find_window(x.display(), 20);
    if (!win ||
        !gui::wait_until([&] { return gui::count_lines(home.log(), "Analysed:") >= 2; }, 30))
        return r;
    gui::wait_until([&] { return gui::contains(home.log(), "First frame after"); }, 20);
    gui::WinGeom g;
    gui::window_geometry(x.display(), win, &g);
    const float s = gui::lay_out(g.w, g.h);
    for (int d = 0; d < 2; ++d) {
        int px = 0, py = 0;
        gui::point_in(ui::L.deck[d].transport[1], s, 0.5f, 0.5f, &px, &py);
        gui::click(x.display(), win, px, py);
    }
    // Focused, as a user's window is: the loop paces to the display then.
    gui::x_tool(x.display(), {"xdotool", "windowfocus", "--sync", std::to_string(win)});
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const std::string before = gui::read_file(err);
    const size_t from = values(before, "frame ").size();
    const size_t paints_from = values(before, "paint ").size();
    const double cpu0 = main_thread_cpu(app.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu1 = main_thread_cpu(app.pid());
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string after = gui::read_file(err);
    std::vector<double> ft = values(after, "frame ");
    std::vector<double> paints = values(after, "paint ");
    paints.erase(paints.begin(), paints.begin() + long(std::min(paints_from, paints.size())));
    for (double p : paints)
        r.paint_ms += p / double(paints.size());
    r.paints = double(paints.size()) / wall;
    app.signal(SIGTERM);
    int code = 0;
    app.wait_exit(15, &code);
    if (ft.size() <= from + 10)
        return r;
    ft.erase(ft.begin(), ft.begin() + long(from));
    double sum = 0;
    size_t slow = 0;
    for (double t : ft) {
        sum += t;
        slow += t > 20.0; // longer than one 60 Hz period plus slack: a dropped frame
    }
    r.frames = ft.size();
    r.mean_ms = sum / double(ft.size());
    r.fps = 1000.0 / r.mean_ms;
    std::vector<double> sorted = ft;
    std::sort(sorted.begin(), sorted.end());
    r.p99_ms = sorted[std::min(sorted.size() - 1, size_t(double(sorted.size()) * 0.99))];
    r.slow_share = double(slow) / double(ft.size());
    r.cpu = (cpu1 - cpu0) / wall;
    r.ok = true;
    return r;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    std::printf("Both decks playing, window 1382x842 on a 1920x1080 Xvfb, %.0f s each\n", seconds);
    std::printf("%-10s %8s %10s %9s %12s %12s %16s\n", "renderer", "fps", "mean ms", "p99 ms",
                "frames >20ms", "main thread", "repaints/s (ms)");
    for (const auto& [label, env] : std::vector<std::pair<const char*, std::vector<std::string>>>{
             {"default", {}}, {"software", {"SDL_RENDER_DRIVER=software"}}}) {
        const Result r = run(label, env, seconds);
        if (!r.ok) {
            std::printf("%-10s did not run\n", label);
            continue;
        }
        std::printf("%-10s %8.1f %10.2f %9.2f %11.1f%% %11.0f%% %9.1f (%4.1f)\n", label, r.fps,
                    r.mean_ms, r.p99_ms, r.slow_share * 100, r.cpu * 100, r.paints, r.paint_ms);
    }
    std::printf("Goal: steady 60 fps (few frames over 20 ms), main thread below 50%% of one "
                "core\n");
    return 0;
}
