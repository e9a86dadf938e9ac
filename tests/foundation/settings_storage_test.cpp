// Settings storage: backup and recovery, the files a save leaves, the
// background saver, and the worst cases: a process killed at random moments
// while it saves, a second instance saving into the same folder, and exit
// while the saver is still writing.
//
// Child processes are this test program started again with
// KRVL_SETTINGS_CHILD set; a static initialiser below runs their part and
// ends them before the test framework starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/save_crypt.h"
#include "foundation/settings.h"
#include "foundation/settings_internal.h"
#include "support/foundation_fs.h"

using foundation_fs::exists;
using foundation_fs::read_file;
using foundation_fs::TempDir;
using foundation_fs::write_file;

extern char** environ;

namespace {

// A record that carries its number n in several fields, so a load can tell
// which save it came from and that it came whole.
Settings record(long n) {
    Settings s;
    s.win_x = static_cast<int32_t>(n % 90000);
    s.track_a = "/t/" + std::to_string(n);
    s.dir_b = "/d/" + std::to_string(n);
    s.xfader = static_cast<float>(n % 1000) / 1000.f;
    for (int i = 0; i < 400; ++i)
        s.starsets["/lib/" + std::to_string(i) + ".mp3"] = 1 + i % 5;
    s.octaves["/n/" + std::to_string(n)] = 1;
    return s;
}

// The number of a loaded record, -1 for the defaults; fails on a mixed record.
long number_of(const Settings& s) {
    if (s.track_a.empty()) {
        EXPECT_EQ(settings::serialize(s), settings::serialize(Settings()))
            << "defaults or a record";
        return -1;
    }
    long n = std::stol(s.track_a.substr(3));
    EXPECT_EQ(settings::serialize(s), settings::serialize(record(n))) << "a whole record";
    return n;
}

// --- child side -------------------------------------------------------------

void child_report(int fd, long n) {
    std::string line = std::to_string(n) + "\n";
    if (write(fd, line.data(), line.size()) < 0)
        _exit(3);
}

// Modes: "loop" saves base, base+1, ... forever and reports each finished
// save on descriptor 3; "twin" saves count records and exits; "exit" hands
// records to the background saver and leaves through exit() at once.
[[maybe_unused]] const bool g_child_ran = [] {
    const char* mode = std::getenv("KRVL_SETTINGS_CHILD");
    if (!mode)
        return false;
    paths::set_config_dir_for_selftest(std::getenv("KRVL_SETTINGS_DIR"));
    long base = std::atol(std::getenv("KRVL_SETTINGS_BASE"));
    if (std::strcmp(mode, "loop") == 0) {
        child_report(3, -1);
        for (long k = 0;; ++k)
            if (settings::save(record(base + k)))
                child_report(3, k);
    }
    if (std::strcmp(mode, "twin") == 0) {
        for (long k = 0; k < 40; ++k)
            if (!settings::save(record(base + k)))
                _exit(4);
        _exit(0);
    }
    if (std::strcmp(mode, "exit") == 0) {
        for (long k = 0; k < 5; ++k)
            settings::save_async(record(base + k));
        std::exit(0); // static destructors run while the saver writes
    }
    _exit(2);
}();

// --- parent side ------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int report = -1; // read end of the child's descriptor 3
};

Child spawn(const std::string& mode, const std::string& dir, long base) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> env = {"KRVL_SETTINGS_CHILD=" + mode, "KRVL_SETTINGS_DIR=" + dir,
                                    "KRVL_SETTINGS_BASE=" + std::to_string(base)};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "KRVL_SETTINGS_", 14) != 0)
            env.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(fds[1], 3); // dup2 clears close-on-exec on the copy
        execve(exe, argv, envp.data());
        _exit(127);
    }
    close(fds[1]);
    c.report = fds[0];
    return c;
}

// Reads report lines until end of file (or only the first line, one byte at
// a time so nothing behind it is consumed); returns the last number, or
// `none` when there was none.
long read_reports(int fd, long none, bool stop_at_first = false) {
    long last = none;
    std::string buf;
    char chunk[256];
    for (;;) {
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            last = std::stol(buf.substr(0, nl));
            buf.erase(0, nl + 1);
            if (stop_at_first)
                return last;
        }
        ssize_t n = read(fd, chunk, stop_at_first ? 1 : sizeof chunk);
        if (n <= 0)
            return last;
        buf.append(chunk, static_cast<size_t>(n));
    }
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The log lines since the call of mark(), without their time stamps.
class LogSince {
  public:
    LogSince() {
        tag_ = "mark " + std::to_string(++count_);
        logger::info(tag_);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> all = logger::tail(500), out;
        bool after = false;
        for (const std::string& l : all) {
            if (after)
                out.push_back(l.substr(9));
            if (l.size() > 9 && l.substr(9) == "INFO  " + tag_)
                after = true;
        }
        return out;
    }

  private:
    static inline int count_ = 0;
    std::string tag_;
};

class SettingsStore : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = tmp_.path + "/cfg";
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        paths::set_config_dir_for_selftest(dir_);
        dat_ = dir_ + "/settings.dat";
    }
    void TearDown() override {
        settings::wait_saver_idle();
        paths::set_config_dir_for_selftest("");
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(dir_))
            out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    TempDir tmp_;
    std::string dir_, dat_;
};

void flip_bit(const std::string& path) {
    std::string d = read_file(path);
    d[d.size() / 2] = static_cast<char>(d[d.size() / 2] ^ 0x10);
    write_file(path, d);
}

} // namespace

TEST_F(SettingsStore, FirstStartGivesDefaultsAndWritesNothing) {
    LogSince log;
    EXPECT_EQ(settings::file_path(), dat_);
    EXPECT_EQ(number_of(settings::load()), -1);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(files().empty());
}

TEST_F(SettingsStore, SavesKeepTheBackupAndLeaveNoTemporaryFile) {
    ASSERT_TRUE(settings::save(record(1)));
    ASSERT_TRUE(settings::save(record(2)));
    EXPECT_EQ((std::vector<std::string>{"settings.dat", "settings.dat.bak"}), files());
    struct stat st {};
    ASSERT_EQ(stat(dat_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(number_of(settings::load()), 2);

    std::string bytes = read_file(dat_);
    EXPECT_TRUE(savecrypt::looks_sealed(bytes));
    EXPECT_EQ(bytes.find("/t/2"), std::string::npos) << "no plaintext on disk";
    EXPECT_EQ(bytes.find("/lib/"), std::string::npos);
    std::string plain;
    ASSERT_EQ(savecrypt::decrypt(read_file(dat_ + ".bak"), &plain), 0);
    EXPECT_NE(plain.find("track_a=/t/1\n"), std::string::npos);
}

TEST_F(SettingsStore, RecoveryFromMissingEmptyAndDamagedFiles) {
    struct Case {
        const char* name;
        std::function<void(const std::string& dat)> damage;
        long want;                         // record number loaded
        bool set_aside;                    // the file is moved aside
        std::vector<std::string> warnings; // in order
    } cases[] = {
        {"missing",
         [](const std::string& d) { unlink(d.c_str()); },
         1,
         false,
         {"WARN  Settings loaded from the backup"}},
        {"empty",
         [](const std::string& d) { write_file(d, ""); },
         1,
         false,
         {"WARN  Settings loaded from the backup"}},
        {"flipped bit",
         [](const std::string& d) { flip_bit(d); },
         1,
         true,
         {"WARN  Settings damaged - moved aside as ", "WARN  Settings loaded from the backup"}},
        {"foreign text",
         [](const std::string& d) { write_file(d, "language=de\n"); },
         1,
         true,
         {"WARN  Settings damaged - moved aside as ", "WARN  Settings loaded from the backup"}},
        {"too large",
         [](const std::string& d) {
             int fd = open(d.c_str(), O_WRONLY | O_TRUNC);
             ASSERT_EQ(ftruncate(fd, 32 * 1024 * 1024 + 1), 0); // sparse, cheap
             close(fd);
         },
         1,
         true,
         {"WARN  Settings damaged - moved aside as ", "WARN  Settings loaded from the backup"}},
        {"both damaged",
         [](const std::string& d) {
             flip_bit(d);
             flip_bit(d + ".bak");
         },
         -1,
         true,
         {"WARN  Settings damaged - moved aside as "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& f : files())
            unlink((dir_ + "/" + f).c_str());
        ASSERT_TRUE(settings::save(record(1)));
        ASSERT_TRUE(settings::save(record(2)));
        c.damage(dat_);
        std::string before = exists(dat_) ? read_file(dat_) : std::string();
        std::string bak = read_file(dat_ + ".bak");

        LogSince log;
        time_t t0 = time(nullptr);
        Settings s = settings::load();
        time_t t1 = time(nullptr);
        EXPECT_EQ(number_of(s), c.want);

        std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), c.warnings.size());
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind(c.warnings[i], 0), 0u) << lines[i];
        EXPECT_EQ(read_file(dat_ + ".bak"), bak) << "the backup is never touched";
        if (c.set_aside) {
            EXPECT_FALSE(exists(dat_));
            bool found = false;
            for (time_t t = t0; t <= t1; ++t) {
                std::string aside = dat_ + ".manipuliert-" + std::to_string(t);
                if (!exists(aside))
                    continue;
                found = true;
                EXPECT_EQ(read_file(aside), before);
                EXPECT_EQ(lines[0], "WARN  Settings damaged - moved aside as " + aside);
                unlink(aside.c_str());
            }
            EXPECT_TRUE(found);
        } else if (!before.empty() || exists(dat_)) {
            EXPECT_EQ(read_file(dat_), before) << "nothing is renamed";
        }
    }
}

// Names of the damaged files set aside so far.
std::vector<std::string> set_aside_names(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("settings.dat.manipuliert-", 0) == 0)
            out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A FIFO or a device under the settings name, or under the backup's, never
// blocks the start: it is an unreadable file, set aside like a damaged one
// (the backup never is).
TEST_F(SettingsStore, FifosAndDevicesAreUnreadableFiles) {
    struct Case {
        const char* name;
        std::function<void(const std::string& dat)> plant;
        long want;
        size_t set_aside;
    } cases[] = {
        {"fifo", [](const std::string& d) { ASSERT_EQ(mkfifo(d.c_str(), 0600), 0); }, 1, 1},
        {"link to a device",
         [](const std::string& d) { ASSERT_EQ(symlink("/dev/zero", d.c_str()), 0); }, 1, 1},
        {"fifo backup, no file",
         [](const std::string& d) { ASSERT_EQ(mkfifo((d + ".bak").c_str(), 0600), 0); }, -1, 0},
    };
    alarm(60); // a load blocked on the FIFO ends the test instead of hanging it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& f : files())
            unlink((dir_ + "/" + f).c_str());
        ASSERT_TRUE(settings::save(record(1)));
        ASSERT_TRUE(settings::save(record(1))); // the backup holds it too
        unlink(dat_.c_str());
        if (c.want < 0)
            unlink((dat_ + ".bak").c_str());
        c.plant(dat_);
        EXPECT_EQ(number_of(settings::load()), c.want);
        EXPECT_EQ(set_aside_names(dir_).size(), c.set_aside);
    }
    alarm(0);
}

// Two damaged files set aside within one second both stay.
TEST_F(SettingsStore, DamagedFilesSetAsideInOneSecondAreAllKept) {
    ASSERT_TRUE(settings::save(record(1)));
    std::vector<std::string> damaged;
    for (int i = 0; i < 3; ++i) {
        damaged.push_back("damaged " + std::to_string(i));
        write_file(dat_, damaged.back());
        settings::load();
    }
    std::vector<std::string> names = set_aside_names(dir_);
    ASSERT_EQ(names.size(), 3u);
    std::vector<std::string> kept;
    for (const std::string& n : names)
        kept.push_back(read_file(n));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, damaged);
}

// The temporary file cannot be made (a folder or a planted symlink holds its
// name): the save fails, logs the name once, and the files stay as they were.
TEST_F(SettingsStore, UnwritableTemporaryFileLeavesTheFilesAlone) {
    ASSERT_TRUE(settings::save(record(1)));
    ASSERT_TRUE(settings::save(record(2)));
    std::string dat = read_file(dat_), bak = read_file(dat_ + ".bak");
    std::string tmp = dat_ + ".tmp-" + std::to_string(getpid());
    std::string victim = tmp_.path + "/victim";
    write_file(victim, "keep");
    for (int blocker = 0; blocker < 2; ++blocker) {
        if (blocker == 0)
            ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
        else
            ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);
        LogSince log;
        EXPECT_FALSE(settings::save(record(3)));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR Settings not writable: " + tmp});
        EXPECT_EQ(read_file(dat_), dat);
        EXPECT_EQ(read_file(dat_ + ".bak"), bak);
        EXPECT_EQ(read_file(victim), "keep");
        if (blocker == 0)
            rmdir(tmp.c_str());
        else
            unlink(tmp.c_str());
    }
    EXPECT_EQ(number_of(settings::load()), 2);
}

// The final rename fails (a folder holds the settings file's name and the
// backup's name is a file, so neither rename can go through): the save says
// so, and the finished temporary file stays for inspection.
TEST_F(SettingsStore, FailedFinalRenameKeepsTheTemporaryFile) {
    ASSERT_TRUE(settings::save(record(1)));
    ASSERT_TRUE(settings::save(record(2)));
    ASSERT_EQ(unlink(dat_.c_str()), 0);
    ASSERT_EQ(mkdir(dat_.c_str(), 0700), 0);
    write_file(dat_ + "/keep", "x");
    std::string bak = read_file(dat_ + ".bak");

    LogSince log;
    EXPECT_FALSE(settings::save(record(3)));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR Settings could not be replaced"});
    std::string tmp = dat_ + ".tmp-" + std::to_string(getpid());
    std::string plain;
    ASSERT_EQ(savecrypt::decrypt(read_file(tmp), &plain), 0);
    EXPECT_NE(plain.find("track_a=/t/3\n"), std::string::npos);
    EXPECT_EQ(read_file(dat_ + ".bak"), bak);
    foundation_fs::remove_tree(dat_);
    unlink(tmp.c_str());
}

// A process killed during a save leaves its own temporary file, which no
// later save would overwrite: the next start removes those of processes that
// are gone, and only once they have been still for a while.
TEST_F(SettingsStore, LoadRemovesTemporaryFilesOfKilledSaves) {
    ASSERT_TRUE(settings::save(record(1)));
    auto dead_pid = [] {
        pid_t p = fork();
        if (p == 0)
            _exit(0);
        wait_exit(p);
        return p;
    };
    pid_t live = fork();
    if (live == 0) {
        pause();
        _exit(0);
    }
    auto tmp = [this](const std::string& suffix) { return dat_ + ".tmp-" + suffix; };
    auto put = [](const std::string& path, bool old) {
        write_file(path, "partial");
        if (old) {
            struct timespec t[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
        }
    };
    const std::string gone = tmp(std::to_string(dead_pid()));
    const std::string fresh = tmp(std::to_string(dead_pid()));
    const std::string running = tmp(std::to_string(live));
    const std::string mine = tmp(std::to_string(getpid()));
    const std::string odd = tmp("12x");
    put(gone, true);
    put(fresh, false);
    put(running, true);
    put(mine, true);
    put(odd, true);

    LogSince log;
    EXPECT_EQ(number_of(settings::load()), 1);
    EXPECT_TRUE(log.lines().empty());
    kill(live, SIGKILL);
    wait_exit(live);

    EXPECT_FALSE(exists(gone)) << "its process is gone";
    EXPECT_TRUE(exists(fresh)) << "written less than a minute ago";
    EXPECT_TRUE(exists(running)) << "its process still runs";
    EXPECT_TRUE(exists(mine));
    EXPECT_TRUE(exists(odd));
    EXPECT_TRUE(exists(dat_));
}

TEST_F(SettingsStore, BackgroundSaverWritesTheNewestCopy) {
    for (int round = 0; round < 20; ++round) {
        settings::save_async(record(100 + round * 3));
        settings::save_async(record(101 + round * 3));
        settings::save_async(record(102 + round * 3));
        settings::wait_saver_idle();
        EXPECT_EQ(number_of(settings::load()), 102 + round * 3);
    }
}

// A synchronous save is newer than anything handed to the saver before it:
// an older copy must never land after it, whether still pending or already
// taken by the saver.
TEST_F(SettingsStore, SynchronousSaveWinsOverOlderPendingCopies) {
    for (int round = 0; round < 60; ++round) {
        settings::save_async(record(1000 + round * 2));
        if (round % 3 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 7)));
        ASSERT_TRUE(settings::save(record(1001 + round * 2)));
        settings::wait_saver_idle();
        ASSERT_EQ(number_of(settings::load()), 1001 + round * 2) << "round " << round;
    }
}

namespace {
std::mutex g_hook_m;
std::condition_variable g_hook_cv;
bool g_taken = false, g_go = false;
void hold_saver() {
    std::unique_lock<std::mutex> lock(g_hook_m);
    g_taken = true;
    g_hook_cv.notify_all();
    g_hook_cv.wait(lock, [] { return g_go; });
}
} // namespace

// The same with the saver held between taking its copy and writing it, and
// one more copy pending behind it.
TEST_F(SettingsStore, SynchronousSaveWinsOverACopyTheSaverHolds) {
    g_taken = g_go = false;
    settings::set_saver_hook_for_test(hold_saver);
    settings::save_async(record(1));
    {
        std::unique_lock<std::mutex> lock(g_hook_m);
        g_hook_cv.wait(lock, [] { return g_taken; });
    }
    settings::save_async(record(2)); // pending behind the held copy
    ASSERT_TRUE(settings::save(record(3)));
    settings::set_saver_hook_for_test(nullptr);
    {
        std::lock_guard<std::mutex> lock(g_hook_m);
        g_go = true;
    }
    g_hook_cv.notify_all();
    settings::wait_saver_idle();
    EXPECT_EQ(number_of(settings::load()), 3);
}

TEST_F(SettingsStore, SavesFromTwoThreadsNeverInterleave) {
    LogSince log;
    std::thread t([] {
        for (int i = 0; i < 30; ++i)
            settings::save_async(record(2000 + i));
    });
    for (int i = 0; i < 30; ++i)
        EXPECT_TRUE(settings::save(record(3000 + i)));
    t.join();
    settings::wait_saver_idle();
    long n = number_of(settings::load());
    EXPECT_TRUE((n >= 2000 && n < 2030) || (n >= 3000 && n < 3030)) << n;
    for (const std::string& l : log.lines())
        EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
}

// The process is killed with SIGKILL at random moments while it saves. Every
// load afterwards gives the last finished save or the one in progress, whole;
// never the defaults once anything was saved, never a damaged file.
TEST_F(SettingsStore, SurvivesSigkillDuringSaves) {
    std::mt19937 rng(20261218);
    long prev = -1; // what the folder held before this round
    int rounds_with_saves = 0;
    for (int round = 0; round < 40; ++round) {
        long base = (round + 1) * 10000L;
        Child c = spawn("loop", dir_, base);
        ASSERT_EQ(read_reports(c.report, -2, true), -1) << "child started";
        // Every other round the kill comes only after a finished save, so
        // kills land during later saves however slow saving is here (a
        // sanitizer build, a busy machine); the other rounds may also land
        // before the first save ends.
        const long first = round % 2 == 1 ? read_reports(c.report, -2, true) : -1;
        if (round % 2 == 1) {
            ASSERT_EQ(first, 0) << "first save finished";
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 25000));
        kill(c.pid, SIGKILL);
        int status = wait_exit(c.pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        long last = read_reports(c.report, first);
        close(c.report);

        long got = number_of(settings::load());
        if (last >= 0) {
            ++rounds_with_saves;
            EXPECT_TRUE(got == base + last || got == base + last + 1)
                << "round " << round << ": finished " << base + last << ", loaded " << got;
        } else {
            EXPECT_TRUE(got == prev || got == base) << "round " << round << ": loaded " << got;
        }
        for (const std::string& f : files())
            ASSERT_EQ(f.find("manipuliert"), std::string::npos)
                << "no damaged file, round " << round;
        prev = got;
    }
    EXPECT_GT(rounds_with_saves, 10) << "the kills must land between and during saves";
}

// A second instance may save into the same folder at the same moment: each
// process writes its own temporary file, so no save breaks the other's.
TEST_F(SettingsStore, TwoInstancesSaveAtTheSameTime) {
    LogSince log;
    Child c = spawn("twin", dir_, 500000);
    close(c.report);
    for (long k = 0; k < 40; ++k)
        EXPECT_TRUE(settings::save(record(600000 + k)));
    int status = wait_exit(c.pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "every save of the other instance succeeded";
    long n = number_of(settings::load());
    EXPECT_TRUE(n == 500039 || n == 600039) << n;
    for (const std::string& f : files())
        EXPECT_EQ(f.find("manipuliert"), std::string::npos);
    for (const std::string& l : log.lines())
        EXPECT_EQ(l.find("WARN"), std::string::npos) << l;
}

// exit() while the detached saver is writing: the state it uses is never
// destroyed, so the process ends cleanly (also under the sanitizers).
TEST_F(SettingsStore, ExitWhileTheSaverWrites) {
    for (int i = 0; i < 3; ++i) {
        Child c = spawn("exit", dir_, 700000 + i * 10);
        close(c.report);
        int status = wait_exit(c.pid);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        long n = number_of(settings::load());
        EXPECT_TRUE(n == -1 || (n >= 700000 && n < 700000 + 50)) << n;
    }
}
