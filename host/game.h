#pragma once
// The host's one record of the running game and the bridge into the script layer's runtime.
#include <stdint.h>
#include <mruby.h>

#include "host/controller.h"

struct GameState {
    PlayerButtons players[4];
    int32_t analog[16];
    mrb_state *mrb;
    mrb_value runtime;
    struct RClass *ffi_module;
    struct RClass *ffi_file_class;
    struct RClass *ffi_misc_class;
    struct RClass *ffi_mrb_class;
    struct RClass *draw_class;
    mrb_value ffi_draw;
    struct RClass *ffi_compiler_class;
    struct RClass *fn_class;
    struct RClass *hash_class;
    struct RClass *yew_module;
    struct RClass *open_entity_class;
    struct RClass *strict_entity_class;
    struct RClass *geometry_module;
    struct RClass *vec2_class;
    struct RClass *mat2_class;
    struct RClass *vec3_class;
    struct RClass *mat3_class;
    struct RClass *vec4_class;
    struct RClass *mat4_class;
    struct RClass *value_type_module;
    struct RClass *struct_class;
    struct RClass *enumerable_module;
    struct RClass *array_class;
    mrb_value argv;
    mrb_value binary_path;
    char *game_dir;
    char *base_dir;
    uint32_t production;
};

extern GameState game_state;

// `:__sdl_tick__`, interned by game_pre_init.
extern mrb_sym sdl_tick_symbol;

// The primitive attribute names, interned once at start-up for the draw-command writers.
enum DrawAttr {
    DA_SPRITE, DA_LINE, DA_PRIMITIVES, DA_PRIMITIVE_MARKER, DA_AT_HASH,
    DA_PATH, DA_X, DA_Y, DA_W, DA_H, DA_ANGLE, DA_R, DA_G, DA_B, DA_A,
    DA_TILE_X, DA_TILE_Y, DA_TILE_W, DA_TILE_H,
    DA_SOURCE_X, DA_SOURCE_Y, DA_SOURCE_W, DA_SOURCE_H,
    DA_FLIP_HORIZONTALLY, DA_FLIP_VERTICALLY, DA_ANGLE_ANCHOR_X, DA_ANGLE_ANCHOR_Y,
    DA_BLENDMODE_ENUM, DA_DRAW_OVERRIDE,
    DA_X2, DA_Y2, DA_X3, DA_Y3, DA_SOURCE_X2, DA_SOURCE_Y2, DA_SOURCE_X3, DA_SOURCE_Y3,
    DA_IV_PATH, DA_IV_X, DA_IV_Y, DA_IV_W, DA_IV_H, DA_IV_ANGLE, DA_IV_R, DA_IV_G, DA_IV_B, DA_IV_A,
    DA_IV_TILE_X, DA_IV_TILE_Y, DA_IV_TILE_W, DA_IV_TILE_H,
    DA_IV_SOURCE_X, DA_IV_SOURCE_Y, DA_IV_SOURCE_W, DA_IV_SOURCE_H,
    DA_IV_FLIP_HORIZONTALLY, DA_IV_FLIP_VERTICALLY, DA_IV_ANGLE_ANCHOR_X, DA_IV_ANGLE_ANCHOR_Y,
    DA_IV_BLENDMODE_ENUM, DA_IV_X2, DA_IV_Y2, DA_IV_X3, DA_IV_Y3,
    DA_IV_SOURCE_X2, DA_IV_SOURCE_Y2, DA_IV_SOURCE_X3, DA_IV_SOURCE_Y3,
    DRAW_ATTR_COUNT
};

enum DrawHashKey {
    DK_PATH, DK_X, DK_Y, DK_W, DK_H, DK_ANGLE, DK_R, DK_G, DK_B, DK_A,
    DK_TILE_X, DK_TILE_Y, DK_TILE_W, DK_TILE_H,
    DK_SOURCE_X, DK_SOURCE_Y, DK_SOURCE_W, DK_SOURCE_H,
    DK_FLIP_HORIZONTALLY, DK_FLIP_VERTICALLY, DK_ANGLE_ANCHOR_X, DK_ANGLE_ANCHOR_Y,
    DK_BLENDMODE_ENUM, DK_X2, DK_Y2, DK_X3, DK_Y3,
    DK_SOURCE_X2, DK_SOURCE_Y2, DK_SOURCE_X3, DK_SOURCE_Y3,
    DRAW_HASH_KEY_COUNT
};

struct DrawAttrSyms {
    mrb_value *ffi_draw;              // &game_state.ffi_draw
    uint32_t syms[DRAW_ATTR_COUNT];
};

extern DrawAttrSyms draw_attr_syms;
extern mrb_value draw_hash_keys[DRAW_HASH_KEY_COUNT];
// Counts the internings of draw_hash_keys, so a table built from them knows when it is stale.
extern uint32_t draw_hash_keys_generation;

// Interns both caches; called once at start-up after the framework image ran.
void game_intern_draw_symbols(mrb_state *mrb);

void game_pre_init(GameState *gs, int32_t argc, char **argv);
void game_init(GameState *gs, int32_t argc, char **argv, int32_t logical_width, int32_t logical_height, int32_t landscape);
void game_cvar_registered(void *userdata, const char *name, const char *help, uint32_t type);
mrb_value game_tick(GameState *gs);

// Builds the 255-byte argument text handed to the runtime; `warn` is called for each argument
// left out. Exposed for tests.
enum { GAME_ARGV_BYTES = 255, GAME_ARGV_LIMIT = 253 };
void game_build_argv(int32_t argc, char **argv, char out[GAME_ARGV_BYTES], void (*warn)(const char *arg));
