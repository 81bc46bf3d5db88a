#pragma once
// Module FFI: the script layer's door into the host.
#include <mruby.h>

struct GameState;
struct RenderContext;

extern GameState *ffi_game_state;
extern RenderContext *ffi_render_context;
extern struct RClass *ffi_cptr_class;
// An FFI::CPtr names exactly one kind of host record, told by its data type: none (made by
// FFI::CPtr.new), a development-server request, or an audio source.
extern const struct mrb_data_type ffi_cptr_type;
extern const struct mrb_data_type ffi_cptr_http_request_type;
extern const struct mrb_data_type ffi_cptr_audio_source_type;

void ffi_init(GameState *gs, RenderContext *ctx);
// A path or text argument up to its first NUL byte, as a terminated copy (mrb_free it).
char *ffi_text_arg(mrb_state *mrb, mrb_value str);
// Raises ArgumentError "<what> contains a NUL byte" for a String that holds one: cut there, a
// path or a name would be another's.
void ffi_refuse_nul(mrb_state *mrb, mrb_value str, const char *what);
// A new FFI::CPtr of the given kind pointing at a host record it does not own.
mrb_value ffi_cptr_new(mrb_state *mrb, const struct mrb_data_type *kind, void *pointer);
// The record a handle names when it is a CPtr of that kind, else NULL. Never raises.
void *ffi_cptr_get(mrb_state *mrb, mrb_value handle, const struct mrb_data_type *kind);
