#pragma once
// The bridge into the script layer's runtime.
#include <stdint.h>
#include <mruby.h>

#include "core/game_state.h"

// `:__sdl_tick__`, interned by game_pre_init.
extern mrb_sym sdl_tick_symbol;

void game_pre_init(GameState *gs, int32_t argc, char **argv);
void game_init(GameState *gs, int32_t argc, char **argv, int32_t logical_width, int32_t logical_height,
               int32_t landscape);
void game_cvar_registered(void *userdata, const char *name, const char *help, uint32_t type);
mrb_value game_tick(GameState *gs);
