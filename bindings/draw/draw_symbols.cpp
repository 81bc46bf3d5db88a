#include "bindings/draw/draw_symbols.h"

#include "core/game_state.h"

DrawAttrSyms draw_attr_syms;
mrb_value draw_hash_keys[DRAW_HASH_KEY_COUNT];
uint32_t draw_hash_keys_generation;

#define DRAW_NAME(id, name)    name,
#define DRAW_IV_NAME(id, name) "@" name,
// clang-format off
static const char *const draw_attr_names[DRAW_ATTR_COUNT] = {
    "sprite", "line", "primitives", "primitive_marker", "@hash",
    DRAW_SPRITE_KEYS(DRAW_NAME)
    "draw_override",
    DRAW_TRIANGLE_KEYS(DRAW_NAME)
    DRAW_SPRITE_KEYS(DRAW_IV_NAME)
    DRAW_TRIANGLE_KEYS(DRAW_IV_NAME)
};

static const char *const draw_hash_key_names[DRAW_HASH_KEY_COUNT] = {
    DRAW_SPRITE_KEYS(DRAW_NAME)
    DRAW_TRIANGLE_KEYS(DRAW_NAME)
};
// clang-format on
#undef DRAW_NAME
#undef DRAW_IV_NAME

void draw_symbols_intern(mrb_state *mrb)
{
    draw_attr_syms.ffi_draw = &game_state.ffi_draw;
    for (int i = 0; i < DRAW_ATTR_COUNT; i++) {
        draw_attr_syms.syms[i] = (uint32_t)mrb_intern_cstr(mrb, draw_attr_names[i]);
    }
    for (int i = 0; i < DRAW_HASH_KEY_COUNT; i++) {
        // Symbols are immediate values: nothing to protect from the collector.
        draw_hash_keys[i] = mrb_symbol_value(mrb_intern_cstr(mrb, draw_hash_key_names[i]));
    }
    draw_hash_keys_generation++;
}
