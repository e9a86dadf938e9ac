// Loading into a deck: the one operation every way of loading ends in (a
// pane's row, a dragged row, the restored session, the command line, a drop
// on the window), and the per-track loop pads kept in Settings::padsets.
// Main thread only; the decoding runs on the engine's loader thread.
#include "ui/ui_internal.h"

#include "crash/crash_handler.h"
#include "engine/engine.h"
#include "foundation/settings.h"
#include "tracks/browser.h"
#include "tracks/track.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace ui {

namespace {

// Most per-track pad records kept; one is dropped before another is added.
constexpr size_t kMaxPadsets = 5000;

bool is_symlink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string join_parts(const std::vector<std::string>& parts) {
    if (parts.empty())
        return "/";
    std::string out;
    for (const std::string& p : parts)
        out += "/" + p;
    return out;
}

} // namespace

// [SECTION] Paths from outside
std::string abs_path(const std::string& path) {
    if (path.empty())
        return path;
    std::string full = path;
    if (path[0] != '/') {
        std::string cwd(4096, '\0');
        if (!getcwd(cwd.data(), cwd.size()))
            return path;
        cwd.resize(cwd.find('\0'));
        full = cwd + "/" + path;
    }
    // "." and empty parts go; a ".." goes with the part before it unless
    // that part is a symbolic link (the system would follow the link first).
    std::vector<std::string> parts;
    bool literal = false; // a ".." was kept: nothing before it can go any more
    size_t i = 0;
    while (i <= full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos)
            j = full.size();
        std::string part = full.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == ".." && !literal) {
            if (parts.empty())
                continue; // "/.." is "/"
            if (!is_symlink(join_parts(parts))) {
                parts.pop_back();
                continue;
            }
            literal = true;
        }
        parts.push_back(std::move(part));
    }
    return join_parts(parts);
}

// [SECTION] Loading
void load_into(int deck, const std::string& path) {
    if (deck != 0 && deck != 1)
        return;
    g_le[deck].on = false;
    g_sel_out[deck] = -1;
    g_sel_in[deck] = -1;
    g_edit_pad[deck] = -1;

    engine::load(deck, path);
    if (S) {
        auto it = S->octaves.find(path);
        if (it != S->octaves.end()) {
            const int n = std::clamp(it->second, -2, 2);
            for (int k = 0; k < n; ++k)
                engine::bpm_double(deck);
            for (int k = 0; k > n; --k)
                engine::bpm_half(deck);
        }
    }
    // The report may be mailed: a name with a line feed must not forge lines.
    crash_handler::record_state("deck" + std::to_string(deck),
                                {"loaded " + track::log_escape(path)});

    if (S) {
        if (deck == 0) {
            S->track_a = path;
            S->cue_a = 0;
            S->pos_a = 0;
        } else {
            S->track_b = path;
            S->cue_b = 0;
            S->pos_b = 0;
        }
    }
    g_pending_pos[deck] = -1;
    if (S)
        settings::save_async(*S);
    g_dirty = true;
}

void load_deck(int deck, const std::string& path) {
    const int d = deck & 1;
    const std::string p = abs_path(path);
    if (browser::is_dir(p))
        br_open(d, p, "");
    else
        load_into(d, p);
}

void open_path(const std::string& path) {
    const int d = (g_mx >= 0 && g_mx > 0.5f * W) ? 1 : 0;
    const std::string p = abs_path(path);
    if (browser::is_dir(p))
        br_open(d, p, "");
    else
        load_into(d, p);
}

// [SECTION] Loop pads
Settings::Pads* pads_of(int deck, bool create) {
    if (!S)
        return nullptr;
    const std::shared_ptr<Track> t = engine::track(deck);
    if (!t)
        return nullptr;
    auto it = S->padsets.find(t->path);
    if (it != S->padsets.end())
        return &it->second;
    if (!create)
        return nullptr;
    if (S->padsets.size() >= kMaxPadsets) {
        const std::shared_ptr<Track> a = engine::track(0), b = engine::track(1);
        for (auto e = S->padsets.begin(); e != S->padsets.end(); ++e) {
            if (e->first == t->path || (a && e->first == a->path) || (b && e->first == b->path))
                continue;
            S->padsets.erase(e);
            break;
        }
    }
    return &S->padsets.emplace(t->path, Settings::Pads{}).first->second;
}

bool pad_active(int deck, const Settings::Pad& pad) {
    return pad.end > pad.start && engine::region_active(deck) &&
           std::fabs(engine::region_start(deck) - pad.start) <= 1e-6 &&
           std::fabs(engine::region_end(deck) - pad.end) <= 1e-6;
}

} // namespace ui
