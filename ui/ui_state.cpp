// The interface's shared working state (main thread only, no locks) and the
// clock hook through which tests drive the two clocks the interface reads.
#include "ui/ui_internal.h"

#include "foundation/platform.h"

#include <SDL.h>

namespace ui {

// [SECTION] Clock hook
namespace {
bool g_test_clock = false;
double g_test_ms = 0;
} // namespace

namespace clock {

uint64_t now_ms() {
    if (g_test_clock) return static_cast<uint64_t>(g_test_ms);
    return platform::ticks_ms();
}

double fine_s() {
    if (g_test_clock) return g_test_ms / 1000.0;
    static const double freq = static_cast<double>(SDL_GetPerformanceFrequency());
    return static_cast<double>(SDL_GetPerformanceCounter()) / freq;
}

void set_test(uint64_t ms) {
    g_test_clock = true;
    g_test_ms = static_cast<double>(ms);
}

void advance_ms(double ms) {
    if (g_test_clock && ms > 0) g_test_ms += ms;
}

void clear_test() { g_test_clock = false; }

} // namespace clock

// [SECTION] UI state
Settings* S = nullptr;
bool g_dirty = true;
std::string g_sig;
std::string g_mix_sig;
float g_mx = -1;
Hit g_hover;
Ctl g_hot_ctl = Ctl::None;
int32_t g_hot_deck = 0;
Drag g_drag;
Ctl g_drag_ctl = Ctl::None;
int32_t g_drag_deck = 0;
LoopEdit g_le[2];
double g_sel_in[2] = {-1, -1};
double g_sel_out[2] = {-1, -1};
int32_t g_edit_pad[2] = {-1, -1};
int32_t g_pitch_lock[2] = {-1, -1};
double g_pending_pos[2] = {-1, -1};
uint64_t g_save_due = 0;
uint64_t g_pos_saved = 0;
uint64_t g_bend_until[2] = {0, 0};
uint64_t g_lib_rerequest = 0;
MeterState g_meter[2];
MeterState g_mmeter;
uint64_t g_last_frame = 0;

bool take_dirty() {
    bool d = g_dirty;
    g_dirty = false;
    return d;
}

bool input_pending() { return false; }

} // namespace ui
