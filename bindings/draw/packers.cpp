#include "bindings/draw/packers.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

#include <mruby/hash.h>
#include <mruby/string.h>

#include "core/game_state.h"
#include "core/mruby_layout.h"
#include "core/ruby_call.h"
#include "render/current_scene.h"
#include "bindings/draw/draw_symbols.h"
#include "render/render_context.h"
#include "render/scene_format.h"
#include "render/threadstream.h"

uint32_t ruby_value_to_u32(mrb_value value, uint32_t fallback)
{
    if (mrb_integer_p(value)) return (uint32_t)(uint64_t)mrb_integer(value);
    if (mrb_float_p(value)) {
        const double d = mrb_float(value);
        // Out-of-range conversions are undefined in C++: give them defined answers.
        if (isnan(d)) return 0;
        if (d >= 2147483647.0) return (uint32_t)INT32_MAX;
        if (d <= -2147483648.0) return (uint32_t)INT32_MIN;
        return (uint32_t)(int32_t)d;
    }
    return fallback;
}

float ruby_value_to_f32(mrb_value value, float fallback)
{
    if (mrb_float_p(value)) return (float)mrb_float(value);
    if (mrb_integer_p(value)) return (float)mrb_integer(value);
    return fallback;
}

int ruby_alpha_drops(mrb_value a)
{
    if (mrb_nil_p(a)) return 0;
    if (!mrb_integer_p(a) && !mrb_float_p(a)) return 1;
    return ruby_value_to_u32(a, 0) == 0;
}

int threadstream_pack_ruby_int(ThreadStream *stream, mrb_value value)
{
    return threadstream_pack_int(stream, ruby_value_to_u32(value, 0));
}

int threadstream_pack_ruby_int_or_default(ThreadStream *stream, mrb_value value, uint32_t fallback)
{
    return threadstream_pack_int(stream, ruby_value_to_u32(value, fallback));
}

int threadstream_pack_ruby_float(ThreadStream *stream, mrb_value value)
{
    return threadstream_pack_float(stream, ruby_value_to_f32(value, 0.0f));
}

int threadstream_pack_ruby_float_or_default(ThreadStream *stream, mrb_value value, float fallback)
{
    return threadstream_pack_float(stream, ruby_value_to_f32(value, fallback));
}

int threadstream_pack_ruby_string(ThreadStream *stream, mrb_value value)
{
    if (mrb_string_p(value)) {
        return threadstream_pack_buffer(stream, RSTRING_PTR(value), (uint64_t)RSTRING_LEN(value));
    }
    return threadstream_pack_buffer(stream, NULL, 0);
}

// ---- Primitive packers

static inline float f32(mrb_value v, float fallback) { return ruby_value_to_f32(v, fallback); }
static inline uint32_t u32(mrb_value v, uint32_t fallback) { return ruby_value_to_u32(v, fallback); }

static int atlas_row(uint32_t percent)
{
    for (int i = 0; i < TEXTURE_ATLAS_VARIANTS; i++) {
        if (texture_atlas_percents[i] == percent) return i;
    }
    return -1;
}

// The text of a path as the stream should carry it: a String up to its first NUL (the reader
// takes the buffer as a C string anyway), a Symbol its name, anything else the white texture.
static SceneBuffer path_text(mrb_state *mrb, mrb_value path)
{
    SceneBuffer b;
    if (mrb_string_p(path)) {
        const char *p = RSTRING_PTR(path);
        const void *nul = memchr(p, 0, (size_t)RSTRING_LEN(path));
        b.data = p;
        b.len = nul ? (uint64_t)((const char *)nul - p) : (uint64_t)RSTRING_LEN(path);
        return b;
    }
    if (mrb_symbol_p(path) && mrb) {
        mrb_int len = 0;
        const char *name = mrb_sym_name_len(mrb, mrb_symbol(path), &len);
        if (name) {
            b.data = name;
            b.len = (uint64_t)len;
            return b;
        }
    }
    return scene_buffer(SCENE_WHITE_TEXTURE_PATH);
}

// The path and scale of a sprite or triangle: the atlas variant of a String path at one of the
// fixed percents, else the path's own text at 100.
static SceneBuffer choose_path(mrb_state *mrb, mrb_value path, const TextureAtlasPair *atlas_pairs,
                               uint32_t atlas_percent, uint32_t *scale)
{
    *scale = 100;
    if (mrb_string_p(path) && atlas_pairs) {
        const int row = atlas_row(atlas_percent);
        if (row >= 0) {
            *scale = atlas_pairs[row].scale;
            return scene_buffer(atlas_pairs[row].path);
        }
    }
    return path_text(mrb, path);
}

static void fill_sprite(SceneSprite *c, mrb_value x, mrb_value y, mrb_value w, mrb_value h, mrb_value angle,
                        mrb_value a, mrb_value r, mrb_value g, mrb_value b, mrb_value tile_x, mrb_value tile_y,
                        mrb_value tile_w, mrb_value tile_h, bool flip_horizontally, bool flip_vertically,
                        mrb_value angle_anchor_x, mrb_value angle_anchor_y, mrb_value source_x, mrb_value source_y,
                        mrb_value source_w, mrb_value source_h, mrb_value blendmode_enum)
{
    c->x = f32(x, 0.0f);
    c->y = f32(y, 0.0f);
    c->w = f32(w, 0.0f);
    c->h = f32(h, 0.0f);
    c->angle = f32(angle, 0.0f);
    c->r = u32(r, 255);
    c->g = u32(g, 255);
    c->b = u32(b, 255);
    c->a = u32(a, 255);
    c->tile_x = f32(tile_x, SCENE_TILE_NONE_X);
    c->tile_y = f32(tile_y, SCENE_TILE_NONE_Y);
    c->tile_w = f32(tile_w, SCENE_TILE_NONE_W);
    c->tile_h = f32(tile_h, SCENE_TILE_NONE_H);
    c->source_x = f32(source_x, 0.0f);
    c->source_y = f32(source_y, 0.0f);
    c->source_w = f32(source_w, SCENE_SOURCE_WHOLE);
    c->source_h = f32(source_h, SCENE_SOURCE_WHOLE);
    c->flip_horizontally = flip_horizontally ? 1 : 0;
    c->flip_vertically = flip_vertically ? 1 : 0;
    c->angle_anchor_x = f32(angle_anchor_x, SCENE_ANCHOR_CENTER);
    c->angle_anchor_y = f32(angle_anchor_y, SCENE_ANCHOR_CENTER);
    c->blendmode_enum = u32(blendmode_enum, SCENE_BLEND_DEFAULT);
}

void threadstream_pack_sprite(ThreadStream *stream, const TextureAtlasPair *atlas_pairs, uint32_t atlas_percent,
                              mrb_state *mrb, mrb_value x, mrb_value y, mrb_value w, mrb_value h, mrb_value path,
                              mrb_value angle, mrb_value a, mrb_value r, mrb_value g, mrb_value b, mrb_value tile_x,
                              mrb_value tile_y, mrb_value tile_w, mrb_value tile_h, bool flip_horizontally,
                              bool flip_vertically, mrb_value angle_anchor_x, mrb_value angle_anchor_y,
                              mrb_value source_x, mrb_value source_y, mrb_value source_w, mrb_value source_h,
                              mrb_value blendmode_enum)
{
    if (ruby_alpha_drops(a)) return;
    SceneSprite c;
    c.path = choose_path(mrb, path, atlas_pairs, atlas_percent, &c.scale_percent);
    fill_sprite(&c, x, y, w, h, angle, a, r, g, b, tile_x, tile_y, tile_w, tile_h, flip_horizontally, flip_vertically,
                angle_anchor_x, angle_anchor_y, source_x, source_y, source_w, source_h, blendmode_enum);
    c.z = 0.0f;
    c.angle_x = 0.0f;
    c.angle_y = 0.0f;
    scene_write_sprite(stream, &c);
}

void threadstream_pack_sprite_vr(ThreadStream *stream, const TextureAtlasPair *ignored_pairs, uint32_t ignored_percent,
                                 mrb_state *mrb, mrb_value x, mrb_value y, mrb_value z, mrb_value w, mrb_value h,
                                 mrb_value path, mrb_value angle_x, mrb_value angle_y, mrb_value angle, mrb_value a,
                                 mrb_value r, mrb_value g, mrb_value b, mrb_value tile_x, mrb_value tile_y,
                                 mrb_value tile_w, mrb_value tile_h, bool flip_horizontally, bool flip_vertically,
                                 mrb_value angle_anchor_x, mrb_value angle_anchor_y, mrb_value source_x,
                                 mrb_value source_y, mrb_value source_w, mrb_value source_h, mrb_value blendmode_enum)
{
    (void)ignored_pairs;
    (void)ignored_percent;
    if (ruby_alpha_drops(a)) return;
    SceneSprite c;
    c.path = path_text(mrb, path);
    c.scale_percent = 100;
    fill_sprite(&c, x, y, w, h, angle, a, r, g, b, tile_x, tile_y, tile_w, tile_h, flip_horizontally, flip_vertically,
                angle_anchor_x, angle_anchor_y, source_x, source_y, source_w, source_h, blendmode_enum);
    c.z = f32(z, 0.0f);
    c.angle_x = f32(angle_x, 0.0f);
    c.angle_y = f32(angle_y, 0.0f);
    scene_write_sprite(stream, &c);
}

static void fill_triangle(SceneTriangle *c, mrb_value x, mrb_value y, mrb_value x2, mrb_value y2, mrb_value x3,
                          mrb_value y3, mrb_value r, mrb_value g, mrb_value b, mrb_value a, mrb_value source_x,
                          mrb_value source_y, mrb_value source_x2, mrb_value source_y2, mrb_value source_x3,
                          mrb_value source_y3, mrb_value blendmode_enum)
{
    c->x = f32(x, 0.0f);
    c->y = f32(y, 0.0f);
    c->x2 = f32(x2, 0.0f);
    c->y2 = f32(y2, 0.0f);
    c->x3 = f32(x3, 0.0f);
    c->y3 = f32(y3, 0.0f);
    c->r = u32(r, 255);
    c->g = u32(g, 255);
    c->b = u32(b, 255);
    c->a = u32(a, 255);
    c->source_x = f32(source_x, 0.0f);
    c->source_y = f32(source_y, 0.0f);
    c->source_x2 = f32(source_x2, 0.0f);
    c->source_y2 = f32(source_y2, 0.0f);
    c->source_x3 = f32(source_x3, 0.0f);
    c->source_y3 = f32(source_y3, 0.0f);
    c->blendmode_enum = u32(blendmode_enum, SCENE_BLEND_DEFAULT);
}

void threadstream_pack_triangle(ThreadStream *stream, const TextureAtlasPair *atlas_pairs, uint32_t atlas_percent,
                                mrb_state *mrb, mrb_value x, mrb_value y, mrb_value x2, mrb_value y2, mrb_value x3,
                                mrb_value y3, mrb_value r, mrb_value g, mrb_value b, mrb_value a, mrb_value path,
                                mrb_value source_x, mrb_value source_y, mrb_value source_x2, mrb_value source_y2,
                                mrb_value source_x3, mrb_value source_y3, mrb_value blendmode_enum)
{
    if (ruby_alpha_drops(a)) return;
    SceneTriangle c;
    c.path = choose_path(mrb, path, atlas_pairs, atlas_percent, &c.scale_percent);
    fill_triangle(&c, x, y, x2, y2, x3, y3, r, g, b, a, source_x, source_y, source_x2, source_y2, source_x3, source_y3,
                  blendmode_enum);
    c.z = c.z2 = c.z3 = 0.0f;
    scene_write_triangle(stream, &c);
}

void threadstream_pack_triangle_vr(ThreadStream *stream, const TextureAtlasPair *ignored_pairs,
                                   uint32_t ignored_percent, mrb_state *mrb, mrb_value x, mrb_value y, mrb_value z,
                                   mrb_value x2, mrb_value y2, mrb_value z2, mrb_value x3, mrb_value y3, mrb_value z3,
                                   mrb_value r, mrb_value g, mrb_value b, mrb_value a, mrb_value path,
                                   mrb_value source_x, mrb_value source_y, mrb_value source_x2, mrb_value source_y2,
                                   mrb_value source_x3, mrb_value source_y3, mrb_value blendmode_enum)
{
    (void)ignored_pairs;
    (void)ignored_percent;
    if (ruby_alpha_drops(a)) return;
    SceneTriangle c;
    c.path = path_text(mrb, path);
    c.scale_percent = 100;
    fill_triangle(&c, x, y, x2, y2, x3, y3, r, g, b, a, source_x, source_y, source_x2, source_y2, source_x3, source_y3,
                  blendmode_enum);
    c.z = f32(z, 0.0f);
    c.z2 = f32(z2, 0.0f);
    c.z3 = f32(z3, 0.0f);
    scene_write_triangle(stream, &c);
}

void threadstream_pack_line(ThreadStream *stream, mrb_state *mrb, mrb_value x, mrb_value y, mrb_value w, mrb_value h,
                            mrb_value x2, mrb_value y2, mrb_value r, mrb_value g, mrb_value b, mrb_value a,
                            mrb_value blendmode_enum)
{
    (void)mrb;
    SceneLine c;
    c.x = f32(x, 0.0f);
    c.y = f32(y, 0.0f);
    c.z = 0.0f;
    if (mrb_nil_p(y2)) {
        // Summed in single precision, as the reader's fields are.
        c.x2 = c.x + f32(w, 0.0f);
        c.y2 = c.y + f32(h, 0.0f);
    } else {
        c.x2 = f32(x2, 0.0f);
        c.y2 = f32(y2, 0.0f);
    }
    c.r = u32(r, 0);
    c.g = u32(g, 0);
    c.b = u32(b, 0);
    c.a = u32(a, 255);
    c.blendmode_enum = u32(blendmode_enum, SCENE_BLEND_DEFAULT);
    scene_write_line(stream, &c);
}

void threadstream_pack_border(ThreadStream *stream, mrb_state *ignored, mrb_value x, mrb_value y, mrb_value w,
                              mrb_value h, mrb_value r, mrb_value g, mrb_value b, mrb_value a, mrb_value blendmode_enum)
{
    (void)ignored;
    if (ruby_alpha_drops(a)) return;
    SceneRect c;
    c.x = f32(x, 0.0f);
    c.y = f32(y, 0.0f);
    c.z = 0.0f;
    c.w = f32(w, 0.0f);
    c.h = f32(h, 0.0f);
    c.r = u32(r, 0);
    c.g = u32(g, 0);
    c.b = u32(b, 0);
    c.a = u32(a, 255);
    c.blendmode_enum = u32(blendmode_enum, SCENE_BLEND_DEFAULT);
    scene_write_border(stream, &c);
}

// ---- Atlas percent and Hash draws

uint32_t texture_atlas_current_percent(void)
{
    if (!render_context) return 100;
    RenderContextSizes sizes;
    render_context_get_sizes(render_context, &sizes);
    return (uint32_t)sizes.texture_atlas_percent;
}

// The primitive attributes of a Hash. A plain Hash without a default holds nothing but its
// entries, and a small one is read in one pass over them (a sprite Hash has a handful of keys,
// and a lookup of each of the thirty attributes would walk them thirty times). Any other Hash
// goes through the interpreter's lookup, which honours its default.
enum { HASH_SCAN_MAX = 16, KEY_SLOT_BITS = 8, KEY_SLOTS = 1 << KEY_SLOT_BITS };

static bool same_value(mrb_value a, mrb_value b) { return memcmp(&a, &b, sizeof(a)) == 0; }

// Calls fn(key, value) for each entry of a plain small Hash, in order.
template <typename Fn> static inline void each_pair(mrb_state *mrb, mrb_value hash, Fn fn)
{
    struct RHash *r = mrb_hash_ptr(hash);
    const MrubyHashPair *p;
    uint32_t used;
    if (mruby_layout_hash_pairs(r, &p, &used)) {
        for (uint32_t i = 0; i < used; i++) {
            if (mruby_layout_pair_deleted(p[i])) continue;
            fn(p[i].key, p[i].value);
        }
        return;
    }
    mrb_hash_foreach(
        mrb, r,
        [](mrb_state *, mrb_value key, mrb_value value, void *data) {
            (*(Fn *)data)(key, value);
            return 0;
        },
        &fn);
}

// Open-addressed map from the attribute Symbols to their DrawHashKey, rebuilt whenever the
// Symbols are interned again. The multiplier is chosen so that every key sits in its own home
// slot, which makes a lookup one probe; probing stays for the case that none is found.
static uint32_t key_map_generation = UINT32_MAX; // built on first use, whatever the count
static uint32_t key_multiplier;
static bool key_map_collision_free;
static mrb_sym key_slot_sym[KEY_SLOTS];
static int8_t key_slot_index[KEY_SLOTS];

static inline uint32_t key_slot(mrb_sym sym) { return ((uint32_t)sym * key_multiplier) >> (32 - KEY_SLOT_BITS); }

static bool fill_key_map(void)
{
    bool collision_free = true;
    memset(key_slot_index, -1, sizeof(key_slot_index));
    for (int k = 0; k < DRAW_HASH_KEY_COUNT; k++) {
        const mrb_sym sym = mrb_symbol(draw_hash_keys[k]);
        uint32_t i = key_slot(sym);
        while (key_slot_index[i] >= 0) {
            if (key_slot_sym[i] == sym) break; // the same Symbol twice (keys not interned yet)
            collision_free = false;
            i = (i + 1) % KEY_SLOTS;
        }
        if (key_slot_index[i] >= 0) continue;
        key_slot_sym[i] = sym;
        key_slot_index[i] = (int8_t)k;
    }
    return collision_free;
}

static void ensure_key_map(mrb_state *mrb)
{
    if (key_map_generation == draw_hash_keys_generation) return;
    mruby_layout_probe_hash_pairs(mrb);
    key_map_collision_free = false;
    for (uint32_t attempt = 0; attempt < 64 && !key_map_collision_free; attempt++) {
        key_multiplier = 2654435761u + attempt * 2; // odd, so every bit of the Symbol counts
        key_map_collision_free = fill_key_map();
    }
    key_map_generation = draw_hash_keys_generation;
}

static inline int key_index(mrb_sym sym)
{
    uint32_t i = key_slot(sym);
    if (key_slot_sym[i] == sym && key_slot_index[i] >= 0) return key_slot_index[i];
    if (key_map_collision_free) return -1;
    for (uint32_t probes = 0; probes < KEY_SLOTS && key_slot_index[i] >= 0; probes++) {
        if (key_slot_sym[i] == sym) return key_slot_index[i];
        i = (i + 1) % KEY_SLOTS;
    }
    return -1;
}

// A Hash whose entries are all there is to it: of class Hash itself (a subclass may answer []
// its own way), without a default, and small enough for one pass.
static inline bool plain_small_hash(mrb_state *mrb, mrb_value hash)
{
    struct RHash *h = mrb_hash_ptr(hash);
    return h->c == mrb->hash_class && !MRB_RHASH_DEFAULT_P(hash) && mrb_hash_size(mrb, hash) <= HASH_SCAN_MAX;
}

struct HashReader {
    mrb_state *mrb;
    mrb_value hash;
    int scanned;
    mrb_value fields[DRAW_HASH_KEY_COUNT];
    mrb_value get(DrawHashKey key) const
    {
        return scanned ? fields[key] : mrb_hash_get(mrb, hash, draw_hash_keys[key]);
    }
};

static void read_hash(HashReader *r, mrb_state *mrb, mrb_value hash)
{
    r->mrb = mrb;
    r->hash = hash;
    r->scanned = plain_small_hash(mrb, hash);
    if (!r->scanned) return;
    ensure_key_map(mrb);
    for (mrb_value &v : r->fields)
        v = mrb_nil_value();
    each_pair(mrb, hash, [r](mrb_value key, mrb_value value) {
        if (!mrb_symbol_p(key)) return;
        const int k = key_index(mrb_symbol(key));
        if (k >= 0) r->fields[k] = value;
    });
}

// ---- Sprites from plain Hashes, in one pass
//
// The common case: a plain Hash that makes a sprite. Each entry is converted as it is met into
// a sprite command that starts out holding every default, so the attributes a Hash leaves out
// cost nothing. The result is the command threadstream_pack_sprite writes for the same values.

enum SpriteSlotKind : uint8_t { SLOT_NONE, SLOT_F32, SLOT_U32, SLOT_PATH, SLOT_ALPHA, SLOT_FLIP, SLOT_SOURCE_X3 };
struct SpriteSlot {
    SpriteSlotKind kind;
    uint8_t offset; // in SceneSprite
};

#define SLOT(kind, field)                                                                                              \
    {                                                                                                                  \
        kind, (uint8_t)offsetof(SceneSprite, field)                                                                    \
    }
static const SpriteSlot sprite_slots[DRAW_HASH_KEY_COUNT] = {
    {SLOT_PATH, 0}, // DK_PATH
    SLOT(SLOT_F32, x),
    SLOT(SLOT_F32, y),
    SLOT(SLOT_F32, w),
    SLOT(SLOT_F32, h),
    SLOT(SLOT_F32, angle),
    SLOT(SLOT_U32, r),
    SLOT(SLOT_U32, g),
    SLOT(SLOT_U32, b),
    SLOT(SLOT_ALPHA, a),
    SLOT(SLOT_F32, tile_x),
    SLOT(SLOT_F32, tile_y),
    SLOT(SLOT_F32, tile_w),
    SLOT(SLOT_F32, tile_h),
    SLOT(SLOT_F32, source_x),
    SLOT(SLOT_F32, source_y),
    SLOT(SLOT_F32, source_w),
    SLOT(SLOT_F32, source_h),
    SLOT(SLOT_FLIP, flip_horizontally),
    SLOT(SLOT_FLIP, flip_vertically),
    SLOT(SLOT_F32, angle_anchor_x),
    SLOT(SLOT_F32, angle_anchor_y),
    SLOT(SLOT_U32, blendmode_enum),
    {SLOT_NONE, 0},
    {SLOT_NONE, 0},
    {SLOT_NONE, 0},
    {SLOT_NONE, 0}, // x2 y2 x3 y3: triangles only
    {SLOT_NONE, 0},
    {SLOT_NONE, 0},
    {SLOT_SOURCE_X3, 0},
    {SLOT_NONE, 0},
};
#undef SLOT

static SceneSprite sprite_with_defaults(void)
{
    SceneSprite c;
    memset(&c, 0, sizeof(c));
    c.r = c.g = c.b = c.a = 255;
    c.tile_x = SCENE_TILE_NONE_X;
    c.tile_y = SCENE_TILE_NONE_Y;
    c.tile_w = SCENE_TILE_NONE_W;
    c.tile_h = SCENE_TILE_NONE_H;
    c.source_w = SCENE_SOURCE_WHOLE;
    c.source_h = SCENE_SOURCE_WHOLE;
    c.angle_anchor_x = c.angle_anchor_y = SCENE_ANCHOR_CENTER;
    c.blendmode_enum = SCENE_BLEND_DEFAULT;
    c.scale_percent = 100;
    return c;
}
static const SceneSprite sprite_defaults = sprite_with_defaults();

struct SpriteScan {
    SceneSprite c;
    mrb_value path, a, source_x3;
};

// Numbers as the conversions take them, the small Integer first since it is the usual value.
static inline bool number_to_f32(mrb_value v, float *out)
{
    if (mrb_fixnum_p(v)) {
        *out = (float)mrb_fixnum(v);
        return true;
    }
    if (!mrb_float_p(v) && !mrb_integer_p(v)) return false;
    *out = ruby_value_to_f32(v, 0.0f);
    return true;
}

static inline bool number_to_u32(mrb_value v, uint32_t *out)
{
    if (mrb_fixnum_p(v)) {
        *out = (uint32_t)(uint64_t)mrb_fixnum(v);
        return true;
    }
    if (!mrb_float_p(v) && !mrb_integer_p(v)) return false;
    *out = ruby_value_to_u32(v, 0);
    return true;
}

static inline __attribute__((always_inline)) void apply_sprite_slot(SpriteScan *scan, SpriteSlot slot, mrb_value value)
{
    char *field = (char *)&scan->c + slot.offset;
    switch (slot.kind) {
    case SLOT_F32: {
        float f;
        if (number_to_f32(value, &f)) memcpy(field, &f, 4);
        break;
    }
    case SLOT_ALPHA: scan->a = value; [[fallthrough]]; // the field itself converts as any colour channel
    case SLOT_U32: {
        uint32_t u;
        if (number_to_u32(value, &u)) memcpy(field, &u, 4);
        break;
    }
    case SLOT_FLIP: {
        const uint32_t on = mrb_test(value) ? 1 : 0;
        memcpy(field, &on, 4);
        break;
    }
    case SLOT_PATH: scan->path = value; break;
    case SLOT_SOURCE_X3: scan->source_x3 = value; break;
    case SLOT_NONE: break;
    }
}

static inline SpriteSlot slot_of_key(mrb_value key)
{
    if (!mrb_symbol_p(key)) return {SLOT_NONE, 0};
    const int k = key_index(mrb_symbol(key));
    return k < 0 ? SpriteSlot{SLOT_NONE, 0} : sprite_slots[k];
}

static inline __attribute__((always_inline)) void scan_sprite_entry(SpriteScan *scan, mrb_value key, mrb_value value)
{
    apply_sprite_slot(scan, slot_of_key(key), value);
}

// The keys of the last plain sprite Hash read in place, in entry order, with the field each
// goes to. The Hashes one literal makes share them, so their entries are matched by one compare
// each instead of a lookup. Only Symbol keys and deleted entries are kept: both are immediate
// values, so a kept key never refers to an object that may since have been collected.
struct SpriteShape {
    uint32_t generation; // the key map it was read with
    uint32_t count;      // entries, deleted ones included; 0 when none is kept
    mrb_value keys[HASH_SCAN_MAX];
    SpriteSlot slots[HASH_SCAN_MAX];
};
static SpriteShape sprite_shape = {UINT32_MAX, 0, {}, {}};

static void start_scan(SpriteScan *scan)
{
    memcpy(&scan->c, &sprite_defaults, sizeof(scan->c));
    scan->path = scan->a = scan->source_x3 = mrb_nil_value();
}

// Reads the entries of a plain small Hash into the scan: by the last shape when its keys are
// those, else by looking each key up (and keeping its keys as the shape).
static void scan_sprite_hash(mrb_state *mrb, mrb_value hash, SpriteScan *scan)
{
    const MrubyHashPair *p;
    uint32_t used;
    if (!mruby_layout_hash_pairs(mrb_hash_ptr(hash), &p, &used)) {
        each_pair(
            mrb, hash, [scan](mrb_value key, mrb_value value) __attribute__((always_inline)) {
                scan_sprite_entry(scan, key, value);
            });
        return;
    }
    SpriteShape *shape = &sprite_shape;
    if (used == shape->count && shape->generation == key_map_generation) {
        uint32_t i = 0;
        char *base = (char *)&scan->c;
        for (; i < used; i++) {
            if (!same_value(p[i].key, shape->keys[i])) break;
            const SpriteSlot slot = shape->slots[i];
            const mrb_value value = p[i].value;
            // Most entries are a position or a size: stored without the general conversion.
            if (slot.kind == SLOT_F32 && mrb_fixnum_p(value)) {
                *(float *)(base + slot.offset) = (float)mrb_fixnum(value);
                continue;
            }
            apply_sprite_slot(scan, slot, value);
        }
        if (i == used) return;
        start_scan(scan); // another shape: read it afresh
    }
    bool keep = used <= HASH_SCAN_MAX;
    for (uint32_t i = 0; i < used; i++) {
        const mrb_value key = p[i].key;
        const bool deleted = mruby_layout_pair_deleted(p[i]);
        const SpriteSlot slot = deleted ? SpriteSlot{SLOT_NONE, 0} : slot_of_key(key);
        if (!deleted) apply_sprite_slot(scan, slot, p[i].value);
        if (keep && (deleted || mrb_symbol_p(key))) {
            shape->keys[i] = key;
            shape->slots[i] = slot;
        } else {
            keep = false;
        }
    }
    shape->count = keep ? used : 0;
    shape->generation = key_map_generation;
}

// 1 when the Hash was a plain one that makes a sprite, which is then written; 0 leaves the Hash
// to the general reading.
static int draw_plain_sprite_hash(mrb_state *mrb, mrb_value hash)
{
    if (!plain_small_hash(mrb, hash)) return 0;
    ensure_key_map(mrb);
    SpriteScan scan;
    start_scan(&scan);
    scan_sprite_hash(mrb, hash, &scan);
    if (!mrb_nil_p(scan.source_x3)) return 0;
    if (ruby_alpha_drops(scan.a)) return 1;
    if (mrb_string_p(scan.path) && !texture_atlas_has_variants()) {
        // The usual path: a String's text up to its first NUL, at scale 100.
        struct RString *str = mrb_str_ptr(scan.path);
        const char *p = RSTR_PTR(str);
        const size_t len = (size_t)RSTR_LEN(str);
        const void *nul = memchr(p, 0, len);
        scan.c.path.data = p;
        scan.c.path.len = nul ? (uint64_t)((const char *)nul - p) : (uint64_t)len;
    } else {
        TextureAtlasLookup lookup;
        texture_atlas_lookup(&lookup, scan.path);
        // The percent only matters when the path has variants.
        const TextureAtlasPair *pairs = lookup.found ? lookup.pairs : NULL;
        const uint32_t percent = lookup.found ? texture_atlas_current_percent() : 100;
        scan.c.path = choose_path(mrb, scan.path, pairs, percent, &scan.c.scale_percent);
    }
    scene_write_sprite(current_scene_stream, &scan.c);
    return 1;
}

void draw_sprite_from_hash(mrb_state *mrb, mrb_value hash)
{
    if (!mrb || !mrb_hash_p(hash)) return;
    if (draw_plain_sprite_hash(mrb, hash)) return;
    HashReader h;
    read_hash(&h, mrb, hash);
    const mrb_value source_x3 = h.get(DK_SOURCE_X3);
    const mrb_value path = h.get(DK_PATH);
    TextureAtlasLookup lookup;
    texture_atlas_lookup(&lookup, path);
    // The percent only matters when the path has variants.
    const TextureAtlasPair *pairs = lookup.found ? lookup.pairs : NULL;
    const uint32_t percent = lookup.found ? texture_atlas_current_percent() : 100;
    const mrb_value x = h.get(DK_X);
    const mrb_value y = h.get(DK_Y);
    ThreadStream *s = current_scene_stream;
    if (!mrb_nil_p(source_x3)) {
        threadstream_pack_triangle(s, pairs, percent, mrb, x, y, h.get(DK_X2), h.get(DK_Y2), h.get(DK_X3), h.get(DK_Y3),
                                   h.get(DK_R), h.get(DK_G), h.get(DK_B), h.get(DK_A), path, h.get(DK_SOURCE_X),
                                   h.get(DK_SOURCE_Y), h.get(DK_SOURCE_X2), h.get(DK_SOURCE_Y2), source_x3,
                                   h.get(DK_SOURCE_Y3), h.get(DK_BLENDMODE_ENUM));
        return;
    }
    const mrb_value w = h.get(DK_W);
    const mrb_value hh = h.get(DK_H);
    const mrb_value angle = h.get(DK_ANGLE);
    const mrb_value a = h.get(DK_A);
    const mrb_value r = h.get(DK_R);
    const mrb_value g = h.get(DK_G);
    const mrb_value b = h.get(DK_B);
    const mrb_value tile_x = h.get(DK_TILE_X);
    const mrb_value tile_y = h.get(DK_TILE_Y);
    const mrb_value tile_w = h.get(DK_TILE_W);
    const mrb_value tile_h = h.get(DK_TILE_H);
    const bool flip_h = mrb_test(h.get(DK_FLIP_HORIZONTALLY));
    const bool flip_v = mrb_test(h.get(DK_FLIP_VERTICALLY));
    const mrb_value anchor_x = h.get(DK_ANGLE_ANCHOR_X);
    const mrb_value anchor_y = h.get(DK_ANGLE_ANCHOR_Y);
    const mrb_value source_x = h.get(DK_SOURCE_X);
    const mrb_value source_y = h.get(DK_SOURCE_Y);
    const mrb_value source_w = h.get(DK_SOURCE_W);
    const mrb_value source_h = h.get(DK_SOURCE_H);
    const mrb_value blend = h.get(DK_BLENDMODE_ENUM);
    threadstream_pack_sprite(s, pairs, percent, mrb, x, y, w, hh, path, angle, a, r, g, b, tile_x, tile_y, tile_w,
                             tile_h, flip_h, flip_v, anchor_x, anchor_y, source_x, source_y, source_w, source_h, blend);
}

void draw_line_from_hash(mrb_state *mrb, mrb_value hash)
{
    if (!mrb || !mrb_hash_p(hash)) return;
    HashReader h;
    read_hash(&h, mrb, hash);
    const mrb_value x = h.get(DK_X);
    const mrb_value y = h.get(DK_Y);
    const mrb_value w = h.get(DK_W);
    const mrb_value hh = h.get(DK_H);
    const mrb_value x2 = h.get(DK_X2);
    const mrb_value y2 = h.get(DK_Y2);
    const mrb_value r = h.get(DK_R);
    const mrb_value g = h.get(DK_G);
    const mrb_value b = h.get(DK_B);
    const mrb_value a = h.get(DK_A);
    const mrb_value blend = h.get(DK_BLENDMODE_ENUM);
    threadstream_pack_line(current_scene_stream, mrb, x, y, w, hh, x2, y2, r, g, b, a, blend);
}
