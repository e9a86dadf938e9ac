// The interface's life cycle: ui::init fills the panes and pushes the saved
// mixer into the engine, ui::restore_session reloads the previous run's decks
// (or the demo tracks on a first run), ui::persist writes everything back at
// quit. The busy callback is the only code here that other threads run.
#include "ui/ui_internal.h"

#include "engine/engine.h"
#include "foundation/paths.h"
#include "foundation/platform.h"
#include "foundation/settings.h"
#include "tracks/browser.h"
#include "tracks/library.h"
#include "ui/i18n.h"
#include "ui/theme.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace ui {

namespace {

const std::string& saved_dir(int d) {
    return d ? S->dir_b : S->dir_a;
}

bool readable(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), R_OK) == 0;
}

// True when at least one of the system's sound libraries loads (or counts as
// present); stops at the first that does.
bool sound_library_found() {
    for (int row = 0; row < 3; ++row)
        if (sys_lib_loads(row))
            return true;
    return false;
}

void open_pane(int d) {
    const std::string& saved = saved_dir(d);
    std::string dir = saved;
    if (!S->demo_seen && dir.empty())
        dir = paths::demo_dir();
    if (dir.empty() || !browser::is_dir(dir))
        dir = browser::music_dir();
    BrowserPane& p = g_br[d];
    p.dir = dir;
    p.ok = browser::list(dir, &p.entries, size_t(std::max(0, S->max_files)), &p.more);
    p.sel = -1;
    p.scroll = 0;
    br_sort(d);
    if (dir != saved)
        return;
    const std::string& sel = d ? S->sel_b : S->sel_a;
    for (size_t i = 0; i < p.entries.size(); ++i)
        if (p.entries[i].path == sel)
            p.sel = int32_t(i);
    p.scroll = std::min(float(p.entries.size()), d ? S->scroll_b : S->scroll_a);
}

} // namespace

bool busy_playing() {
    return engine::playing(0) || engine::playing(1);
}

void panes_to_settings() {
    for (int d = 0; d < 2; ++d) {
        const BrowserPane& p = g_br[d];
        (d ? S->dir_b : S->dir_a) = p.dir;
        bool has = p.sel >= 0 && size_t(p.sel) < p.entries.size();
        (d ? S->sel_b : S->sel_a) = has ? p.entries[size_t(p.sel)].path : std::string();
        (d ? S->scroll_b : S->scroll_a) = p.scroll;
    }
}

void init(Settings* s) {
    S = s;
    theme::set_dark(S->theme != "light");
    i18n::set_language(S->language);

    for (int d = 0; d < 2; ++d)
        open_pane(d);

    for (int d = 0; d < 2; ++d) {
        engine::Channel c;
        c.trim = S->trim[d];
        c.high = S->high[d];
        c.mid = S->mid[d];
        c.low = S->low[d];
        c.filter = S->filter[d];
        c.balance = S->balance[d];
        c.volume = S->volume[d];
        c.cue = S->cue[d];
        engine::set_channel(d, c);
        engine::set_tempo(d, S->tempo[d]);
    }
    // The engine lets one deck follow: with both saved on, deck B wins.
    if (S->sync[0])
        engine::set_sync(0, true);
    if (S->sync[1])
        engine::set_sync(1, true);
    engine::set_crossfader(S->xfader);

    for (int i = 0; i < 16; ++i)
        if (!S->shots[i].empty())
            engine::shot_load(i, S->shots[i]);

    library::init(&busy_playing);

    if (perm_missing() && g_ov.kind == OverlayKind::None)
        open_perm();

    bool check = std::getenv("KRVL_SYSCHECK") != nullptr;
    if (!std::getenv("SNAP") && !sound_library_found())
        check = true;
    if (check && g_ov.kind == OverlayKind::None)
        open_syscheck();

    lib_request();

    engine::set_master(S->master);
    engine::set_phones(S->phones);
    engine::set_cue_mix(S->cue_mix);
    engine::set_split_ears(S->split_ears);
    engine::set_split_mix(S->split_mix);
    engine::set_xfader_curve(S->xcurve);
    engine::set_auto_gain(S->auto_gain);
    engine::set_bpm_range_low(S->bpm_range == 0 ? 70.0 : S->bpm_range == 2 ? 100.0 : 88.0);

    g_dirty = true;
}

void restore_session() {
    if (!S->demo_seen) {
        S->demo_seen = true;
        std::string demo = paths::demo_dir();
        if (!demo.empty() && S->track_a.empty() && S->track_b.empty()) {
            for (int d = 0; d < 2; ++d) {
                std::string path = demo + "/" + paths::kDemoTracks[d];
                if (readable(path))
                    load_into(d, path);
            }
            settings::save_async(*S);
            return;
        }
    }
    for (int d = 0; d < 2; ++d) {
        std::string path = d ? S->track_b : S->track_a;
        if (!readable(path))
            continue;
        // Loading resets the cue point and position in S; keep the saved ones.
        double cue = d ? S->cue_b : S->cue_a;
        double pos = d ? S->pos_b : S->pos_a;
        load_into(d, path);
        engine::set_cue_point(d, cue);
        (d ? S->cue_b : S->cue_a) = cue;
        (d ? S->pos_b : S->pos_a) = pos;
        g_pending_pos[d] = pos;
    }
    settings::save_async(*S);
}

void persist() {
    panes_to_settings();
    for (int d = 0; d < 2; ++d) {
        if (!engine::track(d))
            continue;
        (d ? S->cue_b : S->cue_a) = engine::cue_point(d);
        if (g_pending_pos[d] < 0)
            (d ? S->pos_b : S->pos_a) = engine::position(d);
    }
    settings::save(*S);
    library::shutdown();
}

void shutdown() {}

bool request_quit() {
    platform::quit();
    return true;
}

} // namespace ui
