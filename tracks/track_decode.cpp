// DESIGN: recognising an audio file by its first bytes and decoding it into a
// Track through the level sink. libsndfile reads the WAV family (WAV, RF64,
// AIFF, AIFC) and FLAC through our own file callbacks; libmpg123 reads MP3.
// The sniffer is the gate: a file it refuses is not handed to any library.
// Only regular files are read, through one descriptor opened without blocking.
// Threads: decode() runs on one loading thread and starts one level thread of
// its own for the sink, joined before it returns; sniff() on any thread. No
// file-local state beyond the one-time mpg123 initialisation.
//
// Index:
//   [SECTION] Sniffing
//   [SECTION] File callbacks
//   [SECTION] Sources
//   [SECTION] Level thread
//   [SECTION] Decode
#include <fcntl.h>
#include <mpg123.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "tracks/track_internal.h"

namespace track {

// [SECTION] Sniffing

InputFile::~InputFile() {
    if (fd >= 0)
        ::close(fd);
}

bool open_input(const std::string& path, InputFile* in) {
    // A look before opening spares devices the open itself; the check on the
    // open descriptor is the one that counts (the name may change between).
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        in->irregular = true;
        return false;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        in->denied = errno == EACCES || errno == EPERM;
        return false;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        in->irregular = true;
        ::close(fd);
        return false;
    }
    // Reads of a regular file never block anyway; decoders get a plain descriptor.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    in->fd = fd;
    in->size = int64_t(st.st_size);
    return true;
}

namespace {

constexpr size_t kSniffBytes = 4096;
constexpr size_t kSyncWindow = 2048; // without an ID3 tag the sync must lie here

// Up to n bytes at offset; fewer at the end of the file or on an error.
size_t read_at(int fd, unsigned char* b, size_t n, int64_t offset) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, b + got, n - got, off_t(offset) + off_t(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += size_t(r);
    }
    return got;
}

// Eleven set sync bits followed by a layer field other than 0.
bool sync_scan(const unsigned char* b, size_t k) {
    for (size_t i = 1; i < k; i++)
        if (b[i - 1] == 0xFF && (b[i] & 0xE0) == 0xE0 && (b[i] & 0x06) != 0)
            return true;
    return false;
}

SniffResult id3_test(int fd, const unsigned char* b, size_t n) {
    SniffResult r;
    if (std::memcmp(b, "ID3", 3) != 0) {
        if (sync_scan(b, std::min(n, kSyncWindow)))
            r.format = Format::Mp3;
        return r;
    }
    int64_t len = (int64_t(b[6] & 0x7F) << 21) | (int64_t(b[7] & 0x7F) << 14) |
                  (int64_t(b[8] & 0x7F) << 7) | int64_t(b[9] & 0x7F);
    int64_t start = 10 + len;
    unsigned char after[kSniffBytes];
    size_t m = read_at(fd, after, sizeof after, start);
    if (m >= 4 && std::memcmp(after, "fLaC", 4) == 0) {
        r.format = Format::Flac;
        r.offset = start;
    } else if (m >= 2 && sync_scan(after, m)) {
        r.format = Format::Mp3;
    }
    return r;
}

} // namespace

SniffResult sniff_fd(int fd) {
    SniffResult r;
    unsigned char b[kSniffBytes];
    size_t n = read_at(fd, b, sizeof b, 0);
    if (n >= 12) {
        bool riff = std::memcmp(b, "RIFF", 4) == 0 || std::memcmp(b, "RF64", 4) == 0;
        bool form = std::memcmp(b, "FORM", 4) == 0;
        if (riff && std::memcmp(b + 8, "WAVE", 4) == 0)
            r.format = Format::WavFamily;
        else if (form && (std::memcmp(b + 8, "AIFF", 4) == 0 || std::memcmp(b + 8, "AIFC", 4) == 0))
            r.format = Format::WavFamily;
        else if (std::memcmp(b, "fLaC", 4) == 0)
            r.format = Format::Flac;
        else
            r = id3_test(fd, b, n);
    } else if (n >= 4) {
        if (std::memcmp(b, "fLaC", 4) == 0)
            r.format = Format::Flac;
        else if (n >= 10)
            r = id3_test(fd, b, n);
        else if (sync_scan(b, n))
            r.format = Format::Mp3;
    } else if (n >= 2) {
        if (sync_scan(b, n))
            r.format = Format::Mp3;
    }
    return r;
}

SniffResult sniff(const std::string& path) {
    InputFile in;
    if (!open_input(path, &in)) {
        SniffResult r;
        r.irregular = in.irregular;
        return r;
    }
    return sniff_fd(in.fd);
}

// [SECTION] File callbacks

namespace {

sf_count_t span_len(void* user) {
    return static_cast<FileSpan*>(user)->size;
}

// Offsets come from the file's own size fields (RF64 sizes are 64-bit), so
// the target is computed with overflow checks: out of range fails the seek.
sf_count_t span_seek(sf_count_t offset, int whence, void* user) {
    auto* s = static_cast<FileSpan*>(user);
    int64_t base = 0;
    if (whence == SEEK_CUR)
        base = s->pos;
    else if (whence == SEEK_END)
        base = s->size;
    else if (whence != SEEK_SET)
        return -1;
    int64_t target = 0;
    if (__builtin_add_overflow(base, int64_t(offset), &target) || target < 0 || target > s->size)
        return -1;
    s->pos = target;
    return target;
}

sf_count_t span_read(void* ptr, sf_count_t count, void* user) {
    auto* s = static_cast<FileSpan*>(user);
    if (count <= 0 || s->pos >= s->size)
        return 0;
    size_t n = size_t(std::min<int64_t>(count, s->size - s->pos));
    size_t got = read_at(s->fd, static_cast<unsigned char*>(ptr), n, s->offset + s->pos);
    s->pos += int64_t(got);
    return sf_count_t(got);
}

sf_count_t span_write(const void*, sf_count_t, void*) {
    return 0;
}

sf_count_t span_tell(void* user) {
    return static_cast<FileSpan*>(user)->pos;
}

} // namespace

SNDFILE* open_span(FileSpan* span, SF_INFO* info) {
    SF_VIRTUAL_IO io{span_len, span_seek, span_read, span_write, span_tell};
    *info = SF_INFO{};
    return sf_open_virtual(&io, SFM_READ, info, span);
}

// [SECTION] Sources

namespace {

// One open decoder over the file decode() opened. Closing happens in the
// destructor, so an exception from the sink (a failed allocation) still
// closes the decoder; the file itself belongs to decode().
struct Source {
    int32_t channels = 0;
    int32_t rate = 0;
    int64_t frames = 0;        // declared
    bool uncompressed = false; // cheap to read: PCM or float samples
    FileSpan file;
    SNDFILE* snd = nullptr;
    mpg123_handle* mp3 = nullptr;

    ~Source() {
        if (snd)
            sf_close(snd);
        if (mp3) {
            mpg123_close(mp3);
            mpg123_delete(mp3);
        }
    }

    // Frames read into chunk (interleaved floats of all channels); 0 at end.
    int64_t read(float* chunk, int64_t max_frames) {
        if (snd)
            return sf_readf_float(snd, chunk, max_frames);
        size_t done = 0;
        size_t bytes = size_t(max_frames) * size_t(channels) * sizeof(float);
        for (;;) {
            int rc = mpg123_read(mp3, reinterpret_cast<unsigned char*>(chunk), bytes, &done);
            if (rc == MPG123_NEW_FORMAT) {
                long r = 0;
                int ch = 0, enc = 0;
                // A stream that changes its layout midway ends there.
                if (mpg123_getformat(mp3, &r, &ch, &enc) != MPG123_OK || r != rate ||
                    ch != channels || enc != MPG123_ENC_FLOAT_32)
                    return 0;
                if (done == 0)
                    continue;
            }
            break;
        }
        return int64_t(done / (size_t(channels) * sizeof(float)));
    }
};

// The same range of rates for every format.
bool within_limits(const Source& s) {
    if (s.frames <= 0 || s.channels <= 0 || s.rate < kMinRate || s.rate > kMaxRate)
        return false;
    return s.frames <= int64_t(s.rate) * kMaxSeconds;
}

// Bytes per frame of the uncompressed encodings; 0 for compressed ones.
int64_t frame_bytes(const SF_INFO& info) {
    int per = 0;
    switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        per = 1;
        break;
    case SF_FORMAT_PCM_16:
        per = 2;
        break;
    case SF_FORMAT_PCM_24:
        per = 3;
        break;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        per = 4;
        break;
    case SF_FORMAT_DOUBLE:
        per = 8;
        break;
    default:
        return 0;
    }
    return int64_t(per) * info.channels;
}

bool container_matches(int format, Format kind) {
    int c = format & SF_FORMAT_TYPEMASK;
    if (kind == Format::Flac)
        return c == SF_FORMAT_FLAC;
    return c == SF_FORMAT_WAV || c == SF_FORMAT_WAVEX || c == SF_FORMAT_RF64 || c == SF_FORMAT_AIFF;
}

// WAV family and FLAC through libsndfile. Returns "" or an error key.
const char* open_sndfile(Source& s, const InputFile& in, const SniffResult& sn) {
    bool wav = sn.format == Format::WavFamily;
    if (sn.offset > in.size)
        return "err.decode";
    s.file.fd = in.fd;
    s.file.offset = sn.offset;
    s.file.size = in.size - sn.offset;

    SF_INFO info{};
    s.snd = open_span(&s.file, &info);
    if (!s.snd || !container_matches(info.format, sn.format))
        return "err.decode";
    s.channels = info.channels;
    s.rate = info.samplerate;
    // libsndfile reports an unknown length as its largest count.
    s.frames = info.frames == SF_COUNT_MAX || info.frames < 0 ? 0 : int64_t(info.frames);
    if (!within_limits(s))
        return "err.decode";
    // An uncompressed stream cannot hold more frames than the file has bytes
    // for, whatever its header claims. (FLAC reports its output encoding here.)
    if (int64_t fb = frame_bytes(info); wav && fb > 0) {
        s.frames = std::min(s.frames, s.file.size / fb);
        s.uncompressed = true;
    }
    if (s.frames <= 0)
        return "err.decode";
    return "";
}

std::once_flag g_mpg123_once;

// Enough resync room for the farthest frame sync the sniffer accepts.
constexpr long kResyncBytes = long(kSniffBytes) * 2;

const char* open_mp3(Source& s, const InputFile& in) {
    std::call_once(g_mpg123_once, [] { mpg123_init(); });
    int err = MPG123_OK;
    s.mp3 = mpg123_new(nullptr, &err);
    if (!s.mp3)
        return "err.decode";
    mpg123_param(s.mp3, MPG123_FLAGS, MPG123_GAPLESS | MPG123_QUIET | MPG123_FORCE_FLOAT, 0.0);
    mpg123_param(s.mp3, MPG123_RESYNC_LIMIT, kResyncBytes, 0.0);
    // Float output at the stream's own rate and channel count.
    mpg123_format_none(s.mp3);
    const long* rates = nullptr;
    size_t nrates = 0;
    mpg123_rates(&rates, &nrates);
    for (size_t i = 0; i < nrates; i++)
        mpg123_format(s.mp3, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    // Reads from the descriptor's position, which sniffing left at 0.
    if (mpg123_open_fd(s.mp3, in.fd) != MPG123_OK)
        return "err.decode";
    long rate = 0;
    int ch = 0, enc = 0;
    if (mpg123_getformat(s.mp3, &rate, &ch, &enc) != MPG123_OK || enc != MPG123_ENC_FLOAT_32)
        return "err.decode";
    // A full scan gives the exact length, also for VBR files without an info
    // header; gapless trimming applies when the encoder left its delays.
    if (mpg123_scan(s.mp3) != MPG123_OK)
        return "err.decode";
    off_t len = mpg123_length(s.mp3);
    s.channels = ch;
    s.rate = int32_t(rate);
    s.frames = len < 0 ? 0 : int64_t(len);
    if (!within_limits(s))
        return "err.decode";
    mpg123_seek(s.mp3, 0, SEEK_SET);
    return "";
}

} // namespace

// [SECTION] Level thread

namespace {

// Chunks going round between the decoder and the level thread: the decoder
// fills the next free buffer while the level thread works on the oldest.
// Which thread converts to PCM depends on which one has time to spare: for
// uncompressed files reading is cheap and the decoder converts, handing over
// folded stereo; for compressed ones the decoder hands over its raw output.
constexpr int kBuffers = 4;

struct Handoff {
    std::mutex m;
    std::condition_variable cv;
    std::vector<float> buf[kBuffers]; // raw chunk, or folded left then right
    int64_t chunk_frames = kChunkFrames;
    int64_t frames[kBuffers] = {};
    int head = 0;         // oldest filled buffer
    int filled = 0;       // buffers waiting for the level thread
    bool end = false;     // the decoder hands over no more
    bool stopped = false; // the level thread saw the cancel flag and quit
};

bool cancelled(const std::atomic<bool>* cancel) {
    return cancel && cancel->load();
}

// Converts one raw chunk; true when the load is cancelled.
bool push_chunk(Sink& sink, Track& t, const float* chunk, int64_t got, int64_t declared,
                const std::atomic<bool>* cancel) {
    sink.push(chunk, got);
    t.progress.store(float(sink.frames_written()) / float(declared));
    return cancelled(cancel);
}

// The level thread: every handed-over chunk in order until the end; with raw
// chunks it also stops right after the chunk during which the load was
// cancelled, as the decoder would.
void level_loop(Handoff& h, Sink& sink, Track& t, bool raw, int64_t declared,
                const std::atomic<bool>* cancel) {
    for (;;) {
        int slot = 0;
        {
            std::unique_lock<std::mutex> lock(h.m);
            h.cv.wait(lock, [&] { return h.filled > 0 || h.end; });
            if (h.filled == 0)
                return;
            slot = h.head;
        }
        const float* b = h.buf[slot].data();
        bool stop = false;
        if (raw)
            stop = push_chunk(sink, t, b, h.frames[slot], declared, cancel);
        else
            sink.measure(b, b + h.chunk_frames, h.frames[slot]);
        {
            std::lock_guard<std::mutex> lock(h.m);
            h.head = (h.head + 1) % kBuffers;
            h.filled--;
            h.stopped = stop;
        }
        h.cv.notify_all();
        if (stop)
            return;
    }
}

// Frames per chunk: 8192, fewer for streams of more than eight channels, so
// that a header claiming a thousand channels cannot make the buffers large.
int64_t chunk_frames(int32_t channels) {
    return std::clamp<int64_t>(kMaxChunkFloats / std::max<int32_t>(channels, 1), 1, kChunkFrames);
}

// One chunk after another on this thread; the fallback when no thread starts.
bool decode_inline(Source& src, Sink& sink, Track& t, std::vector<float>& chunk, int64_t per,
                   const std::atomic<bool>* cancel) {
    for (;;) {
        int64_t got = src.read(chunk.data(), per);
        if (got <= 0)
            return false;
        if (push_chunk(sink, t, chunk.data(), got, src.frames, cancel))
            return true;
    }
}

// Reads every chunk on this thread; the levels are measured on a second one,
// a few chunks behind. True when the load was cancelled. Everything is
// allocated before the level thread starts, so a failed allocation leaves
// with no thread to join.
bool decode_chunks(Source& src, Sink& sink, Track& t, const std::atomic<bool>* cancel) {
    const bool raw = !src.uncompressed;
    const int64_t per = chunk_frames(src.channels);
    const size_t per_chunk = size_t(raw ? src.channels : 2) * size_t(per);
    // The decoder writes into a buffer of its own: its output stays in this
    // core's cache, and the copy hands the lines over in one sweep instead of
    // one stalled write at a time.
    std::vector<float> chunk(size_t(src.channels) * size_t(per));
    Handoff h;
    h.chunk_frames = per;
    for (auto& b : h.buf)
        b.assign(per_chunk, 0.0f);
    std::thread levels;
    try {
        levels = std::thread(level_loop, std::ref(h), std::ref(sink), std::ref(t), raw, src.frames,
                             cancel);
    } catch (const std::system_error&) {
        return decode_inline(src, sink, t, chunk, per, cancel);
    }
    bool stop = false;
    for (int tail = 0; !stop; tail = (tail + 1) % kBuffers) {
        {
            std::unique_lock<std::mutex> lock(h.m);
            h.cv.wait(lock, [&] { return h.filled < kBuffers || h.stopped; });
            if (h.stopped)
                break;
        }
        // This buffer is free: the level thread only touches filled ones.
        float* b = h.buf[tail].data();
        int64_t got = src.read(chunk.data(), per);
        if (got <= 0)
            break;
        if (raw) {
            std::memcpy(b, chunk.data(), size_t(got) * size_t(src.channels) * sizeof(float));
        } else {
            got = sink.convert(chunk.data(), got, b, b + per);
            t.progress.store(float(sink.frames_written()) / float(src.frames));
        }
        stop = cancelled(cancel);
        if (got > 0) {
            {
                std::lock_guard<std::mutex> lock(h.m);
                h.frames[tail] = got;
                h.filled++;
            }
            h.cv.notify_all();
        }
    }
    {
        std::lock_guard<std::mutex> lock(h.m);
        h.end = true;
    }
    h.cv.notify_all();
    levels.join();
    return stop || h.stopped;
}

} // namespace

// [SECTION] Decode

bool decode(Track& t, const std::atomic<bool>* cancel) {
    // One descriptor for sniffing and decoding: the name cannot be swapped
    // for something else in between.
    InputFile in;
    if (!open_input(t.path, &in)) {
        // A FIFO, device or folder holds no file, and a file we may not read
        // is there but unreadable: neither is an unknown format.
        t.error = in.irregular || in.denied ? "err.read" : "err.format";
        return false;
    }
    SniffResult sn = sniff_fd(in.fd);
    if (sn.format == Format::None) {
        t.error = "err.format";
        return false;
    }
    Source src;
    const char* err = sn.format == Format::Mp3 ? open_mp3(src, in) : open_sndfile(src, in, sn);
    if (*err) {
        t.error = err;
        return false;
    }

    Sink sink(&t);
    sink.begin(src.channels, src.rate, src.frames);
    if (decode_chunks(src, sink, t, cancel))
        return false;
    sink.finish();
    if (t.frames.load() < 1) {
        t.error = "err.decode";
        return false;
    }
    return true;
}

} // namespace track
