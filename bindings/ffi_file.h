#pragma once
// FFI::File: the script layer's files, read through the sandboxed file system and
// written under the game or installation directory.
#include <mruby.h>

void ffi_file_define_methods(mrb_state *mrb, struct RClass *file_class);
