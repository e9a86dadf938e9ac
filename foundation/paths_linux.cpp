// DESIGN: per-user folders and the package kind, from the environment on
// every call. Owns only the self-test override of the configuration folder
// and the private fallback folder of a run without a home folder; both are
// made on first use and never destroyed, because detached threads (settings
// saver, library workers) may still ask for the folder while the process
// exits. Any thread.
#include "foundation/paths.h"

#include "foundation/paths_internal.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace paths {
namespace {

struct Override {
    std::mutex m;
    std::string dir; // non-empty: replaces the configuration folder
};

Override& g_selftest() {
    static Override* o = new Override;
    return *o;
}

std::string selftest_dir() {
    Override& o = g_selftest();
    std::lock_guard<std::mutex> lock(o.m);
    return o.dir;
}

// An empty value counts as unset.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

void mkpath(const std::string& path) {
    std::string prefix;
    prefix.reserve(path.size());
    for (size_t i = 0; i <= path.size(); ++i) {
        if ((i == path.size() || path[i] == '/') && prefix.size() > 1)
            ::mkdir(prefix.c_str(), 0700);
        if (i < path.size())
            prefix += path[i];
    }
}

bool is_private_dir(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 07777) == 0700;
}

// Last resort without any home folder, made once per process: "/tmp" is
// shared, so the folder must be our own (see fallback_config_dir).
std::string tmp_fallback() {
    std::string preferred = "/tmp/.Korvelin-" + std::to_string(::getuid());
    ::mkdir(preferred.c_str(), 0700);
    if (is_private_dir(preferred))
        return preferred;
    static std::string* const fresh = new std::string(fallback_config_dir("/tmp"));
    return *fresh;
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string exe_dir() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    std::string exe(buf, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

std::string canonical_or(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return path;
    std::string out(real);
    std::free(real);
    return out;
}

} // namespace

// The folder carries the user id and is used only when it is a directory of
// our own, not a symlink, mode 0700; otherwise (someone planted it) the run
// gets a fresh private folder of its own.
std::string fallback_config_dir(const std::string& root) {
    std::string dir = root + "/.Korvelin-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    if (is_private_dir(dir))
        return dir;
    std::string tmpl = dir + "-XXXXXX";
    if (::mkdtemp(tmpl.data()))
        return tmpl;
    return "/nonexistent/.Korvelin";
}

std::string config_dir() {
    std::string over = selftest_dir();
    if (!over.empty())
        return over;
    std::string dir;
    if (const char* xdg = env("XDG_CONFIG_HOME")) {
        dir = std::string(xdg) + "/Korvelin";
    } else if (const char* home = env("HOME")) {
        dir = std::string(home) + "/.config/Korvelin";
    } else {
        struct passwd pw {};
        struct passwd* found = nullptr;
        char buf[4096];
        if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
            *found->pw_dir) {
            dir = std::string(found->pw_dir) + "/.config/Korvelin";
        } else {
            return tmp_fallback();
        }
    }
    mkpath(dir);
    return dir;
}

std::string cache_dir() {
    std::string over = selftest_dir();
    std::string dir;
    if (!over.empty()) {
        dir = over + "/cache";
    } else if (const char* xdg = env("XDG_CACHE_HOME")) {
        dir = std::string(xdg) + "/Korvelin";
    } else if (const char* home = env("HOME")) {
        dir = std::string(home) + "/.cache/Korvelin";
    } else {
        dir = ".Korvelin-cache";
    }
    mkpath(dir);
    return dir;
}

std::string demo_dir() {
    std::string exe = exe_dir();
    const char* snap = env("SNAP");
    const char* snap_name = env("SNAP_NAME");
    if (snap && snap_name) {
        // The revision link itself, not its target, so the path survives a
        // refresh of the snap.
        std::string current =
            std::string("/snap/") + snap_name + "/current/usr/share/korvelin/demo";
        if (is_dir(current))
            return current;
    }
    const std::string candidates[] = {
        snap ? std::string(snap) + "/usr/share/korvelin/demo" : std::string(),
        exe + "/../share/korvelin/demo",
        exe + "/../assets/demo",
        exe + "/assets/demo",
    };
    for (const std::string& c : candidates) {
        if (!c.empty() && is_dir(c))
            return canonical_or(c);
    }
    return "";
}

void set_config_dir_for_selftest(const std::string& folder) {
    Override& o = g_selftest();
    std::lock_guard<std::mutex> lock(o.m);
    o.dir = folder;
}

const char* package_kind() {
    if (env("SNAP"))
        return "snap";
    if (env("FLATPAK_ID"))
        return "flatpak";
    if (env("APPDIR"))
        return "appimage";
    return "plain";
}

bool is_sandboxed() {
    const char* kind = package_kind();
    return std::strcmp(kind, "snap") == 0 || std::strcmp(kind, "flatpak") == 0;
}

std::string system_language() {
    for (const char* name : {"KRVL_LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = env(name);
        if (!v)
            continue;
        std::string code(v);
        for (char cut : {':', '.', '@'}) {
            size_t at = code.find(cut);
            if (at != std::string::npos)
                code.resize(at);
        }
        if (code.size() >= 2 && code != "C" && code != "POSIX")
            return code;
    }
    return "en";
}

std::string display(const std::string& path) {
    return path;
}

} // namespace paths
