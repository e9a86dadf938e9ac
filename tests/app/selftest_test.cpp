// Pieces of the self test run in-process against the offline engine.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/selftest_internal.h"
#include "app/selftest_signals.h"
#include "engine/engine.h"
#include "tracks/track.h"

namespace fs = std::filesystem;

namespace {

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void blocks(int n) {
    std::vector<float> main(1024), cue(1024);
    for (int i = 0; i < n; ++i)
        engine::render_offline(main.data(), cue.data(), 512, 48000);
}

} // namespace

// The stop check reads the position one block after the stop, while the deck
// is still slowing down. A read delayed by the scheduler (a busy machine) must
// not move that reading past the cue point.
TEST(Selftest, StopCheckReadsThePositionOfTheBlockNotOfTheClock) {
    char tmpl[] = "/tmp/krvl-selftest-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/a.wav";
    write_wav(path, make_beat(128, 0.1, 6, 44100, 11, true), 44100);
    engine::load(0, path);
    // The bound only ends a load that never finishes: a sanitizer build on a
    // loaded machine analyses many times slower.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        auto t = engine::track(0);
        if (t && t->state.load() == TrackState::Ready)
            break;
        sleep_ms(10);
    }
    ASSERT_TRUE(engine::track(0) && engine::track(0)->state.load() == TrackState::Ready);

    engine::play(0, true);
    blocks(99);
    // The plain reading runs on from the last block by the time since it, so
    // it may differ from the block's position by at most that much.
    const auto before_last = std::chrono::steady_clock::now();
    blocks(1);
    const double right_after = engine::position(0);
    const double since_last =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - before_last).count();
    const double at_block = block_position(0);
    EXPECT_GE(right_after, at_block - 1e-6);
    EXPECT_LE(right_after - at_block, since_last * engine::display_speed(0) + 1e-6);
    EXPECT_GT(engine::position(0) - at_block, 0.04) << "the clock moves the plain reading";
    EXPECT_NEAR(block_position(0), at_block, 1e-9);

    engine::stop(0);
    blocks(1);
    sleep_ms(20); // the main thread loses the processor for a while
    EXPECT_FALSE(engine::playing(0));
    EXPECT_GT(engine::position(0), 0.01) << "a late plain read leaves the cue point";
    EXPECT_LT(block_position(0), 0.01);

    engine::eject(0);
    fs::remove_all(tmpl);
}
