// The layer fixture itself: a base-layer paint at one and at two pixels per
// unit records the same texts in the same UI-unit boxes (a label placed by
// its own width moves with that width), all inside the window, and text_in
// finds a text by its rectangle.
#include "foundation/settings.h"
#include "support/ui_fixture.h"
#include "ui/i18n.h"
#include "ui/ui_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

const bool g_no_check = (unsetenv("KRVL_TEXTCHECK"), true);

TEST(UiFixture, BaseLayerRecordsAreTheSameAtEveryPixelScale) {
    i18n::set_language("en");
    Settings settings;
    ui::S = &settings;
    const testsupport::Shot one = testsupport::paint_base(1500, 880, 1.0);
    EXPECT_EQ(ui::g_pk, 1.0f);
    const testsupport::Shot two = testsupport::paint_base(1500, 880, 2.0);
    EXPECT_EQ(ui::g_pk, 2.0f);
    ui::set_pixel_scale(1.0f);
    EXPECT_TRUE(ui::g_laid_out);
    EXPECT_EQ(two.canvas->width_px(), 3000);
    ASSERT_FALSE(one.records.empty());
    ASSERT_EQ(one.records.size(), two.records.size());
    // The buttons that centre an icon and a label together, so the label's
    // box starts where the label's measured width puts it.
    const gfx::Rect by_width[] = {ui::L.main_btn, ui::L.phones_btn, ui::L.strip[0].cue,
                                  ui::L.strip[1].cue};
    for (size_t i = 0; i < one.records.size(); ++i) {
        const gfx::DrawRecord& a = one.records[i];
        const gfx::DrawRecord& b = two.records[i];
        EXPECT_EQ(a.text, b.text) << i;
        bool centred_by_width = false;
        for (const gfx::Rect& r : by_width)
            centred_by_width |= a.op == gfx::DrawOp::Text && testsupport::inside(a.box, r, 0.0f);
        if (centred_by_width) {
            // Text is laid out on whole device pixels, so its width differs
            // a little per scale, and the label moves by half that change.
            EXPECT_NEAR(a.box.x, b.box.x, 2.0f) << a.text;
        } else {
            EXPECT_EQ(a.box.x, b.box.x) << a.text;
        }
        EXPECT_EQ(a.box.y, b.box.y) << a.text;
        EXPECT_TRUE(testsupport::placed_inside(a, {0, 0, 1500, 880}, 2.0f)) << a.text;
    }
    // Whatever text was drawn first can be found again by its own box.
    const gfx::DrawRecord& first = one.records.front();
    if (first.op != gfx::DrawOp::Image) {
        EXPECT_EQ(one.find(first.text), &one.records.front());
        EXPECT_TRUE(testsupport::text_in(one, first.text, testsupport::placed(first), 0.0f));
        EXPECT_FALSE(testsupport::text_in(one, first.text, {-100, -100, 10, 10}));
    }
    EXPECT_EQ(one.find("no such text on the base layer"), nullptr);
    ui::S = nullptr;
}

} // namespace
