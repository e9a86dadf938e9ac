// Cost of the per-repaint text path: key lookup, measuring and drawing one
// line into a cairo image surface (what every label of a repaint pays).
#include "ui/gfx.h"
#include "ui/i18n.h"

#include <benchmark/benchmark.h>
#include <cairo.h>

namespace {

void BM_Lookup(benchmark::State& state) {
    i18n::set_language("de");
    const char* keys[] = {"mix.cue", "deck.no_track", "about.disclaimer", "top.phones", "x.none"};
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(i18n::T(keys[i++ % 5]));
}
BENCHMARK(BM_Lookup);

void BM_TextWidth(benchmark::State& state) {
    gfx::init(nullptr);
    for (auto _ : state)
        benchmark::DoNotOptimize(gfx::text_width("Warning before the end of a track", 13, false));
    gfx::shutdown();
}
BENCHMARK(BM_TextWidth);

void BM_TextDraw(benchmark::State& state) {
    gfx::init(nullptr);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 600, 80);
    cairo_surface_set_device_scale(s, 2, 2);
    cairo_t* cr = cairo_create(s);
    gfx::set_context(cr);
    const bool ellipsize = state.range(0) != 0;
    for (auto _ : state)
        gfx::text({10, 5, ellipsize ? 80.0f : 280.0f, 30}, "Warning before the end of a track", 13,
                  0xFFFFFFFF, gfx::Align::Left, false, true);
    gfx::set_context(nullptr);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    gfx::shutdown();
}
BENCHMARK(BM_TextDraw)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
