// The Thunderbird way through GIO's default mailto handler: a temporary
// XDG_DATA_HOME holds a stub desktop entry and mimeapps.list, and the
// "mail client" is a stub script that records its arguments. GIO reads the
// XDG folders once per process, so every case runs in a child of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "crash/kvcrash.h"
#include "crash/kvcrash_internal.h"
#include "crash_test_util.h"

using namespace crashtest;

namespace {

// Value of key='...' inside the compose argument, "<absent>" when missing.
std::string compose_value(const std::string& arg, const std::string& key) {
    std::string k = key + "='";
    size_t p = arg.find(k);
    if (p == std::string::npos)
        return "<absent>";
    size_t e = arg.find('\'', p + k.size());
    return arg.substr(p + k.size(), e - p - k.size());
}

std::string uri_to_path(const std::string& uri) {
    std::string p = uri.rfind("file://", 0) == 0 ? uri.substr(7) : uri;
    std::string out;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '%' && i + 2 < p.size()) {
            out += static_cast<char>(std::stoi(p.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += p[i];
        }
    }
    return out;
}

class Thunderbird : public ::testing::Test {
  protected:
    void SetUp() override { dir = make_temp_dir("kvcrash-tb"); }
    void TearDown() override { remove_tree(dir); }

    // Installs a mailto handler with this id and Exec line, and a recording
    // stub for every program name given. The stub is not waited for, so it
    // writes its record aside and renames it: once NAME.args exists it is
    // whole.
    void handler(const std::string& id, const std::string& exec,
                 const std::vector<std::string>& stubs) {
        write_file(dir + "/data/applications/" + id,
                   "[Desktop Entry]\nType=Application\nName=Mail\nExec=" + exec +
                       "\nMimeType=x-scheme-handler/mailto;\n");
        write_file(dir + "/data/applications/mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/mailto=" + id + "\n");
        for (const auto& s : stubs) {
            const std::string rec = dir + "/" + s + ".args";
            std::string sh = "#!/bin/sh\n";
            sh += "if [ -e /proc/$$/fd/57 ]; then echo leaked > \"" + dir + "/fd57\"; fi\n";
            sh += "printf '%s\\0' \"$@\" > \"" + rec + ".part\"\n";
            sh += "mv \"" + rec + ".part\" \"" + rec + "\"\n";
            write_script(dir + "/bin/" + s, sh);
        }
    }

    // Runs via_thunderbird in a child; returns its result, fills the log.
    bool run(const std::vector<std::string>& files, bool snap = false) {
        pid_t pid = fork();
        if (pid == 0) {
            for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
                mkdirs(dir + "/empty/" + v);
                setenv(v, (dir + "/empty/" + v).c_str(), 1);
            }
            setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
            setenv("HOME", (dir + "/home").c_str(), 1);
            mkdirs(dir + "/home");
            mkdirs(dir + "/tmp");
            setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
            setenv("PATH", (dir + "/bin:/usr/bin:/bin").c_str(), 1);
            unsetenv("FLATPAK_ID");
            if (snap)
                setenv("SNAP", "/snap/korvelin/1", 1);
            else
                unsetenv("SNAP");
            kvcrash::detail::set_app(test_app());
            int fd = open("/dev/null", O_RDONLY); // a program descriptor, inheritable
            dup2(fd, 57);
            close(fd);
            bool ok = kvcrash::detail::via_thunderbird("support@korvelin.example.com",
                                                       "Korvelin 1.0.4 (Build 1106) crash report",
                                                       "Body text\n", files);
            std::string lines;
            for (const auto& l : LogRecorder::take())
                lines += l + "\n";
            write_file(dir + "/log", lines);
            _exit(ok ? 0 : 1);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        log = read_file(dir + "/log");
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    std::vector<std::string> args_of(const std::string& stub) {
        wait_for([&] { return exists(dir + "/" + stub + ".args"); });
        return split_nul(read_file(dir + "/" + stub + ".args"));
    }

    std::string dir, log;
};

} // namespace

TEST_F(Thunderbird, ComposeArgumentCannotBeSplitByAFolderName) {
    handler("thunderbird-stub.desktop", dir + "/bin/tbstub %u", {"tbstub"});
    // A folder whose name holds a quote and a comma, the two characters that
    // end a value or an attachment in the compose argument.
    std::string odd = dir + "/it's, odd";
    write_file(odd + "/crash_report-sent.txt", "report\n");
    write_file(odd + "/Korvelin.log", "log\n");
    ASSERT_TRUE(run({odd + "/crash_report-sent.txt", odd + "/Korvelin.log"}));
    EXPECT_EQ(log, "INFO Thunderbird -compose\n");

    std::vector<std::string> a = args_of("tbstub");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0], "-compose");
    const std::string& arg = a[1];
    EXPECT_EQ(count_of(arg, "'"), 8u) << arg;
    EXPECT_EQ(compose_value(arg, "to"), "support@korvelin.example.com");
    EXPECT_EQ(compose_value(arg, "subject"), "Korvelin 1.0.4 (Build 1106) crash report");
    std::string att = compose_value(arg, "attachment");
    ASSERT_EQ(count_of(att, ","), 1u) << att;
    std::string first = att.substr(0, att.find(','));
    std::string second = att.substr(att.find(',') + 1);
    EXPECT_EQ(uri_to_path(first), odd + "/crash_report-sent.txt");
    EXPECT_EQ(uri_to_path(second), odd + "/Korvelin.log");

    // The body is a plain path (the client takes no address there) that holds
    // no quote, so it goes to the temporary folder instead of beside the
    // first attachment; private to the user.
    std::string body = compose_value(arg, "message");
    EXPECT_EQ(body.rfind(dir + "/tmp/mail-body-", 0), 0u) << body;
    EXPECT_EQ(read_file(body), "Body text\n");
    struct stat st;
    ASSERT_EQ(stat(body.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(exists(dir + "/fd57")) << "the mail client inherited a program descriptor";

    // A folder without a quote keeps the body beside the first attachment.
    std::string plain = dir + "/reports, new";
    write_file(plain + "/crash_report-sent.txt", "report\n");
    unlink((dir + "/tbstub.args").c_str());
    ASSERT_TRUE(run({plain + "/crash_report-sent.txt"}));
    a = args_of("tbstub");
    ASSERT_EQ(a.size(), 2u);
    body = compose_value(a[1], "message");
    EXPECT_EQ(body.rfind(plain + "/mail-body-", 0), 0u) << body;
    EXPECT_EQ(read_file(body), "Body text\n");
}

TEST_F(Thunderbird, WithoutAttachmentsTheBodyGoesToTheTemporaryFolder) {
    handler("mail.desktop", dir + "/bin/thunderbird -P default %u", {"thunderbird"});
    ASSERT_TRUE(run({}));
    std::vector<std::string> a = args_of("thunderbird");
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0], "-P");
    EXPECT_EQ(a[2], "-compose");
    EXPECT_EQ(compose_value(a[3], "attachment"), "<absent>");
    std::string body = compose_value(a[3], "message");
    EXPECT_EQ(body.rfind(dir + "/tmp/mail-body-", 0), 0u) << body;
    EXPECT_EQ(read_file(body), "Body text\n");
}

TEST_F(Thunderbird, SandboxedClientGetsCopiesInTheDownloadFolder) {
    handler("org.mozilla.Thunderbird.desktop",
            dir + "/bin/flatpak run --command=thunderbird org.mozilla.Thunderbird @@u %u @@",
            {"flatpak"});
    write_file(dir + "/reports/crash_report-sent.txt", "report\n");
    write_file(dir + "/reports/empty.log", "");
    ASSERT_TRUE(run({dir + "/reports/crash_report-sent.txt", dir + "/reports/empty.log"}));
    std::string copies = dir + "/home/Downloads/Korvelin crash report";
    EXPECT_EQ(log, "INFO Thunderbird -compose (files copied to " + copies + ")\n");
    struct stat st;
    ASSERT_EQ(stat(copies.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file(copies + "/crash_report-sent.txt"), "report\n");

    std::vector<std::string> a = args_of("flatpak");
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a[0], "run");
    EXPECT_EQ(a[2], "org.mozilla.Thunderbird");
    EXPECT_EQ(a[3], "-compose");
    // The empty file's copy fails, so only the report is attached.
    std::string att = compose_value(a[4], "attachment");
    EXPECT_EQ(uri_to_path(att), copies + "/crash_report-sent.txt");
    EXPECT_EQ(compose_value(a[4], "message").rfind(copies + "/mail-body-", 0), 0u);

    // A snap's launcher as snapd writes it starts with "env"; the snap's own
    // program comes later and still marks the client as sandboxed.
    handler("thunderbird_thunderbird.desktop",
            "env BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/"
            "thunderbird_thunderbird.desktop /snap/bin/thunderbird %u",
            {"env"});
    unlink((copies + "/crash_report-sent.txt").c_str());
    ASSERT_TRUE(run({dir + "/reports/crash_report-sent.txt"}));
    EXPECT_EQ(log, "INFO Thunderbird -compose (files copied to " + copies + ")\n");
    a = args_of("env");
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[1], "/snap/bin/thunderbird");
    EXPECT_EQ(uri_to_path(compose_value(a[3], "attachment")), copies + "/crash_report-sent.txt");
    EXPECT_EQ(read_file(copies + "/crash_report-sent.txt"), "report\n");

    // A plain client that merely runs through env is used in place.
    handler("thunderbird.desktop", "env LANG=C " + dir + "/bin/thunderbird %u", {"env"});
    unlink((dir + "/env.args").c_str());
    ASSERT_TRUE(run({dir + "/reports/crash_report-sent.txt"}));
    EXPECT_EQ(log, "INFO Thunderbird -compose\n");
    a = args_of("env");
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(uri_to_path(compose_value(a[3], "attachment")),
              dir + "/reports/crash_report-sent.txt");
}

TEST_F(Thunderbird, OtherClientsAndSandboxedProgramsAreLeftAlone) {
    handler("evolution.desktop", dir + "/bin/evolution %u", {"evolution"});
    EXPECT_FALSE(run({}));
    EXPECT_EQ(log, "");
    EXPECT_FALSE(exists(dir + "/evolution.args"));

    handler("thunderbird.desktop", dir + "/bin/thunderbird %u", {"thunderbird"});
    EXPECT_FALSE(run({}, /*snap=*/true));
    EXPECT_EQ(log, "");
    EXPECT_FALSE(exists(dir + "/thunderbird.args"));
    EXPECT_TRUE(run({}));
}
