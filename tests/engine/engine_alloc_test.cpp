// The mix block allocates and frees nothing once the rate is prepared: a
// counting operator new/delete is armed around mix_block while every path
// runs (seek and loop crossfades, sync jumps and nudges, scratch, filter mode
// changes, a new track, one-shot starts, stealing and the return ring, split
// ears and the pre-listen bus).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "support/alloc_counter.h"
#include "support/engine_fixture.h"

using namespace alloc_counter;

using namespace engine;

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;

struct Counted {
    long news, deletes;
};

Counted mix(int blocks, float* main, float* cue) {
    g_news = 0;
    g_deletes = 0;
    g_armed = true;
    for (int b = 0; b < blocks; ++b)
        mix_block(main, cue, kBlock, kRate);
    g_armed = false;
    return {g_news.load(), g_deletes.load()};
}

using AllocTest = engine_fx::EngineTest;

TEST_F(AllocTest, MixBlockNeverAllocatesOrFrees) {
    std::vector<float> main(2 * kBlock), cue(2 * kBlock);
    auto a = engine_fx::click_track(44100, 30, 120, 0.1);
    auto b = engine_fx::click_track(48000, 30, 126, 0.3);
    install_track(0, a);
    install_track(1, b);
    for (int i = 0; i < kShots; ++i)
        shot_install(i, "pad.wav", engine_fx::sine_track(kRate, 0.05 + 0.01 * i, 500, 0.1f));
    Channel c;
    c.low = 0.2f;
    c.high = 0.8f;
    c.filter = 0.3f;
    c.cue = true;
    set_channel(0, c);
    play(0, true);
    play(1, true);
    set_sync(1, true);
    set_split_ears(true);
    mix_block(main.data(), cue.data(), kBlock, kRate); // the rate is prepared here

    struct Step {
        const char* what;
        void (*change)();
    };
    const Step steps[] = {
        {"steady play", [] {}},
        {"seek", [] { seek(0, 7.5); }},
        {"sync resync jump", [] { seek(1, 3.3); }},
        {"loop region", [] { play_region(0, 2.0, 2.05, true); }},
        {"play-once region", [] { play_region(1, 4.0, 4.02, false); }},
        {"filter to high-pass",
         [] {
             Channel k = channel(0);
             k.filter = 0.9f;
             set_channel(0, k);
         }},
        {"filter off, EQ kill",
         [] {
             Channel k = channel(0);
             k.filter = 0.5f;
             k.mid = 0.0f;
             set_channel(0, k);
         }},
        {"scratch",
         [] {
             scratch_begin(0);
             scratch_move(0, -0.5);
         }},
        {"scratch end, shuttle",
         [] {
             scratch_end(0);
             shuttle(0, -1.5);
         }},
        {"all pads",
         [] {
             for (int i = 0; i < kShots; ++i)
                 shot_play(i);
         }},
        {"steal and hand back",
         [] {
             for (int i = 0; i < kShots; ++i)
                 shot_play(i);
         }},
        {"cue blend",
         [] {
             set_split_ears(false);
             set_cue_mix(0.4f);
             set_crossfader(0.9f);
         }},
        {"leader stops", [] { play(0, false); }},
    };
    for (const Step& s : steps) {
        s.change();
        Counted n = mix(20, main.data(), cue.data());
        EXPECT_EQ(n.news, 0) << s.what;
        EXPECT_EQ(n.deletes, 0) << s.what;
    }
    EXPECT_GT(g_ret_w.load(), 0u); // voices did hand references back

    // A new track on a deck (loaded on this thread) is taken up by the next
    // block without any allocation there either.
    install_track(0, engine_fx::sine_track(kRate, 2, 440, 0.2f));
    play(0, true);
    Counted n = mix(10, main.data(), cue.data());
    EXPECT_EQ(n.news, 0);
    EXPECT_EQ(n.deletes, 0);
    g_armed = true;
    mix_block(main.data(), cue.data(), 0, kRate); // the empty block too
    g_armed = false;
    EXPECT_EQ(g_news.load(), 0);

    // The counter sees allocations: a new rate re-prepares the limiter and
    // the delay line, the one case that may allocate.
    g_news = 0;
    g_armed = true;
    mix_block(main.data(), cue.data(), kBlock, 96000);
    g_armed = false;
    EXPECT_GT(g_news.load(), 0);
}

} // namespace
