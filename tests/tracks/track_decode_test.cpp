// Decoding: every format against what was written, the content sniffer with
// hand-made headers, the declared-size limits, truncated and crafted files,
// non-finite samples, and cancelling or reading while a decode runs.
#include <grp.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "support/audio_gen.h"
#include "tracks/track.h"
#include "tracks/track_internal.h"

using namespace audio_gen;
using namespace std::string_literals;
using track::Format;

namespace {

// The track hangs on a shared pointer, so a result can be returned and copied while its arrays
// stay where they are. It is kept after a failed decode too, since the tests then read its error
// key and counters.
struct Decoded {
    std::shared_ptr<Track> t = std::make_shared<Track>();
    bool ok = false;
};

// The path goes in first, because decode is handed nothing but the track and the flag. Leaving out
// cancel passes a null pointer on.
Decoded decode_file(const std::string& path, const std::atomic<bool>* cancel = nullptr) {
    Decoded d;
    d.t->path = path;
    d.ok = track::decode(*d.t, cancel);
    return d;
}

// Different signals left and right so that a swap or a mono mix shows.
std::vector<float> stereo_test_signal(int rate, int64_t frames) {
    // Interleaved, left before right: frame i sits at 2 * i and 2 * i + 1.
    std::vector<float> out(size_t(frames) * 2);
    for (int64_t i = 0; i < frames; i++) {
        double t = double(i) / rate;
        // The left peak stays within 0.5 + 0.2 = 0.7 and the right within 0.6, so nothing clips
        // and expected_pcm only scales and rounds.
        out[size_t(2 * i)] =
            float(0.5 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 3100 * t));
        out[size_t(2 * i + 1)] = float(-0.6 * std::sin(2 * M_PI * 660 * t));
    }
    return out;
}

// The 16-bit value a float sample should become: clamped, scaled by 32767 and rounded half away
// from zero. 0.5 gives 16383.5 and so 16384, -0.5 gives -16384, and 1.0 becomes 32767.5, which the
// cast cuts to 32767. Do not pass NaN, whose cast to an integer is undefined.
int16_t expected_pcm(float v) {
    double d = double(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
    return int16_t(d >= 0 ? d + 0.5 : d - 0.5);
}

// Memory of this process that is really in RAM, from the second field of statm. That field counts
// pages, taken here as 4096 bytes each. If the file cannot be read, the result is 0.
int64_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    int64_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * 4096;
}

// Replaces the 36-bit total sample count of a FLAC file's STREAMINFO block.
void patch_flac_total(std::string& bytes, uint64_t total) {
    // A fatal assertion returns from this helper alone and needs it to be void; the calling test
    // goes on after it.
    ASSERT_EQ(bytes.compare(0, 4, "fLaC"), 0);
    size_t at = 8 + 13; // after the marker and block header; low nibble of byte 13
    // The byte is shared: its high nibble belongs to the sample size and must survive, its low
    // nibble takes bits 32 to 35 of the total.
    bytes[at] = char((static_cast<unsigned char>(bytes[at]) & 0xF0) | ((total >> 32) & 0x0F));
    // The other 32 bits follow with the highest byte first. Six hours at 8000 Hz are 172800000
    // frames, stored as 0A 4C B8 00 after a zero nibble.
    for (int i = 0; i < 4; i++)
        bytes[at + 1 + size_t(i)] = char((total >> (24 - 8 * i)) & 0xFF);
}

// A plain 16-bit PCM WAV header whose data chunk claims data_bytes.
std::string wav_header(int channels, uint32_t rate, uint32_t data_bytes) {
    std::string h = "RIFF";
    // The RIFF size counts what follows this field: 4 bytes of WAVE, 24 of the fmt chunk and 8 of
    // the data chunk's header make 36, plus the samples. The sum is 32-bit, so a claim close to 4
    // GB wraps round.
    put_u32(h, 36 + data_bytes);
    h += "WAVEfmt ";
    put_u32(h, 16);
    put_u16(h, 1);
    put_u16(h, uint32_t(channels));
    put_u32(h, rate);
    // Bytes per second, then bytes per frame. Both must agree with 16-bit samples: stereo at 44100
    // Hz gives 176400 and 4.
    put_u32(h, rate * uint32_t(channels) * 2);
    put_u16(h, uint32_t(channels) * 2);
    put_u16(h, 16);
    h += "data";
    put_u32(h, data_bytes);
    // The result is 44 bytes long and holds no samples. Callers append as many as they like, which
    // need not match data_bytes.
    return h;
}

// Bytes that hold no frame sync (no 0xFF).
std::string junk(size_t n) {
    // The remainder by 251 is at most 250, or 0xFA, which is what keeps 0xFF out. The bytes depend
    // on the index alone, so each run gets the same ones.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char((i * 7919 + 13) % 251);
    return s;
}

// An ID3v2.4 tag of the given body length (zero padding).
std::string id3_tag(uint32_t body) {
    std::string t = "ID3";
    t.push_back(4);
    t.push_back(0);
    t.push_back(0);
    // The size is written seven bits to a byte, highest first, with the top bit clear. A body of
    // 300 becomes 0, 0, 2, 44, as 2 * 128 + 44 = 300. The ten header bytes are not counted, so
    // what follows such a tag starts at 310.
    for (int shift : {21, 14, 7, 0})
        t.push_back(char((body >> shift) & 0x7F));
    t.append(body, '\0');
    return t;
}

} // namespace

// [SECTION] Round trip per format

struct FormatCase {
    // Serves as the file name and, with its dots replaced, as the test's name, so it must differ
    // from case to case.
    const char* name;
    Container container;
    Encoding encoding;
    int rate;
    int max_lsb_error; // lossless formats: rounding only
};

class DecodeFormats : public ::testing::TestWithParam<FormatCase> {};

// Writes a known signal, decodes it and checks the counters as well as the samples. All of these
// formats give back the exact length, so frames, frames_decoded and the array size must match to
// the frame.
TEST_P(DecodeFormats, SamplesMatchWhatWasWritten) {
    const FormatCase& c = GetParam();
    TempDir dir;
    const int64_t frames = c.rate * 3 / 2 + 123; // not a multiple of the chunk size
    std::vector<float> pcm = stereo_test_signal(c.rate, frames);
    std::string path = dir.file(c.name);
    ASSERT_TRUE(write(path, c.container, pcm, 2, c.rate, c.encoding));

    Decoded d = decode_file(path);
    ASSERT_TRUE(d.ok) << d.t->error;
    const Track& t = *d.t;
    EXPECT_TRUE(t.error.empty());
    EXPECT_EQ(t.rate.load(), c.rate);
    EXPECT_EQ(t.frames.load(), frames);
    EXPECT_EQ(t.frames_decoded.load(), frames);
    ASSERT_EQ(t.pcm.size(), size_t(frames) * 2);
    // Only the largest difference is kept, so a bad decode reports one number instead of a failure
    // for thousands of samples.
    int worst = 0;
    for (size_t i = 0; i < size_t(frames) * 2; i++)
        worst = std::max(worst, std::abs(int(t.pcm[i]) - int(expected_pcm(pcm[i]))));
    EXPECT_LE(worst, c.max_lsb_error);
    EXPECT_GT(t.bins_filled.load(), 0);
    EXPECT_FLOAT_EQ(t.progress.load(), 1.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Lossless, DecodeFormats,
    ::testing::Values(FormatCase{"s16.wav", Container::Wav, Encoding::Pcm16, 44100, 1},
                      FormatCase{"s24.wav", Container::Wav, Encoding::Pcm24, 48000, 1},
                      FormatCase{"f32.wav", Container::Wav, Encoding::Float, 44100, 1},
                      FormatCase{"s24.rf64", Container::Rf64, Encoding::Pcm24, 96000, 1},
                      FormatCase{"s16.aiff", Container::Aiff, Encoding::Pcm16, 44100, 1},
                      FormatCase{"f32.aifc", Container::Aiff, Encoding::Float, 22050, 1},
                      FormatCase{"s16.flac", Container::Flac, Encoding::Pcm16, 44100, 1},
                      FormatCase{"s24.flac", Container::Flac, Encoding::Pcm24, 48000, 1}),
    [](const auto& param_info) {
        // GoogleTest accepts letters, digits and underscores in a parameter name, so "s16.wav" has
        // to become "s16_wav".
        std::string n = param_info.param.name;
        for (char& ch : n)
            if (ch == '.')
                ch = '_';
        return n;
    });

TEST(Decode, WrittenFilesCarryTheirContainerMagic) {
    // Guards the round-trip table: RF64 and AIFC must really be those containers.
    TempDir dir;
    std::vector<float> pcm = stereo_test_signal(44100, 4410);
    ASSERT_TRUE(write(dir.file("a.rf64"), Container::Rf64, pcm, 2, 44100));
    // Plain AIFF has no float samples, so asking for them is what should turn the container into
    // AIFC.
    ASSERT_TRUE(write(dir.file("a.aifc"), Container::Aiff, pcm, 2, 44100, Encoding::Float));
    EXPECT_EQ(read_bytes(dir.file("a.rf64")).substr(0, 4), "RF64");
    // The form type follows the four bytes of FORM and the four of the size, hence offset 8.
    EXPECT_EQ(read_bytes(dir.file("a.aifc")).substr(8, 4), "AIFC");
}

TEST(Decode, Mp3IsGaplessAlignedAndCloseToTheSource) {
    TempDir dir;
    const int rate = 44100;
    const int64_t frames = 2 * rate;
    std::vector<float> pcm = stereo_test_signal(rate, frames);
    std::string path = dir.file("a.mp3");
    ASSERT_TRUE(write(path, Container::Mp3, pcm, 2, rate));

    Decoded d = decode_file(path);
    ASSERT_TRUE(d.ok) << d.t->error;
    const Track& t = *d.t;
    EXPECT_EQ(t.rate.load(), rate);
    // The encoder's delay and padding are removed: same length, no shift.
    EXPECT_EQ(t.frames.load(), frames);
    // The sides are measured apart, so a fault in one cannot hide behind the other.
    for (int ch = 0; ch < 2; ch++) {
        double sig = 0, err = 0;
        // The first and last 2000 frames are left out, so the figure describes the steady part of
        // the signal and not the codec's edges.
        for (int64_t i = 2000; i < frames - 2000; i++) {
            // The reference is rounded to 16 bits like the decoded samples, so that rounding does
            // not count as codec error.
            double ref = expected_pcm(pcm[size_t(2 * i + ch)]) / 32767.0;
            double got = t.pcm[size_t(2 * i + ch)] / 32767.0;
            sig += ref * ref;
            err += (got - ref) * (got - ref);
        }
        // 25 dB means the error holds less than about 1/316 of the signal's energy. This also
        // catches a shift: one frame of delay turns the 3100 Hz tone by 0.44 radians, which alone
        // brings the left side down to about 15 dB.
        EXPECT_GT(10 * std::log10(sig / err), 25.0) << "channel " << ch;
    }
}

TEST(Decode, LevelsMatchTheSinkFedOnOneThread) {
    // The decoder reads and a second thread measures, a few chunks behind;
    // an uncompressed file is converted on the first, a compressed one on
    // the second. Every level byte, the loudness and the peak must equal a
    // single-threaded sink's fed with the library's own output, for a stream
    // of many chunks and one that ends within its first chunk.
    TempDir dir;
    const int rate = 44100;
    for (Container c : {Container::Wav, Container::Flac})
        for (int64_t frames : {int64_t(rate) * 6 + 1234, int64_t(100)}) {
            SCOPED_TRACE(testing::Message() << (c == Container::Wav ? "wav " : "flac ") << frames);
            std::vector<float> pcm = stereo_test_signal(rate, frames);
            std::vector<float> hiss = noise(frames, 2, 0.2f, 3);
            // The index counts single values, so the gain changes between 1.0 and 0.2 every 25000
            // values, or 12500 frames. The long stream thus has loud and quiet stretches for the
            // levels to follow.
            for (size_t i = 0; i < pcm.size(); i++)
                pcm[i] = pcm[i] * float(i % 50000 < 25000 ? 1.0 : 0.2) + hiss[i];
            std::string path = dir.file("f.audio");
            ASSERT_TRUE(write(path, c, pcm, 2, rate, Encoding::Float));
            Decoded d = decode_file(path);
            ASSERT_TRUE(d.ok) << d.t->error;

            // The reference is fed from the file and not from pcm, because writing may already
            // have rounded the samples. The struct must be zeroed before a file is opened for
            // reading.
            SF_INFO info{};
            SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
            ASSERT_NE(f, nullptr);
            std::vector<float> samples(size_t(frames) * 2);
            // This call counts frames, not single values, so the buffer needs two floats for each.
            EXPECT_EQ(sf_readf_float(f, samples.data(), frames), frames);
            sf_close(f);
            // The sink writes into this track through a pointer, so the track is declared first
            // and outlives it.
            Track ref;
            track::Sink sink(&ref);
            sink.begin(2, rate, frames);
            // The whole stream goes in as one push between begin and finish. Equality with the
            // chunked decode therefore also shows that the result does not hang on where the
            // stream is split.
            sink.push(samples.data(), frames);
            sink.finish();

            const Track& t = *d.t;
            ASSERT_EQ(t.frames.load(), frames);
            ASSERT_EQ(t.bins_filled.load(), ref.bins_filled.load());
            for (size_t i = 0; i < size_t(frames) * 2; i++)
                ASSERT_EQ(t.pcm[i], ref.pcm[i]) << i;
            // Both lists keep the same order, so band 0 in a failure message means peaks and band
            // 3 means highs.
            const LevelArray* got[] = {&t.peaks, &t.lows, &t.mids, &t.highs};
            const LevelArray* want[] = {&ref.peaks, &ref.lows, &ref.mids, &ref.highs};
            for (int b = 0; b < 4; b++)
                for (size_t i = 0; i < want[b]->size(); i++)
                    ASSERT_EQ(got[b]->load(i), want[b]->load(i)) << "band " << b << " bin " << i;
            // Compared exactly, without a tolerance. A change that merely adds the same floats in
            // another order can fail here.
            EXPECT_EQ(t.loudness_db.load(), ref.loudness_db.load());
            EXPECT_EQ(t.peak_db.load(), ref.peak_db.load());
            EXPECT_FLOAT_EQ(t.progress.load(), 1.0f);
        }
}

TEST(Decode, MonoGivesIdenticalSidesAndOwnRateIsKept) {
    TempDir dir;
    std::vector<float> mono = sine(48000, 24000, 1, 1000.0, 0.7f);
    std::string path = dir.file("m.flac");
    ASSERT_TRUE(write(path, Container::Flac, mono, 1, 48000));
    Decoded d = decode_file(path);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.t->rate.load(), 48000);
    // The bin follows the rate. At 44100 Hz the tests here count 100 frames to a bin; the same
    // time at 48000 Hz is 108.8 frames, rounded to 109.
    EXPECT_EQ(d.t->bin_frames.load(), 109);
    for (size_t i = 0; i < 24000; i++) {
        ASSERT_EQ(d.t->pcm[2 * i], d.t->pcm[2 * i + 1]);
        ASSERT_NEAR(d.t->pcm[2 * i], expected_pcm(mono[i]), 1);
    }
}

TEST(Decode, NonFiniteSamplesDecodeAsSilence) {
    TempDir dir;
    std::vector<float> pcm = sine(44100, 4410, 2, 440.0, 0.5f);
    // Indices 100 and 101 are the left and right of frame 50, and 202 is the left of frame 101, so
    // both sides and both signs of infinity are covered.
    pcm[100] = NAN;
    pcm[101] = INFINITY;
    pcm[202] = -INFINITY;
    std::string path = dir.file("nan.wav");
    ASSERT_TRUE(write(path, Container::Wav, pcm, 2, 44100, Encoding::Float));
    Decoded d = decode_file(path);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.t->pcm[100], 0);
    EXPECT_EQ(d.t->pcm[101], 0);
    EXPECT_EQ(d.t->pcm[202], 0);
    // The next frame must come through untouched: only the bad value is replaced, not its
    // surroundings.
    EXPECT_EQ(d.t->pcm[102], expected_pcm(pcm[102]));
    // A single NaN let into a running sum would make the whole loudness NaN.
    EXPECT_TRUE(std::isfinite(d.t->loudness_db.load()));
    // The sine's own peak of 0.5 is about -6.02 dB; an infinite sample taken as the peak would
    // show here.
    EXPECT_NEAR(d.t->peak_db.load(), 20 * std::log10(0.5f), 0.01);
}

// [SECTION] Sniffing

struct SniffCase {
    const char* what;
    std::string bytes;
    Format format;
    // Where the FLAC stream begins, past a leading tag. It is compared for FLAC cases alone, so
    // the 0 given to the others is a filler.
    int64_t offset;
};

// Zeros except for one MPEG sync: 0xFF and the top three bits of 0xFB are the eleven set bits, and
// the rest of 0xFB says version 1, layer III. pos + 1 must be below total.
std::string with_sync_at(size_t pos, size_t total) {
    std::string s(total, '\0');
    s[pos] = char(0xFF);
    s[pos + 1] = char(0xFB);
    return s;
}

TEST(Sniff, RecognisesByContentOnly) {
    // The s suffix keeps the zero bytes inside the text; as a plain literal it would end at the
    // first of them.
    std::string riff = "RIFF\x24\0\0\0WAVEfmt "s;
    // The sync cases pin the search window. Without a tag both sync bytes must lie in the first
    // 2048, so a start at 2046 counts and one at 2047 does not. After a tag the search reaches
    // further: 60 + 3000 is found, 60 + 4200 lies beyond 4096 and is not. Layer bits of zero are
    // reserved, so eleven set bits alone are not enough.
    const SniffCase cases[] = {
        {"riff wave", riff, Format::WavFamily, 0},
        {"rf64 wave", "RF64\xff\xff\xff\xffWAVEds64"s, Format::WavFamily, 0},
        {"aiff",
         "FORM\0\0\0\x20"
         "AIFFCOMM"s,
         Format::WavFamily, 0},
        {"aifc",
         "FORM\0\0\0\x20"
         "AIFCFVER"s,
         Format::WavFamily, 0},
        {"riff not wave", "RIFF\x24\0\0\0AVI LIST"s, Format::None, 0},
        {"wave64 lower-case riff", "riff\x2e\x91\xcf\x11\xa5\xd6\x28\xdb"s, Format::None, 0},
        {"native flac", "fLaC\0\0\0\x22" + std::string(40, '\0'), Format::Flac, 0},
        {"short flac", "fLaC\0"s, Format::Flac, 0},
        {"ogg flac",
         "OggS\0\x02" + std::string(20, '\0') +
             "\x7f"
             "FLAC"s,
         Format::None, 0},
        {"text", "hello, this is not audio at all", Format::None, 0},
        {"empty", "", Format::None, 0},
        {"one byte", "\xff"s, Format::None, 0},
        {"two-byte sync", "\xff\xfb"s, Format::Mp3, 0},
        {"sync with layer 0", "\xff\xe0\0\0"s, Format::None, 0},
        {"sync at 2046", with_sync_at(2046, 4096), Format::Mp3, 0},
        {"sync at 2047 spans the window", with_sync_at(2047, 4096), Format::None, 0},
        {"sync after byte 2048", with_sync_at(2100, 4096), Format::None, 0},
        {"id3 then flac", id3_tag(300) + "fLaC" + std::string(40, '\0'), Format::Flac, 310},
        {"id3 then sync at 3000", id3_tag(50) + with_sync_at(3000, 3100), Format::Mp3, 0},
        {"id3 then sync beyond 4096", id3_tag(50) + with_sync_at(4200, 4300), Format::None, 0},
        {"id3 then nothing", id3_tag(20), Format::None, 0},
        {"ten-byte id3 header only", id3_tag(0), Format::None, 0},
    };
    TempDir dir;
    for (const SniffCase& c : cases) {
        // All cases share one name without an extension, so the answer can come from the content
        // alone.
        std::string path = dir.file("x");
        ASSERT_TRUE(write_bytes(path, c.bytes));
        track::SniffResult r = track::sniff(path);
        EXPECT_EQ(r.format, c.format) << c.what;
        if (c.format == Format::Flac) {
            EXPECT_EQ(r.offset, c.offset) << c.what;
        }
    }
    EXPECT_EQ(track::sniff(dir.file("missing")).format, Format::None);
}

// [SECTION] Errors and limits

TEST(Decode, ErrorKeys) {
    TempDir dir;
    std::vector<float> tone = sine(44100, 4410, 2, 440.0, 0.5f);
    ASSERT_TRUE(write(dir.file("ok.wav"), Container::Wav, tone, 2, 44100));
    std::string wav = read_bytes(dir.file("ok.wav"));

    struct Case {
        const char* what;
        std::string bytes; // empty: the file does not exist
        const char* key;
    };
    // 4000 bytes are 1000 stereo 16-bit frames, enough for a header that claims 4000 to be
    // truthful.
    std::string pcm_body(4000, '\x10');
    // err.format stands for content the sniffer does not recognise, a missing file included.
    // err.decode stands for a known container that yields no usable audio, such as one with a rate
    // outside the accepted range.
    const Case cases[] = {
        {"missing file", "", "err.format"},
        {"unknown header", "JUNKJUNKJUNKJUNK", "err.format"},
        {"ogg flac is refused", "OggS\0\x02"s + std::string(60, '\0'), "err.format"},
        {"rate 7999", wav_header(2, 7999, 4000) + pcm_body, "err.decode"},
        {"rate 800000", wav_header(2, 800000, 4000) + pcm_body, "err.decode"},
        {"header without samples", wav_header(2, 44100, 0), "err.decode"},
        {"broken wave header", "RIFF\x10\0\0\0WAVEfmt \x02\0\0\0\0\0"s, "err.decode"},
        {"mpeg sync but no frames", "\xff\xfb" + std::string(100, '\0'), "err.decode"},
    };
    for (const Case& c : cases) {
        // The number comes from the distance to the start of the array, so the loop has to take
        // its cases by reference. A name for each case also makes sure that the missing file is
        // not one left by an earlier case.
        std::string path = dir.file(std::string("e-") + std::to_string(&c - cases));
        if (!c.bytes.empty()) {
            ASSERT_TRUE(write_bytes(path, c.bytes));
        }
        Decoded d = decode_file(path);
        EXPECT_FALSE(d.ok) << c.what;
        EXPECT_EQ(d.t->error, c.key) << c.what;
    }

    // The name never decides: WAV data named .mp3 decodes as WAV.
    ASSERT_TRUE(write_bytes(dir.file("song.mp3"), wav));
    Decoded named = decode_file(dir.file("song.mp3"));
    EXPECT_TRUE(named.ok);
    EXPECT_EQ(named.t->frames.load(), 4410);

    // Built like the refused rates above, with the same body, so the rate alone explains why those
    // fail.
    ASSERT_TRUE(write_bytes(dir.file("96k.wav"), wav_header(2, 96000, 4000) + pcm_body));
    Decoded high = decode_file(dir.file("96k.wav"));
    EXPECT_TRUE(high.ok);
    EXPECT_EQ(high.t->rate.load(), 96000);
}

// The error key of decoding path as a user without any privilege over files:
// root reads any file whatever its mode, so as root the decode runs in a child
// that first becomes the unprivileged "nobody". Empty with *why set when no
// such user can be had here, or the file is readable to it all the same.
std::string key_without_privilege(const std::string& path, std::string* why) {
    // Returns an empty key when the file is readable, since the test would then prove nothing. A
    // successful decode answers "loaded", which keeps it apart from that case.
    auto attempt = [&path]() -> std::string {
        if (::access(path.c_str(), R_OK) == 0)
            return "";
        Decoded d = decode_file(path);
        return d.ok ? "loaded" : d.t->error;
    };
    if (::geteuid() != 0) {
        std::string key = attempt();
        if (key.empty())
            *why = "the file stays readable to this user";
        return key;
    }
    // The child has its own copy of memory, so the key has to come back through a pipe.
    int fds[2];
    if (::pipe(fds) != 0) {
        *why = "no pipe";
        return "";
    }
    // If the fork fails there is no writer left once the parent closes its end, so the read below
    // ends at once and the key stays empty.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const uid_t nobody = 65534;
        std::string key;
        // The order matters: groups go first, then the group id, then the user id, because without
        // root the first two may no longer be changed. Real, effective and saved ids are all set,
        // so root cannot be taken back, and access, which goes by the real id, judges as nobody.
        // If a step fails, the key stays empty.
        if (::setgroups(0, nullptr) == 0 && ::setresgid(nobody, nobody, nobody) == 0 &&
            ::setresuid(nobody, nobody, nobody) == 0 && ::geteuid() == nobody)
            key = attempt();
        ssize_t w = ::write(fds[1], key.data(), key.size());
        // Leaves without flushing the output buffers copied from the parent, and without returning
        // into the test, which would then run on in two processes.
        _exit(w == ssize_t(key.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string key;
    char buf[64];
    // Reads until the pipe ends, which happens once every write end is closed. The parent
    // therefore has to close its own copy before this loop, or it would wait forever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        key.append(buf, size_t(n));
    ::close(fds[0]);
    // Collects the child so that no zombie stays behind. Its status is not examined, as an empty
    // key already tells of failure.
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (key.empty())
        *why = "cannot drop to an unprivileged user, or it may read the file";
    return key;
}

TEST(Decode, FileWeMayNotReadIsAReadErrorNotAnUnknownFormat) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0); // others may look inside
    std::vector<float> tone = sine(44100, 4410, 2, 440.0, 0.5f);
    const std::string locked = dir.file("locked.wav");
    const std::string closed = dir.file("closed");
    ASSERT_TRUE(write(locked, Container::Wav, tone, 2, 44100));
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    ASSERT_TRUE(write(closed + "/inside.wav", Container::Wav, tone, 2, 44100));
    // Rights are taken away last, since the files above could not be written into a closed folder
    // by an ordinary user.
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);

    struct Case {
        const char* what;
        std::string path;
    };
    const Case cases[] = {{"mode 000", locked},
                          {"in a folder that may not be searched", closed + "/inside.wav"}};
    std::string why;
    for (const Case& c : cases) {
        // An empty key means the check cannot be made here and why has been set; the loop then
        // ends and the test is skipped below.
        std::string key = key_without_privilege(c.path, &why);
        if (key.empty())
            break;
        // Not a fatal assertion, so that the rights are given back below even when the key is
        // wrong.
        EXPECT_EQ(key, "err.read") << c.what;
    }
    ::chmod(closed.c_str(), 0700); // so that the folder can be removed
    ::chmod(locked.c_str(), 0600);
    // Comes after the rights are restored, because skipping returns from the test at once.
    if (!why.empty())
        GTEST_SKIP() << why;
    // The file itself is fine: the owner, given the right, plays it.
    Decoded d = decode_file(locked);
    EXPECT_TRUE(d.ok) << d.t->error;
}

TEST(Decode, SixHourLimitOnTheDeclaredLength) {
    TempDir dir;
    const int rate = 8000;
    const uint64_t six_hours = uint64_t(rate) * 21600;
    std::vector<float> tone = sine(rate, 8000, 2, 300.0, 0.5f);
    ASSERT_TRUE(write(dir.file("base.flac"), Container::Flac, tone, 2, rate));
    std::string base = read_bytes(dir.file("base.flac"));

    struct Case {
        uint64_t declared;
        bool ok;
    };
    // The limit itself is allowed and one frame more is refused. A total of 0 means "unknown" in
    // FLAC, and such a file is refused as well.
    for (Case c : {Case{six_hours, true}, Case{six_hours + 1, false}, Case{0, false}}) {
        std::string bytes = base;
        patch_flac_total(bytes, c.declared);
        ASSERT_TRUE(write_bytes(dir.file("p.flac"), bytes));
        Decoded d = decode_file(dir.file("p.flac"));
        EXPECT_EQ(d.ok, c.ok) << c.declared;
        if (c.ok) {
            // Loads what the file holds; the arrays were sized for six hours.
            EXPECT_EQ(d.t->frames.load(), 8000);
            // The array follows the declared length, 172800000 frames of two values, though only
            // 8000 frames are filled. Readers must go by frames, not by the size of pcm.
            EXPECT_EQ(d.t->pcm.size(), six_hours * 2);
        } else {
            EXPECT_EQ(d.t->error, "err.decode");
        }
    }
}

TEST(Decode, CraftedHeadersNeverCommitTheDeclaredMemory) {
    TempDir dir;
    // A WAV whose data chunk claims 4 GB in a file of about 1 KB: the count is
    // bounded by what the file can hold.
    std::string wav = wav_header(2, 44100, 0xFFFFFFF0u) + std::string(1000, '\x01');
    ASSERT_TRUE(write_bytes(dir.file("big.wav"), wav));
    Decoded w = decode_file(dir.file("big.wav"));
    ASSERT_TRUE(w.ok) << w.t->error;
    // The file holds 1000 bytes of samples at 4 bytes a frame, hence 250 frames.
    EXPECT_EQ(w.t->frames.load(), 250);
    EXPECT_LE(w.t->pcm.size(), 2u * 250);

    // Same for RF64, whose 64-bit sizes sit in the ds64 chunk.
    std::string rf = "RF64";
    // All ones in a 32-bit size tells the reader to take the real one from ds64.
    put_u32(rf, 0xFFFFFFFFu);
    rf += "WAVEds64";
    // Three 64-bit numbers and the 32-bit length of an empty table: 3 * 8 + 4 = 28.
    put_u32(rf, 28);
    put_u64(rf, uint64_t(1) << 40); // riff size
    put_u64(rf, uint64_t(1) << 40); // data size
    put_u64(rf, uint64_t(1) << 38); // sample count
    put_u32(rf, 0);
    // Skips the 12 bytes of RIFF, size and WAVE and takes the 8-byte chunk header with its 16
    // bytes of content.
    rf += wav_header(2, 44100, 0).substr(12, 24); // the fmt chunk
    rf += "data";
    put_u32(rf, 0xFFFFFFFFu);
    rf += std::string(1000, '\x01');
    ASSERT_TRUE(write_bytes(dir.file("big.rf64"), rf));
    Decoded r = decode_file(dir.file("big.rf64"));
    // Either outcome is accepted; what counts is that a file which loads is not given arrays for
    // the claimed size.
    if (r.ok) {
        EXPECT_LE(r.t->frames.load(), 250);
        EXPECT_LE(r.t->pcm.size(), 2u * 250);
    } else {
        EXPECT_EQ(r.t->error, "err.decode");
    }

    // A compressed stream may declare five hours: the arrays get that size,
    // but only the decoded part of them is ever touched.
    std::vector<float> tone = sine(44100, 44100, 2, 300.0, 0.5f);
    ASSERT_TRUE(write(dir.file("base.flac"), Container::Flac, tone, 2, 44100));
    std::string flac = read_bytes(dir.file("base.flac"));
    patch_flac_total(flac, uint64_t(44100) * 5 * 3600);
    ASSERT_TRUE(write_bytes(dir.file("long.flac"), flac));
    // Both readings cover the whole process. The earlier results w and r live until the test ends,
    // so memory they would give back cannot hide growth in between.
    int64_t before = resident_bytes();
    Decoded f = decode_file(dir.file("long.flac"));
    int64_t after = resident_bytes();
    ASSERT_TRUE(f.ok) << f.t->error;
    EXPECT_EQ(f.t->frames.load(), 44100);
    EXPECT_GE(f.t->pcm.size(), size_t(44100) * 5 * 3600 * 2); // 3.2 GB of address space
    // Pages enter the resident count when first touched, so one second of audio must stay within
    // 200 MiB despite the 3.2 GB reserved.
    EXPECT_LT(after - before, int64_t(200) << 20);
}

TEST(Decode, TruncatedFilesKeepWhatWasDecoded) {
    TempDir dir;
    const int rate = 44100;
    const int64_t frames = rate * 2;
    std::vector<float> pcm = stereo_test_signal(rate, frames);
    for (Container c : {Container::Wav, Container::Flac, Container::Aiff, Container::Mp3}) {
        std::string full = dir.file("full");
        ASSERT_TRUE(write(full, c, pcm, 2, rate));
        std::string bytes = read_bytes(full);
        ASSERT_TRUE(write_bytes(dir.file("cut"), bytes.substr(0, bytes.size() / 2)));
        Decoded d = decode_file(dir.file("cut"));
        ASSERT_TRUE(d.ok) << int(c) << " " << d.t->error;
        int64_t got = d.t->frames.load();
        // Half the bytes need not hold half the audio, as headers and compressed frames vary in
        // size, so anything between a quarter and three quarters of the 88200 frames passes.
        EXPECT_GT(got, frames / 4) << int(c);
        EXPECT_LT(got, frames * 3 / 4) << int(c);
        EXPECT_EQ(d.t->frames_decoded.load(), got);
        // A last bin that is only partly filled counts too: 44050 frames give 441 bins.
        EXPECT_EQ(d.t->bins_filled.load(), (got + 99) / 100) << int(c);
        // The loop below is for exact formats. Its step of 97 is odd, so it lands on left and
        // right samples in turn.
        if (c == Container::Mp3)
            continue;
        // Lossless: the decoded part is the written part.
        for (int64_t i = 0; i < got * 2; i += 97)
            ASSERT_NEAR(d.t->pcm[size_t(i)], expected_pcm(pcm[size_t(i)]), 1);
    }
}

TEST(Decode, Id3TaggedFlacAndMp3WithJunkBeforeTheFirstFrame) {
    TempDir dir;
    const int rate = 44100;
    std::vector<float> pcm = stereo_test_signal(rate, rate);
    ASSERT_TRUE(write(dir.file("a.flac"), Container::Flac, pcm, 2, rate));
    ASSERT_TRUE(write(dir.file("a.mp3"), Container::Mp3, pcm, 2, rate));
    std::string flac = read_bytes(dir.file("a.flac"));
    std::string mp3 = read_bytes(dir.file("a.mp3"));

    ASSERT_TRUE(write_bytes(dir.file("tagged.flac"), id3_tag(500) + flac));
    Decoded f = decode_file(dir.file("tagged.flac"));
    ASSERT_TRUE(f.ok) << f.t->error;
    EXPECT_EQ(f.t->frames.load(), rate);
    // Index 2000 is the left side of frame 1000. It matches only if decoding began at the stream
    // behind the 510 bytes of tag.
    EXPECT_NEAR(f.t->pcm[2000], expected_pcm(pcm[2000]), 1);

    // More junk than the decoder would skip by default, but inside the
    // window the sniffer accepts: with and without a tag.
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Both lie inside the sniffer's windows: 74 + 3000 is below 4096 for the tagged file, and 1800
    // is below 2048 for the other.
    const Case cases[] = {
        {"tag, junk, frames", id3_tag(64) + junk(3000) + mp3},
        {"junk, frames", junk(1800) + mp3},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(write_bytes(dir.file("j.mp3"), c.bytes));
        Decoded d = decode_file(dir.file("j.mp3"));
        ASSERT_TRUE(d.ok) << c.what << " " << d.t->error;
        // The length may differ by two MPEG frames of 1152 samples, so no exact gapless length is
        // asked for here.
        EXPECT_NEAR(double(d.t->frames.load()), double(rate), 1152.0 * 2) << c.what;
    }
}

// [SECTION] Cancel and concurrent readers

TEST(Decode, CancelStopsAfterTheCurrentChunkWithoutAKey) {
    TempDir dir;
    std::vector<float> pcm = stereo_test_signal(44100, 44100);
    ASSERT_TRUE(write(dir.file("a.flac"), Container::Flac, pcm, 2, 44100));
    // Set before the decode starts, yet one chunk still arrives: the flag takes effect after a
    // chunk, not before the first.
    std::atomic<bool> cancel{true};
    Decoded d = decode_file(dir.file("a.flac"), &cancel);
    EXPECT_FALSE(d.ok);
    // An empty key with a false result is how a caller tells a cancel from a failure.
    EXPECT_TRUE(d.t->error.empty());
    EXPECT_EQ(d.t->frames_decoded.load(), track::kChunkFrames);
    EXPECT_EQ(d.t->frames.load(), 44100); // the declared length; not finished
    EXPECT_EQ(d.t->state.load(), TrackState::Loading);
}

TEST(Decode, ReadersSeeConsistentDataWhileDecodingAndCanCancel) {
    TempDir dir;
    const int rate = 44100;
    const int64_t frames = rate * 10;
    std::vector<float> pcm = stereo_test_signal(rate, frames);
    ASSERT_TRUE(write(dir.file("a.wav"), Container::Wav, pcm, 2, rate));

    for (bool cancel_midway : {false, true}) {
        auto t = std::make_shared<Track>();
        t->path = dir.file("a.wav");
        std::atomic<bool> cancel{false};
        std::atomic<bool> done{false};
        // A plain bool is enough, as the loader writes it and this thread reads it only after
        // join.
        bool ok = false;
        std::thread loader([&] {
            ok = track::decode(*t, &cancel);
            done.store(true);
        });
        // Reads what the interface and the audio thread read, the way they do.
        int64_t mismatches = 0;
        bool cancelled_early = false;
        unsigned level_sum = 0;
        while (!done.load()) {
            // The count is read with acquire order before any sample is touched. Paired with a
            // release store in the decoder, this makes the samples below n visible here.
            int64_t n = t->frames_decoded.load(std::memory_order_acquire);
            if (n > 0) {
                // Looks at the newest finished frame, the one most likely to be wrong if the count
                // were published before its samples.
                size_t i = size_t(n - 1) * 2;
                if (std::abs(t->pcm[i] - expected_pcm(pcm[i])) > 1)
                    mismatches++;
                // Two chunks or more before the end, so a later chunk checks the flag.
                if (cancel_midway && !cancelled_early && n <= frames - 2 * track::kChunkFrames) {
                    cancel.store(true);
                    cancelled_early = true;
                }
            }
            // Same rule for the levels: the bin count first, then only bins below it.
            int64_t bins = t->bins_filled.load(std::memory_order_acquire);
            for (int64_t b = 0; b < bins; b += 37)
                level_sum += t->peaks.load(size_t(b)) + t->highs.load(size_t(b));
        }
        loader.join();
        EXPECT_EQ(mismatches, 0);
        ::testing::Test::RecordProperty("level_sum", int(level_sum));
        if (cancel_midway) {
            // If the decode outran this reader the flag was not set in time, and the checks below
            // would say nothing about cancelling.
            ASSERT_TRUE(cancelled_early);
            EXPECT_FALSE(ok);
            EXPECT_TRUE(t->error.empty());
            EXPECT_LT(t->frames_decoded.load(), frames);
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(t->frames.load(), frames);
        }
    }
}

// [SECTION] Damaged input

TEST(Decode, MutatedFilesLoadOrFailWithAKey) {
    // Random damage to the first bytes of real files of every format: each
    // decode ends with a result or a key, never a crash or a hang.
    TempDir dir;
    std::vector<float> pcm = stereo_test_signal(22050, 4000);
    std::vector<std::string> files;
    for (Container c :
         {Container::Wav, Container::Rf64, Container::Aiff, Container::Flac, Container::Mp3}) {
        std::string p = dir.file("src" + std::to_string(files.size()));
        ASSERT_TRUE(write(p, c, pcm, 2, 22050));
        files.push_back(read_bytes(p));
    }
    // A fixed seed gives the same damage in each run, so a failing round can be repeated.
    uint32_t x = 2024;
    // A linear congruential generator that relies on unsigned wrap-around. Its low bits repeat
    // after short periods, so positions and byte values below are taken from higher bits.
    auto next = [&x] { return x = x * 1664525u + 1013904223u; };
    int loaded = 0, failed = 0;
    for (int round = 0; round < 60; round++) {
        for (const std::string& original : files) {
            std::string bytes = original;
            int flips = 1 + int(next() % 6);
            for (int f = 0; f < flips; f++) {
                // Damage stays within the first 96 bytes, where the headers are, or within the
                // whole file if that is shorter.
                size_t at = (next() >> 8) % std::min<size_t>(bytes.size(), 96);
                bytes[at] = char(next() >> 24);
            }
            // Some files are also cut to a random length, which may be 0, so an empty file can
            // occur as well.
            if (next() % 4 == 0)
                bytes.resize((next() >> 8) % bytes.size());
            std::string p = dir.file("m");
            ASSERT_TRUE(write_bytes(p, bytes));
            Decoded d = decode_file(p);
            if (d.ok) {
                loaded++;
                EXPECT_GT(d.t->frames.load(), 0);
                // The frame count must fit the array at two values a frame, or a player going by
                // it would read past the end.
                EXPECT_LE(size_t(d.t->frames.load()) * 2, d.t->pcm.size());
            } else {
                failed++;
                EXPECT_TRUE(d.t->error == "err.format" || d.t->error == "err.read" ||
                            d.t->error == "err.decode")
                    << d.t->error;
            }
        }
    }
    // Both outcomes must occur, or the damage was too heavy or too light to exercise one of the
    // two branches.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(failed, 0);
}
