#include "bindings/ffi_misc.h"

#include <string.h>

#include <SDL.h>
#include <mruby/array.h>
#include <mruby/string.h>

#include "bindings/ffi.h"
#include "host/cvar.h"
#include "host/log.h"

static const char *const cvar_type_names[] = {"string", "int", "uint", "float", "bool"};

static mrb_value device_size_m(mrb_state *mrb, mrb_value self)
{
    return mrb_ary_new(mrb);
}

static mrb_value cvar_register_m(mrb_state *mrb, mrb_value self)
{
    mrb_value name_v, help_v, type_v, default_v;
    mrb_get_args(mrb, "SSSS", &name_v, &help_v, &type_v, &default_v);
    char *name = ffi_text_arg(mrb, name_v);
    char *help = ffi_text_arg(mrb, help_v);
    char *type_name = ffi_text_arg(mrb, type_v);
    char *value = ffi_text_arg(mrb, default_v);
    CvarType type = 0;
    for (uint32_t i = 0; i < SDL_arraysize(cvar_type_names); i++) {
        if (strcmp(type_name, cvar_type_names[i]) == 0) {
            type = i + 1;
            break;
        }
    }
    int ok = 0;
    if (type == 0) {
        log_error("Engine", "Can't register cvar '%s' with unknown type '%s' (try 'string', 'int', 'uint', 'float', or 'bool').",
                  name, type_name);
    } else {
        ok = cvar_register(name, type, help, NULL, value);
    }
    mrb_free(mrb, name);
    mrb_free(mrb, help);
    mrb_free(mrb, type_name);
    mrb_free(mrb, value);
    return mrb_bool_value(ok != 0);
}

static mrb_value cvar_get_m(mrb_state *mrb, mrb_value self)
{
    mrb_value name_v;
    mrb_get_args(mrb, "S", &name_v);
    char *name = ffi_text_arg(mrb, name_v);
    CvarType type = 0;
    void *storage = cvar_get(name, &type, NULL);
    mrb_value result = mrb_nil_value();
    if (storage) {
        switch (type) {
        case 1: {
            // Copied under the registry's lock: the stored text may be replaced meanwhile.
            char *text = cvar_get_string_dup(name);
            result = mrb_str_new_cstr(mrb, text ? text : "");
            SDL_free(text);
            break;
        }
        case 2: result = mrb_int_value(mrb, *(int32_t *)storage); break;
        case 3: result = mrb_int_value(mrb, *(uint32_t *)storage); break;
        case 4: result = mrb_float_value(mrb, *(float *)storage); break;
        case 5: result = mrb_bool_value(*(uint32_t *)storage != 0); break;
        default: break;
        }
    }
    mrb_free(mrb, name);
    return result;
}

static mrb_value cvar_set_m(mrb_state *mrb, mrb_value self)
{
    mrb_value name_v, value_v;
    mrb_get_args(mrb, "SS", &name_v, &value_v);
    char *name = ffi_text_arg(mrb, name_v);
    char *value = ffi_text_arg(mrb, value_v);
    const int ok = cvar_set(name, value);
    mrb_free(mrb, name);
    mrb_free(mrb, value);
    return mrb_bool_value(ok != 0);
}

static mrb_value cvar_islocked_m(mrb_state *mrb, mrb_value self)
{
    mrb_value name_v;
    mrb_get_args(mrb, "S", &name_v);
    char *name = ffi_text_arg(mrb, name_v);
    const int locked = cvar_islocked(name);
    mrb_free(mrb, name);
    return mrb_bool_value(locked != 0);
}

void ffi_misc_define_methods(mrb_state *mrb, struct RClass *misc_class)
{
    static const struct {
        const char *name;
        mrb_func_t fn;
        mrb_aspec aspec;
    } methods[] = {
        {"device_size", device_size_m, MRB_ARGS_NONE()},
        {"cvar_register", cvar_register_m, MRB_ARGS_REQ(4)},
        {"cvar_get", cvar_get_m, MRB_ARGS_REQ(1)},
        {"cvar_set", cvar_set_m, MRB_ARGS_REQ(2)},
        {"cvar_islocked", cvar_islocked_m, MRB_ARGS_REQ(1)},
    };
    for (const auto &m : methods) {
        const int arena = mrb_gc_arena_save(mrb);
        mrb_define_method(mrb, misc_class, m.name, m.fn, m.aspec);
        mrb_gc_arena_restore(mrb, arena);
    }
}
