// Helpers for tests that run the engine on real SDL devices (the disk
// driver, or a private sound server): waiting for a condition, reading the
// log and the message box, reading a disk driver capture.
// Main (test) thread only.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/engine_devices_internal.h"
#include "engine/engine_internal.h"
#include "foundation/logger.h"

namespace devices_fx {

using namespace std::chrono_literals;

// Polls pred every 10 ms until it holds or the time is up.
inline bool wait_for(const std::function<bool()>& pred,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(4000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Waits until the control thread has run n whole idle passes (each with
// its snapshot) from now, for a check that something does not happen. Each
// pass releases what the audio thread handed back, so an empty slot handed
// back here marks one; the pass after that releases the next one only once
// the first is complete. Only while no one-shot sample plays: the audio
// thread is that ring's writer.
inline bool wait_idle_passes(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (int i = 0; i <= n; ++i) {
        const uint32_t w = engine::g_ret_w.load() + 1;
        engine::g_ret_w.store(w, std::memory_order_release);
        if (!wait_for([w] { return engine::g_ret_r.load(std::memory_order_acquire) == w; }, limit))
            return false;
    }
    return true;
}

// Each test reads only its own lines of the log: a line of its own marks
// where a test begins and the reads start after it, so lines of earlier
// tests (or repeats) neither count nor, as the tail's oldest lines drop
// out, shift a count.
inline std::string& test_mark() {
    static std::string mark;
    return mark;
}

class MarkEachTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& t) override {
        static int n = 0;
        test_mark() =
            "Test " + std::to_string(++n) + " begins: " + t.test_suite_name() + "." + t.name();
        logger::info(test_mark());
    }
};

inline const bool g_mark_each_test = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new MarkEachTest);
    return true;
}();

// The log's memory tail since this test began (all of it when the test
// wrote more than the tail holds).
inline std::vector<std::string> test_log() {
    std::vector<std::string> lines = logger::tail(500);
    const std::string& m = test_mark();
    for (size_t i = lines.size(); i > 0 && !m.empty(); --i) {
        const std::string& l = lines[i - 1];
        if (l.size() >= m.size() && l.compare(l.size() - m.size(), m.size(), m) == 0)
            return std::vector<std::string>(lines.begin() + std::ptrdiff_t(i), lines.end());
    }
    return lines;
}

// Lines of this test's log that contain text.
inline int log_count(const std::string& text) {
    int n = 0;
    for (const std::string& l : test_log())
        if (l.find(text) != std::string::npos)
            ++n;
    return n;
}

inline bool logged(const std::string& text) {
    return log_count(text) > 0;
}

// Waits for the message box to hold key (other keys taken on the way are
// collected into seen when given).
inline bool wait_message(const std::string& key, std::vector<std::string>* seen = nullptr,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(4000)) {
    return wait_for(
        [&] {
            std::string m;
            while (engine::take_audio_message(&m)) {
                if (seen)
                    seen->push_back(m);
                if (m == key)
                    return true;
            }
            return false;
        },
        limit);
}

inline long file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

// The floats the disk driver wrote.
inline std::vector<float> read_capture(const std::string& path) {
    std::vector<float> v;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        float buf[4096];
        size_t n;
        while ((n = std::fread(buf, sizeof(float), 4096, f)) > 0)
            v.insert(v.end(), buf, buf + n);
        std::fclose(f);
    }
    return v;
}

// RMS of channel c of interleaved frames with ch channels, frames [from, to).
inline double rms(const std::vector<float>& v, int ch, int c, size_t from, size_t to) {
    double s = 0;
    for (size_t i = from; i < to; ++i) {
        double x = v[i * size_t(ch) + size_t(c)];
        s += x * x;
    }
    return to > from ? std::sqrt(s / double(to - from)) : 0.0;
}

inline bool report_has(const std::string& text) {
    for (const std::string& l : engine::audio_report())
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// At the end of the program SDL's audio subsystem goes, as the program's
// own exit does, so the leak checker sees only what the engine keeps.
class QuitSdlAudio : public ::testing::Environment {
  public:
    void TearDown() override {
        engine::stop_audio();
        wait_for([] { return !engine::control_alive(); }, std::chrono::seconds(10));
        if (!engine::control_alive() && SDL_WasInit(SDL_INIT_AUDIO))
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
};

inline ::testing::Environment* const g_quit_sdl_audio =
    ::testing::AddGlobalTestEnvironment(new QuitSdlAudio);

} // namespace devices_fx
