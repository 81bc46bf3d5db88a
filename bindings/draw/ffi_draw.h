#pragma once
// Class FFI::Draw: the script layer's writers of scene commands. Every method appends one command
// to current_scene_stream (nothing when there is none or it has failed) and returns nil.

struct GameState;

// Defines FFI::Draw under module FFI with its methods and stores it in the game state.
void ffi_init_draw(GameState *gs);
