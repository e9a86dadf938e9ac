// System description, package identification and graphics lines, read from
// fixture trees laid out under a scratch root folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "crash/kvcrash.h"
#include "crash/kvcrash_internal.h"
#include "crash_test_util.h"

using namespace crashtest;

namespace {

// Lays out fake system files under a scratch root and compares the text lines the crash library
// derives from them with expected strings. The fixture points the library at that root and clears
// the variables that reveal a sandbox or desktop session, so a test adds only what it needs. Tests
// write files, link a program path or set variables before a call, then change them to steer the
// next call into another branch. The thread count still comes from the running machine.
const char* const kEnvNames[] = {"SNAP",
                                 "SNAP_INSTANCE_NAME",
                                 "SNAP_VERSION",
                                 "SNAP_REVISION",
                                 "FLATPAK_ID",
                                 "APPDIR",
                                 "APPIMAGE",
                                 "XDG_CURRENT_DESKTOP",
                                 "XDG_SESSION_TYPE",
                                 "WAYLAND_DISPLAY",
                                 "DISPLAY",
                                 "LANG"};

class SysInfo : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* n : kEnvNames) {
            const char* v = getenv(n);
            // Only variables that were set are stored, so the others stay unset after the test.
            // The copy is made before unsetenv can invalidate the pointer.
            if (v)
                saved[n] = v;
            unsetenv(n);
        }
        root = make_temp_dir("kvcrash-root");
        kvcrash::detail::set_sys_root(root);
        kvcrash::App a = test_app();
        kvcrash::detail::set_app(a);
    }
    void TearDown() override {
        kvcrash::detail::set_sys_root("");
        // Clearing the whole list first removes variables a test added; the saved map alone would
        // leave behind those that were unset before the test.
        for (const char* n : kEnvNames)
            unsetenv(n);
        for (const auto& [k, v] : saved)
            setenv(k.c_str(), v.c_str(), 1);
        remove_tree(root);
    }
    void put(const std::string& rel, const std::string& text) { write_file(root + rel, text); }
    // The target need not exist, since symlink stores the text as given. A failed ASSERT here
    // leaves only this helper, not the calling test.
    void link_exe(const std::string& target) {
        mkdirs(root + "/proc/self");
        unlink((root + "/proc/self/exe").c_str());
        ASSERT_EQ(symlink(target.c_str(), (root + "/proc/self/exe").c_str()), 0);
    }
    // Asks for the lines anew on every call, so files changed between two calls are seen. The
    // first match wins.
    std::string line_starting(const std::string& prefix) {
        for (const auto& l : kvcrash::system_lines())
            if (l.rfind(prefix, 0) == 0)
                return l;
        return "<none>";
    }
    std::map<std::string, std::string> saved;
    std::string root;
};

} // namespace

TEST_F(SysInfo, OsLineFromTheRightOsReleaseFile) {
    struct Case {
        const char* what;
        const char* kind_env; // "SNAP", "FLATPAK_ID" or nullptr
        std::map<std::string, std::string> files;
        std::string expect;
    };
    const std::string full = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian\"\n"
                             "VERSION_ID=\"12\"\nID=debian\nID_LIKE=\"ubuntu mint\"\n";
    // In the row on quotes, "abc loses its first and last character and becomes ab, a value that
    // is a single quote stays, and the backslashes inside the pretty name are kept.
    const Case cases[] = {
        {"all four keys",
         nullptr,
         {{"/etc/os-release", full}},
         "OS: Debian GNU/Linux 12 (bookworm) (debian 12, like ubuntu mint)"},
        {"pretty name and id only, second file",
         nullptr,
         {{"/usr/lib/os-release", "PRETTY_NAME='Arch Linux'\nID=arch\n"}},
         "OS: Arch Linux (arch)"},
        {"first file wins",
         nullptr,
         {{"/etc/os-release", "PRETTY_NAME=One\nID=one"}, {"/usr/lib/os-release", full}},
         "OS: One (one)"},
        {"none of the keys", nullptr, {{"/etc/os-release", "NAME=x\n"}}, "OS:  ()"},
        {"no file at all", nullptr, {}, "OS: unknown"},
        {"keys must start the line and match case",
         nullptr,
         {{"/etc/os-release", "  PRETTY_NAME=Indented\npretty_name=lower\n# ID=c\nID=real\n"}},
         "OS:  (real)"},
        {"quotes: inner kept, unbalanced loses both ends, lone quote kept",
         nullptr,
         {{"/etc/os-release", "PRETTY_NAME=\"A \\\"b\\\" c\"\nID=\"abc\nVERSION_ID=\"\n"}},
         "OS: A \\\"b\\\" c (ab \")"},
        {"snap reads the host",
         "SNAP",
         {{"/var/lib/snapd/hostfs/etc/os-release", "PRETTY_NAME=Host OS\nID=host\n"},
          {"/etc/os-release", "PRETTY_NAME=Ubuntu Core\n"}},
         "OS: Host OS (host)"},
        {"snap without host files names its sandbox",
         "SNAP",
         {{"/etc/os-release", "PRETTY_NAME=\"Ubuntu Core 22\"\nID=ubuntu-core\n"}},
         "OS: host not readable from the sandbox; sandbox: Ubuntu Core 22"},
        {"flatpak reads the host",
         "FLATPAK_ID",
         {{"/run/host/usr/lib/os-release", "PRETTY_NAME=Fedora\nID=fedora\nVERSION_ID=40\n"},
          {"/etc/os-release", "PRETTY_NAME=Freedesktop SDK\n"}},
         "OS: Fedora (fedora 40)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The tree is emptied but keeps its path, so the root set in SetUp stays valid and no file
        // from the previous row can answer for this one.
        remove_tree(root);
        mkdirs(root);
        if (c.kind_env)
            setenv(c.kind_env, "1", 1);
        for (const auto& [p, t] : c.files)
            put(p, t);
        EXPECT_EQ(kvcrash::system_lines().front(), c.expect);
        if (c.kind_env)
            unsetenv(c.kind_env);
    }
}

TEST_F(SysInfo, ProcessorMemoryAndSoundCards) {
    // The first model name is the one reported, and its trailing spaces are dropped.
    put("/proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU 3000  \nflags\t: x\n\n"
                         "processor\t: 1\nmodel name\t: Other CPU\n");
    // Kilobytes are divided by 1024 and rounded down: 16337212 / 1024 is 15954.3, shown as 15954,
    // and 1023 kB becomes 0 MB.
    put("/proc/meminfo", "MemTotal:       16337212 kB\nMemFree: 1 kB\nMemAvailable:   1023 kB\n");
    put("/proc/asound/cards", " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
                              "                      HDA Intel PCH at 0xf7f10000 irq 33\n"
                              " 1 [USB            ]: USB-Audio - DJ Controller\n");
    // sysconf is not redirected to the fixture tree, so the expected count is read from the
    // machine running the test.
    std::string threads = std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(line_starting("CPU: "), "CPU: Test CPU 3000, " + threads + " threads");
    EXPECT_EQ(line_starting("RAM: "), "RAM: 15954 MB, available 0 MB");
    std::vector<std::string> lines = kvcrash::system_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "ALSA card 0 [PCH            ]: HDA-Intel - HDA Intel PCH");
    EXPECT_EQ(lines.back(), "ALSA card 1 [USB            ]: USB-Audio - DJ Controller");

    put("/proc/cpuinfo", "vendor_id: x\n");
    put("/proc/meminfo", "MemAvailable: 0 kB\n");
    put("/proc/asound/cards", "--- no soundcards ---\n");
    EXPECT_EQ(line_starting("CPU: "), "CPU: unknown, " + threads + " threads");
    EXPECT_EQ(line_starting("RAM: "), "RAM: unknown, available 0 MB");
    EXPECT_EQ(kvcrash::system_lines().back(), "ALSA cards: none");

    // An empty card list counts as not readable, unlike the explicit text above. With cpuinfo
    // gone, the thread count is dropped as well.
    put("/proc/asound/cards", "");
    unlink((root + "/proc/cpuinfo").c_str());
    unlink((root + "/proc/meminfo").c_str());
    EXPECT_EQ(line_starting("CPU: "), "CPU: unknown");
    EXPECT_EQ(line_starting("RAM: "), "RAM: unknown");
    EXPECT_EQ(kvcrash::system_lines().back(), "ALSA cards: not readable");
}

TEST_F(SysInfo, LineOrderAndSessionLine) {
    std::vector<std::string> lines = kvcrash::system_lines();
    // The tree is empty, yet missing files do not shorten the list. ASSERT stops the test before
    // the loop could index past the end.
    ASSERT_EQ(lines.size(), 8u);
    const char* prefixes[] = {
        "OS: ", "Kernel: ", "glibc: ", "CPU: ", "RAM: ", "Session: ", "Package: ", "ALSA cards: "};
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(lines[i].rfind(prefixes[i], 0), 0u) << lines[i];
    // Desktop, type and language show a question mark when unset, whereas the Wayland and X parts
    // are left out altogether.
    EXPECT_EQ(lines[5], "Session: desktop ?, type ?, lang ?");

    setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    setenv("DISPLAY", ":0", 1);
    setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(line_starting("Session: "),
              "Session: desktop KDE, type wayland, Wayland wayland-0, X :0, lang de_DE.UTF-8");
}

TEST_F(SysInfo, PackageFromTheEnvironmentForSandboxes) {
    // SNAP_VERSION stays unset, and its empty field causes the two spaces before rev.
    setenv("SNAP", "/snap/korvelin/12", 1);
    setenv("SNAP_INSTANCE_NAME", "korvelin", 1);
    setenv("SNAP_REVISION", "12", 1);
    EXPECT_EQ(kvcrash::detail::package_line_uncached(), "snap korvelin  rev 12");
    unsetenv("SNAP");

    setenv("FLATPAK_ID", "org.example.Korvelin", 1);
    // x-commit must not be taken for app-commit, whose 40 digits are cut to the first 12.
    put("/.flatpak-info", "[Instance]\nbranch=stable\nx-commit=ffff\n"
                          "app-commit=0123456789abcdef0123456789abcdef01234567\n");
    EXPECT_EQ(kvcrash::detail::package_line_uncached(),
              "flatpak org.example.Korvelin branch stable commit 0123456789ab");
    unsetenv("FLATPAK_ID");

    // APPDIR alone is enough to be reported as an AppImage; without APPIMAGE the path is empty and
    // the trailing space remains.
    setenv("APPDIR", "/tmp/.mount_x", 1);
    EXPECT_EQ(kvcrash::detail::package_line_uncached(), "appimage ");
    setenv("APPIMAGE", "/home/dj/Korvelin.AppImage", 1);
    EXPECT_EQ(kvcrash::detail::package_line_uncached(), "appimage /home/dj/Korvelin.AppImage");
}

TEST_F(SysInfo, PackageFromDpkg) {
    link_exe("/usr/bin/korvelin");
    // korvelin-data comes first with a different version, so a loose match on the package name
    // would report 9.9 instead of 1.0.4-1.
    const std::string status = "Package: korvelin-data\nVersion: 9.9\n\n"
                               "Package: korvelin\nStatus: install ok installed\n"
                               "Version: 1.0.4-1\n\nPackage: djtools\nVersion: 2.0\n";
    struct Case {
        const char* what;
        std::map<std::string, std::string> lists;
        std::string status;
        std::string expect;
    };
    // The file lists decide the owner and the status file only adds the version, so the third row
    // still reports a deb, without one. In the first row the :amd64 suffix is cut from the name.
    const Case cases[] = {
        {"own name with architecture",
         {{"korvelin:amd64.list", "/.\n/usr\n/usr/bin/korvelin\n"}},
         status,
         "deb korvelin 1.0.4-1 (/usr/bin/korvelin)"},
        {"another package found by walking the lists",
         {{"korvelin.list", "/usr/share/doc\n"}, {"djtools.list", "/usr/bin/korvelin\n"}},
         status,
         "deb djtools 2.0 (/usr/bin/korvelin)"},
        {"listed but not in the status file",
         {{"korvelin.list", "/usr/bin/korvelin"}},
         "Package: other\nVersion: 3\n",
         "deb korvelin (/usr/bin/korvelin)"},
        {"a carriage return keeps a line from matching",
         {{"korvelin.list", "/usr/bin/korvelin\r\n"}},
         status,
         "unpackaged (/usr/bin/korvelin)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only /var is removed: the program link made before the loop must survive, while a list
        // left from an earlier row could claim the path.
        remove_tree(root + "/var");
        put("/var/lib/dpkg/status", c.status);
        for (const auto& [n, t] : c.lists)
            put("/var/lib/dpkg/info/" + n, t);
        EXPECT_EQ(kvcrash::detail::package_line_uncached(), c.expect);
    }
}

TEST_F(SysInfo, PackageFromRpmRunsNoShell) {
    // A program path a shell would act on: a quote, a command substitution.
    std::string exe = root + "/opt/it's $(touch " + root + "/pwned)/korvelin";
    link_exe(exe);
    // This script takes the place of rpm. It saves its arguments one per line, notes whether
    // descriptor 57 is open in its own process, then prints rpm-out and exits with the status held
    // in rpm-status.
    put("/usr/bin/rpm", "#!/bin/sh\n"
                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                            root +
                            "/rpm-args\"\n"
                            "echo run >> \"" +
                            root +
                            "/rpm-runs\"\n"
                            "if [ -e /proc/$$/fd/57 ]; then echo leaked > \"" +
                            root +
                            "/rpm-fd\"; fi\n"
                            "cat \"" +
                            root +
                            "/rpm-out\"\n"
                            "exit $(cat \"" +
                            root + "/rpm-status\")\n");
    chmod((root + "/usr/bin/rpm").c_str(), 0755);

    int fd = open("/dev/null", O_RDONLY); // a descriptor of the program without close-on-exec
    ASSERT_EQ(dup2(fd, 57), 57);
    close(fd);

    struct Case {
        std::string out, status, expect;
    };
    // Only the first row is accepted. The others are a sentence despite status 0, a well-formed
    // answer with status 1, and blank output.
    const Case cases[] = {
        {"korvelin 1.0.4-1.fc40\n", "0", "rpm korvelin 1.0.4-1.fc40 (" + exe + ")"},
        {"file " + exe + " is not owned by any package\n", "0", "unpackaged (" + exe + ")"},
        {"korvelin 1.0.4-1\n", "1", "unpackaged (" + exe + ")"},
        {"  \n", "0", "unpackaged (" + exe + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        put("/rpm-out", c.out);
        put("/rpm-status", c.status);
        EXPECT_EQ(kvcrash::detail::package_line_uncached(), c.expect);
    }
    close(57);
    // Four lines mean four arguments: the path with its spaces, quote and $( arrived as one. The
    // script overwrites this file on each run.
    EXPECT_EQ(read_file(root + "/rpm-args"),
              "-qf\n--qf\n%{NAME} %{VERSION}-%{RELEASE}\n" + exe + "\n");
    EXPECT_FALSE(exists(root + "/pwned"));
    EXPECT_FALSE(exists(root + "/rpm-fd")) << "the query inherited a program descriptor";
}

TEST_F(SysInfo, PackageFromPacmanAndTheFallback) {
    link_exe("/usr/bin/korvelin");
    EXPECT_EQ(kvcrash::detail::package_line_uncached(), "unpackaged (/usr/bin/korvelin)");
    // This entry lists the program, yet the result below stays unpackaged: a folder whose name
    // starts with a dot is passed over.
    put("/var/lib/pacman/local/.hidden/files", "usr/bin/korvelin\n");
    put("/var/lib/pacman/local/alsa-lib-1.2-1/files", "%FILES%\nusr/\nusr/lib/libasound.so\n");
    EXPECT_EQ(kvcrash::detail::package_line_uncached(), "unpackaged (/usr/bin/korvelin)");
    // Entries have no leading slash, so usr/bin/korvelin has to match /usr/bin/korvelin. The
    // folder name is reported whole.
    put("/var/lib/pacman/local/korvelin-1.0.4-1/files", "%FILES%\nusr/\nusr/bin/korvelin\n");
    EXPECT_EQ(kvcrash::detail::package_line_uncached(),
              "arch korvelin-1.0.4-1 (/usr/bin/korvelin)");
    unlink((root + "/proc/self/exe").c_str());
    EXPECT_EQ(kvcrash::detail::package_line_uncached(), "unpackaged ()");
}

TEST_F(SysInfo, PackageLineIsComputedOnceAndCached) {
    link_exe("/usr/bin/korvelin");
    // Appending makes each run leave its own line, so a second run would show up below.
    put("/usr/bin/rpm", "#!/bin/sh\necho run >> \"" + root + "/rpm-runs\"\necho korvelin 1-1\n");
    chmod((root + "/usr/bin/rpm").c_str(), 0755);
    LogRecorder::clear();
    kvcrash::record_system(); // uses the line for the header and the System section
    EXPECT_EQ(kvcrash::package_line(), "rpm korvelin 1-1 (/usr/bin/korvelin)");
    EXPECT_EQ(read_file(root + "/rpm-runs"), "run\n");
    EXPECT_TRUE(LogRecorder::has("INFO System: Package: rpm korvelin 1-1 (/usr/bin/korvelin)"));
}

TEST_F(SysInfo, GraphicsCards) {
    // The driver link may dangle; its last path part is what gets printed, so
    // ../../../bus/pci/drivers/amdgpu gives amdgpu.
    auto card = [&](const std::string& name, const std::map<std::string, std::string>& files,
                    const char* driver) {
        std::string dev = "/sys/class/drm/" + name + "/device/";
        mkdirs(root + dev);
        for (const auto& [f, t] : files)
            put(dev + f, t);
        if (driver)
            symlink(driver, (root + dev + "driver").c_str());
    };
    EXPECT_EQ(kvcrash::gpu_lines(), std::vector<std::string>{"GPUs: /sys/class/drm not readable"});
    // A render node and a connector must not count as cards, so the existing folder still yields
    // none.
    mkdirs(root + "/sys/class/drm/renderD128");
    mkdirs(root + "/sys/class/drm/card2-HDMI-A-1");
    EXPECT_EQ(kvcrash::gpu_lines(), std::vector<std::string>{"GPUs: none in /sys/class/drm"});

    card("card2",
         {{"vendor", "0x1002\n"},
          {"device", "0x73bf\n"},
          {"subsystem_vendor", "0x1458\n"},
          {"subsystem_device", "0x2321\n"},
          {"boot_vga", "1\n"}},
         "../../../bus/pci/drivers/amdgpu");
    // An empty subsystem_vendor drops the whole subsystem part even though the device id is there,
    // and boot_vga 0 adds no mark.
    card("card10",
         {{"vendor", "0x8086\n"},
          {"device", "0x9a49\n"},
          {"subsystem_vendor", ""},
          {"subsystem_device", "0x1111\n"},
          {"boot_vga", "0\n"}},
         "i915");
    mkdirs(root + "/sys/class/drm/card3");
    mkdirs(root + "/sys/class/drm/card10-DP-1");
    // Order is by text, not number, so card10 comes before card2. card3 has no device folder and
    // is still listed.
    const std::vector<std::string> want = {
        "GPU card10: PCI 0x8086:0x9a49, driver i915",
        "GPU card2: PCI 0x1002:0x73bf (subsystem 0x1458:0x2321), driver amdgpu, boot_vga",
        "GPU card3: PCI :, driver ?",
    };
    EXPECT_EQ(kvcrash::gpu_lines(), want);

    LogRecorder::clear();
    kvcrash::record_graphics({"Renderer: opengl"});
    EXPECT_TRUE(LogRecorder::has("INFO Graphics: GPU card3: PCI :, driver ?"));
    EXPECT_TRUE(LogRecorder::has("INFO Graphics: Renderer: opengl"));
}
