// Real crashes in forked children: each child installs the handler, records
// context, crashes by a genuine fault, and the parent checks how it died and
// what the report holds.
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "crash/kvcrash.h"
#include "crash/kvcrash_internal.h"
#include "crash_test_util.h"

using namespace crashtest;

namespace {

// Kept out of line so that each fault happens in a function of its own, and left uninstrumented
// because a sanitizer would otherwise report the bad access or division itself before the
// processor could raise the real signal.
#define KV_NO_SANITIZE __attribute__((noinline, no_sanitize_address, no_sanitize_undefined))

KV_NO_SANITIZE void fault_segv() {
    volatile uintptr_t bad = 16; // an unmapped page; the compiler cannot see it
    *reinterpret_cast<volatile int*>(bad) = 1;
}

KV_NO_SANITIZE void fault_fpe() {
    // The volatile operands hide the values from the compiler, which could otherwise fold or drop
    // a division that is undefined. On x86 an integer division by zero arrives as SIGFPE.
    volatile int one = 1;
    volatile int zero = 0;
    volatile int r = one / zero;
    (void)r;
}

KV_NO_SANITIZE void fault_bus() {
    // Touching a mapped page past the end of its file is a bus error.
    char path[] = "/tmp/kvcrash-bus-XXXXXX";
    int fd = mkstemp(path);
    // The open descriptor keeps the file alive without its name, so nothing stays behind in /tmp
    // although the child dies before it could tidy up.
    unlink(path);
    volatile char* m =
        static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    // mkstemp made an empty file, so the mapping succeeds but not even its first byte has file
    // data behind it. The volatile read forces the load that raises SIGBUS.
    volatile char c = m[0];
    (void)c;
}

KV_NO_SANITIZE void fault_ill() {
#if defined(__x86_64__) || defined(__i386__)
    // ud2 is defined to be an invalid instruction, so the processor itself raises SIGILL. Other
    // architectures fall back to sending the signal.
    asm volatile("ud2");
#else
    raise(SIGILL);
#endif
}

KV_NO_SANITIZE void fault_trap() {
#if defined(__x86_64__) || defined(__i386__)
    // After int3 the saved instruction pointer is already past the instruction. A handler that
    // merely returned would let the child run on, whereas a faulting access would be repeated.
    asm volatile("int3");
#else
    raise(SIGTRAP);
#endif
}

void fault_abort() {
    abort();
}

// Uses up the stack by at least 4 KiB per call, so 8 MiB last for fewer than about 2048 calls.
// Adding pad[0] after the recursive call keeps it from being a tail call, which the compiler could
// turn into a loop that needs no stack.
KV_NO_SANITIZE int overflow(int depth) {
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    if (depth < 0)
        return 0; // never: keeps the compiler from calling this endless
    return overflow(depth + 1) + pad[0];
}

void fault_stack() {
    overflow(0);
}

// Ties a signal to the function that provokes it and to the exact words expected after "Signal: "
// in the report. The two-thread test also looks up its faults here by signal number.
struct Kind {
    const char* name;
    int sig;
    void (*fault)();
    const char* text;
};

// clang-format off
const Kind kKinds[] = {
    {"segv", SIGSEGV, fault_segv,  "SIGSEGV (Segmentation fault)"},
    {"abrt", SIGABRT, fault_abort, "SIGABRT (Abort)"},
    {"fpe",  SIGFPE,  fault_fpe,   "SIGFPE (Floating point exception)"},
    {"bus",  SIGBUS,  fault_bus,   "SIGBUS (Bus error)"},
    {"ill",  SIGILL,  fault_ill,   "SIGILL (Illegal instruction)"},
    {"trap", SIGTRAP, fault_trap,  "SIGTRAP (Trap - usually a fatal GLib/GTK error)"},
};
// clang-format on

void install_into(const std::string& dir) {
    // Must come before install(), which picks the early report path from this variable. Pointing
    // it at the test's folder keeps reports out of the user's real runtime folder, and as this
    // runs in the child the parent's environment stays as it was.
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    kvcrash::install(test_app());
}

// Fills all four context slots with text that ends in a line feed. The tests look for each text
// word for word below its section heading, so a change here has to be repeated there.
void record_contexts() {
    kvcrash::set_context(kvcrash::Context::Graphics, "renderer opengl\n");
    kvcrash::set_context(kvcrash::Context::Audio, "main device: Test Out\n");
    kvcrash::set_context(kvcrash::Context::System, "OS: Test Linux\n");
    kvcrash::set_context(kvcrash::Context::AppState, "deck0:\n  loaded /music/a.mp3\n");
}

// Cuts the log tail out of a report. The end is searched from the back so that a log line reading
// like the closing heading cannot cut it short. The line feed before "Log file:" belongs to the
// report, so an empty log gives "", while "<missing>" matches no expected tail.
std::string tail_of(const std::string& report) {
    const std::string m = "Log (last lines before the crash):\n";
    size_t a = report.find(m);
    size_t b = report.rfind("\nLog file:\n  ");
    if (a == std::string::npos || b == std::string::npos || b < a)
        return "<missing>";
    return report.substr(a + m.size(), b - a - m.size());
}

class Capture : public ::testing::Test {
  protected:
    void SetUp() override { dir = make_temp_dir("kvcrash-cap"); }
    void TearDown() override { remove_tree(dir); }
    std::string report() const { return read_file(dir + "/crash_report.txt"); }
    std::string dir;
};

} // namespace

TEST_F(Capture, EveryFatalSignalOnEitherThreadLeavesAFullReport) {
    for (const Kind& k : kKinds) {
        for (bool second_thread : {false, true}) {
            SCOPED_TRACE(std::string(k.name) +
                         (second_thread ? " on a second thread" : " on main"));
            // Without this, a child that wrote nothing would pass on the report left by the
            // previous round.
            unlink((dir + "/crash_report.txt").c_str());
            write_file(dir + "/run.log", "10:00:00 INFO  start\n10:00:01 INFO  loaded deck A\n");
            int st = in_child([&] {
                install_into(dir);
                kvcrash::set_report_dir(dir);
                kvcrash::set_log_file(dir + "/run.log");
                record_contexts();
                if (second_thread) {
                    std::thread t(k.fault);
                    // Not expected to return: the fault on the second thread takes down the whole
                    // process.
                    t.join();
                } else {
                    k.fault();
                }
            });
            // The handler may not swallow the crash or turn it into an exit code. The parent must
            // see death by the very signal that was raised.
            ASSERT_TRUE(WIFSIGNALED(st)) << "status " << st;
            EXPECT_EQ(WTERMSIG(st), k.sig);
            std::string r = report();
            EXPECT_EQ(r.rfind("=== Korvelin crash report ===\nVersion: 1.0.4 (Build 1106)\n", 0),
                      0u)
                << r;
            EXPECT_NE(r.find(std::string("Signal: ") + k.text + "\nTime (unix): "),
                      std::string::npos);
            EXPECT_NE(r.find("\nRunning for (s): "), std::string::npos);
            size_t bt = r.find("\nBacktrace:\n");
            size_t gfx = r.find("\n--- Graphics ---\nrenderer opengl\n");
            ASSERT_NE(bt, std::string::npos);
            ASSERT_NE(gfx, std::string::npos);
            // The piece starts with "\nBacktrace:\n", which brings two line feeds of its own, so
            // at least two more must come from the lines below the heading.
            EXPECT_GE(count_of(r.substr(bt, gfx - bt), "\n"), 4u) << "backtrace too short";
            EXPECT_NE(r.find("\n--- Audio ---\nmain device: Test Out\n"), std::string::npos);
            EXPECT_NE(r.find("\n--- System ---\nOS: Test Linux\n"), std::string::npos);
            EXPECT_NE(r.find("\n--- App state ---\ndeck0:\n  loaded /music/a.mp3\n"),
                      std::string::npos);
            EXPECT_EQ(tail_of(r), "10:00:00 INFO  start\n10:00:01 INFO  loaded deck A\n");
            EXPECT_NE(r.find("\nLog file:\n  " + dir + "/run.log\n=== end of report ===\n"),
                      std::string::npos);
            struct stat sb;
            ASSERT_EQ(stat((dir + "/crash_report.txt").c_str(), &sb), 0);
            // Only the owner may read or write the report, since it quotes the log and file paths.
            EXPECT_EQ(sb.st_mode & 0777, 0600u);
        }
    }
}

TEST_F(Capture, StackOverflowStillReports) {
    int st = in_child([&] {
        // Set in the child only. Where the shell allows an unlimited stack, the recursion would
        // eat memory for a long time before it faulted.
        struct rlimit stack = {8u << 20, 8u << 20}; // bounded even where the shell has none
        setrlimit(RLIMIT_STACK, &stack);
        install_into(dir);
        kvcrash::set_report_dir(dir);
        record_contexts();
        fault_stack();
    });
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
    std::string r = report();
    // The signal alone proves little here, because the kernel also kills with SIGSEGV when it
    // finds no room for the handler's frame. Only a report shows that the handler ran, which takes
    // a stack separate from the exhausted one.
    EXPECT_NE(r.find("Signal: SIGSEGV (Segmentation fault)"), std::string::npos) << r;
    EXPECT_NE(r.find("=== end of report ===\n"), std::string::npos);
}

TEST_F(Capture, TwoThreadsCrashingAtOnceGiveOneWholeReport) {
    // Same signal on both threads (the case a reset-on-entry handler loses)
    // and two different signals.
    const int pairs[][2] = {{SIGSEGV, SIGSEGV}, {SIGSEGV, SIGFPE}, {SIGABRT, SIGBUS}};
    for (const auto& pr : pairs) {
        // Whether the two handlers really overlap depends on timing, so each pair gets several
        // tries.
        for (int round = 0; round < 3; ++round) {
            unlink((dir + "/crash_report.txt").c_str());
            int st = in_child([&] {
                install_into(dir);
                kvcrash::set_report_dir(dir);
                record_contexts();
                std::atomic<int> ready{0};
                // Both threads count themselves in and then spin until the count is 2, so the
                // faults follow as closely together as possible. Sleeping on a lock would add a
                // wake-up delay to one of them.
                auto run = [&](int sig) {
                    ready.fetch_add(1);
                    while (ready.load() < 2) {
                    }
                    for (const Kind& k : kKinds)
                        if (k.sig == sig)
                            k.fault();
                };
                std::thread a(run, pr[0]);
                std::thread b(run, pr[1]);
                a.join();
                b.join();
            });
            ASSERT_TRUE(WIFSIGNALED(st));
            // Either thread may win the race, so both signals are acceptable, but the report must
            // come from one crash only.
            EXPECT_TRUE(WTERMSIG(st) == pr[0] || WTERMSIG(st) == pr[1]) << WTERMSIG(st);
            std::string r = report();
            EXPECT_EQ(count_of(r, "=== Korvelin crash report ==="), 1u) << r;
            EXPECT_EQ(count_of(r, "\nSignal: "), 1u) << r;
            EXPECT_EQ(count_of(r, "=== end of report ===\n"), 1u) << r;
            // The closing line is 22 characters long with its line feed, so this also proves that
            // nothing was written after it.
            EXPECT_EQ(r.size() - r.rfind("=== end of report ===\n"), 22u) << "report not whole";
        }
    }
}

TEST_F(Capture, EnvironmentIsTakenAtInstallNotAtCrash) {
    int st = in_child([&] {
        setenv("SNAP_REVISION", "42", 1);
        setenv("XDG_CURRENT_DESKTOP", "TestDesk", 1);
        setenv("XDG_SESSION_TYPE", "x11", 1);
        install_into(dir);
        kvcrash::set_report_dir(dir);
        // The environment now differs from what install() saw. The report must still show 42,
        // TestDesk and x11, which it could not if the handler read the variables during the crash.
        unsetenv("SNAP_REVISION");
        setenv("XDG_CURRENT_DESKTOP", "Changed", 1);
        unsetenv("XDG_SESSION_TYPE");
        fault_segv();
    });
    ASSERT_TRUE(WIFSIGNALED(st));
    std::string r = report();
    EXPECT_NE(r.find("Snap revision: 42\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\nDesktop: TestDesk\nSession: x11\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("Changed"), std::string::npos);
}

TEST_F(Capture, ContextSlotsShowOnlyTheirLatestNonEmptyText) {
    int st = in_child([&] {
        install_into(dir);
        kvcrash::set_report_dir(dir);
        kvcrash::set_context(kvcrash::Context::Graphics, "first\n");
        kvcrash::set_context(kvcrash::Context::Graphics, "second\n");
        kvcrash::set_context(kvcrash::Context::Audio, "gone\n");
        // An empty text clears the slot, and the section's heading must vanish with it, just as
        // for System, which is never set here.
        kvcrash::set_context(kvcrash::Context::Audio, "");
        // A value that names no slot must be dropped without disturbing the others.
        kvcrash::set_context(static_cast<kvcrash::Context>(4), "ignored\n");
        kvcrash::set_context(kvcrash::Context::AppState, std::string(5000, 'x'));
        kvcrash::detail::set_header_package("deb korvelin 1.0.4 (/usr/bin/korvelin)");
        fault_segv();
    });
    ASSERT_TRUE(WIFSIGNALED(st));
    std::string r = report();
    EXPECT_NE(r.find("\n--- Graphics ---\nsecond\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("first"), std::string::npos);
    EXPECT_EQ(r.find("--- Audio ---"), std::string::npos);
    EXPECT_EQ(r.find("--- System ---"), std::string::npos);
    EXPECT_EQ(r.find("ignored"), std::string::npos);
    // Of the 5000 characters 2047 are kept. The line feed before "Log (last" comes from the
    // report, as the cut text has none.
    EXPECT_NE(r.find("\n--- App state ---\n" + std::string(2047, 'x') + "\nLog (last"),
              std::string::npos);
    EXPECT_NE(
        r.find("Version: 1.0.4 (Build 1106)\nPackage: deb korvelin 1.0.4 (/usr/bin/korvelin)\n"
               "Signal: "),
        std::string::npos);
    // No log file set: the tail is empty and the path is unknown.
    EXPECT_NE(r.find("Log (last lines before the crash):\n\nLog file:\n  (unknown)\n"
                     "=== end of report ===\n"),
              std::string::npos);
}

TEST_F(Capture, LogTailKeepsTheNewestWholeLines) {
    std::string line = "10:00:00 INFO  some log line of the crashed run\n"; // 48 bytes
    std::string big;
    while (big.size() < 4000)
        big += line;
    // The loop stops at 84 lines, or 4032 bytes. The last 2500 bytes hold 52 whole lines (2496
    // bytes) and the 4 bytes "run\n" of the line before, which is cut off, so the expected tail is
    // 2496 bytes.
    std::string window = big.substr(big.size() - 2500);
    std::string expect_big = window.substr(window.find('\n') + 1);
    struct Case {
        const char* what;
        std::string log;
        std::string tail;
    };
    // The 2500-byte log guards the boundary: if it were taken for a cut one, skipping to its first
    // line feed would leave nothing. In the window case the only line feed lies among the 502
    // bytes before the window.
    const Case cases[] = {
        {"short log, one leading line feed dropped", "\nfirst\nsecond\n", "first\nsecond\n"},
        {"exactly 2500 bytes is copied whole", std::string(2499, 'a') + "\n",
         std::string(2499, 'a') + "\n"},
        {"long log starts at the first line in the window", big, expect_big},
        {"window without a line feed gives nothing", "x\n" + std::string(3000, 'b'), ""},
        {"a NUL ends the tail", std::string("before\n") + '\0' + "after\n", "before\n"},
        {"empty log", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir + "/run.log", c.log);
        int st = in_child([&] {
            install_into(dir);
            kvcrash::set_report_dir(dir);
            kvcrash::set_log_file(dir + "/run.log");
            fault_segv();
        });
        ASSERT_TRUE(WIFSIGNALED(st));
        EXPECT_EQ(tail_of(report()), c.tail);
    }
}

TEST_F(Capture, DefaultReportIsPerUserAndMovedIntoTheReportFolder) {
    std::string rt = dir + "/rt";
    mkdirs(rt);
    // Crash before the report folder is known: the runtime folder's default.
    int st = in_child([&] {
        setenv("XDG_RUNTIME_DIR", rt.c_str(), 1);
        kvcrash::install(test_app());
        fault_abort();
    });
    ASSERT_TRUE(WIFSIGNALED(st));
    ASSERT_TRUE(exists(rt + "/Korvelin_crash.txt"));
    std::string early = read_file(rt + "/Korvelin_crash.txt");
    EXPECT_NE(early.find("Signal: SIGABRT (Abort)"), std::string::npos);

    std::string cfg = dir + "/cfg";
    mkdirs(cfg);
    // The second start does not crash. It finds the first child's report at the default path, and
    // set_report_dir() has to carry it over.
    st = in_child([&] {
        setenv("XDG_RUNTIME_DIR", rt.c_str(), 1);
        kvcrash::install(test_app());
        // Results are gathered in a flag because a failed expectation in the child would not reach
        // the parent, which sees only the exit status.
        bool ok = kvcrash::report_path() == rt + "/Korvelin_crash.txt" &&
                  kvcrash::crash_log_path() == rt + "/crash_log.txt";
        kvcrash::set_report_dir(cfg);
        ok = ok && kvcrash::report_path() == cfg + "/crash_report.txt" &&
             kvcrash::crash_log_path() == cfg + "/crash_log.txt";
        _exit(ok ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_FALSE(exists(rt + "/Korvelin_crash.txt"));
    // Comparing with the text read before the move shows that the report arrived unchanged.
    EXPECT_EQ(read_file(cfg + "/crash_report.txt"), early);

    // Without a runtime folder the shared temporary folder is used, with the
    // user id in the name.
    st = in_child([&] {
        // An empty variable counts as not set. The user id is needed because /tmp is shared, and
        // two users' reports would otherwise claim the same name.
        setenv("XDG_RUNTIME_DIR", "", 1);
        unsetenv("TMPDIR");
        kvcrash::install(test_app());
        std::string want = "/tmp/Korvelin_crash-" + std::to_string(getuid()) + ".txt";
        _exit(kvcrash::report_path() == want ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

// Reports the handler wrote under its other name: the report's name with a
// dot and 16 hex digits before ".txt".
std::vector<std::string> other_names(const std::string& folder, const std::string& stem) {
    // The stem is followed by a dot, 16 digits and ".txt", 21 characters in all. The first
    // character that is no hex digit must therefore be the dot of ".txt", 17 places after the
    // stem.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (std::string n = e.path().filename().string();
            n.size() == stem.size() + 21 && n.rfind(stem + ".", 0) == 0 &&
            n.find_first_not_of("0123456789abcdef", stem.size() + 1) == stem.size() + 17 &&
            n.compare(n.size() - 4, 4, ".txt") == 0)
            out.push_back(folder + "/" + n);
    return out;
}

TEST_F(Capture, ReportPathsAreNeverFollowedThroughLinks) {
    // Something not ours to overwrite holds the report's name: the report is
    // written under another name of ours, the planted file keeps its content,
    // and the next start gives the report its proper name in the report folder.
    // The early report's folder lies on another file system where there is
    // one (the move then copies).
    enum Plant { Symlink, HardLink };
    struct Case {
        const char* what;
        Plant plant;
        bool early; // before the report folder is set (shared temporary folder)
    };
    const Case cases[] = {
        {"link at the early report path", Symlink, true},
        {"link at the report path", Symlink, false},
        {"second name of a file at the report path", HardLink, false},
        {"second name of a file at the early report path", HardLink, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char shm_name[] = "/dev/shm/kvcrash-XXXXXX";
        std::string shm = mkdtemp(shm_name) ? shm_name : "";
        std::string tmp = shm.empty() ? dir + "/tmp" : shm;
        std::string cfg = dir + "/cfg";
        mkdirs(tmp);
        mkdirs(cfg);
        std::string stem = c.early ? "Korvelin_crash-" + std::to_string(getuid()) : "crash_report";
        std::string folder = c.early ? tmp : cfg;
        std::string at = folder + "/" + stem + ".txt";
        // The victim lies in the same folder as the planted name because a hard link cannot cross
        // file systems.
        std::string victim = folder + "/victim.txt";
        write_file(victim, "precious\n");
        ASSERT_EQ(c.plant == Symlink ? symlink(victim.c_str(), at.c_str())
                                     : link(victim.c_str(), at.c_str()),
                  0);

        auto start = [&] {
            // With no runtime folder, the early report goes to TMPDIR, where its name carries the
            // user id. Both starts need the same settings, or the second would look for the report
            // elsewhere.
            setenv("XDG_RUNTIME_DIR", "", 1);
            setenv("TMPDIR", tmp.c_str(), 1);
            kvcrash::install(test_app());
        };
        int st = in_child([&] {
            start();
            if (!c.early)
                kvcrash::set_report_dir(cfg);
            fault_segv();
        });
        ASSERT_TRUE(WIFSIGNALED(st));
        EXPECT_EQ(WTERMSIG(st), SIGSEGV);
        EXPECT_EQ(read_file(victim), "precious\n");
        std::vector<std::string> other = other_names(folder, stem);
        // Exactly one, so the report was neither lost nor written twice.
        ASSERT_EQ(other.size(), 1u);
        EXPECT_EQ(read_file(other[0]).rfind("=== Korvelin crash report ===", 0), 0u);

        // The next start: the report, not the planted file, is the pending one.
        st = in_child([&] {
            start();
            kvcrash::set_report_dir(cfg);
        });
        std::string report = cfg + "/crash_report.txt";
        struct stat rs;
        // lstat looks at the name itself. stat would follow a link left in place and take the
        // victim for a regular report.
        ASSERT_EQ(lstat(report.c_str(), &rs), 0);
        EXPECT_TRUE(S_ISREG(rs.st_mode));
        // A count of 2 would mean that the name still shares its file with the victim.
        EXPECT_EQ(rs.st_nlink, 1u);
        EXPECT_EQ(read_file(report).rfind("=== Korvelin crash report ===", 0), 0u);
        EXPECT_TRUE(other_names(folder, stem).empty());
        EXPECT_EQ(read_file(victim), "precious\n");
        // The next case needs folders without this one's links and reports, as cfg is used again
        // under the same name.
        std::filesystem::remove_all(tmp);
        std::filesystem::remove_all(cfg);
    }

    // An existing report of an earlier run is replaced, not appended to.
    std::string cfg = dir + "/cfg";
    write_file(cfg + "/crash_report.txt", std::string(10000, 'o'));
    int st = in_child([&] {
        install_into(dir);
        kvcrash::set_report_dir(cfg);
        fault_segv();
    });
    ASSERT_TRUE(WIFSIGNALED(st));
    std::string r = read_file(cfg + "/crash_report.txt");
    EXPECT_EQ(r.rfind("=== Korvelin crash report ===", 0), 0u);
    // A run of old filler left behind a shorter new report would show up here. Three in a row are
    // searched for because single and double o's occur in ordinary words.
    EXPECT_EQ(r.find("ooo"), std::string::npos);
}
