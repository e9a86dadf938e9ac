// Device names come from the sound server, and a device names itself (a
// Bluetooth headset announces whatever it likes). The device menu's rows and
// the top bar's output buttons hand the drawing layer such a name cleaned as
// file names are; choosing a row hands the engine the name as it was listed,
// which is what opens that device.
//
// This program stands in for the sound server: it defines SDL's device
// listing itself (the engine asks SDL for the names on its control thread)
// and records the names the engine asks SDL to open, opening a file of SDL's
// disk driver for each.
#include "support/clean_text.h"
#include "support/engine_devices_fx.h"
#include "support/engine_fixture.h"
#include "support/ui_overlay_fx.h"

#include "engine/engine.h"
#include "ui/i18n.h"
#include "foundation/logger.h"
#include "tracks/track.h"
#include "ui/ui_internal.h"

#include <SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string R = "\xEF\xBF\xBD"; // U+FFFD

struct Named {
    std::string name, shown;
};

// Listed in this order; device row i of a menu is 100 + i.
const Named kDevices[] = {
    {"Studio Monitors", "Studio Monitors"},
    {"\xC3\x9C"
     "berall Kopfh\xC3\xB6rer",
     "\xC3\x9C"
     "berall Kopfh\xC3\xB6rer"},
    {"esc\x1b]0;pwned\x07\x1b[31mred", "esc" + R + "]0;pwned" + R + R + "[31mred"},
    {"line\nfeed", "line\xE2\x86\xB5"
                   "feed"},
    {"bad\xFF\xFEname", "bad" + R + R + "name"},
    {"csi\xC2\x9B"
     "2J",
     "csi" + R + "2J"},
    {"del\x7F", "del" + R},
};
constexpr int kCount = int(sizeof kDevices / sizeof kDevices[0]);

// One device the engine asked SDL to open.
struct Opened {
    std::string name; // "" for the system default
    bool phones;      // opened for the headphones, not the main output
};

std::mutex g_opened_m;
std::vector<Opened> g_opened;
std::string g_disk_dir; // where the disk driver writes the devices
int g_files = 0;        // files opened for named devices

std::vector<Opened> opened() {
    std::lock_guard<std::mutex> lk(g_opened_m);
    return g_opened;
}

void forget_opened() {
    std::lock_guard<std::mutex> lk(g_opened_m);
    g_opened.clear();
}

} // namespace

extern "C" {

int SDL_GetNumAudioDevices(int iscapture) {
    return iscapture ? 0 : kCount;
}

const char* SDL_GetAudioDeviceName(int index, int iscapture) {
    if (iscapture || index < 0 || index >= kCount)
        return nullptr;
    return kDevices[index].name.c_str();
}

SDL_AudioDeviceID SDL_OpenAudioDevice(const char* device, int iscapture,
                                      const SDL_AudioSpec* desired, SDL_AudioSpec* obtained,
                                      int allowed_changes) {
    using Open = SDL_AudioDeviceID (*)(const char*, int, const SDL_AudioSpec*, SDL_AudioSpec*, int);
    static const Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "SDL_OpenAudioDevice"));
    std::string file;
    {
        std::lock_guard<std::mutex> lk(g_opened_m);
        g_opened.push_back(
            {device ? device : "", desired && desired->callback == engine::cue_callback});
        if (device)
            file = g_disk_dir + "/device" + std::to_string(++g_files) + ".raw";
    }
    return real ? real(device ? file.c_str() : nullptr, iscapture, desired, obtained,
                       allowed_changes)
                : 0;
}

} // extern "C"

namespace {

using namespace std::chrono_literals;
using testsupport::clean_text;

class DeviceNames : public overlay_fx::DiskDeviceTest {
  protected:
    void SetUp() override {
        DiskDeviceTest::SetUp();
        {
            std::lock_guard<std::mutex> lk(g_opened_m);
            g_disk_dir = dir_.path;
        }
        forget_opened();
        engine::start("", engine::CueMode::Off, "");
        // The control thread lists the devices once audio is up; sanitizer
        // builds on a busy machine take their time.
        ASSERT_TRUE(
            devices_fx::wait_for([] { return engine::outputs().size() == size_t(kCount); }, 30s));
    }

    // Every text of a painted layer can be shown as it is; the records'
    // texts, for finding the ones expected.
    static std::vector<std::string> clean_texts(const testsupport::Shot& s) {
        std::vector<std::string> out;
        for (const gfx::DrawRecord& r : s.records) {
            if (r.op == gfx::DrawOp::Image)
                continue;
            EXPECT_TRUE(clean_text(r.text));
            out.push_back(r.text);
        }
        return out;
    }
    static bool has(const std::vector<std::string>& texts, const std::string& t) {
        return std::find(texts.begin(), texts.end(), t) != texts.end();
    }
    static bool asked_to_open(const std::string& name, bool phones) {
        for (const Opened& o : opened())
            if (o.name == name && o.phones == phones)
                return true;
        return false;
    }
};

TEST_F(DeviceNames, MenusShowEveryListedNameCleaned) {
    for (int which : {1, 2}) {
        SCOPED_TRACE(which == 1 ? "main-output menu" : "headphone menu");
        ui::open_device_menu(which);
        const testsupport::Shot s = testsupport::paint_overlay(1500, 880);
        ASSERT_TRUE(s.drawn);
        const std::vector<std::string> texts = clean_texts(s);
        for (const Named& d : kDevices)
            EXPECT_TRUE(has(texts, d.shown)) << d.shown << "\n" << s.dump();
    }
}

TEST_F(DeviceNames, AChosenDeviceIsOpenedByItsListedNameAndShownCleanedOnTheTopBar) {
    const std::string main_prefix = std::string(i18n::T("top.main")) + ": ";
    const std::string phones_prefix = std::string(i18n::T("top.phones")) + ": ";
    for (int i = 0; i < kCount; ++i) {
        const Named& d = kDevices[i];
        SCOPED_TRACE(d.shown);

        forget_opened();
        ui::open_device_menu(1);
        ASSERT_TRUE(press(100 + i));
        EXPECT_EQ(settings_.main_dev, d.name);
        ASSERT_TRUE(devices_fx::wait_for([&] { return asked_to_open(d.name, false); }, 30s));
        ASSERT_TRUE(devices_fx::wait_for(
            [&] { return engine::main_open() && engine::main_device() == d.name; }, 30s));

        forget_opened();
        ui::open_device_menu(2);
        ASSERT_TRUE(press(100 + i));
        EXPECT_EQ(settings_.cue_mode, 1);
        EXPECT_EQ(settings_.cue_dev, d.name);
        ASSERT_TRUE(devices_fx::wait_for(
            [&] { return asked_to_open(d.name, true) && engine::cue_open(); }, 30s));

        // The tick follows the raw name: the chosen row is the checked one.
        ui::open_device_menu(1);
        ASSERT_LT(size_t(i) + 2, ui::g_ov.items.size());
        EXPECT_TRUE(ui::g_ov.items[size_t(i) + 2].checked);
        EXPECT_EQ(ui::g_ov.items[size_t(i) + 2].label, d.shown);
        ui::close_overlay();

        const testsupport::Shot s = testsupport::paint_with(1500, 880, 1.0, [] { ui::draw_top(); });
        const std::vector<std::string> texts = clean_texts(s);
        EXPECT_TRUE(has(texts, main_prefix + d.shown)) << s.dump();
        EXPECT_TRUE(has(texts, phones_prefix + d.shown)) << s.dump();
    }
}

// The engine's log lines and report lines (logged and put into crash reports)
// name the devices: their bytes are escaped as file names are, so the log
// stays valid UTF-8 without control characters.
TEST_F(DeviceNames, LogAndReportLinesCarryEveryNameEscaped) {
    for (int i = 0; i < kCount; ++i) {
        const Named& d = kDevices[i];
        SCOPED_TRACE(d.shown);
        engine::set_main(d.name);
        ASSERT_TRUE(devices_fx::wait_for(
            [&] { return engine::main_open() && engine::main_device() == d.name; }, 30s));
        engine::set_cue(engine::CueMode::Device, d.name);
        ASSERT_TRUE(devices_fx::wait_for([] { return engine::cue_open(); }, 30s));
        const std::string escaped = track::log_escape(d.name);
        ASSERT_TRUE(devices_fx::wait_for(
            [&] {
                for (const std::string& l : engine::audio_report())
                    if (l.find("Headphones mode 1: " + escaped) == 0)
                        return true;
                return false;
            },
            30s));
        bool listed = false;
        for (const std::string& l : engine::audio_report()) {
            EXPECT_TRUE(clean_text(l));
            listed = listed || l == "Output: " + escaped;
        }
        EXPECT_TRUE(listed);
        EXPECT_TRUE(devices_fx::logged("Main output '" + escaped + "'"));
        EXPECT_TRUE(devices_fx::logged("Headphones on '" + escaped + "'"));
    }
    for (const std::string& l : logger::tail(500))
        EXPECT_TRUE(clean_text(l));
}

} // namespace
