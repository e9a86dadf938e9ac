// DESIGN: the settings page: eight option rows in two columns, each a row of
// mutually exclusive buttons lit from the Settings record, then the language,
// system check and (in a snap) permissions buttons. A press stores the value
// at once, hands it to the engine or the browser where it acts there and
// saves in the background; there is no Apply. Main thread only.
#include "ui/ui_internal.h"

#include "engine/engine.h"
#include "foundation/settings.h"
#include "ui/i18n.h"
#include "ui/theme.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace ui {

namespace {

constexpr uint32_t kAccent = theme::kSignalDeckA;
constexpr uint32_t kRed = theme::kSignalRed;

const int zv[5] = {4, 6, 8, 12, 16};
const int wv[5] = {0, 30, 60, 90, 120};
const int kMaxFilesVals[4] = {1000, 5000, 20000, 0};
const int kBatchVals[4] = {100, 250, 500, 1000};
const char* const kRangeLabels[3] = {"70 \u2013 140", "88 \u2013 175", "100 \u2013 200"};
const double kRangeLow[3] = {70, 88, 100};

// One option row: where it sits, its title, its buttons' first id and
// count, and a label and a lit rule per button.
struct OptionRow {
    int column, row;
    const char* title;
    int first_id, count;
    std::string (*label)(int i);
    bool (*lit)(const Settings& s, int i);
};

std::string seconds(int v) {
    return std::to_string(v) + " s";
}

// clang-format off
const OptionRow kRows[8] = {
    {0, 0, "set.bpm_range", 1010, 3,
     [](int i) { return std::string(kRangeLabels[i]); },
     [](const Settings& s, int i) { return i == s.bpm_range; }},
    {0, 1, "set.curve", 1020, 2,
     [](int i) { return std::string(i18n::T(i == 0 ? "set.curve_mix" : "set.curve_cut")); },
     [](const Settings& s, int i) { return i == s.xcurve; }},
    {0, 2, "set.autogain", 1040, 2,
     [](int i) { return std::string(i18n::T(i == 0 ? "cue.off" : "set.on")); },
     [](const Settings& s, int i) { return (i == 1) == s.auto_gain; }},
    {0, 3, "set.zoom", 1070, 5,
     [](int i) { return seconds(zv[i]); },
     [](const Settings& s, int i) { return std::fabs(s.zoom_def - float(zv[i])) < 0.01f; }},
    {1, 0, "set.theme", 1060, 2,
     [](int i) { return std::string(i18n::T(i == 0 ? "set.dark" : "set.light")); },
     [](const Settings&, int i) { return (i == 0) == theme::dark(); }},
    {1, 1, "set.endwarn", 1050, 5,
     [](int i) { return wv[i] == 0 ? std::string(i18n::T("cue.off")) : seconds(wv[i]); },
     [](const Settings& s, int i) { return wv[i] == s.end_warn; }},
    {1, 2, "set.maxfiles", 1090, 4,
     [](int i) {
         return kMaxFilesVals[i] == 0 ? std::string(i18n::T("set.all"))
                                      : std::to_string(kMaxFilesVals[i]);
     },
     [](const Settings& s, int i) { return kMaxFilesVals[i] == s.max_files; }},
    {1, 3, "set.scanbatch", 1100, 4,
     [](int i) { return std::to_string(kBatchVals[i]); },
     [](const Settings& s, int i) { return kBatchVals[i] == s.scan_batch; }},
};
// clang-format on

void add_hit(const gfx::Rect& r, int32_t id) {
    g_ov.rects.push_back(r);
    g_ov.ids.push_back(id);
}

// The system check button has the on look when no sound library loads; the
// probe stops at the first that does.
bool no_sound_library() {
    for (int i = 0; i < 3; ++i)
        if (sys_lib_present(i))
            return false;
    return true;
}

// Applies option button i of the row starting at first; false for other ids.
bool apply_option(Settings& s, int first, int i) {
    switch (first) {
    case 1010:
        s.bpm_range = i;
        engine::set_bpm_range_low(kRangeLow[i]);
        return true;
    case 1020:
        s.xcurve = i;
        engine::set_xfader_curve(i);
        return true;
    case 1040:
        s.auto_gain = i == 1;
        engine::set_auto_gain(s.auto_gain);
        return true;
    case 1050:
        s.end_warn = wv[i];
        return true;
    case 1060:
        s.theme = i == 0 ? "dark" : "light";
        theme::set_dark(i == 0);
        return true;
    case 1070:
        s.zoom_def = float(zv[i]);
        return true;
    case 1090:
        s.max_files = kMaxFilesVals[i];
        // Listed again under the new limit, with nothing selected.
        for (int d = 0; d < 2; ++d)
            br_open(d, g_br[d].dir, "");
        return true;
    case 1100:
        s.scan_batch = kBatchVals[i];
        lib_request();
        return true;
    default:
        return false;
    }
}

} // namespace

void draw_settings() {
    const float w = std::min(W - 40, 980.0f);
    const float h = std::min(H - 40, 560.0f);
    const gfx::Rect p{(W - w) / 2, (H - h) / 2, w, h};
    dialog_frame(p, i18n::T("set.title"));
    const float x0 = p.x + 24;
    const float cw = w - 48;
    const float colw = (cw - 28) / 2;
    const float x1 = x0 + colw + 28;
    const uint32_t strong = theme::colors()[theme::TextStrong];
    static const Settings kDefaults;
    const Settings& s = S ? *S : kDefaults;

    for (const OptionRow& row : kRows) {
        const float x = row.column == 0 ? x0 : x1;
        const float yk = p.y + 58 + 68 * float(row.row);
        gfx::text({x, yk, colw, 20}, i18n::T(row.title), 12, strong, gfx::Align::Left, true, true);
        const float cell = colw / float(row.count);
        for (int i = 0; i < row.count; ++i) {
            const gfx::Rect r{x + float(i) * cell, yk + 24, cell - 8, 32};
            button(r, row.label(i), Ico::None, row.lit(s, i), kAccent, 12, false);
            add_hit(r, row.first_id + i);
        }
    }

    const float y4 = p.y + 58 + 4 * 68;
    gfx::text({x0, y4, cw, 20}, i18n::T("set.language"), 12, strong, gfx::Align::Left, true, true);
    std::string lang = i18n::T("lang.system");
    for (const i18n::Language& l : i18n::languages())
        if (l.code == i18n::language())
            lang = l.name;
    const gfx::Rect lb{x0, y4 + 24, colw, 32};
    button(lb, lang, Ico::Globe, false, 0, 12, false);
    add_hit(lb, 1030);

    const bool snap = in_snap();
    const float bw = snap ? (colw - 8) / 2 : colw;
    const gfx::Rect sb{x1, y4 + 24, bw, 32};
    button(sb, i18n::T("sys.open"), Ico::None, !std::getenv("SNAP") && no_sound_library(), kRed, 12,
           false);
    add_hit(sb, 1110);
    if (snap) {
        const gfx::Rect pb{x1 + bw + 8, y4 + 24, bw, 32};
        button(pb, i18n::T("perm.open"), Ico::None, perm_missing(), kRed, 12, false);
        add_hit(pb, 1080);
    }
    ov_button({p.x + w - 24 - 140, p.y + h - 54, 140, 34}, i18n::T("dlg.close"), 1000, true);
}

bool settings_click(int32_t id) {
    switch (id) {
    case 1030:
        open_overlay(OverlayKind::Language);
        return true;
    case 1080:
        open_perm();
        return true;
    case 1110:
        open_syscheck();
        return true;
    default:
        break;
    }
    for (const OptionRow& row : kRows) {
        if (id < row.first_id || id >= row.first_id + row.count)
            continue;
        if (!S)
            return true;
        apply_option(*S, row.first_id, id - row.first_id);
        settings::save_async(*S);
        g_dirty = true;
        return true;
    }
    return false;
}

} // namespace ui
