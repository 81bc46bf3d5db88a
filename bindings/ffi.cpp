// Module FFI: it, FFI::CPtr and the text-argument helper are defined here; each native class,
// FFI::CPtr too, registers itself through its own ffi_init_<name>, called from ffi_init.
#include "bindings/ffi.h"

#include <string.h>

#include <SDL.h>
#include <physfs.h>
#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/data.h>
#include <mruby/string.h>

#include "bindings/ffi_file.h"
#include "bindings/ffi_misc.h"
#include "bindings/draw/ffi_draw.h"
#include "bindings/ffi_mrb.h"
#include "bindings/fn.h"
#include "bindings/geometry.h"
#include "bindings/matrix.h"
#include "bindings/outputs_classify.h"
#include "core/fileutil.h"
#include "core/game_state.h"

GameState *ffi_game_state;
RenderContext *ffi_render_context;
struct RClass *ffi_cptr_class;

static void ffi_cptr_free(mrb_state *, void *)
{
    // A CPtr never owns its record.
}

// One data type per kind of record, so a handle of one kind is never followed as another.
const struct mrb_data_type ffi_cptr_type = {"CPtr", ffi_cptr_free};
const struct mrb_data_type ffi_cptr_http_request_type = {"CPtr", ffi_cptr_free};
const struct mrb_data_type ffi_cptr_audio_source_type = {"CPtr", ffi_cptr_free};

char *ffi_text_arg(mrb_state *mrb, mrb_value str)
{
    const char *p = RSTRING_PTR(str);
    size_t len = strnlen(p, (size_t)RSTRING_LEN(str));
    char *copy = (char *)mrb_malloc(mrb, len + 1);
    memcpy(copy, p, len);
    copy[len] = '\0';
    return copy;
}

void ffi_refuse_nul(mrb_state *mrb, mrb_value str, const char *what)
{
    if (memchr(RSTRING_PTR(str), 0, (size_t)RSTRING_LEN(str))) {
        mrb_raisef(mrb, E_ARGUMENT_ERROR, "%s contains a NUL byte", what);
    }
}

static mrb_value ffi_cptr_initialize_m(mrb_state *mrb, mrb_value self)
{
    // A CPtr made in Ruby names nothing; calling initialize again on a handle the host made
    // leaves it naming its record.
    if (DATA_TYPE(self)) return self;
    DATA_PTR(self) = NULL;
    DATA_TYPE(self) = &ffi_cptr_type;
    return self;
}

static mrb_value array_value_m(mrb_state *mrb, mrb_value self)
{
    mrb_int index;
    mrb_get_args(mrb, "i", &index);
    const mrb_int len = RARRAY_LEN(self);
    if (index < 0) index += len;
    if (index < 0 || index >= len) return mrb_nil_value();
    return RARRAY_PTR(self)[index];
}

static void ffi_init_cptr(GameState *gs)
{
    mrb_state *mrb = gs->mrb;
    ffi_cptr_class = mrb_define_class_under(mrb, gs->ffi_module, "CPtr", mrb->object_class);
    MRB_SET_INSTANCE_TT(ffi_cptr_class, MRB_TT_DATA);
    mrb_define_method(mrb, ffi_cptr_class, "initialize", ffi_cptr_initialize_m, MRB_ARGS_NONE());
}

void ffi_init(GameState *gs, RenderContext *ctx)
{
    mrb_state *mrb = gs->mrb;
    gs->ffi_module = mrb_define_module(mrb, "FFI");
    ffi_render_context = ctx;
    ffi_game_state = gs;

    ffi_init_file(gs);
    ffi_init_misc(gs);
    ffi_init_mrb(gs);

    ffi_init_cptr(gs);

    ffi_init_compiler(gs);

    ffi_init_fn(gs);
    ffi_init_geometry(gs);
    ffi_init_outputs(gs);
    ffi_init_matrix(gs);
    ffi_init_array(gs);
    ffi_init_draw(gs);
    mrb_define_method(mrb, mrb->array_class, "value", array_value_m, MRB_ARGS_REQ(1));
}

mrb_value ffi_cptr_new(mrb_state *mrb, const struct mrb_data_type *kind, void *pointer)
{
    // Made without `new` or `initialize`: nothing a game redefines runs here.
    return mrb_obj_value(mrb_data_object_alloc(mrb, ffi_cptr_class, pointer, kind));
}

void *ffi_cptr_get(mrb_state *mrb, mrb_value handle, const struct mrb_data_type *kind)
{
    return mrb_data_check_get_ptr(mrb, handle, kind);
}
