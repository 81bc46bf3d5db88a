#pragma once
// The host's one record of the running game: the interpreter, the runtime
// object, the classes the framework defined and the players' input. Plain
// data, so that every layer can read it without reaching the bridge.
#include <stdint.h>
#include <mruby.h>

// What one player's controller buttons are doing, polled once per tick.
enum { PLAYER_BUTTON_SLOTS = 30, PLAYER_SLOT_QUIT = 5 };

enum PlayerButtonState : uint32_t {
    PLAYER_BUTTON_IDLE = 0,
    PLAYER_BUTTON_DOWN = 1,
    PLAYER_BUTTON_HELD = 2,
    PLAYER_BUTTON_UP = 3,
};

struct PlayerButtons {
    uint32_t slots[PLAYER_BUTTON_SLOTS];
};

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
