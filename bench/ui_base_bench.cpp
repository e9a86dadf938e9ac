// Cost of one full repaint of the base layer (top bar, both decks with pads,
// one-shots and browser panes, the mixer) at the design size 1500 x 880, at
// pixel scale 1 and 2, into a cairo image surface as the shell paints it. It
// runs on every resize and after many clicks; a second case changes the size
// at every repaint, as a resize does. "of_60Hz_frame" is the time as a share
// of one 16.7 ms frame.
#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "foundation/settings.h"
#include "tracks/track.h"
#include "ui/gfx.h"
#include "ui/i18n.h"
#include "ui/ui.h"
#include "ui/ui_internal.h"

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

Settings g_settings;

void scene() {
    ui::S = &g_settings;
    i18n::set_language("en");
    for (int d = 0; d < 2; ++d) {
        auto t = std::make_shared<Track>();
        t->path = "/music/Sets/track" + std::to_string(d) + ".wav";
        t->title = d == 0 ? "Warm-up groove (extended mix)" : "Late night tool";
        t->bpm.store(124);
        t->state.store(TrackState::Ready);
        engine::install_track(d, t);
        Settings::Pads& p = g_settings.padsets[t->path];
        p.pads[0] = {10, 12, true};
        p.pads[1] = {20, 24, false};
        ui::BrowserPane& pane = ui::g_br[d];
        pane.dir = "/home/dj/Music/Sets/2024/Summer/Warm-up and peak time/Extended mixes";
        pane.ok = true;
        pane.entries.push_back({"..", "/home/dj/Music/Sets/2024/Summer", true});
        pane.entries.push_back({"Edits", pane.dir + "/Edits", true});
        for (int i = 0; i < 60; ++i) {
            const std::string name = "Artist " + std::to_string(i) + " - Title of the track.mp3";
            pane.entries.push_back({name, pane.dir + "/" + name, false});
            g_settings.starsets[pane.dir + "/" + name] = 1 + i % 5;
        }
        pane.sel = 4;
    }
    for (int i = 0; i < 16; i += 3)
        engine::shot_install(i, "/samples/shot" + std::to_string(i) + ".wav",
                             std::make_shared<Track>());
}

// One full repaint at 1500 x 880, or, while resizing, at a new size every
// time, so what the drawing layer kept from the previous one rarely fits.
void repaint(benchmark::State& state, bool resizing) {
    const double scale = static_cast<double>(state.range(0));
    gfx::init(nullptr);
    scene();
    cairo_surface_t* s = cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, static_cast<int>(1500 * scale), static_cast<int>(880 * scale));
    cairo_surface_set_device_scale(s, scale, scale);
    cairo_t* cr = cairo_create(s);
    gfx::set_context(cr);
    ui::set_pixel_scale(static_cast<float>(scale));
    double seconds = 0;
    int i = 0;
    for (auto _ : state) {
        const int w = resizing ? 1300 + (i * 7) % 200 : 1500;
        const int h = resizing ? 880 - (i * 3) % 100 : 880;
        ++i;
        const auto t0 = std::chrono::steady_clock::now();
        ui::draw_base(w, h);
        cairo_surface_flush(s);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // A plain ratio: repaint time over the 16.7 ms of one 60 Hz frame.
    state.counters["of_60Hz_frame"] = seconds / static_cast<double>(state.iterations()) * 60.0;
    gfx::set_context(nullptr);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    gfx::shutdown();
}

void BM_BaseRepaint(benchmark::State& state) { repaint(state, false); }
BENCHMARK(BM_BaseRepaint)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_BaseRepaintResizing(benchmark::State& state) { repaint(state, true); }
BENCHMARK(BM_BaseRepaintResizing)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
