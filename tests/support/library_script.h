// Library worker tests: a scripted loader that stands in for track::load_now
// (per-path results, failures, exceptions, gates to hold a load open), a
// record of every call, a once-per-process start of the library in a
// scratch configuration folder with four workers, and the real loader run
// with the file rights of an unprivileged user.
#pragma once

#include <stdlib.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_gen.h"
#include "tracks/library.h"
#include "tracks/library_internal.h"
#include "tracks/track.h"

namespace library_script {

struct Script {
    bool ok = true;
    std::string key;     // set as Track::error when not ok
    bool throws = false; // throws instead of returning
    bool gated = false;  // waits for open(path) (or a cancel, unless ignore_cancel)
    bool ignore_cancel = false;
    int delay_ms = 0;
    int64_t frames = 441000;
    int32_t rate = 44100;
    double bpm = 128.0;
    bool remove_file = false; // deletes the file, then fails with key
    // When set, runs instead of the fields above (the real loader, say).
    std::function<bool(const std::shared_ptr<Track>&, const std::atomic<bool>*)> run;
};

struct Call {
    std::string path;
    std::thread::id thread;
    int nice = 0;
    bool cancel_seen = false; // the flag was set when the call returned
    bool done = false;
};

struct World {
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, Script> scripts;
    std::map<std::string, bool> open_gates;
    std::vector<Call> calls;
    std::vector<std::string> events; // "+path" at start, "-path" at end, in order
    int running = 0;
    int max_running = 0;
};

inline World& world() {
    static World* w = new World; // workers outlive main
    return *w;
}

inline void script(const std::string& path, Script s) {
    std::lock_guard<std::mutex> lk(world().m);
    world().scripts[path] = std::move(s);
}

inline void open(const std::string& path) {
    std::lock_guard<std::mutex> lk(world().m);
    world().open_gates[path] = true;
    world().cv.notify_all();
}

inline bool loader(const std::shared_ptr<Track>& t, const std::atomic<bool>* cancel, bool) {
    World& w = world();
    Script s;
    size_t idx;
    {
        std::lock_guard<std::mutex> lk(w.m);
        s = w.scripts[t->path];
        Call c;
        c.path = t->path;
        c.thread = std::this_thread::get_id();
        errno = 0;
        c.nice = getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)));
        idx = w.calls.size();
        w.calls.push_back(c);
        w.events.push_back("+" + t->path);
        w.max_running = std::max(w.max_running, ++w.running);
        w.cv.notify_all();
    }
    auto finish = [&](bool result) {
        std::lock_guard<std::mutex> lk(w.m);
        w.calls[idx].cancel_seen = cancel && cancel->load();
        w.calls[idx].done = true;
        w.events.push_back("-" + t->path);
        --w.running;
        w.cv.notify_all();
        return result;
    };
    if (s.run) {
        bool r = false;
        try {
            r = s.run(t, cancel);
        } catch (...) {
            finish(false);
            throw;
        }
        return finish(r);
    }
    if (s.gated) {
        std::unique_lock<std::mutex> lk(w.m);
        while (!w.open_gates[t->path] && !(!s.ignore_cancel && cancel && cancel->load()))
            w.cv.wait_for(lk, std::chrono::milliseconds(5));
    }
    if (s.delay_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
    if (cancel && cancel->load() && !s.ignore_cancel)
        return finish(false);
    if (s.remove_file)
        ::unlink(t->path.c_str());
    if (s.throws) {
        finish(false);
        throw std::runtime_error("scripted");
    }
    if (!s.ok) {
        t->error = s.key;
        t->state.store(TrackState::Failed);
        return finish(false);
    }
    t->rate.store(s.rate);
    t->frames.store(s.frames);
    t->bpm.store(s.bpm);
    t->state.store(TrackState::Ready);
    return finish(true);
}

inline std::atomic<bool>& busy() {
    static std::atomic<bool>* b = new std::atomic<bool>(false);
    return *b;
}

// How often the library asked whether a deck plays.
inline std::atomic<uint64_t>& busy_calls() {
    static std::atomic<uint64_t>* n = new std::atomic<uint64_t>(0);
    return *n;
}

inline bool is_playing() {
    busy_calls().fetch_add(1);
    return busy().load();
}

// The scratch configuration folder of this process (made on first use).
// The folder object is never destroyed (detached workers may still use it
// during exit); the folder itself is removed when the process ends.
inline const std::string& config_home() {
    static audio_gen::TempDir* dir = [] {
        auto* d = new audio_gen::TempDir("krvl-libcfg");
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(config_home(), ec);
        });
        return d;
    }();
    return dir->path();
}

// Starts the library once per process; real_loader keeps track::load_now.
inline void start(bool real_loader = false, int32_t workers = 4) {
    static std::once_flag once;
    std::call_once(once, [&] {
        setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
        if (!real_loader)
            library::set_loader_for_test(loader);
        library::set_workers_for_test(workers);
        library::init(is_playing);
    });
}

// Polls cond every 5 ms for up to seconds; true when it held.
inline bool wait_for(const std::function<bool()>& cond, double seconds = 15.0) {
    auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Root reads any file whatever its mode. So that a mode-000 file fails to
// open as it does for a user, root runs the real loader with the file rights
// of "nobody", for this thread only (the file-system user id is per thread).
constexpr uid_t kNobody = 65534;

// True when this thread can take nobody's file rights, or needs not.
inline bool can_load_as_nobody() {
    if (::geteuid() != 0)
        return true;
    ::setfsuid(kNobody);
    const bool dropped = ::setfsuid(uid_t(-1)) == int(kNobody); // -1 only reads it back
    ::setfsuid(0);
    return dropped;
}

// track::load_now as nobody sees the files; as is when not root.
inline bool load_as_nobody(const std::shared_ptr<Track>& t, const std::atomic<bool>* cancel) {
    struct Rights {
        const bool root = ::geteuid() == 0;
        Rights() {
            if (root)
                ::setfsuid(kNobody);
        }
        ~Rights() {
            if (root)
                ::setfsuid(0);
        }
    } rights;
    return track::load_now(t, cancel, true);
}

inline size_t calls_of(const std::string& path, bool done_only = false) {
    std::lock_guard<std::mutex> lk(world().m);
    size_t n = 0;
    for (const Call& c : world().calls)
        if (c.path == path && (!done_only || c.done))
            ++n;
    return n;
}

inline std::vector<Call> calls() {
    std::lock_guard<std::mutex> lk(world().m);
    return world().calls;
}

} // namespace library_script
