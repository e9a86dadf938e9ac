// Platform services: the 64-bit clock across SDL's 32-bit wrap-around and
// opening an address, observed through a stand-in "xdg-open" on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/app_sdl_internal.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "support/foundation_fs.h"

using foundation_fs::exists;
using foundation_fs::read_file;

TEST(Ticks, ExtendsAcrossWrapAround) {
    // The clock object carries the last reading and the wraps so far, so the order of these calls
    // matters. A reading lower than the one before counts as a wrap: from 0xFFFFFF00 it is 0x100
    // to the wrap and 0x10 beyond it, 0x110 in all.
    compat::TickClock c;
    EXPECT_EQ(compat::extend_ticks(c, 1000), 1000u);
    uint64_t before = compat::extend_ticks(c, 0xFFFFFF00u);
    uint64_t after = compat::extend_ticks(c, 0x10u);
    EXPECT_EQ(after - before, 0x110u);
    EXPECT_EQ(after, (uint64_t(1) << 32) + 0x10u);
    EXPECT_EQ(compat::extend_ticks(c, 0x10u), after) << "an equal reading is no wrap";
    // 5 is below the previous 0x10, so this is a second wrap and adds another 2^32.
    EXPECT_EQ(compat::extend_ticks(c, 5u), (uint64_t(2) << 32) + 5u);

    uint64_t a = platform::ticks_ms();
    uint64_t b = platform::ticks_ms();
    // Both calls may fall within the same millisecond, so equal values are fine.
    EXPECT_LE(a, b);
}

namespace {

// Puts a stand-in xdg-open first on PATH that records its arguments.
class OpenUri : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* p = std::getenv("PATH");
        old_path_ = p ? p : "";
        std::string script = dir_.path + "/xdg-open";
        // The script writes the argument count and the first argument to a ".part" file and then
        // renames it, so once the marker exists its content is complete.
        foundation_fs::write_file(script, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" +
                                              marker() + ".part\"\nmv \"" + marker() +
                                              ".part\" \"" + marker() + "\"\n");
        chmod(script.c_str(), 0755);
        setenv("PATH", (dir_.path + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("KRVL_NO_BROWSER");
    }
    std::string marker() const { return dir_.path + "/opened"; }
    // The handler runs in another process and may finish after open_uri() returns, so the marker
    // is polled every 10 ms. The last check catches one that appeared during the final sleep.
    bool wait_marker(int ms) const {
        for (int i = 0; i < ms / 10; ++i) {
            if (exists(marker()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return exists(marker());
    }
    foundation_fs::TempDir dir_;
    std::string old_path_;
};

} // namespace

TEST_F(OpenUri, TestRunOnlyLogs) {
    // The second value shows that a leading 1 is enough to hold the address back.
    for (const char* v : {"1", "1yes"}) {
        setenv("KRVL_NO_BROWSER", v, 1);
        platform::open_uri("https://example.org/a b");
        // substr(9) drops the "HH:MM:SS " stamp.
        EXPECT_EQ(logger::tail(1)[0].substr(9),
                  "INFO  Test run: not opened: https://example.org/a b");
    }
    EXPECT_FALSE(wait_marker(300)) << "no process may be started";
}

TEST_F(OpenUri, OpensWithTheDesktopHandler) {
    setenv("KRVL_NO_BROWSER", "0", 1); // any other value opens
    logger::info("open-uri start");
    platform::open_uri("https://example.org/?q=1&x=;rm -rf /");
    ASSERT_TRUE(wait_marker(5000));
    EXPECT_EQ(read_file(marker()), "1|https://example.org/?q=1&x=;rm -rf /")
        << "the address is the one argument, never shell text";
    // Walks back from the newest line to the start line logged above, so messages of earlier tests
    // do not count.
    std::vector<std::string> t = logger::tail(500);
    for (auto it = t.rbegin(); it != t.rend() && it->find("open-uri start") == std::string::npos;
         ++it)
        EXPECT_EQ(it->find("Cannot open address"), std::string::npos);
}
