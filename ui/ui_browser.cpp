// Browser panes: one folder's listing per deck, its sort order by column, the
// scroll limits, what a row's activation does, the cell texts of file rows,
// and the order in which the analysis library works through the listed files.
// Main thread only; the listing and the sort run in the handler that asks.
#include "ui/ui_internal.h"

#include "foundation/settings.h"
#include "tracks/browser.h"
#include "tracks/library.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace ui {

// Turns a folder path into sorted rows, a selection, a scroll position and a work list for the
// library, with one pane per deck. Opening a folder runs one chain: list, sort, find the
// selection, clamp the scroll, save the settings, request analysis. The sort comes before the
// search because it moves the rows. Row numbers go stale with a reorder, so the selection is
// carried across by path. Sorting and painting share shown_bpm, so the BPM order matches the
// tempos shown. Scroll is measured in rows, not pixels.
BrowserPane g_br[2];
int32_t g_focus_br = 0;

namespace {

bool valid_deck(int d) {
    return d == 0 || d == 1;
}

// What the sort compares for one file row, computed once per sort.
struct SortRec {
    std::string low; // name lower-cased byte by byte
    double value = 0;
    bool has = true;
    size_t row = 0; // index into the rows before the sort
};

// Folds ASCII only: bytes from 0x80 up pass unchanged, so multi-byte UTF-8 characters stay whole,
// and a name starting with one sorts after "z".
std::string lower_bytes(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x80)
            c = static_cast<char>(std::tolower(u));
    }
    return out;
}

} // namespace

// [SECTION] Cells
BrCols br_cols(float x, float w) {
    BrCols c;
    // Laid out from the right edge: with x = 0 and w = 400 the stars start at 331, the BPM at 277
    // and the length at 227. The painters repeat the widths 65, 46 and 44, so both must change
    // together.
    c.starsx = x + w - 65 - 4;
    c.bpmx = c.starsx - 46 - 8;
    c.lenx = c.bpmx - 44 - 6;
    return c;
}

double fold_bpm(double bpm) {
    // Zero, negative and non-finite values would never leave the loops.
    if (!(bpm > 0) || !std::isfinite(bpm))
        return bpm;
    const int range = S ? S->bpm_range : 1;
    // Each range spans just under one octave, so doubling or halving brings a positive tempo into
    // it: 60 becomes 120 here, and 170 becomes 85 in range 0.
    double lo = 88, hi = 175.999999;
    if (range == 0) {
        lo = 70;
        hi = 139.999999;
    } else if (range == 2) {
        lo = 100;
        hi = 199.999999;
    }
    while (bpm < lo)
        bpm *= 2;
    while (bpm >= hi)
        bpm /= 2;
    return bpm;
}

double shown_bpm(const std::string& path, double bpm) {
    if (!(bpm > 0))
        return 0;
    double v = fold_bpm(bpm);
    if (S) {
        // The stored octave step is applied after folding, so the result may leave the range: 128
        // with a step of -1 shows as 64.
        auto it = S->octaves.find(path);
        if (it != S->octaves.end())
            v = std::ldexp(v, std::clamp(it->second, -2, 2));
    }
    return v;
}

std::string br_len_text(const std::string& path) {
    const library::Info info = library::get(path);
    if (!info.found)
        return "…";
    // The added half makes the truncating cast round to the nearest second: 59.6 gives 1:00.
    // Minutes are not split into hours.
    double d = info.duration + 0.5;
    if (!(d >= 0))
        d = 0;
    const long long secs = d < 1e15 ? static_cast<long long>(d) : 999999999999999LL;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld:%02lld", secs / 60, secs % 60);
    return buf;
}

std::string br_bpm_text(const std::string& path) {
    const library::Info info = library::get(path);
    if (!info.found)
        return "…";
    const double v = shown_bpm(path, info.bpm);
    if (!(v > 0) || !std::isfinite(v))
        return "—";
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

int br_rating(const std::string& path) {
    if (!S)
        return 0;
    auto it = S->starsets.find(path);
    return it == S->starsets.end() ? 0 : it->second;
}

// [SECTION] Listing and sorting
void br_open(int deck, const std::string& dir, const std::string& select) {
    if (!valid_deck(deck) || !S)
        return;
    BrowserPane& p = g_br[deck];
    // Neither argument may refer to a string in this pane's rows, and select must not be p.dir
    // itself, which is overwritten here before select is compared.
    p.dir = dir;
    p.ok = browser::list(dir, &p.entries, static_cast<size_t>(std::max(S->max_files, 0)), &p.more);
    // Cleared before the sort, which would otherwise read the old index against the new rows.
    p.sel = -1;
    p.scroll = 0;
    br_sort(deck);
    if (!select.empty()) {
        for (size_t i = 0; i < p.entries.size(); ++i) {
            if (p.entries[i].path == select) {
                p.sel = static_cast<int32_t>(i);
                // Leaves three rows above the selection: row 10 gives a scroll of 7, row 2 gives
                // 0.
                p.scroll =
                    static_cast<float>(std::max<long long>(static_cast<long long>(i) - 3, 0));
                break;
            }
        }
    }
    // Near the end of the list the selection cannot stand three rows down.
    clamp_scroll(deck);

    const std::string sel_path = p.sel >= 0 ? p.entries[static_cast<size_t>(p.sel)].path : "";
    if (deck == 0) {
        S->dir_a = p.dir;
        S->sel_a = sel_path;
        S->scroll_a = p.scroll;
    } else {
        S->dir_b = p.dir;
        S->sel_b = sel_path;
        S->scroll_b = p.scroll;
    }
    settings::save_async(*S);
    // Runs after the clamp, so a re-request time that clamp_scroll stamped is cleared by the full
    // request made here.
    lib_request();
    g_dirty = true;
}

void br_activate(int deck, int row) {
    if (!valid_deck(deck))
        return;
    BrowserPane& p = g_br[deck];
    if (row < 0 || static_cast<size_t>(row) >= p.entries.size())
        return;
    // Copies: opening a folder replaces the rows.
    const browser::Entry e = p.entries[static_cast<size_t>(row)];
    // Going up passes the folder being left as the selection, so its row is found again in the
    // parent. The conditional yields a copy of p.dir, which br_open needs because it overwrites
    // the original.
    if (e.is_dir)
        br_open(deck, e.path, e.name == ".." ? p.dir : std::string());
    else
        load_into(deck, e.path);
}

void br_sort(int deck) {
    if (!valid_deck(deck))
        return;
    BrowserPane& p = g_br[deck];
    std::vector<browser::Entry>& rows = p.entries;
    const std::string sel_path =
        (p.sel >= 0 && static_cast<size_t>(p.sel) < rows.size()) ? rows[size_t(p.sel)].path : "";

    auto files_begin = std::stable_partition(rows.begin(), rows.end(),
                                             [](const browser::Entry& e) { return e.is_dir; });
    const size_t first_file = static_cast<size_t>(files_begin - rows.begin());

    const int col = S ? S->sort[deck] : 0;
    const bool desc = S ? S->sort_desc[deck] : false;
    std::vector<SortRec> recs;
    recs.reserve(rows.size() - first_file);
    for (size_t i = first_file; i < rows.size(); ++i) {
        SortRec r;
        r.low = lower_bytes(rows[i].name);
        r.row = i;
        if (col == 1) {
            const library::Info info = library::get(rows[i].path);
            r.value = info.duration;
            r.has = info.found;
        } else if (col == 2) {
            const library::Info info = library::get(rows[i].path);
            r.has = info.found && info.bpm > 0;
            r.value = info.bpm > 0 ? shown_bpm(rows[i].path, info.bpm) : 0;
        } else if (col == 3) {
            r.value = br_rating(rows[i].path);
        }
        // A NaN would break the comparison's ordering.
        if (!std::isfinite(r.value)) {
            r.value = 0;
            r.has = false;
        }
        recs.push_back(std::move(r));
    }

    if (col == 1 || col == 2 || col == 3) {
        std::stable_sort(recs.begin(), recs.end(), [desc](const SortRec& a, const SortRec& b) {
            // Rows without a value stay last whichever way the column runs, and equal values fall
            // back to ascending names even when descending.
            if (a.has != b.has)
                return a.has;
            if (a.value != b.value)
                return desc ? a.value > b.value : a.value < b.value;
            return a.low < b.low;
        });
    } else {
        std::stable_sort(recs.begin(), recs.end(), [desc](const SortRec& a, const SortRec& b) {
            // Descending swaps the operands instead of negating the test: a negated test would be
            // true for equal names, which std::stable_sort does not allow.
            return desc ? b.low < a.low : a.low < b.low;
        });
    }

    std::vector<browser::Entry> sorted;
    sorted.reserve(rows.size());
    for (size_t i = 0; i < first_file; ++i)
        sorted.push_back(std::move(rows[i]));
    for (const SortRec& r : recs)
        sorted.push_back(std::move(rows[r.row]));
    rows = std::move(sorted);

    p.sel = -1;
    if (!sel_path.empty()) {
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].path == sel_path) {
                p.sel = static_cast<int32_t>(i);
                break;
            }
        }
    }
}

// [SECTION] Scrolling and analysis order
void clamp_scroll(int deck) {
    if (!valid_deck(deck))
        return;
    BrowserPane& p = g_br[deck];
    const double n = static_cast<double>(p.entries.size()) + (p.more > 0 ? 1 : 0);
    const double v = L.deck[deck].br_list.h / kRowH;
    // In rows: 20 rows in a list 10 rows high may scroll to 10.5. The line about files left out
    // counts as a row.
    const double top = std::max(n - v + 0.5, 0.0);
    if (!(p.scroll >= 0)) // negative or NaN
        p.scroll = 0;
    if (p.scroll > top)
        p.scroll = static_cast<float>(top);
    const long long batch = S ? S->scan_batch : 100;
    // The request order starts at the scroll position, so a listing longer than one batch is
    // stamped for a new request.
    if (static_cast<long long>(p.entries.size()) > batch)
        g_lib_rerequest = clock::now_ms();
}

void lib_request() {
    std::vector<std::string> list;
    const int f = g_focus_br == 1 ? 1 : 0;
    const BrowserPane& fp = g_br[f];
    const size_t n = fp.entries.size();
    // With 10 files and a scroll of 6.4, rows 6 to 9 go first, then 0 to 5, then the other pane
    // from its top. A scroll at or past the end empties the first loop and lets the second cover
    // the pane.
    size_t top = 0;
    if (fp.scroll > 0)
        top = fp.scroll >= static_cast<double>(n) ? n : static_cast<size_t>(fp.scroll);
    list.reserve(n + g_br[1 - f].entries.size());
    for (size_t i = top; i < n; ++i)
        if (!fp.entries[i].is_dir)
            list.push_back(fp.entries[i].path);
    for (size_t i = 0; i < top; ++i)
        if (!fp.entries[i].is_dir)
            list.push_back(fp.entries[i].path);
    for (const browser::Entry& e : g_br[1 - f].entries)
        if (!e.is_dir)
            list.push_back(e.path);
    library::request(list, 0, S ? S->scan_batch : 100);
    g_lib_rerequest = 0;
}

} // namespace ui
