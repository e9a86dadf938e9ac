// Painting of a deck's browser pane into the base layer: panel and focus
// ring, folder buttons, the shortened path, the column header with its sort
// mark, the rows in view, the line about files left out, the empty and error
// states and the scroll bar. It reads the pane and changes nothing.
// Main thread only, with a drawing target set.
#include "ui/ui_internal.h"

#include "engine/engine.h"
#include "foundation/paths.h"
#include "foundation/settings.h"
#include "tracks/library.h"
#include "tracks/track.h"
#include "ui/i18n.h"
#include "ui/theme.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace ui {

namespace {

// Paints a pane from top to bottom: frame, folder buttons, path, column header, then the list
// inside a clip, and the scroll bar outside it. Header and rows take their column positions from
// br_cols, so labels and cells line up. The scroll value counts rows and may be fractional; the
// rows, the line about files left out and the thumb each turn it into pixels themselves. Cell
// texts and ratings are looked up again on each paint, so new analysis results appear at the next
// repaint without being stored in the pane.
constexpr uint32_t kAmber = theme::kSignalAmber;
constexpr uint32_t kRed = theme::kSignalRed;
constexpr float kPi = 3.14159265358979f;

// Ten points, 36 degrees apart from straight up, alternate between the outer and inner radius. The
// outer radius keeps a star within the 13-pixel step used in draw_rows.
void star(float cx, float cy, uint32_t colour) {
    float xy[20];
    for (int k = 0; k < 10; ++k) {
        const float r = (k % 2 == 0) ? 5.85f : 2.34f;
        const float a = (-90.0f + 36.0f * static_cast<float>(k)) * kPi / 180.0f;
        xy[2 * k] = cx + r * std::cos(a);
        xy[2 * k + 1] = cy + r * std::sin(a);
    }
    gfx::fill_polygon(xy, 10, colour);
}

// The sort column's triangle at x = v about cy.
void sort_mark(float v, float cy, bool desc, uint32_t colour) {
    if (desc)
        gfx::fill_triangle(v - 3, cy - 2, v + 3, cy - 2, v, cy + 3, colour);
    else
        gfx::fill_triangle(v - 3, cy + 2, v + 3, cy + 2, v, cy - 3, colour);
}

void draw_header(int d, const gfx::Rect& hr) {
    const bool dark = theme::dark();
    gfx::fill_rect(hr, dark ? 0xFF12161D : 0xFFEEF1F5);
    const BrCols c = br_cols(hr.x, hr.w);
    struct Cell {
        gfx::Rect r;
        const char* key;
        gfx::Align align;
    };
    // The array index is the sort column number, as in br_sort. The name cell ends 6 pixels before
    // the length column: with hr.x = 0 and c.lenx = 227 it runs from 28 to 221.
    const Cell cells[4] = {
        {{hr.x + 28, hr.y, c.lenx - hr.x - 34, hr.h}, "br.col_name", gfx::Align::Left},
        {{c.lenx, hr.y, 44, hr.h}, "br.col_len", gfx::Align::Right},
        {{c.bpmx, hr.y, 46, hr.h}, "br.col_bpm", gfx::Align::Right},
        {{c.starsx, hr.y, 65, hr.h}, "br.col_stars", gfx::Align::Center},
    };
    const int sort = S ? S->sort[d] : 0;
    const bool desc = S ? S->sort_desc[d] : false;
    const uint32_t col = kDeckCol[d];
    for (int i = 0; i < 4; ++i) {
        gfx::Rect r = cells[i].r;
        const std::string label = i18n::T(cells[i].key);
        if (i != sort) {
            gfx::text(r, label, 10.5f, slot(theme::TextDim), cells[i].align, false, true);
            continue;
        }
        // Frees 10 pixels at the right for the mark, which spans 1 to 7 pixels past the shortened
        // cell.
        if (cells[i].align == gfx::Align::Right)
            r.w -= 10;
        gfx::text(r, label, 10.5f, col, cells[i].align, true, true);
        const float tw = std::min(gfx::text_width(label, 10.5f, true), r.w);
        const float cy = hr.y + hr.h / 2;
        // Centred text ends at half the sum of both widths: a 25-pixel label in a 65-pixel cell
        // ends at 45, and the mark stands at 49.
        float v;
        if (cells[i].align == gfx::Align::Left)
            v = r.x + tw + 6;
        else if (cells[i].align == gfx::Align::Center)
            v = r.x + (tw + r.w) / 2 + 4;
        else
            v = r.x + r.w + 4;
        sort_mark(v, cy, desc, col);
    }
}

void draw_rows(int d, const BrowserPane& p, const gfx::Rect& list) {
    const bool dark = theme::dark();
    const uint32_t col = kDeckCol[d];
    const std::shared_ptr<Track> t = engine::track(d);
    const std::string loaded = t ? t->path : std::string();
    const BrCols c = br_cols(list.x, list.w);
    const long long n = static_cast<long long>(p.entries.size());
    const float scroll = std::isfinite(p.scroll) ? p.scroll : 0.0f;
    // The test keeps an oversized scroll out of the cast; first is then n and no row is drawn.
    const long long first = scroll < static_cast<float>(n) ? static_cast<long long>(scroll) : n;
    // The extra row covers the part rows at both edges: a scroll of 2.5 in a list 10.6 rows high
    // ends at 13.1, so row 13 is needed, and 2 + 10 + 1 gives it.
    const long long last = first + static_cast<long long>(list.h / kRowH) + 1;
    for (long long j = std::max(first, 0LL); j <= last && j < n; ++j) {
        const browser::Entry& e = p.entries[static_cast<size_t>(j)];
        const float y = list.y + (static_cast<float>(j) - scroll) * kRowH;
        const gfx::Rect row{list.x, y, list.w, kRowH};
        // The selection replaces the stripe instead of adding to it. Stripes follow the row
        // number, so they travel with the rows while scrolling.
        if (j == p.sel) {
            if (g_focus_br == d)
                gfx::fill_rect(row, dark ? 0x26FFFFFF : 0x1F000000);
            else
                gfx::fill_rect(row, dark ? 0x14FFFFFF : 0x10000000);
        } else if (j % 2 == 1) {
            gfx::fill_rect(row, dark ? 0x07FFFFFF : 0x07000000);
        }
        const bool is_loaded = !e.is_dir && !loaded.empty() && e.path == loaded;
        if (e.is_dir)
            icon(Ico::Folder, row.x + 14, y + 12, 14, 0xFFB8A27A);
        else
            icon(Ico::Note, row.x + 14, y + 12, 14, is_loaded ? col : slot(theme::TextDim));

        float name_w = row.w - 34;
        if (!e.is_dir) {
            const library::Info info = library::get(e.path);
            gfx::text({c.lenx, y, 44, kRowH}, br_len_text(e.path), 10.5f, slot(theme::TextDim),
                      gfx::Align::Right, false, true);
            const uint32_t bpm_col =
                is_loaded ? col : (info.found ? slot(theme::Text) : slot(theme::TextDim));
            gfx::text({c.bpmx, y, 46, kRowH}, br_bpm_text(e.path), 10.5f, bpm_col,
                      gfx::Align::Right, false, true);
            const int rating = br_rating(e.path);
            for (int i = 0; i < 5; ++i)
                star(c.starsx + 13.0f * static_cast<float>(i) + 6.5f, y + 12,
                     i < rating ? kAmber : alpha_x(slot(theme::TextDim), 0.25f));
            name_w = c.lenx - 6 - (row.x + 28);
        }
        const uint32_t name_col =
            is_loaded ? col : (e.is_dir ? slot(theme::TextStrong) : slot(theme::Text));
        gfx::text({row.x + 28, y, name_w, kRowH}, shown_name(e.name), 12, name_col,
                  gfx::Align::Left, is_loaded, true);
    }
}

void draw_scrollbar(const BrowserPane& p, const gfx::Rect& list, const gfx::Rect& sb) {
    gfx::fill_round_rect(sb, 4, slot(theme::Well));
    const float n = static_cast<float>(p.entries.size());
    const float v = list.h / kRowH;
    if (!(n > v))
        return;
    // The thumb takes the share of the rows in view: 10 of 100 rows on a 300-pixel bar give 30
    // pixels; 10 of 1000 would give 3 and are raised to 20.
    const float t = std::max(20.0f, v * sb.h / n);
    // With one row or less to scroll, the scroll itself serves as the fraction, which avoids
    // dividing by a tiny difference.
    float f = (n - v > 1) ? p.scroll / (n - v) : p.scroll;
    // The list may scroll half a row (and the hidden-files line) past n - v.
    f = std::isfinite(f) ? std::clamp(f, 0.0f, 1.0f) : 0.0f;
    gfx::fill_round_rect({sb.x + 1, sb.y + (sb.h - t) * f, sb.w - 2, t}, 4,
                         slot(theme::WellBorder));
}

} // namespace

// [SECTION] Path text
std::string short_path(const std::string& path, float w) {
    if (gfx::text_width(path, 12, false) <= w)
        return path;
    if (path.size() <= 4)
        return "…" + path;
    // Drop whole characters from the front until "…" and the rest fit, or
    // only four bytes are left. The width shrinks as characters go, so the
    // first start that fits is found by halving instead of one by one.
    std::vector<size_t> starts; // where each character after the first begins
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped, so a cut does not
    // split one.
    for (size_t k = 1; k < path.size(); ++k)
        if ((static_cast<unsigned char>(path[k]) & 0xC0) != 0x80)
            starts.push_back(k);
    size_t lo = 0, hi = starts.size();
    // Finds the last cut worth trying: /music/a/b has 10 bytes and the cut before /a/b leaves 4,
    // so hi is index 5.
    for (size_t i = 0; i < starts.size(); ++i)
        if (path.size() - starts[i] <= 4) {
            hi = i;
            break;
        }
    // starts[hi] is always acceptable: from there at most four bytes remain.
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (gfx::text_width("…" + path.substr(starts[mid]), 12, false) <= w)
            hi = mid;
        else
            lo = mid + 1;
    }
    // lo reaches the size only if no character begins in the last four bytes, as with malformed
    // text; the result is then the ellipsis alone.
    return "…" + path.substr(lo < starts.size() ? starts[lo] : path.size());
}

// [SECTION] Pane
void draw_pane(int d) {
    if (d != 0 && d != 1)
        return;
    const DeckLayout& dl = L.deck[d];
    const BrowserPane& p = g_br[d];
    const uint32_t col = kDeckCol[d];
    const gfx::Rect& pr = dl.pane;

    panel(pr);
    if (g_focus_br == d)
        gfx::stroke_round_rect({pr.x + 1, pr.y + 1, pr.w - 2, pr.h - 2}, 10, alpha_x(col, 0.9f), 2);

    button(dl.br_up, "", Ico::Up, false, 0, 12, false);
    button(dl.br_home, "", Ico::Home, false, 0, 12, false);
    // A button without width is left out. The empty check keeps it from lighting for a pane whose
    // folder is also empty.
    if (dl.br_demo.w > 0) {
        const std::string demo = paths::demo_dir();
        button(dl.br_demo, "", Ico::Note, !demo.empty() && p.dir == demo, col, 12, false);
    }
    button(dl.br_folder, "", Ico::Folder, false, 0, 12, false);

    const gfx::Rect& bp = dl.br_path;
    gfx::fill_round_rect(bp, 5, slot(theme::Field));
    gfx::text({bp.x + 6, bp.y, bp.w - 12, bp.h}, short_path(shown_name(p.dir), bp.w - 12), 12,
              slot(theme::Text), gfx::Align::Left, false, true);

    draw_header(d, dl.br_columns);

    const gfx::Rect& list = dl.br_list;
    // Part rows at the top and bottom would otherwise paint over their surroundings. Nothing
    // between here and pop_clip may return early.
    gfx::push_clip(list);
    gfx::fill_rect(list, theme::dark() ? 0xFF0B0E13 : 0xFFFFFFFF);
    draw_rows(d, p, list);
    if (p.ok) {
        const size_t n = p.entries.size();
        if (p.more > 0) {
            // The line takes the place of row n, right after the last entry; clamp_scroll counts
            // it as a row so that it can be scrolled into view.
            const float y = list.y + (static_cast<float>(n) - p.scroll) * kRowH;
            if (list.y + list.h > y) {
                // The count is formatted as an int, so it is capped before the cast.
                const int count = static_cast<int>(std::min<size_t>(p.more, 2000000000));
                gfx::text({list.x + 8, y, list.w - 16, kRowH}, i18n::format("br.hidden", count),
                          10.5f, kAmber, gfx::Align::Center, false, true);
            }
        }
        if (n == 0 || (n == 1 && p.entries[0].name == ".."))
            gfx::text({list.x, list.y + 36, list.w, 24}, i18n::T("br.empty"), 12,
                      slot(theme::TextDim), gfx::Align::Center, false, true);
    } else {
        gfx::text(list, i18n::T("br.unreadable"), 12, kRed, gfx::Align::Center, false, true);
    }
    gfx::pop_clip();

    draw_scrollbar(p, list, dl.br_scroll);
}

} // namespace ui
