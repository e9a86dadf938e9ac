// What the device layer (engine_devices.cpp) and the control thread
// (engine_control.cpp) share, with no stability promise. Tests include it to
// drive the two audio callbacks and the headphone ring directly.
//
// Device state is written only on the control thread, under g_dev_mutex;
// the callbacks read the granted formats (which change only while the
// devices they belong to are closed) and the atomics.
#pragma once

#include "engine/engine.h"

#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace engine {

constexpr int kRingFrames = 32768; // headphone ring, stereo frames
constexpr int kDevBlock = 512;     // frames per device block asked of SDL
constexpr int kDevRate = 48000;

// [SECTION] Device state (g_dev_mutex, control thread)

extern std::mutex g_dev_mutex;
extern SDL_AudioDeviceID g_main; // 0 = closed
extern SDL_AudioDeviceID g_cue;  // 0 = closed
extern std::string g_main_name;  // "" = system default
extern std::string g_cue_name;
extern int g_cue_mode; // CueMode wanted
extern SDL_AudioSpec g_main_spec;
extern SDL_AudioSpec g_cue_spec;
extern std::string g_error; // i18n key of the last device problem
// Set by open_main_locked when a named device failed and the default opened.
extern bool g_main_fell_back;

// What the main callback does (CueMode); 0 after a failed or lost headphone
// device. Written under the mutex, read by the main callback.
extern std::atomic<int> g_out_mode;
extern std::atomic<int> g_rate;
// Incremented by the headphone callback, read by the control thread.
extern std::atomic<int> g_cue_underruns;
extern std::atomic<int> g_cue_trims;
// Failed attempts in a row to open a main device (none opened); back to 0
// when one opens or the devices are closed on purpose. Written on the
// control thread, read by tests.
extern std::atomic<int> g_main_failures;

// A device name as the log shows it: the system default is "default", and a
// device names itself, so its bytes are escaped as file names are.
std::string device_log_name(const std::string& name);

// All of these need g_dev_mutex held (control thread).
bool open_main_locked();
// With failed given, a failed open's warnings go there instead of the log
// (the watch, retrying every second, logs only what changed).
void open_cue_locked(std::vector<std::string>* failed = nullptr);
void close_main_locked();
void close_cue_locked();
// The devices were closed on purpose: a later start counts its failed
// opens afresh.
void forget_main_failures_locked();

// [SECTION] Callbacks (SDL's audio threads)

void main_callback(void* user, Uint8* stream, int len);
void cue_callback(void* user, Uint8* stream, int len);

// [SECTION] Headphone ring
// Single producer (main callback), single consumer (headphone callback).

// Appends frames of interleaved stereo at the write counter.
void ring_write(const float* stereo, int frames);
uint64_t ring_written();
uint64_t ring_read();
// Empties the ring (read counter = write counter); only while the headphone
// callback is not running.
void ring_empty();
// Counters to 0, headphone callback unprimed with a silent last frame; only
// while neither callback runs (tests).
void ring_reset();

// Sizes the main callback's scratch for blocks of up to frames; only while
// the main callback is not running. The callback never grows it.
void size_main_scratch(int frames);

// [SECTION] Control thread (tests)

// True while a control thread (also one left behind by a stop) still runs.
bool control_alive();

} // namespace engine
