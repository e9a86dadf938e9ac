// Meter and scope hand-over between the audio thread and readers.
#define KRVL_LIMITER_INTERNALS
#include "engine/limiter_dsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::vector<float> block(int frames, float amp) {
    std::vector<float> b(2 * static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        b[2 * static_cast<size_t>(i)] = amp * static_cast<float>(std::sin(i * 0.07));
        b[2 * static_cast<size_t>(i) + 1] = -b[2 * static_cast<size_t>(i)];
    }
    return b;
}

TEST(LimiterThreads, ReadersLoseNothingWhileTheAudioThreadRuns) {
    lim::Rack r;
    const int kBlocks = 300;
    std::atomic<bool> done{false};
    float seen_peak = 0;
    std::atomic<int> scopes{0};
    std::thread reader([&] {
        lim::Scope s;
        while (!done.load()) {
            lim::Meters m;
            r.take_meters(m);
            if (m.valid) seen_peak = std::max(seen_peak, m.in_peak[0]);
            if (r.take_scope(s)) {
                ++scopes;
                EXPECT_TRUE(s.valid);
            }
        }
    });
    float true_peak = 0;
    // On a busy machine the reader may not run at all during the first
    // blocks, so the audio side goes on until it has taken a scope.
    for (int b = 0; b < kBlocks || (scopes.load() == 0 && b < 100 * kBlocks); ++b) {
        const float amp = 0.1f + 0.01f * static_cast<float>((b * 37) % 101);
        std::vector<float> x = block(512, amp);
        for (size_t i = 0; i < x.size(); i += 2) true_peak = std::max(true_peak, std::fabs(x[i]));
        r.process(x.data(), 512);
        if (b % 16 == 0) std::this_thread::yield();
    }
    done = true;
    reader.join();
    lim::Meters last;
    r.take_meters(last);
    if (last.valid) seen_peak = std::max(seen_peak, last.in_peak[0]);
    EXPECT_FLOAT_EQ(seen_peak, true_peak);
    EXPECT_GT(scopes.load(), 0);
}

TEST(LimiterThreads, AudioThreadNeverWaitsForAReader) {
    lim::Rack r;
    std::vector<float> x = block(512, 2.0f);
    r.process(x.data(), 512); // interval with data waiting

    // Another thread holds both hand-over locks, as a slow reader would.
    std::promise<void> locked, release;
    std::thread holder([&] {
        std::lock_guard<std::mutex> a(r.impl->meters_lock);
        std::lock_guard<std::mutex> b(r.impl->scope_lock);
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();

    auto audio = std::async(std::launch::async, [&] {
        lim::Meters m;
        m.in_peak[0] = 5;
        for (int i = 0; i < 20; ++i) {
            std::vector<float> y = block(512, 3.0f);
            r.process(y.data(), 512);
        }
        r.take_meters(m); // from the audio thread, as the mix block does
        return m;
    });
    const bool finished = audio.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the audio thread waited for a lock";
    release.set_value();
    holder.join();
    const lim::Meters blocked = audio.get();
    EXPECT_FALSE(blocked.valid);
    EXPECT_EQ(blocked.in_peak[0], 0.0f);

    // Nothing was lost: the blocks folded in once the lock came free.
    std::vector<float> y = block(64, 0.0f);
    r.process(y.data(), 64);
    lim::Meters m;
    r.take_meters(m);
    EXPECT_TRUE(m.valid);
    EXPECT_NEAR(m.in_peak[0], 3.0f, 1e-3f);
    lim::Scope s;
    EXPECT_TRUE(r.take_scope(s));
}

} // namespace
