#pragma once
// The largest single block asked of SDL's allocator while some code runs, for the tests that
// show a crafted file or a huge command cannot make the engine ask for more than it needs.
// Every request still goes to SDL's own functions, so blocks may cross the change either way.
#include <stddef.h>

#include <atomic>

#include <SDL.h>

namespace support {

namespace allocation_detail {
// Atomic: SDL's threads (the audio thread, the loader) may allocate meanwhile.
inline std::atomic<size_t> largest;
inline SDL_malloc_func real_malloc;
inline SDL_calloc_func real_calloc;
inline SDL_realloc_func real_realloc;
inline SDL_free_func real_free;

inline void note(size_t n)
{
    size_t seen = largest;
    while (n > seen && !largest.compare_exchange_weak(seen, n)) {
    }
}
inline void *counting_malloc(size_t n)
{
    note(n);
    return real_malloc(n);
}
inline void *counting_calloc(size_t count, size_t n)
{
    note(count * n);
    return real_calloc(count, n);
}
inline void *counting_realloc(void *p, size_t n)
{
    note(n);
    return real_realloc(p, n);
}
} // namespace allocation_detail

template <typename F> size_t largest_sdl_allocation(F body)
{
    namespace d = allocation_detail;
    SDL_GetMemoryFunctions(&d::real_malloc, &d::real_calloc, &d::real_realloc, &d::real_free);
    d::largest = 0;
    SDL_SetMemoryFunctions(d::counting_malloc, d::counting_calloc, d::counting_realloc, d::real_free);
    body();
    SDL_SetMemoryFunctions(d::real_malloc, d::real_calloc, d::real_realloc, d::real_free);
    return d::largest;
}

} // namespace support
