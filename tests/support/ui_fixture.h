// Paints an interface layer (the base layer, the overlay layer or any painter)
// into a cairo ARGB32 image surface at a logical size and pixel scale, the way
// the shell does, and keeps every text and picture that the drawing layer's
// recording hook reported, so a test can ask "is this text drawn inside this
// rectangle" without golden pixels.
//
//   testsupport::Shot s = testsupport::paint_base(1500, 880, 2.0);
//   EXPECT_TRUE(testsupport::text_in(s, "CUE", ui::L.deck[0].transport[0]));
//
// The base layer reads the interface's state (ui::init must have run with a
// Settings record); gfx::init is done here once for the test program.
#pragma once

#include "support/ui_canvas.h"
#include "ui/gfx.h"
#include "ui/gfx_internal.h"
#include "ui/ui.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace testsupport {

// One painted layer: its pixels (probe them through canvas) and, in drawing
// order, every text and picture placed on it.
struct Shot {
    std::unique_ptr<Canvas> canvas;
    std::vector<gfx::DrawRecord> records;
    bool drawn = true; // what ui::draw_overlay returned (true for other painters)

    // The first record whose text is exactly text; null when none.
    const gfx::DrawRecord* find(const std::string& text) const {
        for (const gfx::DrawRecord& r : records)
            if (r.op != gfx::DrawOp::Image && r.text == text)
                return &r;
        return nullptr;
    }
    std::vector<const gfx::DrawRecord*> find_all(const std::string& text) const {
        std::vector<const gfx::DrawRecord*> out;
        for (const gfx::DrawRecord& r : records)
            if (r.op != gfx::DrawOp::Image && r.text == text)
                out.push_back(&r);
        return out;
    }
    // The first text record that contains part.
    const gfx::DrawRecord* find_containing(const std::string& part) const {
        for (const gfx::DrawRecord& r : records)
            if (r.op != gfx::DrawOp::Image && r.text.find(part) != std::string::npos)
                return &r;
        return nullptr;
    }
    std::vector<const gfx::DrawRecord*> images() const {
        std::vector<const gfx::DrawRecord*> out;
        for (const gfx::DrawRecord& r : records)
            if (r.op == gfx::DrawOp::Image)
                out.push_back(&r);
        return out;
    }
    // Every text record (images left out) as one line each, for failure output.
    std::string dump() const {
        std::ostringstream o;
        for (const gfx::DrawRecord& r : records)
            if (r.op != gfx::DrawOp::Image)
                o << '"' << r.text << "\" box {" << r.box.x << ", " << r.box.y << ", " << r.box.w
                  << ", " << r.box.h << "}\n";
        return o.str();
    }
};

// Where a record's content landed, in UI units: the laid-out text (its
// logical extent, after ellipsizing), the turned box of a vertical text, or
// an image's destination.
inline gfx::Rect placed(const gfx::DrawRecord& r) {
    switch (r.op) {
    case gfx::DrawOp::Image:
        return r.box;
    case gfx::DrawOp::TextVertical: {
        const float cx = r.box.x + r.box.w / 2, cy = r.box.y + r.box.h / 2;
        return {cx - r.h / 2.0f, cy - r.w / 2.0f, float(r.h), float(r.w)};
    }
    default:
        return {float(r.x), float(r.y), float(r.w), float(r.h)};
    }
}

// inner lies inside outer, each edge allowed tol units beyond.
inline bool inside(const gfx::Rect& inner, const gfx::Rect& outer, float tol = 1.0f) {
    return inner.x >= outer.x - tol && inner.y >= outer.y - tol &&
           inner.x + inner.w <= outer.x + outer.w + tol &&
           inner.y + inner.h <= outer.y + outer.h + tol;
}

inline bool placed_inside(const gfx::DrawRecord& r, const gfx::Rect& outer, float tol = 1.0f) {
    return inside(placed(r), outer, tol);
}

// Some record with exactly this text was placed inside r (within tol).
inline ::testing::AssertionResult text_in(const Shot& s, const std::string& text,
                                          const gfx::Rect& r, float tol = 1.0f) {
    const std::vector<const gfx::DrawRecord*> all = s.find_all(text);
    for (const gfx::DrawRecord* rec : all)
        if (placed_inside(*rec, r, tol))
            return ::testing::AssertionSuccess();
    std::ostringstream o;
    o << '"' << text << "\" not drawn inside {" << r.x << ", " << r.y << ", " << r.w << ", " << r.h
      << "}";
    for (const gfx::DrawRecord* rec : all) {
        const gfx::Rect p = placed(*rec);
        o << "; drawn at {" << p.x << ", " << p.y << ", " << p.w << ", " << p.h << "}";
    }
    if (all.empty())
        o << "; texts drawn:\n" << s.dump();
    return ::testing::AssertionFailure() << o.str();
}

namespace detail {
inline void record(const gfx::DrawRecord& r, void* user) {
    static_cast<std::vector<gfx::DrawRecord>*>(user)->push_back(r);
}
inline void gfx_ready() {
    // Cheap when already done, and a test may have shut gfx down since.
    if (!gfx::init(nullptr))
        ADD_FAILURE() << "gfx::init failed";
}
} // namespace detail

// Runs paint() with a fresh w x h UI-unit surface (scale device pixels per
// unit) as the drawing target, the pixel scale told to the interface and the
// recording hook on; the target and the hook are cleared afterwards. paint
// returns nothing or a bool (kept in Shot::drawn).
template <class F> Shot paint_with(int w, int h, double scale, F&& paint) {
    detail::gfx_ready();
    Shot s;
    s.canvas = std::make_unique<Canvas>(w, h, scale);
    ui::set_pixel_scale(static_cast<float>(scale));
    gfx::set_draw_hook(&detail::record, &s.records);
    if constexpr (std::is_void_v<std::invoke_result_t<F>>)
        std::forward<F>(paint)();
    else
        s.drawn = static_cast<bool>(std::forward<F>(paint)());
    gfx::set_draw_hook(nullptr, nullptr);
    gfx::set_context(nullptr);
    return s;
}

// The base layer for a logical window of w x h UI units (runs the layout).
inline Shot paint_base(int w, int h, double scale = 1.0) {
    return paint_with(w, h, scale, [&] {
        ui::draw_base(w, h);
        return true;
    });
}

// The overlay layer; Shot::drawn tells whether an overlay was open.
inline Shot paint_overlay(int w, int h, double scale = 1.0) {
    return paint_with(w, h, scale, [&] { return ui::draw_overlay(w, h); });
}

} // namespace testsupport
