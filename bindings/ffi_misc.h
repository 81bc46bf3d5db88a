#pragma once
// FFI::Misc: host services for the script layer besides files.
#include <mruby.h>

// Defines the methods of FFI::Misc on the given class.
void ffi_misc_define_methods(mrb_state *mrb, struct RClass *misc_class);
