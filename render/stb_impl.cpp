// The one place the stb libraries' implementations are compiled. Their
// allocations go through SDL's allocator like the rest of the host's, except
// stb_ds (the texture atlas's map), which keeps the system allocator.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <assert.h>
#include <math.h>
#include <SDL.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wtype-limits"

// Images come through PhysicsFS callbacks, never stdio. JPEG and PNG files
// go to their own decoders (render/image.cpp): this version's JPEG decoder
// writes out of bounds on crafted files, so it is not even compiled.
#define STBI_NO_STDIO
#define STBI_NO_JPEG
#define STBI_NO_PNG
// No image side beyond what any renderer here takes.
#define STBI_MAX_DIMENSIONS 16384
#define STBI_MALLOC(n)      SDL_malloc(n)
#define STBI_REALLOC(p, n)  SDL_realloc(p, n)
#define STBI_FREE(p)        SDL_free(p)
#define STBI_ASSERT(x)      SDL_assert(x)
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#define STBTT_malloc(n, u) ((void)(u), SDL_malloc(n))
#define STBTT_free(p, u)   ((void)(u), SDL_free(p))
#define STBTT_assert(x)    SDL_assert(x)
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>

#define STB_DS_IMPLEMENTATION
#include <stb/stb_ds.h>

#pragma GCC diagnostic pop
