#pragma once
// FFI::Misc: host services for the script layer besides files.
#include <stdint.h>

#include <mruby.h>

// Appended to by add_controller_config, under the installation directory
// (the write directory in production builds).
#define FFI_MISC_USER_MAPPINGS_FILE "user_controller_mappings.txt"

struct GameState;

// Defines FFI::Misc under gs->ffi_module and records it in the game state.
void ffi_init_misc(GameState *gs);

// The pixel size text of a size enumeration is measured at: 22 + 2 x size_enum.
int32_t ffi_misc_text_pixel_size(int64_t size_enum);
