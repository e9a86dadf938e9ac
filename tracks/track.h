// One decoded audio file in memory (Track), its load states, the load cancel
// flag, and the loader's entry points.
//
// Thread safety: one loading thread fills a Track while the audio thread, the
// interface and the library read it. Readers first load frames_decoded /
// bins_filled (acquire) and touch pcm / the level arrays only below them.
// rate, frames and bin_frames are atomics because the loader sets them at the
// start of decoding while others may already look. The level bytes are read
// and written as relaxed atomics: the loader rewrites all of them once at the
// end (normalisation) while the interface may be drawing them.
// A reader that sees `state` above Loading sees every decoding result; one
// that sees Ready also sees bpm, first_beat and confidence.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Fixed-size, zero-initialised array whose memory is committed only as it is
// written. A header may declare hours of audio in a tiny file; the arrays are
// sized from that count, so they must cost nothing until samples arrive.
// Allocated once (by the loader, before anything is counted as written) and
// never resized; data() and size() may be read from any thread at any time.
template <class T> class ZeroedArray {
  public:
    ZeroedArray() = default;
    ~ZeroedArray();
    ZeroedArray(const ZeroedArray&) = delete;
    ZeroedArray& operator=(const ZeroedArray&) = delete;

    // Allocates count zeroed elements; throws std::bad_alloc when the memory
    // cannot be reserved. Called once per array.
    void allocate(size_t count);

    T* data() { return ptr_.load(std::memory_order_acquire); }
    const T* data() const { return ptr_.load(std::memory_order_acquire); }
    size_t size() const { return n_.load(std::memory_order_acquire); }
    bool empty() const { return size() == 0; }
    T& operator[](size_t i) { return data()[i]; }
    const T& operator[](size_t i) const { return data()[i]; }

  private:
    std::atomic<T*> ptr_{nullptr};
    std::atomic<size_t> n_{0};
    bool mapped_ = false; // large arrays come from mmap, small ones from calloc
};

extern template class ZeroedArray<int16_t>;
extern template class ZeroedArray<uint8_t>;

// Display level bytes (0..255 per bin). Element access goes through relaxed
// atomics so that drawing while the loader writes is race-free.
class LevelArray {
  public:
    void allocate(size_t count) { bytes_.allocate(count); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    uint8_t load(size_t i) const {
        return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(bytes_[i]))
            .load(std::memory_order_relaxed);
    }
    void store(size_t i, uint8_t v) {
        std::atomic_ref<uint8_t>(bytes_[i]).store(v, std::memory_order_relaxed);
    }

  private:
    ZeroedArray<uint8_t> bytes_;
};

// Values of Track::state. Written last in every loading step.
enum class TrackState : int32_t {
    Failed = -1,   // Track::error holds the key
    Loading = 0,   // decoding (also a new Track)
    Analysing = 1, // decoded; tempo analysis running
    Ready = 2,     // decoded, and analysed when that was asked for
};

struct Track {
    std::string path;  // set by the creator before loading; never changes
    std::string title; // file name without folder and last extension

    std::atomic<int32_t> rate{44100};       // Hz; the PCM keeps the file's rate
    std::atomic<int64_t> frames{0};         // declared length at start, decoded length at end
    ZeroedArray<int16_t> pcm;               // interleaved stereo L,R; 2 x frames samples
    std::atomic<int64_t> frames_decoded{0}; // frames of pcm written so far

    std::atomic<int32_t> bin_frames{100}; // frames per display bin
    LevelArray peaks;                     // peak level per bin
    LevelArray lows;                      // below 200 Hz
    LevelArray mids;                      // 200 Hz .. 2 kHz
    LevelArray highs;                     // above 2 kHz
    std::atomic<int64_t> bins_filled{0};  // display bins written so far

    std::atomic<double> bpm{0.0};         // 0 = none
    std::atomic<double> first_beat{0.0};  // seconds, beat-grid origin
    std::atomic<float> confidence{0.0f};  // 0..1
    std::atomic<float> loudness_db{0.0f}; // gated loudness; 0 = not measured
    std::atomic<float> peak_db{0.0f};     // largest bin peak in dBFS; 0 = not measured

    std::atomic<TrackState> state{TrackState::Loading};
    std::atomic<float> progress{0.0f}; // 0..1
    std::string error; // "err.format", "err.read" or "err.decode"; set before Failed
};

// The load cancel flag: the requester keeps a reference and stores true to
// cancel; the loader polls it with plain loads.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

namespace track {

// True when a file name (not a path) has one of the extensions the program
// loads: mp3, wav, flac, aif, aiff (any case). Hidden names are never audio.
// Thread safety: any thread.
bool is_audio_name(const std::string& name);

// A file name or path made safe for one log line: control bytes (C1 ones
// too, U+0080..U+009F) and every byte that is not part of well-formed UTF-8
// become "\xNN", one per byte, and a backslash "\\", so a name can neither
// start or fake a line nor leave the log invalid UTF-8. Well-formed UTF-8
// otherwise stays as it is.
// Thread safety: any thread.
std::string log_escape(const std::string& text);

// A file name or title for the tools' standard output: unchanged unless it
// holds a byte that log_escape escapes (other than a backslash), then
// escaped as for the log, so that it can neither add a line nor send the
// terminal an escape sequence or bytes that are not UTF-8.
// Thread safety: any thread.
std::string output_escape(const std::string& text);

// Starts a detached loader thread (decode, then tempo analysis) and returns
// the Track at once, in state Loading. The thread keeps cancel alive.
// Thread safety: any thread; never from the audio callback (allocates).
std::shared_ptr<Track> load_async(const std::string& path, CancelFlag cancel);

// Loads on the calling thread: decode, then the tempo analysis when analyse.
// cancel may be null. True when decoded (and analysed when asked); false on
// failure (state Failed, error set; a failed allocation gives "err.decode")
// or cancellation (no key, state kept).
// Thread safety: any thread but the audio callback; one load per Track.
bool load_now(const std::shared_ptr<Track>& track, const std::atomic<bool>* cancel, bool analyse);

} // namespace track
