// Image decoding from PhysicsFS (JPEG by libjpeg-turbo, PNG by lodepng, the
// other formats by stb_image), and PNG encoding with lodepng.

#include "render/image.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

#include <SDL.h>
#include <jpeglib.h>
#include <lodepng.h>
#include <stb/stb_image.h>

// The decoder treats its count as a length to copy, so an error must read as
// "nothing more", never as a negative count.
int stbi_physfs_read(void *file, char *destination, int count)
{
    if (!file || !destination || count <= 0) return 0;
    PHYSFS_sint64 got = PHYSFS_readBytes((PHYSFS_File *)file, destination, (PHYSFS_uint64)count);
    if (got <= 0) return 0;
    if (got > count) return count;
    return (int)got;
}

// Skips may go backwards. A target outside the file is pinned to its ends,
// so a skip past the end leaves the file at end of file, as the decoder
// expects, rather than at the old position.
void stbi_physfs_skip(void *file, int n)
{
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

int stbi_physfs_eof(void *file)
{
    if (!file) return 1;
    return PHYSFS_eof((PHYSFS_File *)file) ? 1 : 0;
}

static const stbi_io_callbacks physfs_callbacks = {
    stbi_physfs_read,
    stbi_physfs_skip,
    stbi_physfs_eof,
};

// ---- Which decoder
//
// A file's declared size is checked before anything is allocated for its
// pixels. JPEG goes to libjpeg-turbo and PNG to lodepng, decoders fuzzed
// upstream: stb_image's (this version's) JPEG Huffman tables write out of
// bounds on crafted files. stb decodes the rest, after a check of the PNM
// header, whose numbers it adds up without an overflow check.

enum ImageFormat { IMAGE_OTHER, IMAGE_JPEG, IMAGE_PNG, IMAGE_PNM };

static ImageFormat sniff_format(const uint8_t *b, size_t n)
{
    static const uint8_t png_magic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (n >= 2 && b[0] == 0xFF && b[1] == 0xD8) return IMAGE_JPEG;
    if (n >= 8 && SDL_memcmp(b, png_magic, 8) == 0) return IMAGE_PNG;
    if (n >= 2 && b[0] == 'P' && (b[1] == '5' || b[1] == '6')) return IMAGE_PNM;
    return IMAGE_OTHER;
}

static int size_allowed(int64_t w, int64_t h, int32_t max_w, int32_t max_h)
{
    return w > 0 && h > 0 && w <= max_w && h <= max_h && (uint64_t)w * (uint64_t)h * 4u <= (uint64_t)INT32_MAX;
}

// The whole file in memory (SDL's allocator), for the decoders that take a
// buffer. NULL when it cannot be read.
static uint8_t *read_whole(PHYSFS_File *file, size_t *len)
{
    const PHYSFS_sint64 n = PHYSFS_fileLength(file);
    if (n < 0 || (uint64_t)n > (uint64_t)INT32_MAX) return NULL;
    uint8_t *data = (uint8_t *)SDL_malloc(n ? (size_t)n : 1);
    if (!data) return NULL;
    const PHYSFS_sint64 got = PHYSFS_readBytes(file, data, (PHYSFS_uint64)n);
    if (got < 0) {
        SDL_free(data);
        return NULL;
    }
    *len = (size_t)got;
    return data;
}

// The width and height of a binary PNM header, read as stb_image reads them
// (whitespace and # comments between the numbers) but with every number
// checked: 1 when both are sane and the maximum value is one stb accepts.
static int pnm_header_ok(PHYSFS_File *file)
{
    char c = 0;
    auto next = [&]() -> int {
        if (PHYSFS_readBytes(file, &c, 1) != 1) return 0;
        return 1;
    };
    if (!next() || !next()) return 0; // "P5" or "P6"
    int have = next();
    int64_t values[3];
    for (int i = 0; i < 3; i++) {
        for (;;) {
            while (have && (c == ' ' || (c >= '\t' && c <= '\r')))
                have = next();
            if (!have || c != '#') break;
            while (have && c != '\n' && c != '\r')
                have = next();
        }
        if (!have || c < '0' || c > '9') return 0;
        int64_t v = 0;
        while (have && c >= '0' && c <= '9') {
            v = v * 10 + (c - '0');
            if (v > INT32_MAX / 10) return 0;
            have = next();
        }
        values[i] = v;
    }
    return values[0] > 0 && values[1] > 0 && values[2] > 0 && values[2] <= 65535;
}

// ---- JPEG through libjpeg-turbo

struct JpegFailure {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

static void jpeg_failed(j_common_ptr cinfo) { longjmp(((JpegFailure *)cinfo->err)->jump, 1); }
static void jpeg_no_message(j_common_ptr, int) {}
static void jpeg_no_output(j_common_ptr) {}

// Decodes (or, with pixels NULL, only measures) a JPEG held in memory.
// Nothing here may own C++ state: a decoding error jumps back to setjmp.
static int jpeg_decode(const uint8_t *data, size_t len, int32_t max_w, int32_t max_h, uint8_t **pixels, int32_t *width,
                       int32_t *height)
{
    jpeg_decompress_struct cinfo;
    JpegFailure failure;
    uint8_t *volatile out = NULL;
    cinfo.err = jpeg_std_error(&failure.mgr);
    failure.mgr.error_exit = jpeg_failed;
    failure.mgr.emit_message = jpeg_no_message;
    failure.mgr.output_message = jpeg_no_output;
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(&cinfo);
        SDL_free(out);
        return 0;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, (unsigned long)len);
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK ||
        !size_allowed(cinfo.image_width, cinfo.image_height, max_w, max_h)) {
        jpeg_destroy_decompress(&cinfo);
        return 0;
    }
    const int32_t w = (int32_t)cinfo.image_width, h = (int32_t)cinfo.image_height;
    if (pixels) {
        // Adobe's (inverted) CMYK comes out as such and is turned to RGB
        // below; everything else is converted by the library.
        const int cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
        cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
        jpeg_start_decompress(&cinfo);
        if (cinfo.output_width != (JDIMENSION)w || cinfo.output_height != (JDIMENSION)h ||
            cinfo.output_components != 4) {
            jpeg_destroy_decompress(&cinfo);
            return 0;
        }
        out = (uint8_t *)SDL_malloc((size_t)w * (size_t)h * 4u);
        if (!out) {
            jpeg_destroy_decompress(&cinfo);
            return 0;
        }
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = out + (size_t)cinfo.output_scanline * (size_t)w * 4u;
            if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
        }
        jpeg_finish_decompress(&cinfo);
        if (cmyk) {
            for (size_t i = 0; i < (size_t)w * (size_t)h * 4u; i += 4) {
                const unsigned k = out[i + 3];
                for (int ch = 0; ch < 3; ch++) {
                    const unsigned t = out[i + ch] * k + 128u;
                    out[i + ch] = (uint8_t)((t + (t >> 8)) >> 8);
                }
                out[i + 3] = 255;
            }
        }
        *pixels = out;
    }
    jpeg_destroy_decompress(&cinfo);
    *width = w;
    *height = h;
    return 1;
}

// ---- PNG through lodepng

static int png_decode(const uint8_t *data, size_t len, int32_t max_w, int32_t max_h, uint8_t **pixels, int32_t *width,
                      int32_t *height)
{
    LodePNGState state;
    lodepng_state_init(&state);
    // As lenient about checksums as the decoder used before.
    state.decoder.ignore_crc = 1;
    state.decoder.zlibsettings.ignore_adler32 = 1;
    unsigned w = 0, h = 0;
    int ok = lodepng_inspect(&w, &h, &state, data, len) == 0 && size_allowed(w, h, max_w, max_h);
    if (ok && pixels) {
        state.info_raw.colortype = LCT_RGBA;
        state.info_raw.bitdepth = 8; // 16-bit samples keep their high byte
        unsigned char *decoded = NULL;
        ok = lodepng_decode(&decoded, &w, &h, &state, data, len) == 0 && decoded && size_allowed(w, h, max_w, max_h);
        // lodepng allocates with malloc; the caller frees with SDL_free.
        *pixels = ok ? (uint8_t *)SDL_malloc((size_t)w * h * 4u) : NULL;
        if (*pixels) SDL_memcpy(*pixels, decoded, (size_t)w * h * 4u);
        free(decoded);
        ok = *pixels != NULL;
    }
    lodepng_state_cleanup(&state);
    if (!ok) return 0;
    *width = (int32_t)w;
    *height = (int32_t)h;
    return 1;
}

// ---- Everything else through stb_image

// This stb_image mishandles 16-bit PNMs twice: asked for four channels it
// converts them as if the samples were bytes and then reads the result as
// 16-bit (a buffer half the size it reads), and it keeps the samples in the
// file's big-endian byte order. So such a file is read in its own channels
// at 16 bits, and each sample's first byte, its high byte, is expanded to
// RGBA here as stb expands the others: grey to R = G = B, alpha 255 where
// there is none.
static stbi_uc *pnm_high_bytes_to_rgba(stbi_us *samples, int w, int h, int channels)
{
    stbi_uc *out = channels >= 1 && channels <= 4 ? (stbi_uc *)SDL_malloc((size_t)w * h * 4u) : NULL;
    if (out) {
        const stbi_uc *bytes = (const stbi_uc *)samples;
        for (size_t i = 0, n = (size_t)w * h; i < n; i++) {
            const stbi_uc *p = bytes + i * (size_t)channels * 2u;
            stbi_uc *q = out + i * 4;
            const int colour = channels >= 3;
            q[0] = p[0];
            q[1] = colour ? p[2] : p[0];
            q[2] = colour ? p[4] : p[0];
            q[3] = channels == 2 ? p[2] : channels == 4 ? p[6] : 255;
        }
    }
    stbi_image_free(samples);
    return out;
}

static int stb_decode(PHYSFS_File *file, ImageFormat format, int32_t max_w, int32_t max_h, uint8_t **pixels,
                      int32_t *width, int32_t *height)
{
    int w = 0, h = 0, channels = 0;
    if (!stbi_info_from_callbacks(&physfs_callbacks, file, &w, &h, &channels) || !size_allowed(w, h, max_w, max_h))
        return 0;
    if (pixels) {
        int deep_pnm = 0;
        if (format == IMAGE_PNM) {
            if (!PHYSFS_seek(file, 0)) return 0;
            deep_pnm = stbi_is_16_bit_from_callbacks(&physfs_callbacks, file);
        }
        if (!PHYSFS_seek(file, 0)) return 0;
        stbi_uc *decoded = NULL;
        if (deep_pnm) {
            stbi_us *samples = stbi_load_16_from_callbacks(&physfs_callbacks, file, &w, &h, &channels, 0);
            decoded = samples ? pnm_high_bytes_to_rgba(samples, w, h, channels) : NULL;
        } else {
            // Asking for 8-bit output makes stb_image keep the high byte of
            // every 16-bit sample itself (its 16-to-8 reduction is value >> 8).
            decoded = stbi_load_from_callbacks(&physfs_callbacks, file, &w, &h, &channels, 4);
        }
        if (!decoded) return 0;
        if (!size_allowed(w, h, max_w, max_h)) {
            stbi_image_free(decoded);
            return 0;
        }
        *pixels = decoded;
    }
    *width = w;
    *height = h;
    return 1;
}

// Measures the image at `path` and, with pixels given, decodes it.
static int image_open(const char *path, int32_t max_w, int32_t max_h, uint8_t **pixels, int32_t *width, int32_t *height)
{
    if (!path) return 0;
    PHYSFS_File *file = PHYSFS_openRead(path);
    if (!file) return 0;
    uint8_t head[8];
    const PHYSFS_sint64 got = PHYSFS_readBytes(file, head, sizeof head);
    const ImageFormat format = sniff_format(head, got > 0 ? (size_t)got : 0);
    int ok = PHYSFS_seek(file, 0) != 0;
    if (ok && (format == IMAGE_JPEG || format == IMAGE_PNG)) {
        size_t len = 0;
        uint8_t *data = read_whole(file, &len);
        ok = data && (format == IMAGE_JPEG ? jpeg_decode : png_decode)(data, len, max_w, max_h, pixels, width, height);
        SDL_free(data);
    } else if (ok) {
        ok = format != IMAGE_PNM || (pnm_header_ok(file) && PHYSFS_seek(file, 0));
        ok = ok && stb_decode(file, format, max_w, max_h, pixels, width, height);
    }
    PHYSFS_close(file);
    return ok;
}

uint8_t *load_image_within(const char *path, int32_t max_width, int32_t max_height, int32_t *width, int32_t *height)
{
    uint8_t *pixels = NULL;
    int32_t w = 0, h = 0;
    if (!image_open(path, max_width, max_height, &pixels, &w, &h)) return NULL;
    if (width) *width = w;
    if (height) *height = h;
    return pixels;
}

uint8_t *load_image(const char *path, int32_t *width, int32_t *height)
{
    return load_image_within(path, IMAGE_MAX_SIDE, IMAGE_MAX_SIDE, width, height);
}

void free_image(void *pixels)
{
    if (pixels) SDL_free(pixels);
}

int image_read_size(const char *path, int32_t *width, int32_t *height)
{
    int32_t w = 0, h = 0;
    // Measured against the same limit as loading: an image too big to load
    // has no size to report.
    if (!image_open(path, IMAGE_MAX_SIDE, IMAGE_MAX_SIDE, NULL, &w, &h)) return 0;
    if (width) *width = w;
    if (height) *height = h;
    return 1;
}

// SDL surfaces address rows with an int pitch and the whole image with an
// int byte count.
static int surface_size_ok(int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0) return 0;
    uint64_t bytes = (uint64_t)w * (uint64_t)h * 4u;
    return bytes <= (uint64_t)INT32_MAX;
}

uint8_t *encode_png(const uint8_t *pixels, int32_t width, int32_t height, int32_t output_width, int32_t output_height,
                    uint64_t *size)
{
    if (size) *size = 0;
    if (!pixels || !surface_size_ok(width, height)) {
        SDL_SetError("Bad image for PNG encoding");
        return NULL;
    }
    if (output_width < 0 || output_height < 0) {
        SDL_SetError("Bad output size %d x %d", (int)output_width, (int)output_height);
        return NULL;
    }
    SDL_Surface *surface =
        SDL_CreateRGBSurfaceWithFormatFrom((void *)pixels, width, height, 32, width * 4, SDL_PIXELFORMAT_ABGR8888);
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
