// DESIGN: the worker side of the library: the one library state, the work
// list that the interface replaces with request(), the low-priority worker
// threads that load and analyse one file each, and the PCM memory budget
// that decides which files may be decoded at the same time.
// Threads: init on the main thread; request, get, version and shutdown on
// the interface thread; worker(i) on the library's own detached threads
// (nice 15, single-threaded analysis). The state lock, the memory lock and
// the cache-file lock are never held two at a time; the busy callback runs
// under the state lock.
//
// Index:
//   [SECTION] Memory budget
//   [SECTION] Workers
//   [SECTION] Interface
#include <mpg123.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/logger.h"
#include "tracks/analysis.h"
#include "tracks/library.h"
#include "tracks/library_internal.h"
#include "tracks/track.h"
#include "tracks/track_internal.h"

namespace library {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kNice = 15;
constexpr int32_t kSaveEvery = 10;
// Decoded PCM (4 bytes a frame) that the workers may hold together; a file
// larger than this runs alone.
constexpr int64_t kDefaultBudget = int64_t(512) << 20;

// Made once and never destroyed: detached workers may run while the process
// exits.
State* g = nullptr;
bool (*g_playing)() = nullptr;
int32_t g_workers = 1;
uint64_t g_changes = 0; // under the state lock: a request, or a run left in_progress
// Signalled (under the state lock) when a run ends or a request arrives, for a
// worker whose queued files all wait for cancelled runs. Apart from the work
// wake-up, so that a deck-time worker parked on that one is not woken by every
// file worker 0 finishes.
std::condition_variable* const g_run_ended = new std::condition_variable;

std::atomic<Loader> g_loader{nullptr};
std::atomic<int32_t> g_workers_override{0};
std::atomic<uint64_t> g_passes{0};

// [SECTION] Memory budget

struct Budget {
    std::mutex m;
    std::condition_variable freed;
    int64_t used = 0;
    uint64_t next_ticket = 0;
    std::set<uint64_t> waiting; // tickets in arrival order
};
Budget* const g_budget = new Budget;
std::atomic<int64_t> g_budget_bytes{kDefaultBudget};

// Waits until the file's PCM fits beside what the others hold (or nothing
// else runs), in arrival order so that a large file is not starved by small
// ones. False when the load was cancelled meanwhile.
bool budget_take(int64_t cost, const std::atomic<bool>& cancel) {
    Budget& b = *g_budget;
    std::unique_lock<std::mutex> lk(b.m);
    uint64_t ticket = b.next_ticket++;
    b.waiting.insert(ticket);
    for (;;) {
        if (cancel.load()) {
            b.waiting.erase(ticket);
            b.freed.notify_all();
            return false;
        }
        int64_t limit = g_budget_bytes.load();
        if (*b.waiting.begin() == ticket && (b.used == 0 || b.used + cost <= limit))
            break;
        b.freed.wait_for(lk, 1s);
    }
    b.waiting.erase(ticket);
    b.used += cost;
    b.freed.notify_all(); // the next in line may fit as well
    return true;
}

void budget_give(int64_t cost) {
    Budget& b = *g_budget;
    std::lock_guard<std::mutex> lk(b.m);
    b.used -= cost;
    b.freed.notify_all();
}

// Lets waiters look at their cancel flags again. Never under the state lock.
void budget_poke() {
    { std::lock_guard<std::mutex> lk(g_budget->m); }
    g_budget->freed.notify_all();
}

int64_t declared_frames_sndfile(const track::InputFile& in, const track::SniffResult& sn) {
    if (sn.offset > in.size)
        return -1;
    track::FileSpan span;
    span.fd = in.fd;
    span.offset = sn.offset;
    span.size = in.size - sn.offset;
    SF_INFO info{};
    SNDFILE* snd = track::open_span(&span, &info);
    if (!snd)
        return -1;
    int64_t frames = -1;
    if (info.frames >= 0 && info.frames != SF_COUNT_MAX && info.channels > 0) {
        frames = int64_t(info.frames);
        // Uncompressed data cannot hold more frames than bytes, whatever the
        // header claims (the decoder cuts it too).
        if (sn.format == track::Format::WavFamily)
            frames = std::min(frames, span.size / info.channels);
    }
    sf_close(snd);
    return frames;
}

std::once_flag g_mpg123_once;

// The stream's own length estimate (an info header, or size over bitrate):
// no full scan, the decoder does that once.
int64_t declared_frames_mp3(const track::InputFile& in) {
    std::call_once(g_mpg123_once, [] { mpg123_init(); });
    int err = MPG123_OK;
    mpg123_handle* h = mpg123_new(nullptr, &err);
    if (!h)
        return -1;
    mpg123_param(h, MPG123_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0.0);
    int64_t frames = -1;
    if (mpg123_open_fd(h, in.fd) == MPG123_OK) {
        long rate = 0;
        int ch = 0, enc = 0;
        if (mpg123_getformat(h, &rate, &ch, &enc) == MPG123_OK) {
            off_t len = mpg123_length(h);
            if (len >= 0)
                frames = int64_t(len);
        }
        mpg123_close(h);
    }
    mpg123_delete(h);
    return frames;
}

} // namespace

int64_t pcm_bytes(const std::string& path) {
    track::InputFile in;
    if (!track::open_input(path, &in))
        return -1;
    track::SniffResult sn = track::sniff_fd(in.fd);
    int64_t frames = -1;
    if (sn.format == track::Format::Mp3)
        frames = declared_frames_mp3(in);
    else if (sn.format != track::Format::None)
        frames = declared_frames_sndfile(in, sn);
    if (frames < 0)
        return -1;
    // The decoder refuses more than six hours at the highest rate anyway.
    frames = std::min(frames, int64_t(track::kMaxRate) * track::kMaxSeconds);
    return frames * 4; // 16-bit stereo in memory, whatever the file holds
}

void set_loader_for_test(Loader loader) {
    g_loader.store(loader);
}
void set_workers_for_test(int32_t count) {
    g_workers_override.store(count);
}
void set_memory_budget_for_test(int64_t bytes) {
    g_budget_bytes.store(bytes > 0 ? bytes : kDefaultBudget);
    budget_poke();
}
uint64_t passes_for_test() {
    return g_passes.load();
}
size_t memory_waits_for_test() {
    std::lock_guard<std::mutex> lk(g_budget->m);
    return g_budget->waiting.size();
}

// [SECTION] Workers

namespace {

struct FileStatus {
    int64_t size = 0;
    int64_t mtime = 0;
};

bool query_status(const std::string& path, FileStatus* out) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    out->size = int64_t(st.st_size);
    out->mtime = int64_t(st.st_mtim.tv_sec);
    return true;
}

// Moves the next batch into the queue once the last one is worked off.
void refill_locked(State& s) {
    if (!s.queue.empty() || !s.in_progress.empty() || s.next >= s.pending.size())
        return;
    size_t end = std::min(s.pending.size(), s.next + size_t(std::max<int32_t>(1, s.batch)));
    for (size_t i = s.next; i < end; ++i)
        s.queue.push_back(s.pending[i]);
    s.next = end;
}

// Every queued path waits for a cancelled run of itself to end.
bool all_blocked_locked(const State& s) {
    for (const std::string& p : s.queue) {
        auto it = s.in_progress.find(p);
        if (it == s.in_progress.end() || !it->second->load())
            return false;
    }
    return true;
}

void end_run_locked(State& s, const std::string& path, const CancelFlag& flag) {
    auto it = s.in_progress.find(path);
    if (it != s.in_progress.end() && it->second == flag)
        s.in_progress.erase(it);
    ++g_changes;
    g_run_ended->notify_all(); // a worker may wait for this path's run to end
}

// Only a verdict on the file's content is kept for good; a read error (a
// pulled stick, a network share gone) is tried again at the next request.
bool failure_is_lasting(const std::string& error, bool threw) {
    return threw || error == "err.format" || error == "err.decode";
}

// A read that failed answers as a failure for the rest of the run instead of
// looking still due. Kept out of the cache map, so that no save holds it and
// a later start tries again. True when the answer is new.
bool mark_unreadable_locked(State& s, const std::string& path) {
    if (s.cache.count(path))
        return false; // its earlier result still stands
    return s.unreadable.insert(path).second;
}

void worker(int32_t index) {
    setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), kNice);
    analysis::set_single_threaded(true);
    State& s = *g;
    for (;;) {
        g_passes.fetch_add(1, std::memory_order_relaxed);
        CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
        std::unique_lock<std::mutex> lk(s.lock);
        refill_locked(s);

        if (index != 0 && g_playing && g_playing()) {
            s.wake.wait_for(lk, 1s);
            continue;
        }

        Clock::time_point deadline = Clock::now() + (index == 0 ? 5s : 1s);
        // A request only fills the pending list; take the new batch as soon
        // as the wait is woken, not when it runs out.
        while (s.queue.empty() && Clock::now() < deadline) {
            s.wake.wait_until(lk, deadline);
            refill_locked(s);
        }
        if (s.queue.empty()) {
            if (index == 0 && s.dirty && s.in_progress.empty()) {
                Snapshot snap = snapshot_locked(s);
                lk.unlock();
                write_cache(snap);
            }
            continue;
        }
        if (index != 0 && g_playing && g_playing())
            continue; // a deck started while this worker waited
        std::string path = std::move(s.queue.front());
        s.queue.pop_front();
        if (auto it = s.in_progress.find(path); it != s.in_progress.end()) {
            if (it->second->load()) {
                // Analysed again once the cancelled run has ended. Until
                // something changes there is nothing to do: wait, not spin.
                s.queue.push_back(path);
                if (all_blocked_locked(s)) {
                    uint64_t seen = g_changes;
                    g_run_ended->wait_for(lk, 1s, [&] { return g_changes != seen; });
                }
            }
            continue;
        }
        s.in_progress[path] = flag;
        lk.unlock();

        FileStatus st;
        if (!query_status(path, &st)) {
            lk.lock();
            end_run_locked(s, path, flag);
            if (!flag->load() && mark_unreadable_locked(s, path))
                s.version.fetch_add(1);
            continue;
        }
        lk.lock();
        auto cached = s.cache.find(path);
        if (cached != s.cache.end() && cached->second.size == st.size &&
            cached->second.mtime == st.mtime) {
            end_run_locked(s, path, flag);
            continue;
        }
        lk.unlock();

        auto track = std::make_shared<Track>();
        track->path = path;
        if (!query_status(path, &st))
            st = FileStatus{};
        int64_t cost = pcm_bytes(path);
        if (cost < 0)
            cost = 0; // the decoder reads headers with the same libraries: it fails at once

        bool ok = false, threw = false;
        Entry e;
        e.size = st.size;
        e.mtime = st.mtime;
        std::string error;
        if (budget_take(cost, *flag)) {
            Loader loader = g_loader.load();
            try {
                ok = loader ? loader(track, flag.get(), true)
                            : track::load_now(track, flag.get(), true);
            } catch (...) {
                threw = true;
            }
            if (ok) {
                int32_t rate = track->rate.load();
                e.duration = rate > 0 ? double(track->frames.load()) / double(rate) : 0.0;
                e.bpm = track->bpm.load();
            }
            error = track->error;
            track.reset(); // the PCM goes before its budget does
            budget_give(cost);
        }

        bool store = !flag->load() && (ok || failure_is_lasting(error, threw));
        if (store && !ok) {
            // A file that vanished or changed meanwhile tells nothing lasting.
            FileStatus now;
            store = query_status(path, &now) && now.size == st.size && now.mtime == st.mtime;
        }

        lk.lock();
        end_run_locked(s, path, flag);
        if (flag->load())
            continue; // the request that listed it was replaced
        if (!store) {
            if (mark_unreadable_locked(s, path))
                s.version.fetch_add(1);
            continue;
        }

        s.cache[path] = e;
        s.unreadable.erase(path);
        s.dirty = true;
        bool save = ++s.unsaved >= kSaveEvery;
        Snapshot snap;
        if (save) {
            snap = snapshot_locked(s);
            s.unsaved = 0;
        }
        lk.unlock();
        if (save)
            write_cache(snap);
        s.version.fetch_add(1);
    }
}

} // namespace

// [SECTION] Interface

void init(bool (*is_playing)()) {
    if (g)
        return;
    g = new State;
    g_playing = is_playing;
    load_cache(*g);
    int32_t n = g_workers_override.load();
    if (n <= 0)
        n = std::clamp(int32_t(std::thread::hardware_concurrency() / 2), int32_t(1), int32_t(4));
    g_workers = n;
    for (int32_t i = 0; i < n; ++i) {
        try {
            std::thread(worker, i).detach();
        } catch (const std::exception& e) {
            logger::warn(std::string("Library worker not started: ") + e.what());
        }
    }
}

void request(const std::vector<std::string>& paths, size_t first, int32_t batch) {
    if (!g)
        return;
    {
        std::lock_guard<std::mutex> lk(g->lock);
        g->queue.clear();
        std::set<std::string> listed(paths.begin(), paths.end());
        for (auto& [path, flag] : g->in_progress)
            if (!listed.count(path))
                flag->store(true);
        size_t start = std::min(first, paths.size());
        g->pending.assign(paths.begin() + ptrdiff_t(start), paths.end());
        g->pending.insert(g->pending.end(), paths.begin(), paths.begin() + ptrdiff_t(start));
        g->next = 0;
        g->batch = batch > 0 ? batch : 1;
        ++g_changes;
        g->wake.notify_all();
        g_run_ended->notify_all();
    }
    budget_poke(); // a cancelled file may be waiting for memory
}

Info get(const std::string& path) {
    Info info;
    if (!g)
        return info;
    std::lock_guard<std::mutex> lk(g->lock);
    auto it = g->cache.find(path);
    if (it != g->cache.end()) {
        info.found = true;
        info.duration = it->second.duration;
        info.bpm = it->second.bpm;
    } else {
        info.found = g->unreadable.count(path) > 0;
    }
    return info;
}

int32_t version() {
    return g ? g->version.load() : 0;
}

void shutdown() {
    if (!g)
        return;
    std::unique_lock<std::mutex> lk(g->lock);
    if (!g->dirty)
        return;
    Snapshot snap = snapshot_locked(*g);
    lk.unlock();
    write_cache(snap);
}

} // namespace library
