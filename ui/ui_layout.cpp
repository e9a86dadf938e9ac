// Screen layout and view scale: every rectangle of the window, computed from
// the logical size W x H into the one record L, plus the view scale the shell
// asks for and the pixel scale and frame period it tells us. Main thread only;
// L is recomputed in full by each base repaint (ui::draw_base runs layout()).
#include "ui/ui_internal.h"

#include "foundation/paths.h"

#include <cmath>

namespace ui {

Layout L;
float W = 1560;
float H = 900;
float g_pk = 1.0f;
double g_refresh_s = 0;
bool g_laid_out = false;
int g_layout_demo = -1;

namespace {

float clampf(float v, float lo, float hi) {
    if (v < lo)
        return lo;
    if (v > hi)
        return hi;
    return v;
}

void layout_deck(int d, float I, float J, float c, float N, float K, float U, float P, float D,
                 bool demo) {
    DeckLayout& k = L.deck[d];
    k = DeckLayout{};
    const bool b = d == 1;
    const float xt = b ? W / 2 + 44 : 10;
    const float x0 = b ? W / 2 + 5 : 10;
    const float px = b ? (W + U) / 2 + 10 : 10;
    const float py = I + 127;
    const float hx = b ? px + 8 : px + 32;

    k.wave = {xt, 52, J - 30, I - 24};
    k.overview = {xt, I + 32, J, 20};
    k.zoom_in = {xt + J - 26, 52, 26, c};
    k.zoom_label = {xt + J - 26, 56 + c, 26, c};
    k.zoom_out = {xt + J - 26, 60 + 2 * c, 26, c};
    k.loop_in = {x0, I + 58, 34, 30};
    k.loop_out = {x0 + 38, I + 58, 34, 30};
    k.loop_edit = {x0 + 76, I + 58, 34, 30};
    for (int i = 0; i < 8; ++i) {
        const float fi = static_cast<float>(i);
        k.pads[i] = {x0 + 118 + fi * (N + 6), I + 58, N, 30};
        k.shots[i] = {x0 + fi * (K + 6), I + 93, K, 26};
    }
    k.body = {px, py, D, P};
    k.name_strip = {b ? px + D - 24 : px, py, 24, P};
    k.badge = {hx, py + 10, 36, 36};
    k.title = {hx + 46, py + 6, D - 276, 26};
    k.times = {hx + D - 220, py + 28, 180, 22};
    k.bpm = {hx + 46, py + 30, 120, 20};
    k.cue_badge = {hx + D - 136, py + 8, 84, 18};

    // The platter is the largest square centred in the area left of the
    // pitch fader and between the header and the transport row.
    const float side = std::fmax(60.0f, std::fmin(D - 104, P - 108));
    const float bx = hx + (D - 104 - side) / 2;
    const float by = py + 56 + (P - 108 - side) / 2;
    k.platter = {bx, by, side, side};
    k.platter_r = side / 2 - 4;
    k.platter_cx = bx + side / 2;
    k.platter_cy = by + side / 2;
    k.platter_hit = 0.9f * k.platter_r;

    k.pitch = {hx + D - 81, py + 82, 28, P - 156};
    k.pitch_range = {hx + D - 94, py + 56, 54, 20};
    k.tempo_text = {hx + D - 100, py + P - 70, 66, 18};

    // Screen order CUE PLAY STOP << >> bend- bend+ SYNC over D - 40 with
    // gaps of 6; SYNC keeps its index 5 but stands last.
    const float q = (D - 82) / 8.6f;
    const float ty = py + P - 44;
    k.transport[0] = {hx, ty, 1.2f * q, 36};
    k.transport[1] = {hx + 1.2f * q + 6, ty, 1.4f * q, 36};
    k.transport[2] = {hx + 2.6f * q + 12, ty, q, 36};
    k.transport[3] = {hx + 3.6f * q + 18, ty, q, 36};
    k.transport[4] = {hx + 4.6f * q + 24, ty, q, 36};
    k.transport[6] = {hx + 5.6f * q + 30, ty, 0.9f * q, 36};
    k.transport[7] = {hx + 6.5f * q + 36, ty, 0.9f * q, 36};
    k.transport[5] = {hx + 7.4f * q + 42, ty, 1.2f * q, 36};

    const float a = py + P + 8;
    const float e = demo ? 104.0f : 70.0f;
    k.pane = {px, a, D, H - 10 - a};
    k.br_up = {px + 6, a + 6, 30, 26};
    k.br_home = {px + 40, a + 6, 30, 26};
    k.br_demo = demo ? gfx::Rect{px + 74, a + 6, 30, 26} : gfx::Rect{};
    k.br_path = {px + 6 + e, a + 6, D - 46 - e, 26};
    k.br_folder = {px + D - 36, a + 6, 30, 26};
    k.br_columns = {px + 6, a + 36, D - 24, 20};
    k.br_list = {px + 6, a + 58, D - 24, H - a - 74};
    k.br_scroll = {px + D - 16, a + 58, 10, H - a - 74};
}

void layout_mixer(float I, float U) {
    const float mx = (W - U) / 2;
    const float my = I + 127;
    const float M = H - 10 - my;
    const float cw = 0.36f * U;
    const float k = clampf(0.095f * (M - 128), 36, 62);
    const float kw = std::fmin(k + 8, 0.18f * U);
    const float f = std::fmax(80.0f, M - 140);
    const float k2 = clampf(0.11f * (M - 128), 40, 70);
    const float kw2 = std::fmin(k2 + 8, 0.7f * 0.28f * U);

    L.mixer = {mx, my, U, M};
    for (int d = 0; d < 2; ++d) {
        StripLayout& st = L.strip[d];
        const float s = d == 0 ? mx + 0.32f * cw : mx + U - 0.32f * cw;
        gfx::Rect* knobs[6] = {&st.trim, &st.high, &st.mid, &st.low, &st.balance, &st.filter};
        for (int j = 0; j < 6; ++j)
            *knobs[j] = {s - kw / 2, my + 30 + static_cast<float>(j) * (k + 18), kw, k + 14};
        st.cue = {s - 32, my + 32 + 6 * (k + 18), 64, 30};
    }
    // Both meters face the centre section.
    L.strip[0].fader = {mx + cw - 52, my + 36, 26, f};
    L.strip[0].meter = {mx + cw - 15, my + 36, 12, f};
    L.strip[1].fader = {mx + U - cw + 26, my + 36, 26, f};
    L.strip[1].meter = {mx + U - cw + 3, my + 36, 12, f};

    L.master = {W / 2 - kw2 / 2, my + 30, kw2, k2 + 14};
    L.auto_gain = {mx + cw + 4, my + k2 + 46, 0.28f * U - 8, 22};
    const float t = my + k2 + 102;
    const float g = std::fmax(60.0f, M - 3 * k2 - 262);
    L.master_meter = {W / 2 - 14, t, 28, g};
    L.phones = {W / 2 - kw2 / 2, t + g + 12, kw2, k2 + 14};
    L.cue_mix = {W / 2 - kw2 / 2, t + g + k2 + 30, kw2, k2 + 14};
    L.xfader = {mx + 50, H - 50, U - 100, 30};
    L.curve = {mx + U - 50, H - 86, 44, 20};
    L.split_ears = {mx + 6, H - 86, 44, 20};
    const float v = clampf(0.3f * U, 90, 150);
    L.split_mix = {W / 2 - v / 2, H - 86, v, 20};
}

} // namespace

// [SECTION] View scale
View view_for(int w, int h) {
    const float fw = static_cast<float>(w);
    const float fh = static_cast<float>(h);
    float s = std::fmin(fh / 880.0f, fw / 1500.0f);
    if (s < 0.62f)
        s = 0.62f;
    else if (s > 3.0f)
        s = 3.0f;
    return View{s, fw / s, fh / s};
}

void set_pixel_scale(float k) {
    // A zero, negative or non-finite scale would turn every snapped column
    // into inf or NaN; keep the last good one.
    if (!std::isfinite(k) || !(k > 0))
        return;
    g_pk = k;
}

void set_refresh_rate(int hz) {
    g_refresh_s = (hz >= 20 && hz <= 500) ? 1.0 / static_cast<double>(hz) : 0.0;
}

// [SECTION] Layout
void layout() {
    if (g_layout_demo < 0)
        g_layout_demo = paths::demo_dir().empty() ? 0 : 1;
    const bool demo = g_layout_demo == 1;

    const float C = clampf(0.17f * W, 180, 300);
    const float I = clampf(0.19f * H, 110, 230);
    const float J = (W - 78) / 2 - 15;
    const float c = (I - 32) / 3;
    const float N = (W / 2 - 175) / 8;
    const float K = (W / 2 - 57) / 8;
    const float U = clampf(0.27f * W, 380, 520);
    const float P = clampf(0.52f * (H - I - 127), 260, 440);
    const float D = (W - U) / 2 - 20;

    L.top = {0, 0, W, 46};
    L.main_btn = {W / 2 - C - 6, 8, C, 30};
    L.phones_btn = {W / 2 + 6, 8, C, 30};
    L.settings_btn = {W - 84, 8, 34, 30};
    L.about_btn = {W - 44, 8, 34, 30};
    L.lang_btn = {W - 124, 8, 34, 30};
    L.logo = {10, 4, 38, 38};
    L.centre = {(W - 78) / 2, 52, 78, I};

    for (int d = 0; d < 2; ++d)
        layout_deck(d, I, J, c, N, K, U, P, D, demo);
    layout_mixer(I, U);
    g_laid_out = true;
}

} // namespace ui
