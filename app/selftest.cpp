// DESIGN: the scripted self test (--selftest). Settings file, tempo analysis
// and audio engine are checked without a window, audio device or log file:
// the engine is driven offline block by block. One line per check, German
// labels as part of the output format. Main thread only; the engine's loader
// threads are awaited through Track::state.
//
// Index: [SECTION] Helpers  [SECTION] Settings  [SECTION] Tempo table
//        [SECTION] Engine   [SECTION] Entry
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/selftest_internal.h"
#include "app/selftest_signals.h"
#include "app/tools.h"
#include "engine/engine.h"
#include "foundation/con.h"
#include "foundation/paths.h"
#include "foundation/settings.h"
#include "tracks/analysis.h"
#include "tracks/track.h"

namespace {

// [SECTION] Helpers

int g_fail = 0;

// Prints one result line and counts failures in g_fail, which selftest turns into the verdict and
// exit code. The hook variable is read once, on the first call, and kept for the rest of the run.
void check(bool ok, const std::string& msg) {
    // Test hook: the checks whose message begins with KRVL_SELFTEST_FAIL
    // fail, so a healthy build can show the failure verdict.
    static const char* const forced = std::getenv("KRVL_SELFTEST_FAIL");
    // Prefix match: rfind with position 0 can match at the start of the message and nowhere else.
    // The hook turns a pass into a failure, not the other way round, and an unset or empty
    // variable leaves the result alone.
    if (forced && *forced && msg.rfind(forced, 0) == 0) ok = false;
    con::printf("%s %s\n", ok ? "  ok  " : "FEHLER", msg.c_str());
    if (!ok) ++g_fail;
}

std::string num(double v) { return std::to_string(v); }

// When a signal cuts the sleep short, nanosleep writes the remaining time back into ts, so the
// loop sleeps just the rest.
void sleep_20ms() {
    timespec ts{0, 20 * 1000 * 1000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// The extrapolation limit of engine::position, in seconds.
constexpr double kExtrapolationCap = 0.05;

// Polls up to 400 times with 20 ms between tries, so it gives up after roughly 8 s. It doesn't
// report a timeout; callers test the condition again in a check afterwards.
template <class F> void wait_for(F ready) {
    for (int i = 0; i < 400; ++i) {
        if (ready()) return;
        sleep_20ms();
    }
}

// Holds its own handle to the track while reading the state. An empty deck counts as not ready.
bool is_ready(int deck) {
    auto t = engine::track(deck);
    return t && t->state.load() == TrackState::Ready;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The block buffers: 512 interleaved stereo frames each.
std::vector<float> g_main(1024), g_cue(1024);

// Advances the engine by 512 frames at 48000 Hz, about 10.67 ms of audio, and overwrites both
// buffers. The checks measure time in these blocks: 94 of them are about 1 s, 1500 are 16 s.
void block() { engine::render_offline(g_main.data(), g_cue.data(), 512, 48000); }
void blocks(int n) {
    for (int i = 0; i < n; ++i) block();
}

// Works on absolute values, so a negative swing counts like a positive one; an empty buffer gives
// 0.
float peak_of(const std::vector<float>& b) {
    float p = 0;
    for (float v : b) p = std::max(p, std::fabs(v));
    return p;
}

// Largest |main| (or |cue|) value over n blocks.
float main_peak(int n) {
    float p = 0;
    for (int i = 0; i < n; ++i) {
        block();
        p = std::max(p, peak_of(g_main));
    }
    return p;
}
float cue_peak(int n) {
    float p = 0;
    for (int i = 0; i < n; ++i) {
        block();
        p = std::max(p, peak_of(g_cue));
    }
    return p;
}

// Effective value of the headphone signal. The first 4 blocks are rendered but not measured, so a
// control change made just before the call has time to settle. The divisor 102400 is 100 blocks of
// 1024 samples.
double headphone_rms() {
    blocks(4);
    double sum = 0;
    for (int i = 0; i < 100; ++i) {
        block();
        for (float v : g_cue) sum += static_cast<double>(v) * v;
    }
    return std::sqrt(sum / 102400);
}

// Length in seconds at the file's own rate; 0 for an empty deck or while the rate isn't known yet,
// which also avoids a division by zero.
double track_len(int deck) {
    auto t = engine::track(deck);
    if (!t) return 0;
    const int rate = t->rate.load();
    return rate > 0 ? static_cast<double>(t->frames.load()) / rate : 0.0;
}

} // namespace

double block_position(int deck) {
    // Once the cap is reached the extrapolated part is exactly speed x cap.
    timespec ts{0, static_cast<long>((kExtrapolationCap + 0.01) * 1e9)};
    // The full wait matters: waking early would leave the extrapolation below its cap, and the
    // subtraction below would take off too much. At a display speed of 1 it removes exactly 0.05
    // s.
    while (nanosleep(&ts, &ts) != 0) {
    }
    return engine::position(deck) - engine::display_speed(deck) * kExtrapolationCap;
}

namespace {

// Reads the whole channel, changes one flag and writes it back, so the deck's other mixer values
// stay as they are.
void set_cue_flag(int deck, bool on) {
    auto ch = engine::channel(deck);
    ch.cue = on;
    engine::set_channel(deck, ch);
}

// [SECTION] Settings

Settings test_record() {
    // The two texts "Testgeraet" and "/musik/a" are also searched for in the raw file by
    // settings_checks, so a change here must be repeated there.
    Settings s;
    s.main_dev = "Testgeraet";
    s.dir_a = "/musik/a";
    s.octaves["/musik/a/lied.mp3"] = 1;
    s.master = 0.66f;
    s.high[1] = 0.2f;
    s.pos_a = 12.5;
    s.cue[0] = true;
    s.tempo[1] = 0.031;
    s.sync[0] = true;
    s.xfader = 0.3f;
    return s;
}

// Runs in three stages on the same record: save and look at the raw bytes, load and compare, then
// damage the file and load again. The bytes kept in `first` serve both the plain-text search and
// the damaged copy.
void settings_checks(const std::string& folder) {
    const Settings rec = test_record();
    check(settings::save(rec), "Einstellungen speichern");
    const std::string first = read_file(settings::file_path());
    check(first.find("Testgeraet") == std::string::npos && first.find("/musik/a") == std::string::npos,
          "Einstellungen nicht im Klartext");

    Settings b = settings::load();
    // Fractions are compared with a tolerance rather than for equality, so a small rounding in the
    // stored form doesn't count as a loss.
    check(b.main_dev == "Testgeraet" && b.dir_a == "/musik/a" && b.octaves.count("/musik/a/lied.mp3") &&
              std::fabs(b.master - 0.66f) < 0.0001f,
          "Einstellungen wieder gelesen");
    check(std::fabs(b.high[1] - 0.2f) < 0.0001f && b.cue[0] && std::fabs(b.pos_a - 12.5) < 0.000001 &&
              std::fabs(b.tempo[1] - 0.031) < 0.000001 && b.sync[0] &&
              std::fabs(b.xfader - 0.3f) < 0.0001f,
          "Pult, Pitch, Sync und Abspielstelle wieder gelesen");

    settings::save(rec);
    std::string damaged = first;
    // Flips the lowest bit of the middle byte, the smallest possible damage. The guard keeps an
    // empty read from being indexed.
    if (!damaged.empty()) damaged[damaged.size() / 2] ^= 1;
    {
        // The inner block closes the stream, and so flushes it, before load reads the file again.
        std::ofstream out(settings::file_path(), std::ios::binary | std::ios::trunc);
        out.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
    }
    Settings c = settings::load();
    int set_aside = 0;
    // Counts the files set aside, recognised by the 25 characters of their prefix, and deletes
    // them on the way so that the folder can be removed at the end.
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strncmp(e->d_name, "settings.dat.manipuliert-", 25) == 0) {
                ++set_aside;
                unlink((folder + "/" + e->d_name).c_str());
            }
        }
        closedir(d);
    }
    // Needs both halves: the damaged file was moved away under its new name, and the record still
    // came back with its old device name.
    check(set_aside > 0 && c.main_dev == "Testgeraet", "Gekipptes Bit: beiseitegelegt, Sicherung geladen");
}

// [SECTION] Tempo table

struct TempoRow {
    // Expected tempo in BPM, time of the first beat in seconds, and whether the signal has hats
    // between the kicks.
    double bpm, first;
    bool hat;
};

// Brings an offset into (-period/2, period/2].
double wrap_offset(double d, double period) {
    // fmod keeps the sign of d, so the remainder lies between -period and +period and one
    // correction is enough. With a period of 0.46875 s, an offset of 0.46 becomes -0.00875:
    // slightly early for the next beat instead of almost a whole beat late.
    double o = std::fmod(d, period);
    if (o > period / 2) o -= period;
    if (o < -period / 2) o += period;
    return o;
}

// Analyses a generated beat per table row in two passes, first the rough tempo and grid from the
// onset envelope, then the refinement on the kick's attack. A beatless signal at the end must give
// no tempo.
void tempo_checks() {
    static const TempoRow kRows[] = {{128, 0.31, true}, {140, 0.05, true},   {174, 0.2, false},
                                     {95.5, 0.4, true}, {123.37, 0.12, true}, {150, 0.0, true},
                                     {100, 0.27, false}};
    // 90 s at 44100 Hz, matching the length passed to make_beat below; the two must change
    // together.
    const int64_t frames = 3969000;
    for (unsigned k = 0; k < sizeof kRows / sizeof kRows[0]; ++k) {
        const TempoRow& row = kRows[k];
        // The seed grows with the row number, so the rows differ in their noise as well as in
        // tempo.
        const auto pcm = make_beat(row.bpm, row.first, 90, 44100, 7 + k, row.hat);
        const auto env = analysis::onset_envelope(pcm.data(), frames, 44100, nullptr, nullptr);
        const auto tempo = analysis::tempo_from_envelope(env, nullptr);
        // Folds the tempo into 88 up to but not including 176, so a result at half or double speed
        // counts as right: 64 becomes 128, 190 becomes 95. The table's tempos must lie in that
        // range. A tempo of 0 skips both loops, which would otherwise not end.
        double folded = tempo.bpm;
        while (folded > 0 && folded < 88) folded *= 2;
        while (folded >= 176) folded /= 2;
        const double offset = wrap_offset(tempo.first_beat - row.first, 60 / row.bpm);
        char msg[160];
        std::snprintf(msg, sizeof msg, "Tempo %.2f erkannt als %.3f, Raster %+.1f ms", row.bpm, folded,
                      offset * 1000);
        // Allows 0.05 BPM and 12 ms for the rough pass; the refined grid below is held to 5 ms.
        check(std::fabs(folded - row.bpm) < 0.05 && std::fabs(offset) < 0.012, msg);
        // Without a tempo there is no grid to refine. The failure is already counted, since a
        // folded value of 0 misses the table's tempo.
        if (!(tempo.bpm > 0)) continue;

        double bpm = tempo.bpm, first = tempo.first_beat;
        // bpm goes in by pointer and may come back changed, so tempo.bpm keeps the rough value for
        // the drift sum below.
        const double kick = analysis::kick_phase(pcm.data(), frames, 44100, &bpm, nullptr);
        // A negative result means no kick phase, in which case the rough first beat stays the
        // starting point and attack_grid is told so by its flag.
        if (kick >= 0) first = kick;
        analysis::attack_grid(pcm.data(), frames, 44100, &bpm, &first, kick >= 0, nullptr);
        const double refined = wrap_offset(first - row.first, 60 / bpm);
        // Relative tempo error times 90000 ms, that is how far the grid has slipped at the end of
        // the 90 s. The first factor removes the octave, the second adds the refinement. At 128
        // BPM, a result of 128.005 drifts about 3.5 ms and passes; 128.01 drifts about 7 ms and
        // fails.
        const double drift = std::fabs((folded / row.bpm) * (bpm / tempo.bpm) - 1) * 90000;
        std::snprintf(msg, sizeof msg,
                      "Raster auf dem Anschlag der Bassdrum: %+.1f ms, Drift %.1f ms (%.4f BPM)",
                      refined * 1000, drift, bpm);
        check(std::fabs(refined) < 0.005 && drift < 5.0, msg);
    }

    const auto noise = make_noise(3);
    // 1323000 frames are the 30 s that make_noise delivers, half its sample count because the
    // signal is stereo.
    const auto env = analysis::onset_envelope(noise.data(), 1323000, 44100, nullptr, nullptr);
    const auto tempo = analysis::tempo_from_envelope(env, nullptr);
    check(tempo.bpm == 0, "Rauschen ohne Schlag: kein Tempo (" + num(tempo.bpm) + ")");
}

// [SECTION] Engine

void engine_checks(const std::string& folder) {
    // Runs as one long scenario: each step starts from the deck, mixer and headphone state the
    // earlier ones left behind, so moving or removing a step can change what later checks measure.
    const std::string a = folder + "/a.wav", b = folder + "/b.wav", q = folder + "/q.wav";
    write_wav(a, make_beat(128, 0.1, 40, 44100, 11, true), 44100);
    write_wav(b, make_beat(132, 0.25, 40, 44100, 12, true), 44100);
    engine::load(0, a);
    engine::load(1, b);
    // Loading runs on the engine's own threads, so both decks must be ready before their tempo is
    // read.
    wait_for([] { return is_ready(0) && is_ready(1); });
    check(is_ready(0) && is_ready(1), "Zwei Stuecke geladen und analysiert");
    check(std::fabs(engine::track_bpm(0) - 128) < 0.05 && std::fabs(engine::track_bpm(1) - 132) < 0.05,
          "Tempo im Deck: " + num(engine::track_bpm(0)) + " / " + num(engine::track_bpm(1)));

    engine::set_crossfader(0);
    engine::play(0, true);
    float peak = main_peak(200);
    check(peak > 0.1f, "Deck A klingt am Main (Spitze " + num(peak) + ")");
    const double p = engine::position(0);
    // 200 blocks of 512 frames at 48000 Hz are 2.133 s. The margin leaves room for the wall-clock
    // extrapolation that engine::position adds.
    check(p > 1.9 && p < 2.3, "Position nach 200 Bloecken ~2,13 s: " + num(p));

    const double len = track_len(0);
    engine::play(0, false);
    // Parks the deck 0.05 s before the end, then plays 40 blocks, about 0.43 s, which is more than
    // what is left. A position between 0.1 and 1.0 s shows that playback restarted and is moving,
    // rather than stuck at 0 or near the end.
    engine::seek(0, len - 0.05);
    blocks(4);
    engine::play(0, true);
    blocks(40);
    const double end_pos = engine::position(0);
    check(engine::playing(0) && end_pos > 0.1 && end_pos < 1.0,
          "Play am Titelende spielt vom Anfang (" + num(end_pos) + " s)");

    // Returns to the spot noted earlier, inside the music, so that the silence measured next comes
    // from the crossfader.
    engine::seek(0, p);
    blocks(4);
    engine::set_crossfader(1.0f);
    // These blocks are rendered without being measured, so the change of level isn't taken for a
    // leak.
    blocks(4);
    check(main_peak(50) < 0.0001f, "Crossfader auf B: A ist weg vom Main");

    // Deck A is still faded out of the main at this point, so what is heard in the headphones must
    // come through the cue path.
    set_cue_flag(0, true);
    engine::set_cue_mix(0);
    peak = cue_peak(50);
    check(peak > 0.05f, "Vorhoeren: A im Kopfhoerer (" + num(peak) + ")");

    engine::play(1, true);
    engine::set_cue_mix(1.0f);
    blocks(8);
    double cross = 0, energy = 0;
    for (int i = 0; i < 20; ++i) {
        block();
        for (size_t k = 0; k < 1024; ++k) {
            // Least-squares fit of headphones against main: cross / energy is the gain that brings
            // main closest to the cue signal. A cue signal at 0.8 times the main gives a factor of
            // 0.8.
            cross += static_cast<double>(g_cue[k]) * g_main[k];
            energy += static_cast<double>(g_main[k]) * g_main[k];
        }
    }
    double factor = energy > 0 ? cross / energy : 0;
    // The factor is tested on a fresh block that took no part in the fit. A mean error near zero
    // means the headphones carry the main at another level and nothing else.
    block();
    double err = 0;
    for (size_t k = 0; k < 1024; ++k) err += std::fabs(g_cue[k] - g_main[k] * factor);
    // The lower limits on energy and factor keep silence from passing, since two silent signals
    // would also show no error.
    check(energy > 1.0 && factor > 0.1 && err / 1024 < 0.01,
          "CUE/MAIN auf MAIN: Kopfhoerer = Main (Faktor " + num(factor) + ")");

    engine::set_cue_mix(0);
    engine::play(1, false);
    // Rewinds B so that it has enough music left for the next measurements.
    engine::seek(1, 0);
    set_cue_flag(0, false);
    engine::play(1, true);
    blocks(8);
    float hp = 0, mp = 0;
    for (int i = 0; i < 30; ++i) {
        block();
        hp = std::max(hp, peak_of(g_cue));
        mp = std::max(mp, peak_of(g_main));
    }
    check(hp < 0.0001f && mp > 0.05f, "Ohne CUE-Taste: Kopfhoerer still, Main spielt (" + num(hp) + ")");

    // Split ears: preview left, main right.
    engine::play(1, false);
    engine::seek(1, 0);
    set_cue_flag(0, true);
    engine::play(1, true);
    // In the interleaved headphone buffer, even samples are the left ear and odd ones the right.
    engine::set_split_ears(true);
    blocks(8);
    double left = 0, right = 0, rest = 0;
    float main_left = 0;
    cross = energy = 0;
    for (int i = 0; i < 50; ++i) {
        block();
        for (size_t f = 0; f < 512; ++f) {
            left += std::fabs(g_cue[2 * f]);
            right += std::fabs(g_cue[2 * f + 1]);
            main_left = std::max(main_left, std::fabs(g_main[2 * f]));
        }
        // The fit uses the last block alone, while the level sums run over all 50. The main ear is
        // compared with (L + R) / 2, because one ear has to carry both main channels.
        if (i == 49) {
            for (size_t f = 0; f < 512; ++f) {
                const double mono = (g_main[2 * f] + g_main[2 * f + 1]) * 0.5;
                cross += g_cue[2 * f + 1] * mono;
                energy += mono * mono;
            }
            factor = energy > 0 ? cross / energy : 0;
            for (size_t f = 0; f < 512; ++f)
                rest += std::fabs(g_cue[2 * f + 1] - (g_main[2 * f] + g_main[2 * f + 1]) * 0.5 * factor);
            rest /= 512;
        }
    }
    // Ear index 1 is the right one, matching the odd samples read above. main_left shows that the
    // real main output still has its left channel while the headphones are split.
    check(engine::main_ear() == 1 && factor > 0.1 && rest < 0.01 && left > 1.0 && main_left > 0.05f &&
              right > 1.0,
          "Ohren teilen: Main (B) rechts, Vorhoeren (A) links, Main unberuehrt (Faktor " + num(factor) +
              ", Rest " + num(rest) + ")");

    set_cue_flag(0, false);
    blocks(8);
    left = 0;
    for (int i = 0; i < 50; ++i) {
        block();
        for (size_t f = 0; f < 512; ++f) left += std::fabs(g_cue[2 * f]);
    }
    // The left ear is tested against a sum of absolute values over 50 blocks, so even a faint
    // constant leak would add up and show.
    check(left < 0.001, "Ohren teilen ohne CUE-Taste: Vorhoer-Ohr still wie am Pult (" + num(left) + ")");

    set_cue_flag(0, true);
    engine::set_split_mix(0);
    blocks(4);
    left = right = 0;
    for (int i = 0; i < 20; ++i) {
        block();
        for (size_t f = 0; f < 512; ++f) {
            left += std::fabs(g_cue[2 * f]);
            right += std::fabs(g_cue[2 * f + 1]);
        }
    }
    check(left < 0.001 && right > 1.0, "Mini-Crossfader auf Main: Vorhoer-Ohr stumm, Main-Ohr bleibt");

    // Low kill on deck A in the headphones.
    engine::set_split_mix(0.5f);
    set_cue_flag(0, true);
    engine::set_split_ears(false);
    // With B paused and the cue mix at 0, deck A alone feeds the headphones, so both effective
    // values describe the same source.
    engine::play(1, false);
    engine::seek(1, 0);
    const double before = headphone_rms();
    auto ch = engine::channel(0);
    ch.low = 0;
    engine::set_channel(0, ch);
    const double after = headphone_rms();
    // Below 0.3 of the former level is a drop of more than 10 dB. The test beat suits this because
    // its energy sits mainly in the low kick.
    check(after < before * 0.3,
          "Tiefen-Kill daempft die Bassdrum (Effektivwert " + num(after) + " gegen " + num(before) + ")");

    ch.low = 0.5f;
    engine::set_channel(0, ch);
    engine::play(1, true);
    engine::set_sync(0, true);
    // 16 s of audio, time for deck A to take over the tempo and pull its beats into line before
    // both are measured.
    blocks(1500);
    const double live_a = engine::live_bpm(0), live_b = engine::live_bpm(1);
    check(std::fabs(live_a - live_b) < 0.01, "Sync: Tempo A " + num(live_a) + " = B " + num(live_b));

    // Positions as of the last block: a scheduler delay between the two
    // reads would otherwise show up as a phase error.
    auto phase = [](int deck) {
        auto t = engine::track(deck);
        const double bpm = engine::track_bpm(deck);
        if (!t || !(bpm > 0)) return 0.0;
        // Beats since the first beat of the track; the fraction is the place within the beat.
        // floor, unlike a cast, also keeps it between 0 and 1 for positions before the first beat.
        const double x = bpm * (block_position(deck) - t->first_beat.load()) / 60;
        return x - std::floor(x);
    };
    double d = phase(0) - phase(1);
    // Phases wrap around: 0.98 against 0.01 gives 0.97, and after rounding -0.03, the true short
    // distance. The limit of 0.02 beats is about 9 ms at 132 BPM.
    d -= std::round(d);
    check(std::fabs(d) < 0.02,
          "Sync: Takt deckungsgleich (Abweichung " + num(d * 1000 * 60 / live_b) + " ms)");

    for (int deck = 0; deck < 2; ++deck) {
        auto c = engine::channel(deck);
        // Trim, lows and volume fully up on both decks overdrive the main on purpose.
        c.trim = c.low = c.volume = 1.0f;
        engine::set_channel(deck, c);
    }
    engine::set_crossfader(0.5f);
    engine::set_master(1.0f);
    peak = main_peak(400);
    // The peak alone would also pass with a quiet signal; more than 3 dB of reduction shows that
    // the limiter was really working.
    check(peak <= 0.9441f && engine::limiter_reduction_db() > 3.0f,
          "Limiter: Main voll aufgedreht, Spitze " + num(peak) + " (\xE2\x89\xA4 0,944)");

    for (int deck = 0; deck < 2; ++deck) {
        auto c = engine::channel(deck);
        c.trim = 0.5f;
        c.low = 0.5f;
        c.volume = 0.8f;
        engine::set_channel(deck, c);
    }
    engine::set_master(0.8f);
    // Noted while sync still holds, so the check compares against the synced tempo and not against
    // the track's own 128 BPM.
    const double noted = engine::live_bpm(0);
    engine::play(1, false);
    blocks(50);
    check(!engine::sync(0) && engine::playing(0) && std::fabs(engine::live_bpm(0) - noted) < 0.01,
          "Sync: anderes Deck pausiert \xE2\x86\x92 Sync auf dem laufenden Deck aus, Tempo bleibt");

    engine::play(1, true);
    engine::set_sync(0, false);
    engine::stop(0);
    // One block lets the engine act on the stop before the state is read.
    block();
    // The deck is still slowing down after one block, so a late read of the
    // extrapolated position would lie past the cue point.
    check(!engine::playing(0) && block_position(0) < 0.01, "Stopp: steht am Cue-Punkt");

    engine::shuttle(0, 4.0);
    // 94 blocks are 1.003 s, so at fourfold speed the deck moves about 4.01 s from the cue point
    // where the stop left it.
    blocks(94);
    engine::shuttle(0, 0);
    const double sp = engine::position(0);
    check(sp > 3.6 && sp < 4.4, "Spulen x4 fuer 1 s: " + num(sp) + " s");

    // Auto gain: the same beat at half amplitude on deck B.
    auto half = make_beat(132, 0.25, 40, 44100, 12, true);
    // Same tempo and seed as b.wav, so the two signals differ in level alone, by about 6 dB.
    for (auto& s : half) s = static_cast<short>(s / 2);
    write_wav(q, half, 44100);
    engine::load(1, q);
    wait_for([] { return is_ready(1); });
    engine::set_auto_gain(true);
    engine::set_crossfader(0);
    engine::play(0, true);
    engine::play(1, false);
    blocks(20);
    const auto ta = engine::track(0), tb = engine::track(1);
    const float la = ta ? ta->loudness_db.load() : 0, lb = tb ? tb->loudness_db.load() : 0;
    const float pb = tb ? tb->peak_db.load() : 0;
    const float ga = engine::auto_gain_db(0), gb = engine::auto_gain_db(1);
    // B is raised to A's loudness, but no further than a peak of -1 dB. With A at -10 dB, B at -16
    // and B's peak at -5, loudness asks for 6 dB, the peak leaves 4, and 4 is expected.
    const float expected = std::min(-1 - pb, la - lb);
    check(std::fabs(ga) < 0.0001f && std::fabs(gb - expected) < 0.05f && gb + pb <= -0.99f,
          "Auto-Gain: B an A angeglichen (" + num(gb) + " dB, Lautheit A " + num(la) + " / B " +
              num(lb) + "), A unveraendert");

    // Playback stops and both decks are emptied before their files go; the folder can't be removed
    // while a file is left in it.
    engine::play(0, false);
    unlink(q.c_str());
    engine::eject(0);
    engine::eject(1);
    unlink(a.c_str());
    unlink(b.c_str());
}

} // namespace

// [SECTION] Entry

std::string selftest_folder() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp && *tmp ? tmp : "/tmp";
    // The process id keeps two runs at the same time in separate folders.
    return base + "/krvl-selftest-" + std::to_string(static_cast<long>(getpid()));
}

// A folder of that name that already exists (someone else's, or a link) is
// never used: the test writes settings files into it and removes them.
bool make_selftest_folder(const std::string& folder) {
    // mkdir creates or fails in one step, also when a link stands at that path, so no separate
    // test for existence is needed.
    if (mkdir(folder.c_str(), 0700) == 0) return true;
    if (errno != ENOENT) return false;
    // A missing TMPDIR: make its chain, then the folder itself fresh.
    for (size_t i = 1; i < folder.size(); ++i)
        if (folder[i] == '/') mkdir(folder.substr(0, i).c_str(), 0700);
    // The loop above stops at slashes and so makes the parents but not the folder itself; its
    // errors are ignored because parents may exist. This last call decides.
    return mkdir(folder.c_str(), 0700) == 0;
}

// Returns 0 when no check failed and 1 otherwise, so scripts can use the exit code.
int selftest() {
    g_fail = 0;
    con::print("Korvelin Selbsttest\n");
    const std::string folder = selftest_folder();
    if (!make_selftest_folder(folder)) {
        check(false, "Arbeitsordner " + folder + " existiert schon oder ist nicht anlegbar");
        con::printf("\n%s (%d Fehler)\n", "FEHLGESCHLAGEN", g_fail);
        return 1;
    }
    // Must come before the settings checks: they save, damage and delete the settings file, which
    // has to be the one in the scratch folder and not the user's own.
    paths::set_config_dir_for_selftest(folder);

    settings_checks(folder);
    tempo_checks();
    engine_checks(folder);

    for (const char* f : {"/settings.dat", "/settings.dat.bak", "/settings.dat.manipuliert",
                          "/settings.dat.tmp"})
        unlink((folder + f).c_str());
    // The saver's temporary files carry a per-process suffix; clear what is left.
    if (DIR* d = opendir(folder.c_str())) {
        // Goes by the 12 characters of the base name, so other files stay where they are.
        while (dirent* e = readdir(d)) {
            if (std::strncmp(e->d_name, "settings.dat", 12) == 0)
                unlink((folder + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    // rmdir removes empty folders only, so an unexpected leftover keeps the folder in place
    // instead of being deleted with it.
    rmdir((folder + "/cache").c_str());
    rmdir(folder.c_str());
    con::printf("\n%s (%d Fehler)\n", g_fail == 0 ? "ALLES IN ORDNUNG" : "FEHLGESCHLAGEN", g_fail);
    return g_fail == 0 ? 0 : 1;
}
