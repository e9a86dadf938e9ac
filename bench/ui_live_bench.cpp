// Cost of one frame's live view, the interface's hot path: both decks
// playing five-minute tracks at the widest zoom (64 s across), pixel scale 2
// at 1500 x 880, deck A's loop editor open with a selection and a loop
// region, both decks on air with lamps, meters moving. Prints the mean and
// the worst build time over the measured frames, as a share of a 60 Hz
// frame (with the 99th and 99.9th percentiles, since a shared machine's
// preemptions land in the worst figure), and the heap allocations made on
// warm frames (the goal is none).
//
//   bench_ui_live [frames]     (default 5000, after 200 warm-up frames)
#include "support/alloc_counter.h"

#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "foundation/settings.h"
#include "tracks/track.h"
#include "ui/gfx.h"
#include "ui/ui_internal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr double kFrame = 1.0 / 60;

std::shared_ptr<Track> level_track(double seconds, double bpm, uint32_t seed) {
    auto t = std::make_shared<Track>();
    t->path = "/bench/track" + std::to_string(seed) + ".wav";
    t->title = "bench";
    t->rate.store(44100);
    t->frames.store(static_cast<int64_t>(seconds * 44100));
    t->bin_frames.store(100);
    const size_t bins = static_cast<size_t>(seconds * 441) + 2;
    t->peaks.allocate(bins);
    t->lows.allocate(bins);
    t->mids.allocate(bins);
    t->highs.allocate(bins);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < bins; ++i) {
        x = x * 1664525u + 1013904223u;
        t->peaks.store(i, uint8_t(x >> 24));
        t->lows.store(i, uint8_t(x >> 16));
        t->mids.store(i, uint8_t(x >> 8));
        t->highs.store(i, uint8_t(x >> 4));
    }
    t->bins_filled.store(static_cast<int64_t>(bins) - 2, std::memory_order_release);
    t->bpm.store(bpm);
    t->first_beat.store(0.12);
    t->state.store(TrackState::Ready);
    return t;
}

void publish(int d, double pos) {
    engine::Deck& k = engine::g_deck[d];
    k.position.store(pos);
    k.speed.store(1.0);
    // A stamp ahead of now: engine::position returns pos as published.
    k.stamp_ns.store(std::numeric_limits<int64_t>::max() / 2);
}

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
    const int warm = 200;
    if (!gfx::init(nullptr)) {
        std::fprintf(stderr, "no font map\n");
        return 1;
    }
    Settings settings;
    settings.zoom_a = settings.zoom_b = 64;
    ui::S = &settings;
    ui::W = 1500;
    ui::H = 880;
    ui::set_pixel_scale(2);
    ui::set_refresh_rate(60);
    ui::layout();
    ui::clock::set_test(1000000);

    engine::install_track(0, level_track(300, 128, 1));
    engine::install_track(1, level_track(300, 124, 2));
    double pos[2] = {95.0, 140.0};
    for (int d = 0; d < 2; ++d) {
        engine::g_deck[d].playing.store(true);
        engine::g_deck[d].seek_to.store(-1);
        publish(d, pos[d]);
    }
    ui::g_le[0] = {true, 96.0, 64.0};
    ui::g_sel_in[0] = 90;
    ui::g_sel_out[0] = 100;
    engine::set_region_bounds(0, 92, 94);
    engine::g_deck[0].region_on.store(true);

    std::vector<double> times;
    times.reserve(size_t(frames));
    double sum_us = 0, worst_us = 0;
    size_t fills = 0, rects = 0;
    long allocs = 0, frees = 0;
    for (int i = 0; i < warm + frames; ++i) {
        ui::clock::advance_ms(1000.0 / 60);
        for (int d = 0; d < 2; ++d) {
            pos[d] += kFrame;
            publish(d, pos[d]);
            const float lv = 0.3f + 0.3f * float((i + 17 * d) % 40) / 40;
            ui::g_meter[d].level_l = ui::g_meter[d].level_r = lv;
            ui::g_meter[d].hold_l = ui::g_meter[d].hold_r = lv + 0.1f;
        }
        ui::g_mmeter.level_l = ui::g_mmeter.hold_l = 0.7f;
        ui::g_mmeter.level_r = ui::g_mmeter.hold_r = 0.6f;
        if (i % 480 == 0)
            engine::g_deck[1].jumps.fetch_add(1); // a seek now and then
        const bool measured = i >= warm;
        if (measured) {
            alloc_counter::g_news.store(0);
            alloc_counter::g_deletes.store(0);
            alloc_counter::g_armed.store(true);
        }
        const auto t0 = std::chrono::steady_clock::now();
        const ui::LiveView& v = ui::live_view();
        const auto t1 = std::chrono::steady_clock::now();
        if (measured) {
            alloc_counter::g_armed.store(false);
            allocs += alloc_counter::g_news.load();
            frees += alloc_counter::g_deletes.load();
            const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
            sum_us += us;
            worst_us = std::max(worst_us, us);
            times.push_back(us);
        }
        fills = v.fills.size();
        rects = 0;
        for (const ui::WaveLayer& w : v.waves)
            for (const ui::Batch& b : w.bands)
                rects += b.rects.size();
    }
    const double mean_us = sum_us / frames;
    const double budget_us = kFrame * 1e6;
    std::printf("live view, 2 decks playing, zoom 64 s, pixel scale 2, loop editor open\n");
    std::printf("  frames measured      %d (after %d warm-up)\n", frames, warm);
    std::printf("  per frame            %zu band rectangles, %zu fills\n", rects, fills);
    std::printf("  mean                 %.1f us  (%.2f %% of a 60 Hz frame)\n", mean_us,
                100 * mean_us / budget_us);
    std::printf("  worst                %.1f us  (%.2f %% of a 60 Hz frame)\n", worst_us,
                100 * worst_us / budget_us);
    std::sort(times.begin(), times.end());
    auto pct = [&](double p) {
        return times[std::min(times.size() - 1, size_t(p * times.size()))];
    };
    std::printf("  99th / 99.9th pct    %.1f / %.1f us\n", pct(0.99), pct(0.999));
    std::printf("  allocations          %ld new, %ld delete on warm frames\n", allocs, frees);
    ui::clock::clear_test();
    ui::S = nullptr;
    return 0;
}
