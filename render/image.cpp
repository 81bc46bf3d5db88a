// Image decoding through PhysicsFS into stb_image, and PNG encoding with
// lodepng.

#include "render/image.h"

#include <stdlib.h>
#include <SDL.h>
#include <lodepng.h>
#include <stb/stb_image.h>

// The decoder treats its count as a length to copy, so an error must read as
// "nothing more", never as a negative count.
int stbi_physfs_read(void *file, char *destination, int count) {
    if (!file || !destination || count <= 0) return 0;
    PHYSFS_sint64 got = PHYSFS_readBytes((PHYSFS_File *)file, destination, (PHYSFS_uint64)count);
    if (got <= 0) return 0;
    if (got > count) return count;
    return (int)got;
}

// Skips may go backwards. A target outside the file is pinned to its ends,
// so a skip past the end leaves the file at end of file, as the decoder
// expects, rather than at the old position.
void stbi_physfs_skip(void *file, int n) {
    PHYSFS_File *f = (PHYSFS_File *)file;
    if (!f) return;
    PHYSFS_sint64 at = PHYSFS_tell(f);
    if (at < 0) return;
    PHYSFS_sint64 target = at + (PHYSFS_sint64)n;
    if (target < 0) target = 0;
    PHYSFS_sint64 len = PHYSFS_fileLength(f);
    if (len >= 0 && target > len) target = len;
    PHYSFS_seek(f, (PHYSFS_uint64)target);
}

int stbi_physfs_eof(void *file) {
    if (!file) return 1;
    return PHYSFS_eof((PHYSFS_File *)file) ? 1 : 0;
}

static const stbi_io_callbacks physfs_callbacks = {
    stbi_physfs_read, stbi_physfs_skip, stbi_physfs_eof,
};

uint8_t *load_image(const char *path, int32_t *width, int32_t *height) {
    if (!path) return NULL;
    PHYSFS_File *file = PHYSFS_openRead(path);
    if (!file) return NULL;
    int w = 0, h = 0, channels = 0;
    // Asking for 8-bit output makes stb_image keep the high byte of every
    // 16-bit sample itself (its 16-to-8 reduction is value >> 8).
    stbi_uc *pixels = stbi_load_from_callbacks(&physfs_callbacks, file, &w, &h, &channels, 4);
    PHYSFS_close(file);
    if (!pixels) return NULL;
    if (w <= 0 || h <= 0) {
        stbi_image_free(pixels);
        return NULL;
    }
    if (width) *width = w;
    if (height) *height = h;
    return pixels;
}

void free_image(void *pixels) {
    if (pixels) SDL_free(pixels);
}

int image_read_size(const char *path, int32_t *width, int32_t *height) {
    if (!path) return 0;
    PHYSFS_File *file = PHYSFS_openRead(path);
    if (!file) return 0;
    int w = 0, h = 0, channels = 0;
    int ok = stbi_info_from_callbacks(&physfs_callbacks, file, &w, &h, &channels);
    PHYSFS_close(file);
    if (!ok || w <= 0 || h <= 0) return 0;
    if (width) *width = w;
    if (height) *height = h;
    return 1;
}

// SDL surfaces address rows with an int pitch and the whole image with an
// int byte count.
static int surface_size_ok(int32_t w, int32_t h) {
    if (w <= 0 || h <= 0) return 0;
    uint64_t bytes = (uint64_t)w * (uint64_t)h * 4u;
    return bytes <= (uint64_t)INT32_MAX;
}

uint8_t *encode_png(const uint8_t *pixels, int32_t width, int32_t height,
                    int32_t output_width, int32_t output_height, uint64_t *size) {
    if (size) *size = 0;
    if (!pixels || !surface_size_ok(width, height)) {
        SDL_SetError("Bad image for PNG encoding");
        return NULL;
    }
    if (output_width < 0 || output_height < 0) {
        SDL_SetError("Bad output size %d x %d", (int)output_width, (int)output_height);
        return NULL;
    }
    SDL_Surface *surface = SDL_CreateRGBSurfaceWithFormatFrom(
        (void *)pixels, width, height, 32, width * 4, SDL_PIXELFORMAT_ABGR8888);
    if (!surface) return NULL;

    if (output_width != 0 && output_height != 0 && output_width != width && output_height != height) {
        SDL_Surface *scaled = NULL;
        if (surface_size_ok(output_width, output_height))
            scaled = SDL_CreateRGBSurfaceWithFormat(0, output_width, output_height, 32, SDL_PIXELFORMAT_ABGR8888);
        if (!scaled) {
            SDL_FreeSurface(surface);
            return NULL;
        }
        // A surface with alpha blends by default, which would darken every
        // translucent pixel against the zeroed target; copy them instead.
        SDL_SetSurfaceBlendMode(surface, SDL_BLENDMODE_NONE);
        if (SDL_UpperBlitScaled(surface, NULL, scaled, NULL) != 0) {
            SDL_FreeSurface(scaled);
            SDL_FreeSurface(surface);
            return NULL;
        }
        SDL_FreeSurface(surface);
        surface = scaled;
    }

    // Rows must be tightly packed for lodepng.
    const int w = surface->w, h = surface->h;
    const uint8_t *src = (const uint8_t *)surface->pixels;
    uint8_t *packed = NULL;
    if (surface->pitch != w * 4) {
        packed = (uint8_t *)SDL_malloc((size_t)w * (size_t)h * 4u);
        if (!packed) {
            SDL_FreeSurface(surface);
            SDL_OutOfMemory();
            return NULL;
        }
        for (int y = 0; y < h; y++)
            SDL_memcpy(packed + (size_t)y * w * 4, src + (size_t)y * surface->pitch, (size_t)w * 4);
        src = packed;
    }

    LodePNGState state;
    lodepng_state_init(&state);
    state.info_raw.colortype = LCT_RGBA;
    state.info_raw.bitdepth = 8;
    state.info_png.color.colortype = LCT_RGBA;
    state.info_png.color.bitdepth = 8;
    unsigned char *png = NULL;
    size_t png_size = 0;
    unsigned error = lodepng_encode(&png, &png_size, src, (unsigned)w, (unsigned)h, &state);
    lodepng_state_cleanup(&state);
    SDL_free(packed);
    SDL_FreeSurface(surface);
    if (error || !png) {
        free(png);
        SDL_SetError("PNG encoding failed: %s", lodepng_error_text(error));
        return NULL;
    }

    // lodepng allocates with malloc; the caller releases with SDL_free.
    uint8_t *result = (uint8_t *)SDL_malloc(png_size ? png_size : 1);
    if (!result) {
        free(png);
        SDL_OutOfMemory();
        return NULL;
    }
    SDL_memcpy(result, png, png_size);
    free(png);
    if (size) *size = (uint64_t)png_size;
    return result;
}
