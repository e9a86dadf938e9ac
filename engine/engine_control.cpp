// DESIGN: the engine's control thread. Everything around the sound devices
// that can block or fail runs here: posted jobs (start, switch the main
// device, switch the headphone routing, stop) one at a time, and at least
// once a second the idle work: releasing one-shot samples the audio thread
// handed back, logging headphone underruns and trims, and watching both
// devices (a lost main device falls back to the system default and returns
// when listed again; a lost headphone device switches the pre-listen off and
// on again). After every job and idle pass it publishes a snapshot (report
// lines, device list, last error, open flags) for the interface, and device
// problems reach the user as i18n keys in a one-slot message box.
// Threads: the public functions run on the main thread and only post jobs or
// read the snapshot; the device state and the watch state are touched only
// on the control thread. g_qm, g_dev_mutex and g_info_m are never held two
// at a time. The audio callbacks touch none of this.
//
// Sections: [SECTION] State, [SECTION] Snapshot, [SECTION] Jobs,
// [SECTION] Idle pass and device watch, [SECTION] Loop, [SECTION] Interface
#include "engine/engine_devices_internal.h"

#include "engine/engine_internal.h"
#include "foundation/logger.h"
#include "tracks/track.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace engine {

// [SECTION] State

namespace {

using Job = std::function<void()>;
using CtlClock = std::chrono::steady_clock;

// Job queue; g_qm guards g_q and g_ctl_stop. Never destroyed: the thread
// may still wait on them while the process exits (destroying a condition
// variable that a thread waits on can hang the exit).
std::deque<Job>& g_q = *new std::deque<Job>;
std::mutex& g_qm = *new std::mutex;
std::condition_variable& g_qcv = *new std::condition_variable;
bool g_ctl_stop = false;

// Main thread only: the running thread and whether it (or one left behind
// by a stop that gave up) is still alive.
// Never destroyed: a running thread object destroyed at exit (a path that
// ends the program without stopping the audio) would abort the process.
std::thread& g_ctl = *new std::thread;
std::shared_ptr<std::atomic<bool>> g_ctl_alive;

// Device watch, control thread (g_dev_mutex).
bool g_wd_main_fallback = false;
std::string g_wd_main_wanted;
// The wanted device is listed but would not open: it is tried again only
// after it has left the list and come back, not on every pass (each try
// interrupts the default output).
bool g_wd_main_blocked = false;
bool g_wd_cue_lost = false;
// The lost named headphone device is listed but would not open (SDL's list
// can still name a device the sound server has dropped): tried again once
// it has left the list and come back.
bool g_wd_cue_blocked = false;
// Warnings of the last failed reopen of the lost system default headphone
// device that went to the log: it is retried every second, so only the
// first failure of an outage and a changed text are written.
std::string g_wd_cue_fail_text;
std::string g_wd_cue_wanted;
int g_wd_cue_mode_wanted = 0;
int g_seen_u = 0, g_seen_t = 0;
bool g_closed = false; // the stop job ran: the watch must not reopen anything

// Published snapshot, g_info_m.
std::mutex g_info_m;
std::vector<std::string> g_info_report;
std::vector<Device> g_info_outputs;
std::string g_info_error;
std::string g_info_main;
std::string g_info_msg;
std::atomic<bool> g_info_main_open{false};
std::atomic<bool> g_info_cue_open{false};
std::atomic<const char*> g_driver{""};

bool audio_up() {
    return SDL_WasInit(SDL_INIT_AUDIO) != 0;
}

// Names of the playback devices now. Only this thread asks SDL for them:
// SDL frees a removed device's name when the list is counted again.
std::vector<std::string> list_devices() {
    std::vector<std::string> names;
    if (!audio_up())
        return names;
    const int n = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < n; ++i)
        if (const char* s = SDL_GetAudioDeviceName(i, 0))
            names.emplace_back(s);
    return names;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& s : names)
        if (s == name)
            return true;
    return false;
}

void post_message(const std::string& key) {
    std::lock_guard<std::mutex> lk(g_info_m);
    g_info_msg = key;
}

void raise_cancel_flags() {
    for (Deck& k : g_deck)
        if (CancelFlag f = k.cancel.load())
            f->store(true);
}

// "%f" cut to four characters: 0.5 reads 0.50, 1 reads 1.00.
std::string knob_text(float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", double(v));
    return std::string(buf).substr(0, 4);
}

} // namespace

// [SECTION] Snapshot

namespace {

void refresh_info() {
    // Device state is written only on this thread, so it is read unlocked.
    std::vector<std::string> lines;
    const char* drv = audio_up() ? SDL_GetCurrentAudioDriver() : nullptr;
    lines.push_back(std::string("SDL audio driver: ") + (drv ? drv : "none"));
    lines.push_back("Main: " +
                    (g_main_name.empty() ? std::string("(default)") : track::log_escape(g_main_name)) +
                    (g_main ? ", open " : ", closed ") + std::to_string(g_main_spec.freq) + " Hz " +
                    std::to_string(int(g_main_spec.channels)) + " ch");
    std::string hp = "Headphones mode " + std::to_string(g_cue_mode) + ": " +
                     track::log_escape(g_cue_name) +
                     (g_cue ? " (open)" : "") + ", cue/main " + knob_text(g_cue_mix.load());
    if (g_split_ears.load())
        hp += ", split ears ON, split mix " + knob_text(g_split_mix.load());
    else
        hp += ", split ears off";
    lines.push_back(hp);
    std::vector<std::string> names = list_devices();
    std::vector<Device> outs;
    for (const std::string& s : names) {
        lines.push_back("Output: " + track::log_escape(s));
        if (!s.empty())
            outs.push_back(Device{s});
    }
    const int om = g_out_mode.load();
    std::lock_guard<std::mutex> lk(g_info_m);
    g_info_report = std::move(lines);
    g_info_outputs = std::move(outs);
    g_info_error = g_error;
    g_info_main = g_main_name;
    g_info_main_open.store(g_main != 0);
    g_info_cue_open.store(g_cue != 0 || om == int(CueMode::Split) || om == int(CueMode::Ch34));
}

void report_error_locked_free() {
    std::string e;
    {
        std::lock_guard<std::mutex> lk(g_dev_mutex);
        e = g_error;
    }
    if (!e.empty())
        post_message(e);
}

} // namespace

// [SECTION] Jobs

namespace {

// A chosen main device that could not be opened (unplugged before start, or
// gone between the menu and the choice) is kept as the one to return to: the
// default plays meanwhile, and the watch takes the choice back when the
// device is listed again (for one that is listed but failed, once it has
// left the list and come back).
void remember_missing_main_locked(const std::string& chosen) {
    if (!g_main_fell_back || chosen.empty())
        return;
    g_wd_main_wanted = chosen;
    g_wd_main_fallback = true;
    g_wd_main_blocked = listed(list_devices(), chosen);
    g_main_name.clear();
}

void start_job(const std::string& main, int mode, const std::string& cue) {
    if (!audio_up()) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            logger::error(std::string("SDL audio: ") + SDL_GetError());
            {
                std::lock_guard<std::mutex> lk(g_dev_mutex);
                g_error = "err.no_audio";
            }
            report_error_locked_free();
            return;
        }
        const char* d = SDL_GetCurrentAudioDriver();
        logger::info(std::string("Audio driver: ") + (d ? d : "?"));
        g_driver.store(d ? d : "");
    }
    {
        std::lock_guard<std::mutex> lk(g_dev_mutex);
        g_closed = false;
        g_error.clear();
        g_wd_main_fallback = false;
        g_wd_main_blocked = false;
        g_wd_cue_lost = false;
        g_wd_cue_blocked = false;
        g_main_name = main;
        g_cue_mode = mode;
        g_cue_name = cue;
        if (open_main_locked()) {
            remember_missing_main_locked(main);
            open_cue_locked();
        }
    }
    report_error_locked_free();
}

void main_job(const std::string& name) {
    {
        std::lock_guard<std::mutex> lk(g_dev_mutex);
        g_wd_main_fallback = false; // the user's choice ends any fallback
        g_error.clear();
        g_main_name = name;
        close_cue_locked();
        if (open_main_locked())
            remember_missing_main_locked(name);
        open_cue_locked();
    }
    report_error_locked_free();
}

void cue_job(int mode, const std::string& name) {
    {
        std::lock_guard<std::mutex> lk(g_dev_mutex);
        g_error.clear();
        const int old = g_cue_mode;
        g_wd_cue_lost = false;
        g_wd_cue_blocked = false;
        g_cue_mode = mode;
        g_cue_name = name;
        // Entering or leaving channels 3/4 changes the main channel count.
        if ((old == int(CueMode::Ch34)) != (mode == int(CueMode::Ch34)) && !g_closed) {
            close_cue_locked();
            open_main_locked();
        }
        if (!g_closed)
            open_cue_locked();
    }
    report_error_locked_free();
}

void stop_job() {
    std::lock_guard<std::mutex> lk(g_dev_mutex);
    close_cue_locked();
    close_main_locked();
    forget_main_failures_locked();
    g_closed = true;
    raise_cancel_flags();
}

void post(Job job) {
    {
        std::lock_guard<std::mutex> lk(g_qm);
        g_q.push_back(std::move(job));
    }
    g_qcv.notify_one();
}

} // namespace

// [SECTION] Idle pass and device watch

namespace {

bool stopped(SDL_AudioDeviceID id) {
    return SDL_GetAudioDeviceStatus(id) == SDL_AUDIO_STOPPED;
}

// One pass of the device watch; returns the message key for the box (a
// main-device key beats a headphone key).
std::string watch_devices_locked() {
    std::string msg;
    {
        const bool wanted_listed = g_wd_main_fallback && !g_wd_main_wanted.empty() &&
                                   listed(list_devices(), g_wd_main_wanted);
        if (!wanted_listed)
            g_wd_main_blocked = false;
        if (g_main && stopped(g_main)) {
            logger::warn("Main output '" + track::log_escape(g_main_name) +
                         "' is gone - falling back to the system default");
            if (!g_wd_main_fallback) {
                g_wd_main_wanted = g_main_name;
                g_wd_main_blocked = false;
            }
            g_wd_main_fallback = true;
            close_cue_locked();
            close_main_locked();
            g_main_name.clear();
            open_main_locked();
            open_cue_locked();
            msg = "err.main_lost";
        } else if (g_main && wanted_listed && !g_wd_main_blocked) {
            logger::info("Main output '" + track::log_escape(g_wd_main_wanted) + "' is back");
            g_main_name = g_wd_main_wanted;
            g_wd_main_fallback = false;
            close_cue_locked();
            if (!open_main_locked() || g_main_fell_back) {
                // Listed but not openable: the default plays on, still waiting.
                g_wd_main_fallback = true;
                g_wd_main_blocked = true;
                g_main_name.clear();
                if (!g_main)
                    open_main_locked();
            }
            open_cue_locked();
            msg = "err.main_back";
        } else if (!g_main) {
            if (wanted_listed)
                g_main_name = g_wd_main_wanted;
            if (open_main_locked()) {
                logger::info("Main output reopened");
                if (g_main_name == g_wd_main_wanted && !g_main_fell_back)
                    g_wd_main_fallback = false;
                if (g_main_fell_back) { // the wanted one failed; the default stands in
                    g_main_name.clear();
                    g_wd_main_blocked = wanted_listed;
                }
                open_cue_locked();
                msg = "err.main_back";
            } else if (!g_main_name.empty()) {
                g_main_name.clear(); // the next pass tries the system default
            }
        }

        if (g_cue && stopped(g_cue)) {
            logger::warn("Headphone device '" + device_log_name(g_cue_name) +
                         "' is gone - preview off");
            g_wd_cue_wanted = g_cue_name;
            g_wd_cue_mode_wanted = g_cue_mode;
            g_wd_cue_lost = true;
            g_wd_cue_blocked = false;
            g_wd_cue_fail_text.clear();
            close_cue_locked();
            g_cue_mode = 0;
            g_out_mode.store(0);
            if (msg.empty())
                msg = "err.cue_lost";
        } else if (g_wd_cue_lost && g_main) { // without a main device it waits for one
            // The system default is always there to ask for: it never leaves
            // the list and comes back, so a failed reopen is retried on every
            // pass instead of waiting for that.
            const bool by_default = g_wd_cue_wanted.empty();
            const bool back = by_default || listed(list_devices(), g_wd_cue_wanted);
            if (!back) {
                g_wd_cue_blocked = false;
            } else if (!g_wd_cue_blocked) {
                g_cue_mode = g_wd_cue_mode_wanted;
                g_cue_name = g_wd_cue_wanted;
                std::vector<std::string> failed;
                open_cue_locked(by_default ? &failed : nullptr);
                if (g_cue) {
                    logger::info("Headphone device '" + device_log_name(g_wd_cue_wanted) +
                                 "' is back");
                    g_wd_cue_lost = false;
                    g_wd_cue_fail_text.clear();
                    if (msg.empty())
                        msg = "err.cue_back";
                } else if (by_default) {
                    std::string text;
                    for (const std::string& w : failed)
                        text += w + "\n";
                    if (text != g_wd_cue_fail_text) {
                        for (const std::string& w : failed)
                            logger::warn(w);
                        logger::warn("Headphone device 'default' will not open - preview off, "
                                     "trying again");
                        g_wd_cue_fail_text = text;
                    }
                    g_cue_mode = 0;
                } else {
                    logger::warn("Headphone device '" + device_log_name(g_wd_cue_wanted) +
                                 "' is listed but will not open - preview off until it returns");
                    g_wd_cue_blocked = true;
                    g_cue_mode = 0;
                }
            }
        }
    }
    return msg;
}

void watchdog_impl() {
    if (!audio_up())
        return;
    std::string msg;
    {
        std::lock_guard<std::mutex> lk(g_dev_mutex);
        release_returned_shots();
        const int u = g_cue_underruns.load(), t = g_cue_trims.load();
        if (u != g_seen_u || t != g_seen_t) {
            logger::warn("Headphone path: " + std::to_string(u - g_seen_u) + " underrun(s), " +
                         std::to_string(t - g_seen_t) + " trim(s) in the last second (total " +
                         std::to_string(u) + "/" + std::to_string(t) + ")");
            g_seen_u = u;
            g_seen_t = t;
        }
        if (!g_closed)
            msg = watch_devices_locked();
    }
    if (!msg.empty())
        post_message(msg);
}

} // namespace

// [SECTION] Loop

namespace {

void ctl_loop() {
    // The idle work is due once a second whether or not jobs keep coming,
    // so a stream of jobs cannot starve the watch or the return ring.
    auto next_idle = CtlClock::now() + std::chrono::seconds(1);
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lk(g_qm);
            for (;;) {
                if (g_ctl_stop && g_q.empty())
                    return;
                if (CtlClock::now() >= next_idle)
                    break;
                if (!g_q.empty()) {
                    job = std::move(g_q.front());
                    g_q.pop_front();
                    break;
                }
                g_qcv.wait_until(lk, next_idle);
            }
        }
        if (job) {
            job();
        } else {
            watchdog_impl();
            next_idle = CtlClock::now() + std::chrono::seconds(1);
        }
        refresh_info();
    }
}

} // namespace

bool control_alive() {
    return g_ctl_alive && g_ctl_alive->load();
}

// [SECTION] Interface

void start(const std::string& main_name, CueMode mode, const std::string& cue_name) {
    // A program that ends without stopping the audio must not have SDL run
    // the callbacks into the engine's destroyed globals: stop first.
    static const bool at_exit = std::atexit([] { stop_audio(); }) == 0;
    (void)at_exit;
    if (!g_ctl.joinable()) {
        if (control_alive()) {
            // A thread left behind by a stop still owns the devices.
            logger::warn("Audio device thread still busy - audio not started");
            return;
        }
        {
            std::lock_guard<std::mutex> lk(g_qm);
            g_ctl_stop = false;
        }
        g_ctl_alive = std::make_shared<std::atomic<bool>>(true);
        g_ctl = std::thread([alive = g_ctl_alive] {
            ctl_loop();
            SDL_TLSCleanup(); // SDL keeps per-thread data (its error text) for this thread
            alive->store(false);
        });
    }
    const int m = int(mode);
    post([main_name, m, cue_name] { start_job(main_name, m, cue_name); });
}

void set_main(const std::string& name) {
    if (g_ctl.joinable())
        post([name] { main_job(name); });
}

void set_cue(CueMode mode, const std::string& name) {
    const int m = int(mode);
    if (g_ctl.joinable())
        post([m, name] { cue_job(m, name); });
}

void stop_audio() {
    raise_cancel_flags();
    if (!g_ctl.joinable())
        return;
    const auto deadline = CtlClock::now() + std::chrono::milliseconds(1500);
    // The job owns its promise too: a stop that gave up may be completed
    // long after this function has returned.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> fut = done->get_future();
    post([done] {
        stop_job();
        done->set_value();
    });
    {
        std::lock_guard<std::mutex> lk(g_qm);
        g_ctl_stop = true;
    }
    g_qcv.notify_one();
    if (fut.wait_until(deadline) == std::future_status::ready) {
        g_ctl.join();
    } else {
        logger::warn("Audio device thread did not finish - leaving it");
        g_ctl.detach();
    }
}

bool take_audio_message(std::string* out) {
    if (!out)
        return false;
    std::lock_guard<std::mutex> lk(g_info_m);
    if (g_info_msg.empty())
        return false;
    *out = std::move(g_info_msg);
    g_info_msg.clear();
    return true;
}

std::vector<std::string> audio_report() {
    std::lock_guard<std::mutex> lk(g_info_m);
    return g_info_report;
}

std::vector<Device> outputs() {
    std::lock_guard<std::mutex> lk(g_info_m);
    return g_info_outputs;
}

std::string main_device() {
    std::lock_guard<std::mutex> lk(g_info_m);
    return g_info_main;
}

std::string last_error() {
    std::lock_guard<std::mutex> lk(g_info_m);
    return g_info_error;
}

bool main_open() {
    return g_info_main_open.load();
}
bool cue_open() {
    return g_info_cue_open.load();
}
int rate() {
    return g_rate.load();
}
const char* audio_driver() {
    return g_driver.load();
}

} // namespace engine
