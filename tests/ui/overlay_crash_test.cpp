// The crash prompt on a real pending report in a temporary configuration
// folder (no session bus, a stand-in xdg-email, KRVL_NO_BROWSER=1): Esc
// keeps it pending, Send gives it its sent name, Discard deletes it. And an
// open device menu follows the engine's device list.
#include "support/engine_fixture.h"
#include "support/ui_overlay_fx.h"

#include "crash/crash_handler.h"
#include "engine/engine.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace {

using foundation_fs::exists;
using foundation_fs::write_file;
using overlay_fx::OverlayTest;
using ui::g_ov;
namespace OK = ui::OverlayKind;

// Polls in 10 ms steps, so the default 5000 ms allows up to 500 sleeps. The predicate runs once
// more on return, which catches a condition met during the last sleep; it must therefore be
// repeatable, since a success inside the loop is evaluated again. With ms below 10 it is checked
// once, without waiting.
bool wait_for(const std::function<bool()>& pred, int ms = 5000) {
    for (int i = 0; i < ms / 10 && !pred(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
}

class CrashPrompt : public OverlayTest {
  protected:
    void SetUp() override {
        OverlayTest::SetUp();
        // Each variable gets a folder of its own name inside the temporary directory, set before
        // the crash handler is installed.
        for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS"}) {
            const std::string d = dir_.path + "/" + v;
            ::mkdir(d.c_str(), 0700);
            ::setenv(v, d.c_str(), 1);
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_.path + "/no-bus").c_str(), 1);
        // The script goes first on PATH, so a lookup of xdg-email finds it ahead of an installed
        // one; running it only leaves a file named mailed.
        const std::string bin = dir_.path + "/bin";
        ::mkdir(bin.c_str(), 0700);
        write_file(bin + "/xdg-email", "#!/bin/sh\necho mailed > \"" + dir_.path + "/mailed\"\n");
        ::chmod((bin + "/xdg-email").c_str(), 0755);
        // The value is copied before PATH is replaced, because setenv may invalidate the pointer
        // getenv returned; a null result becomes an empty string.
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "";
        ::setenv("PATH", (bin + ":" + old_path_).c_str(), 1);

        crash_handler::install(); // the product's record: support address, name
        report_ = dir_.path + "/crash_report.txt";
        crash_handler::set_report_path(report_);
        // The report has to exist at the configured path before pending_report is asked for it,
        // and the text read back is what the prompt is opened with.
        write_file(report_, "Crash report\nSignal: SIGSEGV\n");
        std::string text;
        ASSERT_TRUE(crash_handler::pending_report(&text));
        ui::set_crash_report(text);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        OverlayTest::TearDown();
    }
    std::string report_, old_path_;
};

TEST_F(CrashPrompt, ShowsTheFixedTextNotTheReport) {
    // The state holds the report in full, while the painted prompt carries only translated
    // strings, so the signal name must turn up in no drawn text.
    EXPECT_EQ(ui::g_crash_text, "Crash report\nSignal: SIGSEGV\n");
    testsupport::Shot s = testsupport::paint_overlay(1500, 880);
    EXPECT_TRUE(s.find(i18n::T("crash.text")));
    EXPECT_TRUE(s.find(i18n::T("crash.title")));
    EXPECT_FALSE(s.find_containing("SIGSEGV"));
}

TEST_F(CrashPrompt, EscapeKeepsTheReportPending) {
    paint();
    ui::on_key(ui::Key::Escape, 0);
    EXPECT_EQ(g_ov.kind, OK::None);
    // That nothing happens cannot be polled for, so a fixed pause gives a late rename or deletion
    // time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(exists(report_));
    EXPECT_FALSE(exists(dir_.path + "/crash_report-sent.txt"));
    std::string text;
    EXPECT_TRUE(crash_handler::pending_report(&text));
}

TEST_F(CrashPrompt, SendGivesTheReportItsSentName) {
    ASSERT_TRUE(press(1005));
    EXPECT_EQ(g_ov.kind, OK::None);
    // The rename may finish after the press returns, hence the polling for both names.
    EXPECT_TRUE(wait_for([&] { return exists(dir_.path + "/crash_report-sent.txt"); }));
    EXPECT_TRUE(wait_for([&] { return !exists(report_); }));
    EXPECT_EQ(foundation_fs::read_file(dir_.path + "/crash_report-sent.txt"),
              "Crash report\nSignal: SIGSEGV\n");
    std::string text;
    EXPECT_FALSE(crash_handler::pending_report(&text));
}

TEST_F(CrashPrompt, DiscardDeletesIt) {
    ASSERT_TRUE(press(1006));
    EXPECT_EQ(g_ov.kind, OK::None);
    // Checked without polling: the deletion must be complete by the time the press returns.
    EXPECT_FALSE(exists(report_));
    EXPECT_FALSE(exists(dir_.path + "/crash_report-sent.txt"));
    std::string text;
    EXPECT_FALSE(crash_handler::pending_report(&text));
}

using DeviceList = overlay_fx::DiskDeviceTest;

TEST_F(DeviceList, AnOpenMenuIsRebuiltWhenTheListChanges) {
    settings_.cue_mode = 1;
    ui::open_device_menu(2);
    ASSERT_TRUE(ui::g_devices.empty());
    paint();
    // A highlight set by hand, so the -1 expected below proves that the rebuild reset it.
    g_ov.hot = 1;
    // Started only after the menu opened on an empty list, so the device arrives while the menu is
    // showing.
    engine::start("", engine::CueMode::Off, "");
    ASSERT_TRUE(wait_for([] { return !engine::outputs().empty(); }));
    const std::string name = engine::outputs()[0].name;
    ui::devices_changed();
    EXPECT_EQ(g_ov.kind, OK::DeviceMenu);
    EXPECT_EQ(g_ov.arg, 2);
    EXPECT_EQ(g_ov.hot, -1) << "no row highlighted until the pointer moves";
    ASSERT_EQ(ui::g_devices.size(), 1u);
    testsupport::Shot s = testsupport::paint_overlay(1500, 880);
    EXPECT_TRUE(s.find(name)) << s.dump();
    // Id 100 is the first device row; choosing it stores the device name and leaves the cue mode
    // at 1.
    ASSERT_TRUE(press(100));
    EXPECT_EQ(settings_.cue_mode, 1);
    EXPECT_EQ(settings_.cue_dev, name);

    // The engine's own refresh, without a device event from the shell.
    ui::open_device_menu(1);
    // Makes the open menu stale by hand: no known devices and its rows cut to two, while the
    // engine still lists one output.
    ui::g_devices.clear();
    g_ov.items.resize(2);
    ui::device_menu_follow();
    ASSERT_EQ(ui::g_devices.size(), 1u);
    EXPECT_EQ(g_ov.items.back().id, 100);
    EXPECT_EQ(g_ov.items.back().label, name);
    // The highlight serves as a probe: a rebuild would put it back to -1, so its survival shows
    // the menu was left alone.
    g_ov.hot = 100;
    ui::device_menu_follow(); // unchanged: kept as it is
    EXPECT_EQ(g_ov.hot, 100);
    ui::close_overlay();

    // Without a menu open only the report is refreshed.
    ui::devices_changed();
    EXPECT_EQ(g_ov.kind, OK::None);
}

} // namespace
