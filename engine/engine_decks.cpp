// DESIGN: the two deck records and every interface function that reads or
// changes a deck's transport, plus the graveyard of replaced tracks.
// Threads: the interface functions run on the main thread only; they store
// the shared deck fields (atomics) that the audio thread reads at its next
// block and read what the audio thread published. The graveyard is touched
// only on the main thread, so it needs no lock; it keeps every replaced
// track (and the holder through which the audio thread saw it) for more than
// three seconds, so a block still rendering it never drops the last
// reference.
//
// Sections: [SECTION] Graveyard, [SECTION] Loading, [SECTION] Transport,
// [SECTION] Region, [SECTION] Speed and scratch, [SECTION] Strip and meters
#include "engine/engine_internal.h"

#include <algorithm>
#include <vector>

namespace engine {

// Setters write with exchange() even where the old value is dropped. The result matters where a
// value must be taken exactly once: publish_track and eject take the old track and holder, cue_up
// the hold flag, take_level the peaks.
Deck g_deck[2];

namespace {

// The holder carries its own reference to the track (make_live copies it in), so both go into one
// record and are freed together.
struct Grave {
    std::shared_ptr<Track> track;
    std::unique_ptr<const Live> live;
    Clock::time_point buried;
};

std::vector<Grave> g_grave;
// A plain integer is enough, since only the main thread loads. It is incremented before use, so
// the first holder gets 1 and 0 stays free for load_generation's answer on an empty or invalid
// deck.
uint64_t g_load_gen = 0;

// A NaN fails both comparisons and comes back unchanged, so the setters reject non-finite input
// before calling this.
double clampd(double v, double lo, double hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

double deck_length(int d) {
    std::shared_ptr<Track> t = g_deck[d].track.load();
    return t ? track_length(*t) : 0.0;
}

// Raises the request only while sync is on. It is called after changes that can move the deck off
// the beat: starting, seeking, ending a shuttle and ending a scratch.
void resync(Deck& k) {
    if (k.sync.load())
        k.resync.exchange(true);
}

// The pending seek target when there is one, else the extrapolated position.
double current_position(int d) {
    // A negative value means that no seek is pending, so 0.0 is a real target: the start of the
    // track.
    double s = g_deck[d].seek_to.load();
    return s >= 0 ? s : position(d);
}

} // namespace

// [SECTION] Graveyard

void grave_sweep(Clock::time_point now) {
    // The index stays put after an erase, because the next record has moved into the freed slot.
    for (size_t i = 0; i < g_grave.size();) {
        if (now - g_grave[i].buried > std::chrono::nanoseconds(3000000000LL))
            g_grave.erase(g_grave.begin() + long(i));
        else
            ++i;
    }
}

// Sweeps before adding, so each replacement also clears out old records. The first load into an
// empty deck brings two nulls and only sweeps.
void bury(std::shared_ptr<Track> t, std::unique_ptr<const Live> live) {
    Clock::time_point now = Clock::now();
    grave_sweep(now);
    if (t || live)
        g_grave.push_back(Grave{std::move(t), std::move(live), now});
}

size_t grave_size() {
    return g_grave.size();
}

std::unique_ptr<const Live> make_live(std::shared_ptr<Track> t) {
    auto l = std::make_unique<Live>();
    l->ref = std::move(t);
    l->gen = ++g_load_gen;
    return l;
}

// [SECTION] Loading

CancelFlag begin_load(int d) {
    // The deck number is used unchecked here and in publish_track; install_track and load validate
    // it first.
    Deck& k = g_deck[d];
    if (CancelFlag old = k.cancel.load())
        old->store(true);
    // Each load gets a new flag. Resetting the old one to false would revive the loader that was
    // just told to stop, since it still holds that flag.
    CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
    k.cancel.store(flag);
    // The transport is cleared before the new track is published, so that track neither starts by
    // itself nor inherits a cue point or region. Tempo, sync and the strip knobs carry over.
    k.playing.exchange(false);
    k.cue_held.exchange(false);
    k.shuttle.exchange(0.0);
    k.scratching.exchange(false);
    k.cue_point.exchange(0.0);
    k.octave.exchange(0);
    k.region_on.exchange(false);
    k.auto_gain_db.exchange(0.0f);
    return flag;
}

void publish_track(int d, std::shared_ptr<Track> t) {
    Deck& k = g_deck[d];
    // The holder must be built while t is still valid, because the next line moves it away.
    std::unique_ptr<const Live> nl = make_live(t);
    std::shared_ptr<Track> old = k.track.exchange(std::move(t));
    // The deck stores the holder as a bare pointer. Ownership leaves nl through release(), and the
    // pointer swapped out goes straight back into a unique_ptr, so there is one owner at each
    // step.
    std::unique_ptr<const Live> old_live(k.live.exchange(nl.release()));
    bury(std::move(old), std::move(old_live));
}

void install_track(int d, std::shared_ptr<Track> t) {
    if (!valid_deck(d))
        return;
    begin_load(d);
    publish_track(d, std::move(t));
}

void load(int d, const std::string& path) {
    if (!valid_deck(d))
        return;
    CancelFlag flag = begin_load(d);
    publish_track(d, track::load_async(path, flag));
}

void eject(int d) {
    if (!valid_deck(d))
        return;
    Deck& k = g_deck[d];
    if (CancelFlag flag = k.cancel.load())
        flag->store(true);
    // Only the playing flag is cleared; cue point, shuttle, region and octave keep their values
    // until the next begin_load.
    k.playing.exchange(false);
    std::shared_ptr<Track> old = k.track.exchange(nullptr);
    std::unique_ptr<const Live> old_live(k.live.exchange(nullptr));
    bury(std::move(old), std::move(old_live));
}

std::shared_ptr<Track> track(int d) {
    if (!valid_deck(d))
        return nullptr;
    return g_deck[d].track.load();
}

// [SECTION] Transport

void play(int d, bool on) {
    if (!valid_deck(d))
        return;
    Deck& k = g_deck[d];
    if (!on) {
        // With the hold cleared, a later cue_up finds nothing to release and does not jump back to
        // the cue point.
        k.cue_held.exchange(false);
        k.playing.exchange(false);
        return;
    }
    // A finished track restarts from its cue point (or from the start when
    // the cue point lies in the last second).
    if (std::shared_ptr<Track> t = k.track.load()) {
        double len = track_length(*t);
        // With a 200 s track, pressing play at 199.7 s or later restarts it. A cue point at 150 s
        // is used, one at 199.5 s gives way to 0. A track that is still loading skips this test.
        if (track_rate(*t) >= 1 && len > 1.0 && track_state(*t) == int(TrackState::Ready)) {
            double x = current_position(d);
            if (x >= len - 0.3) {
                double cp = k.cue_point.load();
                k.seek_to.exchange(cp < len - 1.0 ? cp : 0.0);
            }
        }
    }
    resync(k);
    // Pressing play during a cue preview turns it into normal playback: releasing cue afterwards
    // no longer stops the deck.
    k.cue_held.exchange(false);
    k.playing.exchange(true);
}

void toggle_play(int d) {
    if (!valid_deck(d))
        return;
    Deck& k = g_deck[d];
    if (k.playing.load()) {
        k.cue_held.exchange(false);
        k.playing.exchange(false);
    } else {
        play(d, true);
    }
}

bool playing(int d) {
    return valid_deck(d) && g_deck[d].playing.load();
}

void stop(int d) {
    if (!valid_deck(d))
        return;
    Deck& k = g_deck[d];
    k.region_on.exchange(false);
    k.playing.exchange(false);
    k.cue_held.exchange(false);
    k.shuttle.exchange(0.0);
    k.seek_to.exchange(k.cue_point.load());
}

void cue_down(int d) {
    if (!valid_deck(d))
        return;
    Deck& k = g_deck[d];
    // In normal playback, cue stops the deck and returns to the cue point. Otherwise it previews
    // from the cue point until cue_up.
    if (k.playing.load() && !k.cue_held.load()) {
        k.playing.exchange(false);
        k.seek_to.exchange(k.cue_point.load());
        return;
    }
    double x = current_position(d);
    // A paused deck within 5 ms of the cue point keeps it, so repeated presses do not make it
    // creep. With the cue at 12.497 s, a deck at 12.500 s leaves it alone, while one at 12.510 s
    // moves it there.
    if (std::fabs(x - k.cue_point.load()) > 0.005)
        k.cue_point.exchange(x);
    k.seek_to.exchange(k.cue_point.load());
    k.cue_held.exchange(true);
    k.playing.exchange(true);
}

void cue_up(int d) {
    if (!valid_deck(d))
        return;
    Deck& k = g_deck[d];
    // Tests and clears the hold in one step, so a second release, or one after play or stop, does
    // nothing.
    if (k.cue_held.exchange(false)) {
        k.playing.exchange(false);
        k.seek_to.exchange(k.cue_point.load());
    }
}

double cue_point(int d) {
    return valid_deck(d) ? g_deck[d].cue_point.load() : 0.0;
}

void set_cue_point(int d, double s) {
    if (!valid_deck(d) || !finite(s))
        return;
    // Negative times become 0. Unlike seek, this needs no track and does not limit the time to the
    // track length.
    double cp = s > 0 ? s : 0.0;
    g_deck[d].cue_point.exchange(cp);
    g_deck[d].seek_to.exchange(cp);
}

void seek(int d, double s) {
    if (!valid_deck(d) || !finite(s))
        return;
    Deck& k = g_deck[d];
    std::shared_ptr<Track> t = k.track.load();
    if (!t)
        return;
    double len = track_length(*t);
    k.seek_to.exchange(s < 0 ? 0.0 : (s > len ? len : s));
    resync(k);
}

double position(int d) {
    if (!valid_deck(d))
        return 0.0;
    Deck& k = g_deck[d];
    // A pending seek is reported at once, so callers see the target before the audio thread has
    // acted on it.
    double s = k.seek_to.load();
    if (s >= 0)
        return s;
    double p = k.position.load();
    double v = k.speed.load();
    int64_t t = k.stamp_ns.load();
    int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    // The published position is carried forward by at most 50 ms, so the display halts soon after
    // blocks stop coming. At 10.0 s and speed 1.02, a stamp 20 ms old gives 10.0204 s and one 2 s
    // old gives 10.051 s. A stamp ahead of now counts as no time passed.
    double elapsed = clampd(double(now - t) * 1e-9, 0.0, 0.05);
    double x = p + v * elapsed;
    if (std::shared_ptr<Track> tr = k.track.load())
        x = clampd(x, 0.0, track_length(*tr));
    return x;
}

double display_speed(int d) {
    return valid_deck(d) ? g_deck[d].speed.load() : 0.0;
}
int jump_count(int d) {
    return valid_deck(d) ? g_deck[d].jumps.load() : 0;
}
uint64_t load_generation(int d) {
    if (!valid_deck(d))
        return 0;
    // Holders are replaced and freed on this thread only.
    const Live* l = g_deck[d].live.load(std::memory_order_acquire);
    return l ? l->gen : 0;
}

// [SECTION] Region

void end_region(int d) {
    if (valid_deck(d))
        g_deck[d].region_on.exchange(false);
}

void set_region_loop(int d, bool loop) {
    if (valid_deck(d))
        g_deck[d].region_loop.exchange(loop);
}

void set_region_bounds(int d, double start, double end) {
    // An empty or reversed region is refused and the old bounds stay. Whether the region is active
    // does not change here.
    if (!valid_deck(d) || !finite(start) || !finite(end) || !(start < end))
        return;
    g_deck[d].region_start.exchange(start);
    g_deck[d].region_end.exchange(end);
}

bool region_active(int d) {
    return valid_deck(d) && g_deck[d].region_on.load();
}
double region_start(int d) {
    return valid_deck(d) ? g_deck[d].region_start.load() : 0.0;
}
double region_end(int d) {
    return valid_deck(d) ? g_deck[d].region_end.load() : 0.0;
}

void play_region(int d, double start, double end, bool loop) {
    if (!valid_deck(d) || !finite(start) || !finite(end) || !(start < end))
        return;
    Deck& k = g_deck[d];
    double p = start;
    // With sync on, playback may enter the region at a point other than its start, chosen by
    // region_phase_start.
    if (k.sync.load())
        p = region_phase_start(d, start, end);
    k.region_start.exchange(start);
    k.region_end.exchange(end);
    k.region_loop.exchange(loop);
    // Switched on after the bounds and loop flag are stored, so a block that first sees the region
    // on also sees its new limits.
    k.region_on.exchange(true);
    k.shuttle.exchange(0.0);
    k.cue_held.exchange(false);
    k.seek_to.exchange(p);
    k.playing.exchange(true);
}

// [SECTION] Speed and scratch

void shuttle(int d, double speed) {
    if (!valid_deck(d) || !finite(speed))
        return;
    g_deck[d].shuttle.exchange(speed);
    if (speed == 0)
        resync(g_deck[d]);
}

void set_tempo(int d, double t) {
    if (!valid_deck(d) || !finite(t))
        return;
    // Setting a tempo by hand ends sync, whereas set_bend leaves sync on.
    g_deck[d].sync.exchange(false);
    g_deck[d].tempo.exchange(clampd(t, -0.5, 0.5));
}

double tempo(int d) {
    return valid_deck(d) ? g_deck[d].tempo.load() : 0.0;
}

void set_bend(int d, double b) {
    if (!valid_deck(d) || !finite(b))
        return;
    g_deck[d].bend.exchange(clampd(b, -0.5, 0.5));
}

void scratch_begin(int d) {
    if (!valid_deck(d))
        return;
    // The target is stored before the flag, so a block that sees scratching on starts from the
    // current position and not from the previous scratch's target.
    g_deck[d].scratch_to.exchange(current_position(d));
    g_deck[d].scratching.exchange(true);
}

void scratch_move(int d, double dx) {
    if (!valid_deck(d) || !finite(dx))
        return;
    Deck& k = g_deck[d];
    // Moves add up on the target, not on the audible position. From 0.2 s, a move of -0.5 stops at
    // 0.0, and a following +0.3 gives 0.3. On an empty deck the length is 0, which pins the target
    // to 0.
    k.scratch_to.exchange(clampd(k.scratch_to.load() + dx, 0.0, deck_length(d)));
}

void scratch_end(int d) {
    if (!valid_deck(d))
        return;
    g_deck[d].scratching.exchange(false);
    resync(g_deck[d]);
}

bool scratching(int d) {
    return valid_deck(d) && g_deck[d].scratching.load();
}

// [SECTION] Strip and meters

void set_channel(int d, const Channel& c) {
    if (!valid_deck(d))
        return;
    Deck& k = g_deck[d];
    // Each knob on its own: a non-finite one keeps its old value.
    auto put = [](std::atomic<float>& dst, float v) {
        if (finite(v))
            dst.exchange(v);
    };
    put(k.trim, c.trim);
    put(k.high, c.high);
    put(k.mid, c.mid);
    put(k.low, c.low);
    put(k.filter, c.filter);
    put(k.volume, c.volume);
    put(k.balance, c.balance);
    k.cue.exchange(c.cue);
}

Channel channel(int d) {
    Channel c;
    if (!valid_deck(d))
        return c;
    Deck& k = g_deck[d];
    c.trim = k.trim.load();
    c.high = k.high.load();
    c.mid = k.mid.load();
    c.low = k.low.load();
    c.filter = k.filter.load();
    c.balance = k.balance.load();
    c.volume = k.volume.load();
    c.cue = k.cue.load();
    return c;
}

float auto_gain_db(int d) {
    // While auto gain is off, 0 dB is reported but the deck's stored value is kept for when it is
    // turned on again.
    if (!valid_deck(d) || !g_auto_gain.load())
        return 0.0f;
    return g_deck[d].auto_gain_db.load();
}

Level take_level(int d) {
    Level l;
    if (!valid_deck(d))
        return l;
    Deck& k = g_deck[d];
    // The stored peaks are scaled by the present fader position. Reading also resets them and the
    // clip flag, so a second reader of the same deck would get only what arrived since the first.
    float g = fader_law(k.volume.load());
    l.left = k.peak_l.exchange(0.0f) * g;
    l.right = k.peak_r.exchange(0.0f) * g;
    l.clip = k.clip.exchange(false);
    return l;
}

bool on_air(int d) {
    if (!valid_deck(d))
        return false;
    Deck& k = g_deck[d];
    // A paused deck still counts as moving while it is being scratched or shuttled.
    bool moving = k.playing.load() || k.scratching.load() || k.shuttle.load() != 0;
    if (!moving || !k.track.load() || !(k.volume.load() > 0.02f))
        return false;
    float a, b;
    xfade_gains(g_xfade.load(), g_curve.load(), &a, &b);
    // Deck 0 takes the first crossfader gain, deck 1 the second. The limits are strict: a gain of
    // exactly 0.05 is not on air.
    return (d == 0 ? a : b) > 0.05f && g_master.load() > 0.01f;
}

} // namespace engine
