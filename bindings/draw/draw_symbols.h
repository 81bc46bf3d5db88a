#pragma once
// The Symbols the draw-command writers look primitives' attributes up by,
// interned once per interpreter. Each list below is the one place a name is
// spelled: the enums and the name tables are generated from it.
#include <stdint.h>

#include <mruby.h>

// A sprite's attributes, then those only triangles have; the order is that of
// the slots the sprite writer fills.
// clang-format off
#define DRAW_SPRITE_KEYS(ENTRY)                                                                       \
    ENTRY(PATH, "path") ENTRY(X, "x") ENTRY(Y, "y") ENTRY(W, "w") ENTRY(H, "h") ENTRY(ANGLE, "angle") \
    ENTRY(R, "r") ENTRY(G, "g") ENTRY(B, "b") ENTRY(A, "a")                                           \
    ENTRY(TILE_X, "tile_x") ENTRY(TILE_Y, "tile_y") ENTRY(TILE_W, "tile_w") ENTRY(TILE_H, "tile_h")   \
    ENTRY(SOURCE_X, "source_x") ENTRY(SOURCE_Y, "source_y")                                           \
    ENTRY(SOURCE_W, "source_w") ENTRY(SOURCE_H, "source_h")                                           \
    ENTRY(FLIP_HORIZONTALLY, "flip_horizontally") ENTRY(FLIP_VERTICALLY, "flip_vertically")           \
    ENTRY(ANGLE_ANCHOR_X, "angle_anchor_x") ENTRY(ANGLE_ANCHOR_Y, "angle_anchor_y")                   \
    ENTRY(BLENDMODE_ENUM, "blendmode_enum")
#define DRAW_TRIANGLE_KEYS(ENTRY)                                           \
    ENTRY(X2, "x2") ENTRY(Y2, "y2") ENTRY(X3, "x3") ENTRY(Y3, "y3")         \
    ENTRY(SOURCE_X2, "source_x2") ENTRY(SOURCE_Y2, "source_y2")             \
    ENTRY(SOURCE_X3, "source_x3") ENTRY(SOURCE_Y3, "source_y3")
// clang-format on

// Method and instance-variable names: the attributes as methods (DA_X) and as
// instance variables (DA_IV_X), and what tells the kinds of primitive apart.
#define DRAW_DA_ENTRY(id, name)    DA_##id,
#define DRAW_DA_IV_ENTRY(id, name) DA_IV_##id,
// clang-format off
enum DrawAttr {
    DA_SPRITE, DA_LINE, DA_PRIMITIVES, DA_PRIMITIVE_MARKER, DA_AT_HASH,
    DRAW_SPRITE_KEYS(DRAW_DA_ENTRY)
    DA_DRAW_OVERRIDE,
    DRAW_TRIANGLE_KEYS(DRAW_DA_ENTRY)
    DRAW_SPRITE_KEYS(DRAW_DA_IV_ENTRY)
    DRAW_TRIANGLE_KEYS(DRAW_DA_IV_ENTRY)
    DRAW_ATTR_COUNT
};
// clang-format on
#undef DRAW_DA_ENTRY
#undef DRAW_DA_IV_ENTRY

// Hash keys: the same attributes as Symbol values.
#define DRAW_DK_ENTRY(id, name) DK_##id,
// clang-format off
enum DrawHashKey {
    DRAW_SPRITE_KEYS(DRAW_DK_ENTRY)
    DRAW_TRIANGLE_KEYS(DRAW_DK_ENTRY)
    DRAW_HASH_KEY_COUNT
};
// clang-format on
#undef DRAW_DK_ENTRY

struct DrawAttrSyms {
    mrb_value *ffi_draw; // &game_state.ffi_draw
    uint32_t syms[DRAW_ATTR_COUNT];
};

extern DrawAttrSyms draw_attr_syms;
extern mrb_value draw_hash_keys[DRAW_HASH_KEY_COUNT];
// Counts the internings of draw_hash_keys, so a table built from them knows when it is stale.
extern uint32_t draw_hash_keys_generation;

// Interns both caches; called once at start-up after the framework image ran.
void draw_symbols_intern(mrb_state *mrb);
