// The report's life cycle while the program is healthy: log rotation, finding
// and discarding a pending report, the context recorders, the file utilities
// and the program's glue.
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "crash/crash_handler.h"
#include "crash/kvcrash.h"
#include "crash/kvcrash_internal.h"
#include "crash/product_info.h"
#include "crash_test_util.h"
#include "foundation/logger.h"

using namespace crashtest;

namespace {

// The library keeps its app record, report folder and last rotated log in process-wide state, so
// each test sets them anew and gets a folder of its own. Rotating a log that does not exist
// matters: pending() copies the log remembered from the last rotation, and one from an earlier
// test could turn up as this test's crash log.
class Life : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = make_temp_dir("kvcrash-life");
        kvcrash::detail::set_app(test_app());
        kvcrash::set_report_dir(dir);
        kvcrash::rotate_log(dir + "/none.log"); // forget any previous log
        LogRecorder::clear();
    }
    void TearDown() override { remove_tree(dir); }
    std::string dir;
};

} // namespace

TEST_F(Life, FileUtilities) {
    using namespace kvcrash::detail;
    write_file(dir + "/empty", "");
    // False does not mean that no target was made: an empty source fails but leaves an empty copy,
    // while a missing source leaves nothing.
    EXPECT_FALSE(file_copy(dir + "/empty", dir + "/empty-copy"));
    EXPECT_TRUE(exists(dir + "/empty-copy")) << "the empty copy is made all the same";
    EXPECT_FALSE(file_copy(dir + "/missing", dir + "/x"));
    EXPECT_FALSE(exists(dir + "/x"));

    write_file(dir + "/big", std::string(10000, 'b'));
    EXPECT_TRUE(file_copy(dir + "/big", dir + "/big-copy"));
    EXPECT_EQ(read_file(dir + "/big-copy"), std::string(10000, 'b'));
    std::string out = "untouched";
    EXPECT_FALSE(file_read(dir + "/missing", &out, 4096));
    EXPECT_EQ(out, "untouched");
    // The limit caps the read without failing it: 10000 bytes read with a limit of 4096 give 4096
    // bytes and true. A file shorter than the limit comes back whole.
    EXPECT_TRUE(file_read(dir + "/big", &out, 4096));
    EXPECT_EQ(out.size(), 4096u);
    EXPECT_TRUE(file_read(dir + "/big", &out, 262144));
    EXPECT_EQ(out.size(), 10000u);
    EXPECT_TRUE(file_exists(dir));
    EXPECT_TRUE(file_rename(dir + "/big-copy", dir + "/empty-copy"));
    EXPECT_EQ(read_file(dir + "/empty-copy").size(), 10000u);

    EXPECT_EQ(join({}), "");
    // Each item gets a newline after it, the empty one too, so three items give three newlines and
    // an empty list gives no text.
    EXPECT_EQ(join({"a", "", "b"}), "a\n\nb\n");

    kvcrash::App quiet = test_app();
    quiet.log = nullptr;
    set_app(quiet);
    log("INFO", "dropped");
    EXPECT_TRUE(LogRecorder::take().empty());
}

TEST_F(Life, RotationKeepsThePreviousLog) {
    std::string log = dir + "/Korvelin.log";
    EXPECT_EQ(kvcrash::rotate_log(log), "");
    write_file(log + ".1", "older run\n");
    write_file(log, "last run\n");
    // The log moves over the older .1 file, so a single previous run is kept and the plain name is
    // free for the new run.
    EXPECT_EQ(kvcrash::rotate_log(log), log + ".1");
    EXPECT_EQ(read_file(log + ".1"), "last run\n");
    EXPECT_FALSE(exists(log));
}

TEST_F(Life, PendingReportBringsTheCrashedRunsLogAlong) {
    std::string log = dir + "/Korvelin.log";
    std::string out = "keep";
    EXPECT_FALSE(kvcrash::pending(&out));
    write_file(dir + "/crash_report.txt", "");
    // An empty report counts as none, and out keeps its value when there is nothing to offer.
    EXPECT_FALSE(kvcrash::pending(&out));
    EXPECT_EQ(out, "keep");

    // No previous log: the report is offered without a crash log.
    write_file(dir + "/crash_report.txt", "report\n");
    EXPECT_TRUE(kvcrash::pending(nullptr));
    EXPECT_FALSE(exists(dir + "/crash_log.txt"));

    // The first start after the crash copies the crashed run's log ...
    write_file(log, "crashed run\n");
    kvcrash::rotate_log(log);
    EXPECT_TRUE(kvcrash::pending(&out));
    EXPECT_EQ(out, "report\n");
    EXPECT_EQ(read_file(dir + "/crash_log.txt"), "crashed run\n");

    // ... and a later start keeps that copy.
    write_file(log, "run in between\n");
    // This rotation overwrites Korvelin.log.1 with the run in between, so copying again would lose
    // the crashed run's log.
    kvcrash::rotate_log(log);
    EXPECT_TRUE(kvcrash::pending(nullptr));
    EXPECT_EQ(read_file(dir + "/crash_log.txt"), "crashed run\n");

    // A new crash replaced the report before it was sent: the crash log left
    // from the earlier report gives way to the log of the run that crashed
    // now, or to none when that run left no log.
    auto age = [](const std::string& path, time_t t) {
        struct timespec ts[2] = {{t, 0}, {t, 0}};
        utimensat(AT_FDCWD, path.c_str(), ts, 0);
    };
    for (bool with_log : {true, false}) {
        SCOPED_TRACE(with_log ? "with the new run's log" : "without a log");
        write_file(dir + "/crash_log.txt", "crashed run\n");
        write_file(dir + "/crash_report.txt", "second report\n");
        // The two files are written moments apart, so their times are set by hand: the crash log
        // becomes 100 seconds older than the report, which marks it as left from an earlier crash.
        age(dir + "/crash_log.txt", 1700000000);
        age(dir + "/crash_report.txt", 1700000100);
        // In the second round there is no log to rotate, but the first round left one as
        // Korvelin.log.1. That file must not pass for the log of the run that crashed now.
        unlink(log.c_str());
        if (with_log)
            write_file(log, "second crashed run\n");
        kvcrash::rotate_log(log);
        EXPECT_TRUE(kvcrash::pending(&out));
        EXPECT_EQ(out, "second report\n");
        if (with_log)
            EXPECT_EQ(read_file(dir + "/crash_log.txt"), "second crashed run\n");
        else
            EXPECT_FALSE(exists(dir + "/crash_log.txt"));
    }

    kvcrash::discard();
    EXPECT_FALSE(exists(dir + "/crash_report.txt"));
    EXPECT_FALSE(exists(dir + "/crash_log.txt"));
    EXPECT_FALSE(kvcrash::pending(nullptr));
    kvcrash::discard(); // nothing left: no harm
}

TEST_F(Life, ContextRecordersFeedTheReport) {
    int st = in_child([&] {
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        kvcrash::install(test_app());
        kvcrash::set_report_dir(dir);
        kvcrash::record_audio({});
        // The same lines recorded twice are logged once, and the empty record before them logs
        // nothing, as the log check below shows.
        kvcrash::record_audio({"Main: Test Out", "48000 Hz"});
        kvcrash::record_audio({"Main: Test Out", "48000 Hz"});
        kvcrash::record_state("deck0", {"loaded /m/a.mp3"});
        kvcrash::record_state("deck1", {"loaded /m/b.flac"});
        // Recording deck0 again replaces its lines but keeps its place ahead of deck1. A name with
        // no lines, such as pads, still gets its heading.
        kvcrash::record_state("deck0", {"loaded /m/c.wav"});
        kvcrash::record_state("pads", {});
        std::string lines;
        // The recorder lives in the child's memory, so its lines go to a file for the parent to
        // read, and this has to happen before abort().
        for (const auto& l : LogRecorder::take())
            lines += l + "\n";
        write_file(dir + "/log", lines);
        abort();
    });
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(read_file(dir + "/log"), "INFO Audio: Main: Test Out\nINFO Audio: 48000 Hz\n");
    std::string r = read_file(dir + "/crash_report.txt");
    EXPECT_NE(r.find("\n--- Audio ---\nMain: Test Out\n48000 Hz\n\n--- App state ---\n"
                     "deck0:\n  loaded /m/c.wav\ndeck1:\n  loaded /m/b.flac\npads:\n\nLog (last"),
              std::string::npos)
        << r;
}

TEST_F(Life, GlueRecordAndReportFolder) {
    // Installing handlers and changing the environment would affect later tests, so this runs in a
    // child. Failed expectations there would not reach the parent, so the results are gathered in
    // ok and handed back as the exit status.
    int st = in_child([&] {
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/cfg").c_str(), 1);
        crash_handler::install();
        const kvcrash::App& a = kvcrash::detail::app();
        bool ok = std::string(a.display_name) == "Korvelin" && std::string(a.version) == "1.0.4" &&
                  std::string(a.build) == "1106" &&
                  std::string(a.support_email) == product::kSupportEmail &&
                  std::string(a.binary_name) == "korvelin";
        ok = ok && crash_handler::report_path() == dir + "/Korvelin_crash.txt";
        kvcrash::detail::log("WARN", "warned");
        kvcrash::detail::log("INFO", "told");
        std::vector<std::string> t = logger::tail(2);
        ok = ok && t.size() == 2 && t[0].find(" WARN  warned") != std::string::npos &&
             t[1].find(" INFO  told") != std::string::npos;

        crash_handler::set_report_path("/x/y/crash_report.txt");
        ok = ok && crash_handler::report_path() == "/x/y/crash_report.txt";
        // A bare file name is placed in the program's folder under XDG_CONFIG_HOME, while a path
        // with a folder is taken as it stands.
        crash_handler::set_report_path("crash_report.txt");
        ok = ok && crash_handler::report_path() == dir + "/cfg/Korvelin/crash_report.txt";
        // The folder part of this path is the root, so the crash log beside it must come out as
        // /crash_log.txt, with one slash.
        crash_handler::set_report_path("/crash_report.txt");
        ok = ok && crash_handler::report_path() == "/crash_report.txt" &&
             kvcrash::crash_log_path() == "/crash_log.txt";
        _exit(ok ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}
