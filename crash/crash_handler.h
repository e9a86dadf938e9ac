// The program's side of crash reporting: installs the handler with the
// product's record, keeps the previous log, the report folder and the four
// context sections current, and finds, sends or discards a report of an
// earlier run.
// Thread safety: main thread (the user interface is on it); record_audio and
// record_state take their own mutex. Never from a signal handler.
#pragma once

#include <string>
#include <vector>

namespace crash_handler {

// Arms the fatal-signal handler; the program's very first call.
void install();
// Renames an existing log at path to path + ".1" and remembers it.
void rotate_log(const std::string& log_path);
// The log whose tail a report quotes.
void set_log_path(const std::string& log_path);
// Reports go to the folder of path as "crash_report.txt" (the configuration
// folder when path has no '/'); an early report is moved there.
void set_report_path(const std::string& path);
std::string report_path();
// True and the report text when an earlier run left a report.
bool pending_report(std::string* text);
void clear_report();
void record_system();
void record_graphics(const std::vector<std::string>& lines);
void record_audio(const std::vector<std::string>& lines);
void record_state(const std::string& title, const std::vector<std::string>& lines);
// Mails the pending report with its logs from a detached thread.
void send_report();

} // namespace crash_handler
