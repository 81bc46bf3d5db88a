// Fonts by path, glyphs rasterised by stb_truetype into atlas pages packed
// with a skyline, and text measuring.

#include "render/font.h"
#include "render/font_internal.h"

#include <math.h>
#include <physfs.h>

#include "core/fileutil.h"
#include "render/render_context.h"
#include "render/texture_cache.h"

// SDL mutexes are recursive, so an outside call may reach another locked
// function (getglyph into cacheglyphs, lookup_font into loading) safely.
SDL_mutex *font_lock = SDL_CreateMutex();

// SDL_CreateMutex gives NULL when it fails, so both helpers test for it. Without a mutex the fonts
// still work, but only one thread may then use them.
static void font_lock_take(void)
{
    if (font_lock) SDL_LockMutex(font_lock);
}

static void font_lock_give(void)
{
    if (font_lock) SDL_UnlockMutex(font_lock);
}

// ---- The font map.

FontMapEntry **font_map_allocate(void)
{
    // Zeroed memory makes every bucket an empty chain, which is what lookup_font expects to walk.
    FontMapEntry **map = (FontMapEntry **)SDL_calloc(FONT_MAP_BUCKETS, sizeof(FontMapEntry *));
    if (!map) SDL_OutOfMemory();
    return map;
}

// Frees each entry with the atlas and path it owns. An entry whose font failed to load has a NULL
// atlas, which fontatlas_delete accepts. That call takes the lock a second time, so this relies on
// the mutex being recursive.
void font_map_delete(FontMapEntry **map)
{
    if (!map) return;
    font_lock_take();
    for (uint32_t i = 0; i < FONT_MAP_BUCKETS; i++) {
        FontMapEntry *e = map[i];
        while (e) {
            FontMapEntry *next = e->next;
            fontatlas_delete(e->atlas);
            SDL_free(e->path);
            SDL_free(e);
            e = next;
        }
    }
    SDL_free(map);
    font_lock_give();
}

// Gives the atlas for a path, loading it on first use. Failures fall back to the context's default
// font, so the result is NULL only when there is no context or no default font. The caller must
// not delete the result, because the map keeps the atlas for later lookups.
FontAtlas *lookup_font(RenderContext *ctx, const char *path)
{
    if (!ctx) return NULL;
    font_lock_take();
    FontAtlas *result = ctx->default_font;
    if (!path) goto done;
    if (!ctx->font_map) {
        ctx->font_map = font_map_allocate();
        if (!ctx->font_map) goto done;
    }
    {
        // Masking with the count minus one picks a bucket evenly only while FONT_MAP_BUCKETS is a
        // power of two.
        FontMapEntry **bucket = &ctx->font_map[texture_hash_key(path) & (FONT_MAP_BUCKETS - 1)];
        for (FontMapEntry *e = *bucket; e; e = e->next) {
            if (SDL_strcmp(e->path, path) == 0) {
                // A font that failed once is not tried again.
                if (e->atlas) result = e->atlas;
                goto done;
            }
        }
        FontMapEntry *e = (FontMapEntry *)SDL_calloc(1, sizeof(FontMapEntry));
        if (!e) goto done;
        // The entry needs its own copy of the path, since later lookups compare against it long
        // after the caller's string may be gone.
        e->path = SDL_strdup(path);
        if (!e->path) {
            SDL_free(e);
            goto done;
        }
        // The size limit was read on the render thread at creation, so any
        // thread may load a font without asking the renderer.
        e->atlas = fontatlas_new_sized(ctx->renderer, path, ctx->max_texture_width, ctx->max_texture_height);
        // The entry is linked even when the atlas is NULL. That record is what stops a bad path
        // from being read from disk again on each lookup.
        e->next = *bucket;
        *bucket = e;
        if (e->atlas) result = e->atlas;
    }
done:
    font_lock_give();
    return result;
}

// ---- Loading.

static uint32_t be16(const uint8_t *p) { return ((uint32_t)p[0] << 8) | p[1]; }
// Font files store numbers with the high byte first. Each byte is widened to unsigned before the
// shift, because a byte of 0x80 or more shifted by 24 would not fit a signed int.
static uint32_t be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// stb_truetype trusts the table directory; a truncated file would send it
// reading past the end of the buffer. Every table it may look at must lie
// inside the bytes we have.
static int font_tables_inside(const uint8_t *data, uint64_t len)
{
    // The directory is a 12-byte header, with the table count at byte 4, followed by 16 bytes per
    // table. A font with 10 tables therefore needs at least 172 bytes before any record may be
    // read.
    if (len < 12) return 0;
    uint64_t tables = be16(data + 4);
    if (12u + tables * 16u > len) return 0;
    for (uint64_t i = 0; i < tables; i++) {
        const uint8_t *rec = data + 12 + i * 16;
        uint64_t offset = be32(rec + 8), length = be32(rec + 12);
        // The offset is tested first so that len - offset cannot wrap. With 1000 bytes, a table at
        // 900 of length 200 is refused because only 100 bytes remain.
        if (offset > len || length > len - offset) return 0;
    }
    return 1;
}

// Chooses one side of an atlas page. A limit of zero or less means that no limit is known, and the
// side is then FONT_PAGE_MAX_SIZE; otherwise the smaller of the two is used.
static uint32_t page_side(int32_t max_texture_side)
{
    if (max_texture_side <= 0) return FONT_PAGE_MAX_SIZE;
    return (uint32_t)max_texture_side < FONT_PAGE_MAX_SIZE ? (uint32_t)max_texture_side : FONT_PAGE_MAX_SIZE;
}

// Reads the file, checks it, and builds an atlas with an empty glyph cache. Each failure sets an
// SDL error, frees what was made so far and returns NULL. On success the caller owns the atlas and
// releases it with fontatlas_delete.
FontAtlas *fontatlas_new_sized(SDL_Renderer *renderer, const char *path, int32_t max_texture_width,
                               int32_t max_texture_height)
{
    if (!path) {
        SDL_SetError("No font path");
        return NULL;
    }
    uint64_t len = 0;
    uint8_t *bytes = (uint8_t *)loadfile(path, &len);
    if (!bytes) {
        SDL_SetError("Couldn't load '%s': %s", path, PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode()));
        return NULL;
    }
    FontAtlas *atlas = (FontAtlas *)SDL_calloc(1, sizeof(FontAtlas));
    if (!atlas) {
        SDL_free(bytes);
        SDL_OutOfMemory();
        return NULL;
    }
    int ascent = 0, descent = 0, line_gap = 0;
    // The order matters: the size must fit the signed offsets stb_truetype uses, and the directory
    // must be checked before stbtt_InitFont follows it. The library keeps a pointer to the bytes
    // instead of copying them, so after success they must live as long as the atlas.
    if (len > (uint64_t)INT32_MAX || !font_tables_inside(bytes, len) || !stbtt_InitFont(&atlas->info, bytes, 0)) {
        SDL_free(bytes);
        SDL_free(atlas);
        SDL_SetError("Font '%s' is bogus or corrupt", path);
        return NULL;
    }
    stbtt_GetFontVMetrics(&atlas->info, &ascent, &descent, &line_gap);
    if (ascent - descent <= 0) {
        // Every scale divides by this.
        SDL_free(bytes);
        SDL_free(atlas);
        SDL_SetError("Font '%s' is bogus or corrupt", path);
        return NULL;
    }
    // These stay in unscaled font units, so one atlas serves every pixel size; scale_for supplies
    // the factor.
    atlas->ascent = (float)ascent;
    atlas->descent = (float)descent;
    atlas->line_gap = (float)line_gap;
    // No page or texture is made here. The first page appears when fontatlas_pack_glyph finds
    // nowhere to put a glyph.
    atlas->cache = glyphcache_new(renderer, page_side(max_texture_width), page_side(max_texture_height));
    if (!atlas->cache) {
        SDL_free(bytes);
        SDL_free(atlas);
        SDL_OutOfMemory();
        return NULL;
    }
    return atlas;
}

FontAtlas *fontatlas_new(SDL_Renderer *renderer, const char *path)
{
    SDL_RendererInfo info;
    SDL_zero(info);
    // Clearing again after a failed query leaves both limits at 0, which page_side reads as
    // unknown. A NULL renderer takes the same path and gives an atlas that can measure text but
    // has no textures.
    if (renderer && SDL_GetRendererInfo(renderer, &info) != 0) SDL_zero(info);
    return fontatlas_new_sized(renderer, path, info.max_texture_width, info.max_texture_height);
}

void fontatlas_delete(FontAtlas *atlas)
{
    if (!atlas) return;
    font_lock_take();
    glyphcache_delete(atlas->cache);
    // This is the file buffer loaded in fontatlas_new_sized, which nothing else frees.
    SDL_free(atlas->info.data);
    SDL_free(atlas);
    font_lock_give();
}

// ---- The glyph cache.

GlyphCache *glyphcache_new(SDL_Renderer *renderer, uint32_t page_width, uint32_t page_height)
{
    GlyphCache *cache = (GlyphCache *)SDL_calloc(1, sizeof(GlyphCache));
    if (!cache) return NULL;
    cache->renderer = renderer;
    cache->page_width = page_width;
    cache->page_height = page_height;
    return cache;
}

// A page's texture, skyline and record; the caller unlinks it.
static void page_destroy(AtlasPage *page)
{
    // Glyph entries only borrow this pointer. A page may be destroyed only once no entry on it
    // will be drawn again, which the live count tracks during eviction.
    if (page->texture) SDL_DestroyTexture(page->texture);
    SkylineNode *n = page->skyline;
    while (n) {
        SkylineNode *next = n->next;
        SDL_free(n);
        n = next;
    }
    SDL_free(page);
}

// Frees everything the cache owns, without updating live counts or page totals because the whole
// cache goes. The nodes' page pointers dangle after the first loop, so the later loops must not
// follow them.
void glyphcache_delete(GlyphCache *cache)
{
    if (!cache) return;
    AtlasPage *page = cache->pages;
    while (page) {
        AtlasPage *next = page->next;
        page_destroy(page);
        page = next;
    }
    for (uint32_t i = 0; i < GLYPH_CACHE_BUCKETS; i++) {
        GlyphCacheNode *node = cache->buckets[i];
        while (node) {
            GlyphCacheNode *next = node->next;
            SDL_free(node->entry);
            SDL_free(node);
            node = next;
        }
    }
    GlyphSizeUse *use = cache->sizes;
    while (use) {
        GlyphSizeUse *next = use->next;
        SDL_free(use);
        use = next;
    }
    SDL_free(cache);
}

// The code point fills the high 32 bits and the size the low 32, so code point 0x41 at size 16
// becomes 0x0000004100000010. Eviction and packing recover the size by truncating the key to 32
// bits.
uint64_t fontatlas_glyph_key(uint32_t code_point, uint32_t pixel_size)
{
    return ((uint64_t)code_point << 32) | pixel_size;
}

uint32_t fontatlas_glyph_bucket(uint64_t key)
{
    uint32_t code_point = (uint32_t)(key >> 32), pixel_size = (uint32_t)key;
    // Only the low 16 bits of the code point survive this shift, so 0x1F600 and 0xF600 at one size
    // share a bucket. That costs a longer chain but never a wrong glyph, since glyphcache_find
    // compares the whole key.
    uint32_t a = (code_point << 16) | (pixel_size & 0xFFFFu);
    a = (a ^ 61u) ^ (a >> 16);
    a = a * 9u;
    a = a ^ (a >> 4);
    a = a * 0x27D4EB2Du;
    a = a ^ (a >> 15);
    return a & (GLYPH_CACHE_BUCKETS - 1);
}

GlyphEntry *glyphcache_find(GlyphCache *cache, uint64_t key)
{
    if (!cache) return NULL;
    for (GlyphCacheNode *n = cache->buckets[fontatlas_glyph_bucket(key)]; n; n = n->next)
        if (n->key == key) return n->entry;
    return NULL;
}

// On success the cache owns the entry; on failure it stays with the caller, who must free it. The
// page is NULL for a glyph too large to place. Otherwise its live count rises by one, to be
// matched by one decrement at eviction.
static int glyphcache_insert(GlyphCache *cache, uint64_t key, GlyphEntry *entry, AtlasPage *page)
{
    GlyphCacheNode *node = (GlyphCacheNode *)SDL_calloc(1, sizeof(GlyphCacheNode));
    if (!node) return 0;
    uint32_t b = fontatlas_glyph_bucket(key);
    node->key = key;
    node->entry = entry;
    node->page = page;
    node->next = cache->buckets[b];
    cache->buckets[b] = node;
    if (page) page->live++;
    return 1;
}

// ---- Keeping the cache bounded.

static void free_page(GlyphCache *cache, AtlasPage *page)
{
    // Walking the links themselves, not the pages, lets the first page be removed in the same way
    // as one further down the list.
    for (AtlasPage **at = &cache->pages; *at; at = &(*at)->next) {
        if (*at == page) {
            *at = page->next;
            break;
        }
    }
    page_destroy(page);
    cache->page_count--;
}

// Drops every glyph of one size, then the size's own record. Pages left without glyphs go too, so
// entry pointers and textures taken for this size are invalid afterwards. The keys are spread by
// hash, so all buckets have to be searched.
void glyphcache_evict_size(GlyphCache *cache, uint32_t pixel_size)
{
    if (!cache) return;
    for (uint32_t i = 0; i < GLYPH_CACHE_BUCKETS; i++) {
        for (GlyphCacheNode **at = &cache->buckets[i]; *at;) {
            GlyphCacheNode *node = *at;
            if ((uint32_t)node->key != pixel_size) {
                at = &node->next;
                continue;
            }
            *at = node->next;
            // A page keeps its place while other sizes still have glyphs on it.
            if (node->page && --node->page->live == 0) free_page(cache, node->page);
            SDL_free(node->entry);
            SDL_free(node);
        }
    }
    for (GlyphSizeUse **at = &cache->sizes; *at; at = &(*at)->next) {
        if ((*at)->pixel_size == pixel_size) {
            GlyphSizeUse *gone = *at;
            *at = gone->next;
            SDL_free(gone);
            cache->size_count--;
            break;
        }
    }
}

// The least recently used size other than `keep`; 0 when there is none.
static uint32_t least_recent_size(const GlyphCache *cache, uint32_t keep)
{
    const GlyphSizeUse *oldest = NULL;
    // The smallest stamp is the oldest use, as touch_size hands out rising clock values. Returning
    // 0 can mean none because size 0 is turned away before it reaches touch_size.
    for (const GlyphSizeUse *u = cache->sizes; u; u = u->next)
        if (u->pixel_size != keep && (!oldest || u->stamp < oldest->stamp)) oldest = u;
    return oldest ? oldest->pixel_size : 0;
}

// Marks `pixel_size` as just used, making room for it among the sizes.
static void touch_size(GlyphCache *cache, uint32_t pixel_size)
{
    // Most calls ask for the size asked for last, kept at the front.
    GlyphSizeUse *use = cache->sizes;
    if (!use || use->pixel_size != pixel_size) {
        GlyphSizeUse **at = &cache->sizes;
        while (*at && (*at)->pixel_size != pixel_size)
            at = &(*at)->next;
        use = *at;
        if (use) {
            *at = use->next;
        } else {
            // Room is made before the new record is allocated, so the list does not grow past its
            // limit. With a limit of N and N sizes held, one pass evicts the oldest and leaves N -
            // 1.
            while (cache->size_count >= FONT_CACHE_MAX_SIZES) {
                const uint32_t victim = least_recent_size(cache, pixel_size);
                if (!victim) break;
                glyphcache_evict_size(cache, victim);
            }
            use = (GlyphSizeUse *)SDL_calloc(1, sizeof(GlyphSizeUse));
            if (!use) return;
            use->pixel_size = pixel_size;
            cache->size_count++;
        }
        // The list head is read again here because an eviction above may have changed it.
        use->next = cache->sizes;
        cache->sizes = use;
    }
    use->stamp = ++cache->clock;
}

// Before a page is added: while the cache is at its page budget, drop the
// least recently used sizes, and as a last resort the size being packed
// itself, until a page has been freed.
static void make_room_for_page(GlyphCache *cache, uint32_t pixel_size)
{
    // Evicting one size may free no page at all, since sizes share pages, so this repeats until a
    // page has really gone. Each pass with a victim removes one size record, which keeps the loop
    // finite.
    while (cache->page_count >= FONT_CACHE_MAX_PAGES) {
        uint32_t victim = least_recent_size(cache, pixel_size);
        if (!victim) {
            const uint32_t before = cache->page_count;
            glyphcache_evict_size(cache, pixel_size);
            if (cache->page_count == before) break; // pages of glyphs no size owns: none here
            continue;
        }
        glyphcache_evict_size(cache, victim);
    }
}

// ---- Packing.

// Taller first, then wider first.
int fontatlas_glyph_compare(const void *a, const void *b)
{
    const GlyphBitmap *x = (const GlyphBitmap *)a, *y = (const GlyphBitmap *)b;
    // The larger side sorts first by comparison, not subtraction, because a difference of large
    // sides might not fit the int result. Placing tall glyphs first leaves lower gaps for the
    // short ones that follow.
    if (x->h != y->h) return x->h > y->h ? -1 : 1;
    if (x->w != y->w) return x->w > y->w ? -1 : 1;
    return 0;
}

// Adds an empty page to the front of the list, so the newest page is the first one tried for later
// glyphs. It returns NULL only when memory for the records runs out; without a texture the page is
// still packed and its glyphs can still be measured.
static AtlasPage *new_page(GlyphCache *cache)
{
    AtlasPage *page = (AtlasPage *)SDL_calloc(1, sizeof(AtlasPage));
    SkylineNode *node = (SkylineNode *)SDL_calloc(1, sizeof(SkylineNode));
    if (!page || !node) {
        SDL_free(page);
        SDL_free(node);
        return NULL;
    }
    // One node at x 0 and y 0 spanning the full width is the skyline of an empty page. From here
    // on the nodes cover the width from left to right without gaps, and each y is the first free
    // row below what is packed there.
    node->width = cache->page_width;
    page->skyline = node;
    if (cache->renderer) {
        page->texture = SDL_CreateTexture(cache->renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC,
                                          (int)cache->page_width, (int)cache->page_height);
    }
    if (page->texture) {
        SDL_SetTextureBlendMode(page->texture, SDL_BLENDMODE_BLEND);
        // Start transparent, so filtering at a glyph's margin samples nothing.
        void *clear = SDL_calloc((size_t)cache->page_width * cache->page_height, 4);
        if (clear) {
            SDL_UpdateTexture(page->texture, NULL, clear, (int)(cache->page_width * 4));
            SDL_free(clear);
        }
    }
    page->next = cache->pages;
    cache->pages = page;
    cache->page_count++;
    return page;
}

// The best place on a page for a cell W x H: the node the cell starts on and
// the cell's top edge. 0 when the page has no room.
static int find_on_page(const GlyphCache *cache, const AtlasPage *page, uint64_t W, uint64_t H, SkylineNode **best_node,
                        SkylineNode **best_prev, uint64_t *best_top)
{
    int found = 0;
    SkylineNode *prev = NULL;
    for (SkylineNode *n = page->skyline; n; prev = n, n = n->next) {
        // The sum is done in 64 bits so that it cannot wrap and let a cell past the right edge.
        if ((uint64_t)n->x + W > cache->page_width) continue;
        uint64_t covered = 0, floor_y = 0;
        const SkylineNode *m = n;
        while (m && covered < W) {
            // A cell spanning several nodes must rest on the one reaching furthest down. Over
            // nodes at y 12 and y 5, a cell of height 10 gets floor 12 and top 22.
            if (m->y > floor_y) floor_y = m->y;
            covered += m->width;
            m = m->next;
        }
        if (covered < W) continue;
        uint64_t top = floor_y + H;
        if (top > cache->page_height) continue;
        // The lowest resulting edge wins, and a tie goes to the narrower node, which saves wide
        // runs for wide glyphs. For a 10 by 12 cell, a node at y 12 gives 24 and one at y 0 gives
        // 12, so the second is chosen.
        if (!found || top < *best_top || (top == *best_top && n->width < (*best_node)->width)) {
            found = 1;
            *best_top = top;
            *best_node = n;
            *best_prev = prev;
        }
    }
    return found;
}

static void insert_entry_fields(GlyphEntry *e, const GlyphBitmap *bm)
{
    e->w = bm->w;
    e->h = bm->h;
    e->advance = bm->advance;
    e->lsb = bm->lsb;
    e->x0 = bm->x0;
    e->y0 = bm->y0;
    e->x1 = bm->x1;
    e->y1 = bm->y1;
}

// Finds a cell for the glyph, records its entry, updates the skyline and uploads the pixels. It
// returns 0 when memory runs out, with nothing cached for the glyph. The bitmap and its pixels
// remain the caller's to free.
int fontatlas_pack_glyph(GlyphCache *cache, GlyphBitmap *bm)
{
    if (!cache || !bm) return 0;
    // The extra 2 is a one-pixel margin on every side, which keeps filtering from picking up a
    // neighbour. An 8 by 10 glyph takes a 10 by 12 cell and on an empty page is drawn from (1, 1).
    const uint64_t W = (uint64_t)bm->w + 2, H = (uint64_t)bm->h + 2;
    GlyphEntry *entry = (GlyphEntry *)SDL_calloc(1, sizeof(GlyphEntry));
    if (!entry) return 0;
    insert_entry_fields(entry, bm);

    if (W > cache->page_width || H > cache->page_height) {
        // Never drawn, still measured and advanced.
        if (!glyphcache_insert(cache, bm->key, entry, NULL)) {
            SDL_free(entry);
            return 0;
        }
        return 1;
    }

    SkylineNode *node = NULL, *prev = NULL;
    uint64_t top = 0;
    AtlasPage *page = NULL;
    for (AtlasPage *p = cache->pages; p; p = p->next) {
        if (find_on_page(cache, p, W, H, &node, &prev, &top)) {
            page = p;
            break;
        }
    }
    if (!page) {
        // Eviction must come before the new page is made, or the page count would already include
        // it. It may free pages, which is harmless here because no node or page has been chosen
        // yet.
        make_room_for_page(cache, (uint32_t)bm->key);
        page = new_page(cache);
        if (!page || !find_on_page(cache, page, W, H, &node, &prev, &top)) {
            SDL_free(entry);
            return 0;
        }
    }

    // Everything that can fail is allocated before the skyline changes.
    SkylineNode *added = (SkylineNode *)SDL_calloc(1, sizeof(SkylineNode));
    if (!added) {
        SDL_free(entry);
        return 0;
    }
    const uint32_t cell_x = node->x, cell_y = (uint32_t)(top - H);
    entry->texture = page->texture;
    entry->x = cell_x + 1;
    entry->y = cell_y + 1;
    if (!glyphcache_insert(cache, bm->key, entry, page)) {
        SDL_free(added);
        SDL_free(entry);
        return 0;
    }

    added->x = cell_x;
    added->y = (uint32_t)top;
    added->width = (uint32_t)W;
    added->next = node;
    if (prev)
        prev->next = added;
    else
        page->skyline = added;

    const uint64_t end = (uint64_t)cell_x + W;
    // The new node now covers the start of the old ones, so those wholly under it are removed and
    // the last is trimmed. On an empty page 100 wide, a cell of width 10 cuts the old node to x 10
    // and width 90, and the widths still add up to 100.
    while (added->next && added->next->x < end) {
        SkylineNode *next = added->next;
        uint64_t next_end = (uint64_t)next->x + next->width;
        if (next_end > end) {
            next->width = (uint32_t)(next_end - end);
            next->x = (uint32_t)end;
            break;
        }
        added->next = next->next;
        SDL_free(next);
    }
    // Neighbours at the same height become one node, so wide flat runs count as one when ties are
    // settled. After a merge the walk stays on the same node, because the one after may match too.
    for (SkylineNode *n = page->skyline; n && n->next;) {
        if (n->next->y == n->y) {
            SkylineNode *gone = n->next;
            n->width += gone->width;
            n->next = gone->next;
            SDL_free(gone);
        } else {
            n = n->next;
        }
    }

    if (page->texture && bm->pixels && bm->w > 0 && bm->h > 0) {
        // The rectangle leaves out the margin, so the border keeps the transparent pixels written
        // when the page was made.
        SDL_Rect rect = {(int)entry->x, (int)entry->y, (int)bm->w, (int)bm->h};
        SDL_UpdateTexture(page->texture, &rect, bm->pixels, (int)(bm->w * 4));
    }
    return 1;
}

// ---- Glyphs.

int32_t fontatlas_clamp_pixel_size(int32_t pixel_size)
{
    // Zero is the mark for no usable size: it gives a scale of 0, and the glyph functions return
    // early on it. Sizes above the maximum share the maximum's cached glyphs.
    if (pixel_size < 1) return 0;
    return pixel_size > FONT_MAX_PIXEL_SIZE ? FONT_MAX_PIXEL_SIZE : pixel_size;
}

static float scale_for(const FontAtlas *atlas, int32_t size)
{
    if (size <= 0) return 0.0f;
    // The pixel size is the full height from ascent to descent, with descent normally negative. An
    // ascent of 1600 and a descent of -400 at size 20 give 20 / 2000, a scale of 0.01.
    return (float)size / (atlas->ascent - atlas->descent);
}

float fontatlas_get_scale(FontAtlas *atlas, int32_t pixel_size)
{
    if (!atlas) return 0.0f;
    return scale_for(atlas, fontatlas_clamp_pixel_size(pixel_size));
}

float fontatlas_get_ascent(FontAtlas *atlas, float scale) { return atlas ? atlas->ascent * scale : 0.0f; }

// Code points beyond Unicode (the decoder's invalid mark among them) have no
// glyph; stb_truetype takes a signed int and must not see them.
static int glyph_index(const FontAtlas *atlas, uint32_t code_point)
{
    // Glyph 0 is the font's missing-glyph slot. Callers treat it as nothing to draw, so such
    // characters get no entry, no advance and no kerning.
    if (code_point == 0 || code_point > 0x10FFFFu) return 0;
    return stbtt_FindGlyphIndex(&atlas->info, (int)code_point);
}

// Box, metrics and (when it can be drawn) pixels of one glyph. 0 only when
// memory runs out.
static int make_bitmap(FontAtlas *atlas, int glyph, float scale, uint64_t key, GlyphBitmap *bm)
{
    int advance = 0, lsb = 0, x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    stbtt_GetGlyphHMetrics(&atlas->info, glyph, &advance, &lsb);
    stbtt_GetGlyphBitmapBox(&atlas->info, glyph, scale, scale, &x0, &y0, &x1, &y1);
    // The subtraction is widened because two int edges can lie further apart than an int can hold.
    int64_t w = (int64_t)x1 - x0, h = (int64_t)y1 - y0;
    if (w < 0) w = 0;
    if (h < 0) h = 0;
    bm->key = key;
    bm->advance = (float)advance * scale;
    bm->lsb = (float)lsb * scale;
    bm->x0 = (float)x0;
    bm->y0 = (float)y0;
    bm->x1 = (float)x1;
    bm->y1 = (float)y1;
    bm->pixels = NULL;
    const GlyphCache *cache = atlas->cache;
    // A glyph whose cell cannot fit a page is never drawn, so it is not
    // rasterised either; its metrics still serve measuring.
    if (w + 2 > (int64_t)cache->page_width || h + 2 > (int64_t)cache->page_height) {
        bm->w = (uint32_t)(w > UINT32_MAX - 2 ? UINT32_MAX - 2 : w);
        bm->h = (uint32_t)(h > UINT32_MAX - 2 ? UINT32_MAX - 2 : h);
        return 1;
    }
    bm->w = (uint32_t)w;
    bm->h = (uint32_t)h;
    // A blank such as a space ends here with its advance set and no pixels. It is still cached, in
    // a cell of 2 by 2 made only of margin.
    if (w == 0 || h == 0) return 1;
    const uint64_t count = (uint64_t)w * (uint64_t)h;
    uint8_t *coverage = (uint8_t *)SDL_malloc(count);
    uint32_t *pixels = (uint32_t *)SDL_malloc(count * 4);
    if (!coverage || !pixels) {
        SDL_free(coverage);
        SDL_free(pixels);
        return 0;
    }
    stbtt_MakeGlyphBitmap(&atlas->info, coverage, (int)w, (int)h, (int)w, scale, scale, glyph);
    // Coverage becomes the alpha of a white pixel, matching the page's ARGB8888 format: a coverage
    // of 128 gives 0x80FFFFFF. White lets a colour modulation on the texture tint the text freely.
    for (uint64_t i = 0; i < count; i++)
        pixels[i] = ((uint32_t)coverage[i] << 24) | 0x00FFFFFFu;
    SDL_free(coverage);
    bm->pixels = pixels;
    return 1;
}

// Rasterises the missing glyphs of a batch first and packs them afterwards, so that they can be
// sorted by height. It reports no failure; a caller learns of a glyph that was not cached by
// looking it up.
void fontatlas_cacheglyphs(FontAtlas *atlas, int32_t pixel_size, const uint32_t *code_points, uint32_t count)
{
    const int32_t size = fontatlas_clamp_pixel_size(pixel_size);
    if (!atlas || !atlas->cache || !code_points || count == 0 || size == 0) return;
    font_lock_take();
    GlyphBitmap *bitmaps = (GlyphBitmap *)SDL_calloc(count, sizeof(GlyphBitmap));
    if (!bitmaps) {
        font_lock_give();
        return;
    }
    // The size is marked as used before packing, so it is registered with the newest stamp when
    // pages have to be freed.
    touch_size(atlas->cache, (uint32_t)size);
    const float scale = scale_for(atlas, size);
    uint32_t recorded = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t key = fontatlas_glyph_key(code_points[i], (uint32_t)size);
        if (glyphcache_find(atlas->cache, key)) continue;
        const int glyph = glyph_index(atlas, code_points[i]);
        if (glyph == 0) continue;
        // The slot is taken only on success. A failed glyph leaves its pixels NULL and the next
        // one reuses the slot, so the first recorded slots are exactly those to pack and free.
        if (make_bitmap(atlas, glyph, scale, key, &bitmaps[recorded])) recorded++;
    }
    if (recorded > 1) SDL_qsort(bitmaps, recorded, sizeof(GlyphBitmap), fontatlas_glyph_compare);
    for (uint32_t i = 0; i < recorded; i++)
        if (!fontatlas_pack_glyph(atlas->cache, &bitmaps[i])) break;
    for (uint32_t i = 0; i < recorded; i++)
        SDL_free(bitmaps[i].pixels);
    SDL_free(bitmaps);
    font_lock_give();
}

// Returns the cached glyph, rasterising it on a miss, or NULL when the font lacks it or memory
// runs out. The entry belongs to the cache and dies when its size is evicted, so do not hold it
// across calls that may cache other glyphs.
GlyphEntry *fontatlas_getglyph(FontAtlas *atlas, uint32_t code_point, int32_t pixel_size)
{
    const int32_t size = fontatlas_clamp_pixel_size(pixel_size);
    if (!atlas || !atlas->cache || code_point == 0 || size == 0) return NULL;
    font_lock_take();
    const uint64_t key = fontatlas_glyph_key(code_point, (uint32_t)size);
    GlyphEntry *entry = glyphcache_find(atlas->cache, key);
    if (!entry) {
        fontatlas_cacheglyphs(atlas, size, &code_point, 1);
        entry = glyphcache_find(atlas->cache, key);
    } else {
        // A hit has to refresh the stamp itself, or a size in constant use would look old and be
        // evicted. On a miss fontatlas_cacheglyphs has done it.
        touch_size(atlas->cache, (uint32_t)size);
    }
    font_lock_give();
    return entry;
}

static float kerning_glyphs(const FontAtlas *atlas, int first, int second, float scale)
{
    if (first == 0 || second == 0) return 0.0f;
    // Fonts with neither table have no kerning, which spares a library call for each pair.
    if (!atlas->info.kern && !atlas->info.gpos) return 0.0f;
    return (float)stbtt_GetGlyphKernAdvance(&atlas->info, first, second) * scale;
}

float fontatlas_get_kerningadvance(FontAtlas *atlas, uint32_t first, uint32_t second, float scale)
{
    if (!atlas || first == 0 || second == 0) return 0.0f;
    font_lock_take();
    float k = kerning_glyphs(atlas, glyph_index(atlas, first), glyph_index(atlas, second), scale);
    font_lock_give();
    return k;
}

// Whole pixels of advance, as drawing steps the pen.
static float measure_advance(FontAtlas *atlas, uint32_t code_point, int32_t size, float scale, int glyph)
{
    // Call with the font lock held, as this reads the cache. A miss takes the advance straight
    // from the font, so measuring neither rasterises glyphs nor evicts any, and both ways give the
    // same number.
    const GlyphEntry *e = glyphcache_find(atlas->cache, fontatlas_glyph_key(code_point, (uint32_t)size));
    if (e) return truncf(e->advance);
    if (glyph == 0) return 0.0f;
    int advance = 0, lsb = 0;
    stbtt_GetGlyphHMetrics(&atlas->info, glyph, &advance, &lsb);
    return truncf((float)advance * scale);
}

void fontatlas_calcstringrect(FontAtlas *atlas, const char *utf8_text, int32_t pixel_size, float *width_out,
                              float *height_out)
{
    if (!atlas) {
        if (width_out) *width_out = 0.0f;
        if (height_out) *height_out = 0.0f;
        return;
    }
    const int32_t size = fontatlas_clamp_pixel_size(pixel_size);
    const float scale = scale_for(atlas, size);
    // The height is that of one line and does not depend on the text, so it is set even for NULL
    // text. An ascent of 1600, a descent of -400 and a gap of 200 at scale 0.01 give 22.
    if (height_out) *height_out = (atlas->ascent - atlas->descent + atlas->line_gap) * scale;
    if (!width_out) return;
    if (!utf8_text || size == 0) {
        *width_out = 0.0f;
        return;
    }
    font_lock_take();
    const char *p = utf8_text;
    uint32_t c = utf8codepoint(&p);
    // The second character is read only if there was a first, so the decoder is not called again
    // once the text has ended.
    uint32_t n = c ? utf8codepoint(&p) : 0;
    int glyph_c = glyph_index(atlas, c);
    float width = 0.0f;
    while (c != 0) {
        const float advance = measure_advance(atlas, c, size, scale, glyph_c);
        if (n == 0) {
            width += advance;
            break;
        }
        const int glyph_n = glyph_index(atlas, n);
        // Only the advance is cut to whole pixels; kerning keeps its fraction. Advances of 9.7 and
        // 8.6 with a kerning of -0.5 give 9 - 0.5 + 8 = 16.5.
        width += advance + kerning_glyphs(atlas, glyph_c, glyph_n, scale);
        c = n;
        glyph_c = glyph_n;
        n = utf8codepoint(&p);
    }
    font_lock_give();
    *width_out = width;
}
