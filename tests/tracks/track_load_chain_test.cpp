// Track loading: decoding plus the tempo chain on generated files, the
// published states and log lines, failure keys, cancellation, the attack-grid
// switch and the escaping of file names in the log.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "foundation/logger.h"
#include "support/analysis_audio.h"
#include "support/audio_gen.h"
#include "support/clean_text.h"
#include "tracks/track.h"

using audio_gen::TempDir;

namespace {

// Writes 16-bit stereo PCM as a 16-bit WAV file.
void write_wav(const std::string& path, const std::vector<int16_t>& pcm, int rate) {
    // Dividing by 32768 maps the int16 range into [-1, 1): -32768 becomes exactly -1.0 and 32767
    // about 0.99997, so no sample needs clamping.
    std::vector<float> f(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i)
        f[i] = float(pcm[i]) / 32768.0f;
    // The ASSERT returns from this helper only, which is why the helper has to return void. After
    // a failed write the test is marked failed, but the caller still runs on.
    ASSERT_TRUE(audio_gen::write(path, audio_gen::Container::Wav, f, 2, rate));
}

// Log lines holding needle, over the memory tail.
size_t log_count(const std::string& needle) {
    // Only the newest 500 lines are searched and nothing here clears them between tests, so a test
    // that counts lines needs a file name that no other test's lines contain.
    auto lines = logger::tail(500);
    // Counts lines, not occurrences: a line that holds the needle twice adds one.
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(needle) != std::string::npos;
    }));
}

std::shared_ptr<Track> track_for(const std::string& path) {
    // Only the path is filled in. Title, tempo and error read later come from load_now or from the
    // Track's own defaults.
    auto t = std::make_shared<Track>();
    t->path = path;
    return t;
}

// Distance of two beat-grid origins on a grid of the given period.
double phase_error(double a, double b, double period) {
    // fmod drops whole beats, and the min below takes the shorter way round the beat, so the
    // result lies between 0 and period / 2. At 126 BPM the period is 0.476 s: origins 0.68 and
    // 0.21 differ by 0.47, which is an error of only 0.006.
    double d = std::fmod(std::fabs(a - b), period);
    return std::min(d, period - d);
}

class TrackLoad : public ::testing::Test {
  protected:
    // gtest builds a new fixture object for each test, so every test here works in a TempDir of
    // its own.
    TempDir dir{"krvl-load"};
};

TEST_F(TrackLoad, KickTrackEndsReadyWithTempoGridAndOneLogLine) {
    const double bpm = 126.0, first = 0.21;
    std::string path = dir.file("kick 126.wav");
    write_wav(path, analysis_audio::kick_track(44100, 20.0, bpm, first, true), 44100);

    auto t = track_for(path);
    ASSERT_TRUE(track::load_now(t, nullptr, true));
    EXPECT_EQ(t->state.load(), TrackState::Ready);
    EXPECT_EQ(t->title, "kick 126");
    EXPECT_NEAR(t->bpm.load(), bpm, 0.05);
    // first_beat may name any beat of the grid, so only its phase is compared. The 12 ms allowed
    // are about 2.5% of a beat at this tempo.
    EXPECT_LT(phase_error(t->first_beat.load(), first, 60.0 / bpm), 0.012);
    EXPECT_GT(t->confidence.load(), 0.0f);
    EXPECT_EQ(t->progress.load(), 1.0f);
    EXPECT_TRUE(t->error.empty());
    // 20 s at 44100 Hz are 882000 frames; a frame counts once for both channels.
    EXPECT_EQ(t->frames.load(), 20 * 44100);

    char expect[160];
    // The expected line is built from the published values, not from the nominal 126 and 0.21. A
    // result that is slightly off but within tolerance still matches, while a log line that
    // disagrees with the Track does not.
    std::snprintf(expect, sizeof expect, "Analysed: %.3f BPM, first beat %.3f s, confidence %.2f",
                  t->bpm.load(), t->first_beat.load(), double(t->confidence.load()));
    // An exact count of one also catches a line logged twice. The title at its end is the file
    // name without folder and extension.
    EXPECT_EQ(log_count(std::string(expect) + " - kick 126"), 1u);
}

TEST_F(TrackLoad, AsyncLoadPublishesReadyOnItsOwnThread) {
    std::string path = dir.file("async.wav");
    write_wav(path, analysis_audio::kick_track(44100, 12.0, 100.0, 0.1, false), 44100);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Track> t = track::load_async(path, cancel);
    ASSERT_TRUE(t);
    // Path and title are read before the state is polled, so load_async has to fill them in before
    // it returns, not on the loading thread.
    EXPECT_EQ(t->path, path);
    EXPECT_EQ(t->title, "async");
    // The deadline keeps a stuck loader from hanging the test run. The loop also ends on Failed,
    // and the ASSERT after it tells Ready from both other outcomes.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (t->state.load() != TrackState::Ready && t->state.load() != TrackState::Failed &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(t->state.load(), TrackState::Ready);
    EXPECT_NEAR(t->bpm.load(), 100.0, 0.05);
}

// Child side: loads path with room for threads and small allocations, but
// not for the PCM the file claims; exits 0 when the Track ends Failed with
// "err.decode".
[[noreturn]] void load_with_little_memory(const std::string& path) {
    // The first field of statm is the size of the address space in pages. The limit must be set
    // relative to it, because the process has mapped its libraries before this point and RLIMIT_AS
    // counts them too.
    long pages = 0, page = sysconf(_SC_PAGESIZE);
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    // Current size plus 1 GiB: enough for a thread's stack and small buffers, far too little for
    // 3.7 GB of PCM. If statm could not be read, pages is 0 and the limit is 1 GiB in total.
    rlim_t limit = rlim_t(pages) * rlim_t(page) + (rlim_t(1) << 30);
    rlimit rl{limit, limit};
    setrlimit(RLIMIT_AS, &rl);
    auto t = track::load_async(path, std::make_shared<std::atomic<bool>>(false));
    // Waits for 2000 sleeps of 5 ms, at least 10 s, unless the load ends sooner. A load that is
    // still running then counts as not failed and gives exit code 1.
    for (int i = 0;
         i < 2000 && t->state.load() != TrackState::Failed && t->state.load() != TrackState::Ready;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The error text is compared only once the state is Failed; the && keeps it from being read
    // while the loader may still be writing it.
    bool failed = t->state.load() == TrackState::Failed && t->error == "err.decode";
    std::exit(failed ? 0 : 1);
}

// A FLAC header may declare hours in a tiny file; when the memory for that
// cannot be had, the deck's loader shows a failed load instead of ending the
// program. Runs in a child process with a limited address space.
TEST_F(TrackLoad, AsyncLoadTurnsAnExceptionIntoAFailedTrack) {
    std::string path = dir.file("claims-hours.flac");
    // 4410 stereo frames, a tenth of a second, so the file on disk is tiny whatever its header
    // claims afterwards.
    std::vector<float> pcm(2 * 4410, 0.1f);
    ASSERT_TRUE(audio_gen::write(path, audio_gen::Container::Flac, pcm, 2, 44100));
    std::string bytes = audio_gen::read_bytes(path);
    // Bytes up to index 25 are patched below, so the file has to be longer than that before it is
    // indexed.
    ASSERT_GT(bytes.size(), 26u);
    ASSERT_EQ(bytes.substr(0, 4), "fLaC");
    // STREAMINFO's 36-bit sample count: low nibble of byte 21, bytes 22..25.
    const uint64_t claimed = uint64_t(44100) * 21000; // nearly six hours: 3.7 GB of PCM
    // Only the low nibble belongs to the sample count; the high one is part of the bits-per-sample
    // field and has to survive. The claimed 926100000 frames fit in 32 bits, so the nibble becomes
    // 0.
    bytes[21] = char((uint8_t(bytes[21]) & 0xF0) | uint8_t(claimed >> 32));
    // The remaining 32 bits go in big-endian order, with shifts of 24, 16, 8 and 0: 0x37332A20 is
    // written as 37 33 2A 20.
    for (int i = 0; i < 4; ++i)
        bytes[size_t(22 + i)] = char(uint8_t(claimed >> (24 - 8 * i)));
    ASSERT_TRUE(audio_gen::write_bytes(path, bytes));

    // In this style the child starts the test binary afresh and runs this test again up to
    // EXPECT_EXIT, so the patched file must be made by the code above it. No threads of the parent
    // are carried into the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code is the child's only report. The memory limit ends with the child and does not
    // touch the tests that follow.
    EXPECT_EXIT(load_with_little_memory(path), ::testing::ExitedWithCode(0), "");
}

TEST_F(TrackLoad, WithoutAnalysisReadyWithoutTempo) {
    std::string path = dir.file("pad.wav");
    write_wav(path, analysis_audio::kick_track(44100, 4.0, 120.0, 0.0, false), 44100);
    auto t = track_for(path);
    ASSERT_TRUE(track::load_now(t, nullptr, false));
    EXPECT_EQ(t->state.load(), TrackState::Ready);
    EXPECT_EQ(t->bpm.load(), 0.0);
    EXPECT_EQ(t->progress.load(), 1.0f); // last decoding value, the whole file
    // The needle is a plain substring, so the title of another analysed track that begins with
    // "pad" would be counted here too.
    EXPECT_EQ(log_count(" - pad"), 0u);
}

TEST_F(TrackLoad, NoiseEndsReadyWithZeroTempo) {
    std::string path = dir.file("hiss.wav");
    write_wav(path, analysis_audio::white_noise(44100, 8.0), 44100);
    auto t = track_for(path);
    ASSERT_TRUE(track::load_now(t, nullptr, true));
    EXPECT_EQ(t->state.load(), TrackState::Ready);
    EXPECT_EQ(t->bpm.load(), 0.0);
    // Together with the count of one below, this shows that the line for hiss is the zero-tempo
    // line. It holds only while no other analysis in the tail ended at 0.000 BPM.
    EXPECT_EQ(log_count("Analysed: 0.000 BPM"), log_count(" - hiss"));
    EXPECT_EQ(log_count(" - hiss"), 1u);
}

TEST_F(TrackLoad, FailuresCarryTheirKeyAndOneWarning) {
    std::string riff = "RIFF";
    // The RIFF size counts the bytes after it, here just the four of "WAVE". The header is
    // therefore consistent, and the file is 12 bytes long.
    audio_gen::put_u32(riff, 4);
    riff += "WAVE"; // a WAV family file without any chunk
    struct Case {
        const char* name;
        std::string bytes; // empty: the file is not created
        const char* key;
    };
    // The key tells how far loading came: err.format when no known container was recognised, which
    // includes a missing file, and err.decode when the header was recognised but gave no audio.
    const Case cases[] = {
        {"missing.wav", "", "err.format"},
        {"text.wav", "this is not audio at all, only words\n", "err.format"},
        {"chunkless.wav", riff, "err.decode"},
        {"broken.flac", std::string("fLaC") + std::string(60, '\x55'), "err.decode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        if (!c.bytes.empty()) {
            ASSERT_TRUE(audio_gen::write_bytes(path, c.bytes));
        }
        auto t = track_for(path);
        EXPECT_FALSE(track::load_now(t, nullptr, true));
        EXPECT_EQ(t->state.load(), TrackState::Failed);
        EXPECT_EQ(t->error, c.key);
        // The failure line holds the full path, while the line of a finished analysis holds the
        // title. The names used here contain nothing that log_escape would change.
        EXPECT_EQ(log_count("Cannot load " + path + " (" + c.key + ")"), 1u);
    }
}

TEST_F(TrackLoad, CancelledBeforeDecodingLeavesLoadingWithoutKeyOrLog) {
    std::string path = dir.file("cancel-early.wav");
    write_wav(path, analysis_audio::kick_track(44100, 10.0, 120.0, 0.0, false), 44100);
    std::atomic<bool> cancel{true};
    auto t = track_for(path);
    // The flag is already set when loading starts. A cancelled load returns false like a failed
    // one, so callers have to look at the state to tell them apart: it is not Failed and error
    // stays empty.
    EXPECT_FALSE(track::load_now(t, &cancel, true));
    EXPECT_EQ(t->state.load(), TrackState::Loading);
    EXPECT_TRUE(t->error.empty());
    EXPECT_EQ(t->bpm.load(), 0.0);
    // Both forms are checked because a failure would log the path and a finished analysis would
    // log the title.
    EXPECT_EQ(log_count(path), 0u);
    EXPECT_EQ(log_count("cancel-early"), 0u);
}

TEST_F(TrackLoad, CancelledDuringAnalysisLeavesAnalysingWithoutResult) {
    std::string path = dir.file("cancel-late.wav");
    write_wav(path, analysis_audio::kick_track(44100, 60.0, 120.0, 0.0, true), 44100);
    std::atomic<bool> cancel{false};
    auto t = track_for(path);
    // Cancels as soon as decoding is done; the envelope of a minute takes far
    // longer than this thread needs to notice.
    std::thread canceller([&] {
        // Yields instead of sleeping, so that the flag is set as soon as possible after decoding
        // ends and well before the analysis can finish.
        while (t->state.load() != TrackState::Analysing)
            std::this_thread::yield();
        cancel.store(true);
    });
    bool ok = track::load_now(t, &cancel, true);
    // Joined before the checks, because the thread uses t and cancel by reference, and a
    // std::thread destroyed while still joinable ends the program.
    canceller.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(t->state.load(), TrackState::Analysing);
    EXPECT_EQ(t->bpm.load(), 0.0);
    EXPECT_TRUE(t->error.empty());
    EXPECT_EQ(log_count("cancel-late"), 0u);
}

// The attack grid prints its diagnostic lines (starting "attack") only when
// it runs; an empty KRVL_NO_ATTACK still switches it off.
TEST_F(TrackLoad, NoAttackSkipsTheAttackGridEvenWhenEmpty) {
    std::string path = dir.file("attack.wav");
    write_wav(path, analysis_audio::kick_track(44100, 12.0, 124.0, 0.05, true), 44100);
    // Turns on the diagnostic lines on stderr, which are the only sign by which this test sees
    // whether the attack grid ran.
    setenv("KRVL_BPM_DEBUG", "1", 1);
    struct Case {
        const char* no_attack; // null: unset
        bool grid_runs;
    };
    for (Case c : {Case{nullptr, true}, Case{"", false}, Case{"1", false}}) {
        SCOPED_TRACE(c.no_attack ? c.no_attack : "(unset)");
        // Tests the pointer, not the text: null unsets the variable, while "" sets it to an empty
        // value, which is the case the test is named for.
        if (c.no_attack)
            setenv("KRVL_NO_ATTACK", c.no_attack, 1);
        else
            unsetenv("KRVL_NO_ATTACK");
        auto t = track_for(path);
        testing::internal::CaptureStderr();
        // The result is kept and checked only after the capture has ended, so that a failed load
        // does not return with stderr still captured.
        bool ok = track::load_now(t, nullptr, true);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok);
        EXPECT_NEAR(t->bpm.load(), 124.0, 0.05);
        // The leading newline ties the match to the start of a line, so "attack" in the middle of
        // another message does not count. It also means that some other line has to come before
        // it.
        EXPECT_EQ(err.find("\nattack") != std::string::npos, c.grid_runs) << err;
    }
    // The environment belongs to the whole process, so both variables are removed before other
    // tests load tracks.
    unsetenv("KRVL_NO_ATTACK");
    unsetenv("KRVL_BPM_DEBUG");
}

TEST(LogEscape, ControlBytesCannotStartOrFakeALine) {
    struct Case {
        std::string in, out;
    };
    // The NUL case passes its length, 5, because a string built from the bare literal would stop
    // at "nul". A backslash is doubled so that a name that really contains the characters \x0a
    // cannot be mistaken for an escaped newline.
    const Case cases[] = {
        {"plain name.mp3", "plain name.mp3"},
        {"a\nb", "a\\x0ab"},
        {"a\r\n12:00:00 INFO fake", "a\\x0d\\x0a12:00:00 INFO fake"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"esc\x1b[2Jdel\x7f", "esc\\x1b[2Jdel\\x7f"},
        {"back\\x0a", "back\\\\x0a"},
        {"caf\xc3\xa9 \xe2\x99\xab.flac", "caf\xc3\xa9 \xe2\x99\xab.flac"}, // UTF-8 stays
    };
    for (const Case& c : cases)
        EXPECT_EQ(track::log_escape(c.in), c.out);
}

TEST(LogEscape, C1ControlsAndBytesOutsideUtf8AreEscapedOneByOne) {
    struct Case {
        const char* what;
        std::string in, out;
    };
    // C2 80 to C2 9F are valid UTF-8 but encode control characters, so they are escaped too. Of
    // the invalid forms, C0 AF would be an overlong "/", ED A0 80 the surrogate U+D800 and F4 90
    // 80 80 would be U+110000. A cut sequence does not swallow the valid character that follows
    // it.
    const Case cases[] = {
        {"C1 CSI", "csi\xc2\x9bK", "csi\\xc2\\x9bK"},
        {"C1 first, NEL, last", "\xc2\x80 \xc2\x85 \xc2\x9f", "\\xc2\\x80 \\xc2\\x85 \\xc2\\x9f"},
        {"lone C1 byte", "lone\x9bx", "lone\\x9bx"},
        {"byte order mark bytes", "\xff\xfe mark", "\\xff\\xfe mark"},
        {"never a lead", "\xc0\xc1\xf5\xf8\xfe", "\\xc0\\xc1\\xf5\\xf8\\xfe"},
        {"overlong", "\xc0\xaf \xe0\x80\xaf \xe0\x9f\xbf \xf0\x80\x80\xaf \xf0\x8f\xbf\xbf",
         "\\xc0\\xaf \\xe0\\x80\\xaf \\xe0\\x9f\\xbf \\xf0\\x80\\x80\\xaf \\xf0\\x8f\\xbf\\xbf"},
        {"surrogates", "\xed\xa0\x80 \xed\xbf\xbf", "\\xed\\xa0\\x80 \\xed\\xbf\\xbf"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"cut at the end, 3 bytes", "cut\xe2\x99", "cut\\xe2\\x99"},
        {"cut at the end, 4 bytes", "cut\xf0\x9f\x8e", "cut\\xf0\\x9f\\x8e"},
        {"cut, then a character", "\xe2\x99\xc3\xa9", "\\xe2\\x99\xc3\xa9"},
        {"cut by a control", "\xe2\n\x99", "\\xe2\\x0a\\x99"},
        {"backslash beside", "\\\xff", "\\\\\\xff"},
        // Edges of the valid ranges stay as they are.
        {"first after C1", "nbsp\xc2\xa0|\xdf\xbf", "nbsp\xc2\xa0|\xdf\xbf"},
        {"3-byte edges", "\xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbd",
         "\xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbd"},
        {"4-byte edges", "\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf"},
        {"CJK and emoji", "\xe9\x9f\xb3\xe6\xa5\xbd \xf0\x9f\x8e\xb5.mp3",
         "\xe9\x9f\xb3\xe6\xa5\xbd \xf0\x9f\x8e\xb5.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = track::log_escape(c.in);
        EXPECT_EQ(got, c.out);
        // Checks the output with a second judge, so a mistake in the expected column cannot let an
        // unclean text pass.
        EXPECT_TRUE(testsupport::clean_text(got));
    }
}

// Against GLib's validator over every 1- and 2-byte text and the 3- and
// 4-byte ones around each lead byte's edges: the escape's output is always
// clean, and a clean text without a backslash comes back unchanged.
TEST(LogEscape, AgreesWithGlibOnEveryShortSequence) {
    // These values sit on both sides of the limits for a second byte: 80 and BF in general, A0
    // after E0, 9F after ED, 90 after F0 and 8F after F4.
    const std::vector<int> edges = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0};
    std::vector<std::string> texts;
    // Builds 256 one-byte and 65536 two-byte texts, 40960 of three bytes for leads E0 to EF, and
    // 17600 of three or four bytes for F0 to FF: 124352 in all.
    for (int a = 0; a < 256; ++a) {
        texts.push_back(std::string(1, char(a)));
        for (int b = 0; b < 256; ++b) {
            // The brace list keeps NUL bytes inside the text, where a C string would end at the
            // first one.
            texts.push_back({char(a), char(b)});
            if (a >= 0xe0 && a < 0xf0)
                for (int c : edges)
                    texts.push_back({char(a), char(b), char(c)});
        }
        if (a >= 0xf0)
            for (int b : edges)
                for (int c : edges) {
                    texts.push_back({char(a), char(b), char(c)});
                    for (int d : edges)
                        texts.push_back({char(a), char(b), char(c), char(d)});
                }
    }
    int checked = 0;
    for (const std::string& in : texts) {
        const std::string out = track::log_escape(in);
        // ASSERT stops at the first bad text; with EXPECT one mistake could print thousands of
        // failures.
        ASSERT_TRUE(testsupport::clean_text(out)) << "escaped from " << testing::PrintToString(in);
        const bool clean = testsupport::clean_text(in);
        // A backslash is clean, yet log_escape doubles it, so texts that contain one are left out
        // of the unchanged check.
        if (clean && in.find('\\') == std::string::npos) {
            ASSERT_EQ(out, in);
            ++checked;
        }
        // The tools' form changes a text only when it is not clean.
        ASSERT_EQ(track::output_escape(in), clean ? in : out);
    }
    EXPECT_GT(checked, 1000); // the valid side was reached, not only the escaped one
}

TEST_F(TrackLoad, NamesOutsideUtf8KeepTheLogValid) {
    // A C1 control, bytes that start nothing and a stray continuation byte.
    const std::string name = "csi\xc2\x9bK bom\xff\xfe lone\x9b";
    const std::string shown = "csi\\xc2\\x9bK bom\\xff\\xfe lone\\x9b";
    struct Case {
        const char* what;
        bool audio;
        std::string line_holds;
    };
    // The failing load logs the whole path and the successful one only the title, so the escape
    // has to be applied to both kinds of line.
    const Case cases[] = {
        {"fails", false, "Cannot load " + dir.path() + "/" + shown + ".mp3 (err.format)"},
        {"loads", true, " - " + shown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file(name + (c.audio ? ".wav" : ".mp3"));
        if (c.audio)
            write_wav(path, analysis_audio::kick_track(44100, 8.0, 120.0, 0.1, false), 44100);
        else
            ASSERT_TRUE(audio_gen::write_bytes(path, "not audio"));
        const std::string mark = std::string("mark: ") + c.what;
        // Logged just before the load, so that the lines written by this load can be told from
        // those of earlier ones.
        logger::info(mark);
        EXPECT_EQ(track::load_now(track_for(path), nullptr, true), c.audio);

        std::vector<std::string> lines = logger::tail(500);
        // Searches from the newest line backwards and compares only the end of each line, since
        // the logger may put its own prefix before the message.
        auto from = std::find_if(lines.rbegin(), lines.rend(), [&](const std::string& l) {
            return l.size() >= mark.size() &&
                   l.compare(l.size() - mark.size(), mark.size(), mark) == 0;
        });
        ASSERT_NE(from, lines.rend());
        // The distance from the newest line is the number of lines logged after the mark: 0 would
        // mean that the load was silent, 2 that it logged twice. With exactly 1, lines.back() is
        // the load's own line.
        ASSERT_EQ(from - lines.rbegin(), 1) << "one line per load";
        const std::string& line = lines.back();
        EXPECT_TRUE(testsupport::clean_text(line));
        EXPECT_NE(line.find(c.line_holds), std::string::npos) << line;
    }
}

TEST_F(TrackLoad, FileNameWithNewlineCannotForgeALogLine) {
    std::string path = dir.file("evil\n00:00:00 ERROR forged.wav");
    ASSERT_TRUE(audio_gen::write_bytes(path, "not audio"));
    auto t = track_for(path);
    EXPECT_FALSE(track::load_now(t, nullptr, false));
    // Looks at every line in the tail: an entry holding a raw line break would show up as two
    // lines, the second of them under the file name's control.
    for (const std::string& l : logger::tail(500))
        EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
    EXPECT_EQ(log_count("Cannot load " + dir.path() +
                        "/evil\\x0a00:00:00 ERROR forged.wav "
                        "(err.format)"),
              1u);
}

} // namespace
