// Loading into a deck: a generated WAV of known tempo loaded from a pane, by
// a drop on either side and from the command line (relative paths and folders
// made absolute), with the Settings fields (in the file at once, before any
// frame tick), the remembered tempo octave, the editing state a load clears,
// the crash report's state line, and the per-track pads with their bound of
// 5000 entries across a settings round trip.
#include "support/audio_gen.h"
#include "support/ui_base_env.h"

#include "crash/crash_handler.h"
#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "foundation/settings.h"
#include "foundation/settings_internal.h"
#include "tracks/track.h"
#include "ui/ui.h"
#include "ui/ui_internal.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

using ui_base_env::mkdirs;
using ui_base_env::root;

namespace {

std::string music() {
    return root() + "/music";
}

std::string kick_file() {
    return music() + "/kick120.wav";
}

class Loading : public ui_base_env::UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        ui_base_env::start_library({});
        static bool made = false;
        if (!made) {
            made = true;
            mkdirs(music() + "/sub");
            const int rate = 44100;
            const std::vector<float> pcm = audio_gen::kicks(rate, rate * 12, 2, 120, 0.25, 0.8f);
            ASSERT_TRUE(audio_gen::write(kick_file(), audio_gen::Container::Wav, pcm, 2, rate));
        }
        ui::W = 1500;
        settings_.cue_a = settings_.cue_b = 7;
        settings_.pos_a = settings_.pos_b = 9;
    }
    void TearDown() override {
        engine::eject(0);
        engine::eject(1);
        UiTest::TearDown();
    }

    static std::shared_ptr<Track> wait_ready(int deck) {
        std::shared_ptr<Track> t = engine::track(deck);
        for (int i = 0; t && i < 3000; ++i) {
            const TrackState s = t->state.load();
            if (s == TrackState::Ready || s == TrackState::Failed)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return t;
    }

    void expect_loaded(int deck, const std::string& path) {
        std::shared_ptr<Track> t = engine::track(deck);
        ASSERT_TRUE(t) << "deck " << deck;
        EXPECT_EQ(t->path, path);
        EXPECT_EQ(deck == 0 ? settings_.track_a : settings_.track_b, path);
        EXPECT_EQ(deck == 0 ? settings_.cue_a : settings_.cue_b, 0);
        EXPECT_EQ(deck == 0 ? settings_.pos_a : settings_.pos_b, 0);
    }
};

TEST_F(Loading, EveryWayEndsWithTheAbsolutePathOnTheDeck) {
    // From a pane: the file's row.
    ui::br_open(1, music(), "");
    int row = -1;
    for (size_t i = 0; i < ui::g_br[1].entries.size(); ++i)
        if (ui::g_br[1].entries[i].name == "kick120.wav")
            row = int(i);
    ASSERT_GE(row, 0);
    ui::br_activate(1, row);
    expect_loaded(1, kick_file());
    std::shared_ptr<Track> t = wait_ready(1);
    EXPECT_EQ(t->state.load(), TrackState::Ready);
    EXPECT_NEAR(engine::track_bpm(1), 120, 1.0);

    // Drops: right of the middle is deck B; left of it, or with the pointer
    // gone from the window, deck A.
    struct Drop {
        float mx;
        int deck;
    };
    for (const Drop& d : {Drop{900, 1}, Drop{700, 0}, Drop{750, 0}, Drop{-1, 0}}) {
        engine::eject(0);
        engine::eject(1);
        ui::g_mx = d.mx;
        ui::open_path(kick_file());
        expect_loaded(d.deck, kick_file());
        EXPECT_FALSE(engine::track(1 - d.deck)) << d.mx;
    }

    // Command line, relative to the working folder; the deck is deck & 1.
    char old[4096];
    ASSERT_TRUE(getcwd(old, sizeof old));
    ASSERT_EQ(chdir((music() + "/sub").c_str()), 0);
    ui::load_deck(3, "./../sub/.//../kick120.wav");
    expect_loaded(1, kick_file());
    ui::load_deck(0, "kick120.wav/"); // a trailing slash on a file name is dropped too
    EXPECT_EQ(engine::track(0)->path, music() + "/sub/kick120.wav");
    // A folder opens in the deck's pane without a selection.
    ui::load_deck(1, "../sub/");
    EXPECT_EQ(ui::g_br[1].dir, music() + "/sub");
    EXPECT_EQ(settings_.dir_b, music() + "/sub");
    EXPECT_EQ(ui::g_br[1].sel, -1);
    ui::g_mx = 100;
    ui::open_path("..");
    EXPECT_EQ(ui::g_br[0].dir, music());
    EXPECT_EQ(settings_.dir_a, music());
    ASSERT_EQ(chdir(old), 0);
}

TEST_F(Loading, AbsolutePathsByName) {
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    const std::string c = cwd;
    const std::string up = c == "/" ? "" : c.substr(0, c.rfind('/'));
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"/a/b/c.wav", "/a/b/c.wav"},
        {"/a//b/./c.wav", "/a/b/c.wav"},
        {"/a/b/", "/a/b"},
        {"/a/b///", "/a/b"},
        {"/", "/"},
        {"/..", "/"},
        {"/a/x/../b", "/a/b"},
        {"x.wav", (c == "/" ? "" : c) + "/x.wav"},
        {"./x/", (c == "/" ? "" : c) + "/x"},
        {"../y.mp3", up + "/y.mp3"},
        {"", ""},
    };
    for (const Case& k : cases)
        EXPECT_EQ(ui::abs_path(k.in), k.out) << k.in;

    // ".." after a symbolic link stays: the system would go up from the
    // link's target, not from the folder holding the link.
    const std::string base = root() + "/links";
    mkdirs(base + "/real/inner");
    ::symlink((base + "/real/inner").c_str(), (base + "/link").c_str());
    EXPECT_EQ(ui::abs_path(base + "/link/../x.wav"), base + "/link/../x.wav");
    EXPECT_EQ(ui::abs_path(base + "/real/inner/../x.wav"), base + "/real/x.wav");
}

TEST_F(Loading, RemembersTheTempoOctaveUnderTheAbsolutePath) {
    ui::load_into(0, kick_file());
    wait_ready(0);
    const double plain = engine::track_bpm(0);
    ASSERT_GT(plain, 0);

    char old[4096];
    ASSERT_TRUE(getcwd(old, sizeof old));
    ASSERT_EQ(chdir(music().c_str()), 0);
    struct Case {
        int octave;
        double factor;
    };
    for (const Case& c : {Case{-1, 0.5}, Case{2, 4}, Case{1, 2}, Case{-2, 0.25}}) {
        settings_.octaves[kick_file()] = c.octave;
        ui::load_deck(1, "kick120.wav");
        wait_ready(1);
        EXPECT_NEAR(engine::track_bpm(1), plain * c.factor, 1e-6) << c.octave;
    }
    ASSERT_EQ(chdir(old), 0);
}

TEST_F(Loading, LoadLeavesTheDecksEditingState) {
    for (int d = 0; d < 2; ++d) {
        ui::g_le[d].on = true;
        ui::g_sel_in[d] = 1.5;
        ui::g_sel_out[d] = 3.5;
        ui::g_edit_pad[d] = 4;
        ui::g_pending_pos[d] = 42;
    }
    ui::g_dirty = false;
    ui::load_into(0, kick_file());
    EXPECT_TRUE(ui::g_dirty);
    EXPECT_FALSE(ui::g_le[0].on);
    EXPECT_EQ(ui::g_sel_in[0], -1);
    EXPECT_EQ(ui::g_sel_out[0], -1);
    EXPECT_EQ(ui::g_edit_pad[0], -1);
    EXPECT_EQ(ui::g_pending_pos[0], -1);
    // The other deck keeps its own.
    EXPECT_TRUE(ui::g_le[1].on);
    EXPECT_EQ(ui::g_sel_in[1], 1.5);
    EXPECT_EQ(ui::g_sel_out[1], 3.5);
    EXPECT_EQ(ui::g_edit_pad[1], 4);
    EXPECT_EQ(ui::g_pending_pos[1], 42);
    // An unreadable file still becomes the deck's track and is stored.
    ui::load_into(1, root() + "/missing.wav");
    EXPECT_EQ(settings_.track_b, root() + "/missing.wav");
    EXPECT_EQ(wait_ready(1)->state.load(), TrackState::Failed);
}

TEST_F(Loading, TheLoadIsSavedAtOnceFromItsStart) {
    // The file names another track at 7 s with its cue at 9 s; a crash
    // during the load must bring back the new track from its start.
    struct Case {
        int deck;
        float mx; // where the pointer was when the file was dropped
    };
    for (const Case& c : {Case{0, 100}, Case{1, 1400}}) {
        SCOPED_TRACE(c.deck);
        settings_.track_a = settings_.track_b = root() + "/old.wav";
        settings_.cue_a = settings_.cue_b = 9;
        settings_.pos_a = settings_.pos_b = 7;
        ASSERT_TRUE(settings::save(settings_));
        ui::g_mx = c.mx;
        ui::open_path(kick_file());
        // No frame tick runs here: only the load itself can have saved.
        settings::wait_saver_idle();
        const Settings f = settings::load();
        EXPECT_EQ(c.deck ? f.track_b : f.track_a, kick_file());
        EXPECT_EQ(c.deck ? f.cue_b : f.cue_a, 0);
        EXPECT_EQ(c.deck ? f.pos_b : f.pos_a, 0);
        EXPECT_EQ(c.deck ? f.track_a : f.track_b, root() + "/old.wav") << "the other deck stays";
    }
}

TEST_F(Loading, CrashStateLineCannotForgeReportLines) {
    const std::string dir = root() + "/crash";
    mkdirs(dir);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        crash_handler::install();
        crash_handler::set_report_path(dir + "/crash_report.txt");
        ui::load_into(0, "/m/plain.wav");
        ui::load_into(1, "/m/evil\nFAKE: forged\\x0a.wav");
        abort();
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    std::ifstream in(dir + "/crash_report.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string r = ss.str();
    ASSERT_FALSE(r.empty());
    EXPECT_NE(r.find("deck0:\n  loaded /m/plain.wav\n"), std::string::npos) << r;
    EXPECT_NE(r.find("deck1:\n  loaded /m/evil\\x0aFAKE: forged\\\\x0a.wav\n"), std::string::npos)
        << r;
    EXPECT_EQ(r.find("\nFAKE:"), std::string::npos);
}

TEST_F(Loading, PadsBoundedAt5000SparingBothDecks) {
    // Nothing here is played: the tracks only need their paths.
    char key[32];
    for (int i = 0; i < 5000; ++i) {
        std::snprintf(key, sizeof key, "/pads/p%04d", i);
        settings_.padsets[key].pads[0] = {1, 2, true};
    }
    engine::eject(0);
    auto put = [](int deck, const std::string& path) {
        auto t = std::make_shared<Track>();
        t->path = path;
        t->state.store(TrackState::Failed);
        engine::install_track(deck, t);
    };
    EXPECT_EQ(ui::pads_of(0, true), nullptr); // no track, nothing made

    put(0, "/pads/p0000");
    put(1, "/pads/zz-new1");
    EXPECT_EQ(ui::pads_of(1, false), nullptr);
    EXPECT_EQ(settings_.padsets.size(), 5000u);
    Settings::Pads* p = ui::pads_of(1, true);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pads[0].end, 0);
    EXPECT_TRUE(p->pads[7].loop);
    EXPECT_EQ(settings_.padsets.size(), 5000u);
    EXPECT_TRUE(settings_.padsets.count("/pads/p0000")); // on deck A: spared
    EXPECT_FALSE(settings_.padsets.count("/pads/p0001"));
    EXPECT_EQ(ui::pads_of(1, true), p); // found again, nothing dropped
    EXPECT_EQ(settings_.padsets.size(), 5000u);

    put(0, "/pads/zz-new2");
    put(1, "/pads/p0002");
    ASSERT_NE(ui::pads_of(0, true), nullptr);
    EXPECT_EQ(settings_.padsets.size(), 5000u);
    EXPECT_TRUE(settings_.padsets.count("/pads/p0002"));  // on deck B: spared
    EXPECT_FALSE(settings_.padsets.count("/pads/p0000")); // no longer loaded
    EXPECT_TRUE(settings_.padsets.count("/pads/zz-new1"));

    ASSERT_TRUE(settings::save(settings_));
    const Settings back = settings::load();
    EXPECT_EQ(back.padsets.size(), 5000u);
    for (const char* k : {"/pads/p0002", "/pads/p0003", "/pads/zz-new1", "/pads/zz-new2"})
        EXPECT_TRUE(back.padsets.count(k)) << k;
    EXPECT_EQ(back.padsets.at("/pads/p0003").pads[0].end, 2);
}

TEST_F(Loading, PadIsActiveOnlyAsThePlayingRegion) {
    auto t = std::make_shared<Track>();
    t->path = "/r/region.wav";
    t->rate.store(48000);
    t->frames.store(48000 * 60);
    t->state.store(TrackState::Ready);
    engine::install_track(0, t);
    EXPECT_FALSE(ui::pad_active(0, Settings::Pad{0, 0, true})); // unset, no region
    engine::play_region(0, 4, 8, true);
    ASSERT_TRUE(engine::region_active(0));
    struct Case {
        Settings::Pad pad;
        bool active;
    };
    const Case cases[] = {{{4, 8, true}, true},         {{4 + 5e-7, 8 - 5e-7, false}, true},
                          {{4 + 2e-6, 8, true}, false}, {{4, 8.1, true}, false},
                          {{8, 4, true}, false},        {{0, 0, true}, false}};
    for (const Case& c : cases)
        EXPECT_EQ(ui::pad_active(0, c.pad), c.active) << c.pad.start << " " << c.pad.end;
    engine::end_region(0);
    EXPECT_FALSE(ui::pad_active(0, Settings::Pad{4, 8, true}));
}

} // namespace
