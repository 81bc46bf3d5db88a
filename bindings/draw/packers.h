#pragma once
// Ruby values into scene fields, by a fixed rule per class that never raises and never calls Ruby,
// and whole primitive commands made from such values. Every road that reads a sprite, a triangle
// or a line (a Hash, an entity, attribute readers, an Array, FFI::Draw's arguments) fills the
// same record below and hands it to the same writer.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <utility>

#include <mruby.h>

#include "bindings/draw/draw_symbols.h"
#include "bindings/draw/texture_atlas.h"
#include "render/scene_format.h"

struct ThreadStream;

// Integer: its low 32 bits; Float: truncated toward zero (NaN 0, saturating); anything else 0.
uint32_t ruby_value_to_u32(mrb_value value, uint32_t fallback);
// Float and Integer: nearest f32; anything else the fallback.
float ruby_value_to_f32(mrb_value value, float fallback);
// The alpha rule of every primitive but the line: nil passes; a number whose integer value is 0
// drops the primitive, and so does anything that is not a number. 1 when it drops.
int ruby_alpha_drops(mrb_value a);

// ---- Sprites and triangles

// Where an attribute's value goes in a command, generated from the attribute lists.
enum DrawSlotKind : uint8_t { SLOT_NONE, SLOT_F32, SLOT_U32, SLOT_PATH, SLOT_ALPHA, SLOT_FLIP, SLOT_SOURCE_X3 };
struct DrawSlot {
    DrawSlotKind kind;
    uint8_t offset; // in the command
};
// Which field of a command an attribute names, found by the attribute's name: the command
// either has a field of that name or the attribute is not one of its own.
namespace draw_fields {
struct FieldAt {
    bool present;
    uint8_t offset;
};
#define DRAW_FIELD_PROBE(id, name, kind, def, tri)                                                                     \
    template <typename T> constexpr auto field_##name(int)->decltype((void)&T::name, FieldAt())                        \
    {                                                                                                                  \
        return FieldAt{true, (uint8_t)offsetof(T, name)};                                                              \
    }                                                                                                                  \
    template <typename T> constexpr FieldAt field_##name(...) { return FieldAt{false, 0}; }
DRAW_ALL_KEYS(DRAW_FIELD_PROBE)
#undef DRAW_FIELD_PROBE

constexpr DrawSlot slot_at(DrawSlotKind kind, FieldAt at)
{
    return at.present ? DrawSlot{kind, at.offset} : DrawSlot{SLOT_NONE, 0};
}

struct SlotTable {
    DrawSlot slots[DRAW_HASH_KEY_COUNT];
};
#define DRAW_SLOT(id, name, kind, def, tri) slot_at(SLOT_##kind, field_##name<T>(0)),
template <typename T> constexpr SlotTable slot_table() { return SlotTable{{DRAW_ALL_KEYS(DRAW_SLOT)}}; }
#undef DRAW_SLOT

constexpr SlotTable sprite_table()
{
    SlotTable t = slot_table<SceneSprite>();
    t.slots[DK_SOURCE_X3] = DrawSlot{SLOT_SOURCE_X3, 0}; // kept aside: it makes the sprite a triangle
    return t;
}
} // namespace draw_fields

// Per key: a sprite's slots (source_x3, which makes a triangle of it, is kept aside) and a
// triangle's, known when compiling.
inline constexpr draw_fields::SlotTable sprite_slot_table = draw_fields::sprite_table();
inline constexpr draw_fields::SlotTable triangle_slot_table = draw_fields::slot_table<SceneTriangle>();
inline constexpr const DrawSlot *sprite_slots = sprite_slot_table.slots;
inline constexpr const DrawSlot *triangle_slots = triangle_slot_table.slots;

// What a road has read of a sprite or a triangle: the command, started with every default, and
// the values the writer still decides by.
template <typename Command> struct ShapeFields {
    Command c;
    mrb_value path, a, source_x3;
};
typedef ShapeFields<SceneSprite> SpriteFields;
typedef ShapeFields<SceneTriangle> TriangleFields;

void sprite_fields_start(SpriteFields *f);
void triangle_fields_start(TriangleFields *f);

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

// One attribute's value into its slot; a value that is no number leaves the default.
template <typename Command>
static inline __attribute__((always_inline)) void shape_fields_apply(ShapeFields<Command> *f, DrawSlot slot,
                                                                     mrb_value value)
{
    char *field = (char *)&f->c + slot.offset;
    switch (slot.kind) {
    case SLOT_F32: {
        float v;
        if (number_to_f32(value, &v)) memcpy(field, &v, 4);
        break;
    }
    case SLOT_ALPHA: f->a = value; [[fallthrough]]; // the field itself converts as any colour channel
    case SLOT_U32: {
        uint32_t v;
        if (number_to_u32(value, &v)) memcpy(field, &v, 4);
        break;
    }
    case SLOT_FLIP: {
        const uint32_t on = mrb_test(value) ? 1 : 0;
        memcpy(field, &on, 4);
        break;
    }
    case SLOT_PATH: f->path = value; break;
    case SLOT_SOURCE_X3: f->source_x3 = value; break;
    case SLOT_NONE: break;
    }
}

static inline __attribute__((always_inline)) void sprite_fields_set(SpriteFields *f, DrawHashKey key, mrb_value value)
{
    shape_fields_apply(f, sprite_slots[key], value);
}
static inline __attribute__((always_inline)) void triangle_fields_set(TriangleFields *f, DrawHashKey key,
                                                                      mrb_value value)
{
    shape_fields_apply(f, triangle_slots[key], value);
}

// The positional fields of a sprite, v[i] the value of key i, each converted by a rule known when
// compiling (the Array and FFI::Draw roads, which are hot).
template <size_t... K>
static inline __attribute__((always_inline)) void sprite_fields_set_each(SpriteFields *f, const mrb_value *v,
                                                                         std::index_sequence<K...>)
{
    (shape_fields_apply(f, sprite_slot_table.slots[K], v[K]), ...);
}
static inline void sprite_fields_set_positional(SpriteFields *f, const mrb_value v[DRAW_SPRITE_POSITIONAL_COUNT])
{
    sprite_fields_set_each(f, v, std::make_index_sequence<DRAW_SPRITE_POSITIONAL_COUNT>());
}

static constexpr uint64_t draw_key_bit(DrawHashKey key) { return (uint64_t)1 << key; }
static_assert(DRAW_HASH_KEY_COUNT <= 64, "a key set fits a word");

namespace draw_fields {
// A triangle's keys in its reading order, from the list's `triangle` column.
struct KeyOrder {
    DrawHashKey keys[DRAW_HASH_KEY_COUNT];
    int count;
};
#define DRAW_TRIANGLE_PLACE(id, name, kind, def, tri) tri,
constexpr int triangle_places[DRAW_HASH_KEY_COUNT] = {DRAW_ALL_KEYS(DRAW_TRIANGLE_PLACE)};
#undef DRAW_TRIANGLE_PLACE
constexpr KeyOrder triangle_order()
{
    KeyOrder o{};
    o.count = 0;
    for (int k = 0; k < DRAW_HASH_KEY_COUNT; k++) {
        if (triangle_places[k] < 0) continue;
        o.keys[triangle_places[k]] = (DrawHashKey)k;
        o.count++;
    }
    return o;
}
// The places are 0 to count - 1, each once, and name exactly the fields a triangle has.
constexpr bool triangle_order_whole()
{
    const KeyOrder o = triangle_order();
    for (int i = 0; i < o.count; i++) {
        if (triangle_places[o.keys[i]] != i) return false;
    }
    for (int k = 0; k < DRAW_HASH_KEY_COUNT; k++) {
        if ((triangle_places[k] >= 0) != (triangle_slot_table.slots[k].kind != SLOT_NONE)) return false;
    }
    return true;
}
static_assert(triangle_order_whole(), "each of a triangle's attributes has one place in its reading order");
} // namespace draw_fields
inline constexpr draw_fields::KeyOrder triangle_reading_order = draw_fields::triangle_order();

// Reads every attribute the shape has but those in `given` (already read), in its reading order,
// by read(key).
template <typename Read> static inline void sprite_fields_read(SpriteFields *f, uint64_t given, Read read)
{
    for (int k = 0; k < DRAW_HASH_KEY_COUNT; k++) {
        if (sprite_slots[k].kind == SLOT_NONE || (given >> k & 1)) continue;
        shape_fields_apply(f, sprite_slots[k], read((DrawHashKey)k));
    }
}
template <typename Read> static inline void triangle_fields_read(TriangleFields *f, uint64_t given, Read read)
{
    for (int i = 0; i < triangle_reading_order.count; i++) {
        const DrawHashKey k = triangle_reading_order.keys[i];
        if (given >> k & 1) continue;
        shape_fields_apply(f, triangle_slots[k], read(k));
    }
}

// The writers: nothing when the alpha rule drops the command, else the command with its path.
// With `atlas`, a String path with texture variants gives the variant for the render context's
// atlas percent; without, and for any other path, the path's own text (a String up to its first
// NUL, a Symbol's name, else the white texture) at scale 100.
void write_sprite_fields(ThreadStream *stream, mrb_state *mrb, SpriteFields *f, bool atlas);
void write_triangle_fields(ThreadStream *stream, mrb_state *mrb, TriangleFields *f);

// ---- Lines

enum LineAttr {
    LINE_X,
    LINE_Y,
    LINE_W,
    LINE_H,
    LINE_X2,
    LINE_Y2,
    LINE_R,
    LINE_G,
    LINE_B,
    LINE_A,
    LINE_BLEND,
    LINE_ATTR_COUNT
};
// The key of each, in the order the roads read them.
extern const DrawHashKey line_keys[LINE_ATTR_COUNT];

// A line as a road reads it, every attribute nil until read.
struct LineValues {
    mrb_value v[LINE_ATTR_COUNT];
    mrb_value z;
};
void line_values_start(LineValues *l);
// Never dropped for its alpha. The end point is x2, y2 when y2 is not nil, else (x + w, y + h);
// colours default to black.
void write_line_values(ThreadStream *stream, const LineValues *l);

// A sprite, or a triangle when the Hash holds :source_x3, into current_scene_stream.
void draw_sprite_from_hash(mrb_state *mrb, mrb_value hash);
// A line from a Hash into current_scene_stream.
void draw_line_from_hash(mrb_state *mrb, mrb_value hash);
