// Library workers with the real loader: the decoded size a file declares,
// the memory budget that decides which files decode together (by that size,
// not by the file's size on disk), a cancel while waiting for memory, and a
// kick track's tempo arriving in the library.
#include <gtest/gtest.h>

#include <cmath>

#include "support/analysis_audio.h"
#include "support/audio_gen.h"
#include "support/library_script.h"
#include "tracks/library.h"
#include "tracks/library_internal.h"

namespace ls = library_script;
using audio_gen::Container;
using audio_gen::Encoding;
using audio_gen::TempDir;

namespace {

std::vector<float> tone(int64_t frames, int channels) {
    return audio_gen::sine(44100, frames, channels, 440.0, 0.5f);
}

TEST(PcmBytes, DeclaredLengthInStereo16BitWhateverTheFileHolds) {
    TempDir dir("krvl-pcmbytes");
    const int64_t n = 22050;
    struct Case {
        const char* name;
        Container c;
        Encoding e;
        int channels;
        double tolerance; // frames; lossy files carry encoder delay and padding
    };
    const Case cases[] = {
        {"s16.wav", Container::Wav, Encoding::Pcm16, 2, 0},
        {"mono.wav", Container::Wav, Encoding::Pcm16, 1, 0},
        {"float.wav", Container::Wav, Encoding::Float, 2, 0},
        {"s24.aiff", Container::Aiff, Encoding::Pcm24, 2, 0},
        {"rf64.wav", Container::Rf64, Encoding::Pcm16, 2, 0},
        {"s16.flac", Container::Flac, Encoding::Pcm16, 2, 0},
        {"lame.mp3", Container::Mp3, Encoding::Pcm16, 2, 0.05 * n},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = dir.file(c.name);
        ASSERT_TRUE(audio_gen::write(p, c.c, tone(n, c.channels), c.channels, 44100, c.e));
        EXPECT_NEAR(double(library::pcm_bytes(p)), 4.0 * n, 4.0 * c.tolerance);
    }

    // A WAV header may claim far more than the file holds.
    std::string wav;
    wav += "RIFF";
    audio_gen::put_u32(wav, 0xFFFFFFF0u);
    wav += "WAVEfmt ";
    audio_gen::put_u32(wav, 16);
    audio_gen::put_u16(wav, 1);
    audio_gen::put_u16(wav, 2);
    audio_gen::put_u32(wav, 44100);
    audio_gen::put_u32(wav, 44100 * 4);
    audio_gen::put_u16(wav, 4);
    audio_gen::put_u16(wav, 16);
    wav += "data";
    audio_gen::put_u32(wav, 0xFFFFFF00u);
    wav += std::string(4000, '\0');
    std::string liar = dir.file("liar.wav");
    ASSERT_TRUE(audio_gen::write_bytes(liar, wav));
    EXPECT_LE(library::pcm_bytes(liar), 4 * 4044);

    std::string text = dir.file("notes.mp3");
    ASSERT_TRUE(audio_gen::write_bytes(text, "just a few words, no frames"));
    EXPECT_EQ(library::pcm_bytes(text), -1);
    EXPECT_EQ(library::pcm_bytes(dir.file("missing.flac")), -1);
}

// Running totals of what the loads in progress declared.
struct Meter {
    std::mutex m;
    std::map<std::string, int64_t> cost;
    int64_t bytes = 0, max_shared_bytes = 0;
    int running = 0, max_running = 0;
};
Meter& meter() {
    static Meter* m = new Meter;
    return *m;
}

bool metered_load(const std::shared_ptr<Track>& t, const std::atomic<bool>* cancel) {
    Meter& m = meter();
    {
        std::lock_guard<std::mutex> lk(m.m);
        m.bytes += m.cost[t->path];
        ++m.running;
        m.max_running = std::max(m.max_running, m.running);
        if (m.running > 1) // (alone, one file may exceed the budget)
            m.max_shared_bytes = std::max(m.max_shared_bytes, m.bytes);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150)); // make overlaps likely
    bool ok = track::load_now(t, cancel, false); // decoding is what takes the memory
    std::lock_guard<std::mutex> lk(m.m);
    m.bytes -= m.cost[t->path];
    --m.running;
    return ok;
}

class LibraryBudget : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ls::start(); }
    TempDir dir{"krvl-libbudget"};
};

// The big file is small on disk (FLAC of near silence) but declares more PCM
// than the budget: it decodes alone. Small files share the budget two at a
// time.
TEST_F(LibraryBudget, FilesDecodeTogetherOnlyWithinTheBudget) {
    const int64_t small_frames = 44100;
    const int64_t budget = 4 * small_frames * 5 / 2; // two small files fit, three do not
    library::set_memory_budget_for_test(budget);

    std::vector<std::string> paths;
    ls::Script s;
    s.run = metered_load;
    for (int i = 0; i < 6; ++i) {
        std::string p = dir.file("small" + std::to_string(i) + ".wav");
        ASSERT_TRUE(audio_gen::write(p, Container::Wav, tone(small_frames, 2), 2, 44100));
        paths.push_back(p);
    }
    std::string big = dir.file("long-quiet.flac");
    ASSERT_TRUE(audio_gen::write(big, Container::Flac,
                                 std::vector<float>(size_t(2 * 44100 * 4), 0.0f), 2, 44100));
    paths.insert(paths.begin() + 3, big);
    {
        std::lock_guard<std::mutex> lk(meter().m);
        for (auto& p : paths)
            meter().cost[p] = library::pcm_bytes(p);
        ASSERT_GT(meter().cost[big], budget);
    }
    for (auto& p : paths)
        ls::script(p, s);

    library::request(paths, 0, 100);
    ASSERT_TRUE(ls::wait_for([&] {
        for (auto& p : paths)
            if (!library::get(p).found)
                return false;
        return true;
    }));
    std::lock_guard<std::mutex> lk(meter().m);
    EXPECT_LE(meter().max_shared_bytes, budget); // so the big file never shared
    EXPECT_GT(meter().max_shared_bytes, 0);
    EXPECT_EQ(meter().max_running, 2); // the workers still run side by side
    EXPECT_NEAR(library::get(big).duration, 4.0, 1e-9);
    EXPECT_NEAR(library::get(paths[0]).duration, 1.0, 1e-9);
    library::set_memory_budget_for_test(0);
}

// A file waiting for memory that the next request no longer lists leaves
// without being loaded.
TEST_F(LibraryBudget, CancelledWhileWaitingForMemory) {
    std::string big = dir.file("big.wav"), small = dir.file("small.wav");
    ASSERT_TRUE(audio_gen::write(big, Container::Wav, tone(44100 * 2, 2), 2, 44100));
    ASSERT_TRUE(audio_gen::write(small, Container::Wav, tone(4410, 2), 2, 44100));
    library::set_memory_budget_for_test(4 * 44100); // the big file alone exceeds it
    ls::Script gated;
    gated.gated = true;
    gated.ignore_cancel = true;
    ls::script(big, gated);
    ls::script(small, ls::Script{});

    library::request({big, small}, 0, 100);
    ASSERT_TRUE(ls::wait_for([&] { return ls::calls_of(big) == 1; }));
    // The small file waits for memory behind the big one. Two workers taking
    // both files within the same instant may let the small one take its
    // memory first; then there is nothing left to cancel.
    ASSERT_TRUE(ls::wait_for(
        [&] { return library::memory_waits_for_test() == 1 || ls::calls_of(small) > 0; }));
    bool small_first = ls::calls_of(small) > 0;
    RecordProperty("small_first", small_first ? "yes" : "no");
    if (!small_first) {
        library::request({big}, 0, 100);
        ASSERT_TRUE(ls::wait_for([] { return library::memory_waits_for_test() == 0; }));
    }
    ls::open(big);
    ASSERT_TRUE(ls::wait_for([&] { return library::get(big).found; }));
    if (!small_first) {
        EXPECT_EQ(ls::calls_of(small), 0u);
        EXPECT_FALSE(library::get(small).found);
    }
    library::set_memory_budget_for_test(0);
}

TEST_F(LibraryBudget, KickTrackTempoReachesTheLibrary) {
    std::string p = dir.file("kick 128.wav");
    auto pcm = analysis_audio::kick_track(44100, 8.0, 128.0, 0.3, true);
    std::vector<float> f(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i)
        f[i] = float(pcm[i]) / 32768.0f;
    ASSERT_TRUE(audio_gen::write(p, Container::Wav, f, 2, 44100));
    ls::Script real;
    real.run = [](const std::shared_ptr<Track>& t, const std::atomic<bool>* cancel) {
        return track::load_now(t, cancel, true);
    };
    ls::script(p, real);
    library::request({p}, 0, 100);
    ASSERT_TRUE(ls::wait_for([&] { return library::get(p).found; }, 60.0));
    EXPECT_NEAR(library::get(p).bpm, 128.0, 0.05);
    EXPECT_NEAR(library::get(p).duration, 8.0, 1e-9);
}

} // namespace
