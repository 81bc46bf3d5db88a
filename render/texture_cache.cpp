// Texture and cursor caches of the render context, and the texture sizes
// the simulation thread measures sprites with.

#include "render/texture_cache.h"

#include <physfs.h>

#include "core/log.h"
#include "render/image.h"
#include "render/render_context.h"

uint32_t texture_hash_key(const char *key)
{
    uint32_t h = 5381u;
    for (const unsigned char *p = (const unsigned char *)key; *p; p++)
        h = (h * 33u) ^ (uint32_t)*p;
    return h;
}

// ---- Textures.

// Finds `name` in a bucket map made on first use, inserting an empty entry
// when there is none. Both caches' entries have a `name` and a `next`.
template <typename Entry> static Entry *find_or_insert(Entry ***map, uint32_t buckets, const char *name)
{
    if (!*map) {
        *map = (Entry **)SDL_calloc(buckets, sizeof(Entry *));
        if (!*map) return NULL;
    }
    Entry **bucket = &(*map)[texture_hash_key(name) & (buckets - 1)];
    for (Entry *e = *bucket; e; e = e->next)
        if (SDL_strcmp(e->name, name) == 0) return e;
    Entry *e = (Entry *)SDL_calloc(1, sizeof(Entry));
    if (!e) return NULL;
    e->name = SDL_strdup(name);
    if (!e->name) {
        SDL_free(e);
        return NULL;
    }
    e->next = *bucket;
    *bucket = e;
    return e;
}

TextureEntry *lookup_texture_no_fallback(RenderContext *ctx, const char *name)
{
    if (!ctx || !name) return NULL;
    return find_or_insert(&ctx->texture_map, TEXTURE_MAP_BUCKETS, name);
}

static SDL_Texture *texture_from_pixels(SDL_Renderer *renderer, const uint8_t *pixels, int32_t w, int32_t h)
{
    if (!renderer) return NULL;
    SDL_Texture *texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, w, h);
    if (!texture) return NULL;
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    if (SDL_UpdateTexture(texture, NULL, pixels, w * 4) != 0) {
        SDL_DestroyTexture(texture);
        return NULL;
    }
    return texture;
}

// What the file at `path` looks like from outside: size and modification
// time, both -1 when there is no such file.
static void file_look(const char *path, int64_t *size, int64_t *modtime)
{
    PHYSFS_Stat st;
    if (!PHYSFS_stat(path, &st)) {
        *size = *modtime = -1;
        return;
    }
    *size = st.filesize;
    *modtime = st.modtime;
}

// The largest image the renderer takes. Refused before decoding when a file
// declares more: a few bytes of header may ask for gigabytes. The limits are
// set when the render context is made and never change, so any thread may
// read them.
static void texture_limits(const RenderContext *ctx, int32_t *max_w, int32_t *max_h)
{
    *max_w = ctx && ctx->max_texture_width > 0 ? SDL_min(ctx->max_texture_width, IMAGE_MAX_SIDE) : IMAGE_MAX_SIDE;
    *max_h = ctx && ctx->max_texture_height > 0 ? SDL_min(ctx->max_texture_height, IMAGE_MAX_SIDE) : IMAGE_MAX_SIDE;
}

static void texture_size_record_failure(const char *name, int64_t size, int64_t modtime);

TextureLookup lookup_texture(RenderContext *ctx, const char *path)
{
    TextureLookup result = {0, ctx ? ctx->fallback_texture : NULL, NULL};
    TextureEntry *entry = lookup_texture_no_fallback(ctx, path);
    if (!entry) return result;
    if (entry->texture) {
        result.kind = entry->kind;
        result.texture = entry->texture;
        result.entry = entry;
        return result;
    }
    // Looked at before reading, so a file that changes while it is read is
    // read again next time.
    int64_t size = -1, modtime = -1;
    file_look(path, &size, &modtime);
    // A sprite names its image every frame: an image that failed is not
    // decoded again until there is something new to decode.
    if (entry->load_failed && size == entry->failed_size && modtime == entry->failed_modtime) return result;
    int32_t max_w, max_h;
    texture_limits(ctx, &max_w, &max_h);
    int32_t w = 0, h = 0;
    uint8_t *pixels = load_image_within(path, max_w, max_h, &w, &h);
    const int decoded = pixels != NULL;
    SDL_Texture *texture = NULL;
    if (pixels) {
        texture = texture_from_pixels(ctx->renderer, pixels, w, h);
        free_image(pixels);
    }
    entry->texture = texture;
    entry->kind = TEXTURE_KIND_IMAGE;
    entry->warned = 0;
    if (!texture) {
        entry->load_failed = 1;
        entry->failed_size = size;
        entry->failed_modtime = modtime;
        if (!entry->failure_logged) {
            log_warn("Engine", "Could not load the image =%s= (%s); the fallback texture is drawn in its place.", path,
                     size < 0  ? "no such file"
                     : decoded ? "the renderer refused it"
                               : "it cannot be decoded");
            entry->failure_logged = 1;
        }
        // Measuring answers with what is drawn, the fallback, until the
        // file looks different.
        texture_size_record_failure(path, size, modtime);
        return result;
    }
    entry->load_failed = 0;
    entry->failure_logged = 0;
    texture_size_record(path, w, h);
    result.texture = texture;
    result.entry = entry;
    return result;
}

void texture_map_delete(TextureEntry **map)
{
    texture_size_clear();
    if (!map) return;
    for (uint32_t i = 0; i < TEXTURE_MAP_BUCKETS; i++) {
        TextureEntry *e = map[i];
        while (e) {
            TextureEntry *next = e->next;
            if (e->texture) SDL_DestroyTexture(e->texture);
            SDL_free(e->name);
            SDL_free(e);
            e = next;
        }
    }
    SDL_free(map);
}

// ---- Cursors.

CursorEntry *lookup_cursor_no_fallback(RenderContext *ctx, const char *name)
{
    if (!ctx || !name) return NULL;
    return find_or_insert(&ctx->cursor_map, CURSOR_MAP_BUCKETS, name);
}

SDL_Cursor *lookup_cursor(RenderContext *ctx, const char *path, int32_t hot_x, int32_t hot_y)
{
    CursorEntry *entry = lookup_cursor_no_fallback(ctx, path);
    if (!entry) return SDL_GetDefaultCursor();
    if (entry->cursor) return entry->cursor;
    int32_t w = 0, h = 0;
    uint8_t *pixels = load_image(path, &w, &h);
    if (!pixels) {
        entry->cursor = NULL;
        return SDL_GetDefaultCursor();
    }
    SDL_Surface *surface = SDL_CreateRGBSurfaceWithFormatFrom(pixels, w, h, 32, w * 4, SDL_PIXELFORMAT_ABGR8888);
    if (!surface) {
        free_image(pixels);
        entry->cursor = NULL;
        return SDL_GetDefaultCursor();
    }
    entry->cursor = SDL_CreateColorCursor(surface, hot_x, hot_y);
    SDL_FreeSurface(surface);
    free_image(pixels);
    return entry->cursor ? entry->cursor : SDL_GetDefaultCursor();
}

SDL_Cursor *lookup_system_cursor(RenderContext *ctx, int32_t id)
{
    char key[32];
    SDL_snprintf(key, sizeof key, SYSTEM_CURSOR_KEY_FORMAT, (int)id);
    CursorEntry *entry = lookup_cursor_no_fallback(ctx, key);
    if (!entry) return SDL_GetDefaultCursor();
    if (!entry->cursor) entry->cursor = SDL_CreateSystemCursor((SDL_SystemCursor)id);
    return entry->cursor ? entry->cursor : SDL_GetDefaultCursor();
}

void cursor_map_delete(CursorEntry **map)
{
    if (!map) return;
    for (uint32_t i = 0; i < CURSOR_MAP_BUCKETS; i++) {
        CursorEntry *e = map[i];
        while (e) {
            CursorEntry *next = e->next;
            if (e->cursor) SDL_FreeCursor(e->cursor);
            SDL_free(e->name);
            SDL_free(e);
            e = next;
        }
    }
    SDL_free(map);
}

// ---- Sizes for measuring.
//
// A table of its own with a short lock, so the simulation thread never walks
// the texture map (which the render thread changes under render_lock) and
// never waits for a frame to finish.

struct TextureSize {
    char *name;
    int32_t width, height;
    TextureSize *next;
    // Measured from the file, which could not be decoded: no size until the
    // file looks different (or the render thread records one).
    int failed;
    int64_t failed_size, failed_modtime;
};

static TextureSize *texture_sizes[TEXTURE_MAP_BUCKETS];

static SDL_mutex *texture_size_lock(void)
{
    static SDL_mutex *lock = SDL_CreateMutex();
    return lock;
}

static TextureSize **size_slot(const char *name)
{
    TextureSize **slot = &texture_sizes[texture_hash_key(name) & (TEXTURE_MAP_BUCKETS - 1)];
    while (*slot && SDL_strcmp((*slot)->name, name) != 0)
        slot = &(*slot)->next;
    return slot;
}

// Lock held. The entry of `name`, made when there is none; NULL without memory.
static TextureSize *size_entry(const char *name)
{
    TextureSize **slot = size_slot(name);
    if (*slot) return *slot;
    TextureSize *s = (TextureSize *)SDL_calloc(1, sizeof(TextureSize));
    if (!s) return NULL;
    s->name = SDL_strdup(name);
    if (!s->name) {
        SDL_free(s);
        return NULL;
    }
    s->next = texture_sizes[texture_hash_key(name) & (TEXTURE_MAP_BUCKETS - 1)];
    texture_sizes[texture_hash_key(name) & (TEXTURE_MAP_BUCKETS - 1)] = s;
    return s;
}

void texture_size_record(const char *name, int32_t width, int32_t height)
{
    SDL_mutex *lock = texture_size_lock();
    if (!name || !lock || width <= 0 || height <= 0) return;
    SDL_LockMutex(lock);
    TextureSize *s = size_entry(name);
    if (s) {
        s->width = width;
        s->height = height;
        s->failed = 0;
    }
    SDL_UnlockMutex(lock);
}

// The file as it looks now cannot be made a texture.
static void texture_size_record_failure(const char *name, int64_t size, int64_t modtime)
{
    SDL_mutex *lock = texture_size_lock();
    if (!name || !lock) return;
    SDL_LockMutex(lock);
    TextureSize *s = size_entry(name);
    if (s) s->failed = 1, s->failed_size = size, s->failed_modtime = modtime;
    SDL_UnlockMutex(lock);
}

void texture_size_forget(const char *name)
{
    SDL_mutex *lock = texture_size_lock();
    if (!name || !lock) return;
    SDL_LockMutex(lock);
    TextureSize **slot = size_slot(name);
    if (*slot) {
        TextureSize *s = *slot;
        *slot = s->next;
        SDL_free(s->name);
        SDL_free(s);
    }
    SDL_UnlockMutex(lock);
}

void texture_size_clear(void)
{
    SDL_mutex *lock = texture_size_lock();
    if (!lock) return;
    SDL_LockMutex(lock);
    for (uint32_t i = 0; i < TEXTURE_MAP_BUCKETS; i++) {
        TextureSize *s = texture_sizes[i];
        while (s) {
            TextureSize *next = s->next;
            SDL_free(s->name);
            SDL_free(s);
            s = next;
        }
        texture_sizes[i] = NULL;
    }
    SDL_UnlockMutex(lock);
}

int texture_size_lookup(RenderContext *ctx, const char *name, int32_t *width, int32_t *height)
{
    SDL_mutex *lock = texture_size_lock();
    if (!name || !lock) return 0;
    SDL_LockMutex(lock);
    TextureSize *s = *size_slot(name);
    const int known = s && !s->failed, failed = s && s->failed;
    int64_t failed_size = -1, failed_modtime = -1;
    if (known) {
        if (width) *width = s->width;
        if (height) *height = s->height;
    } else if (failed) {
        failed_size = s->failed_size, failed_modtime = s->failed_modtime;
    }
    SDL_UnlockMutex(lock);
    if (known) return 1;
    // Looked at before reading, so a file that changes while it is read is
    // read again next time.
    int64_t size = -1, modtime = -1;
    file_look(name, &size, &modtime);
    if (failed && size == failed_size && modtime == failed_modtime) return 0;
    // Not made yet: what the render thread will make of the file, found as
    // it finds it (a header alone may promise what the data cannot keep).
    // Decoded outside the lock, once per look of the file; a size the render
    // thread records meanwhile wins.
    int32_t max_w, max_h, w = 0, h = 0;
    texture_limits(ctx, &max_w, &max_h);
    uint8_t *pixels = load_image_within(name, max_w, max_h, &w, &h);
    const int decoded = pixels != NULL;
    free_image(pixels);
    SDL_LockMutex(lock);
    s = size_entry(name);
    int answer = decoded;
    if (s && !s->failed && s->width > 0) {
        // Recorded by the render thread meanwhile.
        w = s->width, h = s->height, answer = 1;
    } else if (s && decoded) {
        s->width = w, s->height = h, s->failed = 0;
    } else if (s) {
        s->failed = 1, s->failed_size = size, s->failed_modtime = modtime;
    }
    SDL_UnlockMutex(lock);
    if (!answer) return 0;
    if (width) *width = w;
    if (height) *height = h;
    return 1;
}
