#pragma once
// The render context's texture and cursor caches: string-keyed chained hash
// tables with a fixed number of buckets, made on first use and freed with
// the render context.
//
// lookup_texture, lookup_cursor and lookup_system_cursor use the renderer
// and video subsystem, so they belong to the render thread (which holds
// render_lock for its frame). Other threads ask texture_size_lookup, which
// never touches the renderer.

#include <stdint.h>
#include <SDL.h>

struct RenderContext;

#define TEXTURE_MAP_BUCKETS 256
#define CURSOR_MAP_BUCKETS  16

// Kinds of texture entry.
#define TEXTURE_KIND_IMAGE         0u // loaded from a file, or pixels uploaded under this name
#define TEXTURE_KIND_RENDER_TARGET 1u // made by a render-target pass

struct TextureEntry {
    char *name;           // the key, owned
    SDL_Texture *texture; // NULL: never loaded, failed, or unloaded
    uint32_t kind;        // TEXTURE_KIND_*
    uint32_t warned;      // the out-of-bounds sprite warning was given
    TextureEntry *next;   // next entry of the bucket
    // The last load failed; the file is read again only once it looks
    // different (it appears, or its size or modification time changes).
    uint32_t load_failed;
    uint32_t failure_logged;             // its warning was given (again after a good load)
    int64_t failed_size, failed_modtime; // -1, -1: there was no file
};

struct TextureLookup {
    uint32_t kind;        // the entry's kind; 0 for the fallback
    SDL_Texture *texture; // never NULL: the entry's or the fallback texture
    TextureEntry *entry;  // NULL when the fallback is returned
};

struct CursorEntry {
    char *name;         // the key, owned
    SDL_Cursor *cursor; // NULL until made
    CursorEntry *next;
};

// Key used for SDL's system cursor `id` in the cursor map.
#define SYSTEM_CURSOR_KEY_FORMAT "$BOYEW$%d"

// h = 5381; h = (h * 33) ^ byte, 32-bit. Shared by the texture, cursor and
// font maps (which take its low 8 or 4 bits).
uint32_t texture_hash_key(const char *key);

// The entry of `name`, inserted empty when missing; never loads. NULL for a
// NULL name or no memory.
TextureEntry *lookup_texture_no_fallback(RenderContext *ctx, const char *name);
// The cached texture, a freshly loaded one, or the fallback. A path that
// failed is loaded again once its file has changed; its first failure logs
// a warning naming it. Render thread only.
TextureLookup lookup_texture(RenderContext *ctx, const char *path);
// Destroys every texture, frees every key and entry, then the array.
void texture_map_delete(TextureEntry **map);

CursorEntry *lookup_cursor_no_fallback(RenderContext *ctx, const char *name);
// A colour cursor made from the image at `path` (the first hot spot given
// for a path stays), or SDL's default cursor. Render thread only.
SDL_Cursor *lookup_cursor(RenderContext *ctx, const char *path, int32_t hot_x, int32_t hot_y);
// SDL's system cursor `id`, made once, or SDL's default cursor.
SDL_Cursor *lookup_system_cursor(RenderContext *ctx, int32_t id);
void cursor_map_delete(CursorEntry **map);

// Size of the texture `name` would have, for any thread, without touching
// the renderer: the size the render thread recorded when it made the
// texture, else the size of the image as the render thread would decode it
// (within the renderer's texture limits), remembered; a file that cannot be
// decoded is not decoded again until it looks different. 1 and the size
// written, or 0 (no such texture, or an image that would be drawn as the
// fallback) and nothing written.
int texture_size_lookup(RenderContext *ctx, const char *name, int32_t *width, int32_t *height);
// Called by whoever makes or replaces a texture under `name` (render
// targets, uploaded pixels): the size measuring will answer from now on.
void texture_size_record(const char *name, int32_t width, int32_t height);
// Called when the texture of `name` is destroyed (unloaded), so the next
// measure reads the file again.
void texture_size_forget(const char *name);
// Drops every remembered size (the render context's deletion does this
// through texture_map_delete).
void texture_size_clear(void);
