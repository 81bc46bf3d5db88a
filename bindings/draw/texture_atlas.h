#pragma once
// Sprites shipped at several resolutions: per sprite path, the file to load at each atlas percent.
#include <stdint.h>
#include <mruby.h>

enum { TEXTURE_ATLAS_VARIANTS = 7 };

// The atlas percents, in variant order.
extern const uint32_t texture_atlas_percents[TEXTURE_ATLAS_VARIANTS];

struct TextureAtlasPair {
    const char *path; // never NULL
    uint32_t scale;   // percent the file was made for
};

struct TextureAtlasEntry {
    char *key; // the sprite path as games write it
    TextureAtlasPair pairs[TEXTURE_ATLAS_VARIANTS];
};

struct TextureAtlasLookup {
    uint32_t found;
    TextureAtlasPair pairs[TEXTURE_ATLAS_VARIANTS];
};

// The stb_ds string map from sprite path to entry; NULL until built or first looked up.
extern TextureAtlasEntry *texture_atlas_map;

void texture_atlas_map_reset(void);
// Fills the map from the runtime's atlas Hash; entries whose values are not Strings and
// Integers are skipped. The texts are copied, so the Hash need not outlive the map.
void texture_atlas_build_from_ruby(mrb_state *mrb, mrb_value atlas);
// Adds or replaces one entry (copies every text); 1 on success.
int texture_atlas_insert(const char *key, const TextureAtlasPair pairs[TEXTURE_ATLAS_VARIANTS]);
// Finds a path; a path that is not a String finds nothing.
void texture_atlas_lookup(TextureAtlasLookup *out, mrb_value path);
void texture_atlas_lookup_text(TextureAtlasLookup *out, const char *path);
// Whether any path has variants; when none has, every lookup finds nothing.
bool texture_atlas_has_variants(void);
// Entries in the map (tests).
int texture_atlas_count(void);
