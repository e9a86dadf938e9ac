// DESIGN: beat sync. The shown BPM (folding into the BPM range, octave
// correction), the sync switch, the per-block sync step (tempo match, phase
// error, jump or speed nudge, cooldown), the beat-phase start of a region,
// the per-deck onset detector over the audio actually played, and the
// once-a-second listening that cross-correlates the two decks' onsets.
// Threads: the sync step, onset preparation and onset step run on the audio
// thread; the interface functions and the listening run on the main thread.
// The onset rings and their write count are atomics: the listening copies
// its window value by value while the audio thread goes on writing.
//
// Sections: [SECTION] BPM, [SECTION] Sync step, [SECTION] Region phase,
// [SECTION] Onsets, [SECTION] Listening
#include "engine/engine_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace engine {

std::atomic<double> g_range_lo{88.0};
int g_env_step = 48;
std::atomic<int64_t> g_env_w{0};

namespace {

// Listening state, main thread only.
int64_t g_next_ok = 0;
std::vector<float> g_win_a, g_win_b;

const Track* live_track(int d) {
    const Live* lv = g_deck[d].live.load(std::memory_order_acquire);
    return lv ? lv->ref.get() : nullptr;
}

double phase_frac(double x) {
    return x - std::floor(x);
}

} // namespace

// [SECTION] BPM

double fold_bpm(double b, double lo) {
    if (!(b > 0) || !finite(b) || !(lo > 0))
        return 0;
    while (b < lo)
        b *= 2;
    while (b >= 2 * lo - 1e-6)
        b /= 2;
    return b;
}

double shown_bpm(int d, const Track* t) {
    if (!t)
        return 0;
    double b = fold_bpm(t->bpm.load(), g_range_lo.load());
    return b * std::ldexp(1.0, g_deck[d].octave.load());
}

void set_sync(int d, bool on) {
    if (!valid_deck(d))
        return;
    if (on) {
        g_deck[1 - d].sync.exchange(false);
        g_deck[d].resync.exchange(true);
        g_deck[d].sync.exchange(true);
    } else {
        g_deck[d].sync.exchange(false);
    }
}

bool sync(int d) {
    return valid_deck(d) && g_deck[d].sync.load();
}

double track_bpm(int d) {
    if (!valid_deck(d))
        return 0;
    std::shared_ptr<Track> t = g_deck[d].track.load();
    return shown_bpm(d, t.get());
}

double live_bpm(int d) {
    if (!valid_deck(d))
        return 0;
    return track_bpm(d) * (1 + g_deck[d].tempo.load());
}

void bpm_double(int d) {
    if (valid_deck(d) && g_deck[d].octave.load() <= 1)
        g_deck[d].octave.exchange(g_deck[d].octave.load() + 1);
}

void bpm_half(int d) {
    if (valid_deck(d) && g_deck[d].octave.load() >= -1)
        g_deck[d].octave.exchange(g_deck[d].octave.load() - 1);
}

void set_bpm_range_low(double lo) {
    if (finite(lo))
        g_range_lo.exchange(std::clamp(lo, 50.0, 120.0));
}

double sync_audio_offset_ms(int d) {
    return valid_deck(d) ? g_deck[d].lag_ms.load() : 0.0;
}

// [SECTION] Sync step

double run_sync(int d, int rate) {
    Deck& k = g_deck[d];
    Deck& o = g_deck[1 - d];
    if (!k.sync.load())
        return 0;
    bool pd = k.playing.load(), po = o.playing.load();
    if (pd && !po) {
        k.sync.store(false); // a follower playing alone stops following
        return 0;
    }
    const Track* ta = live_track(d);
    const Track* tb = live_track(1 - d);
    double bA = shown_bpm(d, ta), bB = shown_bpm(1 - d, tb);
    if (bA == 0 || bB == 0)
        return 0;
    double tmp = std::clamp((1 + o.tempo.load()) * bB / bA - 1, -0.5, 0.5);
    k.tempo.store(tmp);

    if (!pd || !po || k.scratching.load() || o.scratching.load() || k.shuttle.load() != 0 ||
        o.shuttle.load() != 0)
        return 0;
    int ra = track_rate(*ta), rb = track_rate(*tb);
    if (ra < 1 || rb < 1)
        return 0;
    double sa = k.seek_to.load(), sb = o.seek_to.load();
    double pA = sa >= 0 ? sa : k.frame_pos / ra;
    double pB = sb >= 0 ? sb : o.frame_pos / rb;
    double phA = (pA - ta->first_beat.load()) * bA / 60;
    double phB = (pB - tb->first_beat.load()) * bB / 60;
    double e = phase_frac(phB) - phase_frac(phA);
    e -= std::round(e);
    if (!finite(e))
        return 0; // a broken beat grid must not reach the speed or a seek

    if (k.cooldown > 0)
        k.cooldown -= 1;
    if (std::fabs(e) * 60000 / bA > 25 && k.cooldown == 0) {
        k.resync.store(true);
        k.cooldown = rate > 5119 ? rate / 2560 : 1;
    }
    bool r = k.resync.exchange(false);
    if (r && std::fabs(e) > 0.02) {
        k.seek_to.store(std::max(0.0, pA + e * 60 / bA));
        return 0;
    }
    double nudge = e * 60 / ((1 + tmp) * bA);
    return std::clamp(nudge, -0.01, 0.01);
}

// [SECTION] Region phase

double region_phase_start(int d, double s, double e) {
    int od = 1 - d;
    if (!g_deck[od].playing.load())
        return s;
    std::shared_ptr<Track> ta = g_deck[d].track.load();
    std::shared_ptr<Track> tb = g_deck[od].track.load();
    double bA = shown_bpm(d, ta.get()), bB = shown_bpm(od, tb.get());
    if (!(bA > 0) || !(bB > 0))
        return s;
    double phO = (g_deck[od].position.load() - tb->first_beat.load()) * bB / 60;
    double phS = (s - ta->first_beat.load()) * bA / 60;
    double delta = phase_frac(phO) - phase_frac(phS);
    delta -= std::floor(delta);
    double p = s + delta * 60 / bA;
    if (p >= e)
        p = s + std::fmod(p - s, e - s);
    return p;
}

// [SECTION] Onsets

void prepare_onsets(int rate) {
    g_env_step = rate > 1999 ? rate / 1000 : 1;
    for (Deck& k : g_deck) {
        k.onset_step = std::max(1, g_env_step);
        bq_butter_hp(k.onset_bq[0], 100, rate);
        bq_butter_hp(k.onset_bq[1], 100, rate);
        bq_butter_lp(k.onset_bq[2], 2000, rate);
        bq_butter_lp(k.onset_bq[3], 2000, rate);
        for (Biquad& q : k.onset_bq)
            bq_clear(q);
        k.onset_acc = k.onset_s1 = k.onset_s2 = k.onset_prev = 0;
        k.onset_count = 0;
        k.onset_value = 0;
        k.onset_k = 1 - std::exp(-(1000.0 * k.onset_step / rate) / 2.5);
    }
}

namespace {

// The two decks' filter chains side by side in the two lanes of a vector.
typedef double v2d __attribute__((vector_size(16)));
typedef float v2f __attribute__((vector_size(8)));

struct OnsetLanes {
    v2d b0[4], b1[4], b2[4], a1[4], a2[4], z1[4], z2[4];
};

} // namespace

void onset_step(const float* raw_a, const float* raw_b, int frames) {
    Deck& A = g_deck[0];
    Deck& B = g_deck[1];
    OnsetLanes q;
    for (int s = 0; s < 4; ++s) {
        const Biquad &x = A.onset_bq[s], &y = B.onset_bq[s];
        q.b0[s] = v2d{x.b0, y.b0};
        q.b1[s] = v2d{x.b1, y.b1};
        q.b2[s] = v2d{x.b2, y.b2};
        q.a1[s] = v2d{x.a1, y.a1};
        q.a2[s] = v2d{x.a2, y.a2};
        q.z1[s] = v2d{x.z1[0], y.z1[0]};
        q.z2[s] = v2d{x.z2[0], y.z2[0]};
    }
    Deck* deck[2] = {&A, &B};
    for (int i = 0; i < frames; ++i) {
        v2d y = {raw_a[i], raw_b[i]};
        for (int s = 0; s < 4; ++s) {
            v2d o = q.b0[s] * y + q.z1[s];
            q.z1[s] = q.b1[s] * y - q.a1[s] * o + q.z2[s];
            q.z2[s] = q.b2[s] * y - q.a2[s] * o;
            // single precision between the sections
            y = __builtin_convertvector(__builtin_convertvector(o, v2f), v2d);
        }
        for (int d = 0; d < 2; ++d) {
            Deck& k = *deck[d];
            k.onset_acc += y[d] * y[d];
            if (++k.onset_count < k.onset_step)
                continue;
            double rms = std::sqrt(k.onset_acc / k.onset_count);
            k.onset_acc = 0;
            k.onset_count = 0;
            k.onset_s1 += (rms - k.onset_s1) * k.onset_k;
            k.onset_s2 += (k.onset_s1 - k.onset_s2) * k.onset_k;
            k.onset_value = float(std::max(0.0, k.onset_s2 - k.onset_prev));
            k.onset_prev = k.onset_s2;
            if (d == 1) { // deck B completes the step of both
                int64_t w = g_env_w.load(std::memory_order_relaxed);
                int slot = int(w % kOnsetRing);
                A.onset_ring[slot].store(A.onset_value, std::memory_order_relaxed);
                B.onset_ring[slot].store(B.onset_value, std::memory_order_relaxed);
                g_env_w.store(w + 1, std::memory_order_release);
            }
        }
    }
    for (int s = 0; s < 4; ++s) {
        A.onset_bq[s].z1[0] = q.z1[s][0];
        B.onset_bq[s].z1[0] = q.z1[s][1];
        A.onset_bq[s].z2[0] = q.z2[s][0];
        B.onset_bq[s].z2[0] = q.z2[s][1];
    }
}

// [SECTION] Listening

void reset_listening() {
    g_next_ok = 0;
    for (Deck& k : g_deck) {
        k.hist[0] = k.hist[1] = k.hist[2] = 9999;
        k.lag_ms.store(0);
    }
}

void sync_listen_tick() {
    // The UI calls this about once a second: a good moment to let go of
    // replaced tracks even when no further load comes.
    grave_sweep(Clock::now());

    const int64_t w = g_env_w.load(std::memory_order_acquire);
    for (int d = 0; d < 2; ++d) {
        int od = 1 - d;
        Deck& k = g_deck[d];
        Deck& o = g_deck[od];
        if (!k.sync.load() || !k.playing.load() || !o.playing.load() || k.scratching.load() ||
            o.scratching.load() || k.shuttle.load() != 0 || o.shuttle.load() != 0)
            continue;
        double bpm = live_bpm(od);
        if (!(bpm > 0) || g_next_ok > w)
            continue;
        int L = int(60000.0 / bpm * 0.25);
        int64_t n = 4000 + 2 * int64_t(L);
        if (n > w || n > kOnsetRing)
            continue;
        g_win_a.resize(size_t(n));
        g_win_b.resize(size_t(n));
        double sum_a = 0, sum_b = 0;
        for (int64_t j = 0; j < n; ++j) {
            int slot = int((w - n + j) % kOnsetRing);
            g_win_a[size_t(j)] = k.onset_ring[slot].load(std::memory_order_relaxed);
            g_win_b[size_t(j)] = o.onset_ring[slot].load(std::memory_order_relaxed);
            sum_a += g_win_a[size_t(j)];
            sum_b += g_win_b[size_t(j)];
        }
        if (sum_a < 0.001 || sum_b < 0.001)
            continue;
        double best = -1, c0 = 0, total = 0;
        int K = 0;
        for (int lag = -L; lag <= L; ++lag) {
            double c = 0;
            for (int j = L; j < L + 4000; ++j)
                c += double(g_win_a[size_t(j)]) * g_win_b[size_t(j + lag)];
            if (c > best) {
                best = c;
                K = lag;
            }
            if (lag == 0)
                c0 = c;
            total += c;
        }
        double best_now = c0 > 1e-9 ? best / c0 : 99;
        double mean = total / (2 * L + 1);
        double peak_mean = mean > 0 ? best / mean : 0;
        if (std::getenv("KRVL_SYNC_DEBUG"))
            std::fprintf(stderr, "listen: deck %d lag %+d ms, peak/mean %.2f, best/now %.2f \n", d,
                         K, peak_mean, best_now);
        k.hist[0] = k.hist[1];
        k.hist[1] = k.hist[2];
        k.hist[2] = K;
        int hi = std::max({k.hist[0], k.hist[1], k.hist[2]});
        int lo = std::min({k.hist[0], k.hist[1], k.hist[2]});
        if (peak_mean >= 1.25 && hi - lo <= 6 && (K == 0 || best_now >= 1.35)) {
            k.lag_ms.store(double((k.hist[0] + k.hist[1] + k.hist[2]) / 3));
            k.hist[0] = k.hist[1] = k.hist[2] = 9999;
            g_next_ok = w + 4600;
        }
    }
}

} // namespace engine
