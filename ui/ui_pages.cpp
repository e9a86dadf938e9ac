// DESIGN: three overlays: the language picker (a grid of every interface
// language under the top bar's language button), the about page (logo,
// version, links to the support address and the product's pages) and the
// licences page (a scrolling list of the components of other projects, each
// with its licence and project link, and the full texts shipped beside the
// program). Their only state is in g_ov. Main thread only.
//
// Index:
//   [SECTION] Helpers
//   [SECTION] Language picker
//   [SECTION] About page
//   [SECTION] Licences page
#include "ui/ui_internal.h"

#include "crash/product_info.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/settings.h"
#include "ui/data/icon_data.h"
#include "ui/data/licenses_data.h"
#include "ui/i18n.h"
#include "ui/theme.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace ui {

// [SECTION] Helpers
namespace {

constexpr uint32_t kAccent = theme::kSignalDeckA;
constexpr uint32_t kLink = theme::kSignalDeckB;

// The two vectors run in parallel: the rect at an index belongs to the id at the same index, so
// both are pushed together. draw_overlay empties them before each paint, and overlay_hit lets the
// last match win, so a rect added later covers an earlier one.
void add_hit(const gfx::Rect& r, int32_t id) {
    g_ov.rects.push_back(r);
    g_ov.ids.push_back(id);
}

// An address as shown: without its scheme and a trailing slash.
std::string bare(const std::string& uri) {
    std::string s = uri;
    const size_t p = s.find("://");
    if (p != std::string::npos)
        s = s.substr(p + 3);
    if (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

// The folder of the running program, found through the /proc link. When the link can't be read the
// result is ".", so lookups then depend on the working directory.
std::string exe_dir() {
    char buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned length n.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string p(buf, size_t(n));
    const size_t cut = p.rfind('/');
    return cut == std::string::npos ? "." : p.substr(0, cut);
}

// stat follows symbolic links, so a link to a regular file counts, while a directory or a missing
// path does not.
bool is_file(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// [SECTION] Language picker
void draw_lang() {
    const std::vector<i18n::Language>& langs = i18n::languages();
    const int n = int(langs.size());
    // The grid has n + 1 cells, the extra one being the system language. e is how many 26-high
    // rows fit the window, at least 6. Both divisions round up: with H = 800 and n = 40, e is 25,
    // cols is 65 / 25 = 2 and rows is 42 / 2 = 21, so 41 cells fill one column of 21 and one of
    // 20.
    const int e = std::max(6, int((H - 140) / 26));
    const int cols = (n + e) / e;
    const int rows = (n + 1 + cols - 1) / cols;
    const std::string system = i18n::T("lang.system");
    // All columns share the width of the widest name. Of the 40 added, 18 go to the gap between
    // cells and the text insets; the rest is spare.
    float cw = std::max(150.0f, gfx::text_width(system, 12, false) + 40);
    for (const i18n::Language& l : langs)
        cw = std::max(cw, gfx::text_width(l.name, 12, false) + 40);
    const float w = std::min(float(cols) * cw + 24, W - 20);
    // 60 is the 44 above the first row plus 16 below the last. As e was derived from H - 140, the
    // cap at H - 60 matters only when the minimum of 6 rows is more than a low window holds.
    const float h = std::min(H - 60, float(rows) * 26 + 60);
    const gfx::Rect& b = L.lang_btn;
    // The panel's right edge lines up with the button's, then is kept 10 inside the window. The
    // outer max has the last word, so in a narrow window the left edge stays at 10.
    const float x = std::max(10.0f, std::min(W - w - 10, b.x + b.w - w));
    const float y = b.y + b.h + 4;
    const gfx::Rect p{x, y, w, h};
    // overlay_click closes the picker on a press outside this rect, so it must match what is
    // painted.
    g_ov.panel = p;

    gfx::fill_rect({0, 0, W, H}, 0x40000000);
    gfx::fill_round_rect(p, 10, theme::mix(slot(theme::PanelTop), 0xFFFFFFFF, 0.05f));
    gfx::stroke_round_rect(p, 10, slot(theme::Border), 1);
    gfx::occlude(p);
    gfx::text({x + 14, y + 8, w - 28, 26}, i18n::T("lang.title"), 14, slot(theme::TextStrong),
              gfx::Align::Left, true, true);
    const bool dark = theme::dark();
    for (int i = 0; i <= n; ++i) {
        // Cells run down a column before moving right: with 21 rows, cell 25 lands in column 1,
        // row 4.
        const gfx::Rect c{x + 12 + float(i / rows) * cw, y + 44 + float(i % rows) * 26, cw - 6, 26};
        // The conditional yields a temporary string, and binding it to the const reference keeps
        // it alive for the rest of the loop body.
        const std::string& code = i == 0 ? std::string("auto") : langs[size_t(i - 1)].code;
        const bool chosen = code == i18n::language();
        if (chosen)
            gfx::fill_round_rect(c, 5, kAccent);
        else if (i == g_ov.hot)
            gfx::fill_round_rect(c, 5, dark ? 0x1CFFFFFF : 0x14000000);
        gfx::text({c.x + 8, c.y, c.w - 12, 26}, i == 0 ? system : langs[size_t(i - 1)].name, 12,
                  chosen ? 0xFF14100A : slot(theme::Text), gfx::Align::Left, chosen, true);
        // The cell number doubles as the hit id: 0 is the system language and i stands for langs[i
        // - 1]. lang_choose undoes the same shift, so the two must change together.
        add_hit(c, i);
    }
}

void lang_choose(int32_t cell) {
    const std::vector<i18n::Language>& langs = i18n::languages();
    // A cell equal to langs.size() is valid, because cell 0 is not in the list.
    if (cell < 0 || size_t(cell) > langs.size())
        return;
    const std::string code = cell == 0 ? std::string("auto") : langs[size_t(cell - 1)].code;
    if (S)
        S->language = code;
    // The language switches even without a Settings record; then nothing is stored. Closing the
    // picker afterwards marks the frame dirty, so the texts are painted again in the new language.
    i18n::set_language(code);
    if (S)
        settings::save_async(*S);
    close_overlay();
}

// [SECTION] About page
namespace {

// Prefix and link centred together on one line; the link is registered.
void link_line(float x0, float tw, float& y, const std::string& prefix, const std::string& text,
               int32_t id) {
    // a and b are the widths of prefix and link with their gaps. With tw = 540, a = 106 and b =
    // 204, the pair starts 115 right of x0; a pair wider than tw starts at x0 itself.
    const float a = prefix.empty() ? 0 : gfx::text_width(prefix, 12, false) + 6;
    const float b = gfx::text_width(text, 12, false) + 4;
    const float e = x0 + std::max(0.0f, (tw - a - b) / 2);
    if (!prefix.empty())
        gfx::text({e, y, a, 20}, prefix, 12, slot(theme::TextDim), gfx::Align::Left, false, true);
    const bool hot = g_ov.hot == id;
    const uint32_t strong = slot(theme::TextStrong);
    gfx::text({e + a, y, b, 20}, text, 12, hot ? strong : kLink, gfx::Align::Left, false, true);
    // The top byte of the colour is its alpha; scaled to 0..1 and halved, it makes the underline
    // half as opaque as the hot text.
    const uint32_t under = hot ? theme::with_alpha(strong, float(strong >> 24) / 255.0f * 0.5f)
                               : theme::with_alpha(kLink, 0.5f);
    gfx::line(e + a, y + 17, e + a + b - 4, y + 17, under, 1);
    add_hit({e + a, y, b, 20}, id);
    y += 24;
}

} // namespace

void draw_about() {
    const float c = W - 40;
    const float pw = c < 600 ? c : 600;
    const float tw = c < 600 ? c - 60 : 540;
    const std::string tagline = i18n::T("about.tagline");
    const std::string disclaimer = i18n::T("about.disclaimer");
    const std::string packages = i18n::T("about.linux_packages");
    // The wrapped texts are measured before anything is drawn, since the frame's height and
    // centred position depend on them.
    const float ht = gfx::wrapped_height(tagline, 12, tw);
    const float hd = gfx::wrapped_height(disclaimer, 10.5f, tw);
    const float hl = gfx::wrapped_height(packages, 12, tw) + 8;
    // The fixed numbers add up to 436. The steps of y below use 358 of them, which leaves 24 under
    // the disclaimer and 54 for the Close button's row. A changed step below needs the same change
    // here.
    const float h =
        std::min(ht + 130 + 16 + 24 + 50 + 24 + 24 + hl + 14 + 24 + 30 + 22 + hd + 24 + 54, H - 40);
    const gfx::Rect p{(W - pw) / 2, (H - h) / 2, pw, h};
    dialog_frame(p, "");

    const float x0 = p.x + 30;
    gfx::image_png(icon_data::kPng, icon_data::kPngSize, {p.x + (pw - 72) / 2, p.y + 24, 72, 72});
    float y = p.y + 104;
    gfx::text({x0, y, tw, 30}, product::kName, 20, slot(theme::TextStrong), gfx::Align::Center,
              true, true);
    y += 30;
    gfx::text({x0, y, tw, 20},
              i18n::format("about.version_fmt", product::kVersion, product::kBuild), 12,
              slot(theme::TextDim), gfx::Align::Center, false, false);
    y += 26;
    y +=
        gfx::text_wrapped({x0, y, tw, ht + 4}, tagline, 12, slot(theme::Text), gfx::Align::Center) +
        14;
    gfx::text({x0, y, tw, 20}, "\u00a9 2026 The Korvelin developers", 12, slot(theme::Text),
              gfx::Align::Center, false, false);
    y += 28;

    link_line(x0, tw, y, i18n::T("about.report_bug"), product::kSupportEmail, 1001);
    link_line(x0, tw, y, "", bare(product::kWebPage), 1002);
    link_line(x0, tw, y, i18n::T("about.more_songs"), bare(product::kFreeSongs), 1007);

    // hl already includes 8 beyond the measured text, so the rect is 4 higher than the text. The
    // whole wrapped block is one link.
    const gfx::Rect pr{x0, y + 2, tw, hl - 4};
    gfx::text_wrapped(pr, packages, 12, g_ov.hot == 1003 ? slot(theme::TextStrong) : kLink,
                      gfx::Align::Center);
    add_hit(pr, 1003);
    y += hl + 10;
    gfx::line(p.x + 30, y, p.x + pw - 30, y, slot(theme::Border), 1);
    y += 12;

    const std::string label = i18n::T("about.third_party");
    const std::string show = i18n::T("lic.show");
    const float lw = gfx::text_width(label, 12, false) + 8;
    const float bw = gfx::text_width(show, 12, true) + 30;
    const float lx = x0 + std::max(0.0f, (tw - lw - bw) / 2);
    gfx::text({lx, y, lw, 30}, label, 12, slot(theme::TextDim), gfx::Align::Left, false, true);
    // ov_button registers its own hit, so no add_hit follows.
    ov_button({lx + lw, y, bw, 30}, show, 1004, false);
    y += 42;

    gfx::text({x0, y, tw, 18}, i18n::T("about.disclaimer_title"), 10.5f, slot(theme::TextStrong),
              gfx::Align::Center, true, false);
    y += 20;
    gfx::text_wrapped({x0, y, tw, hd + 4}, disclaimer, 10.5f, slot(theme::TextDim),
                      gfx::Align::Center);
    // Id 1000 is handled in overlay_click before the page's own handler is called, which is why
    // about_click has no case for it.
    ov_button({p.x + pw - 24 - 140, p.y + h - 54, 140, 34}, i18n::T("dlg.close"), 1000, true);
}

// Returns whether the id belonged to this page; a press that hit nothing arrives as -1 and gives
// false.
bool about_click(int32_t id) {
    switch (id) {
    case 1001:
        platform::open_uri(std::string("mailto:") + product::kSupportEmail);
        return true;
    case 1002:
        platform::open_uri(product::kWebPage);
        return true;
    case 1003:
        platform::open_uri(product::kLinuxDownloads);
        return true;
    case 1007:
        platform::open_uri(product::kFreeSongs);
        return true;
    case 1004:
        // g_ov holds one overlay, so the licences page replaces this one, and closing it does not
        // come back here.
        open_overlay(OverlayKind::Licenses);
        return true;
    default:
        return false;
    }
}

// [SECTION] Licences page
namespace {
constexpr int32_t kOpenTexts = 1013; // the button that opens the full texts
} // namespace

// Tries the places in order and returns the first regular file: beside the program, in the share
// folder next to the program's folder, then inside the snap. An empty result means none was found.
std::string license_file_path() {
    const std::string exe = exe_dir();
    const char* snap = std::getenv("SNAP");
    const std::string name = licenses_data::kTextFile;
    // Without SNAP the third entry is an empty string, which the loop skips; building a string
    // from the null pointer would be undefined.
    const std::string candidates[] = {
        exe + "/" + name,
        exe + "/../share/doc/korvelin/" + name,
        snap ? std::string(snap) + "/usr/share/doc/korvelin/" + name : std::string(),
    };
    for (const std::string& c : candidates)
        if (!c.empty() && is_file(c))
            return c;
    return "";
}

void draw_licenses() {
    const float w = std::min(W - 40, 820.0f);
    const float h = std::min(H - 40, 640.0f);
    const gfx::Rect p{(W - w) / 2, (H - h) / 2, w, h};
    dialog_frame(p, i18n::T("lic.title"));
    const float x = p.x + 24;
    const float tw = w - 48;
    float y = p.y + 50 +
              gfx::text_wrapped({x, p.y + 50, tw, 80}, i18n::T("lic.intro"), 12,
                                slot(theme::TextDim), gfx::Align::Left) +
              10;
    // The list scrolls between the intro, whose height depends on the wrapping, and the bottom 80,
    // kept for the full-texts note and the buttons.
    const gfx::Rect clip{x, y, tw, p.y + h - 80 - y};
    gfx::push_clip(clip);
    y = clip.y - g_ov.scroll;
    int group = -1;
    static const char* const kGroups[3] = {"lic.group0", "lic.group1", "lic.group2"};
    for (int i = 0; i < licenses_data::kCount; ++i) {
        const licenses_data::Entry& e = licenses_data::kEntries[i];
        // Rows outside the clip are not drawn at all: invisible anyway, and
        // the text-layout check would count them against the page's texts.
        auto shown = [&](float top, float height) {
            // A row that only touches the clip's edge does not count: with clip.y = 100, a row at
            // 80 of height 20 is left out.
            return clip.y < top + height && top < clip.y + clip.h;
        };
        // A heading appears whenever the group differs from the previous entry's, so entries of
        // one group must stand together in the table or their heading repeats.
        if (e.group != group) {
            if (shown(y, 26))
                gfx::text({x, y + 4, tw, 20}, i18n::T(kGroups[std::clamp(e.group, 0, 2)]), 12,
                          slot(theme::TextStrong), gfx::Align::Left, true, true);
            // y advances for undrawn headings and rows too, because the scroll range below is
            // taken from where y ends.
            y += 26;
            group = e.group;
        }
        // licenses_click turns this id back into the table index; from 2000 up it stays clear of
        // the button ids.
        const int32_t id = 2000 + i;
        if (shown(y, 20)) {
            gfx::text({x + 8, y, tw * 0.42f, 20}, e.name, 12, slot(theme::Text), gfx::Align::Left,
                      false, true);
            gfx::text({x + tw * 0.43f, y, tw * 0.22f, 20}, e.license, 10.5f, slot(theme::TextDim),
                      gfx::Align::Left, false, true);
            const gfx::Rect link{x + tw * 0.66f, y, tw * 0.34f, 20};
            gfx::text(link, bare(e.link), 10.5f, g_ov.hot == id ? slot(theme::TextStrong) : kLink,
                      gfx::Align::Left, false, true);
            add_hit(link, id);
        }
        y += 22;
    }
    gfx::pop_clip();
    // Adding the scroll back gives the content's full height wherever the list stands. Content of
    // 900 in a clip of 400 gives 508, with 8 as a margin under the last row; a list that fits
    // gives 0.
    g_ov.scroll_max = std::max(0.0f, y + g_ov.scroll - clip.y - clip.h + 8);
    // The rows above were already placed with the old scroll, so a lowered value shows from the
    // next paint.
    if (g_ov.scroll > g_ov.scroll_max)
        g_ov.scroll = g_ov.scroll_max;

    // The full texts: a button named after the file, left of Close.
    const std::string file = licenses_data::kTextFile;
    const float bw = gfx::text_width(file, 12, true) + 30;
    const float close_x = p.x + w - 24 - 140;
    const float bx = close_x - 12 - bw;
    // The note takes what is left of the file button; the max keeps its width from going negative
    // when the window is narrow or the file name long.
    gfx::text_wrapped({x, p.y + h - 74, std::max(0.0f, bx - 12 - x), 50}, i18n::T("lic.fulltext"),
                      10.5f, slot(theme::TextDim), gfx::Align::Left);
    ov_button({bx, p.y + h - 54, bw, 34}, file, kOpenTexts, false);
    ov_button({close_x, p.y + h - 54, 140, 34}, i18n::T("dlg.close"), 1000, true);
}

bool licenses_click(int32_t id) {
    if (id >= 2000 && id < 2000 + licenses_data::kCount) {
        platform::open_uri(licenses_data::kEntries[id - 2000].link);
        return true;
    }
    if (id == kOpenTexts) {
        // The file is looked for at the press, not while painting. A missing one only leaves a
        // warning in the log, and the press still counts as handled.
        const std::string path = license_file_path();
        if (path.empty())
            logger::warn(std::string("Licence texts not found beside the program: ") +
                         licenses_data::kTextFile);
        else
            platform::open_uri(file_uri(path));
        return true;
    }
    return false;
}

} // namespace ui
