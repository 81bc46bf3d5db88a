#pragma once
// FFI::File: the script layer's files, read through the sandboxed file system and
// written under the game or installation directory.
#include <mruby.h>

struct GameState;

// Defines FFI::File under gs->ffi_module and records it in the game state.
void ffi_init_file(GameState *gs);
