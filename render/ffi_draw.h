#pragma once
// Class FFI::Draw: the script layer's writers of scene commands.

struct GameState;

// Defines FFI::Draw under module FFI and stores it in the game state.
void ffi_draw_init(GameState *gs);
