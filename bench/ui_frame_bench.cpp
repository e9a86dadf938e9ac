// Cost of the interface's frame tick (ui::on_frame) with both decks playing:
// meters, mirroring into the settings record, position copies and the two
// signature texts, once per displayed frame. Between ticks the engine renders
// one block offline (not timed), so the decks move as they would on air.
// The "of_frame" counter is the tick's share of a 60 Hz frame (16.7 ms).
#include "engine/engine.h"
#include "foundation/settings.h"
#include "tracks/track.h"
#include "ui/ui.h"
#include "ui/ui_internal.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// A 16-bit stereo WAV of kicks at bpm over a quiet tone.
void write_wav(const std::string& path, double bpm, double seconds) {
    const int rate = 44100;
    const uint32_t frames = uint32_t(seconds * rate);
    std::vector<int16_t> pcm(size_t(frames) * 2);
    const double period = 60.0 / bpm;
    for (uint32_t i = 0; i < frames; ++i) {
        double t = double(i) / rate;
        // Seconds since the latest kick: at 120 bpm the period is 0.5 s, so t = 1.3 gives 0.3.
        double in = std::fmod(t, period);
        // Each kick falls from 120 Hz toward 50 Hz as it decays. The two amplitudes add up to at
        // most 0.75, so the clamp below never cuts the wave.
        double v =
            0.05 * std::sin(2 * M_PI * 1000 * t) +
            0.7 * std::exp(-in * 25) * std::sin(2 * M_PI * (50 + 70 * std::exp(-in * 40)) * in);
        pcm[2 * i] = pcm[2 * i + 1] = int16_t(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
    }
    // WAV header numbers are stored least significant byte first, so the bytes are taken out by
    // shifting, whatever the host's own order.
    auto u32 = [](std::string& s, uint32_t v) {
        for (int k = 0; k < 4; ++k)
            s += char((v >> (8 * k)) & 0xFF);
    };
    auto u16 = [](std::string& s, uint32_t v) {
        s += char(v & 0xFF);
        s += char((v >> 8) & 0xFF);
    };
    const uint32_t bytes = frames * 4;
    std::string h = "RIFF";
    // The RIFF size leaves out its own 8 leading bytes: the 44-byte header less 8 is 36, plus the
    // samples.
    u32(h, 36 + bytes);
    h += "WAVEfmt ";
    u32(h, 16);
    u16(h, 1);
    u16(h, 2);
    u32(h, rate);
    u32(h, rate * 4);
    u16(h, 4);
    u16(h, 16);
    h += "data";
    u32(h, bytes);
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(h.data(), 1, h.size(), f);
        std::fwrite(pcm.data(), 2, pcm.size(), f);
        std::fclose(f);
    }
}

// Polls for up to 30 s (6000 waits of 5 ms). The track is fetched anew on every pass, since the
// deck may have none at first.
bool wait_ready(int d) {
    for (int i = 0; i < 6000; ++i) {
        std::shared_ptr<Track> t = engine::track(d);
        if (t && t->state.load() == TrackState::Ready)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The benchmark library may call this several times while it settles on an iteration count, so
// each call builds its own folder and tears it down at the end.
void BM_FrameTickBothDecksPlaying(benchmark::State& state) {
    // mkdtemp writes the final name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/krvl-ui-bench-XXXXXX";
    const char* root = ::mkdtemp(tmpl);
    if (!root) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string dir = root;
    const std::string music = dir + "/home/Music";
    std::filesystem::create_directories(music);
    ::setenv("HOME", (dir + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
    write_wav(music + "/a.wav", 120, 60);
    write_wav(music + "/b.wav", 124, 60);

    Settings s;
    s.demo_seen = true;
    s.dir_a = s.dir_b = music;
    // From here the interface's clock moves only by the advance_ms call in the loop, so each tick
    // sees one 60 Hz step however long the rendering took.
    ui::clock::set_test(1'000'000);
    ui::init(&s);
    ui::close_overlay();
    ui::W = 1500;
    ui::H = 880;
    ui::layout();
    ui::load_into(0, music + "/a.wav");
    ui::load_into(1, music + "/b.wav");
    if (!wait_ready(0) || !wait_ready(1)) {
        state.SkipWithError("tracks did not load");
        return;
    }
    engine::play(0, true);
    engine::play(1, true);

    const int rate = 48000, block = 512;
    std::vector<float> main(2 * block), cue(2 * block);
    const double frame_ms = 1000.0 / 60;
    double total_s = 0;
    for (auto _ : state) {
        // About one 60 Hz frame of audio, untimed.
        engine::render_offline(main.data(), cue.data(), block, rate);
        // 512 + 288 = 800 frames, exactly 48000 / 60.
        engine::render_offline(main.data(), cue.data(), 288, rate);
        ui::clock::advance_ms(frame_ms);
        auto t0 = std::chrono::steady_clock::now();
        bool more = ui::on_frame();
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(more);
        const double took = std::chrono::duration<double>(t1 - t0).count();
        total_s += took;
        // Hands the library the tick's time alone; this works together with UseManualTime at the
        // registration.
        state.SetIterationTime(took);
        // The files last 60 s, so going back at 50 s keeps both decks from running out during a
        // long run. Deck 0's position decides for both.
        if (engine::position(0) > 50) {
            engine::seek(0, 1);
            engine::seek(1, 1);
        }
    }
    // The mean tick over the frame's length, both in seconds: a 100 us tick gives 0.006.
    if (state.iterations() > 0)
        state.counters["of_frame"] = total_s / double(state.iterations()) / (frame_ms / 1000.0);

    for (int d = 0; d < 2; ++d)
        engine::eject(d);
    ui::clock::clear_test();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FrameTickBothDecksPlaying)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
