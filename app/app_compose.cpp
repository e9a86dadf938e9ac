// DESIGN: puts one frame on screen: the base layer's texture, the live view
// drawn with the renderer (waveform layers through render-target textures,
// bars, fills, cached sprite and glyph textures, lines), the overlay layer's
// texture, present. Owns the scale from UI units to device pixels, the two
// layers and the texture caches. Main thread only, inside the window loop.
//
// Pictures painted by cairo hold premultiplied alpha. With a renderer that
// takes the premultiplied blend mode they are drawn with it (and with colour
// modulation scaled by the alpha modulation, so fading stays premultiplied);
// with one that refuses it (SDL's software renderer) they are converted to
// straight alpha at upload and drawn with SDL's ordinary modes, and the
// waveform layers are drawn straight onto the screen under their clip.
#include <SDL.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "app/app_sdl_internal.h"
#include "foundation/logger.h"
#include "ui/gfx.h"
#include "ui/theme.h"
#include "ui/ui.h"

namespace shell {

Layer g_base, g_over;
double g_k = 1.0;
double g_scale = 1.0;
ui::View g_view{1.0f, 0.0f, 0.0f};
std::map<std::string, SDL_Texture*> g_cache;
std::vector<SDL_Texture*> g_wave_tex;
std::vector<std::pair<int32_t, int32_t>> g_wave_tex_size;

namespace {

// Frame-step sums of KRVL_FRAME_DEBUG, in milliseconds.
struct StepTimes {
    double live = 0, waves = 0, rest = 0, present = 0;
    int frames = 0;
} g_st;

double ms_since(uint64_t t0) {
    return static_cast<double>(SDL_GetPerformanceCounter() - t0) * 1000.0 /
           static_cast<double>(SDL_GetPerformanceFrequency());
}

void set_colour(uint32_t c) {
    SDL_SetRenderDrawColor(g_ren, (c >> 16) & 0xff, (c >> 8) & 0xff, c & 0xff, c >> 24);
}

SDL_FRect frect(const gfx::Rect& r, float ox, float oy, bool min_w) {
    const float k = static_cast<float>(g_k);
    const float w = r.w * k;
    return SDL_FRect{(ox + r.x) * k, (oy + r.y) * k, min_w ? std::max(1.0f, w) : w, r.h * k};
}

void fill_batch(const ui::Batch& b, float ox, float oy) {
    if (b.rects.empty())
        return;
    // Reused from frame to frame, so a frame does not allocate here.
    static std::vector<SDL_FRect> rs;
    rs.clear();
    for (const auto& r : b.rects)
        rs.push_back(frect(r, ox, oy, true));
    set_colour(b.colour);
    SDL_RenderFillRectsF(g_ren, rs.data(), static_cast<int>(rs.size()));
}

// The additive counterpart of g_premul for premultiplied pictures.
SDL_BlendMode premul_add() {
    return SDL_ComposeCustomBlendMode(SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE,
                                      SDL_BLENDOPERATION_ADD, SDL_BLENDFACTOR_ZERO,
                                      SDL_BLENDFACTOR_ONE, SDL_BLENDOPERATION_ADD);
}

// Tint, opacity and blending of a cached picture for one draw.
void set_mods(SDL_Texture* t, uint32_t rgb, uint8_t alpha, bool additive) {
    uint32_t r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    if (g_straight) {
        SDL_SetTextureBlendMode(t, additive ? SDL_BLENDMODE_ADD : SDL_BLENDMODE_BLEND);
    } else {
        // Premultiplied colour must fade with the alpha.
        r = r * alpha / 255;
        g = g * alpha / 255;
        b = b * alpha / 255;
        SDL_SetTextureBlendMode(t, additive ? premul_add() : g_premul);
    }
    SDL_SetTextureColorMod(t, static_cast<Uint8>(r), static_cast<Uint8>(g), static_cast<Uint8>(b));
    SDL_SetTextureAlphaMod(t, alpha);
}

// A picture painted by painter into a pw x ph surface at scale g_k, as a
// static texture; null when the texture cannot be made.
template <class Paint> SDL_Texture* picture(int pw, int ph, Paint paint) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
    cairo_surface_set_device_scale(s, g_k, g_k);
    cairo_t* cr = cairo_create(s);
    gfx::set_context(cr);
    paint();
    gfx::set_context(nullptr);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    SDL_Texture* t =
        SDL_CreateTexture(g_ren, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, pw, ph);
    if (t) {
        upload(t, s);
        SDL_SetTextureBlendMode(t, g_premul);
    }
    cairo_surface_destroy(s);
    return t;
}

void draw_wave(size_t i, const ui::WaveLayer& wl) {
    const int tw = std::max(1, static_cast<int>(std::ceil(wl.content.w * g_k)));
    const int th = std::max(1, static_cast<int>(std::ceil(wl.content.h * g_k)));
    if (g_straight) {
        // No render target needed: straight onto the screen under the clip.
        const SDL_Rect clip = dev(wl.clip);
        SDL_RenderSetClipRect(g_ren, &clip);
        SDL_SetRenderDrawBlendMode(g_ren, SDL_BLENDMODE_BLEND);
        for (const auto& b : wl.bands)
            fill_batch(b, wl.content.x, wl.content.y);
        for (const auto& m : wl.marks) {
            set_colour(m.colour);
            const SDL_FRect r = frect(m.rect, wl.content.x, wl.content.y, true);
            SDL_RenderFillRectF(g_ren, &r);
        }
        SDL_RenderSetClipRect(g_ren, nullptr);
        return;
    }
    SDL_Texture*& t = g_wave_tex[i];
    auto& size = g_wave_tex_size[i];
    if (!t || size.first != tw || size.second != th) {
        if (t)
            SDL_DestroyTexture(t);
        t = SDL_CreateTexture(g_ren, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET, tw, th);
        size = {tw, th};
        if (t)
            SDL_SetTextureBlendMode(t, g_premul);
    }
    if (!t || SDL_SetRenderTarget(g_ren, t) != 0)
        return;
    SDL_SetRenderDrawBlendMode(g_ren, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(g_ren, 0, 0, 0, 0);
    SDL_RenderClear(g_ren);
    SDL_SetRenderDrawBlendMode(g_ren, SDL_BLENDMODE_BLEND);
    for (const auto& b : wl.bands)
        fill_batch(b, 0, 0);
    for (const auto& m : wl.marks) {
        set_colour(m.colour);
        const SDL_FRect r = frect(m.rect, 0, 0, true);
        SDL_RenderFillRectF(g_ren, &r);
    }
    SDL_SetRenderTarget(g_ren, nullptr);
    const SDL_Rect clip = dev(wl.clip);
    SDL_RenderSetClipRect(g_ren, &clip);
    const SDL_FRect dst{static_cast<float>(wl.content.x * g_k),
                        static_cast<float>(wl.content.y * g_k), static_cast<float>(tw),
                        static_cast<float>(th)};
    SDL_RenderCopyF(g_ren, t, nullptr, &dst);
    SDL_RenderSetClipRect(g_ren, nullptr);
}

void draw_sprite(const ui::Sprite& sp) {
    const std::string key = sprite_key(sp.kind, sp.w, sp.h, theme::dark(), g_k, sp.deck);
    auto it = g_cache.find(key);
    SDL_Texture* t = it == g_cache.end() ? nullptr : it->second;
    if (!t) {
        const int pw = std::max(1, static_cast<int>(std::lround(sp.w * g_k)));
        const int ph = std::max(1, static_cast<int>(std::lround(sp.h * g_k)));
        t = picture(pw, ph, [&] { ui::paint_sprite(sp.kind, sp.deck, sp.w, sp.h); });
        if (!t)
            return;
        // SDL's software renderer rotates a picture anew at every draw; with
        // smoothing, the turning platters alone took a quarter of a core.
        if (g_straight)
            SDL_SetTextureScaleMode(t, SDL_ScaleModeNearest);
        g_cache[key] = t;
    }
    constexpr int kGlow = 4;
    set_mods(t, 0xffffff, sp.alpha, sp.kind == kGlow);
    const SDL_Rect d = dev(gfx::Rect{sp.x, sp.y, sp.w, sp.h});
    SDL_RenderCopyEx(g_ren, t, nullptr, &d, sp.angle, nullptr, SDL_FLIP_NONE);
}

void draw_line(const ui::Line& l) {
    set_colour(l.colour);
    const float k = static_cast<float>(g_k);
    if (std::fabs(l.x0 - l.x1) < 0.01f) {
        const float wp = std::max(1.0f, static_cast<float>(l.width * g_scale));
        const SDL_FRect r{l.x0 * k - wp / 2, l.y0 * k, wp, (l.y1 - l.y0) * k};
        SDL_RenderFillRectF(g_ren, &r);
    } else {
        SDL_RenderDrawLineF(g_ren, l.x0 * k, l.y0 * k, l.x1 * k, l.y1 * k);
    }
}

void draw_text(const ui::TextRun& run) {
    const size_t n = std::min({run.glyphs.size(), run.xs.size(), run.advances.size()});
    // The run's origin goes to a whole device pixel once, and every glyph
    // keeps its own whole-pixel offset from it: rounding each glyph's place on
    // its own splits a run whose origin lies half-way between two pixels, one
    // glyph rounding up and the next down, a pixel apart from where it belongs.
    const double origin = std::round(run.x * g_k);
    for (size_t i = 0; i < n; ++i) {
        const std::string& gl = run.glyphs[i];
        if (gl == " ")
            continue;
        const float aw = run.advances[i] + 6;
        const std::string key = glyph_key(gl, run.bold, aw, run.h, theme::dark(), g_k, run.size);
        auto it = g_cache.find(key);
        SDL_Texture* t = it == g_cache.end() ? nullptr : it->second;
        if (!t) {
            const int pw = std::max(1, static_cast<int>(std::lround(aw * g_k)));
            const int ph = std::max(1, static_cast<int>(std::lround(run.h * g_k)));
            t = picture(pw, ph, [&] { ui::paint_glyph(gl, run.size, aw - 6, run.h, run.bold); });
            if (!t)
                continue;
            g_cache[key] = t;
        }
        const uint32_t c = i < run.colours.size() ? run.colours[i] : run.colour;
        const float xi = static_cast<float>((origin + std::round(run.xs[i] * g_k)) / g_k);
        if (aw <= 0 || run.h <= 0)
            continue;
        if (run.halo) {
            set_mods(t, c, 70, false);
            const float o = static_cast<float>(1.2 / g_k);
            copy_part(t, 0, 0, aw, run.h, xi + o, run.y);
            copy_part(t, 0, 0, aw, run.h, xi - o, run.y);
            copy_part(t, 0, 0, aw, run.h, xi, run.y + o);
            copy_part(t, 0, 0, aw, run.h, xi, run.y - o);
        }
        set_mods(t, c, 255, false);
        copy_part(t, 0, 0, aw, run.h, xi, run.y);
    }
}

} // namespace

std::string sprite_key(int kind, float w, float h, bool dark, double k, unsigned deck) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "%s-%d-%.1fx%.1f-%d-%.4f-%u", "sprite", kind, w, h, dark ? 1 : 0,
                  k, deck);
    return buf;
}

std::string glyph_key(const std::string& glyph, bool bold, float w, float h, bool dark, double k,
                      float size) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "%s-%d-%.1fx%.1f-%d-%.4f-%u", ("g-" + glyph).c_str(),
                  bold ? 1 : 0, w, h, dark ? 1 : 0, k, static_cast<unsigned>(size * 10));
    return buf;
}

bool upload(SDL_Texture* t, cairo_surface_t* s) {
    if (!t || !s)
        return false;
    cairo_surface_flush(s);
    auto* data = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s));
    const int stride = cairo_image_surface_get_stride(s);
    if (g_straight && cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32) {
        unpremultiply(data, cairo_image_surface_get_width(s), cairo_image_surface_get_height(s),
                      stride);
        cairo_surface_mark_dirty(s);
    }
    SDL_UpdateTexture(t, nullptr, data, stride);
    return true;
}

void update_scale() {
    int ww = 0, wh = 0, ow = 0, oh = 0;
    SDL_GetWindowSize(g_win, &ww, &wh);
    SDL_GetRendererOutputSize(g_ren, &ow, &oh);
    g_scale = ww > 0 ? static_cast<double>(ow) / ww : 1.0;
    g_view = ui::view_for(ww, wh);
    const double k = static_cast<double>(g_view.scale) * g_scale;
    if (std::fabs(k - g_k) > 0.0001) {
        g_k = k;
        clear_cache();
    }
    ui::set_pixel_scale(static_cast<float>(g_k));
    int hz = 0;
    const int di = SDL_GetWindowDisplayIndex(g_win);
    SDL_DisplayMode mode{};
    if (g_vsync && di >= 0 && SDL_GetCurrentDisplayMode(di, &mode) == 0)
        hz = mode.refresh_rate;
    ui::set_refresh_rate(hz);
}

void layer_size(Layer& layer, int w, int h, bool opaque) {
    if (layer.surface && w == layer.w && h == layer.h)
        return;
    if (layer.texture)
        SDL_DestroyTexture(layer.texture);
    if (layer.surface)
        cairo_surface_destroy(layer.surface);
    layer.surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_surface_set_device_scale(layer.surface, g_k, g_k);
    layer.texture =
        SDL_CreateTexture(g_ren, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
    if (layer.texture)
        SDL_SetTextureBlendMode(layer.texture, opaque ? SDL_BLENDMODE_NONE : g_premul);
    layer.w = w;
    layer.h = h;
}

SDL_Rect dev(const gfx::Rect& r) {
    const int x = static_cast<int>(std::lround(r.x * g_k));
    const int y = static_cast<int>(std::lround(r.y * g_k));
    const int w = std::max(1, static_cast<int>(std::lround((r.x + r.w) * g_k)) - x);
    const int h = std::max(1, static_cast<int>(std::lround((r.y + r.h) * g_k)) - y);
    return SDL_Rect{x, y, w, h};
}

void copy_part(SDL_Texture* t, float sx, float sy, float w, float h, float x, float y) {
    const int pw = std::max(1, static_cast<int>(std::lround(w * g_k)));
    const int ph = std::max(1, static_cast<int>(std::lround(h * g_k)));
    const SDL_Rect src{static_cast<int>(std::lround(sx * g_k)),
                       static_cast<int>(std::lround(sy * g_k)), pw, ph};
    const SDL_Rect dst{static_cast<int>(std::lround(x * g_k)),
                       static_cast<int>(std::lround(y * g_k)), pw, ph};
    SDL_RenderCopy(g_ren, t, &src, &dst);
}

void clear_cache() {
    for (auto& kv : g_cache)
        SDL_DestroyTexture(kv.second);
    g_cache.clear();
}

void drop_textures() {
    clear_cache();
    for (SDL_Texture* t : g_wave_tex)
        if (t)
            SDL_DestroyTexture(t);
    g_wave_tex.clear();
    g_wave_tex_size.clear();
    for (Layer* l : {&g_base, &g_over}) {
        if (l->texture)
            SDL_DestroyTexture(l->texture);
        if (l->surface)
            cairo_surface_destroy(l->surface);
        *l = Layer{};
    }
}

void compose() {
    const bool dbg = frame_debug();
    uint64_t t0 = dbg ? SDL_GetPerformanceCounter() : 0;
    if (g_cache.size() > 400) {
        if (dbg)
            std::fprintf(stderr, "cache cleared (%zu)\n", g_cache.size());
        clear_cache();
    }
    // The opaque base layer covers the whole frame; only without it is the
    // frame cleared first (a full-frame fill is not free in software).
    if (g_base.texture) {
        SDL_RenderCopy(g_ren, g_base.texture, nullptr, nullptr);
    } else {
        SDL_SetRenderDrawColor(g_ren, 0, 0, 0, 255);
        SDL_RenderClear(g_ren);
    }

    const ui::LiveView* view = nullptr;
    if (perf_on()) {
        static int n = 0;
        static double sum = 0, mx = 0;
        const uint64_t p0 = SDL_GetPerformanceCounter();
        view = &ui::live_view();
        const double ms = ms_since(p0);
        ++n;
        sum += ms;
        mx = std::max(mx, ms);
        if (n % 120 == 0) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "live_view: mean %f ms, max %f ms", sum / n, mx);
            logger::info(buf);
        }
    } else {
        view = &ui::live_view();
    }
    const ui::LiveView& lv = *view;
    if (dbg) {
        g_st.live += ms_since(t0);
        t0 = SDL_GetPerformanceCounter();
    }

    if (!lv.waves.empty() && g_wave_tex.size() < lv.waves.size()) {
        g_wave_tex.resize(lv.waves.size(), nullptr);
        g_wave_tex_size.resize(lv.waves.size(), {0, 0});
    }
    for (size_t i = 0; i < lv.waves.size(); ++i)
        draw_wave(i, lv.waves[i]);
    if (dbg) {
        g_st.waves += ms_since(t0);
        t0 = SDL_GetPerformanceCounter();
    }

    SDL_SetRenderDrawBlendMode(g_ren, SDL_BLENDMODE_BLEND);
    for (const auto& b : lv.bars)
        fill_batch(b, 0, 0);
    for (const auto& f : lv.fills) {
        set_colour(f.colour);
        const SDL_FRect r = frect(f.rect, 0, 0, false);
        SDL_RenderFillRectF(g_ren, &r);
    }
    for (const auto& sp : lv.sprites)
        draw_sprite(sp);
    SDL_SetRenderDrawBlendMode(g_ren, SDL_BLENDMODE_BLEND);
    for (const auto& l : lv.lines)
        draw_line(l);
    for (const auto& run : lv.texts)
        draw_text(run);
    if (g_over.valid && g_over.texture)
        SDL_RenderCopy(g_ren, g_over.texture, nullptr, nullptr);
    if (dbg) {
        g_st.rest += ms_since(t0);
        t0 = SDL_GetPerformanceCounter();
    }

    SDL_RenderPresent(g_ren);
    if (dbg) {
        g_st.present += ms_since(t0);
        if (++g_st.frames == 120) {
            std::fprintf(stderr,
                         "steps ms: live %.2f waves %.2f rest %.2f present %.2f | cache %zu fills "
                         "%zu batches %zu texts %zu\n",
                         g_st.live / 120, g_st.waves / 120, g_st.rest / 120, g_st.present / 120,
                         g_cache.size(), lv.fills.size(), lv.bars.size(), lv.texts.size());
            g_st = StepTimes{};
        }
    }
}

} // namespace shell
