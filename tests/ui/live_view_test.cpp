// The live view builder: display-position smoothing (whole refresh periods,
// the measured time when less than one has passed, snaps on jump, stop,
// scratch, a large error and a new load at the same address), the jump
// counter read before the position, platter sprites and the tonearm, the
// deck's texts, warnings and frame, an empty deck and a zero-size window.
#include "support/live_fixture.h"

#include "ui/i18n.h"

#include <atomic>
#include <cmath>
#include <thread>

namespace {

using live_fx::find_run;
using live_fx::find_sprite;
using live_fx::level_track;
using live_fx::publish;
using live_fx::set_playing;

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kRed = 0xFFFF4D4D;

class LiveView : public live_fx::LiveTest {
  protected:
    // A 100 s track on deck 0, playing at speed 1 from pos (first frame shown).
    void play_from(double pos, double seconds = 100, double bpm = 0) {
        engine::install_track(0, level_track(seconds, bpm, 0, 10, 10));
        set_playing(0, true);
        publish(0, pos, 1.0);
        frame();
        ASSERT_DOUBLE_EQ(ui::g_disp_pos[0], pos);
    }
};

TEST_F(LiveView, PlayingAdvancesWholeRefreshPeriodsPerFrame) {
    play_from(10);
    double shown = 10;
    struct Step {
        double ms;
        int periods;
    };
    // Frame intervals around whole periods of 16.67 ms, jitter included.
    for (const Step& s : {Step{16.7, 1}, Step{33.3, 2}, Step{17.4, 1}, Step{50.1, 3}, Step{15.2, 1},
                          Step{16.6, 1}}) {
        const double want = shown + s.periods * kPeriod;
        publish(0, want, 1.0); // the engine agrees, so the error filter stays at 0
        frame(s.ms);
        EXPECT_NEAR(ui::g_disp_pos[0] - shown, s.periods * kPeriod, 1e-12) << s.ms << " ms";
        shown = ui::g_disp_pos[0];
    }
    // The engine a little ahead: pulled by 1 % of the filtered error.
    publish(0, shown + kPeriod + 0.010, 1.0);
    frame();
    EXPECT_NEAR(ui::g_disp_pos[0], shown + kPeriod + 0.01 * 0.03 * 0.010, 1e-9);
    EXPECT_NEAR(ui::g_disp_errf[0], 0.03 * 0.010, 1e-9);
}

TEST_F(LiveView, LessThanAPeriodAdvancesByTheMeasuredTime) {
    // A present that does not wait: frames 4 or 10 ms apart must not each add
    // a whole 16.7 ms period (the display would run ahead and snap back).
    play_from(10);
    double shown = 10;
    for (double ms : {4.0, 4.0, 10.0, 10.0, 14.0}) {
        publish(0, shown + ms / 1000, 1.0);
        frame(ms);
        EXPECT_NEAR(ui::g_disp_pos[0] - shown, ms / 1000, 2e-6) << ms;
        EXPECT_NEAR(ui::g_disp_errf[0], 0, 1e-7);
        shown = ui::g_disp_pos[0];
    }
    // Without a known refresh rate, the measured time as well.
    ui::set_refresh_rate(0);
    publish(0, shown + 0.023, 1.0);
    frame(23);
    EXPECT_NEAR(ui::g_disp_pos[0] - shown, 0.023, 2e-6);
}

TEST_F(LiveView, SnapsToTheEngineOnJumpStopScratchAndLargeError) {
    play_from(10);
    engine::Deck& k = engine::g_deck[0];
    auto shows = [&](double pos, double speed) {
        publish(0, pos, speed);
        frame();
        return ui::g_disp_pos[0];
    };
    // A seek: the jump counter moves, the new position shows at once. The
    // seek is short (1 s: a filtered error of 0.03 s, far below the 0.25 s
    // that would snap anyway), so only the jump counter explains the snap.
    k.jumps.fetch_add(1);
    EXPECT_DOUBLE_EQ(shows(11, 1), 11);
    EXPECT_NEAR(shows(11 + kPeriod, 1), 11 + kPeriod, 1e-12); // predicted again
    // The same 1 s difference without a jump is only smoothed.
    EXPECT_NEAR(shows(12 + 2 * kPeriod, 1), 11 + 2 * kPeriod + 0.01 * 0.03 * 1, 1e-9);
    // Stopped: exactly the engine's position, every frame.
    set_playing(0, false);
    EXPECT_DOUBLE_EQ(shows(42.5, 0), 42.5);
    EXPECT_DOUBLE_EQ(shows(42.5, 0), 42.5);
    // Scratching, forwards or backwards, playing or not.
    k.scratching.store(true);
    EXPECT_DOUBLE_EQ(shows(41, 2.5), 41);
    set_playing(0, true);
    EXPECT_DOUBLE_EQ(shows(40.2, -3), 40.2);
    EXPECT_DOUBLE_EQ(ui::g_disp_errf[0], 0);
    // Playing again: an engine 10 s away drives the filtered error past
    // 0.25 s at once (0.03 x 10) and the display snaps to it.
    k.scratching.store(false);
    EXPECT_DOUBLE_EQ(shows(40.2 + kPeriod + 10, 1), 40.2 + kPeriod + 10);
    EXPECT_DOUBLE_EQ(ui::g_disp_errf[0], 0);
    // A 5 s error is filtered, not snapped: 0.03 x 5 = 0.15.
    const double shown = ui::g_disp_pos[0];
    EXPECT_NEAR(shows(shown + kPeriod + 5, 1), shown + kPeriod + 0.01 * 0.15, 1e-9);
}

TEST_F(LiveView, ANewLoadAtTheOldAddressIsANewTrack) {
    const std::shared_ptr<Track> t = level_track(100, 0, 0, 10, 10);
    engine::install_track(0, t);
    set_playing(0, true);
    publish(0, 20, 1.0);
    frame();
    publish(0, 20 + kPeriod, 1.0);
    frame();
    EXPECT_NEAR(ui::display_position(0), 20 + kPeriod, 1e-12);

    // The same object loaded again (as a new Track can be allocated where a
    // freed one lived): a new load generation, so the display snaps.
    engine::install_track(0, t);
    set_playing(0, true);
    publish(0, 3.0, 1.0);
    EXPECT_DOUBLE_EQ(ui::display_position(0), 3.0); // not the old track's position
    frame();
    EXPECT_DOUBLE_EQ(ui::g_disp_pos[0], 3.0);
    EXPECT_EQ(ui::g_disp_gen[0], engine::load_generation(0));

    engine::eject(0);
    EXPECT_EQ(engine::load_generation(0), 0u);
}

TEST_F(LiveView, ThePositionIsNeverOlderThanTheJumpCountItIsStoredWith) {
    // A writer publishes like the audio thread: segment j starts at position
    // j and is announced by jump count j after that position; before it the
    // position holds j - 0.5 (the end of segment j - 1). A frame that paired
    // count j with a position read before that jump would store j - 0.5.
    engine::install_track(0, level_track(1e7, 0, 0, 10, 10));
    engine::g_deck[0].jumps.store(0);
    publish(0, 0, 0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        engine::Deck& k = engine::g_deck[0];
        for (int j = 1; j < 9000000 && !stop.load(std::memory_order_relaxed); ++j) {
            k.position.store(j - 0.5);
            k.position.store(double(j));
            k.jumps.store(j);
        }
    });
    int bad = 0;
    for (int i = 0; i < 3000 && bad == 0; ++i) {
        frame();
        if (ui::g_disp_pos[0] < ui::g_disp_jumps[0])
            ++bad;
    }
    stop.store(true);
    writer.join();
    EXPECT_EQ(bad, 0) << "count " << ui::g_disp_jumps[0] << " with position " << ui::g_disp_pos[0];
}

// The stylus end of the tonearm sprite: pivot at the box centre, arm length
// box / 2.24, pointing at the sprite's angle.
double stylus_radius(const ui::Sprite& arm) {
    const double px = arm.x + arm.w / 2.0, py = arm.y + arm.h / 2.0;
    const double a = arm.w / 2.24, th = arm.angle * kPi / 180;
    const ui::DeckLayout& k = ui::L.deck[0];
    return std::hypot(px + a * std::cos(th) - k.platter_cx, py + a * std::sin(th) - k.platter_cy);
}

TEST_F(LiveView, TonearmAtTheStartTheEndAndAtRest) {
    const ui::DeckLayout& k = ui::L.deck[0];
    const double R = k.platter_hit;
    struct Case {
        const char* what;
        double seconds, pos;
        bool playing;
        double angle; // degrees; the rest angle atan2(0.98, 0.18)
        double stylus;
    };
    const Case cases[] = {
        {"start, playing", 100, 0, true, 92.336, 0.93 * R},
        {"near the end", 100, 99.7, true, -1, (0.93 - 0.5 * 0.997) * R},
        {"last 0.25 s", 100, 99.8, true, 79.592, -1},
        {"paused at the start", 100, 0, false, 79.592, -1},
        {"paused mid-track", 100, 50, false, -1, (0.93 - 0.25) * R},
        {"short track, progress = position", 0.5, 0.4, true, -1, (0.93 - 0.2) * R},
        {"short track, paused at 0.2 s", 0.5, 0.2, false, 79.592, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ui::live_view_reset(); // the first frame sets the angle without smoothing
        engine::install_track(0, level_track(c.seconds, 0, 0, 10, 10));
        set_playing(0, c.playing);
        publish(0, c.pos, c.playing ? 1.0 : 0.0);
        const ui::LiveView& v = frame();
        const ui::Sprite* arm = find_sprite(v, ui::SpriteKind::Tonearm);
        ASSERT_NE(arm, nullptr);
        EXPECT_EQ(arm->deck, 0u);
        EXPECT_NEAR(arm->x + arm->w / 2, k.platter_cx + 0.86f * k.platter_r, 1e-3);
        EXPECT_NEAR(arm->y + arm->h / 2, k.platter_cy - 0.86f * k.platter_r, 1e-3);
        EXPECT_NEAR(arm->w, 2.24 * 1.04 * k.platter_r, 1e-3);
        if (c.angle >= 0) {
            EXPECT_NEAR(arm->angle, c.angle, 0.01);
        }
        if (c.stylus >= 0) {
            EXPECT_NEAR(stylus_radius(*arm), c.stylus, 1e-3);
        }
    }

    // Then it follows its target at 12 % per frame: from rest onto the record.
    ui::live_view_reset();
    engine::install_track(0, level_track(100, 0, 0, 10, 10));
    publish(0, 0, 0);
    const float rest = find_sprite(frame(), ui::SpriteKind::Tonearm)->angle;
    set_playing(0, true);
    publish(0, 0, 1.0);
    const float next = find_sprite(frame(), ui::SpriteKind::Tonearm)->angle;
    EXPECT_NEAR(next, rest + (92.336 - rest) * 0.12, 0.01);
}

TEST_F(LiveView, NoPlatterSpritesWithoutAPlatterRadius) {
    engine::install_track(0, level_track(100, 120, 0, 10, 10));
    set_playing(0, true);
    publish(0, 10, 1.0);
    for (float r : {0.0f, std::nanf(""), INFINITY, -5.0f}) {
        SCOPED_TRACE(r);
        ui::L.deck[0].platter_r = r;
        const ui::LiveView& v = frame();
        ASSERT_TRUE(engine::on_air(0));
        for (const ui::Sprite& s : v.sprites) {
            EXPECT_EQ(s.deck, 0u);
            EXPECT_NE(s.kind, ui::SpriteKind::Platter);
            EXPECT_NE(s.kind, ui::SpriteKind::Ring);
            EXPECT_NE(s.kind, ui::SpriteKind::Tonearm);
            EXPECT_TRUE(std::isfinite(s.angle) && std::isfinite(s.x) && std::isfinite(s.w));
        }
        EXPECT_FALSE(v.fills.empty()); // the rest of the deck still there
    }
    layout_at(1500, 880, 1);
    const ui::LiveView& v = frame();
    EXPECT_EQ(live_fx::count_sprites(v, ui::SpriteKind::Platter), 1);
    EXPECT_EQ(live_fx::count_sprites(v, ui::SpriteKind::Tonearm), 1);
    EXPECT_EQ(live_fx::count_sprites(v, ui::SpriteKind::Ring), 1);
}

TEST_F(LiveView, PlatterGlowAndRing) {
    play_from(10.3);
    const ui::LiveView& v = ui::live_view();
    const ui::DeckLayout& k = ui::L.deck[0];
    // Platter, glow, tonearm, ring in this order for the deck.
    ASSERT_EQ(v.sprites.size(), 4u);
    EXPECT_EQ(v.sprites[0].kind, ui::SpriteKind::Platter);
    EXPECT_EQ(v.sprites[1].kind, ui::SpriteKind::Glow);
    EXPECT_EQ(v.sprites[2].kind, ui::SpriteKind::Tonearm);
    EXPECT_EQ(v.sprites[3].kind, ui::SpriteKind::Ring);
    const ui::Sprite& p = v.sprites[0];
    EXPECT_NEAR(p.angle, std::fmod(10.3 * 200, 360), 1e-3); // 200 degrees per second
    EXPECT_NEAR(p.x, k.platter_cx - k.platter_hit, 1e-3);
    EXPECT_NEAR(p.w, 2 * k.platter_hit, 1e-3);
    // The lamp fades in by a tenth of the way per frame (two frames so far).
    EXPECT_EQ(v.sprites[1].alpha, static_cast<uint8_t>(0.19f * 255));
    EXPECT_FLOAT_EQ(v.sprites[1].x, k.platter.x);
    EXPECT_FLOAT_EQ(v.sprites[1].w, k.platter.w);
    const double t = double(ui::clock::now_ms()) / 1000;
    const float A = 0.3f + 0.22f * float(std::sin(2.2 * t));
    EXPECT_EQ(v.sprites[3].alpha, static_cast<uint8_t>(A * 255));

    settings_.lamp[0] = false;
    for (int i = 0; i < 60; ++i)
        frame();
    EXPECT_EQ(live_fx::count_sprites(ui::live_view(), ui::SpriteKind::Glow), 0);
}

TEST_F(LiveView, DeckTexts) {
    struct Case {
        const char* what;
        double seconds, pos, bpm, tempo;
        TrackState state;
        std::vector<std::string> texts; // present, in this order among the deck's runs
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"elapsed",
         80,
         75.25,
         120,
         0,
         TrackState::Ready,
         {"1:15.2", "-0:04.7", "120.0 BPM", "+0.00%"},
         {}},
        {"the end",
         60,
         60,
         0,
         -0.0325,
         TrackState::Ready,
         {"1:00.0", "-0:00.0", "---.- BPM",
          "\xE2\x88\x92"
          "3.25%"},
         {}},
        {"long",
         4000,
         3725.05,
         128,
         0.0412,
         TrackState::Ready,
         {"62:05.0", "-4:34.9", "133.3 BPM", "+4.12%"},
         {}},
        {"analysing",
         60,
         1,
         0,
         0,
         TrackState::Analysing,
         {"0:01.0", "-0:59.0", "+0.00%"},
         {"---.- BPM"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine::install_track(0, level_track(c.seconds, c.bpm, 0, 10, 10, nullptr, c.state));
        engine::set_tempo(0, c.tempo);
        publish(0, c.pos, 0);
        const ui::LiveView& v = frame();
        const std::vector<std::string> all = live_fx::all_texts(v);
        size_t at = 0;
        for (const std::string& want : c.texts) {
            auto it = std::find(all.begin() + long(at), all.end(), want);
            ASSERT_NE(it, all.end()) << want << " missing";
            at = size_t(it - all.begin()) + 1;
        }
        for (const std::string& no : c.absent)
            EXPECT_EQ(find_run(v, no), nullptr) << no;
    }

    // Placement and colours: times right-aligned, BPM in the deck colour, the
    // tempo in the deck colour under sync.
    engine::install_track(0, level_track(80, 120, 0, 10, 10));
    engine::set_tempo(0, 0);
    engine::set_sync(0, true);
    publish(0, 75.25, 0);
    const ui::LiveView& v = frame();
    const ui::DeckLayout& k = ui::L.deck[0];
    const ui::TextRun* el = find_run(v, "1:15.2");
    ASSERT_NE(el, nullptr);
    EXPECT_FLOAT_EQ(el->x + el->xs.back() + el->advances.back(), k.times.x + k.times.w - 90);
    EXPECT_FLOAT_EQ(el->size, 15);
    EXPECT_EQ(el->colour, theme::colors()[theme::Slot::TextStrong]);
    const ui::TextRun* rem = find_run(v, "-0:04.7");
    ASSERT_NE(rem, nullptr);
    EXPECT_FLOAT_EQ(rem->x + rem->xs.back() + rem->advances.back(), k.times.x + k.times.w);
    EXPECT_EQ(rem->colour, theme::colors()[theme::Slot::TextDim]);
    const ui::TextRun* bpm = find_run(v, "120.0 BPM");
    ASSERT_NE(bpm, nullptr);
    EXPECT_FLOAT_EQ(bpm->x, k.bpm.x);
    EXPECT_EQ(bpm->colour, ui::kDeckCol[0]);
    const ui::TextRun* tempo = find_run(v, "+0.00%");
    ASSERT_NE(tempo, nullptr);
    EXPECT_EQ(tempo->colour, ui::kDeckCol[0]);
    EXPECT_FLOAT_EQ(tempo->size, 11.5f);
}

TEST_F(LiveView, EndWarningOnAirBadgeAndBeatFrame) {
    // 30 s left of 100 with a 60 s warning: k = 0.5, peak alpha 0.12; the
    // clock at t = 1000.5 s is at the top of a 3 s pulse.
    ui::clock::set_test(1000500 - 17);
    engine::install_track(0, level_track(100, 120, 0, 10, 10));
    set_playing(0, true);
    publish(0, 70.1, 1.0); // 0.2 beats in: first half of the beat
    const ui::LiveView& v = frame(17);
    const ui::DeckLayout& k = ui::L.deck[0];
    auto find_fill = [&](const gfx::Rect& r, uint32_t colour) {
        for (const ui::Fill& f : v.fills)
            if (f.rect.x == r.x && f.rect.y == r.y && f.rect.w == r.w && f.rect.h == r.h &&
                f.colour == colour)
                return true;
        return false;
    };
    EXPECT_TRUE(find_fill(k.body, theme::with_alpha(kRed, 0.12f)));
    EXPECT_TRUE(find_fill(k.wave, theme::with_alpha(kRed, 0.06f)));
    EXPECT_TRUE(find_fill(k.cue_badge, kRed));
    const ui::TextRun* on_air = find_run(v, i18n::T("deck.on_air"));
    ASSERT_NE(on_air, nullptr);
    EXPECT_EQ(on_air->colour, 0xFFFFFFFFu);
    const uint32_t bright = theme::with_alpha(ui::kDeckCol[0], 0.95f);
    EXPECT_TRUE(find_fill({k.body.x, k.body.y, k.body.w, 3}, bright));
    EXPECT_TRUE(find_fill({k.body.x + k.body.w - 3, k.body.y, 3, k.body.h}, bright));

    // Second half of the beat: badge and frame dim, label pink.
    engine::g_deck[0].jumps.fetch_add(1);
    publish(0, 70.4, 1.0);
    const ui::LiveView& v2 = frame();
    bool dim_badge = false, dim_frame = false;
    for (const ui::Fill& f : v2.fills) {
        dim_badge |= f.rect.x == k.cue_badge.x && f.colour == theme::with_alpha(kRed, 0.28f);
        dim_frame |= f.rect.h == 3 && f.colour == theme::with_alpha(ui::kDeckCol[0], 0.25f);
    }
    EXPECT_TRUE(dim_badge);
    EXPECT_TRUE(dim_frame);
    EXPECT_EQ(find_run(v2, i18n::T("deck.on_air"))->colour, 0xFFFFB0B0u);

    // Without a tempo the frame keeps 0.55; nothing of it when stopped.
    engine::track(0)->bpm.store(0);
    const ui::LiveView& v3 = frame();
    bool mid_frame = false;
    for (const ui::Fill& f : v3.fills)
        mid_frame |= f.rect.h == 3 && f.colour == theme::with_alpha(ui::kDeckCol[0], 0.55f);
    EXPECT_TRUE(mid_frame);
}

TEST_F(LiveView, EmptyDecksStillShowMetersTextsAndPhaseMeter) {
    const ui::LiveView& v = frame();
    EXPECT_TRUE(v.waves.empty());
    EXPECT_TRUE(v.bars.empty());
    EXPECT_TRUE(v.sprites.empty());
    EXPECT_TRUE(v.lines.empty());
    // Tempo of both decks, then title, master read-out and the SYNC label.
    const std::vector<std::string> texts = live_fx::all_texts(v);
    const std::vector<std::string> want = {"+0.00%", "+0.00%", "Korvelin", "--.- dB", "SYNC"};
    EXPECT_EQ(texts, want);
    // Both strip meters, the phase meter's lamps (faint without a tempo), bar
    // and tick, and both master columns.
    auto fills_at = [&](float x, uint32_t colour) {
        size_t n = 0;
        for (const ui::Fill& f : v.fills)
            n += f.rect.x == x && f.colour == colour;
        return n;
    };
    const uint32_t dim_green = theme::with_alpha(0xFF3DDC84, 0.1f);
    const gfx::Rect& mm = ui::L.master_meter;
    EXPECT_GE(fills_at(std::round(ui::L.strip[0].meter.x), dim_green), 8u);
    EXPECT_GE(fills_at(std::round(ui::L.strip[1].meter.x), dim_green), 8u);
    EXPECT_GE(fills_at(std::round(mm.x), dim_green), 8u);
    EXPECT_GE(fills_at(std::round(mm.x + mm.w / 2 + 2), dim_green), 8u);
    const float cxm = ui::L.centre.x + ui::L.centre.w / 2;
    EXPECT_EQ(fills_at(cxm - 22, theme::with_alpha(ui::kDeckCol[0], 0.07f)), 1u);
    EXPECT_EQ(fills_at(cxm + 6, theme::with_alpha(ui::kDeckCol[1], 0.07f)), 1u);
    EXPECT_EQ(fills_at(cxm - 1, 0x90FFFFFF), 1u);
}

TEST_F(LiveView, ZeroWidthWindowGivesAnEmptyRecord) {
    play_from(10, 100, 120);
    ui::W = 0;
    const ui::LiveView& v = ui::live_view();
    EXPECT_TRUE(v.waves.empty());
    EXPECT_TRUE(v.bars.empty());
    EXPECT_TRUE(v.fills.empty());
    EXPECT_TRUE(v.sprites.empty());
    EXPECT_TRUE(v.lines.empty());
    EXPECT_TRUE(v.texts.empty());
    ui::W = -3;
    EXPECT_TRUE(ui::live_view().texts.empty());
}

} // namespace
