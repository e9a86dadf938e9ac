// One 512-frame mix block at 48 kHz under a full load: both decks playing
// (deck B synced to deck A, different track rates), EQ and filter engaged on
// both, four one-shot voices, the limiter and the headphone bus. Reports ns
// per block and the share of the block's 10.67 ms real-time budget.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/limiter_dsp.h"
#include "tracks/track.h"

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;

std::shared_ptr<Track> clicks(int rate, double seconds, double bpm, double first_beat) {
    auto t = std::make_shared<Track>();
    const int64_t frames = int64_t(seconds * rate);
    t->rate.store(rate);
    t->frames.store(frames);
    t->pcm.allocate(size_t(2 * frames));
    int16_t* p = t->pcm.data();
    const double period = 60.0 / bpm;
    for (int64_t i = 0; i < frames; ++i) {
        double s = double(i) / rate;
        double in = std::fmod(std::max(0.0, s - first_beat), period);
        double v = 0.3 * std::sin(2 * M_PI * 220 * s) +
                   0.5 * std::exp(-in * 40) * std::sin(2 * M_PI * 90 * in);
        p[2 * i] = int16_t(v * 20000);
        p[2 * i + 1] = int16_t(v * 19000);
    }
    t->frames_decoded.store(frames);
    t->bpm.store(bpm);
    t->first_beat.store(first_beat);
    t->loudness_db.store(-12);
    t->peak_db.store(-2);
    t->state.store(TrackState::Ready);
    return t;
}

void BM_MixBlock(benchmark::State& state) {
    using namespace engine;
    install_track(0, clicks(44100, 40, 124, 0.2));
    install_track(1, clicks(48000, 40, 128, 0.35));
    Channel a;
    a.low = 0.3f;
    a.high = 0.7f;
    a.filter = 0.35f; // low-pass
    a.cue = true;
    Channel b;
    b.mid = 0.2f;
    b.filter = 0.7f; // high-pass
    set_channel(0, a);
    set_channel(1, b);
    play_region(0, 1.0, 31.0, true);
    play_region(1, 2.0, 32.0, true);
    set_sync(1, true);
    set_cue_mix(0.3f);
    for (int i = 0; i < 4; ++i)
        shot_install(i, "pad.wav", clicks(44100, 5, 100 + 10 * i, 0));

    std::vector<float> main(2 * kBlock), cue(2 * kBlock);
    render_offline(main.data(), cue.data(), kBlock, kRate); // prepares the rate
    double total_ns = 0;
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i)
            if (!shot_playing(i))
                shot_play(i);
        auto t0 = std::chrono::steady_clock::now();
        render_offline(main.data(), cue.data(), kBlock, kRate);
        auto t1 = std::chrono::steady_clock::now();
        total_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        benchmark::DoNotOptimize(main.data());
    }
    const double ns = total_ns / double(state.iterations());
    const double budget_ns = 1e9 * kBlock / kRate; // 10.67 ms
    state.counters["ns_per_block"] = ns;
    state.counters["budget_pct"] = 100.0 * ns / budget_ns;
}
BENCHMARK(BM_MixBlock)->Unit(benchmark::kMicrosecond);

// The parts of that block on their own: the master limiter alone on a loud
// stereo block, and the two decks' renderers with the onset detector.
void BM_LimiterOnly(benchmark::State& state) {
    lim::Rack rack;
    rack.set_format(kRate);
    std::vector<float> buf(2 * kBlock);
    for (int i = 0; i < kBlock; ++i)
        buf[2 * i] = buf[2 * i + 1] = 0.9f * float(std::sin(i * 0.05));
    std::vector<float> work(buf);
    for (auto _ : state) {
        work = buf;
        rack.process(work.data(), kBlock);
        benchmark::DoNotOptimize(work.data());
    }
}
BENCHMARK(BM_LimiterOnly)->Unit(benchmark::kMicrosecond);

void BM_DecksOnly(benchmark::State& state) {
    using namespace engine;
    // The decks as BM_MixBlock left them (playing, synced, EQ and filter).
    for (auto _ : state) {
        render_deck(0, g_tmp_pre[0], kBlock, kRate, 0.0);
        render_deck(1, g_tmp_pre[1], kBlock, kRate, 0.001);
        onset_step(g_tmp_raw[0], g_tmp_raw[1], kBlock);
        benchmark::DoNotOptimize(g_tmp_pre[0][0]);
    }
}
BENCHMARK(BM_DecksOnly)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
