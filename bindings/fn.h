#pragma once
// Native loops over Arrays: class Fn and Array#a_map / Array#a_each.

struct GameState;

void ffi_init_fn(GameState *gs);
void ffi_init_array(GameState *gs);
