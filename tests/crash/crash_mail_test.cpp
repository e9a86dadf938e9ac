// Sending a report: the mailto fallback's texts, the xdg-email way through a
// stub on PATH, and the whole send with its "-sent" marking. No session bus
// and no mailto handler are reachable, so the portal and Thunderbird ways
// fail the way they do on a bare desktop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "crash/kvcrash.h"
#include "crash/kvcrash_internal.h"
#include "crash_test_util.h"

using namespace crashtest;
using kvcrash::detail::mail_body;

namespace {

const std::string kMarker = "Log (last lines before the crash):\n";

// The suite sets up one environment for its tests: empty XDG folders, a dead bus address and stub
// tools first on PATH. Stubs and tests talk through files in s_dir: the mode file tells xdg-email
// how to end, and args, fd57 and opened hold what the stubs saw. SetUp clears those traces,
// because a missing file is how a test sees that a tool was not run.
class Mail : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_dir = make_temp_dir("kvcrash-mail");
        for (const char* v :
             {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
            mkdirs(s_dir + "/xdg/" + v);
            setenv(v, (s_dir + "/xdg/" + v).c_str(), 1);
        }
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + s_dir + "/no-bus").c_str(), 1);
        setenv("KRVL_NO_BROWSER", "1", 1);
        // The stub records its arguments (NUL-separated), whether it sees
        // descriptor 57, and ends as the "mode" file says.
        write_script(s_dir + "/bin/xdg-email",
                     "#!/bin/sh\n"
                     "d=\"" +
                         s_dir +
                         "\"\n"
                         "printf '%s\\0' \"$@\" > \"$d/args\"\n"
                         "if [ -e /proc/$$/fd/57 ]; then echo leaked > \"$d/fd57\"; fi\n"
                         "mode=$(cat \"$d/mode\")\n"
                         "case \"$mode\" in\n"
                         "  kill) kill -9 $$ ;;\n"
                         "  hang) exec sleep 5 >/dev/null 2>&1 ;;\n"
                         "  *) exit \"$mode\" ;;\n"
                         "esac\n");
        write_script(s_dir + "/bin/xdg-open",
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + s_dir + "/opened\"\n");
        // The stub folder goes in front so that the stubs win, and the old PATH stays because the
        // scripts still need cat and sleep.
        setenv("PATH", (s_dir + "/bin:" + std::string(getenv("PATH"))).c_str(), 1);
    }
    static void TearDownTestSuite() { remove_tree(s_dir); }
    void SetUp() override {
        unsetenv("SNAP");
        unsetenv("FLATPAK_ID");
        kvcrash::detail::set_app(test_app());
        // limits() hands out the shared settings themselves, so a timeout shortened by an earlier
        // test would last without this reset.
        kvcrash::detail::limits() = kvcrash::detail::Limits();
        LogRecorder::clear();
        UriRecorder::clear();
        for (const char* f : {"/args", "/fd57", "/opened"})
            unlink((s_dir + f).c_str());
        mode("0");
        dir = make_temp_dir("kvcrash-mt");
        kvcrash::set_report_dir(dir);
    }
    void TearDown() override {
        unsetenv("SNAP");
        remove_tree(dir);
    }
    static void mode(const std::string& m) { write_file(s_dir + "/mode", m); }
    // Arguments are split at NUL, which cannot occur inside one, so newlines and spaces in the
    // body survive.
    std::vector<std::string> args() const { return split_nul(read_file(s_dir + "/args")); }

    static inline std::string s_dir;
    std::string dir;
};

} // namespace

TEST(MailText, PercentEncodingKeepsOnlyUnreservedBytes) {
    using kvcrash::detail::url_encode;
    EXPECT_EQ(url_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(url_encode("a b/&=?%+"), "a%20b%2F%26%3D%3F%25%2B");
    // Encoding works byte by byte: the two UTF-8 bytes of the accented letter become two escapes,
    // %C3%A9.
    EXPECT_EQ(url_encode("caf\xC3\xA9\n"), "caf%C3%A9%0A");
    // A folder URI keeps its slashes, while url_encode() turns a slash into %2F.
    EXPECT_EQ(kvcrash::detail::folder_uri("/home/dj/My Music/it's #1,2?"),
              "file:///home/dj/My%20Music/it%27s%20%231%2C2%3F");
}

TEST(MailText, SentNamesAndSubject) {
    using kvcrash::detail::sent_name;
    EXPECT_EQ(sent_name("/c/crash_report.txt"), "/c/crash_report-sent.txt");
    // The name is cut at its last .txt and what follows is dropped, so .old goes, while the .txt
    // in the folder name stays.
    EXPECT_EQ(sent_name("/c.txt/crash_log.txt.old"), "/c.txt/crash_log-sent.txt");
    EXPECT_EQ(sent_name("/c/report"), "/c/report-sent");
    kvcrash::detail::set_app(test_app());
    EXPECT_EQ(kvcrash::detail::subject(), "Korvelin 1.0.4 (Build 1106) crash report");
}

TEST(MailText, MailtoBodyKeepsTheHeadAndTheNewestLogLines) {
    const std::string head = "=== Korvelin crash report ===\n" + std::string(500, 'h') + "\n";
    std::string log;
    for (int i = 0; log.size() < 9000; ++i)
        log += "10:00:00 INFO  line " + std::to_string(i) + "\n";
    const std::string end = "\nLog file:\n  /x/Korvelin.log\n=== end of report ===\n";

    // Short enough: unchanged, with or without the log section.
    std::string small = head + kMarker + "a\nb\n" + end;
    EXPECT_EQ(mail_body(small, 6000), small);
    EXPECT_EQ(mail_body(std::string(6000, 'x'), 6000), std::string(6000, 'x'));

    // Too long with a log section: old log lines give way.
    std::string big = head + kMarker + log + end;
    std::string cut = mail_body(big, 6000);
    size_t e = head.size() + kMarker.size();
    EXPECT_LE(cut.size(), 6000u - 3);
    EXPECT_EQ(cut.substr(0, e), big.substr(0, e));
    EXPECT_EQ(cut.substr(e, 6), "[...]\n");
    // The offset e + 5 is that of the newline ending the [...] line. As rest starts with that
    // newline and still matches the end of big, the kept part must begin right after a line break,
    // on a whole log line.
    std::string rest = cut.substr(e + 5);
    EXPECT_EQ(big.substr(big.size() - rest.size()), rest) << "the newest lines, whole";

    // Too long without a log section: cut at the limit.
    std::string plain(7000, 'p');
    // The mark is added after the cut, so this result has 6006 bytes, six more than the limit.
    EXPECT_EQ(mail_body(plain, 6000), std::string(6000, 'p') + "\n[...]");

    // A log section too small to take the excess: cut at the limit as well.
    std::string fat = std::string(7000, 'h') + "\n" + kMarker + "only line";
    // The text has 7045 bytes, 1045 too many, but the log section holds only the 9 bytes of its
    // single line, so dropping log lines cannot bring it under the limit.
    EXPECT_EQ(mail_body(fat, 6000), fat.substr(0, 6000) + "\n[...]");
}

TEST_F(Mail, XdgEmailGetsItsArgumentsAndNothingElse) {
    int fd = open("/dev/null", O_RDONLY); // a program descriptor without close-on-exec
    // dup2() leaves close-on-exec off on the new descriptor, so 57 would reach the stub unless the
    // library keeps it from the child. The stub looks for this very number.
    ASSERT_EQ(dup2(fd, 57), 57);
    close(fd);
    // The subject ends in half a character, which must arrive as U+FFFD, the three bytes EF BF BD.
    // The body contains text that looks like an option and has to stay part of one argument.
    bool ok = kvcrash::detail::via_xdg_email("support@korvelin.example.com", "Sub \xC3",
                                             "Body --attach /etc/passwd\n",
                                             {"/a/crash_report-sent.txt", "/a/b c.log"});
    close(57);
    EXPECT_TRUE(ok);
    const std::vector<std::string> want = {"--utf8",
                                           "--subject",
                                           "Sub \xEF\xBF\xBD",
                                           "--body",
                                           "Body --attach /etc/passwd\n",
                                           "--attach",
                                           "/a/crash_report-sent.txt",
                                           "--attach",
                                           "/a/b c.log",
                                           "support@korvelin.example.com"};
    EXPECT_EQ(args(), want);
    EXPECT_FALSE(exists(s_dir + "/fd57")) << "xdg-email inherited a program descriptor";
    EXPECT_TRUE(LogRecorder::has("INFO xdg-email: exit 0"));
}

TEST_F(Mail, XdgEmailOutcomes) {
    struct Case {
        const char* mode;
        bool ok;
        const char* line;
    };
    // A tool ended by a signal has no exit status, and the log line shows -1 for it.
    const Case cases[] = {
        {"3", false, "WARN xdg-email: exit 3"},
        {"kill", false, "WARN xdg-email: exit -1"},
        {"hang", false, "WARN xdg-email: no exit within 0 s"},
    };
    // The stub sleeps 5 seconds in hang mode, so 300 ms are enough to show the timeout. The log
    // line gives whole seconds, hence 0 s.
    kvcrash::detail::limits().xdg_email_ms = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        LogRecorder::clear();
        mode(c.mode);
        EXPECT_EQ(kvcrash::detail::via_xdg_email("a@example.com", "s", "b", {}), c.ok);
        EXPECT_TRUE(LogRecorder::has(c.line));
    }
    // Inside a sandbox the tool is not tried at all.
    setenv("SNAP", "/snap/korvelin/1", 1);
    LogRecorder::clear();
    // The cases above left their arguments here, and the check below would take them for a new
    // call.
    unlink((s_dir + "/args").c_str());
    EXPECT_FALSE(kvcrash::detail::via_xdg_email("a@example.com", "s", "b", {}));
    EXPECT_FALSE(exists(s_dir + "/args"));
    EXPECT_TRUE(LogRecorder::take().empty());
}

TEST_F(Mail, SendAttachesTheFilesAndMarksThemSentAfterSuccess) {
    const std::string report = "=== Korvelin crash report ===\nSignal: SIGSEGV\n";
    write_file(dir + "/crash_report.txt", report);
    write_file(dir + "/crash_log.txt", "log of the crashed run\n");
    write_file(dir + "/Korvelin.log", "current\n");
    mode("0");
    kvcrash::send(dir + "/Korvelin.log");
    // send() works in a thread of its own, so the test waits for its closing log line. The checks
    // below need the files to have their new names by then.
    ASSERT_TRUE(wait_for(
        [] { return LogRecorder::has("INFO Crash report: mail composed with 3 attachments"); }));
    EXPECT_TRUE(LogRecorder::has_prefix("WARN Mail portal: no session bus ("));
    std::vector<std::string> a = args();
    // Five arguments for --utf8, subject and body, six for three attachments and one for the
    // address make 12.
    ASSERT_EQ(a.size(), 12u);
    // The text repeats the report and the crashed run's log, while the current log is only
    // attached.
    EXPECT_EQ(a[4],
              "Attached: crash report and log files. The same follows as text.\n\n" + report +
                  "\n=== crash_log.txt (log of the crashed run) ===\nlog of the crashed run\n");
    // The mail gets the -sent paths, since the original names are gone once the report is marked.
    EXPECT_EQ(std::vector<std::string>(a.begin() + 5, a.end()),
              (std::vector<std::string>{"--attach", dir + "/crash_report-sent.txt", "--attach",
                                        dir + "/crash_log-sent.txt", "--attach",
                                        dir + "/Korvelin.log", "support@korvelin.example.com"}));
    EXPECT_EQ(read_file(dir + "/crash_report-sent.txt"), report);
    EXPECT_EQ(read_file(dir + "/crash_log-sent.txt"), "log of the crashed run\n");
    EXPECT_FALSE(exists(dir + "/crash_report.txt"));
    EXPECT_FALSE(exists(dir + "/crash_log.txt"));
    EXPECT_FALSE(kvcrash::pending(nullptr));
    EXPECT_TRUE(UriRecorder::take().empty());
}

TEST_F(Mail, NoThreadForTheMailKeepsTheReportPending) {
    write_file(dir + "/crash_report.txt", "report\n");
    write_file(dir + "/crash_log.txt", "log\n");
    // The default stack size holds for the whole process, so the 64 TiB setting is made in a child
    // that can be thrown away.
    pid_t pid = fork();
    if (pid == 0) {
        // A stack no system can map makes every new thread fail.
        pthread_attr_t a;
        pthread_attr_init(&a);
        pthread_attr_setstacksize(&a, size_t(1) << 46);
        pthread_setattr_default_np(&a);
        kvcrash::send("");
        // The warning is looked for without waiting: with no thread, send() itself has to report
        // the failure before it returns.
        _exit(LogRecorder::has("WARN Crash report: could not start the mail thread - the report "
                               "stays pending")
                  ? 0
                  : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st)) << "the send ended the program";
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(kvcrash::pending(nullptr));
    EXPECT_TRUE(exists(dir + "/crash_log.txt"));
    EXPECT_FALSE(exists(dir + "/crash_report-sent.txt"));
    EXPECT_FALSE(exists(dir + "/crash_log-sent.txt"));
}

TEST_F(Mail, WithNoWayToAttachTheMailtoAddressIsTheLastResort) {
    const std::string report = "=== Korvelin crash report ===\nSignal: SIGABRT (Abort)\n";
    for (bool sandboxed : {false, true}) {
        SCOPED_TRACE(sandboxed ? "in a snap" : "plain");
        if (sandboxed)
            setenv("SNAP", "/snap/korvelin/1", 1);
        // The first round leaves the report under its sent name, and the check at the end of the
        // second would pass on that old file.
        unlink((dir + "/crash_report-sent.txt").c_str());
        write_file(dir + "/crash_report.txt", report);
        LogRecorder::clear();
        UriRecorder::clear();
        unlink((s_dir + "/args").c_str());
        // Exit status 1 makes the plain round fail at xdg-email. In the snap round the tool is not
        // run, and both rounds must reach the same fallback.
        mode("1");
        kvcrash::send("");
        ASSERT_TRUE(wait_for([] {
            return LogRecorder::has(
                "WARN Crash report: no way to attach files - opened mailto and the folder");
        }));
        EXPECT_EQ(exists(s_dir + "/args"), !sandboxed) << "xdg-email is not tried in a sandbox";
        std::vector<std::string> uris = UriRecorder::take();
        ASSERT_EQ(uris.size(), 2u);
        EXPECT_EQ(uris[0], "mailto:support@korvelin.example.com?subject=Korvelin%201.0.4%20%28"
                           "Build%201106%29%20crash%20report&body=" +
                               kvcrash::detail::url_encode(report));
        EXPECT_EQ(uris[1], kvcrash::detail::folder_uri(dir));
        // The address was handed over: the report is no longer pending.
        EXPECT_TRUE(exists(dir + "/crash_report-sent.txt"));
        EXPECT_FALSE(exists(dir + "/crash_report.txt"));
        // Five fixed arguments, one --attach pair and the address make 8. There is no crash log
        // here, and the empty path given to send() adds no attachment.
        if (!sandboxed) {
            EXPECT_EQ(args().size(), 8u) << "one attachment, the report";
        }
    }
}

TEST_F(Mail, OwnOpenerRunsXdgOpenDetached) {
    kvcrash::App a = test_app();
    // With no opener from the program, the library starts xdg-open itself.
    a.open_uri = nullptr;
    kvcrash::detail::set_app(a);
    // The opener waits for a go-ahead: the call must return before it ends,
    // and the opener must not be a child of the program (no zombie left).
    write_script(s_dir + "/bin/xdg-open",
                 "#!/bin/sh\nd=\"" + s_dir +
                     "\"\n"
                     "i=0; while [ ! -e \"$d/go\" ] && [ $i -lt 200 ]; do sleep 0.02; i=$((i+1)); "
                     "done\n"
                     "echo $PPID > \"$d/opener-parent\"\n"
                     "printf '%s\\n' \"$@\" >> \"$d/opened\"\n");
    unlink((s_dir + "/go").c_str());
    // The stub waits at most 200 times 0.02 s, about 4 s. If the library waited for it, the call
    // would return after the stub wrote its file, and the next check would fail instead of
    // hanging.
    kvcrash::detail::open_uri("file:///tmp/x%20y");
    EXPECT_FALSE(exists(s_dir + "/opened")) << "the program waited for the opener";
    write_file(s_dir + "/go", "");
    EXPECT_TRUE(wait_for([&] { return read_file(s_dir + "/opened") == "file:///tmp/x%20y\n"; }));
    // The stub writes its parent's pid before the opened file, so the pid is there once the wait
    // above has succeeded.
    EXPECT_NE(read_file(s_dir + "/opener-parent"), std::to_string(getpid()) + "\n");
}
