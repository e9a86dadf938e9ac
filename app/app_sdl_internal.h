// Shell-internal pieces of app_sdl shared with its tests: the 64-bit clock
// and the run-time SDL lookups behind the platform services.
#pragma once

#include <cstdint>

namespace compat {

// Wrap-around state of the 32-bit SDL tick counter.
struct TickClock {
    uint32_t last = 0; // previous reading
    uint64_t high = 0; // wrap-arounds seen, as a multiple of 2^32
};

// Extends one 32-bit reading to 64 bits with the clock's state.
uint64_t extend_ticks(TickClock& clock, uint32_t reading);

// The process clock: SDL_GetTicks extended to 64 bits. Main thread only.
uint64_t ticks();

// An entry point of "libSDL2-2.0.so.0", loaded once and kept; null when the
// library or the symbol is missing. Any thread.
void* sdl_symbol(const char* name);

// Result of open_url when SDL has no SDL_OpenURL.
constexpr int kNoOpenUrl = 1;

// SDL_OpenURL's result (0 success, negative failure), or kNoOpenUrl.
int open_url(const char* url);

} // namespace compat
