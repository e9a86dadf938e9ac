// The waveform view inside the live view: the worked geometry at 1500 x 880,
// the beat grid's 400-beat limit, bars only below the filled bins, band
// heights at two pixel scales, spans, markers and tabs, the loop-edit
// playhead, the overview strip and the loading bar, also for a file that
// decodes shorter than its header says.
#include "support/audio_gen.h"
#include "support/live_fixture.h"

#include <cmath>

namespace {

using live_fx::level_track;
using live_fx::publish;
using ui::Fill;
using ui::WaveLayer;

uint8_t full(int64_t) {
    return 255;
}

class Waveform : public live_fx::LiveTest {
  protected:
    // A 20 s track of 120 BPM, first beat 0.1 s, shown standing at pos.
    const WaveLayer& standing(double pos, uint8_t (*level)(int64_t) = nullptr, double bpm = 120) {
        engine::install_track(0, level_track(20, bpm, 0.1, 20 * 441 + 2, 20 * 441, level));
        publish(0, pos, 0);
        const ui::LiveView& v = frame();
        EXPECT_EQ(v.waves.size(), 1u);
        return v.waves.at(0);
    }
};

TEST_F(Waveform, WorkedCaseGridBarLinesAndLayerFrame) {
    // 8 s across 666 columns, position 10 s: F = 6 s, first column 499, the
    // layer shifted by half a column; beats 12..27 are in view.
    const WaveLayer& w = standing(10);
    const gfx::Rect& wave = ui::L.deck[0].wave;
    EXPECT_FLOAT_EQ(w.clip.x, 10);
    EXPECT_FLOAT_EQ(w.clip.w, 666);
    EXPECT_NEAR(w.content.x, 9.5, 1e-4);
    EXPECT_FLOAT_EQ(w.content.y, 52);
    EXPECT_FLOAT_EQ(w.content.w, 668);
    EXPECT_FLOAT_EQ(w.content.h, wave.h);
    ASSERT_EQ(w.bands.size(), 4u);
    const uint32_t band_colours[4] = {0x30FFFFFF, 0xFFE8452A, 0xFFF5B547, 0xFFF6F0E2};
    for (int b = 0; b < 4; ++b)
        EXPECT_EQ(w.bands[b].colour, band_colours[b]);

    // Three fills per beat; cue 0 and no selection lie out of view.
    ASSERT_EQ(w.marks.size(), 16u * 3);
    // clang-format off
    const float xs[16] = {9, 50, 92, 134, 175, 217, 259, 300, 342, 383, 425, 467, 508, 550, 592, 633};
    // clang-format on
    const float wh = wave.h;
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(testing::Message() << "beat " << 12 + i);
        const bool bar = (12 + i) % 4 == 0;
        const Fill& line = w.marks[3 * i];
        const Fill& top = w.marks[3 * i + 1];
        const Fill& bottom = w.marks[3 * i + 2];
        EXPECT_FLOAT_EQ(line.rect.x, xs[i]);
        EXPECT_FLOAT_EQ(line.rect.y, 2);
        EXPECT_FLOAT_EQ(line.rect.w, 1);
        EXPECT_FLOAT_EQ(line.rect.h, wh - 4);
        EXPECT_EQ(line.colour, bar ? 0x18FFFFFFu : 0x0CFFFFFFu);
        if (bar) {
            EXPECT_FLOAT_EQ(top.rect.x, xs[i] - 1);
            EXPECT_FLOAT_EQ(top.rect.w, 2);
            EXPECT_FLOAT_EQ(top.rect.h, 12);
            EXPECT_FLOAT_EQ(bottom.rect.y, wh - 14);
            EXPECT_EQ(top.colour, 0xE0FFFFFFu);
        } else {
            EXPECT_FLOAT_EQ(top.rect.x, xs[i]);
            EXPECT_FLOAT_EQ(top.rect.h, 5);
            EXPECT_FLOAT_EQ(bottom.rect.y, wh - 7);
            EXPECT_EQ(top.colour, 0x90FFFFFFu);
        }
    }
    // The first visible beat (6.1 s) opens a bar at column 9: 18.5 on screen.
    EXPECT_NEAR(w.content.x + w.marks[0].rect.x, 18.5, 1e-4);

    // Playhead in the middle with deck-colour caps.
    const ui::LiveView& v = ui::live_view();
    ASSERT_GE(v.fills.size(), 3u);
    EXPECT_FLOAT_EQ(v.fills[0].rect.x, 10 + 333 - 1);
    EXPECT_EQ(v.fills[0].colour, 0xFFFFFFFFu);
    EXPECT_EQ(v.fills[1].colour, ui::kDeckCol[0]);
    EXPECT_FLOAT_EQ(v.fills[2].rect.y, 52 + wh - 3);
}

TEST_F(Waveform, GridDrawnAt399BeatStepsAndNotAt400) {
    struct Case {
        float zoom;
        size_t marks;
    };
    // At position 100 s: 199.5 s across spans beats 0..399, 199.7 s beats 0..400.
    for (const Case& c : {Case{199.5f, 400 * 3}, Case{199.7f, 0}, Case{8, 16 * 3}}) {
        settings_.zoom_a = c.zoom;
        engine::install_track(0, level_track(300, 120, 0.1, 10, 10));
        engine::g_deck[0].cue_point.store(250); // its line out of view
        publish(0, 100, 0);
        const ui::LiveView& v = frame();
        ASSERT_EQ(v.waves.size(), 1u);
        EXPECT_EQ(v.waves[0].marks.size(), c.marks) << "zoom " << c.zoom;
    }
}

TEST_F(Waveform, PartlyDecodedTrackShowsBarsOnlyBelowFilledBins) {
    // 10 of 10000 bins filled; the bytes beyond are set but not yet counted.
    engine::install_track(0, level_track(30, 0, 0, 10000, 10, full, TrackState::Loading));
    publish(0, 4, 0); // F = 0: column i starts at bin floor(i * 5.297)
    const ui::LiveView& v = frame();
    ASSERT_EQ(v.waves.size(), 1u);
    for (const ui::Batch& b : v.waves[0].bands) {
        ASSERT_EQ(b.rects.size(), 2u); // columns 0 and 1 start below bin 10
        EXPECT_FLOAT_EQ(b.rects[0].x, 0);
        EXPECT_FLOAT_EQ(b.rects[1].x, 1);
    }
    // The overview: 696 columns of 14.4 bins; only the first reaches bin 10.
    ASSERT_EQ(v.bars.size(), 2u);
    EXPECT_EQ(v.bars[0].rects.size() + v.bars[1].rects.size(), 1u);
    // Loading bar at the overview's foot.
    const gfx::Rect& o = ui::L.deck[0].overview;
    engine::track(0)->progress.store(0.4f);
    const ui::LiveView& v2 = frame();
    // After the playhead's three fills and the overview's three.
    ASSERT_GT(v2.fills.size(), 6u);
    const Fill& bar = v2.fills[6];
    EXPECT_FLOAT_EQ(bar.rect.x, o.x);
    EXPECT_FLOAT_EQ(bar.rect.y, o.y + o.h - 3);
    EXPECT_FLOAT_EQ(bar.rect.w, 0.4f * o.w);
    EXPECT_EQ(bar.colour, ui::kDeckCol[0]);
}

TEST_F(Waveform, BandHeightsAtPixelScalesOneAndTwo) {
    struct Case {
        float pk;
        size_t columns;
        float env, low, mid, high; // half heights in UI units
    };
    // amp = 143.2 / 2 - 4 = 67.6: full-level bands 67.6, 67.6, 35.152, 18.928,
    // rounded to whole device pixels.
    for (const Case& c : {Case{1, 668, 68, 68, 35, 19}, Case{2, 1334, 67.5f, 67.5f, 35, 19}}) {
        SCOPED_TRACE(c.pk);
        layout_at(1500, 880, c.pk);
        const WaveLayer& w = standing(10, full);
        const float half = ui::L.deck[0].wave.h / 2;
        const float want[4] = {c.env, c.low, c.mid, c.high};
        for (int b = 0; b < 4; ++b) {
            ASSERT_EQ(w.bands[b].rects.size(), c.columns);
            const gfx::Rect& r = w.bands[b].rects[7];
            EXPECT_FLOAT_EQ(r.x, 7 / c.pk);
            EXPECT_FLOAT_EQ(r.w, 1 / c.pk);
            EXPECT_FLOAT_EQ(r.y, half - want[b]);
            EXPECT_FLOAT_EQ(r.h, 2 * want[b]);
        }
    }
}

TEST_F(Waveform, BeforeTheTrackStartColumnsEndingAtBinZeroStayEmpty) {
    const WaveLayer& w = standing(1, full); // F = -3 s
    // The first column is number -250 (3 s / (8/666 s) = 249.75); columns
    // up to number -1 end at bin 0 or before and stay empty.
    for (const ui::Batch& b : w.bands) {
        ASSERT_FALSE(b.rects.empty());
        EXPECT_FLOAT_EQ(b.rects.front().x, 250);
    }
}

TEST_F(Waveform, SpansMarkersAndTabs) {
    ui::g_sel_in[0] = 9;
    ui::g_sel_out[0] = 11;
    const WaveLayer& w = standing(10);
    // After the 48 grid fills: the selection span, then in and out markers.
    ASSERT_EQ(w.marks.size(), 48u + 1 + 4);
    const Fill& span = w.marks[48];
    const float x9 = w.marks[49].rect.x, x11 = w.marks[52].rect.x + 2;
    EXPECT_EQ(span.colour, 0x30FFFFFFu);
    EXPECT_FLOAT_EQ(span.rect.x, x9);
    EXPECT_FLOAT_EQ(span.rect.x + span.rect.w, x11);
    EXPECT_FLOAT_EQ(w.marks[50].rect.w, 2);        // the in line, 2 px
    EXPECT_FLOAT_EQ(w.marks[51].rect.x, x11 - 12); // the out flag hangs inside
    ASSERT_EQ(ui::g_tabs[0].size(), 2u);
    EXPECT_EQ(ui::g_tabs[0][0].id, 0);
    EXPECT_FLOAT_EQ(ui::g_tabs[0][0].rect.x, w.content.x + x9);
    EXPECT_EQ(ui::g_tabs[0][1].id, 1);
    EXPECT_FLOAT_EQ(ui::g_tabs[0][1].rect.x + 12, w.content.x + x11);
    EXPECT_FLOAT_EQ(ui::g_tabs[0][1].rect.y, 54);

    // An end far right: the span stops a pixel past the layer, no out marker.
    ui::g_sel_out[0] = 19;
    const WaveLayer& w2 = ui::live_view().waves.at(0);
    ASSERT_EQ(w2.marks.size(), 48u + 1 + 2);
    EXPECT_FLOAT_EQ(w2.marks[48].rect.x + w2.marks[48].rect.w, 1 + w2.content.w);
    ASSERT_EQ(ui::g_tabs[0].size(), 1u);
}

TEST_F(Waveform, RegionWinsOverTheEditedPad) {
    standing(10);
    settings_.padsets["/music/level.wav"].pads[2] = {7, 8, true};
    ui::g_edit_pad[0] = 2;
    const uint32_t a = ui::kDeckCol[0];
    const WaveLayer& w = ui::live_view().waves.at(0);
    ASSERT_EQ(w.marks.size(), 48u + 1 + 4);
    EXPECT_EQ(w.marks[48].colour, theme::with_alpha(a, 0.07f));
    EXPECT_EQ(w.marks[49].colour, theme::with_alpha(a, 0.6f));
    const float pad_x = w.marks[49].rect.x;
    ASSERT_EQ(ui::g_tabs[0].size(), 2u);
    EXPECT_EQ(ui::g_tabs[0][0].id, 2);

    engine::set_region_bounds(0, 12, 13);
    engine::g_deck[0].region_on.store(true);
    const WaveLayer& w2 = ui::live_view().waves.at(0);
    ASSERT_EQ(w2.marks.size(), 48u + 1 + 4);
    EXPECT_EQ(w2.marks[48].colour, theme::with_alpha(a, 0.16f));
    EXPECT_EQ(w2.marks[49].colour, a);
    EXPECT_GT(w2.marks[49].rect.x, pad_x + 300); // at 12 s, not 7 s
    ASSERT_EQ(ui::g_tabs[0].size(), 2u);
}

TEST_F(Waveform, LoopEditPlayheadStaysInsideTheFixedView) {
    ui::g_le[0] = {true, 5.0, 4.0};
    const gfx::Rect& wave = ui::L.deck[0].wave;
    struct Case {
        double pos;
        float x;
    };
    for (const Case& c :
         {Case{5, wave.x + wave.w / 2}, Case{0.5, wave.x + 1}, Case{12, wave.x + wave.w - 1}}) {
        standing(c.pos);
        const ui::LiveView& v = ui::live_view();
        // Badge, then the playhead.
        ASSERT_GE(v.fills.size(), 2u);
        EXPECT_FLOAT_EQ(v.fills[0].rect.w, 74);
        EXPECT_FLOAT_EQ(v.fills[1].rect.x, c.x - 1) << c.pos;
        ASSERT_FALSE(v.texts.empty());
        EXPECT_EQ(live_fx::text_of(v.texts[0]), "LOOP EDIT");
        EXPECT_FLOAT_EQ(v.texts[0].x, wave.x + 10);
    }
}

TEST_F(Waveform, OverviewMarksPositionWindowAndCue) {
    standing(10, full);
    engine::g_deck[0].cue_point.store(5);
    const ui::LiveView& v = ui::live_view();
    const gfx::Rect& o = ui::L.deck[0].overview;
    ASSERT_EQ(v.bars.size(), 2u);
    // 696 columns, left of the middle played, from the middle on the rest.
    EXPECT_EQ(v.bars[1].rects.size(), 348u);
    EXPECT_EQ(v.bars[0].rects.size(), 348u);
    EXPECT_EQ(v.bars[0].colour, theme::with_alpha(ui::kDeckCol[0], 0.85f));
    EXPECT_FLOAT_EQ(v.bars[0].rects[0].h, 2 * (o.h / 2 - 2));
    // Position, visible window (6..14 s of 20 s) and cue, after the playhead.
    const Fill& pos = v.fills[3];
    const Fill& win = v.fills[4];
    const Fill& cue = v.fills[5];
    EXPECT_FLOAT_EQ(pos.rect.x, o.x + o.w * 0.5f - 1);
    EXPECT_NEAR(win.rect.x, o.x + o.w * 0.3f, 1e-3);
    EXPECT_NEAR(win.rect.w, o.w * 0.4f, 1e-3);
    EXPECT_EQ(win.colour, 0x16FFFFFFu);
    EXPECT_FLOAT_EQ(cue.rect.x, o.x + o.w * 0.25f - 1);
    EXPECT_EQ(cue.colour, 0xFFFFC247u);
}

TEST_F(Waveform, FileEndingBeforeItsHeaderSaysFillsTheOverviewWithWhatDecoded) {
    // A download cut off halfway: the FLAC header still declares 4 s, the
    // WAV one is bounded by the file's size. Either way the strip spans the
    // decoded length, as time and seek do.
    using audio_gen::Container;
    audio_gen::TempDir dir;
    const int rate = 44100;
    const std::vector<float> tone = audio_gen::sine(rate, 4 * rate, 2, 440, 0.5f);
    const gfx::Rect& o = ui::L.deck[0].overview;
    const size_t columns = static_cast<size_t>(o.w); // one per device pixel at scale 1
    for (Container c : {Container::Flac, Container::Wav}) {
        SCOPED_TRACE(int(c));
        const std::string full = dir.file("full"), cut = dir.file("cut");
        ASSERT_TRUE(audio_gen::write(full, c, tone, 2, rate));
        const std::string bytes = audio_gen::read_bytes(full);
        ASSERT_TRUE(audio_gen::write_bytes(cut, bytes.substr(0, bytes.size() / 2)));
        auto t = std::make_shared<Track>();
        t->path = cut;
        ASSERT_TRUE(track::load_now(t, nullptr, false)) << t->error;
        const double dur = static_cast<double>(t->frames.load()) / rate;
        ASSERT_GT(dur, 1.0);
        ASSERT_LT(dur, 3.0);

        engine::install_track(0, t);
        publish(0, dur / 2, 0);
        const ui::LiveView& v = frame();
        ASSERT_EQ(v.bars.size(), 2u);
        const ui::Batch& rest = v.bars[0];
        const ui::Batch& played = v.bars[1];
        // The tone reaches the strip's last column; half of it lies played.
        ASSERT_EQ(rest.rects.size() + played.rects.size(), columns);
        EXPECT_NEAR(static_cast<double>(played.rects.size()), columns / 2.0, 1.0);
        ASSERT_FALSE(rest.rects.empty());
        EXPECT_FLOAT_EQ(rest.rects.back().x, o.x + static_cast<float>(columns - 1));
        EXPECT_GT(rest.rects.back().h, 0.5f * (o.h - 4));
        // The position mark stands where the played part ends.
        EXPECT_NEAR(v.fills[3].rect.x, o.x + o.w * 0.5f - 1, 1e-3);
        EXPECT_EQ(v.fills[3].colour, 0xFFFFFFFFu);
    }
}

TEST_F(Waveform, DeckWithoutTrackAddsNothingAndKeepsItsTabs) {
    ui::g_tabs[1] = {{{1, 2, 12, 14}, 3}};
    const ui::LiveView& v = frame();
    EXPECT_TRUE(v.waves.empty());
    EXPECT_TRUE(v.bars.empty());
    ASSERT_EQ(ui::g_tabs[1].size(), 1u);
    EXPECT_EQ(ui::g_tabs[1][0].id, 3);
}

TEST_F(Waveform, FailedTrackLeavesTheFrameToItsErrorMessage) {
    // The base layer centres the error in the waveform frame; a playhead,
    // cue line or selection tab drawn there would strike through it, and a
    // tab left from the track before would still take presses.
    auto t = level_track(0, 0, 0, 0, 0, nullptr, TrackState::Failed);
    t->frames.store(0);
    t->error = "err.format";
    engine::install_track(0, t);
    ui::g_sel_in[0] = 0; // IN pressed on the failed deck
    ui::g_tabs[0] = {{{200, 52, 12, 14}, 0}};
    publish(0, 0, 0);
    const ui::LiveView& v = frame();
    EXPECT_TRUE(v.waves.empty());
    const gfx::Rect w = ui::L.deck[0].wave;
    for (const Fill& f : v.fills) {
        const bool inside = f.rect.x < w.x + w.w && f.rect.x + f.rect.w > w.x &&
                            f.rect.y < w.y + w.h && f.rect.y + f.rect.h > w.y;
        EXPECT_FALSE(inside) << "fill at " << f.rect.x << ", " << f.rect.y;
    }
    EXPECT_TRUE(ui::g_tabs[0].empty());
    EXPECT_EQ(ui::hit_test(206, 59).ctl, ui::Ctl::Waveform);
}

} // namespace
