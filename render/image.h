#pragma once
// Image files to pixels and pixels to PNG bytes.
//
// Pixels are width x height x 4 bytes, R, G, B, A in memory (SDL's
// ABGR8888), top row first, no padding between rows. Buffers returned here
// come from SDL's allocator and belong to the caller.

#include <stdint.h>
#include <physfs.h>

// The largest side of an image decoded when the caller has no limit of its
// own (the largest texture any renderer here makes).
#define IMAGE_MAX_SIDE 16384

// Decodes the image at a PhysicsFS path into 8-bit RGBA (16-bit files keep
// the high byte of each sample). Returns NULL when the file cannot be opened
// or decoded, or when the size its header declares is beyond IMAGE_MAX_SIDE
// (checked before anything is allocated for the pixels); width and height
// are written only on success. Safe on any thread: no state is kept between
// calls.
uint8_t *load_image(const char *path, int32_t *width, int32_t *height);
// The same with the caller's limit on each side (a renderer's texture size).
uint8_t *load_image_within(const char *path, int32_t max_width, int32_t max_height, int32_t *width, int32_t *height);

// Releases what load_image returned; NULL is ignored.
void free_image(void *pixels);

// Reads only the size from the image file's header (no pixels decoded).
// 1 on success, else 0 and nothing written (also for a size beyond
// IMAGE_MAX_SIDE). Safe on any thread.
int image_read_size(const char *path, int32_t *width, int32_t *height);

// Encodes RGBA pixels as a PNG file in memory. When output_width and
// output_height are both non-zero and both differ from the source size the
// image is scaled to that size first (nearest pixel, copied, not blended);
// otherwise it is encoded at its own size. Returns the bytes (SDL_free them)
// with their count in *size, or NULL.
uint8_t *encode_png(const uint8_t *pixels, int32_t width, int32_t height, int32_t output_width, int32_t output_height,
                    uint64_t *size);

// The reading callbacks through which the decoder pulls bytes from an open
// PhysicsFS file (the user pointer is the PHYSFS_File*).
int stbi_physfs_read(void *file, char *destination, int count);
void stbi_physfs_skip(void *file, int n);
int stbi_physfs_eof(void *file);
