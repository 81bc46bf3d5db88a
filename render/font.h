#pragma once
// Fonts by path, their glyph atlas pages and text measuring.
//
// font_lock guards every font map and every glyph cache; each function here
// takes it for its whole run (it is recursive, and when render_lock is also
// needed render_lock is taken first). Glyphs are rasterised and page
// textures made only by fontatlas_getglyph / fontatlas_cacheglyphs, which
// belong to the render thread; lookup_font and fontatlas_calcstringrect may
// run on any thread. A GlyphEntry never moves or changes once inserted; it
// stays valid until the next call that caches glyphs in the same font (which
// may drop sizes other than its own), so use it before asking for another.

#include <stdint.h>
#include <SDL.h>
#include <stb/stb_truetype.h>

struct RenderContext;

#define FONT_MAP_BUCKETS    256
#define GLYPH_CACHE_BUCKETS 32
// Pages are at most this big on each side (less when the renderer's
// maximum texture size is smaller).
#define FONT_PAGE_MAX_SIZE 1024u
// Pixel sizes above this are measured and looked up as this size.
#define FONT_MAX_PIXEL_SIZE 4096
// A font's glyph cache holds at most this many pages and this many pixel
// sizes: past either, the glyphs of the least recently used sizes are
// dropped (and rasterised again if asked for), so a label whose size keeps
// changing cannot grow the cache without bound.
#define FONT_CACHE_MAX_PAGES 16u
#define FONT_CACHE_MAX_SIZES 64u
// The render context's default font, at the root of the search path.
#define DEFAULT_FONT_PATH "font.ttf"

struct SkylineNode {
    uint32_t x, y, width; // y: height already used over [x, x + width)
    SkylineNode *next;    // ordered by x, covering the page without gaps
};

struct AtlasPage {
    SDL_Texture *texture; // ARGB8888, static, blended; NULL if it could not be made
    SkylineNode *skyline;
    AtlasPage *next;
    uint32_t live; // cached glyphs placed on it; a page left with none is freed
};

struct GlyphEntry {
    SDL_Texture *texture; // the page's texture; NULL when never drawn (too big)
    uint32_t x, y;        // top-left of the bitmap in the page
    uint32_t w, h;        // bitmap size in pixels
    float advance;        // advance width x scale
    float lsb;            // left side bearing x scale
    float x0, y0, x1, y1; // bitmap box from the pen on the baseline, y down
};

struct GlyphCacheNode {
    uint64_t key;      // (code point << 32) | pixel size
    GlyphEntry *entry; // owned
    GlyphCacheNode *next;
    AtlasPage *page; // the page its bitmap is on; NULL when it has none
};

// When a pixel size was last asked for, so the least recently used go first.
struct GlyphSizeUse {
    uint32_t pixel_size;
    uint64_t stamp;
    GlyphSizeUse *next;
};

struct GlyphCache {
    SDL_Renderer *renderer; // the renderer pages are made on
    uint32_t page_width, page_height;
    AtlasPage *pages; // newest first
    GlyphCacheNode *buckets[GLYPH_CACHE_BUCKETS];
    uint32_t page_count;
    uint32_t size_count;
    uint64_t clock; // counts uses, for the stamps
    GlyphSizeUse *sizes;
};

struct FontAtlas {
    stbtt_fontinfo info; // its data pointer owns the font file's bytes
    GlyphCache *cache;
    float ascent, descent, line_gap; // hhea values in font units
};

struct FontMapEntry {
    char *path;       // the key, owned
    FontAtlas *atlas; // NULL when the font could not be loaded
    FontMapEntry *next;
};

// One glyph on its way into the cache.
struct GlyphBitmap {
    uint32_t w, h;
    uint64_t key;
    uint32_t *pixels; // w x h pixels (coverage << 24) | 0xFFFFFF; NULL when empty or not rasterised
    float advance, lsb, x0, y0, x1, y1;
};

// Guards every font map and glyph cache. Recursive; lives for the process.
extern SDL_mutex *font_lock;

FontMapEntry **font_map_allocate(void);
void font_map_delete(FontMapEntry **map);

// The font of `path` from the context's font map, loaded on first use (a
// failure is remembered); the context's default font for a NULL path or a
// font that cannot be had.
FontAtlas *lookup_font(RenderContext *ctx, const char *path);

// Loads a font; pages are sized from the renderer's maximum texture size,
// which this asks the renderer for (render thread only). NULL with the
// reason in SDL's error text.
FontAtlas *fontatlas_new(SDL_Renderer *renderer, const char *path);
// The same with the maximum texture size given (0 meaning no limit), for
// callers that must not touch the renderer.
FontAtlas *fontatlas_new_sized(SDL_Renderer *renderer, const char *path, int32_t max_texture_width,
                               int32_t max_texture_height);
void fontatlas_delete(FontAtlas *atlas);

// Pixel sizes below 1 give 0 (refused); sizes above FONT_MAX_PIXEL_SIZE are
// capped to it.
int32_t fontatlas_clamp_pixel_size(int32_t pixel_size);

// pixel_size / (ascender - descender), after clamping; 0 for a refused size.
float fontatlas_get_scale(FontAtlas *atlas, int32_t pixel_size);
float fontatlas_get_ascent(FontAtlas *atlas, float scale);
// Makes sure every listed code point has a cached glyph at that size.
void fontatlas_cacheglyphs(FontAtlas *atlas, int32_t pixel_size, const uint32_t *code_points, uint32_t count);
// The glyph, cached on a miss; NULL when the font has none (code point 0
// included) or the size is refused.
GlyphEntry *fontatlas_getglyph(FontAtlas *atlas, uint32_t code_point, int32_t pixel_size);
float fontatlas_get_kerningadvance(FontAtlas *atlas, uint32_t first, uint32_t second, float scale);
// Width and height of a UTF-8 text at a pixel size; either out may be NULL.
void fontatlas_calcstringrect(FontAtlas *atlas, const char *utf8_text, int32_t pixel_size, float *width_out,
                              float *height_out);

// Drops every glyph of one pixel size, and the pages left with none.
void glyphcache_evict_size(GlyphCache *cache, uint32_t pixel_size);
