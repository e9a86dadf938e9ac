// The interface's clock, ui::on_frame: everything that depends on time
// rather than on input. Meters decay, wheel bends end, the once-a-second
// engine work runs (sync listening, audio report, device messages), restored
// decks seek once ready, mixer and tempo are mirrored into S with delayed
// saves, the library is asked again after scrolling, panes re-sort on new
// tempo results, and a redraw signature catches engine changes that arrive
// without input. Main thread only; the only reader of the engine's meters.
#include "ui/ui_internal.h"

#include "crash/crash_handler.h"
#include "engine/engine.h"
#include "foundation/logger.h"
#include "foundation/settings.h"
#include "tracks/library.h"
#include "tracks/track.h"
#include "ui/i18n.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ui {

namespace {

// The tick's own memory between calls.
struct TickMemory {
    std::vector<std::string> last; // audio report lines last logged
    uint64_t next_listen = 0;
    bool was_playing[2] = {false, false};
    int32_t sig_lib = 0;
    uint64_t sig_lib_t = 0;
    uint64_t last_sort = 0;
    int32_t last_lib = 0;
    // A device message that came while an overlay was open; shown once the
    // overlay has closed instead of being lost.
    std::string held_message;
    bool message_held = false;
};
TickMemory g_tick;

// Lets a level fall by the factor k but jump straight up to a louder reading. The two hold marks
// are renewed together, when either side reaches its mark or the marks are more than 1000 ms old.
// With k = 0.96, a level of 0.50 and a reading of 0.30, the level becomes 0.48.
void decay(MeterState& m, const engine::Level& r, float k, uint64_t now) {
    m.level_l = std::max(m.level_l * k, r.left);
    m.level_r = std::max(m.level_r * k, r.right);
    if (m.level_l >= m.hold_l || m.level_r >= m.hold_r || now - m.hold_t > 1000) {
        m.hold_l = m.level_l;
        m.hold_r = m.level_r;
        m.hold_t = now;
    }
    if (r.clip)
        m.clip_until = now + 1500;
}

// A deadline that is already set stands, so a steady stream of calls cannot put the save off: a
// change at 1000 ms with a delay of 800 is due at 1800, even if another follows at 1500.
void due_in(uint64_t now, uint64_t ms) {
    if (g_save_due == 0)
        g_save_due = now + ms;
}

void show_held_message() {
    if (!g_tick.message_held || g_ov.kind != OverlayKind::None)
        return;
    // The flag and the text are taken out before show_message runs, and the clear gives the
    // moved-from string a known value.
    g_tick.message_held = false;
    std::string key = std::move(g_tick.held_message);
    g_tick.held_message.clear();
    if (!key.empty())
        show_message(i18n::T("err.audio_title"), i18n::T(key.c_str()));
    g_dirty = true;
}

void once_a_second(uint64_t now) {
    g_tick.next_listen = now + 1000;
    engine::sync_listen_tick();

    std::vector<std::string> lines = engine::audio_report();
    if (lines != g_tick.last) {
        g_tick.last = lines;
        for (const std::string& l : lines)
            logger::info(l);
        crash_handler::record_audio(lines);
    }
    device_menu_follow();

    std::string key;
    // A newer message replaces one still held, so the latest is what gets shown.
    if (engine::take_audio_message(&key)) {
        g_tick.held_message = std::move(key);
        g_tick.message_held = true;
        g_dirty = true;
    }
}

// A value below zero in g_pending_pos means nothing is waiting. Otherwise the request stays until
// the track is ready and has frames, and is simply tried again on the next tick; a missing track
// or a negative state drops it.
void restore_seek(int d) {
    if (g_pending_pos[d] < 0)
        return;
    std::shared_ptr<Track> t = engine::track(d);
    if (!t || int(t->state.load()) < 0) {
        g_pending_pos[d] = -1;
        return;
    }
    if (t->frames.load() <= 0 || t->state.load() != TrackState::Ready)
        return;
    double len = track_len(d);
    // A saved position within 5 of the end gives way to the cue point, and a cue point within 1 of
    // the end gives way to the start. For a length of 200, a saved 150 is used; a saved 197 with
    // the cue at 12 seeks to 12, and with the cue at 199.5 to 0.
    double target = 0;
    if (g_pending_pos[d] < len - 5)
        target = g_pending_pos[d];
    else if (double c = engine::cue_point(d); c < len - 1)
        target = c;
    engine::seek(d, target);
    g_pending_pos[d] = -1;
}

void mirror_mixer(uint64_t now) {
    char buf[160];
    std::string text;
    for (int d = 0; d < 2; ++d) {
        engine::Channel c = engine::channel(d);
        S->trim[d] = c.trim;
        S->high[d] = c.high;
        S->mid[d] = c.mid;
        S->low[d] = c.low;
        S->filter[d] = c.filter;
        S->balance[d] = c.balance;
        S->volume[d] = c.volume;
        S->cue[d] = c.cue;
        S->sync[d] = engine::sync(d);
        // Under sync the stored tempo is left as it was, so the tempo in force while following is
        // not saved as the deck's own.
        if (!S->sync[d])
            S->tempo[d] = engine::tempo(d);
        std::snprintf(buf, sizeof buf, "%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%d,%.5f,%d|", c.trim,
                      c.high, c.mid, c.low, c.filter, c.balance, c.volume, c.cue ? 1 : 0,
                      S->tempo[d], S->sync[d] ? 1 : 0);
        text += buf;
    }
    S->xfader = engine::crossfader();
    std::snprintf(buf, sizeof buf, "%.4f", S->xfader);
    text += buf;
    if (text != g_mix_sig) {
        // An empty signature means there is nothing to compare with yet; that pass just records
        // the state and schedules no save.
        if (!g_mix_sig.empty())
            due_in(now, 800);
        g_mix_sig = std::move(text);
    }
}

void copy_positions(uint64_t now) {
    g_pos_saved = now;
    for (int d = 0; d < 2; ++d) {
        // While a restore is waiting, the engine is not yet at the saved place; copying its
        // position would overwrite the value restore_seek still needs.
        if (!engine::track(d) || g_pending_pos[d] >= 0)
            continue;
        (d ? S->pos_b : S->pos_a) = engine::position(d);
    }
    due_in(now, 200);
}

void positions(uint64_t now) {
    bool p[2] = {engine::playing(0), engine::playing(1)};
    bool stopped = (g_tick.was_playing[0] && !p[0]) || (g_tick.was_playing[1] && !p[1]);
    g_tick.was_playing[0] = p[0];
    g_tick.was_playing[1] = p[1];
    if (stopped)
        copy_positions(now);
    else if ((p[0] || p[1]) && now - g_pos_saved > 5000)
        copy_positions(now);
}

void cue_points(uint64_t now) {
    for (int d = 0; d < 2; ++d) {
        if (!engine::track(d))
            continue;
        double& saved = d ? S->cue_b : S->cue_a;
        double c = engine::cue_point(d);
        if (std::fabs(c - saved) > 0.001) {
            saved = c;
            due_in(now, 800);
        }
    }
}

void library_work(std::string& sig) {
    int32_t v = library::version();
    uint64_t t = clock::now_ms();
    if (g_lib_rerequest != 0 && t - g_lib_rerequest > 400)
        lib_request();
    if (v != g_tick.last_lib && t - g_tick.last_sort > 1000) {
        g_tick.last_sort = t;
        g_tick.last_lib = v;
        if (!g_drag.file_drag) {
            for (int d = 0; d < 2; ++d)
                if (S->sort[d] == 1 || S->sort[d] == 2)
                    br_sort(d);
        }
    }
    // The signature takes up a new library version about twice a second at most, so a burst of
    // results does not cause a repaint on every tick.
    if (library::version() != g_tick.sig_lib && clock::now_ms() - g_tick.sig_lib_t > 500) {
        g_tick.sig_lib = library::version();
        g_tick.sig_lib_t = clock::now_ms();
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d%d|L", int(g_tick.sig_lib), engine::main_open() ? 1 : 0);
    sig += buf;
}

// Comparing this text with the last one is how on_frame finds a change. Values count as printed:
// the track's bpm is cut to tenths, so 124.01 and 124.08 give the same text and no redraw. It also
// runs library_work, so skipping a call would skip that work too.
std::string signature() {
    std::string sig;
    sig.reserve(256);
    char buf[160];
    for (int d = 0; d < 2; ++d) {
        std::shared_ptr<Track> t = engine::track(d);
        std::snprintf(buf, sizeof buf, "%p|%d|%d|%d|%d|%d|%.4f|%d|", static_cast<void*>(t.get()),
                      t ? int(t->state.load()) : -9, engine::playing(d) ? 1 : 0,
                      engine::sync(d) ? 1 : 0, engine::on_air(d) ? 1 : 0,
                      engine::channel(d).cue ? 1 : 0, engine::tempo(d),
                      int(engine::track_bpm(d) * 10));
        sig += buf;
    }
    library_work(sig);
    for (int i = 0; i < 16; ++i) {
        sig += char('b' + engine::shot_state(i));
        if (engine::shot_playing(i))
            sig += '*';
    }
    for (int d = 0; d < 2; ++d) {
        std::snprintf(buf, sizeof buf, "|%d%.4f%.4f%.1f r%d", engine::region_active(d) ? 1 : 0,
                      engine::region_start(d), engine::region_end(d),
                      double(engine::auto_gain_db(d)),
                      g_pitch_lock[d] >= 0 ? g_pitch_lock[d] : eff_range(d));
        sig += buf;
    }
    return sig;
}

} // namespace

void frame_tick_reset() {
    g_tick = TickMemory{};
}

bool on_frame() {
    const uint64_t now = clock::now_ms();

    // The first tick assumes 16 ms, and a long pause counts as 100 ms at most, so the meters do
    // not collapse after a stall.
    double dt = g_last_frame == 0 ? 0.016 : std::min(double(now - g_last_frame) / 1000.0, 0.1);
    g_last_frame = now;

    for (int d = 0; d < 2; ++d) {
        if (g_bend_until[d] != 0 && now > g_bend_until[d]) {
            g_bend_until[d] = 0;
            engine::set_bend(d, 0);
        }
    }

    // The meters fall by 20 dB per second: the exponent comes to -dt, so a 16 ms tick multiplies
    // by about 0.964, and ten ticks of 100 ms by 0.1 in all.
    const float k = float(std::pow(10.0, -20.0 * dt / 20.0));
    for (int d = 0; d < 2; ++d)
        decay(g_meter[d], engine::take_level(d), k, now);
    decay(g_mmeter, engine::take_master_level(), k, now);

    if (now >= g_tick.next_listen)
        once_a_second(now);
    show_held_message();

    for (int d = 0; d < 2; ++d)
        restore_seek(d);

    mirror_mixer(now);
    positions(now);
    cue_points(now);

    // Comes after the mirroring steps, so the save takes this tick's values. The deadline is
    // cleared so that the next change can set a new one.
    if (g_save_due != 0 && g_save_due <= now) {
        g_save_due = 0;
        panes_to_settings();
        settings::save_async(*S);
    }

    std::string sig = signature();
    if (sig != g_sig) {
        if (std::getenv("KRVL_FRAME_DEBUG"))
            std::fputs("dirty sig\n", stderr);
        g_sig = std::move(sig);
        g_dirty = true;
    }
    return true;
}

} // namespace ui
