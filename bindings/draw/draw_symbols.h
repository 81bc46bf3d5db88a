#pragma once
// The attributes of the primitives the host reads itself, and the Symbols it looks them up by,
// interned once per interpreter. The lists below are the one place an attribute is spelled: the
// enums, the name tables, the field tables and the defaults of the sprite writers are generated
// from them.
#include <stdint.h>

#include <mruby.h>

#include "render/scene_format.h"

// ENTRY(ID, name, kind, default, triangle), one per attribute. `name` is the attribute's name as
// Ruby spells it and the name of its field in the scene command that has it (SceneSprite,
// SceneTriangle). `kind` says how a value becomes the field: F32 a float, U32 an integer, ALPHA
// an integer the alpha rule also looks at, FLIP Ruby truth, PATH the path and atlas rule.
// `default` is what a value that is no number gives. `triangle` is the attribute's place in the
// order a triangle's attributes are read in, -1 for one a triangle does not have; a sprite's are
// read in the order of the list.
//
// A sprite's attributes: first its positional fields, in the order of an Array sprite's, ...
// clang-format off
#define DRAW_SPRITE_POSITIONAL_KEYS(ENTRY)                                                                     \
    ENTRY(X, x, F32, 0.0f, 0) ENTRY(Y, y, F32, 0.0f, 1) ENTRY(W, w, F32, 0.0f, -1) ENTRY(H, h, F32, 0.0f, -1)  \
    ENTRY(PATH, path, PATH, 0, 10) ENTRY(ANGLE, angle, F32, 0.0f, -1)                                          \
    ENTRY(A, a, ALPHA, 255, 9) ENTRY(R, r, U32, 255, 6) ENTRY(G, g, U32, 255, 7) ENTRY(B, b, U32, 255, 8)      \
    ENTRY(TILE_X, tile_x, F32, SCENE_TILE_NONE_X, -1) ENTRY(TILE_Y, tile_y, F32, SCENE_TILE_NONE_Y, -1)        \
    ENTRY(TILE_W, tile_w, F32, SCENE_TILE_NONE_W, -1) ENTRY(TILE_H, tile_h, F32, SCENE_TILE_NONE_H, -1)        \
    ENTRY(FLIP_HORIZONTALLY, flip_horizontally, FLIP, 0, -1)                                                   \
    ENTRY(FLIP_VERTICALLY, flip_vertically, FLIP, 0, -1)                                                       \
    ENTRY(ANGLE_ANCHOR_X, angle_anchor_x, F32, SCENE_ANCHOR_CENTER, -1)                                        \
    ENTRY(ANGLE_ANCHOR_Y, angle_anchor_y, F32, SCENE_ANCHOR_CENTER, -1)                                        \
    ENTRY(SOURCE_X, source_x, F32, 0.0f, 11) ENTRY(SOURCE_Y, source_y, F32, 0.0f, 12)                          \
    ENTRY(SOURCE_W, source_w, F32, SCENE_SOURCE_WHOLE, -1) ENTRY(SOURCE_H, source_h, F32, SCENE_SOURCE_WHOLE, -1)
// ... then the one an Array sprite has no place for, ...
#define DRAW_SPRITE_OTHER_KEYS(ENTRY) ENTRY(BLENDMODE_ENUM, blendmode_enum, U32, SCENE_BLEND_DEFAULT, 17)
// ... then those only triangles have.
#define DRAW_TRIANGLE_KEYS(ENTRY)                                                                              \
    ENTRY(X2, x2, F32, 0.0f, 2) ENTRY(Y2, y2, F32, 0.0f, 3) ENTRY(X3, x3, F32, 0.0f, 4) ENTRY(Y3, y3, F32, 0.0f, 5) \
    ENTRY(SOURCE_X2, source_x2, F32, 0.0f, 13) ENTRY(SOURCE_Y2, source_y2, F32, 0.0f, 14)                      \
    ENTRY(SOURCE_X3, source_x3, F32, 0.0f, 15) ENTRY(SOURCE_Y3, source_y3, F32, 0.0f, 16)
#define DRAW_ALL_KEYS(ENTRY) DRAW_SPRITE_POSITIONAL_KEYS(ENTRY) DRAW_SPRITE_OTHER_KEYS(ENTRY) DRAW_TRIANGLE_KEYS(ENTRY)
// clang-format on

// Hash keys: the attributes as Symbol values, in the order above.
#define DRAW_DK_ENTRY(id, name, kind, def, tri) DK_##id,
enum DrawHashKey { DRAW_ALL_KEYS(DRAW_DK_ENTRY) DRAW_HASH_KEY_COUNT };
#undef DRAW_DK_ENTRY
#define DRAW_COUNT_ENTRY(id, name, kind, def, tri) +1
// The positional fields come first, so a field's position is its key.
enum { DRAW_SPRITE_POSITIONAL_COUNT = 0 DRAW_SPRITE_POSITIONAL_KEYS(DRAW_COUNT_ENTRY) };
#undef DRAW_COUNT_ENTRY

// Method and instance-variable names: what tells the kinds of primitive apart, then the
// attributes as methods (DA_X), then as instance variables (DA_IV_X), each in key order.
#define DRAW_DA_ENTRY(id, name, kind, def, tri)    DA_##id,
#define DRAW_DA_IV_ENTRY(id, name, kind, def, tri) DA_IV_##id,
// clang-format off
enum DrawAttr {
    DA_SPRITE, DA_LINE, DA_PRIMITIVES, DA_PRIMITIVE_MARKER, DA_AT_HASH, DA_DRAW_OVERRIDE,
    DRAW_ALL_KEYS(DRAW_DA_ENTRY)
    DRAW_ALL_KEYS(DRAW_DA_IV_ENTRY)
    DRAW_ATTR_COUNT
};
// clang-format on
#undef DRAW_DA_ENTRY
#undef DRAW_DA_IV_ENTRY

static inline DrawAttr draw_attr_method(DrawHashKey key) { return (DrawAttr)(DA_X + key); }
static inline DrawAttr draw_attr_ivar(DrawHashKey key) { return (DrawAttr)(DA_IV_X + key); }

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
