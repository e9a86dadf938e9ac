// Browser panes over real temporary folders: sorting by every column in both
// directions, the tempo display range and octave entries, the cell texts, the
// listing limit, going up with "..", the scroll limits and the order in which
// the analysis library is asked for the files. The library's answers are
// seeded through its cache file.
#include "support/ui_base_env.h"

#include "tracks/library.h"
#include "ui/ui_internal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

using ui_base_env::mkdirs;
using ui_base_env::root;
using ui_base_env::touch;

namespace {

std::string sort_dir() {
    return root() + "/sort";
}

// Cached answers: duration, bpm; c.wav is not analysed; d.flac was analysed
// without finding a tempo.
std::vector<ui_base_env::Seed> seeds() {
    const std::string s = sort_dir();
    return {{s + "/b.mp3", 200, 128},
            {s + "/A.mp3", 100, 64},
            {s + "/d.flac", 300, 0},
            {s + "/e.aiff", 100, 180},
            {root() + "/odd.wav", 59.6, 175.9999999}};
}

class Browser : public ui_base_env::UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        ui_base_env::start_library(seeds());
        static bool made = false;
        if (!made) {
            made = true;
            mkdirs(sort_dir() + "/alpha");
            mkdirs(sort_dir() + "/Zeta");
            for (const char* n : {"b.mp3", "A.mp3", "c.wav", "d.flac", "e.aiff", "notes.txt"})
                touch(sort_dir() + "/" + n);
        }
        // Ratings: unrated c.wav counts as 0.
        const std::string s = sort_dir();
        settings_.starsets = {
            {s + "/A.mp3", 5}, {s + "/b.mp3", 3}, {s + "/d.flac", 1}, {s + "/e.aiff", 3}};
    }

    static std::vector<std::string> names(int deck) {
        std::vector<std::string> out;
        for (const browser::Entry& e : ui::g_br[deck].entries)
            out.push_back(e.name);
        return out;
    }
};

TEST_F(Browser, SortsByEveryColumnBothWaysWithFoldersFirst) {
    struct Case {
        int col;
        bool desc;
        std::vector<std::string> files;
    };
    // Length ties (A, e at 100 s) and tempo ties (A shows 64 folded to 128)
    // go by name ascending in both directions; files without a value last.
    const Case cases[] = {
        {0, false, {"A.mp3", "b.mp3", "c.wav", "d.flac", "e.aiff"}},
        {0, true, {"e.aiff", "d.flac", "c.wav", "b.mp3", "A.mp3"}},
        {1, false, {"A.mp3", "e.aiff", "b.mp3", "d.flac", "c.wav"}},
        {1, true, {"d.flac", "b.mp3", "A.mp3", "e.aiff", "c.wav"}},
        {2, false, {"e.aiff", "A.mp3", "b.mp3", "c.wav", "d.flac"}},
        {2, true, {"A.mp3", "b.mp3", "e.aiff", "c.wav", "d.flac"}},
        {3, false, {"c.wav", "d.flac", "b.mp3", "e.aiff", "A.mp3"}},
        {3, true, {"A.mp3", "b.mp3", "e.aiff", "d.flac", "c.wav"}},
    };
    for (int deck = 0; deck < 2; ++deck) {
        for (const Case& c : cases) {
            settings_.sort[deck] = c.col;
            settings_.sort_desc[deck] = c.desc;
            ui::br_open(deck, sort_dir(), sort_dir() + "/c.wav");
            std::vector<std::string> want = {"..", "alpha", "Zeta"};
            want.insert(want.end(), c.files.begin(), c.files.end());
            EXPECT_EQ(names(deck), want)
                << "deck " << deck << " column " << c.col << " desc " << c.desc;
            // The selection follows its row through the sort.
            const ui::BrowserPane& p = ui::g_br[deck];
            ASSERT_GE(p.sel, 0);
            EXPECT_EQ(p.entries[size_t(p.sel)].name, "c.wav");
            EXPECT_EQ(deck == 0 ? settings_.sel_a : settings_.sel_b, sort_dir() + "/c.wav");
        }
    }
}

TEST_F(Browser, ResortKeepsSelectionAndScroll) {
    ui::br_open(0, sort_dir(), sort_dir() + "/e.aiff");
    ui::g_br[0].scroll = 1.5f;
    settings_.sort[0] = 3;
    settings_.sort_desc[0] = true;
    ui::br_sort(0);
    const ui::BrowserPane& p = ui::g_br[0];
    EXPECT_EQ(p.entries[size_t(p.sel)].name, "e.aiff");
    EXPECT_FLOAT_EQ(p.scroll, 1.5f);
}

TEST_F(Browser, TempoFoldingAndCellTexts) {
    struct Case {
        int range;
        double bpm;
        double shown;
    };
    const Case fold[] = {
        {0, 64, 128}, {1, 64, 128}, {1, 180, 90},     {2, 64, 128}, {2, 90, 180},
        {0, 140, 70}, {1, 176, 88}, {1, 88, 88},      {0, 35, 70},  {2, 400, 100},
        {1, 0, 0},    {1, -5, -5},  {2, 99.9, 199.8},
    };
    for (const Case& c : fold) {
        settings_.bpm_range = c.range;
        EXPECT_NEAR(ui::fold_bpm(c.bpm), c.shown, 1e-9) << c.range << " " << c.bpm;
    }
    EXPECT_TRUE(std::isinf(ui::fold_bpm(INFINITY))); // returns instead of halving for ever

    const std::string s = sort_dir();
    struct Text {
        int range;
        std::string path;
        int octave; // 0: no entry
        std::string len, bpm;
    };
    const Text texts[] = {
        {1, s + "/e.aiff", 0, "1:40", "90.0"}, {1, s + "/e.aiff", 1, "1:40", "180.0"},
        {0, s + "/A.mp3", 0, "1:40", "128.0"}, {0, s + "/A.mp3", -2, "1:40", "32.0"},
        {1, s + "/b.mp3", 0, "3:20", "128.0"}, {1, s + "/d.flac", 0, "5:00", "—"},
        {1, s + "/c.wav", 0, "…", "…"},        {1, root() + "/odd.wav", 0, "1:00", "88.0"},
    };
    for (const Text& t : texts) {
        settings_.bpm_range = t.range;
        settings_.octaves.clear();
        if (t.octave)
            settings_.octaves[t.path] = t.octave;
        EXPECT_EQ(ui::br_len_text(t.path), t.len) << t.path;
        EXPECT_EQ(ui::br_bpm_text(t.path), t.bpm) << t.path << " octave " << t.octave;
    }
}

TEST_F(Browser, OctaveEntryMovesAFileInTheTempoSort) {
    settings_.sort[0] = 2;
    settings_.octaves[sort_dir() + "/e.aiff"] = 1; // shows 180 instead of 90
    ui::br_open(0, sort_dir(), "");
    std::vector<std::string> want = {"..",    "alpha",  "Zeta",  "A.mp3",
                                     "b.mp3", "e.aiff", "c.wav", "d.flac"};
    EXPECT_EQ(names(0), want);
}

TEST_F(Browser, ListingLimitLeavesFilesOutAndCountsThem) {
    const std::string big = root() + "/big";
    mkdirs(big);
    for (int i = 1499; i >= 0; --i) {
        char n[32];
        std::snprintf(n, sizeof n, "/t%04d.wav", i);
        touch(big + n);
    }
    struct Case {
        int limit;
        size_t files, more;
    };
    for (const Case& c : {Case{1000, 1000, 500}, Case{0, 1500, 0}, Case{-7, 1500, 0}}) {
        settings_.max_files = c.limit;
        ui::br_open(1, big, "");
        const ui::BrowserPane& p = ui::g_br[1];
        EXPECT_TRUE(p.ok);
        ASSERT_EQ(p.entries.size(), c.files + 1) << c.limit;
        EXPECT_EQ(p.more, c.more) << c.limit;
        EXPECT_EQ(p.entries[1].name, "t0000.wav");
        EXPECT_EQ(p.entries.back().name, c.files == 1000 ? "t0999.wav" : "t1499.wav");
        EXPECT_EQ(p.sel, -1);
        EXPECT_EQ(p.scroll, 0);
    }
}

TEST_F(Browser, GoingUpSelectsTheFolderJustLeft) {
    const std::string nav = root() + "/nav";
    for (int i = 0; i < 30; ++i) {
        char n[32];
        std::snprintf(n, sizeof n, "/f%02d", i);
        mkdirs(nav + n);
    }
    // 240 units of list: ten rows in view.
    ui::L.deck[0].br_list = {0, 0, 300, 240};
    struct Case {
        int folder;
        int sel;      // rows: ".." then f00..f29
        float scroll; // three rows above the selection, within the list
    };
    for (const Case& c : {Case{7, 8, 5}, Case{1, 2, 0}, Case{0, 1, 0}, Case{29, 30, 21.5f}}) {
        char n[32];
        std::snprintf(n, sizeof n, "/f%02d", c.folder);
        ui::br_open(0, nav + n, "");
        EXPECT_EQ(ui::g_br[0].dir, nav + n);
        EXPECT_EQ(ui::g_br[0].sel, -1);
        ASSERT_EQ(ui::g_br[0].entries.at(0).name, "..");
        ui::br_activate(0, 0);
        const ui::BrowserPane& p = ui::g_br[0];
        EXPECT_EQ(p.dir, nav);
        EXPECT_EQ(p.sel, c.sel) << c.folder;
        EXPECT_FLOAT_EQ(p.scroll, c.scroll) << c.folder;
        EXPECT_EQ(settings_.dir_a, nav);
        EXPECT_EQ(settings_.sel_a, nav + n);
        EXPECT_FLOAT_EQ(settings_.scroll_a, c.scroll);
    }
    // A folder row other than ".." opens without a selection; rows out of
    // range do nothing.
    ui::br_activate(0, 3);
    EXPECT_EQ(ui::g_br[0].dir, nav + "/f02");
    EXPECT_EQ(ui::g_br[0].sel, -1);
    ui::br_activate(0, -1);
    ui::br_activate(0, 99);
    EXPECT_EQ(ui::g_br[0].dir, nav + "/f02");
}

TEST_F(Browser, ScrollStaysWithinTheList) {
    struct Case {
        size_t rows;
        size_t more;
        float list_h;
        float in;
        float out;
    };
    const Case cases[] = {
        {10, 0, 240, 3, 0.5f},   {10, 0, 240, -2, 0}, {10, 0, 240, 0.25f, 0.25f},
        {10, 5, 240, 9, 1.5f},   {4, 0, 240, 2, 0},   {100, 0, 240, 95, 90.5f},
        {100, 0, 240, 40, 40},   {0, 0, 240, 1, 0},   {10, 0, 240, NAN, 0},
        {10, 0, 120, 100, 5.5f},
    };
    for (const Case& c : cases) {
        ui::BrowserPane& p = ui::g_br[1];
        p.entries.assign(c.rows, browser::Entry{"x.wav", "/x.wav", false});
        p.more = c.more;
        p.scroll = c.in;
        ui::L.deck[1].br_list = {0, 0, 300, c.list_h};
        ui::clamp_scroll(1);
        EXPECT_FLOAT_EQ(p.scroll, c.out) << c.rows << " rows, " << c.in;
    }
    // More rows than one analysis batch: the rows that came into view are
    // asked for again soon.
    settings_.scan_batch = 100;
    ui::g_lib_rerequest = 0;
    ui::clamp_scroll(1); // 10 rows
    EXPECT_EQ(ui::g_lib_rerequest, 0u);
    ui::g_br[1].entries.resize(101);
    ui::clock::set_test(5000);
    ui::clamp_scroll(1);
    EXPECT_EQ(ui::g_lib_rerequest, 5000u);
    ui::lib_request();
    EXPECT_EQ(ui::g_lib_rerequest, 0u);
    ui::clock::clear_test();
}

TEST_F(Browser, UnreadableFolderIsStillStored) {
    const std::string gone = root() + "/no-such-folder";
    ui::br_open(1, gone, "");
    EXPECT_FALSE(ui::g_br[1].ok);
    EXPECT_TRUE(ui::g_br[1].entries.empty());
    EXPECT_EQ(ui::g_br[1].more, 0u);
    EXPECT_EQ(settings_.dir_b, gone);
    EXPECT_EQ(settings_.sel_b, "");
}

TEST_F(Browser, AnalysisStartsAtTheFocusedPanesVisibleRows) {
    const std::string q = root() + "/queue";
    mkdirs(q + "/sub");
    for (const char* n : {"q0.wav", "q1.wav", "q2.wav", "q3.wav", "q4.wav"})
        touch(q + "/" + n);
    const std::string s = sort_dir();
    ui_base_env::clear_asked();
    ui::br_open(0, s, "");
    ui::br_open(1, q, "");
    // The one worker takes the files one after the other: once it has asked
    // for the last file of these requests (pane 0 still focused), nothing of
    // them or of an earlier test can follow.
    ASSERT_TRUE(ui_base_env::wait_asked([&](const std::vector<std::string>& asked) {
        return !asked.empty() && asked.back() == q + "/q4.wav";
    }));
    // Pane 1: "..", sub, q0..q4; its list starts at row 4 (q2).
    ui::g_focus_br = 1;
    ui::g_br[1].scroll = 4.7f;
    ui_base_env::clear_asked();
    ui::lib_request();
    // The seeded answers do not match the files' sizes, so the worker looks
    // at every file; its loader stores nothing and the seeded answers stay.
    const std::vector<std::string> want = {
        q + "/q2.wav", q + "/q3.wav", q + "/q4.wav", q + "/q0.wav", q + "/q1.wav",
        s + "/A.mp3",  s + "/b.mp3",  s + "/c.wav",  s + "/d.flac", s + "/e.aiff"};
    std::vector<std::string> got;
    ui_base_env::wait_asked([&](const std::vector<std::string>& asked) {
        got = asked;
        return asked.size() >= want.size();
    });
    EXPECT_EQ(got, want);
}

// A file that may not be read (mode 000) shows its failure, as one of an
// unknown format does, once its analysis has failed, not "…" as if it were
// still waiting. The failure is not saved, and the file is analysed again
// at the next request that lists it.
TEST_F(Browser, FileThatCannotBeReadShowsItsFailure) {
    if (!library_script::can_load_as_nobody())
        GTEST_SKIP() << "cannot take the file rights of an unprivileged user";
    audio_gen::TempDir dir("krvl-locked"); // fresh paths: none is in the cache yet
    const std::string d = dir.path();
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0); // the unprivileged loader may look inside
    const std::string locked = d + "/locked.wav", fine = d + "/fine.wav";
    ASSERT_TRUE(audio_gen::write(locked, audio_gen::Container::Wav,
                                 audio_gen::sine(44100, 2 * 44100, 2, 440.0, 0.5f), 2, 44100));
    ASSERT_TRUE(audio_gen::write(fine, audio_gen::Container::Wav,
                                 audio_gen::sine(44100, 44100, 2, 440.0, 0.5f), 2, 44100));
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    ui_base_env::analyse_for_real(locked);
    ui_base_env::analyse_for_real(fine);

    ui::br_open(0, d, "");
    ASSERT_TRUE(library_script::wait_for(
        [&] { return library::get(locked).found && library::get(fine).found; }, 30.0));
    EXPECT_EQ(ui::br_len_text(locked), "0:00");
    EXPECT_EQ(ui::br_bpm_text(locked), "—");
    EXPECT_EQ(ui::br_len_text(fine), "0:01");

    // Saved: the file that loaded, not the one that could not be read.
    library::shutdown();
    library::State saved;
    library::load_cache(saved);
    EXPECT_TRUE(saved.cache.count(fine));
    EXPECT_FALSE(saved.cache.count(locked));

    ASSERT_EQ(::chmod(locked.c_str(), 0644), 0);
    ui::br_open(0, d, "");
    EXPECT_TRUE(library_script::wait_for([&] { return ui::br_len_text(locked) == "0:02"; }, 30.0))
        << ui::br_len_text(locked);
}

} // namespace
