#include "bindings/draw/texture_atlas.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mruby/array.h>
#include <mruby/hash.h>
#include <mruby/string.h>

#include <SDL.h>
#include <stb/stb_ds.h>

#include "core/ruby_call.h"

const uint32_t texture_atlas_percents[TEXTURE_ATLAS_VARIANTS] = {100, 125, 150, 200, 250, 300, 400};

TextureAtlasEntry *texture_atlas_map;

static void free_entry_texts(TextureAtlasEntry *e)
{
    for (int i = 0; i < TEXTURE_ATLAS_VARIANTS; i++)
        free((void *)e->pairs[i].path);
}

void texture_atlas_map_reset(void)
{
    if (texture_atlas_map) {
        for (ptrdiff_t i = 0; i < shlen(texture_atlas_map); i++)
            free_entry_texts(&texture_atlas_map[i]);
        shfree(texture_atlas_map);
    }
    texture_atlas_map = NULL;
}

static char *copy_text(const char *p, size_t len)
{
    char *out = (char *)malloc(len + 1);
    if (!out) return NULL;
    memcpy(out, p, len);
    out[len] = '\0';
    return out;
}

static void ensure_map(void)
{
    if (!texture_atlas_map) sh_new_strdup(texture_atlas_map);
}

// Adds or replaces one entry from counted texts (Ruby strings need not end in NUL).
static int insert_counted(const char *key, size_t key_len, const char *const paths[], const size_t lens[],
                          const uint32_t scales[])
{
    ensure_map();
    char *key_copy = copy_text(key, key_len);
    if (!key_copy) return 0;
    TextureAtlasEntry entry;
    memset(&entry, 0, sizeof(entry));
    int ok = 1;
    for (int i = 0; i < TEXTURE_ATLAS_VARIANTS; i++) {
        entry.pairs[i].path = copy_text(paths[i], lens[i]);
        entry.pairs[i].scale = scales[i];
        if (!entry.pairs[i].path) ok = 0;
    }
    if (ok) {
        const ptrdiff_t old = shgeti(texture_atlas_map, key_copy);
        if (old >= 0) free_entry_texts(&texture_atlas_map[old]);
        entry.key = key_copy;
        shputs(texture_atlas_map, entry); // strdup mode keeps its own copy of the key
    } else {
        free_entry_texts(&entry);
    }
    free(key_copy);
    return ok;
}

int texture_atlas_insert(const char *key, const TextureAtlasPair pairs[TEXTURE_ATLAS_VARIANTS])
{
    const char *paths[TEXTURE_ATLAS_VARIANTS];
    size_t lens[TEXTURE_ATLAS_VARIANTS];
    uint32_t scales[TEXTURE_ATLAS_VARIANTS];
    for (int i = 0; i < TEXTURE_ATLAS_VARIANTS; i++) {
        paths[i] = pairs[i].path;
        lens[i] = strlen(pairs[i].path);
        scales[i] = pairs[i].scale;
    }
    return insert_counted(key, strlen(key), paths, lens, scales);
}

static int has_nul(mrb_value str) { return memchr(RSTRING_PTR(str), 0, (size_t)RSTRING_LEN(str)) != NULL; }

void texture_atlas_build_from_ruby(mrb_state *mrb, mrb_value atlas)
{
    ensure_map();
    if (!mrb_hash_p(atlas)) return;
    const int arena = mrb_gc_arena_save(mrb);
    mrb_value pairs = ruby_call_named(mrb, atlas, "to_a", 0, NULL).value;
    if (!mrb_array_p(pairs)) {
        mrb_gc_arena_restore(mrb, arena);
        return;
    }
    mrb_value file_keys[TEXTURE_ATLAS_VARIANTS], scale_keys[TEXTURE_ATLAS_VARIANTS];
    char name[32];
    for (int v = 0; v < TEXTURE_ATLAS_VARIANTS; v++) {
        snprintf(name, sizeof(name), "texture_%u", texture_atlas_percents[v]);
        file_keys[v] = mrb_symbol_value(mrb_intern_cstr(mrb, name));
        snprintf(name, sizeof(name), "texture_%u_scale_enum", texture_atlas_percents[v]);
        scale_keys[v] = mrb_symbol_value(mrb_intern_cstr(mrb, name));
    }
    for (mrb_int i = 0; i < RARRAY_LEN(pairs); i++) {
        mrb_value pair = RARRAY_PTR(pairs)[i];
        if (!mrb_array_p(pair) || RARRAY_LEN(pair) < 2) continue;
        mrb_value path = RARRAY_PTR(pair)[0];
        mrb_value variants = RARRAY_PTR(pair)[1];
        // A NUL inside a path would make the map key differ from what games look up.
        if (!mrb_string_p(path) || has_nul(path) || !mrb_hash_p(variants)) continue;
        const char *paths[TEXTURE_ATLAS_VARIANTS];
        size_t lens[TEXTURE_ATLAS_VARIANTS];
        uint32_t scales[TEXTURE_ATLAS_VARIANTS];
        int valid = 1;
        for (int v = 0; v < TEXTURE_ATLAS_VARIANTS && valid; v++) {
            mrb_value file = mrb_hash_get(mrb, variants, file_keys[v]);
            mrb_value scale = mrb_hash_get(mrb, variants, scale_keys[v]);
            if (!mrb_string_p(file) || has_nul(file) || !mrb_integer_p(scale)) {
                valid = 0;
                break;
            }
            paths[v] = RSTRING_PTR(file);
            lens[v] = (size_t)RSTRING_LEN(file);
            scales[v] = (uint32_t)mrb_integer(scale);
        }
        if (valid) insert_counted(RSTRING_PTR(path), (size_t)RSTRING_LEN(path), paths, lens, scales);
    }
    mrb_gc_arena_restore(mrb, arena);
}

void texture_atlas_lookup_text(TextureAtlasLookup *out, const char *path)
{
    out->found = 0;
    if (!path) return;
    if (!texture_atlas_map) {
        ensure_map();
        return;
    }
    // Most games ship no variants: spare every sprite the hashing of its path.
    if (shlen(texture_atlas_map) == 0) return;
    const ptrdiff_t i = shgeti(texture_atlas_map, path);
    if (i < 0) return;
    out->found = 1;
    memcpy(out->pairs, texture_atlas_map[i].pairs, sizeof(out->pairs));
}

void texture_atlas_lookup(TextureAtlasLookup *out, mrb_value path)
{
    out->found = 0;
    if (!mrb_string_p(path)) return;
    // Without variants (no hd, or none shipped) there is nothing to find: every sprite is spared
    // the copy of its path, and the map is made as the text lookup would make it.
    if (!texture_atlas_map || shlen(texture_atlas_map) == 0) {
        ensure_map();
        return;
    }
    // The map wants a NUL-terminated key; Ruby strings need not have one.
    char buffer[512];
    const size_t len = (size_t)RSTRING_LEN(path);
    if (memchr(RSTRING_PTR(path), 0, len)) return;
    char *key = len < sizeof(buffer) ? buffer : (char *)SDL_malloc(len + 1);
    if (!key) return;
    memcpy(key, RSTRING_PTR(path), len);
    key[len] = '\0';
    texture_atlas_lookup_text(out, key);
    if (key != buffer) SDL_free(key);
}

bool texture_atlas_has_variants(void) { return texture_atlas_map && shlen(texture_atlas_map) > 0; }

int texture_atlas_count(void) { return texture_atlas_map ? (int)shlen(texture_atlas_map) : 0; }
