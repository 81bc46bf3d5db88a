#pragma once
// Native rectangle geometry on YEW::Geometry.

struct GameState;

void ffi_init_geometry(GameState *gs);
