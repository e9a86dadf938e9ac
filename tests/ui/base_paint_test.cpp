// The base layer painted at 1500 x 880 with the recording fixture: the texts
// of the decks, pads, one-shots, strips, mixer, top bar and panes found in the
// rectangles of the layout that hold them, with no track, a loading, an
// analysing, a failed and a ready track, in English, Arabic (right to left)
// and Japanese; the knob value texts, the device labels, the window title,
// the shortened path and the scroll bar's thumb.
#include "support/engine_fixture.h"
#include "support/ui_base_env.h"
#include "support/ui_fixture.h"

#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "tracks/track.h"
#include "ui/i18n.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/ui_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using testsupport::paint_base;
using testsupport::Shot;
using testsupport::text_in;

namespace {

// The result follows the language set at the time of the call, so set_language has to come before
// any expected text is built.
std::string tr(const char* key) {
    return i18n::T(key);
}

// Grows on both sides, so the centre stays and the size changes by twice the margin: dx 15 makes
// the rectangle 30 wider.
gfx::Rect grow(const gfx::Rect& r, float dx, float dy) {
    return {r.x - dx, r.y - dy, r.w + 2 * dx, r.h + 2 * dy};
}

// The rectangle where a knob's label goes (below the dial, wider than it).
gfx::Rect knob_label(const gfx::Rect& r) {
    return grow(r, 15, 1);
}

// Checks the shape only: a lead byte and the right number of continuation bytes. That is enough to
// catch a character cut in half, but it does not reject overlong forms or surrogates. An empty
// text is valid.
bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The leading bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so
        // three; 0xF0 >> 3 is 30, so four. A continuation byte such as 0x99 fits none of them and
        // gives 0, which is refused below.
        const size_t n = c < 0x80         ? 1
                         : (c >> 5) == 6  ? 2
                         : (c >> 4) == 14 ? 3
                         : (c >> 3) == 30 ? 4
                                          : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

// Polls up to 400 times, 10 ms apart, so it gives up after about 4 s. The argument is a plain
// function pointer, so a lambda passed here cannot capture anything.
bool devices_wait(bool (*pred)()) {
    for (int i = 0; i < 400; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Library entries, track paths, pad sets and star ratings are all keyed by full paths built from
// this folder, which is what makes them find each other.
const std::string kDir = "/music/Sets";

// The order matters: put() uses the value as an index into its table of track states.
enum class St { None, Loading, Analysing, Failed, Ready };

class BasePaint : public ui_base_env::UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        // The numbers are length in seconds and tempo: 200 s shows as 3:20, and 64 BPM is folded
        // to 128.0. new.flac is left out on purpose and stands for a file without analysis.
        ui_base_env::start_library(
            {{kDir + "/groove.wav", 200, 120}, {kDir + "/other.mp3", 61, 64}});
        // Engine, language and panes are global, so each test puts them into a known state first
        // and TearDown resets the engine and the language again.
        engine_fx::reset_engine();
        i18n::set_language("en");
        theme::set_dark(true);
        fill_pane(0);
        fill_pane(1);
    }
    void TearDown() override {
        engine_fx::reset_engine();
        i18n::set_language("en");
        UiTest::TearDown();
    }

    static void fill_pane(int d) {
        ui::BrowserPane& p = ui::g_br[d];
        // Assigning a new pane also clears the scroll position and the count of files left out,
        // which other tests change.
        p = ui::BrowserPane{};
        p.dir = kDir;
        p.ok = true;
        // The rows are set by hand in display order, and tests rely on it: other.mp3 has to stay
        // at index 3 for the star check.
        p.entries = {{"..", "/music", true},
                     {"Crates", kDir + "/Crates", true},
                     {"groove.wav", kDir + "/groove.wav", false},
                     {"other.mp3", kDir + "/other.mp3", false},
                     {"new.flac", kDir + "/new.flac", false}};
    }

    static std::shared_ptr<Track> put(int d, St st, const std::string& name = "groove",
                                      double bpm = 120) {
        if (st == St::None) {
            engine::eject(d);
            return nullptr;
        }
        // The track holds its samples in every state, so the scenes differ only in the published
        // state and not in the audio.
        auto t = engine_fx::click_track(48000, 10, bpm, 0);
        t->path = kDir + "/" + name + ".wav";
        t->title = name;
        // Indexed by St. The first entry only fills the place of None, which has already returned
        // above.
        const TrackState s[] = {TrackState::Loading, TrackState::Loading, TrackState::Analysing,
                                TrackState::Failed, TrackState::Ready};
        if (st == St::Failed)
            t->error = "err.format";
        t->state.store(s[int(st)]);
        // Path, title, error and state are all set before this call, because from here on the
        // engine shares the track.
        engine::install_track(d, t);
        return t;
    }

    static Shot paint() { return paint_base(1500, 880, 1.0); }
};

TEST_F(BasePaint, DecksInEveryTrackStateAndLanguage) {
    struct Scene {
        St a, b;
    };
    // Three scenes bring each of the five states onto a deck at least once; with three languages
    // that makes nine paintings.
    const Scene scenes[] = {
        {St::None, St::Ready}, {St::Loading, St::Failed}, {St::Analysing, St::None}};
    for (const char* lang : {"en", "ar", "ja"}) {
        i18n::set_language(lang);
        for (const Scene& sc : scenes) {
            const St st[2] = {sc.a, sc.b};
            put(0, sc.a);
            put(1, sc.b);
            const Shot s = paint();
            SCOPED_TRACE(std::string(lang) + " scene " + std::to_string(int(sc.a)) + "/" +
                         std::to_string(int(sc.b)));
            for (int d = 0; d < 2; ++d) {
                const ui::DeckLayout& dl = ui::L.deck[d];
                if (st[d] == St::None) {
                    EXPECT_TRUE(text_in(s, tr("deck.no_track"), dl.title, 2));
                    EXPECT_TRUE(text_in(s, tr("deck.empty"), dl.wave));
                } else {
                    EXPECT_TRUE(text_in(s, "groove", dl.title));
                    EXPECT_FALSE(text_in(s, tr("deck.empty"), dl.wave));
                }
                // Compares presence with the state, so the test fails both when a failed deck
                // lacks the message and when any other deck shows it.
                EXPECT_EQ(bool(text_in(s, tr("err.format"), dl.wave)), st[d] == St::Failed);
                // The strip from the tempo field to 8 units before the times. Where the times do
                // not lie far enough to the right, the difference is small or negative, and the
                // width is then 40.
                const gfx::Rect an{dl.bpm.x, dl.bpm.y, std::max(dl.times.x - 8 - dl.bpm.x, 40.f),
                                   dl.bpm.h};
                EXPECT_EQ(bool(text_in(s, tr("deck.analysing"), an, 2)), st[d] == St::Analysing);

                EXPECT_TRUE(
                    text_in(s, tr("deck.name") + " " + std::to_string(d + 1), dl.name_strip, 2));
                EXPECT_TRUE(text_in(s, d == 0 ? "A" : "B", dl.badge));
                EXPECT_TRUE(text_in(s, tr("deck.btn_cue"), dl.transport[0], 2));
                EXPECT_TRUE(text_in(s, tr("deck.sync"), dl.transport[5], 2));
                EXPECT_TRUE(text_in(s, "±8%", dl.pitch_range));
                for (int i = 0; i < 8; ++i)
                    EXPECT_TRUE(text_in(s, std::to_string(i + 1), dl.pads[i]));
                EXPECT_TRUE(text_in(s, tr("br.col_name"), dl.br_columns, 2));
                EXPECT_TRUE(text_in(s, tr("br.col_stars"), dl.br_columns, 2));
                EXPECT_TRUE(text_in(s, kDir, dl.br_path));
                for (const char* row : {"..", "Crates", "groove.wav", "other.mp3", "new.flac"})
                    EXPECT_TRUE(text_in(s, row, dl.br_list)) << row;
                EXPECT_TRUE(text_in(s, "3:20", dl.br_list));  // groove.wav's length
                EXPECT_TRUE(text_in(s, "128.0", dl.br_list)); // other.mp3: 64 folded

                const ui::StripLayout& sl = ui::L.strip[d];
                EXPECT_TRUE(text_in(s, tr("mix.trim"), knob_label(sl.trim), 2));
                EXPECT_TRUE(text_in(s, tr("mix.filter"), knob_label(sl.filter), 2));
                EXPECT_TRUE(text_in(s, tr("mix.cue"), sl.cue, 2));
                EXPECT_TRUE(text_in(s, "-inf", grow(sl.fader, 50, 2)));
            }
            EXPECT_TRUE(text_in(s, tr("mix.title"), ui::L.mixer, 2));
            EXPECT_TRUE(text_in(s, tr("mix.crossfader"), ui::L.mixer, 2));
            EXPECT_TRUE(text_in(s, tr("mix.master"), knob_label(ui::L.master), 2));
            EXPECT_TRUE(text_in(s, tr("mix.autogain"), ui::L.auto_gain, 2));
            EXPECT_TRUE(text_in(s, tr("top.main") + ": " + tr("dev.default"), ui::L.main_btn, 2));
            EXPECT_TRUE(text_in(s, tr("top.phones") + ": " + tr("cue.off"), ui::L.phones_btn, 2));
            ASSERT_EQ(s.images().size(), 1u); // the logo
            EXPECT_TRUE(testsupport::placed_inside(*s.images()[0], ui::L.top));
        }
    }
}

TEST_F(BasePaint, PadLengthsAndOneShotNames) {
    // The same pads go on a track with a tempo and on one without, because a length is shown in
    // beats only if there is a tempo to count with.
    put(0, St::Ready, "groove", 120);
    put(1, St::Ready, "beatless", 0);
    Settings::Pads pads;
    // The first two numbers are start and end in seconds, and beats are seconds * BPM / 60: 3 - 1
    // = 2 s give 4, 1.25 s give 2.5 and 0.375 s give 0.75.
    pads.pads[0] = {1, 3, true};     // 2 s: 4 beats at 120
    pads.pads[1] = {0, 1.25, false}; // 2.5 beats
    pads.pads[2] = {5, 5.375, true}; // 0.75 beats
    settings_.padsets[kDir + "/groove.wav"] = pads;
    settings_.padsets[kDir + "/beatless.wav"] = pads;
    ui::g_edit_pad[0] = 1;

    auto shot = [](int i, const std::string& path, TrackState st) {
        auto t = std::make_shared<Track>();
        t->path = path;
        t->state.store(st);
        engine::shot_install(i, path, t);
    };
    shot(0, "/s/kick.01.wav", TrackState::Ready);
    shot(1, "/s/.wav", TrackState::Failed);
    shot(2, "/s/back\\slash.wav", TrackState::Loading);
    // Slot 9 appears as the second one-shot of the other deck, since each deck shows eight of
    // them: 9 - 8 = 1.
    shot(9, "/s/Snare", TrackState::Ready);

    const Shot s = paint();
    const ui::DeckLayout& a = ui::L.deck[0];
    const ui::DeckLayout& b = ui::L.deck[1];
    struct Want {
        std::string text;
        gfx::Rect r;
    };
    // The list is built after the painting, as it copies the rectangles. Without a tempo the
    // lengths are in seconds with one decimal: 1.25 shows as 1.2 and 0.375 as 0.4. One-shots lose
    // only the last extension, a name that is nothing but ".wav" stays whole, and a backslash does
    // not separate folders.
    const Want want[] = {
        {"4", a.pads[0]},        {"2.5", a.pads[1]},   {"0.75", a.pads[2]},
        {"2.0s", b.pads[0]},     {"1.2s", b.pads[1]},  {"0.4s", b.pads[2]},
        {"kick.01", a.shots[0]}, {".wav", a.shots[1]}, {"back\\slash", a.shots[2]},
        {"Snare", b.shots[1]},
    };
    for (const Want& w : want)
        EXPECT_TRUE(text_in(s, w.text, w.r)) << w.text;
}

TEST_F(BasePaint, KnobValueTextsWhileHot) {
    struct Case {
        ui::Ctl ctl;
        int deck;
        float value;
        std::string text;
    };
    // 0.5 is the neutral position of these knobs. Balance shows the distance from it as a share of
    // the half range: 0.25 is half way to the left, so "L 50%".
    const Case cases[] = {
        {ui::Ctl::Trim, 0, 0.5f, "+0.0 dB"},    {ui::Ctl::Trim, 1, 1.0f, "+12.0 dB"},
        {ui::Ctl::Trim, 0, 0.0f, "-inf dB"},    {ui::Ctl::High, 1, 0.5f, "+0.0 dB"},
        {ui::Ctl::Mid, 0, 1.0f, "+6.0 dB"},     {ui::Ctl::Low, 1, 0.0f, "-inf dB"},
        {ui::Ctl::Balance, 0, 0.25f, "L 50%"},  {ui::Ctl::Balance, 1, 0.5f, "L = R"},
        {ui::Ctl::Balance, 0, 0.75f, "R 50%"},  {ui::Ctl::Filter, 1, 0.5f, "—"},
        {ui::Ctl::Filter, 0, 0.0f, "LP 90 Hz"}, {ui::Ctl::Filter, 1, 1.0f, "HP 9.0 kHz"},
    };
    for (const Case& c : cases) {
        // Starts from a default channel, so only the control under test is away from its default.
        engine::Channel ch;
        // Pointers rather than copies, so the rectangles are read after paint() has run.
        const ui::StripLayout* sl = &ui::L.strip[c.deck];
        const gfx::Rect* r = nullptr;
        switch (c.ctl) {
        case ui::Ctl::Trim:
            ch.trim = c.value;
            r = &sl->trim;
            break;
        case ui::Ctl::High:
            ch.high = c.value;
            r = &sl->high;
            break;
        case ui::Ctl::Mid:
            ch.mid = c.value;
            r = &sl->mid;
            break;
        case ui::Ctl::Low:
            ch.low = c.value;
            r = &sl->low;
            break;
        case ui::Ctl::Balance:
            ch.balance = c.value;
            r = &sl->balance;
            break;
        default:
            ch.filter = c.value;
            r = &sl->filter;
            break;
        }
        engine::set_channel(c.deck, ch);
        // Hot by hover, and by a drag of the same control.
        for (int how = 0; how < 2; ++how) {
            // The first round marks the control by hover alone and the second by drag alone, so
            // each way has to bring up the text without the other.
            ui::g_hot_ctl = how == 0 ? c.ctl : ui::Ctl::None;
            ui::g_hot_deck = c.deck;
            ui::g_drag_ctl = how == 1 ? c.ctl : ui::Ctl::None;
            ui::g_drag_deck = c.deck;
            const Shot s = paint();
            EXPECT_TRUE(text_in(s, c.text, knob_label(*r), 2)) << c.text << " how " << how;
            // The other deck must not show the value: the deck number has to be matched as well as
            // the control.
            EXPECT_FALSE(text_in(s, c.text, knob_label(ui::L.strip[1 - c.deck].trim), 2));
        }
        // Puts the deck back to defaults, since the next case may use the other deck and would
        // leave this value in place.
        engine::set_channel(c.deck, engine::Channel{});
    }
    // Clears the drag as well, so that in the next part only the hover set there decides what is
    // shown.
    ui::g_hot_ctl = ui::g_drag_ctl = ui::Ctl::None;

    // Auto gain: appended to the trim text, and a badge with the minus sign.
    engine::g_deck[0].auto_gain_db.store(-3.2f);
    engine::g_deck[1].auto_gain_db.store(2.0f);
    ui::g_hot_ctl = ui::Ctl::Trim;
    ui::g_hot_deck = 0;
    Shot s = paint();
    for (int d = 0; d < 2; ++d) {
        const gfx::Rect& t = ui::L.strip[d].trim;
        // A box of 36 by 17, centred over the knob, with its lower edge 2 units above the knob:
        // t.y - 19 + 17.
        const gfx::Rect badge{t.x + (t.w - 36) / 2, t.y - 19, 36, 17};
        EXPECT_TRUE(text_in(s, d == 0 ? "−3.2" : "+2.0", badge));
    }
    EXPECT_TRUE(text_in(s, "+0.0 dB (A -3.2)", knob_label(ui::L.strip[0].trim), 2));
    // find has to match a whole text here, because the hover text checked above does contain
    // "-3.2" as a part.
    EXPECT_EQ(s.find("-3.2"), nullptr); // the badge uses U+2212, not a hyphen

    // Mixer knobs.
    struct Mix {
        ui::Ctl ctl;
        bool split;
        std::string text;
        const gfx::Rect* r;
    };
    settings_.master = 0.8f;
    settings_.phones = 0.4f;
    settings_.cue_mix = 0.25f;
    // cue_mix is the share of the main signal, so 0.25 reads CUE 75% / MAIN 25%. With split ears
    // the same knob shows a fixed text instead of the shares.
    const Mix mix[] = {{ui::Ctl::Master, false, "+0.0 dB", &ui::L.master},
                       {ui::Ctl::Phones, false, "-12.0 dB", &ui::L.phones},
                       {ui::Ctl::CueMix, false, "CUE 75% / MAIN 25%", &ui::L.cue_mix},
                       {ui::Ctl::CueMix, true, tr("mix.cuemix_split"), &ui::L.cue_mix}};
    for (const Mix& m : mix) {
        ui::g_hot_ctl = m.ctl;
        settings_.split_ears = m.split;
        s = paint();
        EXPECT_TRUE(text_in(s, m.text, knob_label(*m.r), 2)) << m.text;
    }
}

TEST_F(BasePaint, DeviceButtonsNameWhatPlays) {
    struct Case {
        int mode;
        std::string dev;
        std::string shown;
    };
    // The device name counts only in mode 1, where an empty one means the default device; in mode
    // 2 the "x" must not appear.
    const Case cases[] = {{0, "", tr("cue.off")},          {1, "", tr("dev.default")},
                          {1, "USB Phones", "USB Phones"}, {2, "x", tr("cue.split")},
                          {3, "", tr("cue.ch34")},         {7, "", ""}};
    for (const Case& c : cases) {
        settings_.cue_mode = c.mode;
        settings_.cue_dev = c.dev;
        const Shot s = paint();
        EXPECT_TRUE(text_in(s, tr("top.phones") + ": " + c.shown, ui::L.phones_btn, 2)) << c.mode;
    }

    // The chosen main device is gone: the default plays, and the button says so.
    settings_.main_dev = "Gone Card";
    engine::start("Gone Card", engine::CueMode::Off, "");
    // The device is not expected to be open as soon as start returns, so the test waits for it
    // before it looks at the button.
    const bool open = devices_wait([] { return engine::main_open(); });
    ASSERT_TRUE(open);
    const Shot s = paint();
    EXPECT_TRUE(text_in(s, tr("top.main") + ": " + tr("dev.default"), ui::L.main_btn, 2))
        << s.dump();
    // Looks through all painted texts, not only the button, so the missing name cannot turn up
    // elsewhere either.
    EXPECT_EQ(s.find_containing("Gone Card"), nullptr);
    // Closes the device again, so that the tests after this one do not run with audio open.
    engine::stop_audio();
}

TEST_F(BasePaint, WindowTitleNamesThePlayingTracks) {
    struct Case {
        bool a, b;
        std::string title;
    };
    // With both decks playing, the second deck's title comes first, then the first deck's, then
    // the program's name.
    const Case cases[] = {{false, false, "Korvelin"},
                          {true, false, "one — Korvelin"},
                          {false, true, "two — Korvelin"},
                          {true, true, "two — one — Korvelin"}};
    put(0, St::Ready, "one");
    put(1, St::Ready, "two");
    for (const Case& c : cases) {
        engine::play(0, c.a);
        engine::play(1, c.b);
        EXPECT_EQ(ui::window_title(), c.title);
    }
    engine::play(0, false);
    engine::play(1, false);
    engine::eject(1);
    engine::play(1, true); // nothing to play: adds nothing
    EXPECT_EQ(ui::window_title(), "Korvelin");
}

TEST_F(BasePaint, ShortenedPathKeepsWholeCharacters) {
    // short_path measures text, and nothing has been painted yet in this test, so the graphics
    // layer has to be started here.
    ASSERT_TRUE(gfx::init(nullptr));
    // Covers characters of one to four bytes as well as right-to-left text, so that a cut at a
    // byte offset would show up as broken UTF-8.
    const std::string paths[] = {
        "/home/dj/Music/Sets/2024/Summer/Warm-up/Extended Mixes/Very Long Folder Name",
        "/home/dj/Müsik/Überspielungen/Schöne Grüße/Äpfel und Öl/ÄÖÜäöüßÄÖÜäöüß",
        "/home/dj/音楽/日本のダンスミュージック/夏のセット/長いフォルダ名の例です",
        "/home/dj/😀😀😀/🎵🎶🎵🎶🎵🎶/🎧🎧🎧🎧🎧🎧🎧🎧🎧🎧🎧🎧",
        "/موسيقى/مجموعات/الصيف/مجلد باسم طويل جدا للاختبار",
    };
    for (const std::string& p : paths) {
        for (float w : {60.f, 120.f, 240.f}) {
            const std::string s = ui::short_path(p, w);
            // rfind at position 0 is a test for "starts with". All these paths are too long even
            // for 240 units, so each of them has to be shortened.
            EXPECT_EQ(s.rfind("…", 0), 0u) << p << " at " << w;
            EXPECT_TRUE(valid_utf8(s)) << s;
            const std::string rest = s.substr(std::string("…").size());
            // What follows the ellipsis has to be the unchanged end of the path, so only the front
            // may be lost.
            EXPECT_EQ(p.compare(p.size() - rest.size(), rest.size(), rest), 0) << s;
            // A rest of four bytes or fewer is kept even if it is too wide, so the width can be
            // checked only for longer ones.
            if (rest.size() > 4) {
                EXPECT_LE(gfx::text_width(s, 12, false), w) << s;
                // One more character would not have fitted.
                size_t k = p.size() - rest.size() - 1;
                while ((static_cast<unsigned char>(p[k]) & 0xC0) == 0x80)
                    --k;
                EXPECT_GT(gfx::text_width("…" + p.substr(k), 12, false), w) << s;
            }
        }
    }
    EXPECT_EQ(ui::short_path("/short", 200), "/short");
    EXPECT_EQ(ui::short_path("/ab", 1), "…/ab"); // four bytes or fewer stay
    // Seven bytes: after "/" and the three bytes of 日 are dropped, three are left, which is within
    // the four that stay. Cutting to exactly four bytes would have split 日.
    EXPECT_EQ(ui::short_path("/日本", 1), "…本");

    // In the pane's path box.
    fill_pane(0);
    ui::g_br[0].dir = paths[2];
    const Shot s = paint();
    // Searches for a part, because the front of the path is expected to be cut and the exact cut
    // depends on the font's widths.
    const gfx::DrawRecord* r = s.find_containing("長いフォルダ名の例です");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->text.rfind("…", 0), 0u);
    EXPECT_TRUE(testsupport::placed_inside(*r, ui::L.deck[0].br_path));
}

TEST_F(BasePaint, PaneStatesStarsAndScrollBar) {
    put(0, St::Ready, "groove");
    settings_.starsets[kDir + "/other.mp3"] = 3;
    Shot s = paint();
    const ui::DeckLayout& dl = ui::L.deck[0];
    const gfx::Rect& list = dl.br_list;
    // other.mp3 is row 3: three of its five stars are lit amber.
    const ui::BrCols c = ui::br_cols(list.x, list.w);
    for (int i = 0; i < 5; ++i) {
        // Takes the pixel in the middle of each star: stars are 13 units apart and rows 24 high,
        // so star 2 of row 3 lies at starsx + 32.5 and 84 below the top of the list.
        const uint32_t px = s.canvas->at(c.starsx + 13.0f * i + 6.5f, list.y + 3 * 24 + 12);
        // Red sits in bits 16 to 23 and blue in the lowest byte; amber has strong red and little
        // blue, which also tells it from white and grey.
        const bool amber = ((px >> 16) & 0xFF) > 0xE0 && (px & 0xFF) < 0x80;
        EXPECT_EQ(amber, i < 3) << "star " << i << " " << std::hex << px;
    }
    EXPECT_TRUE(text_in(s, "…", list)); // new.flac is not analysed

    // Files left out: the line below the last row, with the count.
    ui::BrowserPane& p = ui::g_br[1];
    // Keeps the five rows from fill_pane and adds 996 copies, far more than fit in view.
    p.entries.resize(1001, browser::Entry{"x.wav", "/x.wav", false});
    p.more = 500;
    // A position far beyond the end, which clamp_scroll brings back to the last one allowed, where
    // the line below the rows is in view.
    p.scroll = 1e9f;
    ui::clamp_scroll(1);
    s = paint();
    const std::string hidden = i18n::format("br.hidden", 500);
    // Makes sure that the number really got into the text, so that the search below cannot succeed
    // on a template without the count.
    ASSERT_NE(hidden.find("500"), std::string::npos);
    const gfx::DrawRecord* h = s.find(hidden);
    ASSERT_NE(h, nullptr) << s.dump();
    EXPECT_GE(h->box.y, ui::L.deck[1].br_list.y);
    EXPECT_LT(h->box.y, ui::L.deck[1].br_list.y + ui::L.deck[1].br_list.h);

    // Empty, only "..", and unreadable folders.
    p = ui::BrowserPane{};
    // A folder that was read but is empty. Without ok the pane would show the unreadable text
    // instead, as the last of these cases does.
    p.ok = true;
    s = paint();
    EXPECT_TRUE(text_in(s, tr("br.empty"), ui::L.deck[1].br_list));
    // The entry for the parent folder does not count as content, so the pane still says that it is
    // empty.
    p.entries = {{"..", "/", true}};
    s = paint();
    EXPECT_TRUE(text_in(s, tr("br.empty"), ui::L.deck[1].br_list));
    p.entries = {{"..", "/", true}, {"Only", "/Only", true}};
    s = paint();
    EXPECT_FALSE(text_in(s, tr("br.empty"), ui::L.deck[1].br_list));
    p = ui::BrowserPane{};
    s = paint();
    EXPECT_TRUE(text_in(s, tr("br.unreadable"), ui::L.deck[1].br_list));

    // The thumb stays in its bar at the largest scroll position, which lies
    // half a row beyond the last full page.
    fill_pane(1);
    // Ten rows under 8.3 in view: unclamped, the thumb would end 10 units
    // below its bar.
    p.entries.resize(10, browser::Entry{"y.wav", "/y.wav", false});
    const gfx::Rect sb = ui::L.deck[1].br_scroll;
    p.scroll = 0;
    const Shot top = paint();
    p.scroll = 1e9f;
    ui::clamp_scroll(1);
    // Confirms the starting point: about 10 - 8.3 = 1.7 is the last full page, and the clamped
    // position has to lie beyond it, or the thumb would not be put to the test.
    ASSERT_GT(p.scroll, 10 - list.h / 24);
    const Shot end = paint();
    const float x = sb.x + sb.w / 2;
    // Just below the bar, the picture has to be the same as with the list at the top, so nothing
    // of the thumb spills over.
    for (float y : {sb.y + sb.h + 2, sb.y + sb.h + 6})
        EXPECT_EQ(end.canvas->at(x, y), top.canvas->at(x, y)) << y;
    // The counterpart: inside the bar near its lower end the picture has to change, which shows
    // that the thumb is painted and does reach the bottom.
    EXPECT_NE(end.canvas->at(x, sb.y + sb.h - 4), top.canvas->at(x, sb.y + sb.h - 4));
}

TEST_F(BasePaint, ScrollRestoredBeyondAShrunkFolderIsClampedAtTheNextLayout) {
    // The first painting fixes a layout at 880 units of height, so that the one at 900 below
    // counts as a change and clamps the positions.
    paint();
    ui::g_br[0].scroll = 250; // saved for a folder that held far more rows
    ui::g_br[1].scroll = -3;
    paint_base(1500, 900, 1.0); // a new size: the list's height changed
    const float v = ui::L.deck[0].br_list.h / 24;
    // Scroll is counted in rows. The pane has five, so the limit is 5 - v + 0.5, or 0 if they all
    // fit: with 4 rows in view it would be 1.5, with 8.3 it is 0.
    EXPECT_FLOAT_EQ(ui::g_br[0].scroll, std::max(5 - v + 0.5f, 0.f));
    EXPECT_EQ(ui::g_br[1].scroll, 0);
}

TEST_F(BasePaint, TempoRangeShownWidensWithTheTempo) {
    put(0, St::Ready);
    struct Case {
        double tempo;
        int setting;
        int lock;
        std::string label;
    };
    // Settings 0, 1 and 2 stand for 8, 16 and 50%, and values outside go to the nearest of them.
    // The range shown is the first from there on that holds the tempo: 0.08 still fits ±8%, 0.12
    // needs ±16%. A lock of -1 means none; lock 0 keeps ±8% even at a tempo of 0.3.
    const Case cases[] = {{0.0, 0, -1, "±8%"},   {0.08, 0, -1, "±8%"},   {0.12, 0, -1, "±16%"},
                          {0.3, 1, -1, "±50%"},  {0.01, 1, -1, "±16%"},  {0.01, 2, -1, "±50%"},
                          {0.01, 5, -1, "±50%"}, {0.12, -1, -1, "±16%"}, {0.3, 0, 0, "±8%"}};
    for (const Case& c : cases) {
        engine::set_tempo(0, c.tempo);
        settings_.pitch_a = c.setting;
        ui::g_pitch_lock[0] = c.lock;
        const Shot s = paint();
        EXPECT_TRUE(text_in(s, c.label, ui::L.deck[0].pitch_range)) << c.tempo << " " << c.setting;
    }
}

} // namespace
