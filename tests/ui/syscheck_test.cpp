// The permissions and system check pages: the distribution recognised from
// os-release texts, the snap command built only from a valid instance name,
// which errors on the removable-media folder count as a missing permission,
// and the sound-library probe taken once per opening of the page.
#include "support/ui_overlay_fx.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using overlay_fx::OverlayTest;
using ui::g_ov;
namespace OK = ui::OverlayKind;

// Derived systems are placed by their Ubuntu base, not by their own version: Mint 21.3 with jammy
// gives row 1 like Ubuntu 22.04, and Mint 22 with noble gives row 0 like 24.04. EndeavourOS
// reaches the Arch row through ID_LIKE. The CRLF case gives 1 only if the second ID replaces
// gentoo, which alone has no row.
TEST(Distro, OsReleaseTable) {
    struct Case {
        const char* what;
        const char* text;
        // Row number expected from ui::distro_row; -1 means that no row fits.
        int row;
    };
    // clang-format off
    const Case cases[] = {
        {"Ubuntu 22.04", "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=ubuntu\nID_LIKE=debian\n"
                         "UBUNTU_CODENAME=jammy\n", 1},
        {"Ubuntu 24.04", "NAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\nID=ubuntu\nID_LIKE=debian\n"
                         "UBUNTU_CODENAME=noble\n", 0},
        {"Debian 12", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n"
                      "VERSION_CODENAME=bookworm\nID=debian\n", 1},
        {"Debian 13", "VERSION_ID=\"13\"\nID=debian\n", 0},
        {"Debian testing, no version", "PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\nID=debian\n", 0},
        {"openSUSE Tumbleweed, quoted", "NAME=\"openSUSE Tumbleweed\"\nID=\"opensuse-tumbleweed\"\n"
                                        "ID_LIKE=\"opensuse suse\"\nVERSION_ID=\"20240101\"\n", 3},
        {"EndeavourOS", "NAME=\"EndeavourOS\"\nID=\"endeavouros\"\nID_LIKE=\"arch\"\n", 4},
        {"Arch", "NAME=\"Arch Linux\"\nID=arch\nBUILD_ID=rolling\n", 4},
        {"Gentoo", "NAME=Gentoo\nID=gentoo\nVERSION_ID=2.15\n", -1},
        {"Linux Mint 21 (Ubuntu 22.04 base)", "NAME=\"Linux Mint\"\nVERSION_ID=\"21.3\"\n"
                                              "ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n"
                                              "UBUNTU_CODENAME=jammy\n", 1},
        {"Linux Mint 22 (Ubuntu 24.04 base)", "VERSION_ID=\"22\"\nID=linuxmint\n"
                                              "ID_LIKE=\"ubuntu debian\"\nUBUNTU_CODENAME=noble\n", 0},
        {"elementary OS 7", "ID=elementary\nID_LIKE=\"ubuntu debian\"\nVERSION_ID=\"7\"\n"
                            "UBUNTU_CODENAME=jammy\n", 1},
        {"Fedora", "NAME=\"Fedora Linux\"\nVERSION_ID=40\nID=fedora\n", 2},
        {"a word must match whole", "ID=archlinux\n", -1},
        {"CRLF lines, later key wins", "ID=gentoo\r\nID=ubuntu\r\nVERSION_ID=\"20.04\"\r\n", 1},
        {"empty file", "", -1},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(ui::distro_row(c.text), c.row) << c.what;
}

// A valid instance name wins over the snap name, and with neither usable the command falls back to
// korvelin. The refused values include shell characters, capitals, a leading or double hyphen,
// digits alone, a second underscore, an instance key of 11 characters and a name of 41.
TEST(SnapCommand, OnlyAValidInstanceNameGoesIntoTheCommand) {
    struct Case {
        const char* instance; // null: unset
        const char* name;
        const char* command_name;
    };
    // clang-format off
    const Case cases[] = {
        {nullptr,           "korvelin",        "korvelin"},
        {"korvelin_beta2",  "korvelin",        "korvelin_beta2"},
        {"",                "my-dj-app",       "my-dj-app"},
        {nullptr,           nullptr,           "korvelin"},
        {nullptr,           "x; rm -rf ~",     "korvelin"},
        {"korvelin && id",  "korvelin",        "korvelin"},
        {nullptr,           "Korvelin",        "korvelin"},
        {nullptr,           "-korvelin",       "korvelin"},
        {nullptr,           "kor--velin",      "korvelin"},
        {nullptr,           "1234",            "korvelin"},
        {"korvelin_",       "korvelin",        "korvelin"},
        {"korvelin_toolongkey1", "korvelin",   "korvelin"},
        {"korvelin_a_b",    "korvelin",        "korvelin"},
        {nullptr, "a234567890123456789012345678901234567890x", "korvelin"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // A null has to remove the variable, because the environment carries over from one row to
        // the next: my-dj-app would otherwise still be set when the row with both unset runs.
        if (c.instance)
            ::setenv("SNAP_INSTANCE_NAME", c.instance, 1);
        else
            ::unsetenv("SNAP_INSTANCE_NAME");
        if (c.name)
            ::setenv("SNAP_NAME", c.name, 1);
        else
            ::unsetenv("SNAP_NAME");
        EXPECT_EQ(ui::perm_command(),
                  std::string("sudo snap connect ") + c.command_name + ":removable-media")
            << (c.instance ? c.instance : "(unset)") << " / " << (c.name ? c.name : "(unset)");
    }
    ::unsetenv("SNAP_INSTANCE_NAME");
    ::unsetenv("SNAP_NAME");
}

// Whether perm_denied(folder) holds for a process without root's rights
// (a child that becomes nobody when the test runs as root).
bool denied_unprivileged(const std::string& folder) {
    // Root passes the file system's permission checks, so only a process without its rights can be
    // asked directly.
    if (::geteuid() != 0)
        return ui::perm_denied(folder.c_str());
    // Giving up root cannot be undone, so it happens in a child and the test process keeps its
    // rights.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group has to change before the user, since after setuid the process may no longer
        // change its group. _exit ends the child without running the exit handlers and buffers it
        // inherited from the test program.
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(2);
        ::_exit(ui::perm_denied(folder.c_str()) ? 1 : 0);
    }
    // The answer comes back as the exit code: 1 for denied, 0 for not denied, 2 when the child
    // could not become nobody.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Without this check a failed switch to nobody would read as "not denied".
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(Permission, OnlyAPermissionErrorCountsAsMissing) {
    // Opened up to 0755 so that a child running as nobody gets past this folder and the answer is
    // about the one inside it.
    foundation_fs::TempDir dir;
    ::chmod(dir.path.c_str(), 0755);
    const std::string locked = dir.path + "/media";
    ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
    EXPECT_TRUE(denied_unprivileged(locked));
    EXPECT_FALSE(ui::perm_denied(dir.path.c_str()));
    EXPECT_FALSE(ui::perm_denied((dir.path + "/absent").c_str())) << "no folder is no refusal";
    // A plain file in place of the folder is a different failure from a refusal and must come out
    // false, like the absent path.
    foundation_fs::write_file(dir.path + "/file", "x");
    EXPECT_FALSE(ui::perm_denied((dir.path + "/file").c_str()));

    ::unsetenv("SNAP");
    ::unsetenv("SNAP_NAME");
    ::unsetenv("KRVL_SIM_SNAP");
    EXPECT_FALSE(ui::perm_missing()) << "outside a snap";
    ::setenv("KRVL_SIM_SNAP", "1", 1);
    // The simulation variable is enough by itself: SNAP and SNAP_NAME were cleared above.
    EXPECT_TRUE(ui::perm_missing());
    ::unsetenv("KRVL_SIM_SNAP");
}

using SysCheck = OverlayTest;

// KRVL_SIM_NOLIB holds library file names separated by spaces that the probe treats as not
// loadable. It has to be set before the page opens, because the result is taken then and kept.
TEST_F(SysCheck, MissingLibrariesAndTheInstallSection) {
    ::setenv("KRVL_SIM_NOLIB", "libpulse.so.0 libasound.so.2", 1);
    ui::open_syscheck();
    testsupport::Shot s = testsupport::paint_overlay(1500, 880);
    for (const char* file : {"libpulse.so.0", "libasound.so.2"}) {
        // The whole row is one text, with two spaces between the word and the bracket, so the
        // string has to match exactly.
        const gfx::DrawRecord* r = s.find(std::string("missing  (") + file + ")");
        ASSERT_TRUE(r) << s.dump();
    }
    EXPECT_TRUE(s.find(i18n::T("sys.intro")));
    EXPECT_TRUE(s.find(i18n::T("sys.install")));
    // Every command in the table is expected on the page, not just the one for the system the test
    // runs on.
    for (const ui::SysCmd& c : ui::kSysCmds)
        EXPECT_TRUE(s.find(c.command)) << c.command;
    // With no output open the line shows a dash where the driver's name would stand.
    EXPECT_TRUE(s.find(std::string(i18n::T("sys.driver")) + ": \u2014   \u00b7   " +
                       i18n::T("sys.out_closed")))
        << s.dump();

    // In a snap: its own intro and nothing to install, whatever is missing.
    ::setenv("SNAP", "/snap/korvelin/1", 1);
    // The simulated missing libraries are still set, so the install section can only be gone
    // because of the snap.
    ui::open_syscheck();
    s = testsupport::paint_overlay(1500, 880);
    EXPECT_TRUE(s.find(i18n::T("sys.snap")));
    EXPECT_FALSE(s.find(i18n::T("sys.install")));
    ::unsetenv("SNAP");
}

// The variable is changed between paints, so the text shows when the last probe ran: a repaint
// keeps the old answer and a new opening brings the new one.
TEST_F(SysCheck, TheProbeRunsOncePerOpening) {
    // libasound is installed wherever the program builds.
    ::setenv("KRVL_SIM_NOLIB", "libasound.so.2", 1);
    ui::open_syscheck();
    const std::string missing = "missing  (libasound.so.2)";
    const std::string found = "present  (libasound.so.2)";
    ASSERT_TRUE(testsupport::paint_overlay(1500, 880).find(missing));
    ::unsetenv("KRVL_SIM_NOLIB");
    g_ov.hot = 1000; // hover repaints
    EXPECT_TRUE(testsupport::paint_overlay(1500, 880).find(missing)) << "no probe per repaint";
    // Opening the page while it is already up counts as a new opening, with no close needed in
    // between.
    ui::open_syscheck();
    EXPECT_TRUE(testsupport::paint_overlay(1500, 880).find(found));

    // A page opened by setting the record directly probes anew too.
    ::setenv("KRVL_SIM_NOLIB", "libasound.so.2", 1);
    // The last probe found the library, so "missing" below can only come from another one. The
    // paint in between draws once with the overlay closed, before the kind is set by hand.
    ui::close_overlay();
    testsupport::paint_overlay(1500, 880);
    g_ov.kind = OK::SystemCheck;
    EXPECT_TRUE(testsupport::paint_overlay(1500, 880).find(missing));
}

// The settings page's system check button has the on look (its accent bar
// in red) only when no sound library loads and not in a snap.
TEST_F(SysCheck, SettingsButtonLitOnlyWithoutAnySoundLibrary) {
    // Opens and paints the settings page afresh, so each call reflects the environment set just
    // before it, then judges the button by a single pixel of its accent bar.
    auto lit = [&] {
        ui::open_overlay(OK::Settings);
        testsupport::Shot s = testsupport::paint_overlay(1500, 880);
        gfx::Rect r;
        EXPECT_TRUE(rect_of(1110, &r));
        // Samples the middle of the button's width, three pixels above its lower edge. Red sits in
        // bits 16 to 23 and green in bits 8 to 15. Green is tested too because a light grey such
        // as 0xFFD6DEE8 has a red of 214 and would pass on red alone.
        const uint32_t px = s.canvas->at(r.x + r.w / 2, r.y + r.h - 3);
        const unsigned red = (px >> 16) & 0xFF, green = (px >> 8) & 0xFF;
        return red > 200 && green < 120;
    };
    const char* all = "libpulse.so.0 libpipewire-0.3.so.0 libasound.so.2";
    ::setenv("KRVL_SIM_NOLIB", "libpulse.so.0 libpipewire-0.3.so.0", 1);
    // Two of the three libraries are hidden, so the one left has to be installed for this to hold.
    EXPECT_FALSE(lit()) << "ALSA still loads";
    ::setenv("KRVL_SIM_NOLIB", all, 1);
    EXPECT_TRUE(lit());
    ::setenv("SNAP", "/snap/korvelin/1", 1);
    ::setenv("SNAP_NAME", "korvelin", 1);
    // All three libraries are still hidden, so only the snap variables can have turned the button
    // off.
    EXPECT_FALSE(lit()) << "never in a snap";
    gfx::Rect r;
    // Looks at the page the last lit() call painted, so it has to come before the snap variables
    // are cleared and another page is drawn.
    EXPECT_TRUE(rect_of(1080, &r)) << "a snap has the permissions button";
    ::unsetenv("SNAP");
    ::unsetenv("SNAP_NAME");
}

} // namespace
