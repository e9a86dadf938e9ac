// DESIGN: the glue between the program and kvcrash. Builds the application
// record from the product's constants and hands the logger and the address
// opener to the library; every other call forwards. Owns no state.
// Threads: main thread, as the header says.
#include "crash/crash_handler.h"

#include "crash/kvcrash.h"
#include "crash/product_info.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/platform.h"

namespace {

void log_cb(const char* level, const char* message) {
    if (level && level[0] == 'W')
        logger::warn(message);
    else
        logger::info(message);
}

void open_cb(const char* address) {
    platform::open_uri(address);
}

} // namespace

namespace crash_handler {

void install() {
    kvcrash::App app;
    app.display_name = product::kName;
    app.version = product::kVersion;
    app.build = product::kBuild;
    app.support_email = product::kSupportEmail;
    app.binary_name = product::kBinaryName;
    app.log = log_cb;
    app.open_uri = open_cb;
    kvcrash::install(app);
}

void rotate_log(const std::string& log_path) {
    kvcrash::rotate_log(log_path);
}

void set_log_path(const std::string& log_path) {
    kvcrash::set_log_file(log_path);
}

void set_report_path(const std::string& path) {
    size_t s = path.rfind('/');
    kvcrash::set_report_dir(s == std::string::npos ? paths::config_dir() : path.substr(0, s));
}

std::string report_path() {
    return kvcrash::report_path();
}

bool pending_report(std::string* text) {
    return kvcrash::pending(text);
}

void clear_report() {
    kvcrash::discard();
}

void record_system() {
    kvcrash::record_system();
}

void record_graphics(const std::vector<std::string>& lines) {
    kvcrash::record_graphics(lines);
}

void record_audio(const std::vector<std::string>& lines) {
    kvcrash::record_audio(lines);
}

void record_state(const std::string& title, const std::vector<std::string>& lines) {
    kvcrash::record_state(title, lines);
}

void send_report() {
    kvcrash::send(logger::file_path());
}

} // namespace crash_handler
