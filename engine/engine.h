// The audio engine's public face: two decks (transport, cue, loop region,
// tempo, bend, scratch, shuttle, beat sync), sixteen one-shot pads, the
// two-channel mixer with master and headphone bus, and offline rendering.
//
// Thread safety: every function here is called from one thread at a time,
// the main thread (the user interface, or the tools and the self test from
// the only thread they have). Setters store atomics that the audio thread
// reads at its next block; getters read what the audio thread published.
// Callback safety: none of these may be called from the audio callback.
//
// A deck index is 0 (deck A) or 1 (deck B); any other value makes a setter
// do nothing and a getter return 0, false or an empty value. Non-finite
// numbers given to a setter are ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Track;

namespace engine {

// One deck's channel strip, exchanged whole with the user interface.
struct Channel {
    float trim = 0.5f;
    float high = 0.5f;
    float mid = 0.5f;
    float low = 0.5f;
    float filter = 0.5f;
    float balance = 0.5f;
    float volume = 0.8f;
    bool cue = false;
};

// A meter reading, taken and reset by its one reader.
struct Level {
    float left = 0;
    float right = 0;
    bool clip = false;
};

// [SECTION] Deck transport
// Main thread only; never from the audio callback.

// Cancels the running load, resets transport, cue point, octave, region and
// auto gain, and starts loading path; the new Track is visible at once.
void load(int deck, const std::string& path);
// Cancels loading, stops the deck and removes its track.
void eject(int deck);
std::shared_ptr<Track> track(int deck);
void play(int deck, bool on);
void toggle_play(int deck);
bool playing(int deck);
void stop(int deck);
void cue_down(int deck);
void cue_up(int deck);
double cue_point(int deck);
void set_cue_point(int deck, double s);
void seek(int deck, double s);
// Pending seek target, else the last block's position extrapolated by speed.
double position(int deck);
double display_speed(int deck);
// Changes whenever the position jumps (seek, cue return, loop wrap, region
// start); published after the block's position, so a reader that reads it
// before position() never pairs a position from before a jump with the new
// count.
int jump_count(int deck);
// Grows with every load or installed track; 0 while the deck has none. Tells
// a new track from the old one even when it got the old one's address.
uint64_t load_generation(int deck);
void end_region(int deck);
void set_region_loop(int deck, bool loop);
void set_region_bounds(int deck, double start, double end);
bool region_active(int deck);
double region_start(int deck);
double region_end(int deck);
void play_region(int deck, double start, double end, bool loop);
void shuttle(int deck, double speed);
void set_tempo(int deck, double t);
double tempo(int deck);
void set_bend(int deck, double b);
void scratch_begin(int deck);
void scratch_move(int deck, double dx);
void scratch_end(int deck);
bool scratching(int deck);
void set_channel(int deck, const Channel& c);
Channel channel(int deck);
float auto_gain_db(int deck);
Level take_level(int deck);
bool on_air(int deck);
// The deck's last rendered block (interleaved stereo after the strip, before
// the fader); valid until the next block, null before the first.
const float* last_deck_block(int deck);

// [SECTION] Beat sync
// Main thread only; never from the audio callback.

void set_sync(int deck, bool on);
bool sync(int deck);
double track_bpm(int deck);
double live_bpm(int deck);
void bpm_double(int deck);
void bpm_half(int deck);
void set_bpm_range_low(double lo);
// One listening attempt per following deck; about once a second. It also
// releases replaced tracks that have waited their three seconds.
void sync_listen_tick();
double sync_audio_offset_ms(int deck);

// [SECTION] One-shot pads (index 0..15)
// shot_load and shot_path: main thread only. shot_play, shot_playing and
// shot_state: any thread, but not the audio callback.

void shot_load(int i, const std::string& path);
void shot_play(int i);
bool shot_playing(int i);
int shot_state(int i);
std::string shot_path(int i);

// [SECTION] Mixer and master
// Main thread only; never from the audio callback.

void set_crossfader(float v);
float crossfader();
void set_xfader_curve(int c);
void set_master(float v);
void set_phones(float v);
void set_cue_mix(float v);
void set_split_ears(bool on);
bool split_ears();
void set_split_mix(float v);
void set_auto_gain(bool on);
bool auto_gain();
int main_ear();
float limiter_reduction_db();
Level take_master_level();

// [SECTION] Output devices and control thread
// Devices are opened, switched, watched and closed on the engine's control
// thread only; these calls post jobs to it or read what it last published.
// Thread safety: main thread (the interface or the shell). Callback safety:
// never from an audio callback.

// Headphone routing.
enum class CueMode : int {
    Off = 0,    // main device stereo, no headphones
    Device = 1, // main device stereo, headphones on a second device
    Split = 2,  // main device: headphone mono left, main mono right
    Ch34 = 3,   // main device four channels: main 1/2, headphones 3/4
};

// One playback device for the device menu; "" names the system default.
struct Device {
    std::string name;
};

// Starts the control thread when it is not running and posts the job that
// initialises SDL audio and opens the devices. Returns at once.
void start(const std::string& main_name, CueMode mode, const std::string& cue_name);
// Posts a switch of the main device ("" = system default).
void set_main(const std::string& name);
// Posts a change of the headphone routing and device.
void set_cue(CueMode mode, const std::string& name);
// Closes the devices and ends the control thread; waits at most 1.5 s, then
// leaves the thread behind with a warning. Also raises the decks' load
// cancel flags, with or without a running engine.
void stop_audio();
// Takes the newest device message (an i18n key); false when there is none.
bool take_audio_message(std::string* out);
// The report lines, refreshed after every job and at least once a second.
std::vector<std::string> audio_report();
// The playback devices the control thread last listed (no empty names).
std::vector<Device> outputs();
// Name of the open main device as configured ("" = system default, also
// while the default stands in for a device that is gone).
std::string main_device();
// i18n key of the last device problem at the last refresh ("" = none).
std::string last_error();
bool main_open();
// Headphone output exists: a headphone device, or the split or 3/4 modes.
bool cue_open();
// Granted rate of the main device; 48000 before any device.
int rate();
// SDL's audio driver name once audio is initialised; "" before.
const char* audio_driver();

// [SECTION] Offline rendering
// Mixes one block on the calling thread into main and cue (2 x frames
// floats each; cue may be null). For programs without an open output device;
// never at the same time as a device callback. The first call, and any call
// with a new rate, prepares the engine for that rate (this allocates).
// A rate of 0 or less writes silence and changes nothing else.
void render_offline(float* main, float* cue, int frames, int rate);

} // namespace engine
