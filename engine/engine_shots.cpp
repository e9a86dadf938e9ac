// DESIGN: the sixteen one-shot pads, the twelve voices that play them and
// the 64-slot return ring through which voices hand their sample references
// back. Pads are loaded and triggered on the main thread; voices start and
// play on the thread that runs the mix block. The audio thread reaches a
// pad's sample through an immutable Live holder (kept alive by the
// graveyard after a replacement), so it takes a reference without a lock;
// a voice's old reference leaves the audio thread through the ring and is
// released by the control thread's idle pass or by offline rendering.
//
// Sections: [SECTION] Pads, [SECTION] Voices, [SECTION] Return ring
#include "engine/engine_internal.h"

#include "foundation/logger.h"

#include <string>
#include <thread>

namespace engine {

Shot g_shot[kShots];
Voice g_voice[kVoices];
std::shared_ptr<Track> g_ret[kRetRing];
std::atomic<uint32_t> g_ret_w{0};
std::atomic<uint32_t> g_ret_r{0};

namespace {

int g_shot_seen[kShots] = {}; // trigger counts last seen; audio thread only
std::atomic_flag g_ret_busy = ATOMIC_FLAG_INIT;

bool valid_pad(int i) {
    return unsigned(i) < unsigned(kShots);
}

} // namespace

// [SECTION] Pads

void shot_install(int i, const std::string& path, std::shared_ptr<Track> t) {
    if (!valid_pad(i))
        return;
    Shot& s = g_shot[i];
    s.path = path;
    std::unique_ptr<const Live> nl = t ? make_live(t) : nullptr;
    std::shared_ptr<Track> old = s.track.exchange(std::move(t));
    std::unique_ptr<const Live> old_live(s.live.exchange(nl.release()));
    bury(std::move(old), std::move(old_live));
}

void shot_load(int i, const std::string& path) {
    if (!valid_pad(i))
        return;
    std::shared_ptr<Track> t;
    if (!path.empty()) {
        t = std::make_shared<Track>();
        t->path = path;
        try {
            std::thread([t] {
                try {
                    track::load_now(t, nullptr, false);
                } catch (...) {
                    t->state.store(TrackState::Failed);
                }
            }).detach();
        } catch (const std::exception& e) {
            // Out of threads: the pad shows a failed load instead of the
            // exception ending the program.
            logger::warn("Cannot load pad " + std::to_string(i + 1) + " " +
                         track::log_escape(path) + ": no loader thread: " + e.what());
            t->error = "err.decode";
            t->state.store(TrackState::Failed);
        }
    }
    shot_install(i, path, std::move(t));
}

void shot_play(int i) {
    if (valid_pad(i))
        g_shot[i].triggers.fetch_add(1);
}

bool shot_playing(int i) {
    return valid_pad(i) && g_shot[i].voices.load() > 0;
}

int shot_state(int i) {
    if (!valid_pad(i))
        return 0;
    std::shared_ptr<Track> t = g_shot[i].track.load();
    if (!t)
        return 0;
    int st = track_state(*t);
    return st < 0 ? -1 : (st == 2 ? 2 : 1);
}

std::string shot_path(int i) {
    return valid_pad(i) ? g_shot[i].path : std::string();
}

// [SECTION] Voices

void shot_triggers() {
    for (int i = 0; i < kShots; ++i) {
        Shot& s = g_shot[i];
        int n = s.triggers.load();
        if (n == g_shot_seen[i])
            continue;
        g_shot_seen[i] = n; // however many arrived, they count as one
        // A trigger on an empty, loading or failed pad is used up.
        const Live* lv = s.live.load(std::memory_order_acquire);
        if (!lv || !lv->ref || track_state(*lv->ref) != int(TrackState::Ready))
            continue;

        int v = 0;
        for (int j = 0; j < kVoices; ++j) {
            if (!g_voice[j].track) {
                v = j;
                break;
            }
        }
        Voice& vc = g_voice[v];
        if (vc.ref) {
            uint32_t w = g_ret_w.load(std::memory_order_relaxed);
            if (w - g_ret_r.load(std::memory_order_acquire) >= uint32_t(kRetRing))
                continue; // ring full: the trigger is lost
            g_ret[w % kRetRing] = std::move(vc.ref);
            g_ret_w.store(w + 1, std::memory_order_release);
        }
        if (vc.pad >= 0)
            g_shot[vc.pad].voices.fetch_sub(1);
        vc.track = lv->ref.get();
        vc.ref = lv->ref; // a new reference; the pad or the graveyard keeps one too
        vc.pos = 0;
        vc.pad = i;
        s.voices.fetch_add(1);
    }
}

void shot_voices(float* main, int frames, int rate, float gm) {
    if (frames <= 0 || rate <= 0)
        return;
    for (Voice& vc : g_voice) {
        if (!vc.track)
            continue;
        const Track& t = *vc.track;
        const double step = double(track_rate(t)) / rate;
        const int64_t fd = track_decoded(t);
        const int16_t* pcm = fd > 0 ? t.pcm.data() : nullptr;
        const float g = gm / 32768.0f;
        for (int k = 0; k < frames; ++k) {
            int64_t p = int64_t(vc.pos);
            if (p + 1 >= fd) {
                g_shot[vc.pad].voices.fetch_sub(1);
                vc.track = nullptr;
                vc.pad = -1;
                break;
            }
            float f = float(vc.pos - double(p));
            const int16_t* s = pcm + 2 * p;
            main[2 * k] += (s[0] * (1 - f) + s[2] * f) * g;
            main[2 * k + 1] += (s[1] * (1 - f) + s[3] * f) * g;
            vc.pos += step;
        }
    }
}

// [SECTION] Return ring

void release_returned_shots() {
    // Two threads may drain (the control thread, offline rendering); the
    // ring has one consumer at a time.
    if (g_ret_busy.test_and_set(std::memory_order_acquire))
        return;
    uint32_t w = g_ret_w.load(std::memory_order_acquire);
    uint32_t r = g_ret_r.load(std::memory_order_relaxed);
    for (; r != w; ++r)
        g_ret[r % kRetRing].reset();
    g_ret_r.store(w, std::memory_order_release);
    g_ret_busy.clear(std::memory_order_release);
}

} // namespace engine
