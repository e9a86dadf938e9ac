// Cost of one 512-frame stereo block through the master limiter at 48 kHz
// with true-peak detection on, as the mix block runs it: a steady loud
// passage, and a long release tail whose level sinks into the denormal range.
// "Time" is per block; "block_%" is that time as a share of the block's
// 10.67 ms of audio (the goal is under 1 %).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/limiter_dsp.h"
#include "engine/engine_internal.h"

namespace {

constexpr int kFrames = 512;
constexpr double kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

// The parameters the mix block runs the rack with.
lim::Params engine_params() { return engine::master_limiter_params(); }

uint32_t g_seed = 1;
double noise() {
    g_seed = g_seed * 1664525u + 1013904223u;
    return (g_seed >> 8) / 8388608.0 - 1.0;
}

// Kick, bass, hats and a chord, about 8 dB over full scale.
std::vector<float> loud(int frames) {
    std::vector<float> v(2 * static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        const double t = i / kRate, beat = std::fmod(t, 0.5);
        const double kick =
            std::exp(-beat * 18) * std::sin(2 * kPi * (50 + 90 * std::exp(-beat * 40)) * beat);
        const double bass = 0.4 * std::sin(2 * kPi * 55 * t);
        const double hat = std::fmod(t, 0.25) < 0.03 ? 0.3 * noise() : 0.0;
        const double pad = 0.25 * std::sin(2 * kPi * 220 * t) + 0.2 * std::sin(2 * kPi * 277.2 * t);
        v[2 * static_cast<size_t>(i)] = static_cast<float>(2.5 * (kick + bass + hat + pad));
        v[2 * static_cast<size_t>(i) + 1] = static_cast<float>(2.5 * (kick + bass - hat + pad));
    }
    return v;
}

// Noise decaying from -40 dBFS to below the smallest float over 20 s.
std::vector<float> tail(int frames) {
    std::vector<float> v(2 * static_cast<size_t>(frames));
    const double k = std::log(1e-46 / 1e-2) / frames;
    for (int i = 0; i < frames; ++i) {
        const double level = 1e-2 * std::exp(k * i);
        v[2 * static_cast<size_t>(i)] = static_cast<float>(level * noise());
        v[2 * static_cast<size_t>(i) + 1] = static_cast<float>(level * noise());
    }
    return v;
}

void run(benchmark::State& state, const std::vector<float>& src, const std::vector<float>& pre) {
    lim::Rack rack;
    rack.set_format(static_cast<float>(kRate));
    rack.set_params(engine_params());
    rack.reset();
    std::vector<float> buf(2 * kFrames);
    for (size_t pos = 0; pos + buf.size() <= pre.size(); pos += buf.size()) {
        std::memcpy(buf.data(), pre.data() + pos, buf.size() * sizeof(float));
        rack.process(buf.data(), kFrames);
    }
    const size_t blocks = src.size() / buf.size();
    size_t b = 0;
    lim::Meters m;
    rack.take_meters(m); // start the interval with the timed blocks
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::memcpy(buf.data(), src.data() + b * buf.size(), buf.size() * sizeof(float));
        rack.process(buf.data(), kFrames);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
        b = b + 1 == blocks ? 0 : b + 1;
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - t0;
    rack.take_meters(m);
    state.counters["gr_dB"] = m.gr_db[0];
    const double per_block = spent.count() / static_cast<double>(state.iterations());
    state.counters["block_%"] = 100.0 * per_block / (kFrames / kRate);
}

void BM_LimiterLoudPassage(benchmark::State& state) {
    g_seed = 1;
    const std::vector<float> src = loud(static_cast<int>(kRate) * 2);
    run(state, src, src);
}
BENCHMARK(BM_LimiterLoudPassage);

void BM_LimiterReleaseTail(benchmark::State& state) {
    g_seed = 2;
    const std::vector<float> src = tail(static_cast<int>(kRate) * 20);
    std::vector<float> pre = loud(static_cast<int>(kRate));
    pre.insert(pre.end(), src.begin(), src.end()); // deep into the tail first
    run(state, src, pre);
}
BENCHMARK(BM_LimiterReleaseTail);

} // namespace

BENCHMARK_MAIN();
