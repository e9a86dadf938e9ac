// Crafted files against the loader: each one loads to what it really holds
// or fails with its key, never costs memory for what its header only claims,
// and a load that runs out of memory fails that file alone.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "support/audio_gen.h"
#include "support/hostile_audio.h"
#include "tracks/track.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true; // shadow memory and quarantine blur the figures
#else
constexpr bool kSanitized = false;
#endif

// Field of /proc/self/status in bytes ("VmRSS", "VmHWM").
int64_t status_bytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string key;
    int64_t kb = 0;
    while (in >> key) {
        if (key == std::string(field) + ":") {
            in >> kb;
            return kb * 1024;
        }
        in.ignore(1 << 16, '\n');
    }
    return -1;
}

// Starts a new peak: the high-water mark falls back to what is resident now.
bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return bool(out);
}

std::shared_ptr<Track> load(const std::string& path) {
    auto t = std::make_shared<Track>();
    t->path = path;
    track::load_now(t, nullptr, false);
    return t;
}

} // namespace

TEST(Hostile, EveryCraftedFileLoadsWhatItHoldsOrFailsWithItsKey) {
    audio_gen::TempDir dir("krvl-hostile");
    std::vector<hostile_audio::File> files = hostile_audio::make_files(dir.path());
    ASSERT_FALSE(files.empty());
    int64_t worst = 0;
    std::string worst_what;
    const bool peaks = reset_peak();
    for (const auto& f : files) {
        SCOPED_TRACE(f.what);
        reset_peak();
        const int64_t before = status_bytes("VmRSS");
        auto t = load(f.path);
        const int64_t cost = status_bytes("VmHWM") - before;
        if (f.error.empty()) {
            EXPECT_EQ(t->state.load(), TrackState::Ready) << t->error;
            EXPECT_GT(t->frames.load(), 0);
            if (f.frames >= 0) {
                EXPECT_EQ(t->frames.load(), f.frames);
            }
        } else {
            EXPECT_EQ(t->state.load(), TrackState::Failed);
            EXPECT_EQ(t->error, f.error);
        }
        // Beyond what the file really decodes to (16-bit stereo plus levels),
        // a load may cost its fixed buffers and a few pages, never the claim.
        const int64_t real = t->frames_decoded.load() * 4;
        if (peaks && cost - real > worst) {
            worst = cost - real;
            worst_what = f.what;
        }
        if (peaks && !kSanitized) {
            EXPECT_LT(cost - real, int64_t(24) << 20) << cost;
        }
        std::printf("  %-48s %-10s %8lld frames  peak +%6.1f MB\n", f.what.c_str(),
                    t->error.empty() ? "ok" : t->error.c_str(),
                    static_cast<long long>(t->frames.load()), double(cost) / 1048576.0);
    }
    std::printf("worst peak beyond the decoded audio: %.1f MB (%s)\n", double(worst) / 1048576.0,
                worst_what.c_str());
}

// Under an address-space limit a header claiming six hours cannot get its
// arrays: that file fails with "err.decode", and the next one still loads.
TEST(Hostile, AllocationFailureFailsOnlyThatFile) {
    if (kSanitized)
        GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
    audio_gen::TempDir dir("krvl-hostile");
    std::vector<hostile_audio::File> files = hostile_audio::make_files(dir.path());
    ASSERT_FALSE(files.empty());
    const std::string hours = dir.file("hours.flac"), good = dir.file("good.wav");
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    rlimit low = old;
    low.rlim_cur = rlim_t(status_bytes("VmSize") + (int64_t(768) << 20));
    ASSERT_EQ(setrlimit(RLIMIT_AS, &low), 0);
    auto a = load(hours);
    auto b = load(good);
    setrlimit(RLIMIT_AS, &old);
    EXPECT_EQ(a->state.load(), TrackState::Failed);
    EXPECT_EQ(a->error, "err.decode");
    EXPECT_EQ(b->state.load(), TrackState::Ready) << b->error;
    EXPECT_EQ(b->frames.load(), 44100);
}
