// DESIGN: the SDL playback devices and their two audio callbacks. The main
// device plays the mix block's main output and, by headphone mode, the
// headphone signal on its own channels; in the separate-device mode the main
// callback feeds a lock-free ring that the headphone device's callback plays,
// keeping about two device blocks of latency, trimming when the writer runs
// ahead and fading out and back in around an underrun.
// Threads: devices are opened and closed only on the engine's control thread
// with g_dev_mutex held; SDL runs main_callback and cue_callback on its own
// audio threads (one per device). The callbacks take no lock, never log,
// never allocate: the main scratch is sized when the device opens, the ring
// is a fixed array.
//
// Sections: [SECTION] State, [SECTION] Opening, [SECTION] Main callback,
// [SECTION] Headphone ring and callback, [SECTION] Sound server without sinks
#include "engine/engine_devices_internal.h"

#include "engine/engine_internal.h"
#include "foundation/logger.h"
#include "tracks/track.h"

#include <dlfcn.h>
#include <pulse/introspect.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace engine {

// [SECTION] State

std::mutex g_dev_mutex;
SDL_AudioDeviceID g_main = 0;
SDL_AudioDeviceID g_cue = 0;
std::string g_main_name;
std::string g_cue_name;
int g_cue_mode = 0;
SDL_AudioSpec g_main_spec{};
SDL_AudioSpec g_cue_spec{};
std::string g_error;
bool g_main_fell_back = false;
std::atomic<int> g_out_mode{0};
std::atomic<int> g_rate{kDevRate};
std::atomic<int> g_cue_underruns{0};
std::atomic<int> g_cue_trims{0};
std::atomic<int> g_main_failures{0};

namespace {

// Warnings of the last failed main open that went to the log. The watch
// retries every second while nothing opens; the same lines each time would
// fill the log, so only the first failure and a changed text are written.
std::string g_main_fail_text;

// Samples are relaxed atomics: the writer never waits for the reader, so a
// reader that fell a whole ring behind may meet a slot being rewritten; that
// costs one odd frame, never undefined behaviour. They compile to plain moves.
std::atomic<float> g_ring[2 * kRingFrames];
std::atomic<uint64_t> g_ring_w{0};
std::atomic<uint64_t> g_ring_r{0};

// Headphone callback's own state.
bool g_primed = false;
float g_last_l = 0, g_last_r = 0;

// Main callback scratch: first half main block, second half headphone block.
std::vector<float> g_tmp_cue;
int g_tmp_frames = 0;

} // namespace

// [SECTION] Opening

std::string device_log_name(const std::string& name) {
    return name.empty() ? std::string("default") : track::log_escape(name);
}

namespace {

// A failure's warning goes into warnings; the caller decides whether to log it.
SDL_AudioDeviceID open_dev(const std::string& name, int channels, int rate, SDL_AudioCallback cb,
                           SDL_AudioSpec* got, bool allow, std::vector<std::string>* warnings) {
    SDL_AudioSpec want{};
    want.freq = rate;
    want.format = AUDIO_F32;
    want.channels = Uint8(channels);
    want.samples = Uint16(kDevBlock);
    want.callback = cb;
    want.userdata = nullptr;
    int changes = SDL_AUDIO_ALLOW_FREQUENCY_CHANGE;
    if (allow)
        changes |= SDL_AUDIO_ALLOW_CHANNELS_CHANGE;
    // The ring needs the headphones at exactly the main rate: SDL converts.
    if (cb == cue_callback && rate > 0)
        changes = 0;
    *got = SDL_AudioSpec{};
    SDL_AudioDeviceID id =
        SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), 0, &want, got, changes);
    if (id == 0)
        warnings->push_back("Cannot open audio device '" + track::log_escape(name) +
                            "': " + track::log_escape(SDL_GetError()));
    return id;
}

void log_warnings(const std::vector<std::string>& warnings) {
    for (const std::string& w : warnings)
        logger::warn(w);
}

// No main device opened: one more failed attempt, logged only when its
// warnings differ from the last ones logged.
void main_failed_locked(const std::vector<std::string>& warnings) {
    std::string text;
    for (const std::string& w : warnings)
        text += w + "\n";
    if (text != g_main_fail_text) {
        log_warnings(warnings);
        g_main_fail_text = text;
    }
    g_main_failures.fetch_add(1);
}

} // namespace

void close_main_locked() {
    if (g_main) {
        SDL_CloseAudioDevice(g_main);
        g_main = 0;
    }
}

void close_cue_locked() {
    if (g_cue) {
        SDL_CloseAudioDevice(g_cue);
        g_cue = 0;
    }
}

bool open_main_locked() {
    close_main_locked();
    g_main_fell_back = false;
    std::vector<std::string> warnings;
    std::string use = g_main_name;
    const bool four = g_cue_mode == int(CueMode::Ch34);
    g_main = open_dev(use, four ? 4 : 2, kDevRate, main_callback, &g_main_spec, four, &warnings);
    if (!g_main) {
        if (!g_main_name.empty()) {
            warnings.push_back("Falling back to the default output");
            g_error = "err.main_device";
            use.clear();
            g_main =
                open_dev(use, four ? 4 : 2, kDevRate, main_callback, &g_main_spec, four, &warnings);
            g_main_fell_back = g_main != 0;
        }
        if (!g_main) {
            g_error = "err.no_audio";
            main_failed_locked(warnings);
            return false;
        }
    }
    if (four && g_main_spec.channels < 4) {
        close_main_locked();
        g_cue_mode = 0;
        g_error = "err.no_ch34";
        g_main = open_dev(use, 2, kDevRate, main_callback, &g_main_spec, false, &warnings);
        if (!g_main) {
            main_failed_locked(warnings);
            return false;
        }
    }
    log_warnings(warnings);
    // Everything the first block would allocate happens here, while the
    // device is still paused.
    size_main_scratch(std::max<int>(g_main_spec.samples, kDevBlock));
    if (dsp_rate() != g_main_spec.freq)
        prepare_rate(g_main_spec.freq);
    g_rate.store(g_main_spec.freq);
    SDL_PauseAudioDevice(g_main, 0);
    logger::info("Main output '" + device_log_name(g_main_name) + "', " +
                 std::to_string(g_main_spec.freq) + " Hz, " +
                 std::to_string(int(g_main_spec.channels)) + " ch, block " +
                 std::to_string(int(g_main_spec.samples)));
    if (const int failed = g_main_failures.exchange(0)) {
        logger::info("Audio device '" + device_log_name(use) + "' open again after " +
                     std::to_string(failed) + " failed attempt" + (failed == 1 ? "" : "s"));
        g_main_fail_text.clear();
    }
    return true;
}

void forget_main_failures_locked() {
    g_main_failures.store(0);
    g_main_fail_text.clear();
}

void open_cue_locked(std::vector<std::string>* failed) {
    close_cue_locked();
    g_out_mode.store(g_cue_mode);
    if (g_cue_mode != int(CueMode::Device) || !g_main)
        return;
    ring_empty();
    std::vector<std::string> warnings;
    g_cue = open_dev(g_cue_name, 2, g_main_spec.freq, cue_callback, &g_cue_spec, false, &warnings);
    if (failed)
        *failed = warnings;
    else
        log_warnings(warnings);
    if (g_cue) {
        SDL_PauseAudioDevice(g_cue, 0);
        logger::info("Headphones on '" + device_log_name(g_cue_name) + "', " +
                     std::to_string(g_cue_spec.freq) + " Hz, " +
                     std::to_string(int(g_cue_spec.channels)) + " ch");
    } else {
        g_error = "err.cue_device";
        g_out_mode.store(0);
    }
}

void size_main_scratch(int frames) {
    if (frames <= g_tmp_frames)
        return;
    g_tmp_cue.assign(size_t(4) * size_t(frames), 0.0f);
    g_tmp_frames = frames;
}

// [SECTION] Main callback

void main_callback(void*, Uint8* stream, int len) {
    float* out = reinterpret_cast<float*>(stream);
    const int ch = std::max<int>(1, g_main_spec.channels);
    const int frames = (len / 4) / ch;
    const int rate = g_main_spec.freq;
    const int mode = g_out_mode.load();
    if (g_tmp_frames == 0) {
        std::fill(out, out + frames * ch, 0.0f);
        return;
    }
    // A block larger than the scratch (not expected) goes in pieces.
    for (int off = 0; off < frames;) {
        const int n = std::min(frames - off, g_tmp_frames);
        float* main = g_tmp_cue.data();
        float* cue = main + 2 * g_tmp_frames;
        mix_block(main, cue, n, rate);
        float* o = out + size_t(off) * size_t(ch);
        for (int i = 0; i < n; ++i, o += ch) {
            const float ml = main[2 * i], mr = main[2 * i + 1];
            const float cl = cue[2 * i], cr = cue[2 * i + 1];
            if (mode == int(CueMode::Split)) {
                o[0] = (cl + cr) * 0.5f;
                if (ch > 1)
                    o[1] = (ml + mr) * 0.5f;
            } else {
                o[0] = ml;
                if (ch > 1)
                    o[1] = mr;
            }
            for (int c = 2; c < ch; ++c)
                o[c] = 0.0f;
            if (mode == int(CueMode::Ch34) && ch > 3) {
                o[2] = cl;
                o[3] = cr;
            }
        }
        if (mode == int(CueMode::Device))
            ring_write(cue, n);
        off += n;
    }
}

// [SECTION] Headphone ring and callback

void ring_write(const float* stereo, int frames) {
    const uint64_t w = g_ring_w.load(std::memory_order_relaxed);
    for (int k = 0; k < frames; ++k) {
        const size_t s = size_t((w + uint64_t(k)) % kRingFrames);
        g_ring[2 * s].store(stereo[2 * k], std::memory_order_relaxed);
        g_ring[2 * s + 1].store(stereo[2 * k + 1], std::memory_order_relaxed);
    }
    g_ring_w.store(w + uint64_t(frames), std::memory_order_release);
}

uint64_t ring_written() {
    return g_ring_w.load(std::memory_order_acquire);
}
uint64_t ring_read() {
    return g_ring_r.load(std::memory_order_acquire);
}

void ring_empty() {
    g_ring_r.store(g_ring_w.load(std::memory_order_acquire));
}

void ring_reset() {
    g_ring_w.store(0);
    g_ring_r.store(0);
    g_primed = false;
    g_last_l = g_last_r = 0;
    g_cue_underruns.store(0);
    g_cue_trims.store(0);
    for (std::atomic<float>& v : g_ring)
        v.store(0.0f, std::memory_order_relaxed);
}

namespace {

struct Frame {
    float l, r;
};

inline Frame slot(uint64_t k) {
    const size_t i = 2 * size_t(k % kRingFrames);
    return {g_ring[i].load(std::memory_order_relaxed),
            g_ring[i + 1].load(std::memory_order_relaxed)};
}

inline void put(float* out, int ch, int k, float l, float r) {
    float* o = out + size_t(k) * size_t(ch);
    o[0] = l;
    if (ch > 1)
        o[1] = r;
    for (int c = 2; c < ch; ++c)
        o[c] = 0.0f;
}

} // namespace

void cue_callback(void*, Uint8* stream, int len) {
    float* out = reinterpret_cast<float*>(stream);
    const int ch = std::max<int>(1, g_cue_spec.channels);
    const int frames = (len / 4) / ch;
    if (frames <= 0)
        return;
    const uint64_t w = g_ring_w.load(std::memory_order_acquire);
    uint64_t r = g_ring_r.load(std::memory_order_relaxed);
    const int64_t avail = int64_t(w - r);
    const int64_t block = g_main_spec.samples;
    const int64_t target = std::max<int64_t>(2 * std::max<int64_t>(256, block), 2 * frames);
    const int64_t limit = std::min<int64_t>(target + 6 * int64_t(frames), 16384);

    if (!g_primed) {
        if (avail < target + frames) {
            // Waiting for enough frames: the last frame fades out.
            for (int k = 0; k < frames; ++k) {
                const float g = std::max(0.0f, 1.0f - float(k) / 64.0f);
                put(out, ch, k, g_last_l * g, g_last_r * g);
            }
            g_last_l = g_last_r = 0;
            return;
        }
        g_primed = true;
        const uint64_t nr = w - uint64_t(target);
        for (int k = 0; k < frames; ++k) {
            const Frame s = slot(nr - uint64_t(frames) + uint64_t(k));
            const float g = std::min(1.0f, float(k) / 128.0f);
            put(out, ch, k, s.l * g, s.r * g);
        }
        r = nr;
    } else if (avail > limit) {
        // Too far behind: jump to the target with a short crossfade.
        const uint64_t nr = w - uint64_t(target) - uint64_t(frames);
        const int n = std::min(frames, 64);
        for (int k = 0; k < frames; ++k) {
            const Frame b = slot(nr + uint64_t(k));
            if (k < n) {
                const Frame a = slot(r + uint64_t(k));
                const float x = float(k) / float(n);
                put(out, ch, k, a.l * (1 - x) + b.l * x, a.r * (1 - x) + b.r * x);
            } else {
                put(out, ch, k, b.l, b.r);
            }
        }
        g_cue_trims.fetch_add(1);
        r = nr + uint64_t(frames);
    } else if (avail < frames) {
        // Underrun: play what is there, fade the last frame out, re-prime.
        const int have = int(std::max<int64_t>(0, avail));
        for (int k = 0; k < frames; ++k) {
            if (k < have) {
                const Frame s = slot(r + uint64_t(k));
                g_last_l = s.l;
                g_last_r = s.r;
                put(out, ch, k, s.l, s.r);
            } else {
                const float g = std::max(0.0f, 1.0f - float(k - have) / 64.0f);
                put(out, ch, k, g_last_l * g, g_last_r * g);
            }
        }
        g_ring_r.store(w, std::memory_order_release);
        g_primed = false;
        g_last_l = g_last_r = 0;
        g_cue_underruns.fetch_add(1);
        return;
    } else {
        for (int k = 0; k < frames; ++k) {
            const Frame s = slot(r + uint64_t(k));
            put(out, ch, k, s.l, s.r);
        }
        r += uint64_t(frames);
    }
    const Frame s = slot(r - 1);
    g_last_l = s.l;
    g_last_r = s.r;
    g_ring_r.store(r, std::memory_order_release);
}

} // namespace engine

// [SECTION] Sound server without sinks
// SDL 2.26's PulseAudio backend copies the server's default sink and source
// names without looking, and a server with no sink at all has neither: SDL's
// device-watch thread then crashes, when SDL's audio starts on such a server
// and when the last device goes (a device's change event asks for the server
// info just as it is removed). SDL cannot be told otherwise, so the program
// defines libpulse's query itself: the dynamic linker binds SDL's call to
// the program's definition before the library's, SDL calls this one, and
// its callback sees empty names instead. That works only while the symbol
// is in the program's dynamic symbol table, so it is exported on purpose
// (default visibility, kept by the compiler, and named to the linker by the
// engine's build), not left to the linker seeing libpulse define it too.

namespace {

struct ServerInfoCall {
    pa_server_info_cb_t cb;
    void* user;
};

// The queries still waiting for their answer. A query the server drops
// unanswered (its connection closing) is never called back, so its few
// bytes stay here for the rest of the run instead of being lost. Never
// destroyed: SDL's thread may answer while the process exits.
std::mutex g_calls_m;
std::set<ServerInfoCall*>* const g_calls = new std::set<ServerInfoCall*>;

void server_info_named(pa_context* c, const pa_server_info* i, void* data) {
    const std::unique_ptr<ServerInfoCall> call(static_cast<ServerInfoCall*>(data));
    {
        std::lock_guard<std::mutex> lk(g_calls_m);
        g_calls->erase(call.get());
    }
    if (i && (!i->default_sink_name || !i->default_source_name)) {
        pa_server_info named = *i;
        if (!named.default_sink_name)
            named.default_sink_name = "";
        if (!named.default_source_name)
            named.default_source_name = "";
        call->cb(c, &named, call->user);
        return;
    }
    call->cb(c, i, call->user);
}

} // namespace

extern "C" __attribute__((visibility("default"), used)) pa_operation*
pa_context_get_server_info(pa_context* c, pa_server_info_cb_t cb, void* userdata) {
    using Query = pa_operation* (*)(pa_context*, pa_server_info_cb_t, void*);
    static const Query real =
        reinterpret_cast<Query>(dlsym(RTLD_NEXT, "pa_context_get_server_info"));
    if (!real)
        return nullptr;
    if (!cb)
        return real(c, cb, userdata);
    // Freed by the callback.
    auto* call = new ServerInfoCall{cb, userdata};
    {
        std::lock_guard<std::mutex> lk(g_calls_m);
        g_calls->insert(call);
    }
    pa_operation* op = real(c, server_info_named, call);
    if (!op) {
        std::lock_guard<std::mutex> lk(g_calls_m);
        g_calls->erase(call);
        delete call;
    }
    return op;
}
