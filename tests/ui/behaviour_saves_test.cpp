// When the interface saves: a knob turned for 3 s is saved about every
// 800 ms (not every frame) and its last value reaches the file; play
// positions are copied every 5 s while a deck plays and once when it stops;
// discrete choices are saved at once, with no frame tick needed; the meters'
// time step, hold and clip light; the frame tick's repaint signature.
#include "support/ui_session.h"

#include "foundation/settings.h"

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace ui_session;
using ui::Ctl;
using ui::L;

// Polls the settings file (real time, up to 3 s) until pred holds for it.
bool file_shows(const std::function<bool(const Settings&)>& pred) {
    for (int i = 0; i < 300; ++i) {
        if (pred(settings::load()))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class Saves : public Session {
  protected:
    // One frame; true when it carried out a delayed save.
    bool frame_saves(double ms) {
        const uint64_t due = ui::g_save_due;
        tick(ms);
        return due != 0 && due <= ui::clock::now_ms() && ui::g_save_due != due;
    }
};

TEST_F(Saves, KnobTurnedForThreeSecondsSavesAboutEvery800ms) {
    tick(); // the first tick only records the mixer text
    ui::set_knob(Ctl::Trim, 0, 0);
    tick();
    tick(900); // that change's save
    ASSERT_EQ(ui::g_save_due, 0u);
    const gfx::Rect& r = L.strip[0].trim;
    press(cx(r), cy(r));
    std::vector<uint64_t> saves;
    const uint64_t t0 = ui::clock::now_ms();
    // 180 frames of 1/60 s, one unit up each: the knob goes 0 -> 1 in 3 s.
    for (int f = 1; f <= 180; ++f) {
        move(cx(r), cy(r) - float(f));
        if (frame_saves(1000.0 / 60))
            saves.push_back(ui::clock::now_ms() - t0);
    }
    release(cx(r), cy(r) - 180);
    for (int f = 0; f < 60; ++f)
        if (frame_saves(1000.0 / 60))
            saves.push_back(ui::clock::now_ms() - t0);
    ASSERT_EQ(saves.size(), 4u) << "three while turning, one after the last change";
    for (size_t i = 0; i < saves.size(); ++i) {
        const uint64_t prev = i ? saves[i - 1] : 0;
        EXPECT_GE(saves[i] - prev, 800u) << i;
        EXPECT_LE(saves[i] - prev, 850u) << i;
    }
    EXPECT_FLOAT_EQ(s.trim[0], 1.0f);
    EXPECT_TRUE(file_shows([](const Settings& f) { return f.trim[0] == 1.0f; }));
}

TEST_F(Saves, PositionsEveryFiveSecondsWhilePlayingAndOnceAtTheStop) {
    ASSERT_TRUE(load(0, "a120.wav"));
    render(0.1);
    engine::play(0, true);
    std::vector<uint64_t> copies;
    uint64_t last = ui::g_pos_saved;
    for (int i = 0; i < 12 * kRate / kBlock; ++i) {
        render(double(kBlock) / kRate);
        if (ui::g_pos_saved != last) {
            last = ui::g_pos_saved;
            copies.push_back(last);
            EXPECT_NEAR(s.pos_a, engine::position(0), 0.03);
        }
    }
    ASSERT_GE(copies.size(), 3u);
    for (size_t i = 1; i < copies.size(); ++i) {
        EXPECT_GT(copies[i] - copies[i - 1], 5000u);
        EXPECT_LT(copies[i] - copies[i - 1], 5020u);
    }
    EXPECT_GT(s.pos_a, 9.9);
    // The stop copies at once, whatever the 5 s timer says.
    click(L.deck[0].transport[1]);
    ASSERT_FALSE(engine::playing(0));
    // No block has run since the stop, so the position still runs on with the
    // wall clock: the copy lies between the readings before and after it.
    const double before = engine::position(0);
    tick();
    const double after = engine::position(0);
    EXPECT_GE(s.pos_a, before);
    EXPECT_LE(s.pos_a, after);
    EXPECT_EQ(ui::g_pos_saved, ui::clock::now_ms());
    const double stopped_at = s.pos_a;
    tick(300);
    EXPECT_TRUE(
        file_shows([&](const Settings& f) { return std::fabs(f.pos_a - stopped_at) < 0.001; }));
}

TEST_F(Saves, DiscreteChoicesAreSavedAtOnce) {
    struct Case {
        const char* what;
        const gfx::Rect* rect;
        std::function<bool(const Settings&)> changed;
    };
    const Settings before = s;
    const std::vector<Case> cases = {
        {"auto gain", &L.auto_gain,
         [&](const Settings& f) { return f.auto_gain != before.auto_gain; }},
        {"curve (at the release)", &L.curve,
         [&](const Settings& f) { return f.xcurve != before.xcurve; }},
        {"lamp", nullptr, [&](const Settings& f) { return f.lamp[1] != before.lamp[1]; }},
        {"sort column", &L.deck[1].br_columns,
         [&](const Settings& f) { return f.sort[1] != before.sort[1]; }},
        {"pitch range (at the release)", &L.deck[0].pitch_range,
         [&](const Settings& f) { return f.pitch_a != before.pitch_a; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rect) {
            // The sort header's last column (rating) is at its right end.
            const gfx::Rect& r = *c.rect;
            click(c.rect == &L.deck[1].br_columns ? r.x + r.w - 20 : cx(r), cy(r));
        } else {
            // The lamp: the lower-left corner of deck B's platter box.
            const gfx::Rect& p = L.deck[1].platter;
            const float rr = std::max(4.0f, 0.07f * L.deck[1].platter_r);
            click(p.x + rr + 2, p.y + p.h - rr - 2);
        }
        EXPECT_TRUE(c.changed(s));
        EXPECT_TRUE(file_shows(c.changed)) << "without any frame tick";
    }
}

TEST_F(Saves, MetersUseACappedTimeStepAndHoldPeaks) {
    ui::g_mmeter.level_l = ui::g_mmeter.hold_l = 1.0f;
    ui::g_mmeter.level_r = ui::g_mmeter.hold_r = 1.0f;
    ui::g_mmeter.hold_t = ui::clock::now_ms();
    ui::on_frame(); // the first tick steps 0.016 s: 0.32 dB
    EXPECT_NEAR(engine_fx::db(ui::g_mmeter.level_l), -0.32, 1e-3);
    EXPECT_FLOAT_EQ(ui::g_mmeter.hold_l, 1.0f);
    tick(2000); // a stall decays only by the capped 0.1 s: 2 dB
    EXPECT_NEAR(engine_fx::db(ui::g_mmeter.level_l), -2.32, 1e-3);
    EXPECT_FLOAT_EQ(ui::g_mmeter.hold_l, ui::g_mmeter.level_l) << "hold older than 1 s follows";
}

// The channel meter's clip light is the one full-red fill in the meter's
// column while the level is silent (every segment is dimmed then).
bool clip_light_on(int d) {
    const ui::LiveView v = ui::live_view();
    const gfx::Rect& m = L.strip[d].meter;
    for (const ui::Fill& f : v.fills)
        if (f.colour == theme::kSignalRed && std::fabs(f.rect.x - m.x) <= 1 &&
            f.rect.y >= m.y - 10 && f.rect.y + f.rect.h <= m.y + m.h + 1)
            return true;
    return false;
}

TEST_F(Saves, OneClippedReadingKeepsTheClipLightOnFor1500ms) {
    for (int d = 0; d < 2; ++d) {
        SCOPED_TRACE(d);
        tick(2000); // whatever an earlier reading lit is over
        ASSERT_FALSE(clip_light_on(d));
        // One block went past full scale: the engine flags it once.
        engine::g_deck[d].clip.store(true);
        tick();
        const uint64_t t0 = ui::clock::now_ms();
        EXPECT_TRUE(clip_light_on(d));
        EXPECT_FALSE(clip_light_on(1 - d)) << "only that deck's meter";
        tick(1400);
        EXPECT_TRUE(clip_light_on(d)) << "still on 1400 ms later";
        tick(99);
        EXPECT_TRUE(clip_light_on(d)) << "still on 1499 ms later";
        tick(1);
        ASSERT_EQ(ui::clock::now_ms() - t0, 1500u);
        EXPECT_FALSE(clip_light_on(d)) << "off once 1500 ms have passed";
        tick(500);
        EXPECT_FALSE(clip_light_on(d));
    }
}

TEST_F(Saves, SignatureRepaintsForEngineChangesWithoutInput) {
    tick();
    ui::take_dirty();
    tick();
    EXPECT_FALSE(ui::take_dirty());
    engine::set_tempo(1, 0.03); // as sync or the engine would, with no input event
    tick();
    EXPECT_TRUE(ui::take_dirty());
    tick();
    EXPECT_FALSE(ui::take_dirty());

    // With KRVL_FRAME_DEBUG, one line per tick whose signature changed.
    ::setenv("KRVL_FRAME_DEBUG", "1", 1);
    testing::internal::CaptureStderr();
    engine::set_tempo(1, 0.05);
    tick();
    tick();
    const std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("KRVL_FRAME_DEBUG");
    EXPECT_EQ(err, "dirty sig\n");

    ui::load_into(0, track_path("a120.wav"));
    ui::take_dirty();
    ASSERT_TRUE(wait_ready(0));
    tick();
    EXPECT_TRUE(ui::take_dirty()) << "the track became ready";
}

} // namespace
