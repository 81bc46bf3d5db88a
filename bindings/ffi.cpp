// Module FFI with its service classes, and FFI::File.
#include "bindings/ffi.h"

#include <string.h>

#include <SDL.h>
#include <physfs.h>
#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/data.h>
#include <mruby/string.h>

#include "bindings/ffi_misc.h"
#include "host/fileutil.h"
#include "host/game.h"

GameState *ffi_game_state;
RenderContext *ffi_render_context;
struct RClass *ffi_cptr_class;

static void ffi_cptr_free(mrb_state *, void *)
{
    // A CPtr never owns its record.
}

const struct mrb_data_type ffi_cptr_type = {"CPtr", ffi_cptr_free};

char *ffi_text_arg(mrb_state *mrb, mrb_value str)
{
    const char *p = RSTRING_PTR(str);
    size_t len = strnlen(p, (size_t)RSTRING_LEN(str));
    char *copy = (char *)mrb_malloc(mrb, len + 1);
    memcpy(copy, p, len);
    copy[len] = '\0';
    return copy;
}

static mrb_value ffi_file_mtime_m(mrb_state *mrb, mrb_value self)
{
    mrb_value str;
    mrb_get_args(mrb, "S", &str);
    char *path = ffi_text_arg(mrb, str);
    PHYSFS_Stat st;
    const int ok = PHYSFS_stat(path, &st);
    mrb_free(mrb, path);
    return mrb_int_value(mrb, ok ? (mrb_int)st.modtime : -1);
}

static mrb_value ffi_file_path_exists_m(mrb_state *mrb, mrb_value self)
{
    mrb_value str;
    mrb_get_args(mrb, "S", &str);
    char *path = ffi_text_arg(mrb, str);
    const int ok = PHYSFS_exists(path);
    mrb_free(mrb, path);
    return mrb_bool_value(ok != 0);
}

static mrb_value ffi_file_read_m(mrb_state *mrb, mrb_value self)
{
    mrb_value str;
    mrb_get_args(mrb, "S", &str);
    char *path = ffi_text_arg(mrb, str);
    uint64_t len = 0;
    void *bytes = loadfile(path, &len);
    mrb_free(mrb, path);
    if (!bytes) return mrb_nil_value();
    mrb_value result = mrb_str_new(mrb, (const char *)bytes, (size_t)len);
    SDL_free(bytes);
    return result;
}

static mrb_value ffi_file_get_base_dir_m(mrb_state *mrb, mrb_value self)
{
    const char *dir = ffi_game_state && ffi_game_state->base_dir ? ffi_game_state->base_dir : "";
    return mrb_str_new_cstr(mrb, dir);
}

static mrb_value ffi_file_get_game_dir_m(mrb_state *mrb, mrb_value self)
{
    const char *dir = ffi_game_state && ffi_game_state->game_dir ? ffi_game_state->game_dir : "";
    return mrb_str_new_cstr(mrb, dir);
}

static mrb_value ffi_file_list_m(mrb_state *mrb, mrb_value self)
{
    mrb_value str;
    mrb_get_args(mrb, "S", &str);
    char *path = ffi_text_arg(mrb, str);
    char **names = PHYSFS_enumerateFiles(path);
    mrb_free(mrb, path);
    mrb_value result = mrb_ary_new(mrb);
    if (!names) return result;
    for (char **n = names; *n; n++) mrb_ary_push(mrb, result, mrb_str_new_cstr(mrb, *n));
    PHYSFS_freeList(names);
    return result;
}

static mrb_value not_implemented_m(mrb_state *mrb, mrb_value self)
{
    mrb_raise(mrb, E_NOTIMP_ERROR, "not implemented");
    return mrb_nil_value();
}

static mrb_value ffi_cptr_initialize_m(mrb_state *mrb, mrb_value self)
{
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

struct MethodDef {
    const char *name;
    mrb_func_t fn;
    mrb_aspec aspec;
};

static void define_methods(mrb_state *mrb, struct RClass *cls, const MethodDef *defs, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const int arena = mrb_gc_arena_save(mrb);
        mrb_define_method(mrb, cls, defs[i].name, defs[i].fn, defs[i].aspec);
        mrb_gc_arena_restore(mrb, arena);
    }
}

static const MethodDef file_methods[] = {
    {"mtime", ffi_file_mtime_m, MRB_ARGS_REQ(1)},
    {"path_exists", ffi_file_path_exists_m, MRB_ARGS_REQ(1)},
    {"read", ffi_file_read_m, MRB_ARGS_REQ(1)},
    {"write", not_implemented_m, MRB_ARGS_REQ(2)},
    {"append", not_implemented_m, MRB_ARGS_REQ(2)},
    {"write_root", not_implemented_m, MRB_ARGS_REQ(2)},
    {"append_root", not_implemented_m, MRB_ARGS_REQ(2)},
    {"get_base_dir", ffi_file_get_base_dir_m, MRB_ARGS_NONE()},
    {"get_game_dir", ffi_file_get_game_dir_m, MRB_ARGS_NONE()},
    {"load_image", not_implemented_m, MRB_ARGS_REQ(1)},
    {"list", ffi_file_list_m, MRB_ARGS_REQ(1)},
    {"delete", not_implemented_m, MRB_ARGS_REQ(1)},
    {"stat", not_implemented_m, MRB_ARGS_REQ(1)},
};

void ffi_init(GameState *gs, RenderContext *ctx)
{
    mrb_state *mrb = gs->mrb;
    gs->ffi_module = mrb_define_module(mrb, "FFI");
    ffi_render_context = ctx;
    ffi_game_state = gs;

    gs->ffi_file_class = mrb_define_class_under(mrb, gs->ffi_module, "File", mrb->object_class);
    define_methods(mrb, gs->ffi_file_class, file_methods, SDL_arraysize(file_methods));

    gs->ffi_misc_class = mrb_define_class_under(mrb, gs->ffi_module, "Misc", mrb->object_class);
    ffi_misc_define_methods(mrb, gs->ffi_misc_class);

    gs->ffi_mrb_class = mrb_define_class_under(mrb, gs->ffi_module, "MRB", mrb->object_class);

    ffi_cptr_class = mrb_define_class_under(mrb, gs->ffi_module, "CPtr", mrb->object_class);
    MRB_SET_INSTANCE_TT(ffi_cptr_class, MRB_TT_DATA);
    mrb_define_method(mrb, ffi_cptr_class, "initialize", ffi_cptr_initialize_m, MRB_ARGS_NONE());

    gs->ffi_compiler_class = mrb_define_class_under(mrb, gs->ffi_module, "Compiler", mrb->object_class);

    mrb_define_method(mrb, mrb->array_class, "value", array_value_m, MRB_ARGS_REQ(1));
}

mrb_value ffi_cptr_new(void *pointer)
{
    mrb_state *mrb = ffi_game_state->mrb;
    mrb_value obj = mrb_obj_new(mrb, ffi_cptr_class, 0, NULL);
    DATA_PTR(obj) = pointer;
    DATA_TYPE(obj) = &ffi_cptr_type;
    return obj;
}
