#include "bindings/draw/draw_symbols.h"

#include "core/game_state.h"

DrawAttrSyms draw_attr_syms;
mrb_value draw_hash_keys[DRAW_HASH_KEY_COUNT];
uint32_t draw_hash_keys_generation;

#define DRAW_NAME(id, name, kind, def, tri)    #name,
#define DRAW_IV_NAME(id, name, kind, def, tri) "@" #name,
static const char *const draw_key_names[DRAW_HASH_KEY_COUNT] = {DRAW_ALL_KEYS(DRAW_NAME)};

// clang-format off
static const char *const draw_attr_names[] = {
    "sprite", "line", "primitives", "primitive_marker", "@hash", "draw_override",
    DRAW_ALL_KEYS(DRAW_NAME)
    DRAW_ALL_KEYS(DRAW_IV_NAME)
};
// clang-format on
#undef DRAW_NAME
#undef DRAW_IV_NAME
static_assert(sizeof(draw_attr_names) / sizeof(draw_attr_names[0]) == DRAW_ATTR_COUNT, "a name per DrawAttr");

void draw_symbols_intern(mrb_state *mrb)
{
    draw_attr_syms.ffi_draw = &game_state.ffi_draw;
    for (int i = 0; i < DRAW_ATTR_COUNT; i++) {
        draw_attr_syms.syms[i] = (uint32_t)mrb_intern_cstr(mrb, draw_attr_names[i]);
    }
    for (int i = 0; i < DRAW_HASH_KEY_COUNT; i++) {
        // Symbols are immediate values: nothing to protect from the collector.
        draw_hash_keys[i] = mrb_symbol_value(mrb_intern_cstr(mrb, draw_key_names[i]));
    }
    draw_hash_keys_generation++;
}
