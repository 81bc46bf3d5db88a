#pragma once
// FFI::MRB (evaluating and checking Ruby text) and FFI::Compiler.
#include <mruby.h>

// Parser error lines are cut to this many bytes with their NUL, and the whole
// result to FFI_MRB_PARSE_TEXT_BYTES.
enum { FFI_MRB_PARSE_LINE_BYTES = 255, FFI_MRB_PARSE_TEXT_BYTES = 3000 };

struct GameState;

// Define FFI::MRB and FFI::Compiler under gs->ffi_module and record them in the game state.
void ffi_init_mrb(GameState *gs);
void ffi_init_compiler(GameState *gs);

// "Syntax OK", or one "line L:C: message" line per error the parser kept.
mrb_value ffi_mrb_syntax_check(mrb_state *mrb, const char *code);
