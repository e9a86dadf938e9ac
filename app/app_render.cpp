// DESIGN: the shell's renderer set-up: makes the SDL renderer for the window
// (accelerated with vsync, else software), finds out whether presenting waits
// for the display, picks the blend mode for premultiplied pictures, and
// writes the graphics report lines into the log and the crash report. Also
// the frame-time statistics kept while KRVL_PERF is set. Main thread only.
#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/app_sdl_internal.h"
#include "crash/crash_handler.h"
#include "foundation/logger.h"

namespace shell {

// Set together with g_straight by create_renderer. When g_straight is true this is SDL's ordinary
// blend mode, and upload must convert pictures to match it.
SDL_BlendMode g_premul = SDL_BLENDMODE_BLEND;
bool g_straight = false;
// In the three arrays slot 0 counts GPU-only frames and slot 1 frames with cairo painting.
// perf_note never resets them, so they cover the whole run.
int32_t g_perf_n[2] = {0, 0};
double g_perf_sum[2] = {0, 0};
double g_perf_max[2] = {0, 0};

namespace {

std::string version_text(const SDL_version& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

// Guards the string building below: adding a null char pointer to a std::string is undefined
// behaviour.
const char* or_q(const char* s) {
    return s ? s : "?";
}

// The renderer takes a texture of the premultiplied mode: SDL's software
// renderer only knows its own fixed modes and refuses it.
SDL_BlendMode premul_mode(SDL_Renderer* ren, bool* straight) {
    // Result = source + destination * (1 - source alpha), for colour and alpha alike. A
    // premultiplied channel of 128 at alpha 128 over 100 gives about 128 + 50 = 178.
    SDL_BlendMode mode = SDL_ComposeCustomBlendMode(
        SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD,
        SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD);
    *straight = false;
    // Composing a mode involves no renderer, so a refusal only shows when the mode is set on a
    // real texture; one pixel is enough. If even that texture cannot be made, the mode is returned
    // untested.
    SDL_Texture* t =
        SDL_CreateTexture(ren, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, 1, 1);
    if (!t)
        return mode;
    if (SDL_SetTextureBlendMode(t, mode) != 0) {
        mode = SDL_BLENDMODE_BLEND;
        *straight = true;
    }
    SDL_DestroyTexture(t);
    return mode;
}

} // namespace

// Works in place and must run once per painted picture, as a second pass would brighten it again.
// Pixel 0x80400000 has alpha 128 and red 64: (64 * 255 + 64) / 128 = 128, giving 0x80800000.
// Opaque pixels are skipped because dividing by 255 would change nothing.
void unpremultiply(uint32_t* px, int w, int h, int stride_bytes) {
    for (int y = 0; y < h; ++y) {
        // The stride is in bytes and may exceed w * 4, so rows are stepped through a byte pointer.
        uint32_t* row =
            reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(px) + size_t(y) * stride_bytes);
        for (int x = 0; x < w; ++x) {
            const uint32_t p = row[x];
            const uint32_t a = p >> 24;
            if (a == 255)
                continue;
            // Also keeps the division below from dividing by zero.
            if (a == 0) {
                row[x] = 0;
                continue;
            }
            auto ch = [&](int shift) {
                const uint32_t c = (p >> shift) & 0xff;
                // Adding a / 2 rounds to nearest. A channel larger than its alpha would pass 255
                // and spill into the neighbouring channel, hence the clamp.
                const uint32_t v = (c * 255 + a / 2) / a;
                return (v > 255 ? 255u : v) << shift;
            };
            row[x] = (a << 24) | ch(16) | ch(8) | ch(0);
        }
    }
}

std::vector<std::string> graphics_lines(const SDL_RendererInfo& info) {
    std::vector<std::string> lines;
    SDL_version linked{};
    // The library loaded at run time can differ from the headers compiled against, so both
    // versions are reported.
    SDL_GetVersion(&linked);
    SDL_version built{};
    SDL_VERSION(&built);
    const char* name = info.name ? info.name : "?";
    const char* video = or_q(SDL_GetCurrentVideoDriver());
    lines.push_back("SDL " + version_text(linked) + " (built with " + version_text(built) +
                    "), video " + video + ", renderer " + name +
                    ((info.flags & SDL_RENDERER_ACCELERATED) ? " accelerated" : " software") +
                    ", max texture " + std::to_string(info.max_texture_width) + "x" +
                    std::to_string(info.max_texture_height));
    // Comparing eight characters accepts "opengles" and "opengles2" alike.
    if (info.name &&
        (std::strcmp(info.name, "opengl") == 0 || std::strncmp(info.name, "opengles", 8) == 0)) {
        using GetString = const unsigned char* (*)(unsigned);
        // Looked up at run time, so the program needs no direct link to OpenGL. The strings need a
        // current context, so the renderer must already exist.
        auto gl = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
        if (gl) {
            constexpr unsigned kVendor = 0x1F00, kRenderer = 0x1F01, kVersion = 0x1F02;
            const char* vendor = reinterpret_cast<const char*>(gl(kVendor));
            const char* version = reinterpret_cast<const char*>(gl(kVersion));
            const char* renderer = reinterpret_cast<const char*>(gl(kRenderer));
            lines.push_back(std::string("OpenGL: ") + or_q(renderer) + " | " + or_q(version) +
                            " | " + or_q(vendor));
        }
    }
    for (int i = 0; i < SDL_GetNumVideoDisplays(); ++i) {
        SDL_DisplayMode mode{};
        if (SDL_GetCurrentDisplayMode(i, &mode) != 0)
            continue;
        // Stays 0 when the display reports no density, and the line then says 0 dpi. The value
        // asked for is the horizontal one.
        float dpi = 0;
        SDL_GetDisplayDPI(i, nullptr, &dpi, nullptr);
        lines.push_back("Display " + std::to_string(i) + ": " + std::to_string(mode.w) + "x" +
                        std::to_string(mode.h) + " @ " + std::to_string(mode.refresh_rate) +
                        " Hz, " + std::to_string(static_cast<int>(dpi)) + " dpi");
    }
    return lines;
}

// Needs g_win. Sets g_vsync, g_premul and g_straight but not g_ren: the caller must store the
// result there before anything is drawn. Null means that the software renderer failed as well.
SDL_Renderer* create_renderer() {
    std::string names;
    for (int i = 0; i < SDL_GetNumRenderDrivers(); ++i) {
        SDL_RendererInfo ri{};
        if (SDL_GetRenderDriverInfo(i, &ri) == 0 && ri.name) {
            if (!names.empty())
                names += ", ";
            names += ri.name;
        }
    }
    // SDL_RENDER_SCALE_QUALITY ("1", linear) is set with the other hints
    // before the engine's threads start (prepare_environment).
    logger::info("Renderers available: " + names);

    SDL_Renderer* ren =
        SDL_CreateRenderer(g_win, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
    if (!ren)
        ren = SDL_CreateRenderer(g_win, -1, SDL_RENDERER_SOFTWARE);
    if (!ren) {
        logger::error(std::string("SDL_CreateRenderer: ") + SDL_GetError());
        return nullptr;
    }
    SDL_RendererInfo info{};
    SDL_GetRendererInfo(ren, &info);
    // Read back from the renderer instead of assumed from the request, since the software fallback
    // does not ask for vsync. While it is false, update_scale reports a refresh rate of 0.
    g_vsync = (info.flags & SDL_RENDERER_PRESENTVSYNC) != 0;
    logger::info(std::string("VSync: ") + (g_vsync ? "on" : "off"));
    logger::info(std::string("Video: ") + or_q(SDL_GetCurrentVideoDriver()) + ", Renderer " +
                 or_q(info.name) +
                 ((info.flags & SDL_RENDERER_ACCELERATED) ? " (accelerated)" : " (software!)"));

    // Must precede the making of any picture or layer: picture and layer_size give g_premul to
    // their textures, and upload converts pixels according to g_straight.
    g_premul = premul_mode(ren, &g_straight);
    if (g_straight) {
        // Said once per run, not again after each device reset.
        static bool told = false;
        if (!told)
            logger::info("Renderer has no premultiplied blending - pictures are converted to "
                         "straight alpha");
        told = true;
    }

    const std::vector<std::string> lines = graphics_lines(info);
    for (const auto& l : lines)
        logger::info(l);
    crash_handler::record_graphics(lines);
    return ren;
}

// With with_cairo set, t0 is ignored and the time runs from g_paint_t0, so the painting is
// included. The clock is read first, which keeps the logging below out of the measurement.
void perf_note(bool with_cairo, uint64_t t0) {
    const uint64_t now = SDL_GetPerformanceCounter();
    const double freq = static_cast<double>(SDL_GetPerformanceFrequency());
    const uint64_t from = with_cairo ? g_paint_t0 : t0;
    const double ms = static_cast<double>(now - from) * 1000.0 / freq;
    const int k = with_cairo ? 1 : 0;
    g_perf_n[k] += 1;
    g_perf_sum[k] += ms;
    if (ms > g_perf_max[k])
        g_perf_max[k] = ms;
    // Reports at every 120th frame of its own kind, but over all frames so far: 240 frames
    // totalling 960 ms give a mean of 4 ms, and one slow frame stays in the maximum for good.
    if (g_perf_n[k] % 120 == 0) {
        char buf[200];
        std::snprintf(buf, sizeof buf, "Frame time %s: mean %f ms, max %f ms (%d frames)",
                      with_cairo ? "with Cairo" : "GPU only", g_perf_sum[k] / g_perf_n[k],
                      g_perf_max[k], g_perf_n[k]);
        logger::info(buf);
    }
}

} // namespace shell
