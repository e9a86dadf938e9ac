// DESIGN: the crafted files of hostile_audio.h. Real streams come from the
// libsndfile writers of audio_gen and are then patched; the rest are
// hand-made headers. No state; any thread.
#include "support/hostile_audio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "support/audio_gen.h"

namespace hostile_audio {

namespace {

using audio_gen::put_u16;
using audio_gen::put_u32;
using audio_gen::put_u64;

// Big-endian, as AIFF wants it. The char casts keep only the low 16 bits of v.
void put_be16(std::string& s, uint32_t v) {
    s.push_back(char(v >> 8));
    s.push_back(char(v));
}

void put_be32(std::string& s, uint32_t v) {
    for (int shift : {24, 16, 8, 0})
        s.push_back(char(v >> shift));
}

// An 80-bit extended float as AIFF stores its rate (exponent, then mantissa).
void put_extended(std::string& s, double v) {
    int exp = 0;
    double m = std::frexp(v, &exp); // v = m * 2^exp, 0.5 <= m < 1
    // frexp's mantissa lies in [0.5, 1), while the format counts from a leading 1, so the exponent
    // drops by one before the bias of 16383 is added: 44100 is 0.67 * 2^16 and stores 16398.
    put_be16(s, uint32_t(16383 + exp - 1));
    // Scaling by 2^64 puts the leading one in bit 63, which this format stores explicitly; m < 1
    // keeps the product within 64 bits. 44100 gives 0xAC44 followed by zeros.
    uint64_t mant = uint64_t(std::ldexp(m, 64));
    for (int shift = 56; shift >= 0; shift -= 8)
        s.push_back(char(mant >> shift));
}

// A 16-bit PCM WAV header whose data chunk claims data_bytes.
std::string wav_header(uint32_t channels, uint32_t rate, uint32_t data_bytes) {
    std::string h = "RIFF";
    // 36 is what follows this field besides the samples: "WAVE" (4), the fmt chunk (8 + 16) and
    // the data chunk's header (8). The sum is modulo 2^32, so a claim of 0xFFFFFFF0 stores 20.
    put_u32(h, 36 + data_bytes);
    h += "WAVEfmt ";
    put_u32(h, 16);
    put_u16(h, 1);
    put_u16(h, channels);
    put_u32(h, rate);
    put_u32(h, rate * channels * 2);
    put_u16(h, channels * 2);
    put_u16(h, 16);
    h += "data";
    put_u32(h, data_bytes);
    return h;
}

// RF64 whose ds64 chunk gives sizes just below 2^63; the data chunk defers
// to them.
std::string rf64_near_2_63(uint64_t riff, uint64_t data, uint64_t samples) {
    std::string h = "RF64";
    put_u32(h, 0xFFFFFFFFu);
    h += "WAVEds64";
    // Three 64-bit sizes and the 32-bit length of a table that stays empty: 3 * 8 + 4.
    put_u32(h, 28);
    put_u64(h, riff);
    put_u64(h, data);
    put_u64(h, samples);
    put_u32(h, 0);
    // Offset 12 skips "RIFF", its size and "WAVE"; 24 is the chunk's 8-byte header plus 16 bytes
    // of fields. The zero data size passed in is cut off with the rest.
    h += wav_header(2, 44100, 0).substr(12, 24); // the fmt chunk
    h += "data";
    put_u32(h, 0xFFFFFFFFu);
    return h;
}

// An AIFF file of 16-bit samples whose COMM chunk claims frames at rate.
std::string aiff(uint32_t channels, uint32_t frames, double rate, size_t body) {
    std::string comm = "COMM";
    // 2 (channels) + 4 (frames) + 2 (bits) + 10 (extended rate).
    put_be32(comm, 18);
    put_be16(comm, channels);
    put_be32(comm, frames);
    put_be16(comm, 16);
    put_extended(comm, rate);
    std::string ssnd = "SSND";
    // The 8 covers the offset and block size fields written next, both zero. This size follows the
    // real body, so only the frame count in COMM can disagree with it.
    put_be32(ssnd, uint32_t(8 + body));
    put_be32(ssnd, 0);
    put_be32(ssnd, 0);
    ssnd += std::string(body, '\x10');
    std::string f = "FORM";
    put_be32(f, uint32_t(4 + comm.size() + ssnd.size()));
    return f + "AIFF" + comm + ssnd;
}

// STREAMINFO of a FLAC file: 20-bit rate at byte 18, 36-bit total at the
// low nibble of byte 21.
void patch_flac(std::string& b, uint32_t rate, uint64_t total) {
    // The rate is split 8 + 8 + 4 bits: 44100 (0x0AC44) becomes 0x0A, 0xC4 and the nibble 4. The
    // other halves of bytes 20 and 21 hold the channel count and sample width and must survive.
    // Bits above 20 in rate or 36 in total are dropped.
    b[18] = char(rate >> 12);
    b[19] = char(rate >> 4);
    b[20] = char((rate & 0x0F) << 4 | (static_cast<unsigned char>(b[20]) & 0x0F));
    b[21] = char((static_cast<unsigned char>(b[21]) & 0xF0) | ((total >> 32) & 0x0F));
    for (int i = 0; i < 4; i++)
        b[22 + size_t(i)] = char(total >> (24 - 8 * i));
}

// Reads back the field patch_flac writes. It checks no length, so the caller must. The unsigned
// char cast keeps bytes of 0x80 and up from being sign-extended into the higher bits.
uint32_t flac_rate(const std::string& b) {
    auto u = [&b](size_t i) { return uint32_t(static_cast<unsigned char>(b[i])); };
    return u(18) << 12 | u(19) << 4 | u(20) >> 4;
}

// The frame count of the Xing/Info header LAME writes into its first frame.
bool patch_mp3_info_frames(std::string& b, uint32_t frames) {
    size_t at = b.find("Info");
    if (at == std::string::npos)
        at = b.find("Xing");
    // After the 4-byte tag come 4 flag bytes, big-endian; the lowest bit says that a frame count
    // follows at offset 8. Without it those bytes mean something else, so b is left untouched.
    if (at == std::string::npos || at + 12 > b.size() || !(b[at + 7] & 1))
        return false;
    for (int i = 0; i < 4; i++)
        b[at + 8 + size_t(i)] = char(frames >> (24 - 8 * i));
    return true;
}

// The 10-byte header of an ID3v2.4 tag. Its size has 7 bits per byte with the top bit clear, so
// 0x0FFFFFFF, the largest it can hold, becomes four bytes of 0x7F.
std::string id3_tag(uint32_t body_claimed) {
    std::string t = "ID3";
    t.push_back(4);
    t.push_back(0);
    t.push_back(0);
    for (int shift : {21, 14, 7, 0})
        t.push_back(char((body_claimed >> shift) & 0x7F));
    return t;
}

} // namespace

// A failure clears made, and the rows gathered so far are then discarded at a return. Files
// already written stay in the folder. The folder must be fresh: mkfifo, symlink and mkdir fail on
// a name that exists, so a second call on it returns nothing.
std::vector<File> make_files(const std::string& folder) {
    std::vector<File> rows;
    bool made = true;
    auto bytes = [&](const std::string& what, const std::string& name, const std::string& data,
                     const std::string& error, int64_t frames) {
        std::string path = folder + "/" + name;
        made = made && audio_gen::write_bytes(path, data);
        rows.push_back({what, path, error, frames});
    };

    // Real streams to patch.
    const int rate = 44100;
    std::vector<float> tone = audio_gen::sine(rate, rate, 2, 440.0, 0.5f);
    const std::string src_flac = folder + "/src.flac", src_mp3 = folder + "/src.mp3";
    const std::string good = folder + "/good.wav";
    made = made && audio_gen::write(src_flac, audio_gen::Container::Flac, tone, 2, rate) &&
           audio_gen::write(src_mp3, audio_gen::Container::Mp3, tone, 2, rate) &&
           audio_gen::write(good, audio_gen::Container::Wav, tone, 2, rate);
    if (!made)
        return {};
    const std::string flac = audio_gen::read_bytes(src_flac);
    const std::string mp3 = audio_gen::read_bytes(src_mp3);
    // The two sources now live in memory. good.wav stays, as link.wav points to it.
    unlink(src_flac.c_str());
    unlink(src_mp3.c_str());
    // Finding the rate where patch_flac expects it shows that STREAMINFO has the assumed layout;
    // the length covers the patched bytes 18 to 25 and the 42-byte cut below.
    if (flac.size() < 64 || flac_rate(flac) != uint32_t(rate))
        return {};

    auto flac_with = [&flac](uint32_t r, uint64_t total) {
        std::string b = flac;
        patch_flac(b, r, total);
        return b;
    };
    const uint64_t six_hours = uint64_t(rate) * 21600;
    bytes("flac as written", "plain.flac", flac, "", rate); // the others' yardstick
    // The expected count is still one second, 44100 frames: what the stream holds, not what its
    // header claims.
    bytes("flac claiming six hours", "hours.flac", flac_with(rate, six_hours), "", rate);
    // 768000 * 21600 is about 16.6 billion, past 32 bits, so the product needs the cast and
    // reaches the low nibble of byte 21.
    bytes("flac claiming six hours at 768 kHz", "hours768k.flac",
          flac_with(768000, uint64_t(768000) * 21600), "", -1);
    bytes("flac claiming 2^36 - 1 frames", "max.flac", flac_with(rate, (uint64_t(1) << 36) - 1),
          "err.decode", -1);
    // 2^20 - 1, the highest rate the 20-bit field can express.
    bytes("flac at 1048575 Hz", "fast.flac", flac_with(1048575, rate), "err.decode", -1);
    bytes("flac at 768001 Hz", "fast2.flac", flac_with(768001, rate), "err.decode", -1);
    // 42 bytes are the "fLaC" marker (4), the block header (4) and STREAMINFO (34).
    bytes("flac header without frames", "bare.flac", flac.substr(0, 42), "err.decode", -1);

    std::string body(4000, '\x10');
    // 4000 bytes at 2 channels of 2 bytes make 1000 frames. This row and the next pin both sides
    // of the rate limit.
    bytes("wav at 768000 Hz", "768k.wav", wav_header(2, 768000, 4000) + body, "", 1000);
    bytes("wav at 768001 Hz", "768k1.wav", wav_header(2, 768001, 4000) + body, "err.decode", -1);
    // 65536 bytes over 1024 channels of 2 bytes leave 32 whole frames.
    bytes("wav of 1024 channels claiming 4 GB", "wide.wav",
          wav_header(1024, 44100, 0xFFFFFFF0u) + std::string(65536, '\x01'), "", 32);
    bytes("wav of 65535 channels", "wider.wav",
          wav_header(65535, 44100, 0xFFFFFFF0u) + std::string(65536, '\x01'), "err.decode", -1);
    bytes("wav of no channels", "none.wav", wav_header(0, 44100, 4000) + body, "err.decode", -1);
    std::string huge_fmt = "RIFF";
    put_u32(huge_fmt, 0xFFFFFFF0u);
    huge_fmt += "WAVEfmt ";
    put_u32(huge_fmt, 0xFFFFFFF0u);
    bytes("wav whose fmt chunk claims 4 GB", "fmt.wav", huge_fmt + body, "err.decode", -1);
    const uint64_t near = (uint64_t(1) << 63) - 1;
    bytes("rf64 with ds64 sizes near 2^63", "near.rf64",
          rf64_near_2_63(near, near - 80, near / 4) + body, "", 1000);
    bytes("rf64 data size near 2^63 with a tiny riff", "near2.wav",
          rf64_near_2_63(100, near - 7, 1) + body, "", -1);
    bytes("aiff claiming 4 billion frames", "long.aiff", aiff(2, 0xFFFFFFFFu, 44100, 4000), "",
          1000);
    bytes("aiff at 10^30 Hz", "fast.aiff", aiff(2, 1000, 1e30, 4000), "err.decode", -1);

    std::string info = mp3;
    if (!patch_mp3_info_frames(info, 0xFFFFFFFFu))
        return {};
    bytes("mp3 whose info header claims 4 billion frames", "info.mp3", info, "", -1);
    bytes("mpeg sync and nothing decodable", "sync.mp3", "\xff\xfb" + std::string(4000, '\x00'),
          "err.decode", -1);
    bytes("id3 tag claiming 256 MB", "tag.mp3", id3_tag(0x0FFFFFFF) + std::string(100, 'x'),
          "err.format", -1);
    bytes("empty file", "empty.wav", "", "err.format", -1);

    // Names that hold no regular file: they must never block a reader.
    auto special = [&](const std::string& what, const std::string& name, bool ok,
                       const std::string& error, int64_t frames) {
        // ok was computed at the call, so these entries are attempted even after an earlier
        // failure, unlike the writes in bytes.
        made = made && ok;
        rows.push_back({what, folder + "/" + name, error, frames});
    };
    // A plain open of a FIFO for reading waits for a writer, and none comes here.
    special("fifo", "pipe.wav", mkfifo((folder + "/pipe.wav").c_str(), 0600) == 0, "err.read", -1);
    // /dev/zero never reports an end of file, so reading until the end would not finish.
    special("link to a device", "zero.flac",
            symlink("/dev/zero", (folder + "/zero.flac").c_str()) == 0, "err.read", -1);
    special("folder", "folder.mp3", mkdir((folder + "/folder.mp3").c_str(), 0700) == 0, "err.read",
            -1);
    // The target is stored as given and resolved from the link's own folder, so folder should be
    // absolute: with "tmp/a" the link would look for tmp/a/tmp/a/good.wav.
    special("link to a regular file", "link.wav",
            symlink(good.c_str(), (folder + "/link.wav").c_str()) == 0, "", rate);
    return made ? rows : std::vector<File>{};
}

} // namespace hostile_audio
