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

// ---- Sprites and triangles

static int atlas_row(uint32_t percent)
{
    for (int i = 0; i < TEXTURE_ATLAS_VARIANTS; i++) {
        if (texture_atlas_percents[i] == percent) return i;
    }
    return -1;
}

// The text of a path as the stream should carry it: a String up to its first NUL (the reader
// takes the buffer as a C string anyway), a Symbol its name, anything else the white texture.
static inline __attribute__((always_inline)) SceneBuffer path_text(mrb_state *mrb, mrb_value path)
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

// The render context's atlas percent (100 without a render context).
static uint32_t texture_atlas_current_percent(void)
{
    if (!render_context) return 100;
    RenderContextSizes sizes;
    render_context_get_sizes(render_context, &sizes);
    return (uint32_t)sizes.texture_atlas_percent;
}

// The path and scale of a sprite or triangle: the atlas variant of a String path at one of the
// fixed percents, else the path's own text at 100.
static inline __attribute__((always_inline)) SceneBuffer choose_path(mrb_state *mrb, mrb_value path, uint32_t *scale)
{
    *scale = 100;
    // Without variants no lookup finds one: the usual String path is its own text.
    if (mrb_string_p(path) && texture_atlas_has_variants()) {
        TextureAtlasLookup lookup;
        texture_atlas_lookup(&lookup, path);
        // The percent only matters when the path has variants.
        const int row = lookup.found ? atlas_row(texture_atlas_current_percent()) : -1;
        if (row >= 0) {
            *scale = lookup.pairs[row].scale;
            return scene_buffer(lookup.pairs[row].path);
        }
    }
    return path_text(mrb, path);
}

// Every four-byte field of a command is an attribute's, but for those listed: a field added to
// the command without an attribute, or an attribute that lost its field, fails here.
static constexpr int attribute_fields(const draw_fields::SlotTable &t)
{
    int n = 0;
    for (const DrawSlot &s : t.slots)
        n += s.kind == SLOT_F32 || s.kind == SLOT_U32 || s.kind == SLOT_ALPHA || s.kind == SLOT_FLIP;
    return n;
}
// z, angle_x, angle_y and scale_percent are no attributes.
static_assert(attribute_fields(sprite_slot_table) + 4 == (sizeof(SceneSprite) - sizeof(SceneBuffer)) / 4,
              "every sprite field but the depth, the 3D angles and the scale is an attribute");
static_assert(DRAW_SPRITE_POSITIONAL_COUNT == 22 && DK_PATH == 4 && DK_SOURCE_H == 21,
              "the positional fields of an Array sprite come first, in its order");

// The defaults, by the same tables.
static const float attribute_defaults[DRAW_HASH_KEY_COUNT] = {
#define DRAW_DEFAULT(id, name, kind, def, tri) (float)(def),
    DRAW_ALL_KEYS(DRAW_DEFAULT)
#undef DRAW_DEFAULT
};

template <typename T> static T command_with_defaults(const DrawSlot *slots)
{
    T c;
    memset(&c, 0, sizeof(c));
    for (int k = 0; k < DRAW_HASH_KEY_COUNT; k++) {
        char *field = (char *)&c + slots[k].offset;
        const float def = attribute_defaults[k];
        switch (slots[k].kind) {
        case SLOT_F32: memcpy(field, &def, 4); break;
        case SLOT_U32:
        case SLOT_ALPHA: {
            // Only these slots' defaults are integers; a float default such as -1 must not be converted.
            const uint32_t u = (uint32_t)def;
            memcpy(field, &u, 4);
            break;
        }
        default: break;
        }
    }
    c.scale_percent = 100;
    return c;
}
static const SceneSprite sprite_defaults = command_with_defaults<SceneSprite>(sprite_slots);
static const SceneTriangle triangle_defaults = command_with_defaults<SceneTriangle>(triangle_slots);

void sprite_fields_start(SpriteFields *f)
{
    memcpy(&f->c, &sprite_defaults, sizeof(f->c));
    f->path = f->a = f->source_x3 = mrb_nil_value();
}

void triangle_fields_start(TriangleFields *f)
{
    memcpy(&f->c, &triangle_defaults, sizeof(f->c));
    f->path = f->a = f->source_x3 = mrb_nil_value();
}

void write_sprite_fields(ThreadStream *stream, mrb_state *mrb, SpriteFields *f, bool atlas)
{
    if (ruby_alpha_drops(f->a)) return;
    if (atlas) {
        f->c.path = choose_path(mrb, f->path, &f->c.scale_percent);
    } else {
        f->c.path = path_text(mrb, f->path);
        f->c.scale_percent = 100;
    }
    scene_write_sprite(stream, &f->c);
}

void write_triangle_fields(ThreadStream *stream, mrb_state *mrb, TriangleFields *f)
{
    if (ruby_alpha_drops(f->a)) return;
    f->c.path = choose_path(mrb, f->path, &f->c.scale_percent);
    scene_write_triangle(stream, &f->c);
}

// ---- Lines

const DrawHashKey line_keys[LINE_ATTR_COUNT] = {
    DK_X, DK_Y, DK_W, DK_H, DK_X2, DK_Y2, DK_R, DK_G, DK_B, DK_A, DK_BLENDMODE_ENUM};

void line_values_start(LineValues *l)
{
    for (mrb_value &v : l->v)
        v = mrb_nil_value();
    l->z = mrb_nil_value();
}

void write_line_values(ThreadStream *stream, const LineValues *l)
{
    const mrb_value *v = l->v;
    SceneLine c;
    c.x = ruby_value_to_f32(v[LINE_X], 0.0f);
    c.y = ruby_value_to_f32(v[LINE_Y], 0.0f);
    c.z = ruby_value_to_f32(l->z, 0.0f);
    if (mrb_nil_p(v[LINE_Y2])) {
        // Summed in single precision, as the reader's fields are.
        c.x2 = c.x + ruby_value_to_f32(v[LINE_W], 0.0f);
        c.y2 = c.y + ruby_value_to_f32(v[LINE_H], 0.0f);
    } else {
        c.x2 = ruby_value_to_f32(v[LINE_X2], 0.0f);
        c.y2 = ruby_value_to_f32(v[LINE_Y2], 0.0f);
    }
    c.r = ruby_value_to_u32(v[LINE_R], 0);
    c.g = ruby_value_to_u32(v[LINE_G], 0);
    c.b = ruby_value_to_u32(v[LINE_B], 0);
    c.a = ruby_value_to_u32(v[LINE_A], 255);
    c.blendmode_enum = ruby_value_to_u32(v[LINE_BLEND], SCENE_BLEND_DEFAULT);
    scene_write_line(stream, &c);
}

// ---- Hash draws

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
// the sprite's fields, which start out holding every default, so the attributes a Hash leaves out
// cost nothing.

static inline DrawSlot slot_of_key(mrb_value key)
{
    if (!mrb_symbol_p(key)) return {SLOT_NONE, 0};
    const int k = key_index(mrb_symbol(key));
    return k < 0 ? DrawSlot{SLOT_NONE, 0} : sprite_slots[k];
}

// The keys of the last plain sprite Hash read in place, in entry order, with the field each
// goes to. The Hashes one literal makes share them, so their entries are matched by one compare
// each instead of a lookup. Only Symbol keys and deleted entries are kept: both are immediate
// values, so a kept key never refers to an object that may since have been collected.
struct SpriteShape {
    uint32_t generation; // the key map it was read with
    uint32_t count;      // entries, deleted ones included; 0 when none is kept
    mrb_value keys[HASH_SCAN_MAX];
    DrawSlot slots[HASH_SCAN_MAX];
};
static SpriteShape sprite_shape = {UINT32_MAX, 0, {}, {}};

// Reads the entries of a plain small Hash into the fields: by the last shape when its keys are
// those, else by looking each key up (and keeping its keys as the shape).
static void scan_sprite_hash(mrb_state *mrb, mrb_value hash, SpriteFields *f)
{
    const MrubyHashPair *p;
    uint32_t used;
    if (!mruby_layout_hash_pairs(mrb_hash_ptr(hash), &p, &used)) {
        each_pair(
            mrb, hash, [f](mrb_value key, mrb_value value) __attribute__((always_inline)) {
                shape_fields_apply(f, slot_of_key(key), value);
            });
        return;
    }
    SpriteShape *shape = &sprite_shape;
    if (used == shape->count && shape->generation == key_map_generation) {
        uint32_t i = 0;
        char *base = (char *)&f->c;
        for (; i < used; i++) {
            if (!same_value(p[i].key, shape->keys[i])) break;
            const DrawSlot slot = shape->slots[i];
            const mrb_value value = p[i].value;
            // Most entries are a position or a size: stored without the general conversion.
            if (slot.kind == SLOT_F32 && mrb_fixnum_p(value)) {
                *(float *)(base + slot.offset) = (float)mrb_fixnum(value);
                continue;
            }
            shape_fields_apply(f, slot, value);
        }
        if (i == used) return;
        sprite_fields_start(f); // another shape: read it afresh
    }
    bool keep = used <= HASH_SCAN_MAX;
    for (uint32_t i = 0; i < used; i++) {
        const mrb_value key = p[i].key;
        const bool deleted = mruby_layout_pair_deleted(p[i]);
        const DrawSlot slot = deleted ? DrawSlot{SLOT_NONE, 0} : slot_of_key(key);
        if (!deleted) shape_fields_apply(f, slot, p[i].value);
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
    SpriteFields f;
    sprite_fields_start(&f);
    scan_sprite_hash(mrb, hash, &f);
    if (!mrb_nil_p(f.source_x3)) return 0;
    write_sprite_fields(current_scene_stream, mrb, &f, true);
    return 1;
}

void draw_sprite_from_hash(mrb_state *mrb, mrb_value hash)
{
    if (!mrb || !mrb_hash_p(hash)) return;
    if (draw_plain_sprite_hash(mrb, hash)) return;
    HashReader h;
    read_hash(&h, mrb, hash);
    // The shape, the path and the position first, then every other attribute in its reading order.
    const mrb_value source_x3 = h.get(DK_SOURCE_X3);
    const mrb_value path = h.get(DK_PATH);
    const mrb_value x = h.get(DK_X);
    const mrb_value y = h.get(DK_Y);
    const uint64_t given = draw_key_bit(DK_SOURCE_X3) | draw_key_bit(DK_PATH) | draw_key_bit(DK_X) | draw_key_bit(DK_Y);
    const auto get = [&h](DrawHashKey key) { return h.get(key); };
    if (!mrb_nil_p(source_x3)) {
        TriangleFields f;
        triangle_fields_start(&f);
        triangle_fields_set(&f, DK_SOURCE_X3, source_x3);
        triangle_fields_set(&f, DK_PATH, path);
        triangle_fields_set(&f, DK_X, x);
        triangle_fields_set(&f, DK_Y, y);
        triangle_fields_read(&f, given, get);
        write_triangle_fields(current_scene_stream, mrb, &f);
        return;
    }
    SpriteFields f;
    sprite_fields_start(&f);
    sprite_fields_set(&f, DK_PATH, path);
    sprite_fields_set(&f, DK_X, x);
    sprite_fields_set(&f, DK_Y, y);
    sprite_fields_read(&f, given, get);
    write_sprite_fields(current_scene_stream, mrb, &f, true);
}

void draw_line_from_hash(mrb_state *mrb, mrb_value hash)
{
    if (!mrb || !mrb_hash_p(hash)) return;
    HashReader h;
    read_hash(&h, mrb, hash);
    LineValues l;
    line_values_start(&l);
    for (int i = 0; i < LINE_ATTR_COUNT; i++)
        l.v[i] = h.get(line_keys[i]);
    write_line_values(current_scene_stream, &l);
}
