// The Email portal way, against a fake portal (python3 + GObject
// introspection) on a private session bus that this program starts itself.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "crash/kvcrash.h"
#include "crash/kvcrash_internal.h"
#include "crash_test_util.h"

using namespace crashtest;

namespace {

// Starts argv with its standard output on a pipe; returns the pid.
pid_t start(const std::vector<std::string>& args, int* out_fd) {
    int p[2];
    if (pipe(p) != 0)
        return -1;
    // The pointers borrow from args, which outlives the exec, and execvp() needs the closing null.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // The parent has to drop its copy of the write end, or reading would never see the end of the
    // pipe when the child dies. The read end now belongs to the caller.
    close(p[1]);
    *out_fd = p[0];
    return pid;
}

std::string read_line(int fd, int ms) {
    // Reading one byte at a time takes nothing beyond the newline. The timeout holds for each
    // byte, not for the whole line, and whatever came before a timeout or the end of the pipe is
    // returned, so callers take an empty string as a failed start.
    std::string line;
    char c;
    while (line.empty() || line.back() != '\n') {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, ms) <= 0)
            break;
        if (read(fd, &c, 1) != 1)
            break;
        line += c;
    }
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

void stop(pid_t& pid) {
    // The check guards more than a child that was not started: kill() with pid -1 would signal
    // every process the user may signal. Setting pid to -1 afterwards makes a second call do
    // nothing.
    if (pid > 0) {
        kill(pid, SIGTERM);
        int st;
        waitpid(pid, &st, 0);
    }
    pid = -1;
}

// A python3 that has GObject introspection (the Debian one, not a user's own).
std::string python_with_gi() {
    // Finding python3 is not enough, so a candidate has to import Gio as well. When none can, the
    // empty result makes the tests skip.
    for (const char* py : {"/usr/bin/python3", "python3"}) {
        std::string cmd = std::string(py) + " -c 'import gi; gi.require_version(\"Gio\", \"2.0\");"
                                            " from gi.repository import Gio' 2>/dev/null";
        if (std::system(cmd.c_str()) == 0)
            return py;
    }
    return {};
}

// Crude field reading from the fake's JSON record lines (flat strings only).
std::string json_str(const std::string& rec, const std::string& key) {
    // The match needs the space after the colon and an opening quote, so a null or a list gives
    // <absent>.
    std::string k = "\"" + key + "\": \"";
    size_t p = rec.find(k);
    if (p == std::string::npos)
        return "<absent>";
    std::string out;
    for (size_t i = p + k.size(); i < rec.size() && rec[i] != '"'; ++i) {
        if (rec[i] == '\\' && i + 1 < rec.size()) {
            char e = rec[++i];
            if (e == 'n')
                out += '\n';
            else if (e == 'u') {
                out += "\\u" + rec.substr(i + 1, 4);
                i += 4;
            } else
                out += e;
        } else {
            out += rec[i];
        }
    }
    return out;
}

// One bus and one fake portal serve the whole suite, and the tests steer the portal through files:
// configure() writes the version and response to give, records() reads one line per request.
// Start-up order matters: the bus address must be in the environment before the portal starts, and
// the portal must report ready before a test calls it. If start-up stops early, SetUp skips the
// test for a missing python3 and fails it otherwise.
class Portal : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_dir = make_temp_dir("kvcrash-portal");
        // Nothing of the real desktop may take part: no mailto handler, no
        // real xdg-email.
        for (const char* v :
             {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
            mkdirs(s_dir + "/xdg/" + v);
            setenv(v, (s_dir + "/xdg/" + v).c_str(), 1);
        }
        unsetenv("SNAP");
        unsetenv("FLATPAK_ID");
        setenv("KRVL_NO_BROWSER", "1", 1);
        write_script(s_dir + "/bin/xdg-email",
                     "#!/bin/sh\necho called >> \"" + s_dir + "/xdg-email-calls\"\nexit 1\n");
        setenv("PATH", (s_dir + "/bin:" + std::string(getenv("PATH"))).c_str(), 1);

        s_python = python_with_gi();
        if (s_python.empty())
            return;
        int fd = -1;
        // With --nofork the pid stays that of the daemon, which stop() needs, and the address
        // comes out on the pipe as a line.
        s_bus = start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                      &fd);
        std::string addr = read_line(fd, 5000);
        close(fd);
        if (addr.empty())
            return;
        setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
        write_file(s_dir + "/config.json", "{\"version\": 3, \"response\": 0}");
        s_portal = start(
            {s_python, std::string(KRVL_TEST_SOURCE_DIR) + "/tests/crash/fixtures/fake_portal.py",
             s_dir + "/config.json", s_dir + "/record.jsonl"},
            &fd);
        s_ready = read_line(fd, 10000) == "ready";
        close(fd);
    }
    static void TearDownTestSuite() {
        // The portal is a client of the bus, so it goes first.
        stop(s_portal);
        stop(s_bus);
        remove_tree(s_dir);
    }
    void SetUp() override {
        if (s_python.empty())
            GTEST_SKIP() << "python3 with GObject introspection is missing";
        ASSERT_TRUE(s_ready) << "fake portal did not start";
        kvcrash::detail::set_app(test_app());
        kvcrash::detail::limits() = kvcrash::detail::Limits();
        LogRecorder::clear();
        UriRecorder::clear();
        // Tests count the record lines, so requests from an earlier test must not remain.
        unlink((s_dir + "/record.jsonl").c_str());
        unlink((s_dir + "/xdg-email-calls").c_str());
        dir = make_temp_dir("kvcrash-pt");
    }
    void TearDown() override { remove_tree(dir); }
    // The response goes into the JSON as it stands: "0" gives a number and "null" a JSON null,
    // which stands for a portal that does not answer.
    void configure(int version, const char* response) {
        write_file(s_dir + "/config.json", "{\"version\": " + std::to_string(version) +
                                               ", \"response\": " + response + "}");
    }
    std::vector<std::string> records() {
        std::vector<std::string> out;
        std::string all = read_file(s_dir + "/record.jsonl");
        size_t at = 0;
        for (size_t nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
            out.push_back(all.substr(at, nl - at));
        return out;
    }

    static inline std::string s_dir, s_python;
    static inline pid_t s_bus = -1, s_portal = -1;
    static inline bool s_ready = false;
    std::string dir;
};

} // namespace

TEST_F(Portal, AddressFieldFollowsThePortalVersion) {
    write_file(dir + "/a.txt", "report text\n");
    write_file(dir + "/b.txt", "log text\n");
    const std::vector<std::string> files = {dir + "/a.txt", dir + "/missing.txt", dir + "/b.txt"};
    for (int version : {2, 3}) {
        SCOPED_TRACE(version);
        unlink((s_dir + "/record.jsonl").c_str());
        configure(version, "0");
        EXPECT_EQ(kvcrash::detail::via_portal("support@korvelin.example.com", "Subject line",
                                              "Body\ntext", files),
                  kvcrash::detail::Compose::Done);
        auto rec = records();
        ASSERT_EQ(rec.size(), 1u);
        const std::string& r = rec[0];
        // Version 3 takes a list in addresses and version 2 a single address, and the field not in
        // use must be left unset.
        if (version > 2) {
            EXPECT_NE(r.find("\"addresses\": [\"support@korvelin.example.com\"]"),
                      std::string::npos)
                << r;
            EXPECT_NE(r.find("\"address\": null"), std::string::npos) << r;
        } else {
            EXPECT_EQ(json_str(r, "address"), "support@korvelin.example.com") << r;
            EXPECT_NE(r.find("\"addresses\": null"), std::string::npos) << r;
        }
        EXPECT_EQ(json_str(r, "subject"), "Subject line");
        EXPECT_EQ(json_str(r, "body"), "Body\ntext");
        EXPECT_EQ(json_str(r, "parent"), "");
        EXPECT_EQ(json_str(r, "token"), "kvcrash" + std::to_string(getpid()));
        // The missing file is skipped; the other two arrive as descriptors.
        EXPECT_NE(r.find("\"attachments\": [{\"content\": \"report text\\n\"}, "
                         "{\"content\": \"log text\\n\"}]"),
                  std::string::npos)
            << r;
        EXPECT_TRUE(
            LogRecorder::has("INFO Mail portal v" + std::to_string(version) + ": response 0"));
    }
}

TEST_F(Portal, TextsAreMadeValidUtf8BeforeGlibSeesThem) {
    configure(3, "0");
    // A log cut at a byte limit can end inside a character.
    std::string body = "Log tail: caf\xC3";
    std::string subject = "Korvelin \xFF crash";
    EXPECT_EQ(kvcrash::detail::via_portal("support@korvelin.example.com", subject, body, {}),
              kvcrash::detail::Compose::Done);
    auto rec = records();
    ASSERT_EQ(rec.size(), 1u);
    // The record shows the replacement character as an escape, which json_str() leaves alone: the
    // cut-off byte C3 became one U+FFFD.
    EXPECT_EQ(json_str(rec[0], "body"), "Log tail: caf\\ufffd") << rec[0];
    EXPECT_EQ(json_str(rec[0], "subject"), "Korvelin \\ufffd crash") << rec[0];
}

TEST_F(Portal, NoAnswerCountsAsFailure) {
    configure(3, "null");
    // The log line gives whole seconds, so a wait of 400 ms appears as 0 s.
    kvcrash::detail::limits().portal_answer_ms = 400;
    EXPECT_EQ(kvcrash::detail::via_portal("a@example.com", "s", "b", {}),
              kvcrash::detail::Compose::Failed);
    EXPECT_TRUE(LogRecorder::has("WARN Mail portal v3: response none (0 s)"));
    // Response 2 counts as a failure just like silence, unlike 1, which the next test expects to
    // be taken as cancelled.
    configure(3, "2");
    EXPECT_EQ(kvcrash::detail::via_portal("a@example.com", "s", "b", {}),
              kvcrash::detail::Compose::Failed);
    EXPECT_TRUE(LogRecorder::has("WARN Mail portal v3: response 2"));
}

TEST_F(Portal, SendMarksTheReportSentOnlyWhenThePortalTookIt) {
    struct Case {
        const char* response;
        bool sent;
        const char* final_line;
    };
    const Case cases[] = {
        {"1", false, "INFO Crash report: sending cancelled - the report stays pending"},
        {"0", true, "INFO Crash report: mail composed with 3 attachments"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response);
        LogRecorder::clear();
        UriRecorder::clear();
        unlink((s_dir + "/record.jsonl").c_str());
        configure(3, c.response);
        // SetUp of this fixture does not set the report folder, as the tests above call
        // via_portal() directly and need none.
        kvcrash::set_report_dir(dir);
        write_file(dir + "/crash_report.txt",
                   "=== Korvelin crash report ===\nLog (last lines before the crash):\nx\n");
        write_file(dir + "/crash_log.txt", "crashed run's log\n");
        write_file(dir + "/Korvelin.log", "current log\n");
        kvcrash::send(dir + "/Korvelin.log");
        ASSERT_TRUE(wait_for([&] { return LogRecorder::has(c.final_line); }, 8000));
        auto rec = records();
        ASSERT_EQ(rec.size(), 1u);
        // The portal receives the files in both rounds, since its answer comes only after the
        // request.
        EXPECT_NE(rec[0].find("\"content\": \"crashed run's log\\n\""), std::string::npos);
        EXPECT_NE(json_str(rec[0], "body")
                      .find("\n=== crash_log.txt (log of the crashed run) "
                            "===\ncrashed run's log\n"),
                  std::string::npos);
        // For the report and the crash log one of the two names exists and not both: the plain one
        // after cancelling, the -sent one after success.
        EXPECT_EQ(exists(dir + "/crash_report.txt"), !c.sent);
        EXPECT_EQ(exists(dir + "/crash_log.txt"), !c.sent);
        EXPECT_EQ(exists(dir + "/crash_report-sent.txt"), c.sent);
        EXPECT_EQ(exists(dir + "/crash_log-sent.txt"), c.sent);
        // The current log is attached but keeps its name in either case.
        EXPECT_TRUE(exists(dir + "/Korvelin.log"));
        std::string left;
        EXPECT_EQ(kvcrash::pending(&left), !c.sent);
        // A cancelled dialog is the user's answer: no other way is tried.
        EXPECT_TRUE(UriRecorder::take().empty());
        EXPECT_FALSE(exists(s_dir + "/xdg-email-calls"));
    }
}
