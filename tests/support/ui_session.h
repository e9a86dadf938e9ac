// A headless interface session for behaviour tests: a temporary home with a
// music folder of generated WAV tracks, the interface started from a fresh
// Settings record through ui::init, the test clock, and the real engine
// rendering offline (no window, no device). Input goes through the real
// handlers at positions taken from the layout.
//
//   class MyTest : public ui_session::Session {};
//   TEST_F(MyTest, X) { load(0, "a120.wav"); click(centre(ui::L.deck[0].transport[1])); ... }
//
// Main (test) thread only.
#pragma once

#include "support/audio_gen.h"
#include "support/engine_fixture.h"

#include "engine/engine.h"
#include "foundation/settings.h"
#include "tracks/library.h"
#include "tracks/track.h"
#include "ui/ui.h"
#include "ui/ui_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace ui_session {

inline constexpr int kRate = 48000; // offline render rate
inline constexpr int kBlock = 512;

// The process's home: HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME point into one
// temporary folder, whose Music folder is the browser's music folder. The
// tracks: a120.wav (kicks at 120 BPM, first beat 0.25 s, with a quiet 1 kHz
// tone), b125.wav (kicks at 125 BPM, first beat 0.4 s, same tone), 40 s each,
// and a folder "many" of 40 short files.
struct Home {
    audio_gen::TempDir dir{"krvl-ui"};
    std::string home, music, many;

    Home() {
        home = dir.path() + "/home";
        music = home + "/Music";
        many = music + "/many";
        std::filesystem::create_directories(many);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir.path() + "/cache").c_str(), 1);
        ::setenv("KRVL_NO_BROWSER", "1", 1);
        ::unsetenv("SNAP");
        ::unsetenv("SNAP_NAME");
        ::unsetenv("KRVL_SIM_SNAP");
        ::unsetenv("KRVL_SYSCHECK");
        write_track(music + "/a120.wav", 120, 0.25, 40);
        write_track(music + "/b125.wav", 125, 0.4, 40);
        for (int i = 0; i < 40; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/s%02d.wav", i);
            write_track(many + name, 120, 0, 0.3);
        }
    }

    static void write_track(const std::string& path, double bpm, double first, double seconds) {
        const int rate = 44100;
        const int64_t frames = int64_t(seconds * rate);
        std::vector<float> pcm = audio_gen::kicks(rate, frames, 2, bpm, first, 0.8f);
        std::vector<float> tone = audio_gen::sine(rate, frames, 2, 1000, 0.05f);
        for (size_t i = 0; i < pcm.size(); ++i)
            pcm[i] += tone[i];
        if (!audio_gen::write(path, audio_gen::Container::Wav, pcm, 2, rate))
            ADD_FAILURE() << "cannot write " << path;
    }
};

inline Home& home() {
    static Home h;
    return h;
}

// Every piece of interface state back to its start value, as in a new run.
inline void reset_ui() {
    using namespace ui;
    S = nullptr;
    g_dirty = true;
    g_sig.clear();
    g_mix_sig.clear();
    g_mx = -1;
    g_hover = Hit{};
    g_hot_ctl = Ctl::None;
    g_hot_deck = 0;
    g_drag = Drag{};
    g_drag_ctl = Ctl::None;
    g_drag_deck = 0;
    for (int d = 0; d < 2; ++d) {
        g_le[d] = LoopEdit{};
        g_sel_in[d] = g_sel_out[d] = -1;
        g_edit_pad[d] = -1;
        g_pitch_lock[d] = -1;
        g_pending_pos[d] = -1;
        g_bend_until[d] = 0;
        g_meter[d] = MeterState{};
        g_tabs[d].clear();
        g_br[d] = BrowserPane{};
    }
    g_save_due = 0;
    g_pos_saved = 0;
    g_lib_rerequest = 0;
    g_mmeter = MeterState{};
    g_last_frame = 0;
    g_ov = Overlay{};
    g_focus_br = 0;
    frame_tick_reset();
    live_view_reset();
}

inline float cx(const gfx::Rect& r) {
    return r.x + r.w / 2;
}
inline float cy(const gfx::Rect& r) {
    return r.y + r.h / 2;
}

// Per-deck and main output of rendered blocks, interleaved stereo.
struct Capture {
    std::vector<float> main, deck[2];
};

// Mono low band (two one-pole low-passes at 150 Hz) of interleaved stereo,
// as RMS; and the RMS of the signal minus that band.
inline void bands(const std::vector<float>& v, double* low, double* rest) {
    const double a = 1 - std::exp(-2 * engine_fx::kPi * 150.0 / kRate);
    double s1 = 0, s2 = 0, el = 0, er = 0;
    const size_t n = v.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        double x = 0.5 * (v[2 * i] + v[2 * i + 1]);
        s1 += a * (x - s1);
        s2 += a * (s1 - s2);
        el += s2 * s2;
        er += (x - s2) * (x - s2);
    }
    *low = std::sqrt(el / double(std::max<size_t>(n, 1)));
    *rest = std::sqrt(er / double(std::max<size_t>(n, 1)));
}

// Times (s from the capture's start) where the rectified, smoothed signal
// rises through half of its largest value; 0.2 s dead time after each.
inline std::vector<double> onsets(const std::vector<float>& v) {
    const size_t n = v.size() / 2;
    std::vector<double> env(n);
    double e = 0, peak = 0;
    const double a = 1 - std::exp(-1.0 / (0.002 * kRate));
    for (size_t i = 0; i < n; ++i) {
        double x = std::fabs(0.5 * (v[2 * i] + v[2 * i + 1]));
        e += a * (x - e);
        env[i] = e;
        peak = std::max(peak, e);
    }
    std::vector<double> out;
    size_t dead = 0;
    for (size_t i = 1; i < n; ++i) {
        if (i < dead)
            continue;
        if (env[i - 1] < 0.5 * peak && env[i] >= 0.5 * peak) {
            out.push_back(double(i) / kRate);
            dead = i + size_t(0.2 * kRate);
        }
    }
    return out;
}

class Session : public ::testing::Test {
  protected:
    Settings s; // the run's record, as the entry point owns it

    void SetUp() override {
        home();
        engine_fx::reset_engine();
        reset_ui();
        ui::clock::set_test(1'000'000);
        s = fresh();
        start();
    }

    void TearDown() override {
        for (int d = 0; d < 2; ++d)
            engine::eject(d);
        engine_fx::reset_engine();
        reset_ui();
        ui::clock::clear_test();
    }

    // A first-ever record with both panes on the music folder.
    static Settings fresh() {
        Settings t;
        t.demo_seen = true;
        t.dir_a = t.dir_b = home().music;
        return t;
    }

    // ui::init on s, at the design size, with no start-up page left open
    // (the sound-library check depends on the machine).
    void start() {
        ui::init(&s);
        ui::close_overlay();
        ui::W = 1500;
        ui::H = 880;
        ui::layout();
        ui::take_dirty();
    }

    std::string track_path(const std::string& name) const { return home().music + "/" + name; }

    int row_of(int d, const std::string& name) const {
        const auto& e = ui::g_br[d].entries;
        for (size_t i = 0; i < e.size(); ++i)
            if (e[i].name == name)
                return int(i);
        return -1;
    }

    // A point in the middle of row r of pane d (name column).
    void row_point(int d, int r, float* x, float* y) const {
        const gfx::Rect& l = ui::L.deck[d].br_list;
        *x = l.x + 60;
        *y = l.y + (float(r) - ui::g_br[d].scroll) * 24 + 12;
    }

    void press(float x, float y, int button = 1, int mods = 0, int clicks = 1) {
        ui::on_mouse_down(x, y, button, mods, clicks);
    }
    void move(float x, float y, int mods = 0) { ui::on_mouse_move(x, y, mods); }
    void release(float x, float y) { ui::on_mouse_up(x, y, 1); }
    void click(float x, float y, int button = 1, int mods = 0, int clicks = 1) {
        press(x, y, button, mods, clicks);
        release(x, y);
    }
    void click(const gfx::Rect& r, int button = 1, int mods = 0) {
        click(cx(r), cy(r), button, mods);
    }

    // Double-click on a row of a pane (two presses, the second a double).
    void double_click_row(int d, int r) {
        float x, y;
        row_point(d, r, &x, &y);
        click(x, y, 1, 0, 1);
        click(x, y, 1, 0, 2);
    }

    // A frame of ms milliseconds.
    void tick(double ms = 16) {
        ui::clock::advance_ms(ms);
        ui::on_frame();
    }

    // Waits (real time) until deck d's track is ready; false on failure or
    // after 30 s.
    static bool wait_ready(int d) {
        for (int i = 0; i < 6000; ++i) {
            std::shared_ptr<Track> t = engine::track(d);
            if (t && t->state.load() == TrackState::Ready)
                return true;
            if (t && int(t->state.load()) < 0)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Loads a music-folder track into deck d as a drop would, and waits
    // until it is ready.
    bool load(int d, const std::string& name) {
        ui::load_into(d, track_path(name));
        return wait_ready(d);
    }

    // Renders seconds of audio in 512-frame blocks; the interface clock moves
    // with the audio and the frame tick runs after every block.
    void render(double seconds, Capture* cap = nullptr) {
        std::vector<float> m(2 * kBlock), c(2 * kBlock);
        const int blocks = int(std::lround(seconds * kRate / kBlock));
        for (int b = 0; b < blocks; ++b) {
            engine::render_offline(m.data(), c.data(), kBlock, kRate);
            if (cap) {
                cap->main.insert(cap->main.end(), m.begin(), m.end());
                for (int d = 0; d < 2; ++d) {
                    const float* p = engine::last_deck_block(d);
                    cap->deck[d].insert(cap->deck[d].end(), p, p + 2 * kBlock);
                }
            }
            tick(1000.0 * kBlock / kRate);
        }
    }
};

} // namespace ui_session
