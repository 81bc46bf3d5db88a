#pragma once
// Module FFI: the script layer's door into the host.
#include <mruby.h>

struct GameState;
struct RenderContext;

extern GameState *ffi_game_state;
extern RenderContext *ffi_render_context;
extern struct RClass *ffi_cptr_class;
extern const struct mrb_data_type ffi_cptr_type;

void ffi_init(GameState *gs, RenderContext *ctx);
// A path or text argument up to its first NUL byte, as a terminated copy (mrb_free it).
char *ffi_text_arg(mrb_state *mrb, mrb_value str);
// A new FFI::CPtr pointing at a host record it does not own.
mrb_value ffi_cptr_new(void *pointer);
