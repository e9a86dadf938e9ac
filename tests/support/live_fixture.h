// Live-view test helpers: a laid-out 1500 x 880 interface with a Settings
// record, the test clock, a fresh engine, tracks installed without a device,
// and a way to publish a deck's position as the audio thread would (with a
// time stamp in the future, so engine::position returns it unextrapolated).
// Main (test) thread only, except where a test starts its own writer.
#pragma once

#include "support/engine_fixture.h"
#include "ui/gfx.h"
#include "ui/ui_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// Fontconfig's process-wide caches are never freed; not ours to find.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace live_fx {

// A track of the given length (no PCM needed: the live view never reads
// it) with level arrays of `bins` entries, `filled` of them counted as
// written, each byte from level(bin).
inline std::shared_ptr<Track> level_track(double seconds, double bpm, double first_beat,
                                          int64_t bins, int64_t filled,
                                          uint8_t (*level)(int64_t) = nullptr,
                                          TrackState state = TrackState::Ready) {
    auto t = std::make_shared<Track>();
    t->path = "/music/level.wav";
    t->title = "level";
    t->rate.store(44100);
    t->frames.store(static_cast<int64_t>(seconds * 44100));
    t->bin_frames.store(100);
    t->peaks.allocate(size_t(bins));
    t->lows.allocate(size_t(bins));
    t->mids.allocate(size_t(bins));
    t->highs.allocate(size_t(bins));
    for (int64_t i = 0; i < bins; ++i) {
        const uint8_t v = level ? level(i) : 0;
        t->peaks.store(size_t(i), v);
        t->lows.store(size_t(i), v);
        t->mids.store(size_t(i), v);
        t->highs.store(size_t(i), v);
    }
    t->bins_filled.store(filled, std::memory_order_release);
    t->bpm.store(bpm);
    t->first_beat.store(first_beat);
    t->state.store(state);
    return t;
}

// The block record the audio thread publishes: position, speed and a stamp
// in the future (engine::position then adds nothing).
inline void publish(int d, double pos, double speed) {
    engine::Deck& k = engine::g_deck[d];
    k.seek_to.store(-1.0);
    k.position.store(pos);
    k.speed.store(speed);
    k.stamp_ns.store(std::numeric_limits<int64_t>::max() / 2);
}

inline void set_playing(int d, bool on) {
    engine::g_deck[d].playing.store(on);
}

// A run's glyphs joined back into its text.
inline std::string text_of(const ui::TextRun& r) {
    std::string s;
    for (const std::string& g : r.glyphs)
        s += g;
    return s;
}

// The first run whose text is exactly text; null when none.
inline const ui::TextRun* find_run(const ui::LiveView& v, const std::string& text) {
    for (const ui::TextRun& r : v.texts)
        if (text_of(r) == text)
            return &r;
    return nullptr;
}

inline std::vector<std::string> all_texts(const ui::LiveView& v) {
    std::vector<std::string> out;
    for (const ui::TextRun& r : v.texts)
        out.push_back(text_of(r));
    return out;
}

inline int count_sprites(const ui::LiveView& v, int kind) {
    int n = 0;
    for (const ui::Sprite& s : v.sprites)
        n += s.kind == kind;
    return n;
}

inline const ui::Sprite* find_sprite(const ui::LiveView& v, int kind, size_t nth = 0) {
    for (const ui::Sprite& s : v.sprites)
        if (s.kind == kind && nth-- == 0)
            return &s;
    return nullptr;
}

class LiveTest : public engine_fx::EngineTest {
  protected:
    static constexpr double kPeriod = 1.0 / 60;

    void SetUp() override {
        engine_fx::EngineTest::SetUp();
        ASSERT_TRUE(gfx::init(nullptr));
        theme::set_dark(true);
        ui::S = &settings_;
        ui::clock::set_test(1000000);
        ui::set_refresh_rate(60);
        layout_at(1500, 880, 1);
        for (int d = 0; d < 2; ++d) {
            ui::g_le[d] = ui::LoopEdit{};
            ui::g_sel_in[d] = ui::g_sel_out[d] = -1;
            ui::g_edit_pad[d] = -1;
            ui::g_meter[d] = ui::MeterState{};
            ui::g_tabs[d].clear();
        }
        ui::g_mmeter = ui::MeterState{};
        ui::live_view_reset();
    }

    void TearDown() override {
        ui::live_view_reset();
        ui::clock::clear_test();
        ui::set_refresh_rate(0);
        ui::set_pixel_scale(1);
        ui::S = nullptr;
        engine_fx::EngineTest::TearDown();
    }

    void layout_at(float w, float h, float pk) {
        ui::W = w;
        ui::H = h;
        ui::set_pixel_scale(pk);
        ui::layout();
    }

    // One frame after ms of test time.
    const ui::LiveView& frame(double ms = 1000.0 / 60) {
        ui::clock::advance_ms(ms);
        return ui::live_view();
    }

    Settings settings_;
};

} // namespace live_fx
