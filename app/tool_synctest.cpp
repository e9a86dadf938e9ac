// DESIGN: the --synctest tool. Deck A follows deck B under sync, the mix is
// rendered offline, and after a warm-up three measures of how far apart the
// beats are: grid phases, cross-correlation of the bass envelopes and of the
// attack envelopes. German labels are part of the output format.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/tool_filters.h"
#include "app/tools.h"
#include "engine/engine.h"
#include "foundation/con.h"
#include "tracks/track.h"

namespace {

// Per deck: attack and bass envelopes, one value per 48 samples (1 ms).
struct Chains {
    ToolSection attack[4];
    ToolSection bass[2];
    double att_sum = 0, bass_sum = 0, a = 0, b = 0;
    int count = 0;
    std::vector<float> attack_env, bass_env;

    Chains() {
        const double q = 1 / std::sqrt(2.0);
        attack[0] = attack[1] = tool_section(true, 100, 48000, q);
        attack[2] = attack[3] = tool_section(false, 2000, 48000, q);
        bass[0] = tool_section(true, 40, 48000, 0.7071);
        bass[1] = tool_section(false, 120, 48000, 0.7071);
    }

    void feed(float m) {
        float x = m;
        for (auto& s : attack)
            x = tool_step(s, x);
        att_sum += static_cast<double>(x) * x;
        float y = m;
        for (auto& s : bass)
            y = tool_step(s, y);
        bass_sum += static_cast<double>(y) * y;
        if (++count < 48)
            return;
        static const double c = 1 - std::exp(-0.4);
        const double rms = std::sqrt(att_sum / 48);
        a += c * (rms - a);
        const double nb = b + c * (a - b);
        attack_env.push_back(nb - b > 0 ? static_cast<float>(nb - b) : 0.0f);
        b = nb;
        bass_env.push_back(static_cast<float>(std::sqrt(bass_sum / 48)));
        att_sum = bass_sum = 0;
        count = 0;
    }
};

void sleep_10ms() {
    timespec ts{0, 10 * 1000 * 1000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

double track_len(const Track& t) {
    const int rate = t.rate.load();
    return rate < 1 ? 0.0 : static_cast<double>(t.frames.load()) / rate;
}

// Best lag of the attack cross-correlation over x in [lo, hi].
int best_attack_lag(const std::vector<float>& a, const std::vector<float>& b, long lo, long hi,
                    int h) {
    double best = -1;
    int lag = -h;
    for (int j = -h; j <= h; ++j) {
        double score = 0;
        for (long x = lo; x <= hi; ++x)
            score += static_cast<double>(a[static_cast<size_t>(x)] * b[static_cast<size_t>(x + j)]);
        if (score > best) {
            best = score;
            lag = j;
        }
    }
    return lag;
}

std::string list_text(const std::vector<long>& v) {
    std::string s;
    for (long x : v)
        s += " " + std::to_string(x);
    return s;
}

} // namespace

int cmd_synctest(const std::string& a, const std::string& b, int secs) {
    // Names reach the terminal: no control byte may pass unescaped.
    const std::string shown_a = track::output_escape(a), shown_b = track::output_escape(b);
    engine::load(0, a);
    engine::load(1, b);
    auto busy = [](const std::shared_ptr<Track>& t) {
        if (!t)
            return false;
        auto s = t->state.load();
        return s == TrackState::Loading || s == TrackState::Analysing;
    };
    for (int i = 0; i < 3000; ++i) {
        if (!busy(engine::track(0)) && !busy(engine::track(1)))
            break;
        sleep_10ms();
    }
    auto ta = engine::track(0);
    auto tb = engine::track(1);
    if (!ta || !tb || ta->state.load() != TrackState::Ready ||
        tb->state.load() != TrackState::Ready || !(engine::track_bpm(0) > 0) ||
        !(engine::track_bpm(1) > 0)) {
        con::printf("SKIP (kein Tempo)  %s | %s\n", shown_a.c_str(), shown_b.c_str());
        return 2;
    }

    const double la = track_len(*ta), lb = track_len(*tb);
    const double start_b = std::min(lb / 3, 60.0);
    engine::seek(1, start_b);
    engine::seek(0, std::min(la / 3, 45.0));
    engine::play(1, true);
    engine::play(0, true);
    engine::set_sync(0, true);
    if (const char* loop = std::getenv("KRVL_SYNC_LOOP")) {
        // A loop of 1 to 4096 beats; anything else (NaN, negative, huge) plays on.
        double n = std::strtod(loop, nullptr);
        if (!(n >= 1))
            n = 0;
        if (n > 4096)
            n = 4096;
        const double beat = 60 / engine::track_bpm(1);
        const double k = std::round((start_b - tb->first_beat.load()) / beat);
        const double s = k * beat + tb->first_beat.load();
        if (n > 0)
            engine::play_region(1, s, s + n * beat, true);
    }

    // Block counts in 64-bit so a large length cannot overflow.
    const long long total = static_cast<long long>(secs) * 48000 / 512;
    const long long span = std::max<long long>(static_cast<long long>(secs) - 20, 40);
    const long long warm = std::max<long long>(0, total - span * 48000 / 512);

    FILE* dump = nullptr;
    if (const char* path = std::getenv("KRVL_SYNC_DUMP"))
        dump = std::fopen(path, "wbe");
    const bool listen = std::getenv("KRVL_NO_LISTEN") == nullptr;

    std::vector<float> main_buf(1024), cue_buf(1024), dump_buf(1024);
    std::vector<double> phases;
    Chains chains[2];
    // Only blocks in which both decks still play audio are measured: once a
    // deck has run off its track's end the rest would measure silence.
    bool both_play = true;
    for (long long i = 0; i < total; ++i) {
        engine::render_offline(main_buf.data(), cue_buf.data(), 512, 48000);
        both_play = both_play && engine::playing(0) && engine::playing(1);
        const bool measured = i >= warm && both_play;
        if (i % 93 == 0) {
            if (listen)
                engine::sync_listen_tick();
            if (measured) {
                // A position runs on by the wall clock since its block, so both
                // must be read at one moment: a pair that deck A's position
                // moved across (the scheduler took the processor between the
                // reads) is read again.
                double pos[2];
                for (int tries = 0; tries < 20; ++tries) {
                    pos[0] = engine::position(0);
                    pos[1] = engine::position(1);
                    if (std::fabs(engine::position(0) - pos[0]) < 0.0002)
                        break;
                }
                double f[2];
                for (int d = 0; d < 2; ++d) {
                    const auto& t = d == 0 ? ta : tb;
                    const double x = (pos[d] - t->first_beat.load()) * t->bpm.load() / 60;
                    f[d] = x - std::floor(x);
                }
                double diff = f[0] - f[1];
                diff -= std::round(diff);
                phases.push_back(diff * 60000 / engine::live_bpm(1));
            }
        }
        if (!measured)
            continue;
        const float* blk[2] = {engine::last_deck_block(0), engine::last_deck_block(1)};
        if (!blk[0] || !blk[1])
            continue;
        if (dump) {
            for (int k = 0; k < 512; ++k) {
                dump_buf[2 * static_cast<size_t>(k)] = (blk[0][2 * k] + blk[0][2 * k + 1]) * 0.5f;
                dump_buf[2 * static_cast<size_t>(k) + 1] =
                    (blk[1][2 * k] + blk[1][2 * k + 1]) * 0.5f;
            }
            std::fwrite(dump_buf.data(), sizeof(float), dump_buf.size(), dump);
        }
        for (int d = 0; d < 2; ++d)
            for (int k = 0; k < 512; ++k)
                chains[d].feed((blk[d][2 * k] + blk[d][2 * k + 1]) * 0.5f);
    }
    if (dump)
        std::fclose(dump);

    const double beat_ms = 60000 / engine::live_bpm(1);
    const int h = static_cast<int>(beat_ms / 2);
    const auto& attA = chains[0].attack_env;
    const auto& attB = chains[1].attack_env;
    const long n = static_cast<long>(std::min(attA.size(), attB.size()));
    const int overall = n > 2L * h ? best_attack_lag(attA, attB, h, n - h - 1, h) : -h;

    const long windows = span / 10;
    std::vector<long> ton, bass, raster;
    for (long w = 0; w < windows; ++w) {
        const long l = h + 10000 * w;
        const long e = std::min(n - h, l + 10000) - 1;
        if (e < l)
            break;
        ton.push_back(best_attack_lag(attA, attB, l, e, h));
    }
    const auto& bA = chains[0].bass_env;
    const auto& bB = chains[1].bass_env;
    const long nb = static_cast<long>(std::min(bA.size(), bB.size()));
    if (nb > 2L * h) {
        for (long w = 0; w < windows; ++w) {
            const long l = h + 10000 * w;
            const long e = std::min(nb - h, l + 10000) - 1;
            if (e < l)
                break;
            double ma = 0, mb = 0;
            for (long x = l - h; x <= e + h; ++x) {
                ma += bA[static_cast<size_t>(x)];
                mb += bB[static_cast<size_t>(x)];
            }
            ma /= static_cast<double>(e - l + 1 + 2 * h);
            mb /= static_cast<double>(e - l + 1 + 2 * h);
            double best = -1e300;
            long lag = -h;
            for (int j = -h; j <= h; ++j) {
                double score = 0;
                for (long x = l; x <= e; ++x)
                    score +=
                        (bA[static_cast<size_t>(x)] - ma) * (bB[static_cast<size_t>(x + j)] - mb);
                if (score > best) {
                    best = score;
                    lag = j;
                }
            }
            bass.push_back(lag);
        }
    }
    for (size_t g = 0; g + 10 <= phases.size(); g += 10) {
        double sum = 0;
        for (size_t k = g; k < g + 10; ++k)
            sum += phases[k];
        raster.push_back(static_cast<long>(std::round(sum / 10)));
    }

    // Without half a beat of audio on either side of a window there is no
    // lag to find: say so instead of printing the search's starting value.
    const bool nothing = n <= 2L * h;
    std::string offset = "nichts gemessen";
    if (!nothing) {
        char text[64];
        std::snprintf(text, sizeof text, "%+7.1f ms (%.2f Schlag)", static_cast<double>(overall),
                      overall / beat_ms);
        offset = text;
    }
    con::printf(
        "Raster[%s ]  Bass[%s ]  Ton[%s ]  %s  A %.3f\xE2\x86\x92%.3f  B %.3f BPM  %s | %s\n",
        list_text(raster).c_str(), list_text(bass).c_str(), list_text(ton).c_str(), offset.c_str(),
        engine::track_bpm(0), engine::live_bpm(0), engine::live_bpm(1), shown_a.c_str(),
        shown_b.c_str());
    engine::eject(0);
    engine::eject(1);
    return nothing ? 2 : 0;
}
