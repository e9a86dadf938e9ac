// kvcrash: the crash-report library. A fatal-signal handler writes a plain
// text report from buffers prepared while the program runs; at the next start
// the report is found and can be mailed with the crashed run's log.
// The library reaches the rest of the program only through the two callbacks
// of App (logging, opening an address).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvcrash {

// What the program tells the library at start. The texts must live for the
// whole run; the callbacks may be null.
struct App {
    const char* display_name = nullptr;
    const char* version = nullptr;
    const char* build = nullptr;
    const char* support_email = nullptr;
    const char* binary_name = nullptr;
    void (*log)(const char* level, const char* message) = nullptr; // "INFO" or "WARN"
    void (*open_uri)(const char* address) = nullptr;
};

// Slots of the report's context sections, in report order.
enum class Context : uint32_t { Graphics = 0, Audio = 1, System = 2, AppState = 3 };

// [capture] Main thread, at start-up. install() is the program's first action.
void install(const App& app);
void set_log_file(const std::string& path);
void set_report_dir(const std::string& dir);
std::string report_path();
std::string crash_log_path();
// Any thread; two calls for the same slot must not overlap.
void set_context(Context ctx, const std::string& text);

// [life cycle] Main / user-interface thread, one at a time.
std::string rotate_log(const std::string& path);
bool pending(std::string* out);
void discard();
void record_system();
void record_graphics(const std::vector<std::string>& lines);
// Any thread; each takes its own mutex (the log callback runs under it).
void record_audio(const std::vector<std::string>& lines);
void record_state(const std::string& title, const std::vector<std::string>& lines);

// [sending] User-interface thread; returns once the mail thread is started.
void send(const std::string& log_path);

// [system description] Any thread; no shared state except the cached package line.
std::vector<std::string> system_lines();
std::string package_line();
std::vector<std::string> gpu_lines();

} // namespace kvcrash
