#pragma once
// FFI::MRB (evaluating and checking Ruby text) and FFI::Compiler.
#include <mruby.h>

// Parser error lines are cut to this many bytes with their NUL, and the whole
// result to FFI_MRB_PARSE_TEXT_BYTES.
enum { FFI_MRB_PARSE_LINE_BYTES = 255, FFI_MRB_PARSE_TEXT_BYTES = 3000 };

void ffi_mrb_define_methods(mrb_state *mrb, struct RClass *mrb_class);
void ffi_compiler_define_methods(mrb_state *mrb, struct RClass *compiler_class);

// "Syntax OK", or one "line L:C: message" line per error the parser kept.
mrb_value ffi_mrb_syntax_check(mrb_state *mrb, const char *code);
