// DESIGN: the system description of a crash report: operating system,
// kernel, C library, processor, memory, session, package and sound cards,
// the package that owns the running program, and the graphics cards. Every
// system file is read below a root folder ("" = the real root) so that tests
// can point the description at a fixture tree.
// Threads: runs on the caller's thread (start-up, renderer set-up); the only
// shared state is the root folder (set before use) and the cached package
// line, guarded by its mutex.
//
// Sections: [SECTION] Helpers, [SECTION] System lines, [SECTION] Package,
// [SECTION] Graphics
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gnu/libc-version.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "crash/kvcrash.h"
#include "crash/kvcrash_internal.h"

namespace {

// [SECTION] Helpers

std::string g_root;
// Held for the whole first lookup in package_line, so callers arriving together wait for one
// result instead of each searching the package databases. It is not recursive: nothing reached
// from package_line_uncached may call package_line.
std::mutex g_pkg_m;
std::optional<std::string> g_pkg; // package line, computed once

// Plain concatenation, so `path` must begin with a slash and the root should not end in one: root
// "/tmp/fx" and "/proc/cpuinfo" give "/tmp/fx/proc/cpuinfo".
std::string rooted(const std::string& path) {
    return g_root + path;
}

// An unset variable and one set to nothing both come back empty; callers test only for empty.
std::string env(const char* name) {
    const char* v = getenv(name);
    return v ? std::string(v) : std::string();
}

// Needed for values read from /sys, which end in a newline, and for padded keys in /proc. A text
// of nothing but blanks is emptied by the first loop, and substr(0) of it is still valid.
std::string trim(std::string text) {
    while (!text.empty() && (text.back() == '\t' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    size_t i = 0;
    while (i < text.size() && (text[i] == '\t' || text[i] == ' '))
        ++i;
    return text.substr(i);
}

// An empty file counts as a failure, so callers can go on to their next candidate. When the file
// cannot be opened `*out` keeps its old value. The stream is read to its end because files in
// /proc report a size of 0.
bool read_file(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return !out->empty();
}

// Blank lines inside the text are kept, but a final newline adds no empty line: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// The first variable found decides, so the order is a precedence. "plain" is the only answer that
// leads package_line_uncached to the package databases.
const char* package_kind() {
    if (!env("SNAP").empty())
        return "snap";
    if (!env("FLATPAK_ID").empty())
        return "flatpak";
    if (!env("APPDIR").empty())
        return "appimage";
    return "plain";
}

std::string os_value(const std::string& text, const std::string& key) {
    for (const auto& line : split_lines(text)) {
        // The '=' must follow the key directly, so "ID" matches neither "ID_LIKE=" nor
        // "VERSION_ID=".
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
            line[key.size()] == '=') {
            std::string v = line.substr(key.size() + 1);
            // Drops the first and last character of a quoted value: "\"7.1\"" has 5 characters,
            // and substr(1, 3) leaves 7.1.
            if (v.size() >= 2 && (v[0] == '"' || v[0] == '\''))
                v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    return {};
}

// [SECTION] System lines

std::string os_line() {
    std::string kind = package_kind();
    const char* a = "/etc/os-release";
    const char* b = "/usr/lib/os-release";
    // Inside a sandbox /etc/os-release describes the sandbox's own system, so the host's copy is
    // looked for where snap or flatpak exposes it.
    if (kind == "snap") {
        a = "/var/lib/snapd/hostfs/etc/os-release";
        b = "/var/lib/snapd/hostfs/usr/lib/os-release";
    } else if (kind == "flatpak") {
        a = "/run/host/os-release";
        b = "/run/host/usr/lib/os-release";
    }
    std::string text;
    if (read_file(rooted(a), &text) || read_file(rooted(b), &text)) {
        std::string id = os_value(text, "ID");
        std::string ver = os_value(text, "VERSION_ID");
        std::string like = os_value(text, "ID_LIKE");
        // Version and family are added only when present: name "Foo 7", ID foo, VERSION_ID 7 and
        // ID_LIKE bar give "Foo 7 (foo 7, like bar)".
        std::string r = os_value(text, "PRETTY_NAME") + " (" + id;
        if (!ver.empty())
            r += " " + ver;
        if (!like.empty())
            r += ", like " + like;
        return r + ")";
    }
    // Reached when neither candidate gave any text. For "plain" these are the same two paths
    // again, so the answer is "unknown"; a sandbox names its own system and says that it is not
    // the host.
    if ((read_file(rooted("/etc/os-release"), &text) ||
         read_file(rooted("/usr/lib/os-release"), &text)) &&
        kind != "plain")
        return "host not readable from the sandbox; sandbox: " + os_value(text, "PRETTY_NAME");
    return "unknown";
}

std::string cpu_line() {
    std::string text;
    if (!read_file(rooted("/proc/cpuinfo"), &text))
        return "unknown";
    long count = 0;
    std::string model;
    for (const auto& line : split_lines(text)) {
        // The blank lines between processor blocks have no colon and are skipped. Keys are padded
        // with tabs before the colon, hence the trim below.
        size_t c = line.find(':');
        if (c == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, c));
        if (key == "processor")
            ++count;
        else if (key == "model name" && model.empty())
            model = trim(line.substr(c + 1));
    }
    if (model.empty())
        model = "unknown";
    // Asks the running kernel, not the root folder, so a fixture tree does not change this number.
    // The "processor" lines counted above serve only when sysconf gives no usable value.
    long threads = sysconf(_SC_NPROCESSORS_ONLN);
    if (threads < 1)
        threads = count;
    return model + ", " + std::to_string(threads) + " threads";
}

// Returns the number as written in meminfo, in kB, or -1 when the key is absent. strtoll skips the
// padding after the colon and stops at the unit.
long long mem_value(const std::string& text, const char* key) {
    std::string k = std::string(key) + ":";
    size_t p = text.find(k);
    if (p == std::string::npos)
        return -1;
    return strtoll(text.c_str() + p + k.size(), nullptr, 10);
}

std::string mem_line() {
    std::string text;
    if (!read_file(rooted("/proc/meminfo"), &text))
        return "unknown";
    long long total = mem_value(text, "MemTotal");
    long long avail = mem_value(text, "MemAvailable");
    // kB to MB by a shift of 10: 16384000 becomes 16000. A missing total (-1) reads "unknown",
    // while an available amount of 0 is still printed and only a missing one is left out.
    std::string r = total > 0 ? std::to_string(total >> 10) + " MB" : "unknown";
    if (avail >= 0)
        r += ", available " + std::to_string(avail >> 10) + " MB";
    return r;
}

std::string session_line() {
    // Desktop, type and language always appear, with "?" for an empty value; the Wayland and X
    // displays are left out when unset. Both can appear in one line, as in a Wayland session that
    // also offers an X display.
    auto or_q = [](std::string v) { return v.empty() ? std::string("?") : v; };
    std::string r = "Session: desktop " + or_q(env("XDG_CURRENT_DESKTOP")) + ", type " +
                    or_q(env("XDG_SESSION_TYPE"));
    if (!env("WAYLAND_DISPLAY").empty())
        r += ", Wayland " + env("WAYLAND_DISPLAY");
    if (!env("DISPLAY").empty())
        r += ", X " + env("DISPLAY");
    return r + ", lang " + or_q(env("LANG"));
}

std::vector<std::string> alsa_cards() {
    std::string text;
    if (!read_file(rooted("/proc/asound/cards"), &text))
        return {"ALSA cards: not readable"};
    std::vector<std::string> out;
    for (const auto& line : split_lines(text)) {
        std::string t = trim(line);
        // A card takes two lines in this file, and only the first starts with the card's number;
        // the second is an indented description. The text the kernel writes when there are no
        // cards starts with a dash, so it ends up as "none" below.
        if (!t.empty() && t[0] >= '0' && t[0] <= '9')
            out.push_back("ALSA card " + t);
    }
    if (out.empty())
        out.push_back("ALSA cards: none");
    return out;
}

// [SECTION] Package

bool list_has(const std::string& path, const std::string& line) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string l;
    // Whole lines are compared, so "/usr/bin/foo" is not found in a list that holds only
    // "/usr/bin/foo-bar".
    while (std::getline(in, l))
        if (l == line)
            return true;
    return false;
}

std::string from_dpkg(const std::string& exe, const std::string& name) {
    const std::string info = rooted("/var/lib/dpkg/info/");
    std::string owner;
    if (!name.empty()) {
        // A quick guess before the full scan: the package may be called like the program, with the
        // architecture added for multi-arch packages. The guess counts only if that package's list
        // really contains `exe`.
        for (const std::string& c : {name, name + ":amd64", name + ":arm64"}) {
            if (list_has(info + c + ".list", exe)) {
                owner = c;
                break;
            }
        }
    }
    if (owner.empty()) {
        DIR* d = opendir(info.c_str());
        if (!d)
            return {};
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // The size test rejects a file called just ".list", which would give an empty owner.
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".list") == 0 &&
                list_has(info + n, exe)) {
                owner = n.substr(0, n.size() - 5);
                break;
            }
        }
        closedir(d);
        if (owner.empty())
            return {};
    }
    // The status file names packages without the architecture: "foo:arm64" becomes "foo". Without
    // a colon, find gives npos and the whole name is kept.
    std::string pkg = owner.substr(0, owner.find(':'));
    std::string version;
    std::ifstream st(rooted("/var/lib/dpkg/status"), std::ios::binary);
    std::string l;
    bool mine = false;
    while (st && std::getline(st, l)) {
        // Each "Package: " line switches `mine` on or off for the lines after it, so a version is
        // taken only from our package's own entry. Both prefixes are 9 characters long, hence
        // substr(9).
        if (starts_with(l, "Package: ")) {
            mine = l.substr(9) == pkg;
        } else if (mine && starts_with(l, "Version: ")) {
            version = l.substr(9);
            break;
        }
    }
    return "deb " + pkg + (version.empty() ? "" : " " + version);
}

// Asks rpm directly, with the program path as one argument: no shell sees it.
std::string from_rpm(const std::string& exe) {
    std::string rpm = rooted("/usr/bin/rpm");
    if (access(rpm.c_str(), X_OK) != 0)
        return {};
    int p[2];
    // Close-on-exec is set as the pipe is made, so a program started by another thread at the same
    // moment cannot inherit the write end and keep the read loop from seeing the end.
    if (pipe2(p, O_CLOEXEC) != 0)
        return {};
    int pid = kvcrash::detail::spawn({rpm, "-qf", "--qf", "%{NAME} %{VERSION}-%{RELEASE}", exe},
                                     p[1], true);
    // Our copy of the write end must go before reading; while it is open, read would never report
    // the end of the output.
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return {};
    }
    char buf[256];
    size_t got = 0;
    while (got < 255) {
        ssize_t r = read(p[0], buf + got, 255 - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    // Closed before the wait on purpose: if rpm still has more to write than was read, its write
    // fails instead of blocking, and waitpid cannot hang on a full pipe.
    close(p[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string out = trim(std::string(buf, got));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty() ||
        out.find("not owned") != std::string::npos)
        return {};
    return "rpm " + out;
}

std::string from_pacman(const std::string& exe) {
    std::string dir = rooted("/var/lib/pacman/local");
    if (access(dir.c_str(), R_OK) != 0)
        return {};
    DIR* d = opendir(dir.c_str());
    if (!d)
        return {};
    std::string answer;
    if (!exe.empty()) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.empty() || n[0] == '.')
                continue;
            // pacman lists paths without the leading slash, so "/usr/bin/foo" is looked up as
            // "usr/bin/foo"; the check for an empty `exe` above keeps substr(1) in range. An entry
            // that is not a package folder has no "files" below it and simply does not match.
            if (list_has(dir + "/" + n + "/files", exe.substr(1))) {
                answer = "arch " + n;
                break;
            }
        }
    }
    closedir(d);
    return answer;
}

} // namespace

namespace kvcrash {

std::vector<std::string> system_lines() {
    std::vector<std::string> out;
    out.push_back("OS: " + os_line());
    // Kernel and glibc describe the running process, whatever root folder is set. Within a sandbox
    // the glibc is therefore the sandbox's.
    struct utsname u;
    if (uname(&u) == 0)
        out.push_back(std::string("Kernel: ") + u.sysname + " " + u.release + " " + u.version +
                      " " + u.machine);
    out.push_back(std::string("glibc: ") + gnu_get_libc_version());
    out.push_back("CPU: " + cpu_line());
    out.push_back("RAM: " + mem_line());
    out.push_back(session_line());
    out.push_back("Package: " + package_line());
    for (auto& l : alsa_cards())
        out.push_back(std::move(l));
    return out;
}

std::string package_line() {
    // The returned copy is made before the lock is released, so a later set_sys_root cannot change
    // it under the caller.
    std::lock_guard<std::mutex> lock(g_pkg_m);
    if (!g_pkg)
        g_pkg = detail::package_line_uncached();
    return *g_pkg;
}

// [SECTION] Graphics

std::vector<std::string> gpu_lines() {
    const std::string base = rooted("/sys/class/drm");
    DIR* d = opendir(base.c_str());
    if (!d)
        return {"GPUs: /sys/class/drm not readable"};
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // Keeps the cards themselves: connectors such as "card0-DP-1" contain a dash, and render
        // nodes do not start with "card".
        if (starts_with(n, "card") && n.find('-') == std::string::npos)
            names.push_back(n);
    }
    closedir(d);
    // readdir promises no order, so sorting keeps the report stable. It sorts as text: card10
    // comes before card2.
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const auto& n : names) {
        std::string dev = base + "/" + n + "/device/";
        std::string vendor, device, sub_vendor, sub_device, boot;
        // The results are ignored because a file that cannot be read leaves its string empty, and
        // the line is built from what there is.
        read_file(dev + "vendor", &vendor);
        read_file(dev + "device", &device);
        read_file(dev + "subsystem_vendor", &sub_vendor);
        read_file(dev + "subsystem_device", &sub_device);
        read_file(dev + "boot_vga", &boot);
        char target[512];
        // The driver is a symlink whose last path part is the name: "../../bus/pci/drivers/foo"
        // gives "foo". readlink adds no terminating zero, so the text is built from `len`.
        ssize_t len = readlink((dev + "driver").c_str(), target, 511);
        std::string driver = "?";
        if (len > 0) {
            std::string t(target, static_cast<size_t>(len));
            size_t s = t.rfind('/');
            driver = s == std::string::npos ? t : t.substr(s + 1);
        }
        std::string line = "GPU " + n + ": PCI " + trim(vendor) + ":" + trim(device);
        if (!trim(sub_vendor).empty())
            line += " (subsystem " + trim(sub_vendor) + ":" + trim(sub_device) + ")";
        line += ", driver " + driver;
        if (trim(boot) == "1")
            line += ", boot_vga";
        out.push_back(line);
    }
    if (out.empty())
        out.push_back("GPUs: none in /sys/class/drm");
    return out;
}

namespace detail {

void set_sys_root(const std::string& root) {
    std::lock_guard<std::mutex> lock(g_pkg_m);
    g_root = root;
    // Drops the line computed under the previous root; the next package_line call looks it up
    // again.
    g_pkg.reset();
}

std::string sys_root() {
    return g_root;
}

std::string package_line_uncached() {
    char buf[1024];
    ssize_t n = readlink(rooted("/proc/self/exe").c_str(), buf, 1023);
    std::string exe = n < 1 ? std::string() : std::string(buf, static_cast<size_t>(n));
    std::string kind = package_kind();
    if (kind == "snap")
        return "snap " + env("SNAP_INSTANCE_NAME") + " " + env("SNAP_VERSION") + " rev " +
               env("SNAP_REVISION");
    if (kind == "flatpak") {
        std::string r = "flatpak " + env("FLATPAK_ID");
        std::string info;
        if (read_file(rooted("/.flatpak-info"), &info)) {
            for (const auto& l : split_lines(info)) {
                if (starts_with(l, "branch="))
                    r += " branch " + l.substr(7);
                else if (starts_with(l, "app-commit="))
                    r += " commit " + l.substr(11, 12);
            }
        }
        return r;
    }
    if (kind == "appimage")
        return "appimage " + env("APPIMAGE");
    // The name only speeds up the dpkg lookup and may be missing; the rpm and pacman lookups go by
    // the program's path alone.
    const char* bn = app().binary_name;
    std::string name = bn ? bn : "";
    std::string answer;
    // Each lookup returns an empty string when it finds no owner, so the next one gets its turn.
    // dpkg comes first, so on a Debian system that also has rpm installed its answer wins.
    if (access(rooted("/var/lib/dpkg/status").c_str(), R_OK) == 0)
        answer = from_dpkg(exe, name);
    if (answer.empty())
        answer = from_rpm(exe);
    if (answer.empty())
        answer = from_pacman(exe);
    if (answer.empty())
        answer = "unpackaged";
    return answer + " (" + exe + ")";
}

} // namespace detail
} // namespace kvcrash
