// A warm live-view frame allocates nothing and measures no text, with both
// decks playing, a loop editor, a selection, a region and on-air decks.
#include "support/alloc_counter.h"
#include "support/live_fixture.h"

namespace {

using live_fx::level_track;
using live_fx::publish;
using live_fx::set_playing;

// The cast keeps the low eight bits, so the values wrap: 36 gives 252, 37 gives 3.
uint8_t ramp(int64_t i) {
    return uint8_t(i * 7);
}

class LiveAlloc : public live_fx::LiveTest {};

TEST_F(LiveAlloc, WarmFramesAllocateAndMeasureNothing) {
    for (float pk : {1.0f, 2.0f}) {
        SCOPED_TRACE(pk);
        layout_at(1500, 880, pk);
        settings_.zoom_b = 64;
        engine::install_track(0, level_track(200, 128, 0.1, 200 * 441, 200 * 441, ramp));
        engine::install_track(1, level_track(200, 124, 0.2, 200 * 441, 200 * 441, ramp));
        ui::g_le[0] = {true, 50, 64};
        ui::g_sel_in[0] = 45;
        ui::g_sel_out[0] = 55;
        engine::set_region_bounds(0, 47, 49);
        engine::g_deck[0].region_on.store(true);
        double pos[2] = {40, 90};
        for (int d = 0; d < 2; ++d) {
            set_playing(d, true);
            ui::g_meter[d].level_l = ui::g_meter[d].hold_l = 0.5f;
        }
        long news = 0;
        size_t measured = 0;
        // The first 100 frames may fill caches; the other 300 are counted.
        for (int i = 0; i < 400; ++i) {
            for (int d = 0; d < 2; ++d) {
                pos[d] += kPeriod;
                publish(d, pos[d], 1.0);
            }
            // Falls among the counted frames, so a jump on the second deck must not allocate
            // either.
            if (i == 200)
                engine::g_deck[1].jumps.fetch_add(1);
            ui::clock::advance_ms(1000.0 / 60);
            const bool warm = i >= 100;
            if (warm) {
                // Baseline and counter are set after the clock and positions have moved, so only
                // live_view() is counted.
                measured = ui::live_text_measures();
                alloc_counter::g_news.store(0);
                alloc_counter::g_armed.store(true);
            }
            const ui::LiveView& v = ui::live_view();
            if (warm) {
                // Disarmed before the checks, whose own allocations would otherwise be counted.
                alloc_counter::g_armed.store(false);
                news += alloc_counter::g_news.load();
                EXPECT_EQ(ui::live_text_measures(), measured) << "frame " << i;
            }
            ASSERT_EQ(v.waves.size(), 2u);
        }
        // Sums up all warm frames at this pixel scale, so one allocation in one frame is enough to
        // fail.
        EXPECT_EQ(news, 0);
    }
}

} // namespace
