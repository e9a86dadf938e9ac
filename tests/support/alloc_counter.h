// Counting replacements of the global operator new and delete, for tests that
// prove a path allocates nothing. Include this header in exactly one source
// file of a test program (it defines the replacement operators).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace alloc_counter {

inline std::atomic<bool> g_armed{false};
// When set, only SDL's playback threads ("SDLAudioP<n>") are counted.
inline std::atomic<bool> g_sdl_only{false};
inline std::atomic<long> g_news{0}, g_deletes{0};

inline bool on_sdl_audio_thread() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::strncmp(name, "SDLAudioP", 9) == 0;
}

inline bool counting() {
    return g_armed.load(std::memory_order_relaxed) &&
           (!g_sdl_only.load(std::memory_order_relaxed) || on_sdl_audio_thread());
}

} // namespace alloc_counter

void* operator new(std::size_t n) {
    if (alloc_counter::counting())
        alloc_counter::g_news.fetch_add(1);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void operator delete(void* p) noexcept {
    if (p && alloc_counter::counting())
        alloc_counter::g_deletes.fetch_add(1);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}
