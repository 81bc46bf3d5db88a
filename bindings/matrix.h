#pragma once
// Vector and matrix functions on MatrixFunctions.

struct GameState;

void ffi_init_matrix(GameState *gs);
