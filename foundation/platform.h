// Platform services every layer uses: clock, quit request, clipboard and
// opening an address. Implemented on SDL by the application shell (app_sdl).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Milliseconds since SDL was initialised, extended to 64 bits; shares its
// wrap-around state with the shell's frame loop.
// Thread safety: main thread only.
uint64_t ticks_ms();

// Ends the shell's frame loop at its next pass. Main thread only.
void quit();

// Puts UTF-8 text on the system clipboard; false (logged) when the clipboard
// did not take it. Main thread only (SDL video must be initialised for it to
// work).
bool copy_text(const std::string& utf8);

// Opens the address with the desktop's handler, detached; a failure is logged
// as a warning. With KRVL_NO_BROWSER starting with "1" it only logs.
// Thread safety: any thread.
void open_uri(const std::string& uri);

} // namespace platform
