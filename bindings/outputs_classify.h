#pragma once
// YEW::OutputsArray's native classification of what a game pushes into an output layer.

struct GameState;

void ffi_init_outputs(GameState *gs);
