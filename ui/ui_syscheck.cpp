// DESIGN: the permissions page (a snap cannot see /media until its
// removable-media interface is connected) and the system check page (the
// sound libraries SDL loads at run time, the audio driver, and the install
// command for the user's distribution). The environment is read at every
// use; the library probe is taken once per opening of a page. Main thread
// only.
//
// Index:
//   [SECTION] Tables and state
//   [SECTION] Snap and permission
//   [SECTION] Sound-library probe
//   [SECTION] Distribution
//   [SECTION] Permissions page
//   [SECTION] System check page
#include "ui/ui_internal.h"

#include "crash/product_info.h"
#include "engine/engine.h"
#include "foundation/platform.h"
#include "ui/i18n.h"
#include "ui/theme.h"

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ui {

// [SECTION] Tables and state
// clang-format off
const SysLib kSysLibs[3] = {
    {"libpulse.so.0",        "sys.pulse"},
    {"libpipewire-0.3.so.0", "sys.pipewire"},
    {"libasound.so.2",       "sys.alsa"},
};

// distro_row depends on the row order. Row 1 has an empty id list, so the word search can't pick
// it; it is reached only as the older-release alternative to row 0. The count of five is repeated
// in distro_row, in the drawing loop and in the button ids 1120 to 1124, so a new row has to
// change all of them.
const SysCmd kSysCmds[5] = {
    {"Ubuntu 24.04+ / Debian 13+", "ubuntu debian pop linuxmint zorin elementary",
     "sudo apt install libpulse0 libasound2t64 libpipewire-0.3-0t64"},
    {"Ubuntu 20.04\u201322.04 / Debian 11\u201312", "",
     "sudo apt install libpulse0 libasound2"},
    {"Fedora / RHEL / Rocky / Alma", "fedora rhel rocky almalinux centos",
     "sudo dnf install pulseaudio-libs pipewire-libs alsa-lib"},
    {"openSUSE", "opensuse opensuse-leap opensuse-tumbleweed suse sles",
     "sudo zypper install libpulse0 libpipewire-0_3-0 libasound2"},
    {"Arch / Manjaro / EndeavourOS", "arch manjaro endeavouros garuda",
     "sudo pacman -S --needed libpulse libpipewire alsa-lib"},
};
// clang-format on

bool g_perm_copied = false;
// Row of kSysCmds whose command was last copied, or -1 for none. Being a single index, it lets one
// row at a time read "copied".
int32_t g_sys_copied = -1;

namespace {

constexpr uint32_t kRed = theme::kSignalRed;
constexpr uint32_t kGreen = theme::kSignalGreen;
constexpr uint32_t kAccent = theme::kSignalDeckA;

// Per kSysLibs row: -1 not probed since the page opened, 0 missing, 1 loads.
int g_probe[3] = {-1, -1, -1};

const char* env(const char* name) {
    return std::getenv(name);
}

// A variable that is set but empty counts as set here, whereas snap_instance_name treats an empty
// value as absent.
bool env_set(const char* name) {
    return env(name) != nullptr;
}

} // namespace

// [SECTION] Snap and permission
bool in_snap() {
    // A value starting with '1' simulates a snap. Any other value falls through to the real test,
    // which wants both variables present.
    const char* sim = env("KRVL_SIM_SNAP");
    if (sim && sim[0] == '1')
        return true;
    return env_set("SNAP") && env_set("SNAP_NAME");
}

// Opening the folder is the test itself, so the answer reflects the access rules in force at this
// moment. Only a refusal counts as denied: a folder that doesn't exist fails with ENOENT and gives
// false, so no permission is requested for it.
bool perm_denied(const char* folder) {
    DIR* d = ::opendir(folder);
    if (d) {
        ::closedir(d);
        return false;
    }
    return errno == EACCES || errno == EPERM;
}

bool perm_missing() {
    const char* sim = env("KRVL_SIM_SNAP");
    // The simulation has to be tested here as well as in in_snap. Otherwise a simulated snap would
    // go on to probe the real /media, which usually opens, and the page could not be shown in its
    // missing state.
    if (sim && sim[0] == '1')
        return true;
    if (!in_snap())
        return false;
    return perm_denied("/media");
}

namespace {

bool lower_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Snap names: 1 to 40 of a-z, 0-9 and '-', at least one letter, no hyphen
// at either end or twice in a row.
bool valid_snap_name(const std::string& s) {
    if (s.empty() || s.size() > 40 || s.front() == '-' || s.back() == '-')
        return false;
    bool letter = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '-') {
            // i is at least 1 here, because a leading hyphen was already refused above.
            if (s[i - 1] == '-')
                return false;
        } else if (!lower_alnum(c)) {
            return false;
        }
        letter = letter || (c >= 'a' && c <= 'z');
    }
    // Digits and hyphens alone don't make a name: "7zip" passes, "123" does not.
    return letter;
}

} // namespace

std::string snap_instance_name() {
    const char* v = env("SNAP_INSTANCE_NAME");
    if (!v || !*v)
        v = env("SNAP_NAME");
    if (!v || !*v)
        return "";
    const std::string s = v;
    const size_t cut = s.find('_');
    // Without an underscore cut is npos and substr yields the whole string. For "player_b2" cut is
    // 6, so "player" is checked as the name and "b2" as the key. A second underscore ends up in
    // the key and is refused there.
    if (!valid_snap_name(s.substr(0, cut)))
        return "";
    if (cut != std::string::npos) {
        // Instance key of a parallel install: 1 to 10 of a-z and 0-9.
        const std::string key = s.substr(cut + 1);
        if (key.empty() || key.size() > 10 || !std::all_of(key.begin(), key.end(), lower_alnum))
            return "";
    }
    return s;
}

std::string perm_command() {
    // The user pastes this into a root shell: only a name that follows the
    // snap naming rules goes into it.
    std::string name = snap_instance_name();
    // Empty covers both an unset variable and a name that failed validation, so the command is
    // complete outside a snap too. The page and the copy button both build their text here, which
    // keeps what is shown equal to what is copied.
    if (name.empty())
        name = product::kBinaryName;
    return "sudo snap connect " + name + ":removable-media";
}

void open_perm() {
    open_overlay(OverlayKind::Permissions);
    g_perm_copied = false;
}

void open_syscheck() {
    open_overlay(OverlayKind::SystemCheck);
    g_sys_copied = -1;
}

// [SECTION] Sound-library probe
bool sys_lib_loads(int row) {
    if (row < 0 || row > 2)
        return false;
    const char* file = kSysLibs[row].file;
    const char* sim = env("KRVL_SIM_NOLIB");
    // The variable may list several libraries with any separator, since a row counts as missing as
    // soon as its file name occurs somewhere in the value.
    if (sim && std::strstr(sim, file))
        return false;
    // A real load rather than a search for the file: it also fails when one of the library's own
    // dependencies can't be resolved. The handle is released at once, as only the outcome matters.
    void* h = ::dlopen(file, RTLD_LAZY);
    if (!h)
        return false;
    ::dlclose(h);
    return true;
}

// Drawing asks for each row on every pass, so the dlopen result is kept in g_probe and reused
// until reset_sys_probe sets the rows back to -1. A library installed in the meantime shows up
// only after that reset.
bool sys_lib_present(int row) {
    if (row < 0 || row > 2)
        return false;
    if (g_probe[row] < 0)
        g_probe[row] = sys_lib_loads(row) ? 1 : 0;
    return g_probe[row] == 1;
}

void reset_sys_probe() {
    std::fill(std::begin(g_probe), std::end(g_probe), -1);
}

// [SECTION] Distribution
namespace {

struct OsRelease {
    std::string id, id_like, version, ubuntu_codename;
};

OsRelease parse_os_release(const std::string& text) {
    OsRelease r;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string* field = nullptr;
        size_t n = 0;
        auto key = [&](const char* k, std::string* f) {
            const size_t len = std::strlen(k);
            // The key must match from the first column, so "ID=" does not match inside
            // "VERSION_ID=". If a key appears on several lines, the last one wins.
            if (!field && line.compare(0, len, k) == 0) {
                field = f;
                n = len;
            }
        };
        key("ID=", &r.id);
        key("ID_LIKE=", &r.id_like);
        key("VERSION_ID=", &r.version);
        key("UBUNTU_CODENAME=", &r.ubuntu_codename);
        if (!field)
            continue;
        std::string v = line.substr(n);
        // Strips one character from each end of a quoted value, so "ubuntu debian" in quotes
        // becomes two plain words that can be searched.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\''))
            v = v.substr(1, v.size() - 2);
        *field = v;
    }
    return r;
}

// Ubuntu's version for the code names of its releases; 0 when unknown.
double ubuntu_version(const std::string& codename) {
    // clang-format off
    static const struct { const char* name; double version; } kReleases[] = {
        {"xenial", 16.04}, {"bionic", 18.04}, {"focal", 20.04}, {"jammy", 22.04},
        {"kinetic", 22.10}, {"lunar", 23.04}, {"mantic", 23.10}, {"noble", 24.04},
        {"oracular", 24.10}, {"plucky", 25.04}, {"questing", 25.10},
    };
    // clang-format on
    for (const auto& r : kReleases)
        if (codename == r.name)
            return r.version;
    return 0;
}

// The added spaces make this a whole-word test even at the ends of the list: "ubuntu" is found in
// "ubuntu debian" but not in "ubuntu-core".
bool has_word(const std::string& hay, const std::string& word) {
    return (" " + hay + " ").find(" " + word + " ") != std::string::npos;
}

// A file that can't be opened yields an empty string. distro_row then finds no id and returns -1,
// and the page highlights no row.
std::string read_file(const char* path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

// Searches ID and ID_LIKE together and takes the first table row with a matching word, so a
// derivative is recognised by its parent. Mint 21, with ID linuxmint and code name jammy, first
// lands on row 0; jammy maps to 22.04, which is below 24, so the result is row 1. Returns -1 when
// nothing matches.
int distro_row(const std::string& os_release) {
    const OsRelease os = parse_os_release(os_release);
    const std::string hay = " " + os.id + " " + os.id_like + " ";
    int row = -1;
    for (int r = 0; r < 5 && row < 0; ++r) {
        std::istringstream words(kSysCmds[r].ids);
        for (std::string w; words >> w;) {
            if (w.size() > 2 && hay.find(" " + w + " ") != std::string::npos) {
                row = r;
                break;
            }
        }
    }
    if (row != 0)
        return row;
    // Older releases lack the t64 package names. Systems built on Ubuntu
    // number their own releases (Mint 21, elementary 7, Zorin 17), so they
    // are told by the Ubuntu release they name.
    double v = std::strtod(os.version.c_str(), nullptr);
    // A missing or non-numeric version parses as 0, and the v > 0 test then keeps the newer row.
    // Ubuntu 22.04 gives row 1 and 24.04 row 0; on the next test Debian 12 gives row 1 and 13 row
    // 0.
    if (os.id == "ubuntu")
        return v > 0 && v < 24 ? 1 : 0;
    if (os.id == "debian")
        return v > 0 && v < 13 ? 1 : 0;
    if (!os.ubuntu_codename.empty() || has_word(os.id_like, "ubuntu")) {
        // A code name that is absent or not in the table gives 0, which also selects the newer
        // row.
        v = ubuntu_version(os.ubuntu_codename);
        return v > 0 && v < 24 ? 1 : 0;
    }
    return 0;
}

// [SECTION] Permissions page
void draw_perm() {
    const float c = W - 40;
    const float pw = c < 620 ? c : 620;
    const float tw = c < 620 ? c - 48 : 572;
    const bool missing = perm_missing();
    const std::string intro = i18n::T("perm.intro");
    const std::string removable = i18n::T("perm.removable");
    const std::string what = i18n::T("perm.what");
    const std::string steps = i18n::T("perm.steps");
    const std::string other = i18n::T("perm.other");
    const float hi = gfx::wrapped_height(intro, 12, tw);
    // Measured 18 units narrower because this paragraph is drawn beside the status dot. The
    // measuring width must equal the drawing width, or the wrapping and the panel height would
    // disagree.
    const float hr = gfx::wrapped_height(removable, 12, tw - 18);
    const float hw = gfx::wrapped_height(what, 12, tw);
    const float hs = gfx::wrapped_height(steps, 12, tw);
    const float ho = gfx::wrapped_height(other, 12, tw);
    // The panel is centred, so its height has to be known before anything is drawn. The sum
    // follows the layout below: 54 for the title, each paragraph with its gap, 40 and 14 for the
    // command row, and 20 and 54 for the buttons. Changing a gap below means changing it here.
    const float h =
        std::min(54 + hi + 10 + hr + 12 + hw + 12 + hs + 12 + 40 + 14 + ho + 20 + 54, H - 40);
    const gfx::Rect p{(W - pw) / 2, (H - h) / 2, pw, h};
    dialog_frame(p, i18n::T("perm.title"));

    const float x = p.x + 24;
    float y = p.y + 54;
    auto para = [&](const std::string& s, float px, float width, float ph, int colour, float gap) {
        y += gfx::text_wrapped({px, y, width, ph + 4}, s, 12, slot(colour), gfx::Align::Left) + gap;
    };
    para(intro, x, tw, hi, theme::Text, 10);
    gfx::fill_circle(x + 5, y + 9, 4, missing ? kRed : kGreen);
    para(removable, x + 18, tw - 18, hr, missing ? theme::TextStrong : theme::TextDim, 12);
    para(what, x, tw, hw, theme::TextDim, 12);
    para(steps, x, tw, hs, theme::Text, 12);

    const gfx::Rect box{x, y, tw - 130, 34};
    gfx::fill_round_rect(box, 6, slot(theme::Field));
    gfx::text({box.x + 10, y, box.w - 20, 34}, perm_command(), 12, slot(theme::TextStrong),
              gfx::Align::Left, false, true);
    ov_button({x + tw - 120, y, 120, 34}, i18n::T(g_perm_copied ? "perm.copied" : "perm.copy"),
              1008, !g_perm_copied);
    gfx::text_wrapped({x, y + 54, tw, ho + 4}, other, 12, slot(theme::TextDim), gfx::Align::Left);

    const float by = p.y + h - 54;
    ov_button({p.x + 24, by, 170, 34}, i18n::T("perm.recheck"), 1009, false);
    ov_button({p.x + pw - 24 - 140, by, 140, 34}, i18n::T("dlg.close"), 1000, !missing);
}

bool perm_click(int32_t id) {
    if (id == 1008) {
        // "Copied" only when the clipboard took it (copy_text logs a refusal).
        if (platform::copy_text(perm_command()))
            g_perm_copied = true;
        g_dirty = true;
        return true;
    }
    if (id == 1009) {
        // Access is tested again at the click. The page closes once /media can be opened;
        // otherwise it stays and the redraw shows the current state.
        if (!perm_missing())
            close_overlay();
        g_dirty = true;
        return true;
    }
    return false;
}

// [SECTION] System check page
void draw_syscheck() {
    const float c = W - 40;
    const float pw = c < 760 ? c : 760;
    const float tw = c < 760 ? c - 48 : 712;
    bool present[3];
    bool any_missing = false;
    for (int i = 0; i < 3; ++i) {
        present[i] = sys_lib_present(i);
        any_missing = any_missing || !present[i];
    }
    const bool snap = env_set("SNAP");
    // Install commands are left out inside a snap, even when a library is missing; the intro
    // switches to the snap text instead.
    const bool install = !snap && any_missing;
    const std::string intro = i18n::T(snap ? "sys.snap" : any_missing ? "sys.intro" : "sys.all_ok");
    const float ht = gfx::wrapped_height(intro, 12, tw);
    // 72 is three library rows of 24. The 216 for the install part is 26 for its heading plus five
    // command rows of 38, and must grow with the table.
    const float h = std::min(54 + ht + 12 + 72 + 30 + (install ? 216.0f : 0.0f) + 20 + 54, H - 40);
    const gfx::Rect p{(W - pw) / 2, (H - h) / 2, pw, h};
    dialog_frame(p, i18n::T("sys.title"));

    const float x = p.x + 24;
    float y = p.y + 54;
    y += gfx::text_wrapped({x, y, tw, ht + 4}, intro, 12, slot(theme::Text), gfx::Align::Left) + 12;
    for (int i = 0; i < 3; ++i) {
        gfx::fill_circle(x + 6, y + 10, 4.5f, present[i] ? kGreen : kRed);
        gfx::text({x + 18, y, tw * 0.55f, 20}, i18n::T(kSysLibs[i].key), 12,
                  slot(theme::TextStrong), gfx::Align::Left, false, true);
        const std::string status = std::string(i18n::T(present[i] ? "sys.found" : "sys.missing")) +
                                   "  (" + kSysLibs[i].file + ")";
        gfx::text({x + 18 + tw * 0.55f, y, tw * 0.45f - 18, 20}, status, 10.5f,
                  present[i] ? slot(theme::TextDim) : kRed, gfx::Align::Left, false, true);
        y += 24;
    }
    const char* driver = engine::audio_driver();
    const bool open = engine::main_open();
    const std::string line = std::string(i18n::T("sys.driver")) + ": " +
                             (driver && *driver ? driver : "\u2014") + "   \u00b7   " +
                             i18n::T(open ? "sys.out_open" : "sys.out_closed");
    gfx::text({x, y + 4, tw, 20}, line, 12, open ? slot(theme::Text) : kRed, gfx::Align::Left,
              false, true);

    if (install) {
        gfx::text({x, y + 30, tw, 20}, i18n::T("sys.install"), 12, slot(theme::TextStrong),
                  gfx::Align::Left, true, false);
        y += 56;
        // Read on each draw, but only while the install part is shown.
        const int matched = distro_row(read_file("/etc/os-release"));
        for (int i = 0; i < 5; ++i) {
            const bool mine = i == matched;
            if (mine)
                gfx::stroke_round_rect({x - 3, y - 3, tw + 6, 38}, 8, kAccent, 1.5f);
            gfx::text({x + 4, y, 230, 32}, kSysCmds[i].label, 10.5f,
                      slot(mine ? theme::TextStrong : theme::TextDim), gfx::Align::Left, mine,
                      true);
            const gfx::Rect box{x + 236, y, tw - 236 - 110, 32};
            gfx::fill_round_rect(box, 6, slot(theme::Field));
            gfx::text({box.x + 8, y, box.w - 16, 32}, kSysCmds[i].command, 10.5f,
                      slot(theme::TextStrong), gfx::Align::Left, false, true);
            ov_button({x + tw - 100, y, 100, 32},
                      i18n::T(i == g_sys_copied ? "perm.copied" : "perm.copy"), 1120 + i,
                      mine && g_sys_copied != matched);
            y += 38;
        }
    }
    ov_button({p.x + pw - 24 - 140, p.y + h - 54, 140, 34}, i18n::T("dlg.close"), 1000, true);
}

bool syscheck_click(int32_t id) {
    if (id < 1120 || id > 1124)
        return false;
    // The mark moves only if the clipboard accepted the text, so after a failed copy an earlier
    // row keeps its mark.
    if (platform::copy_text(kSysCmds[id - 1120].command))
        g_sys_copied = id - 1120;
    g_dirty = true;
    return true;
}

} // namespace ui
