#pragma once
// The game bridge's pieces, for its tests.
#include <stdint.h>

// Builds the 255-byte argument text handed to the runtime; `warn` is called for each argument
// left out.
enum { GAME_ARGV_BYTES = 255, GAME_ARGV_LIMIT = 253 };
void game_build_argv(int32_t argc, char **argv, char out[GAME_ARGV_BYTES], void (*warn)(const char *arg));
