// Painters of the top bar, the two channel strips and the mixer section of
// the base layer, with the value texts their knobs show while hot, and the
// window title, with the cleaning of file and track names that the title
// shares with the decks, the browser panes and the device names. Meters are
// drawn by the live view into the wells painted here. Main thread only, with
// a drawing target set (window_title and shown_name need none).
#include "ui/ui_internal.h"

#include "engine/engine.h"
#include "foundation/settings.h"
#include "tracks/track.h"
#include "ui/data/icon_data.h"
#include "ui/i18n.h"
#include "ui/theme.h"

#include <glib.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace ui {

namespace {

constexpr uint32_t kAmber = theme::kSignalAmber;
constexpr uint32_t kGreen = theme::kSignalGreen;
constexpr uint32_t kRed = theme::kSignalRed;
constexpr uint32_t kInk = 0xFF15181E; // glyphs on lit amber

// The format is passed straight to snprintf, so it must consume exactly one double. Text beyond 63
// characters is cut to fit the buffer.
std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// Control and deck must match within the same pair, so hovering one deck's knob leaves its twin on
// the other deck cold. A drag counts by itself, which keeps the value text up while the hot
// control is a different one.
bool strip_hot(Ctl c, int d) {
    return (g_hot_ctl == c && g_hot_deck == d) || (g_drag_ctl == c && g_drag_deck == d);
}

bool mixer_hot(Ctl c) {
    // The deck is ignored here because these controls exist once, not per channel.
    return g_hot_ctl == c || g_drag_ctl == c;
}

// "%+.1f" with the minus sign U+2212 for a negative value.
std::string signed_text(float v) {
    std::string s = fmt("%+.1f", v);
    // snprintf writes a one-byte ASCII hyphen; it is swapped for the multi-byte sign, so the
    // string grows and its byte length is no longer its character count.
    if (!s.empty() && s[0] == '-')
        s.replace(0, 1, "−");
    return s;
}

// [SECTION] Value texts
std::string trim_text(float v, float auto_db) {
    // Turns the knob position into a linear gain. Up to the middle it is a square law reaching 1
    // at 0.5; above, it rises evenly in decibels to +12. So 0.25 gives 0.25 (about -12 dB) and
    // 0.75 gives 10^0.3, about 2 (+6 dB). Positions outside 0..1 take the gain of the nearer end.
    float g;
    if (v < 0)
        g = 0;
    else if (v > 1)
        g = std::pow(10.0f, 0.6f);
    else if (v <= 0.5f)
        g = (2 * v) * (2 * v);
    else
        g = std::pow(10.0f, (v - 0.5f) * 2 * 12 / 20);
    std::string s = db_text(g);
    // The automatic gain is appended rather than added to the knob's own figure. The 0.1 threshold
    // is the one draw_strip uses for its badge, so both appear together.
    if (std::fabs(auto_db) >= 0.1f)
        s += fmt(" (A %+.1f)", auto_db);
    return s;
}

std::string eq_text(float v) {
    float g;
    if (v < 0)
        g = 0;
    else if (v > 1)
        g = std::pow(10.0f, 0.3f);
    else if (v <= 0.5f)
        g = (2 * v) * (2 * v) * (2 * v);
    else
        g = std::pow(10.0f, (v - 0.5f) * 2 * 6 / 20);
    return db_text(g);
}

std::string balance_text(float b) {
    // The distance from the centre is scaled so that either end reads 100: 0.25 gives 0.25 x 200,
    // shown as "L 50%". Testing the rounded number, not b, makes a position a hair off centre read
    // as balanced instead of "R 0%".
    const long c = std::lroundf(std::fabs(b - 0.5f) * 200);
    if (c == 0)
        return "L = R";
    char buf[32];
    std::snprintf(buf, sizeof buf, b < 0.5f ? "L %ld%%" : "R %ld%%", c);
    return buf;
}

// The knob has a neutral zone from 0.47 to 0.53, shown as a dash. Each side sweeps its cutoff
// exponentially, so equal turns give equal frequency ratios.
std::string filter_text(float v) {
    const char* kind;
    float f;
    if (v < 0.47f) {
        kind = "LP";
        // Falls from 20 kHz at the edge of the neutral zone to 20000 x 0.0045 = 90 Hz at 0.
        // Halfway, at 0.235, the factor is the square root of 0.0045, giving about 1342 Hz, shown
        // as "LP 1.3 kHz".
        f = 20000.0f * std::pow(0.0045f, (0.47f - v) / 0.47f);
    } else if (v > 0.53f) {
        kind = "HP";
        // Rises from 25 Hz at 0.53 to 25 x 360 = 9 kHz at 1; the divisor 0.47 is the width of this
        // side, so the exponent ends at exactly 1.
        f = 25.0f * std::pow(360.0f, (v - 0.53f) / 0.47f);
    } else {
        return "—";
    }
    char buf[48];
    if (f >= 1000)
        std::snprintf(buf, sizeof buf, "%s %.1f kHz", kind, static_cast<double>(f / 1000));
    else
        std::snprintf(buf, sizeof buf, "%s %.0f Hz", kind, static_cast<double>(f));
    return buf;
}

} // namespace

// [SECTION] Top bar
void draw_top() {
    gfx::fill_rect_vgrad(L.top, theme::mix(slot(theme::PanelTop), 0xFFFFFFFF, 0.03f),
                         slot(theme::PanelBottom));
    gfx::line(0, 45.5f, W, 45.5f, slot(theme::Border), 1);
    // The width is passed as the height too, so the logo comes out square whatever height the
    // layout gives it.
    gfx::image_png(icon_data::kPng, icon_data::kPngSize, {L.logo.x, L.logo.y, L.logo.w, L.logo.w});

    // The device that really plays: after the chosen one is lost the default
    // stands in, and the engine then reports no name. Device names come from
    // the devices themselves, so they are cleaned as file names are.
    const std::string dev = engine::main_open() ? engine::main_device() : std::string();
    const std::string main_label = std::string(i18n::T("top.main")) + ": " +
                                   (dev.empty() ? i18n::T("dev.default") : shown_name(dev));
    button(L.main_btn, main_label, Ico::Speaker, false, 0, 12, false);

    // Without settings the mode counts as 0, off. A mode outside 0 to 3 leaves this empty, and the
    // button then shows just its heading and colon.
    std::string phones;
    const int mode = S ? S->cue_mode : 0;
    if (mode == 0)
        phones = i18n::T("cue.off");
    else if (mode == 1)
        phones = (S && !S->cue_dev.empty()) ? shown_name(S->cue_dev) : i18n::T("dev.default");
    else if (mode == 2)
        phones = i18n::T("cue.split");
    else if (mode == 3)
        phones = i18n::T("cue.ch34");
    button(L.phones_btn, std::string(i18n::T("top.phones")) + ": " + phones, Ico::Phones, false, 0,
           12, false);

    button(L.lang_btn, "", Ico::Globe, false, 0, 12, false);
    button(L.settings_btn, "", Ico::Gear, false, 0, 12, false);
    button(L.about_btn, "", Ico::Info, false, 0, 12, false);
}

// [SECTION] Channel strips
void draw_strip(int d) {
    // The deck number indexes two-element layout and colour tables below, so other values must
    // stop here.
    if (d != 0 && d != 1)
        return;
    // The channel is held in a local for the whole strip, so each knob's position and its value
    // text come from the same reading.
    const engine::Channel ch = engine::channel(d);
    const uint32_t col = kDeckCol[d];
    const StripLayout& s = L.strip[d];
    const float ag = engine::auto_gain_db(d);

    const bool trim_hot = strip_hot(Ctl::Trim, d);
    knob(s.trim, ch.trim, true, col, trim_hot ? trim_text(ch.trim, ag) : i18n::T("mix.trim"),
         trim_hot);
    // The badge is 36 wide, centred over the trim knob, and ends 2 units above it. Red marks a
    // cut, green a boost; below 0.1 dB nothing is drawn.
    if (std::fabs(ag) >= 0.1f) {
        const uint32_t bc = ag < 0 ? kRed : kGreen;
        const gfx::Rect b{s.trim.x + (s.trim.w - 36) / 2, s.trim.y - 19, 36, 17};
        gfx::fill_round_rect(b, 4, alpha_x(bc, 0.18f));
        gfx::text(b, signed_text(ag), 10.5f, bc, gfx::Align::Center, true, true);
    }

    // Ties each band's place, value, control id and label key together, so that one loop paints
    // all three. The pointers refer to the layout and are used within this call.
    struct Eq {
        const gfx::Rect* r;
        float v;
        Ctl c;
        const char* key;
    };
    const Eq eqs[3] = {{&s.high, ch.high, Ctl::High, "mix.high"},
                       {&s.mid, ch.mid, Ctl::Mid, "mix.mid"},
                       {&s.low, ch.low, Ctl::Low, "mix.low"}};
    for (const Eq& e : eqs) {
        const bool hot = strip_hot(e.c, d);
        knob(*e.r, e.v, true, col, hot ? eq_text(e.v) : i18n::T(e.key), hot);
    }

    const bool bal_hot = strip_hot(Ctl::Balance, d);
    knob(s.balance, ch.balance, true, col,
         bal_hot ? balance_text(ch.balance) : i18n::T("mix.balance"), bal_hot);
    const bool flt_hot = strip_hot(Ctl::Filter, d);
    knob(s.filter, ch.filter, true, col, flt_hot ? filter_text(ch.filter) : i18n::T("mix.filter"),
         flt_hot);

    button(s.cue, i18n::T("mix.cue"), Ico::Phones, ch.cue, kAmber, 10.5f,
           strip_hot(Ctl::StripCue, d));
    // The fader takes the inverted volume: full volume, 1, is passed as 0, and silence as 1.
    vfader(s.fader, 1 - ch.volume, col, false, true, strip_hot(Ctl::Fader, d), true, d == 1);

    const gfx::Rect& m = s.meter;
    // The well reaches one unit beyond the meter rectangle on every side, leaving a dark rim
    // around the bars that deck_view places in the same rectangle.
    gfx::fill_round_rect({m.x - 1, m.y - 1, m.w + 2, m.h + 2}, 2, 0xFF050608);
    gfx::text({s.fader.x - 20, s.fader.y + s.fader.h + 2, s.fader.w + 40, 14}, d == 0 ? "A" : "B",
              12, col, gfx::Align::Center, true, true);
}

// [SECTION] Mixer
namespace {

void draw_crossfader(const gfx::Rect& panel_r) {
    const gfx::Rect& xf = L.xfader;
    gfx::text({panel_r.x, xf.y - 17, panel_r.w, 14}, i18n::T("mix.crossfader"), 10.5f,
              slot(theme::TextDim), gfx::Align::Center, true, true);
    const gfx::Rect groove{xf.x, xf.y + xf.h / 2 - 4, xf.w, 8};
    gfx::fill_round_rect(groove, 4, slot(theme::Well));
    gfx::stroke_round_rect(groove, 4, slot(theme::WellBorder), 1);
    // Eleven ticks divide the width into tenths; the sixth, at the centre, is 8 units long instead
    // of 5.
    for (int i = 0; i <= 10; ++i) {
        const float x = xf.x + static_cast<float>(i) * xf.w / 10;
        gfx::line(x, xf.y - 2, x, i == 5 ? xf.y + 6 : xf.y + 3, slot(theme::Sheen), 1);
    }
    gfx::text({xf.x - 40, xf.y, 34, xf.h}, "A", 14, kDeckCol[0], gfx::Align::Right, true, true);
    gfx::text({xf.x + xf.w + 6, xf.y, 34, xf.h}, "B", 14, kDeckCol[1], gfx::Align::Left, true,
              true);
    // Travel is the width less the cap's own 30, so the cap stays within the groove's ends. With a
    // width of 230, position 0.5 puts its left edge at 100 and its middle at 115, right on the
    // centre tick.
    const gfx::Rect cap{xf.x + (xf.w - 30) * engine::crossfader(), xf.y, 30, xf.h};
    gfx::fill_round_rect_vgrad(cap, 4, slot(theme::CapTop), slot(theme::CapBottom));
    gfx::stroke_round_rect(cap, 4, slot(theme::CapBorder), 1);
    gfx::line(cap.x + 15, cap.y + 3, cap.x + 15, cap.y + cap.h - 3, 0xFF15181E, 2);
}

void draw_split_ears(bool on) {
    const gfx::Rect& r = L.split_ears;
    // The button gets neither text nor icon; the headphones are drawn over it by hand, because
    // their cups need separate colours. Every measure scales with I, so the glyph follows the
    // button's height.
    button(r, "", Ico::None, on, kAmber, 10.5f, g_hot_ctl == Ctl::SplitEars);
    const float I = 0.95f * r.h;
    const float cx = r.x + r.w / 2, cy = r.y + r.h / 2 - 1;
    const uint32_t g = on ? kInk : slot(theme::Text);
    gfx::stroke_arc(cx, cy + 0.05f * I, 0.36f * I, 270, 450, g, 0.09f * I);
    const gfx::Rect cups[2] = {{cx - 0.48f * I, cy, 0.22f * I, 0.38f * I},
                               {cx + 0.26f * I, cy, 0.22f * I, 0.38f * I}};
    // Anything but 1 is taken as ear 0, so the value can index the colours and be compared with
    // the cup number.
    const int main_ear = engine::main_ear() == 1 ? 1 : 0;
    for (int i = 0; i < 2; ++i) {
        if (!on) {
            gfx::fill_round_rect(cups[i], 0.05f * I, g);
            continue;
        }
        // While split, the cup of the main ear takes the deck colour of the same index and the
        // other is amber. The dark outline keeps the amber cup visible on the amber-lit button.
        gfx::fill_round_rect(cups[i], 0.05f * I, i == main_ear ? kDeckCol[main_ear] : kAmber);
        gfx::stroke_round_rect(cups[i], 0.05f * I, kInk, 1);
    }
}

void draw_split_mix(bool on) {
    const gfx::Rect& R = L.split_mix;
    // When split is off, the parts are faded to 0.4 of their opacity, so the slider still shows
    // its position but looks inactive.
    const float a = on ? 1.0f : 0.4f;
    gfx::fill_round_rect({R.x + 6, R.y + R.h / 2 - 2, R.w - 12, 4}, 2,
                         alpha_x(slot(theme::Well), a));
    const float mx = R.x + R.w / 2, my = R.y + R.h / 2;
    gfx::line(mx, my - 6, mx, my + 6, alpha_x(slot(theme::Sheen), a), 1);
    gfx::text({R.x - 2, R.y - 12, 30, 12}, "MAIN", 8, alpha_x(slot(theme::TextDim), a),
              gfx::Align::Left, true, true);
    gfx::text({R.x + R.w - 28, R.y - 12, 30, 12}, "CUE", 8, alpha_x(kAmber, a), gfx::Align::Right,
              true, true);
    const float v = S ? S->split_mix : 0.5f;
    const gfx::Rect cap{R.x + (R.w - 12) * v, R.y + 2, 12, R.h - 4};
    gfx::fill_round_rect_vgrad(cap, 3, alpha_x(slot(theme::CapTop), a),
                               alpha_x(slot(theme::CapBottom), a));
    gfx::stroke_round_rect(cap, 3, alpha_x(slot(theme::CapBorder), a), 1);
    gfx::line(cap.x + 6, cap.y + 2, cap.x + 6, cap.y + cap.h - 2,
              on ? kAmber : alpha_x(slot(theme::TextDim), a), 1.5f);
}

} // namespace

// Paints back to front: the panel must come first, since it would cover whatever was drawn before
// it. The strips, wells, knobs and crossfader then go on top.
void draw_mixer() {
    const gfx::Rect& pr = L.mixer;
    panel(pr);
    gfx::text({pr.x, pr.y + 4, pr.w, 20}, i18n::T("mix.title"), 10.5f, slot(theme::TextDim),
              gfx::Align::Center, true, true);
    draw_strip(0);
    draw_strip(1);

    const float master = S ? S->master : 0.8f;
    const bool master_hot = mixer_hot(Ctl::Master);
    // The read-out is a square law with unity at 0.8, not at the end of the knob: 0.4 gives 0.25
    // (about -12 dB) and 1 gives 1.5625 (about +3.9 dB). The headphone knob below uses the same
    // law.
    knob(L.master, master, false, theme::dark() ? 0xFFE9EEF3 : 0xFF4A5462,
         master_hot ? db_text((master / 0.8f) * (master / 0.8f)) : i18n::T("mix.master"),
         master_hot);

    const gfx::Rect& mm = L.master_meter;
    gfx::fill_round_rect({mm.x - 2, mm.y - 2, mm.w + 4, mm.h + 4}, 3, 0xFF050608);

    const float phones = S ? S->phones : 0.7f;
    const bool phones_hot = mixer_hot(Ctl::Phones);
    knob(L.phones, phones, false, kAmber,
         phones_hot ? db_text((phones / 0.8f) * (phones / 0.8f)) : i18n::T("mix.phones"),
         phones_hot);

    const bool split = S && S->split_ears;
    const float cm = S ? S->cue_mix : 0.0f;
    const bool cm_hot = mixer_hot(Ctl::CueMix);
    std::string cm_label = i18n::T("mix.cuemix");
    // While hot, the label becomes the blend: 0.25 reads "CUE 75% / MAIN 25%". In split mode a
    // fixed text replaces the percentages.
    if (cm_hot) {
        if (split) {
            cm_label = i18n::T("mix.cuemix_split");
        } else {
            char buf[64];
            std::snprintf(buf, sizeof buf, "CUE %ld%% / MAIN %ld%%", std::lroundf((1 - cm) * 100),
                          std::lroundf(100 * cm));
            cm_label = buf;
        }
    }
    knob(L.cue_mix, cm, false, kAmber, cm_label, cm_hot);
    // A translucent wash in the panel's colour dims the finished knob in split mode. It has to
    // follow the knob call, or the knob would be painted over it at full strength.
    if (split) {
        const gfx::Rect& c = L.cue_mix;
        gfx::fill_rect({c.x - 4, c.y - 2, c.w + 8, c.h + 2},
                       alpha_x(slot(theme::PanelBottom), 0.6f));
    }

    button(L.auto_gain, i18n::T("mix.autogain"), Ico::None, S && S->auto_gain, kGreen, 10.5f,
           mixer_hot(Ctl::AutoGain));

    static const int kMarks[7] = {0, -3, -6, -12, -24, -36, -48};
    for (int mark : kMarks) {
        // The scale is linear in decibels, 0 at the top and -48 at the bottom, so -12 lies a
        // quarter of the way down. Changing the 48 means changing the last mark with it, or the
        // marks no longer span the well.
        const float y = mm.y + (static_cast<float>(-mark) / 48) * mm.h;
        gfx::line(mm.x - 6, y, mm.x - 2, y, slot(theme::Tick), 1);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%d", mark);
        gfx::text({mm.x - 34, y - 7, 26, 14}, buf, 9, slot(theme::TextDim), gfx::Align::Right,
                  false, true);
    }

    draw_crossfader(pr);
    button(L.curve, i18n::T((S && S->xcurve != 0) ? "mix.curve_cut" : "mix.curve_mix"), Ico::None,
           false, 0, 10.5f, false);
    // Both painters get the same flag, so the ear button and its slider light and fade together.
    draw_split_ears(split);
    draw_split_mix(split);
}

// [SECTION] Names as shown
// File names are bytes: Pango warns about invalid UTF-8, and the window
// title reaches window lists and terminals that would obey escape sequences.
std::string shown_name(std::string_view name) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD
    // An empty view may hold a null pointer, which must not reach the GLib call.
    if (name.empty())
        return {};
    // Every byte that is not part of a valid sequence becomes U+FFFD.
    gchar* valid = g_utf8_make_valid(name.data(), static_cast<gssize>(name.size()));
    // This view points into GLib's buffer, so the buffer may be freed only after the loop.
    const std::string_view v = valid ? valid : "";
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        // Without the cast, bytes from 0x80 up could be negative where char is signed, and would
        // pass the c < 0x20 test as control characters.
        const auto c = static_cast<unsigned char>(v[i]);
        // U+0080..U+009F are the C1 controls (CSI among them).
        const bool c1 =
            c == 0xC2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) < 0xA0;
        if (c == '\n' || c == '\r') {
            out += "↵";
        } else if (c == '\t') {
            out += ' ';
        } else if (c < 0x20 || c == 0x7F || c1) {
            out += kReplacement;
            // A C1 control takes two bytes, so its second byte is skipped as well: C2 9B becomes a
            // single U+FFFD. Left in, that byte would be a stray continuation and make the result
            // invalid UTF-8 again. For one-byte controls c1 is false and adds nothing.
            i += c1;
        } else {
            // Bytes of longer characters pass through here one at a time, unchanged, and so stay
            // in sequence.
            out += static_cast<char>(c);
        }
    }
    g_free(valid);
    return out;
}

// [SECTION] Window title
std::string window_title() {
    std::string t = "Korvelin";
    // Each playing deck's title is put in front of the text so far, so with both playing deck 1
    // comes first, then deck 0, then the program name.
    for (int d = 0; d < 2; ++d) {
        if (!engine::playing(d))
            continue;
        // Holding the shared pointer keeps the track alive while its title is read, even if the
        // deck is given another one meanwhile.
        const std::shared_ptr<Track> tr = engine::track(d);
        if (tr)
            t = shown_name(tr->title) + " — " + t;
    }
    return t;
}

} // namespace ui
