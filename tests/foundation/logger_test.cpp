// The run's log: line format, lines held before the file opens, the memory
// tail, the file's life cycle and concurrent writers. The logger is one
// process-wide object, so each test compares against what it recorded itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "support/foundation_fs.h"

using foundation_fs::read_file;
using foundation_fs::TempDir;

namespace {

std::vector<std::string> file_lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// "HH:MM:SS " followed by exactly rest.
bool stamped(const std::string& line, const std::string& rest) {
    if (line.size() < 9)
        return false;
    for (int i : {0, 1, 3, 4, 6, 7})
        if (line[i] < '0' || line[i] > '9')
            return false;
    return line[2] == ':' && line[5] == ':' && line[8] == ' ' && line.substr(9) == rest;
}

} // namespace

TEST(Logger, LineFormatPerLevel) {
    logger::info("format info");
    logger::warn("format warn");
    logger::error("format error");
    std::vector<std::string> t = logger::tail(3);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_TRUE(stamped(t[0], "INFO  format info")) << t[0];
    EXPECT_TRUE(stamped(t[1], "WARN  format warn")) << t[1];
    EXPECT_TRUE(stamped(t[2], "ERROR format error")) << t[2];
}

TEST(Logger, TailCountsAndMultiLineMessage) {
    logger::info("first\nsecond");
    std::vector<std::string> one = logger::tail(1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NE(one[0].find("first\nsecond"), std::string::npos);
    EXPECT_TRUE(logger::tail(0).empty());
    for (int i = 0; i < 600; ++i)
        logger::info("fill " + std::to_string(i));
    std::vector<std::string> all = logger::tail(100000);
    ASSERT_EQ(all.size(), 500u); // never more than 500 held
    EXPECT_NE(all.front().find("fill 100"), std::string::npos);
    EXPECT_NE(all.back().find("fill 599"), std::string::npos);
}

// The whole life cycle in one test: the logger can open a file only once
// per state change, and the order of events is the point.
TEST(Logger, FileLifeCycle) {
    TempDir dir;
    // Missing folder: silent failure, the would-be path is still reported.
    logger::init(dir.path + "/missing", "run");
    EXPECT_EQ(logger::file_path(), dir.path + "/missing/run.log");

    for (int i = 0; i < 520; ++i)
        logger::info("before " + std::to_string(i));
    std::vector<std::string> held = logger::tail(500);

    logger::init(dir.path, "Korvelin");
    std::string path = dir.path + "/Korvelin.log";
    EXPECT_EQ(logger::file_path(), path);
    logger::warn("after open");

    // A second init while open changes nothing.
    logger::init(dir.path, "Other");
    EXPECT_EQ(logger::file_path(), path);
    EXPECT_FALSE(foundation_fs::exists(dir.path + "/Other.log"));

    std::vector<std::string> lines = file_lines(path);
    ASSERT_EQ(lines.size(), 501u); // only the last 500 held lines, then the new one
    for (size_t i = 0; i < 500; ++i)
        EXPECT_EQ(lines[i], held[i]);
    EXPECT_EQ(lines[500], logger::tail(1)[0]);

    // Close-on-exec: the descriptor must not leak into started programs.
    bool found = false;
    for (int fd = 3; fd < 1024; ++fd) {
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        if (path == target) {
            found = true;
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        }
    }
    EXPECT_TRUE(found);

    logger::shutdown();
    logger::info("after shutdown");
    EXPECT_EQ(file_lines(path).size(), 501u);
    EXPECT_NE(logger::tail(1)[0].find("after shutdown"), std::string::npos);
    EXPECT_EQ(logger::file_path(), path);

    // Reopening truncates and writes the whole tail once more.
    logger::init(dir.path, "Korvelin");
    lines = file_lines(path);
    EXPECT_EQ(lines, logger::tail(500));
    logger::shutdown();
}

TEST(Logger, DoesNotFollowASymlink) {
    TempDir dir;
    std::string victim = dir.path + "/victim";
    foundation_fs::write_file(victim, "keep me");
    ASSERT_EQ(symlink(victim.c_str(), (dir.path + "/Korvelin.log").c_str()), 0);
    logger::init(dir.path, "Korvelin");
    logger::info("must not reach the victim");
    logger::shutdown();
    EXPECT_EQ(read_file(victim), "keep me");
}

TEST(Logger, ConcurrentWritersNeverInterleave) {
    TempDir dir;
    logger::init(dir.path, "threads");
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                logger::info("thread " + std::to_string(t) + " line " + std::to_string(i));
            (void)logger::tail(5);
            (void)logger::file_path();
        });
    }
    for (auto& th : ts)
        th.join();
    logger::shutdown();
    std::vector<int> next(kThreads, 0);
    for (const std::string& l : file_lines(dir.path + "/threads.log")) {
        int t = -1, i = -1;
        if (l.size() < 9 || std::sscanf(l.c_str() + 9, "INFO  thread %d line %d", &t, &i) != 2)
            continue;
        EXPECT_TRUE(stamped(l, l.substr(9))) << l;
        ASSERT_TRUE(t >= 0 && t < kThreads) << l;
        EXPECT_EQ(i, next[t]) << "lines of one thread keep their order";
        next[t] = i + 1;
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[t], kLines);
}
