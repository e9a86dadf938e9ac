// Keyboard: the Escape chain (overlay, loop-edit views, selections), list
// navigation by rows and by the visible page, Tab between the decks (letting
// go of a playing follower's sync), keys that do nothing, and navigation in
// an empty or unreadable folder, which must never select or index a row.
#include "support/ui_session.h"

namespace {

using namespace ui_session;
using ui::g_br;
namespace Key = ui::Key;
using ui::L;

class Keys : public Session {
  protected:
    // Pane d with n made-up rows in a list area of rows visible rows.
    void fake_rows(int d, int n, float rows) {
        g_br[d].entries.clear();
        for (int i = 0; i < n; ++i)
            g_br[d].entries.push_back(
                {"f" + std::to_string(i) + ".wav", "/nowhere/f" + std::to_string(i) + ".wav"});
        g_br[d].more = 0;
        g_br[d].sel = -1;
        g_br[d].scroll = 0;
        L.deck[d].br_list.h = rows * 24;
    }
};

TEST_F(Keys, EscapeClosesOverlayThenLoopEditViewsThenClearsSelections) {
    ui::g_le[0].on = true;
    ui::g_sel_in[0] = 1, ui::g_sel_out[0] = 2;
    ui::g_sel_in[1] = 3, ui::g_sel_out[1] = 4;
    click(L.settings_btn);
    ASSERT_EQ(ui::g_ov.kind, ui::OverlayKind::Settings);

    EXPECT_TRUE(ui::on_key(Key::Escape, 0));
    EXPECT_EQ(ui::g_ov.kind, ui::OverlayKind::None);
    EXPECT_TRUE(ui::g_le[0].on);
    EXPECT_EQ(ui::g_sel_in[0], 1);

    EXPECT_TRUE(ui::on_key(Key::Escape, 0));
    EXPECT_FALSE(ui::g_le[0].on);
    EXPECT_EQ(ui::g_sel_out[1], 4) << "closing the views keeps the selections";

    EXPECT_TRUE(ui::on_key(Key::Escape, 0));
    for (int d = 0; d < 2; ++d) {
        EXPECT_EQ(ui::g_sel_in[d], -1);
        EXPECT_EQ(ui::g_sel_out[d], -1);
    }

    // Deck B's view alone: only it closes.
    ui::g_le[1].on = true;
    ui::g_sel_in[0] = 1, ui::g_sel_out[0] = 2;
    EXPECT_TRUE(ui::on_key(Key::Escape, 0));
    EXPECT_FALSE(ui::g_le[1].on);
    EXPECT_EQ(ui::g_sel_out[0], 2);
}

TEST_F(Keys, ArrowsAndPagesMoveBySelectionAndVisibleRows) {
    fake_rows(0, 100, 10.5f);
    struct Step {
        int key;
        int sel;
        float scroll;
    };
    // 10.5 rows visible: a page is 10 rows; a row below the view scrolls so
    // that it ends at the list's bottom edge (scroll = sel - 10.5 + 1).
    // clang-format off
    const Step steps[] = {
        {Key::Down, 0, 0},         {Key::Down, 1, 0},        {Key::Up, 0, 0},
        {Key::Up, 0, 0},           {Key::PageDown, 10, 0.5f}, {Key::PageDown, 20, 10.5f},
        {Key::PageUp, 10, 10},     {Key::Up, 9, 9},
    };
    // clang-format on
    for (const Step& st : steps) {
        EXPECT_TRUE(ui::on_key(st.key, 0));
        EXPECT_EQ(g_br[0].sel, st.sel) << st.key;
        EXPECT_FLOAT_EQ(g_br[0].scroll, st.scroll) << st.key;
    }
    for (int i = 0; i < 12; ++i)
        ui::on_key(Key::PageDown, 0);
    EXPECT_EQ(g_br[0].sel, 99) << "stops at the last row";
    EXPECT_FLOAT_EQ(g_br[0].scroll, 99 - 10.5f + 1);
    EXPECT_EQ(ui::g_save_due, ui::clock::now_ms() + 800);

    // Nothing selected: Up selects the first row too.
    g_br[0].sel = -1;
    EXPECT_TRUE(ui::on_key(Key::Up, 0));
    EXPECT_EQ(g_br[0].sel, 0);
}

TEST_F(Keys, EmptyOrUnreadableFolderKeepsNoSelection) {
    ui::br_open(0, home().dir.path() + "/no-such-folder", "");
    ASSERT_FALSE(g_br[0].ok);
    ASSERT_TRUE(g_br[0].entries.empty());
    for (int key : {Key::Up, Key::Down, Key::PageUp, Key::PageDown, Key::Up}) {
        EXPECT_TRUE(ui::on_key(key, 0));
        EXPECT_EQ(g_br[0].sel, -1) << key;
        EXPECT_EQ(g_br[0].scroll, 0.0f);
    }
    EXPECT_TRUE(ui::on_key(Key::Enter, 0)) << "Enter without a row is used and does nothing";
    EXPECT_FALSE(engine::track(0));
    ui::persist(); // writes "" for the pane's selection
    EXPECT_EQ(s.sel_a, "");
}

TEST_F(Keys, TabMovesTheFocusAndLetsGoOfAPlayingFollowersSync) {
    EXPECT_TRUE(ui::on_key(Key::Tab, 0));
    EXPECT_EQ(ui::g_focus_br, 1);
    EXPECT_TRUE(ui::on_key(Key::Tab, 0));
    EXPECT_EQ(ui::g_focus_br, 0);

    ASSERT_TRUE(load(0, "a120.wav"));
    ASSERT_TRUE(load(1, "b125.wav"));
    engine::play(1, true);
    engine::set_sync(0, true);
    EXPECT_TRUE(ui::on_key(Key::Tab, 0)); // deck A paused: its sync stays
    EXPECT_TRUE(engine::sync(0));
    EXPECT_EQ(ui::g_focus_br, 1);
    EXPECT_TRUE(ui::on_key(Key::Tab, 0));
    engine::play(0, true);
    render(0.05);
    ASSERT_TRUE(engine::sync(0));
    EXPECT_TRUE(ui::on_key(Key::Tab, 0)); // deck A plays synced: let go
    EXPECT_FALSE(engine::sync(0));
    EXPECT_EQ(ui::g_focus_br, 1);
}

TEST_F(Keys, OtherKeysAndKeysBehindAnOverlayAreIgnored) {
    fake_rows(0, 20, 5);
    g_br[0].sel = 3;
    for (int key : {int('a'), int('z'), int('0'), int(' '), int('+'), int(Key::Delete),
                    int(Key::Home), int(Key::End), int(Key::Left), int(Key::Right), int(Key::F1),
                    int(Key::F12), int(Key::Insert), int(Key::Menu)}) {
        EXPECT_FALSE(ui::on_key(key, 0)) << key;
        EXPECT_FALSE(ui::on_key(key, ui::Mod::Ctrl | ui::Mod::Shift)) << key;
    }
    EXPECT_EQ(g_br[0].sel, 3);
    EXPECT_EQ(engine::tempo(0), 0.0) << "no key changes the tempo";

    click(L.about_btn);
    ASSERT_EQ(ui::g_ov.kind, ui::OverlayKind::About);
    for (int key : {int(Key::Down), int(Key::Enter), int(Key::Tab), int(Key::Backspace)})
        EXPECT_FALSE(ui::on_key(key, 0)) << key;
    EXPECT_EQ(g_br[0].sel, 3);
    EXPECT_EQ(ui::g_focus_br, 0);
    EXPECT_EQ(ui::g_ov.kind, ui::OverlayKind::About);
    EXPECT_FALSE(ui::wants_text_input());
}

} // namespace
