// The session across runs: a second run restores the first run's tracks, cue
// points and (once the tracks are analysed) positions; quitting before a
// restored deck is ready keeps the saved position; a first run offers the
// two demo tracks from the demo folder and the next run restores what was
// saved; a saved folder that is gone falls back to the music folder; of two
// decks saved synced only deck B follows.
#include "support/ui_session.h"

#include "foundation/paths.h"
#include "foundation/settings.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using namespace ui_session;

class SessionRuns : public Session {
  protected:
    // Quit as the shell does, then a new run from the saved file.
    void next_run() {
        ui::persist();
        ui::shutdown();
        for (int d = 0; d < 2; ++d)
            engine::eject(d);
        engine_fx::reset_engine();
        reset_ui();
        s = settings::load();
        start();
    }
};

TEST_F(SessionRuns, SecondRunRestoresTracksCuePointsAndPositions) {
    ASSERT_TRUE(load(0, "a120.wav"));
    ASSERT_TRUE(load(1, "b125.wav"));
    engine::set_cue_point(0, 3.25);
    engine::set_cue_point(1, 2.0);
    engine::seek(0, 12.5);
    engine::seek(1, 37.0); // within the last 5 s: the next run starts at the cue
    render(0.05);
    const double pos_a = engine::position(0);
    tick();
    next_run();

    EXPECT_EQ(s.track_a, track_path("a120.wav"));
    ui::restore_session();
    ASSERT_TRUE(engine::track(0));
    ASSERT_TRUE(engine::track(1));
    EXPECT_EQ(engine::track(0)->path, track_path("a120.wav"));
    EXPECT_EQ(engine::track(1)->path, track_path("b125.wav"));
    EXPECT_DOUBLE_EQ(engine::cue_point(0), 3.25);
    EXPECT_DOUBLE_EQ(engine::cue_point(1), 2.0);
    EXPECT_NEAR(ui::g_pending_pos[0], pos_a, 1e-9);
    EXPECT_NEAR(s.pos_a, pos_a, 1e-9) << "loading reset it; the restore writes it back";
    EXPECT_NEAR(s.cue_a, 3.25, 1e-9);

    ASSERT_TRUE(wait_ready(0));
    ASSERT_TRUE(wait_ready(1));
    tick();
    EXPECT_EQ(ui::g_pending_pos[0], -1);
    EXPECT_EQ(ui::g_pending_pos[1], -1);
    EXPECT_NEAR(engine::position(0), pos_a, 0.01);
    EXPECT_NEAR(engine::position(1), 2.0, 0.01);
}

// Quitting while a restored track is still loading must not replace its
// saved position with the 0 that the deck reports meanwhile.
TEST_F(SessionRuns, QuitBeforeTheRestoreSeekKeepsTheSavedPosition) {
    s.track_a = track_path("a120.wav");
    s.pos_a = 21.5;
    s.cue_a = 1.5;
    ui::restore_session();
    ASSERT_TRUE(engine::track(0));
    EXPECT_DOUBLE_EQ(ui::g_pending_pos[0], 21.5);
    ui::persist();
    EXPECT_DOUBLE_EQ(s.pos_a, 21.5);
    EXPECT_DOUBLE_EQ(s.cue_a, 1.5);
    EXPECT_DOUBLE_EQ(settings::load().pos_a, 21.5);
    // A frame tick meanwhile does not copy it either.
    for (int i = 0; i < 5; ++i)
        tick(2000);
    EXPECT_DOUBLE_EQ(s.pos_a, 21.5);
    ASSERT_TRUE(wait_ready(0));
}

TEST_F(SessionRuns, RestoredTrackThatFailsDropsItsSeek) {
    audio_gen::TempDir dir("krvl-bad");
    ASSERT_TRUE(audio_gen::write_bytes(dir.file("bad.wav"), "RIFF not really a wave file"));
    s.track_a = dir.file("bad.wav");
    s.pos_a = 12;
    s.track_b = dir.file("missing.wav"); // cannot be opened: skipped quietly
    ui::restore_session();
    ASSERT_TRUE(engine::track(0));
    EXPECT_FALSE(engine::track(1));
    EXPECT_EQ(ui::g_pending_pos[1], -1);
    for (int i = 0; i < 2000 && int(engine::track(0)->state.load()) >= 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_LT(int(engine::track(0)->state.load()), 0);
    tick();
    EXPECT_EQ(ui::g_pending_pos[0], -1);
    EXPECT_EQ(engine::position(0), 0.0);
    EXPECT_EQ(s.track_b, dir.file("missing.wav"));
}

TEST_F(SessionRuns, FirstRunLoadsTheDemoTracksAndTheNextRunTheSavedOnes) {
    audio_gen::TempDir snap("krvl-snap");
    const std::string demo = snap.path() + "/usr/share/korvelin/demo";
    std::filesystem::create_directories(demo);
    for (int d = 0; d < 2; ++d) {
        std::vector<float> pcm = audio_gen::kicks(44100, 44100 * 4, 2, 120 + 4 * d, 0.1, 0.5f);
        ASSERT_TRUE(audio_gen::write(demo + "/" + paths::kDemoTracks[d], audio_gen::Container::Mp3,
                                     pcm, 2, 44100));
    }
    ::setenv("SNAP", snap.path().c_str(), 1);
    struct Unset {
        ~Unset() { ::unsetenv("SNAP"); }
    } unset;
    const std::string dir = paths::demo_dir();
    ASSERT_FALSE(dir.empty());

    engine_fx::reset_engine();
    reset_ui();
    s = Settings{}; // a first run: nothing seen, nothing saved
    start();
    EXPECT_EQ(ui::g_br[0].dir, dir) << "the pane shows the demo folder";
    ui::restore_session();
    EXPECT_TRUE(s.demo_seen);
    for (int d = 0; d < 2; ++d) {
        ASSERT_TRUE(engine::track(d));
        EXPECT_EQ(engine::track(d)->path, dir + "/" + paths::kDemoTracks[d]);
        EXPECT_EQ(ui::g_pending_pos[d], -1);
    }
    EXPECT_EQ(s.track_b, dir + "/" + paths::kDemoTracks[1]);
    ASSERT_TRUE(wait_ready(0));
    ASSERT_TRUE(wait_ready(1));

    // The next run restores the saved tracks, not the demo offer again,
    // also when the demo folder has gone.
    ::unsetenv("SNAP");
    next_run();
    EXPECT_TRUE(s.demo_seen);
    ui::restore_session();
    ASSERT_TRUE(engine::track(0));
    EXPECT_EQ(engine::track(0)->path, dir + "/" + paths::kDemoTracks[0]);
    ASSERT_TRUE(wait_ready(0));
    ASSERT_TRUE(wait_ready(1));
}

TEST_F(SessionRuns, MissingSavedFolderAndBothDecksSynced) {
    engine_fx::reset_engine();
    reset_ui();
    s = fresh();
    s.dir_b = home().dir.path() + "/gone";
    s.sel_b = s.dir_b + "/x.wav";
    s.scroll_b = 7;
    s.sync[0] = s.sync[1] = true;
    s.tempo[0] = 0.02;
    start();
    EXPECT_EQ(ui::g_br[1].dir, home().music);
    EXPECT_EQ(ui::g_br[1].sel, -1);
    EXPECT_EQ(ui::g_br[1].scroll, 0.0f);
    EXPECT_EQ(s.sel_b, home().dir.path() + "/gone/x.wav") << "kept until the pane is saved";
    EXPECT_FALSE(engine::sync(0));
    EXPECT_TRUE(engine::sync(1));
    EXPECT_DOUBLE_EQ(engine::tempo(0), 0.02);

    // A saved selection in a folder that still exists is found again.
    engine_fx::reset_engine();
    reset_ui();
    s = fresh();
    s.sel_a = track_path("b125.wav");
    s.scroll_a = 1.5f;
    start();
    ASSERT_GE(ui::g_br[0].sel, 0);
    EXPECT_EQ(ui::g_br[0].entries[size_t(ui::g_br[0].sel)].path, track_path("b125.wav"));
    EXPECT_EQ(ui::g_br[0].scroll, 1.5f);
}

TEST_F(SessionRuns, StartUpPages) {
    struct Case {
        const char* nolib;
        const char* sim_snap;
        const char* syscheck;
        int32_t kind;
    };
    const char* all = "libpulse.so.0 libpipewire-0.3.so.0 libasound.so.2";
    const Case cases[] = {
        {all, nullptr, nullptr, ui::OverlayKind::SystemCheck},
        {all, "1", nullptr, ui::OverlayKind::Permissions}, // the permissions page wins
        {nullptr, nullptr, "1", ui::OverlayKind::SystemCheck},
    };
    for (const Case& c : cases) {
        auto set = [](const char* name, const char* v) {
            if (v)
                ::setenv(name, v, 1);
            else
                ::unsetenv(name);
        };
        set("KRVL_SIM_NOLIB", c.nolib);
        set("KRVL_SIM_SNAP", c.sim_snap);
        set("KRVL_SYSCHECK", c.syscheck);
        reset_ui();
        s = fresh();
        ui::init(&s);
        EXPECT_EQ(ui::g_ov.kind, c.kind)
            << (c.nolib ? "no libraries" : "") << " " << (c.sim_snap ? "snap" : "");
    }
    for (const char* name : {"KRVL_SIM_NOLIB", "KRVL_SIM_SNAP", "KRVL_SYSCHECK"})
        ::unsetenv(name);
}

TEST_F(SessionRuns, QuitRequestAndBusyCallback) {
    EXPECT_TRUE(ui::request_quit());
    EXPECT_FALSE(ui::busy_playing());
    ASSERT_TRUE(load(1, "b125.wav"));
    engine::play(1, true);
    EXPECT_TRUE(ui::busy_playing());
}

} // namespace
