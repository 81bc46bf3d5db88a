#pragma once
// The glyph cache's pieces, for its tests.
#include <stdint.h>

#include "render/font.h"

uint64_t fontatlas_glyph_key(uint32_t code_point, uint32_t pixel_size);
uint32_t fontatlas_glyph_bucket(uint64_t key);
int fontatlas_glyph_compare(const void *a, const void *b);
// Packs one bitmap into the cache's pages and inserts its entry: 1, or 0 on
// an allocation failure.
int fontatlas_pack_glyph(GlyphCache *cache, GlyphBitmap *bitmap);
// A glyph cache with no pages, for a renderer and page size; freed with
// fontatlas_delete (through its atlas) or glyphcache_delete.
GlyphCache *glyphcache_new(SDL_Renderer *renderer, uint32_t page_width, uint32_t page_height);
void glyphcache_delete(GlyphCache *cache);
GlyphEntry *glyphcache_find(GlyphCache *cache, uint64_t key);
