#pragma once
// The bridge into the script layer's runtime.
#include <stdint.h>
#include <mruby.h>

#include "host/game_state.h"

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
