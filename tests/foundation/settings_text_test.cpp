// The settings text: the default record's exact lines, round trips, the
// reader's rule for every kind of key, and the writer's refusal to let any
// text field or map key add a line of its own.
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "foundation/settings_internal.h"
#include "support/foundation_fs.h"

namespace {

// The start record is taken by value, so the reader changes a private copy and the caller's record
// stays as it was. That lets one prepared record serve many cases, and makes the default argument
// a fresh default record on each call.
Settings read_text(const std::string& text, Settings start = Settings()) {
    settings::deserialize(text, start);
    return start;
}

// Only a line feed ends a line here, so a carriage return stays inside its string. A text that
// ends in a line feed gives no extra empty entry, which is why the counts below equal the number
// of keys written.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

const char* const kDefaultText =
    "language=auto\ntheme=dark\nwin_x=-1\nwin_y=-1\nwin_w=0\nwin_h=0\nwin_max=0\n"
    "main_dev=\ncue_mode=0\ncue_dev=\ndir_a=\ndir_b=\nsel_a=\nsel_b=\nscroll_a=0\nscroll_b=0\n"
    "track_a=\ntrack_b=\ncue_a=0\ncue_b=0\npos_a=0\npos_b=0\nxfader=0.5\n"
    "ch_a=0.5,0.5,0.5,0.5,0.5,0.800000011921,0,0,0,0.5\n"
    "ch_b=0.5,0.5,0.5,0.5,0.5,0.800000011921,0,0,0,0.5\n"
    "pitch_a=0\npitch_b=0\nxcurve=0\nbpm_range=1\nauto_gain=1\nend_warn=60\n"
    "master=0.800000011921\nphones=0.699999988079\ncue_mix=0\nzoom_a=8\nzoom_b=8\nzoom_def=8\n"
    "padsets=0\nsplit_ears=0\nsplit_mix=0.5\ndemo_seen=0\nmax_files=5000\nscan_batch=100\n"
    "lamp=1,1\nsort_a=0,0\nsort_b=0,0\nstarsets=0\noctaves=0\n";

} // namespace

TEST(SettingsRecord, DefaultsAndDeepCopies) {
    Settings s;
    EXPECT_EQ(s.language, "auto");
    EXPECT_EQ(s.theme, "dark");
    EXPECT_EQ(s.win_x, -1);
    EXPECT_EQ(s.win_w, 0);
    EXPECT_TRUE(s.lamp[0] && s.lamp[1]);
    EXPECT_EQ(s.max_files, 5000);
    EXPECT_FLOAT_EQ(s.volume[1], 0.8f);
    EXPECT_FLOAT_EQ(s.phones, 0.7f);
    Settings::Pads p;
    for (const Settings::Pad& pad : p.pads) {
        EXPECT_EQ(pad.start, 0);
        EXPECT_EQ(pad.end, 0);
        EXPECT_TRUE(pad.loop);
    }
    s.padsets["/a.mp3"] = p;
    s.shots[3] = "/shot.wav";
    // The copy is taken before either side changes. Edits to the copy's pads and shots must then
    // not show in the original, and the octave added to the original afterwards must not show in
    // the copy.
    Settings c = s;
    c.padsets["/a.mp3"].pads[0].end = 4;
    c.shots[3] = "/other.wav";
    s.octaves["/b.mp3"] = 1;
    EXPECT_EQ(s.padsets["/a.mp3"].pads[0].end, 0);
    EXPECT_EQ(s.shots[3], "/shot.wav");
    EXPECT_TRUE(c.octaves.empty());
}

TEST(SettingsText, DefaultRecordText) {
    std::string text = settings::serialize(Settings());
    EXPECT_EQ(text, kDefaultText);
    EXPECT_EQ(lines_of(text).size(), 48u);
    // The default text must also be a fixed point: reading it and writing the result gives the
    // same bytes, so a load and save without changes leaves it alone.
    EXPECT_EQ(settings::serialize(read_text(text)), text);
}

TEST(SettingsText, RoundTripOfEveryField) {
    Settings s;
    s.language = "zh_Hant";
    s.theme = "light";
    s.win_x = -40, s.win_y = 12, s.win_w = 1600, s.win_h = 900, s.win_max = true;
    s.main_dev = "USB Audio CODEC Analog Stereo";
    s.cue_mode = 3;
    s.cue_dev = "Headphones = left";
    s.dir_a = "/music/a=b|c";
    s.sel_b = "/music/Ünïcödé/x.flac";
    s.scroll_a = 120.5f;
    s.track_a = "/music/one.mp3";
    // pos_a has more digits than a float can hold, so its text changes on the first read. The
    // other values here, such as 12.5 and 86400, are exact in single precision.
    s.cue_a = 12.5, s.pos_a = 1234.56789, s.pos_b = 86400;
    s.xfader = 0.25f;
    s.trim[1] = 0.8f, s.cue[0] = true, s.tempo[0] = 0.031, s.tempo[1] = -0.5, s.sync[1] = true;
    s.balance[0] = 0.1f;
    s.pitch_b = 2, s.xcurve = 1, s.bpm_range = 0, s.auto_gain = false, s.end_warn = 0;
    s.master = 1, s.phones = 0, s.cue_mix = 1e-05f, s.zoom_a = 64, s.zoom_def = 1.5f;
    s.split_ears = true, s.split_mix = 0.125f, s.demo_seen = true;
    s.max_files = 0, s.scan_batch = 100000, s.lamp[1] = false;
    s.sort[0] = 3, s.sort_desc[0] = true;
    s.shots[0] = "/s/kick.wav", s.shots[15] = "/s/last.wav";
    Settings::Pads p;
    p.pads[0] = {1.5, 3.25, true};
    // The reader and writer do not reorder or drop a pad whose end lies before its start, so other
    // code must not count on start being the smaller.
    p.pads[7] = {10, 2, false}; // start after end is kept
    s.padsets["/m/b.mp3"] = p;
    // An entry is written as numbers, then '|', then the key. A key holding its own '|' has to
    // survive, so the split must come at the first bar and leave the rest to the key.
    s.padsets["/m/a|x.mp3"] = Settings::Pads();
    s.starsets["/m/a.mp3"] = 5;
    s.octaves["/m/a.mp3"] = -2;
    s.octaves["/m/c.mp3"] = 1;

    std::string text = settings::serialize(s);
    Settings r = read_text(text);
    std::string again = settings::serialize(r);
    // The stable text is the second one, not the first, because reading may round a value once.
    // From then on nothing may drift.
    EXPECT_EQ(settings::serialize(read_text(again)), again);
    // pos_a is first written as 1234.56789, ten characters. It reads back as 1234.56787109375 and
    // is written with twelve digits as 1234.56787109, thirteen characters, hence exactly three
    // more. Any other growth means that another field lost precision or changed form.
    EXPECT_EQ(again.size(), text.size() + 3) << "only the position changed: " << again;
    EXPECT_EQ(r.language, "zh_Hant");
    EXPECT_EQ(r.cue_dev, s.cue_dev);
    EXPECT_EQ(r.dir_a, s.dir_a);
    EXPECT_EQ(r.trim[1], 0.8f);
    EXPECT_NEAR(r.tempo[0], 0.031, 1e-6);
    EXPECT_EQ(r.cue_a, 12.5);
    EXPECT_EQ(r.pos_a, 1234.56787109375) << "positions keep single precision";
    EXPECT_EQ(r.padsets.size(), 2u);
    EXPECT_EQ(r.padsets["/m/b.mp3"].pads[0].end, 3.25);
    EXPECT_FALSE(r.padsets["/m/b.mp3"].pads[7].loop);
    EXPECT_EQ(r.octaves, s.octaves);
    EXPECT_EQ(r.starsets, s.starsets);
    // The number in the key follows map order: "/m/a|x.mp3" sorts before "/m/b.mp3", so this set
    // is pad1. All eight pads are written, with untouched ones as 0,0,1 because loop defaults to
    // true.
    EXPECT_NE(text.find("pad1=1.5,3.25,1;0,0,1;0,0,1;0,0,1;0,0,1;0,0,1;0,0,1;10,2,0|/m/b.mp3\n"),
              std::string::npos);
    EXPECT_NE(text.find("cue_mix=9.99999974738e-06\n"), std::string::npos);
}

// No outside name (a folder or file name may hold line feeds and '=') may add
// a line: such fields are written empty, such map entries left out.
TEST(SettingsText, WriterNeverLetsAFieldAddALine) {
    // Written as it stands, this path would end its own line and start a second main_dev line,
    // which would replace the real one because the reader lets a later duplicate win.
    const std::string evil = "/music/x\nmain_dev=x";
    Settings s;
    s.track_a = evil;
    s.dir_b = "/a\rb";
    s.main_dev = "dev\nmaster=0";
    s.cue_dev = std::string(513, 'd');
    s.language = "de\x7f";
    s.theme = "dark\ntheme=light";
    s.shots[2] = evil;
    // Three of the four octave keys are refused: one with a line feed, one empty and one of 4097
    // bytes. The empty and the line feed key sort before "/ok.mp3", yet it must come out as oct0
    // with a count of 1, so both count and index cover only the entries written.
    s.octaves[evil] = 1;
    s.octaves[""] = 1;
    s.octaves[std::string(4097, 'p')] = 1;
    s.octaves["/ok.mp3"] = 2;
    s.starsets["/a\n"] = 3;
    s.padsets[evil] = Settings::Pads();

    std::string text = settings::serialize(s);
    for (const std::string& l : lines_of(text)) {
        // rfind with position 0 can match only at the start of the line, so it returns 0 for a
        // line beginning with the text and npos for others. A plain find would also hit the text
        // in the middle of a harmless value.
        EXPECT_NE(l.rfind("main_dev=x", 0), 0u);
        EXPECT_NE(l, "master=0");
    }
    EXPECT_EQ(lines_of(text).size(), 49u) << "48 lines plus the one valid octave entry";
    EXPECT_NE(text.find("track_a=\n"), std::string::npos);
    EXPECT_NE(text.find("octaves=1\noct0=2|/ok.mp3\n"), std::string::npos);
    EXPECT_NE(text.find("starsets=0\n"), std::string::npos);
    EXPECT_NE(text.find("padsets=0\n"), std::string::npos);
    // A refused shot path leaves no line, while a refused track path leaves "track_a=".
    EXPECT_EQ(text.find("shot2"), std::string::npos);

    Settings r = read_text(text);
    EXPECT_EQ(r.main_dev, "");
    EXPECT_EQ(r.track_a, "");
    // Had the theme been written raw, its second line would have won and given "light".
    EXPECT_EQ(r.theme, "dark");
    EXPECT_EQ(r.language, "");
    EXPECT_EQ(r.octaves.size(), 1u);
}

TEST(SettingsText, WriterKeepsMapsWithinWhatTheReaderAccepts) {
    Settings s;
    for (int i = 0; i < 5003; ++i) {
        char key[32];
        // The zero padding makes text order equal number order, so the entries left out are known:
        // 05000, 05001 and 05002.
        std::snprintf(key, sizeof key, "/t/%05d.mp3", i);
        s.octaves[key] = 1;
        s.padsets[key] = Settings::Pads();
    }
    std::string text = settings::serialize(s);
    // The count line must be capped together with the entries. A reader that refuses a count takes
    // none of that map, as the padsets=5000.5 case below shows, so a true but too large count
    // would lose everything.
    EXPECT_NE(text.find("octaves=5000\n"), std::string::npos);
    EXPECT_NE(text.find("padsets=5000\n"), std::string::npos);
    EXPECT_EQ(text.find("oct5000="), std::string::npos);
    Settings r = read_text(text);
    EXPECT_EQ(r.octaves.size(), 5000u);
    EXPECT_EQ(r.padsets.size(), 5000u);
    EXPECT_EQ(r.octaves.rbegin()->first, "/t/04999.mp3") << "the first entries in key order";
}

// A bad value has no single outcome: depending on the key, the reader keeps the start value,
// clamps, or falls back to a fixed value. Changing a shared parsing helper can therefore break one
// key while fixing another.
TEST(SettingsText, ReadingRules) {
    using Check = std::function<void(const Settings&)>;
    Settings marked; // a start record that differs from every default, to see "kept"
    marked.win_w = 77, marked.end_warn = 33, marked.zoom_a = 5, marked.split_mix = 0.3f;
    marked.theme = "light", marked.win_max = true, marked.win_x = 9;
    marked.trim[0] = 0.1f, marked.balance[0] = 0.2f, marked.language = "fr";
    marked.shots[3] = "/held.wav";
    marked.pos_a = 5;
    // Whole numbers drop their fraction toward zero, so 599.9 gives 599 and -0.9 gives 0, and text
    // after the number is ignored, so 12abc gives 12. Hex and a leading space are accepted. A
    // win_w or end_warn beyond its range keeps the start value, as does nan for win_w.
    struct Case {
        // zoom_a clamps to 1 through 64, but 1e39, too large for a float, gives 1 and not 64, and
        // text without a number keeps the old zoom. split_mix does not clamp: 1.5 leaves 0.3 in
        // place.
        const char* text;
        // A trailing carriage return matters by kind. win_x=5 still reads as 5 because the number
        // ends before it, while theme and win_max need an exact value and keep what they had.
        Check check;
    } cases[] = {
        {"win_w=100000.5\n", [](const Settings& s) { EXPECT_EQ(s.win_w, 77); }},
        {"win_w=-0.9\n", [](const Settings& s) { EXPECT_EQ(s.win_w, 0); }},
        {"win_w=12abc\n", [](const Settings& s) { EXPECT_EQ(s.win_w, 12); }},
        {"win_w=0x10\n", [](const Settings& s) { EXPECT_EQ(s.win_w, 16); }},
        {"win_w= 7\n", [](const Settings& s) { EXPECT_EQ(s.win_w, 7); }},
        {"win_w=nan\n", [](const Settings& s) { EXPECT_EQ(s.win_w, 77); }},
        {"end_warn=600.4\n", [](const Settings& s) { EXPECT_EQ(s.end_warn, 33); }},
        {"end_warn=599.9\n", [](const Settings& s) { EXPECT_EQ(s.end_warn, 599); }},
        {"zoom_a=100\n", [](const Settings& s) { EXPECT_EQ(s.zoom_a, 64); }},
        {"zoom_a=0\n", [](const Settings& s) { EXPECT_EQ(s.zoom_a, 1); }},
        {"zoom_a=1e39\n", [](const Settings& s) { EXPECT_EQ(s.zoom_a, 1); }},
        {"zoom_a=abc\n", [](const Settings& s) { EXPECT_EQ(s.zoom_a, 5); }},
        {"max_files=abc\n", [](const Settings& s) { EXPECT_EQ(s.max_files, 5000); }},
        {"max_files=2000000\n", [](const Settings& s) { EXPECT_EQ(s.max_files, 5000); }},
        {"max_files=0\n", [](const Settings& s) { EXPECT_EQ(s.max_files, 0); }},
        {"scan_batch=5\n", [](const Settings& s) { EXPECT_EQ(s.scan_batch, 100); }},
        {"split_mix=abc\n", [](const Settings& s) { EXPECT_EQ(s.split_mix, 0.3f); }},
        {"split_mix=1.5\n", [](const Settings& s) { EXPECT_EQ(s.split_mix, 0.3f); }},
        {"split_mix=0.75\n", [](const Settings& s) { EXPECT_EQ(s.split_mix, 0.75f); }},
        {"ch_a=1,1,1,1,1,1,1,1,1,1,1\n", [](const Settings& s) { EXPECT_EQ(s.trim[0], 0.1f); }},
        {"ch_a=1,1,1,1,1,1,1,1\n", [](const Settings& s) { EXPECT_EQ(s.trim[0], 0.1f); }},
        {"ch_a=1,1,,1,1,1,1,1,1,1\n", [](const Settings& s) { EXPECT_EQ(s.trim[0], 0.1f); }},
        {"ch_a=0.9,1,1,1,1,1,1,0.7,1\n",
         [](const Settings& s) {
             // Nine fields are enough for a channel line, ten is the full set. Eight, eleven or an
             // empty field in the middle refuse the whole line, so trim stays at 0.1.
             EXPECT_EQ(s.trim[0], 0.9f);
             // The missing tenth field gives the default 0.5, not the start record's 0.2.
             EXPECT_EQ(s.balance[0], 0.5f);
             // Tempo is held within -0.5 to 0.5, so 0.7 becomes 0.5 here and -0.9 becomes -0.5 in
             // the next case.
             EXPECT_EQ(s.tempo[0], 0.5);
             EXPECT_TRUE(s.cue[0] && s.sync[0]);
         }},
        {"ch_a=2,1,1,1,1,1,0,-0.9,0,0.25,\n",
         [](const Settings& s) {
             // The levels clamp at 1, so 2 reads as 1. One closing comma after the tenth field is
             // accepted on a channel line, whereas lamp=0,1, is refused as a whole and both lamps
             // stay on.
             EXPECT_EQ(s.trim[0], 1.f);
             EXPECT_EQ(s.tempo[0], -0.5);
             EXPECT_EQ(s.balance[0], 0.25f);
             EXPECT_FALSE(s.cue[0]);
         }},
        {"theme=Dark\n", [](const Settings& s) { EXPECT_EQ(s.theme, "light"); }},
        {"theme=dark\r\n", [](const Settings& s) { EXPECT_EQ(s.theme, "light"); }},
        {"theme=dark\n", [](const Settings& s) { EXPECT_EQ(s.theme, "dark"); }},
        {"win_max=0\r\n", [](const Settings& s) { EXPECT_TRUE(s.win_max); }},
        {"win_x=5\r\n", [](const Settings& s) { EXPECT_EQ(s.win_x, 5); }},
        {"master=0.1\nmaster=0.9\n", [](const Settings& s) { EXPECT_EQ(s.master, 0.9f); }},
        {"padsets=3\npad0=1,2,1;1,2,1;1,2,1;1,2,1;1,2,1;1,2,1;1,2,1;1,2,1|/a.mp3\n"
         "pad1=1,2,1;1,2,1;1,2,1;1,2,1;1,2,1;1,2,1;1,2,1|/b.mp3\n"
         "pad2=0,0,1;0,0,1;0,0,1;0,0,1;0,0,1;0,0,1;0,0,1;0,0,1;5,6,1|/c.mp3\n",
         [](const Settings& s) {
             // The second set has seven pads and is dropped alone, without stopping the third. The
             // third has nine and is kept, its extra pad ignored. In the next case a single end of
             // 86401 is enough to drop a whole set.
             EXPECT_EQ(s.padsets.size(), 2u);
             EXPECT_EQ(s.padsets.count("/b.mp3"), 0u);
             EXPECT_EQ(s.padsets.at("/a.mp3").pads[7].end, 2);
         }},
        {"padsets=1\npad0=1,2,1;1,2,1;1,2,1;1,2,1;1,2,1;1,2,1;1,2,1;1,86401,1|/a.mp3\n",
         [](const Settings& s) { EXPECT_TRUE(s.padsets.empty()); }},
        {"padsets=5000.5\npad0=0,0,1;0,0,1;0,0,1;0,0,1;0,0,1;0,0,1;0,0,1;0,0,1|/a.mp3\n",
         [](const Settings& s) { EXPECT_TRUE(s.padsets.empty()); }},
        {"octaves=5\noct0=1.5|/a.mp3\noct1=0|/b.mp3\noct2=1234|/c.mp3\noct3=-1|/d.mp3\n"
         "oct4=-1.7|/e.mp3\n", // the number before '|' has at most three bytes
         [](const Settings& s) {
             // 1.5 fits in three bytes and is cut to 1. A value of 0 is not stored, and 1234 and
             // -1.7 have four bytes, so two of the five entries remain.
             EXPECT_EQ(s.octaves.size(), 2u);
             EXPECT_EQ(s.octaves.at("/a.mp3"), 1);
             EXPECT_EQ(s.octaves.at("/d.mp3"), -1);
         }},
        {"starsets=2\nstar0=6|/a.mp3\nstar1=4|/b.mp3\n",
         [](const Settings& s) {
             EXPECT_EQ(s.starsets.size(), 1u);
             EXPECT_EQ(s.starsets.at("/b.mp3"), 4);
         }},
        {"starsets=2000001\nstar0=4|/b.mp3\n",
         [](const Settings& s) { EXPECT_TRUE(s.starsets.empty()); }},
        {"",
         [](const Settings& s) {
             // Shots, positions and language do not survive from the start record when their lines
             // are absent, but win_x does. For language, absent and refused differ: no line gives
             // an empty string, while the nine-byte value below keeps "fr".
             EXPECT_EQ(s.shots[3], "");
             EXPECT_EQ(s.pos_a, 0);
             EXPECT_EQ(s.language, "");
             EXPECT_EQ(s.win_x, 9);
         }},
        {"language=zh_Hant\n", [](const Settings& s) { EXPECT_EQ(s.language, "zh_Hant"); }},
        {"language=123456789\n", [](const Settings& s) { EXPECT_EQ(s.language, "fr"); }},
        {"lamp=0,x\n", [](const Settings& s) { EXPECT_FALSE(s.lamp[0] || s.lamp[1]); }},
        {"lamp=0,1,\n", [](const Settings& s) { EXPECT_TRUE(s.lamp[0] && s.lamp[1]); }},
        {"sort_a=3,1\nsort_b=4,0\n",
         [](const Settings& s) {
             EXPECT_EQ(s.sort[0], 3);
             EXPECT_TRUE(s.sort_desc[0]);
             // 3 is accepted as a sort value and 4 is not.
             EXPECT_EQ(s.sort[1], 0);
         }},
        {"split_ears=yes\ndemo_seen=1\n",
         [](const Settings& s) {
             EXPECT_FALSE(s.split_ears);
             EXPECT_TRUE(s.demo_seen);
         }},
        {"pos_a=-3\ncue_a=1e39\n",
         [](const Settings& s) {
             // The start record holds 5 here, so 0 shows that a negative position is replaced and
             // not ignored.
             EXPECT_EQ(s.pos_a, 0);
             EXPECT_EQ(s.cue_a, 0);
         }},
        {"no equals sign\nunknown=1\n=\n", [](const Settings& s) { EXPECT_EQ(s.win_w, 77); }},
    };
    for (const Case& c : cases) {
        // The checks sit in lambdas far from this loop, so the trace puts the input text into any
        // failure message.
        SCOPED_TRACE(c.text);
        c.check(read_text(c.text, marked));
    }
}

// Number text must not follow the process locale: German writes 0,5.
TEST(SettingsText, IndependentOfTheProcessLocale) {
    foundation_fs::TempDir dir;
    const char* name = "de_DE.UTF-8";
    // A failed setlocale returns null and leaves the current locale in place, so it can be tried
    // again below.
    if (!setlocale(LC_ALL, name)) {
        // Build the locale privately when the system has none installed.
        std::string cmd =
            "localedef -i de_DE -f UTF-8 '" + dir.path + "/" + name + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) {
            // glibc looks for locales in the directory named by LOCPATH, so the variable has to be
            // set before the second setlocale call.
            setenv("LOCPATH", dir.path.c_str(), 1);
            setlocale(LC_ALL, name);
        }
    }
    // Asking for the decimal point covers every way the setup can fail, whether localedef is
    // missing, the build fails or the locale does not load.
    const char* point = localeconv()->decimal_point;
    if (std::string(point) != ",") {
        // The locale and the environment belong to the whole process and GTEST_SKIP returns at
        // once, so both are put back first or later tests would inherit them.
        setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        GTEST_SKIP() << "no comma-decimal locale available (install the 'locales' package)";
    }
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    EXPECT_STREQ(probe, "0,5") << "the locale is really active";

    Settings s;
    s.xfader = 0.25f;
    s.tempo[0] = 0.031;
    std::string text = settings::serialize(s);
    Settings r = read_text(text);
    // A parser that followed the locale would stop at the point and read 12.5 as 12 and 0.25 as 0.
    Settings g = read_text("master=0.25\nzoom_a=12.5\nsplit_mix=0.75\npos_a=1.5\n"
                           "ch_b=0.1,0.2,0.3,0.4,0.5,0.6,0,0.05,0,0.9\n");
    // All writing and reading under test must happen above this line. The comparison text below is
    // then written in the "C" locale, so equality shows that both locales give the same bytes.
    setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");

    EXPECT_EQ(text, settings::serialize(r));
    EXPECT_NE(text.find("xfader=0.25\n"), std::string::npos);
    EXPECT_NE(text.find("master=0.800000011921\n"), std::string::npos);
    EXPECT_EQ(r.xfader, 0.25f);
    EXPECT_NEAR(r.tempo[0], 0.031, 1e-6);
    EXPECT_EQ(g.master, 0.25f);
    EXPECT_EQ(g.zoom_a, 12.5f);
    EXPECT_EQ(g.split_mix, 0.75f);
    EXPECT_EQ(g.pos_a, 1.5);
    EXPECT_EQ(g.high[1], 0.2f);
    EXPECT_NEAR(g.tempo[1], 0.05, 1e-9);
}

// Random damage to a rich text: reading never fails, and whatever the reader
// makes of it, the writer's text of that record reads back to itself.
TEST(SettingsText, MutatedTextsReadBackStably) {
    Settings s;
    s.track_a = "/m/a.mp3";
    s.padsets["/m/a.mp3"].pads[2] = {1.25, 9.5, false};
    s.starsets["/m/b.mp3"] = 4;
    s.octaves["/m/c.mp3"] = -1;
    s.shots[4] = "/s/x.wav";
    const std::string base = settings::serialize(s);
    // The characters are those with meaning to the reader: digits, signs, separators, exponents,
    // the hex x, line ends and control bytes. Random letters would mostly spoil values without
    // reaching the splitting rules.
    const char alphabet[] = "0123456789.,;|=-+eE\nx \r\x01\x7f";
    // A fixed seed makes each run produce the same texts, so a failure can be repeated.
    uint32_t seed = 12345;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        // The low bits of this kind of generator repeat after short periods, so the lowest eight
        // are dropped before the remainder is taken. n must not be zero.
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 3000; ++round) {
        std::string t = base;
        int edits = 1 + static_cast<int>(rnd(8));
        for (int e = 0; e < edits; ++e) {
            // The text cannot run empty, which would make this a division by zero: at most eight
            // edits remove at most four bytes each, 32 in all, far less than the base text.
            size_t at = rnd(static_cast<uint32_t>(t.size()));
            // The size of the array counts the closing null byte, so one is taken off to leave it
            // out of the draw.
            char c = alphabet[rnd(sizeof alphabet - 1)];
            switch (rnd(3)) {
            case 0:
                t[at] = c;
                break;
            case 1:
                t.insert(at, 1, c);
                break;
            default:
                // erase stops at the end of the string when fewer bytes remain, and the position
                // is always inside the text, so it does not throw.
                t.erase(at, 1 + rnd(4));
                break;
            }
        }
        std::string once = settings::serialize(read_text(t));
        // The damaged text itself is not compared, since it may hold refused lines or odd number
        // forms that the writer would not produce.
        ASSERT_EQ(settings::serialize(read_text(once)), once) << "from: " << t;
    }
}
