// What the files of kvcrash share among themselves; tests include it too.
// No stability promise.
#pragma once

#include <string>
#include <vector>

#include "crash/kvcrash.h"

namespace kvcrash::detail {

// [app record]
void set_app(const App& app);
const App& app();
void log(const char* level, const std::string& message);
std::string join(const std::vector<std::string>& lines);

// [files]
bool file_exists(const std::string& path);
bool file_rename(const std::string& from, const std::string& to);
void file_remove(const std::string& path);
bool file_copy(const std::string& from, const std::string& to);
bool file_read(const std::string& path, std::string* out, size_t limit);

// [capture]
void set_header_package(const std::string& line);

// [sending]
std::string subject();
std::string url_encode(const std::string& text);
std::string mail_body(const std::string& text, size_t limit);
// "file://" + the path percent-encoded, '/' kept.
std::string folder_uri(const std::string& path);
void open_uri(const std::string& address);
// The sent name of a path: its last ".txt" and what follows become "-sent.txt".
std::string sent_name(const std::string& path);

// [mail composition]
// Outcome of one way of composing a mail.
enum class Compose { Done, Failed, Cancelled };
Compose compose_with_attachments(const std::string& to, const std::string& subject,
                                 const std::string& body, const std::vector<std::string>& files);
bool via_thunderbird(const std::string& to, const std::string& subject, const std::string& body,
                     const std::vector<std::string>& files);
Compose via_portal(const std::string& to, const std::string& subject, const std::string& body,
                   const std::vector<std::string>& files);
bool via_xdg_email(const std::string& to, const std::string& subject, const std::string& body,
                   const std::vector<std::string>& files);
// Text with every invalid UTF-8 sequence replaced, safe to hand to GLib.
std::string utf8_valid(const std::string& text);
// Waiting limits of the portal (version, call, answer) and of xdg-email, in
// milliseconds; tests shorten them.
struct Limits {
    int portal_version_ms = 3000;
    int portal_call_ms = 10000;
    int portal_answer_ms = 30000;
    int xdg_email_ms = 120000;
};
Limits& limits();

// [child processes]
// Runs argv (argv[0] a path or a name on the search path) with no descriptor
// of the program inherited beyond 0..2; returns the child's pid or -1.
// stdout_fd, when >= 0, becomes the child's standard output.
int spawn(const std::vector<std::string>& argv, int stdout_fd, bool quiet_stderr);

// [system description]
// Root folder prepended to every system file the description reads
// ("" = the real root). Setting it drops the cached package line.
void set_sys_root(const std::string& root);
std::string sys_root();
// The package line computed afresh, without the cache.
std::string package_line_uncached();

} // namespace kvcrash::detail
