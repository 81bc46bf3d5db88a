// The bridge between the host and the script layer's runtime object.
#include "host/game.h"
#include "host/game_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <SDL.h>
#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/hash.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include "audio/audio.h"
#include "core/cvar.h"
#include "host/engine.h"
#include "core/janitor.h"
#include "core/log.h"
#include "core/ruby_call.h"
#include "host/tick.h"

GameState game_state;
mrb_sym sdl_tick_symbol;

void game_build_argv(int32_t argc, char **argv, char out[GAME_ARGV_BYTES], void (*warn)(const char *arg))
{
    memset(out, 0, GAME_ARGV_BYTES);
    size_t used = 0; // counts skipped arguments too, so everything after the first misfit is left out
    size_t pos = 0;
    for (int32_t i = 0; i < argc; i++) {
        const char *arg = argv[i] ? argv[i] : "";
        const size_t len = strlen(arg);
        if (used + len > GAME_ARGV_LIMIT) {
            if (warn) warn(arg);
        } else {
            // used + len <= 253, and pos <= used, so the argument and its blank fit in 255 bytes.
            memcpy(out + pos, arg, len);
            pos += len;
            out[pos++] = ' ';
        }
        used += len + 1;
    }
}

static void warn_argv_too_long(const char *arg)
{
    log_sdl("Engine", LOG_LEVEL_WARN, "WARNING: ARGV is too long. The following argument will not be sent over: %s.",
            arg);
}

void game_pre_init(GameState *gs, int32_t argc, char **argv)
{
    mrb_state *mrb = gs->mrb;
    sdl_tick_symbol = mrb_intern_lit(mrb, "__sdl_tick__");
    memset(gs->players, 0, sizeof(gs->players));

    char buffer[GAME_ARGV_BYTES];
    game_build_argv(argc, argv, buffer, warn_argv_too_long);
    gs->argv = mrb_str_new(mrb, buffer, GAME_ARGV_BYTES);
    mrb_gc_register(mrb, gs->argv);
    const char *first = (argc > 0 && argv[0]) ? argv[0] : "";
    gs->binary_path = mrb_str_new_cstr(mrb, first);
    mrb_gc_register(mrb, gs->binary_path);
}

static struct RClass *optional_class(mrb_state *mrb, const char *name)
{
    return ruby_optional_class(mrb, NULL, name, MRB_TT_CLASS);
}

static struct RClass *optional_module(mrb_state *mrb, const char *name)
{
    return ruby_optional_class(mrb, NULL, name, MRB_TT_MODULE);
}

static struct RClass *optional_class_under(mrb_state *mrb, struct RClass *outer, const char *name)
{
    return outer ? ruby_optional_class(mrb, outer, name, MRB_TT_CLASS) : NULL;
}

static int cvar_flag(const char *name)
{
    uint32_t type = 0;
    const void *storage = cvar_get(name, &type, NULL);
    return storage ? *(const int32_t *)storage : 0;
}

// Writes an exception's inspect text to standard output and ends the process:
// without a runtime there is nothing to run.
[[noreturn]] static void exit_with_exception(mrb_state *mrb, mrb_value exc)
{
    mrb_value text = ruby_exception_text(mrb, exc);
    fwrite(RSTRING_PTR(text), 1, (size_t)RSTRING_LEN(text), stdout);
    fputc('\n', stdout);
    fflush(stdout);
    // The job pool's workers and SDL's audio thread still run; left running, they
    // meet OpenAL's own clean-up at exit, as the start-up failure report knows.
    // Audio goes first: its thread queues recorded blocks into the pool.
    audio_quit();
    janitor_quit();
    exit(-1);
}

static void exit_if_pending(mrb_state *mrb)
{
    if (mrb->exc) exit_with_exception(mrb, mrb_obj_value(mrb->exc));
}

void game_init(GameState *gs, int32_t argc, char **argv, int32_t logical_width, int32_t logical_height,
               int32_t landscape)
{
    (void)argc;
    (void)argv;
    mrb_state *mrb = gs->mrb;

    // An exception the framework image left pending explains a missing class better.
    exit_if_pending(mrb);
    mrb_value runtime_class = mrb_obj_value(ruby_required_class(mrb, NULL, "YEWRuntime"));
    const mrb_value orientation = mrb_symbol_value(mrb_intern_cstr(mrb, landscape ? "landscape" : "portrait"));

    gs->hash_class = mrb->hash_class;
    gs->vec2_class = optional_class(mrb, "Vec2");
    gs->mat2_class = optional_class(mrb, "Mat2");
    gs->vec3_class = optional_class(mrb, "Vec3");
    gs->mat3_class = optional_class(mrb, "Mat3");
    gs->vec4_class = optional_class(mrb, "Vec4");
    gs->mat4_class = optional_class(mrb, "Mat4");
    gs->value_type_module = optional_module(mrb, "ValueType");
    gs->struct_class = optional_class(mrb, "Struct");
    gs->enumerable_module = optional_module(mrb, "Enumerable");
    gs->array_class = mrb->array_class;
    gs->open_entity_class = optional_class_under(mrb, gs->yew_module, "OpenEntity");
    gs->strict_entity_class = optional_class_under(mrb, gs->yew_module, "StrictEntity");

    gs->production = (uint32_t)cvar_flag("game_metadata.deployment");

    const char *platform = SDL_GetPlatform();
    mrb_value args[10] = {
        mrb_str_new_cstr(mrb, platform ? platform : ""),
        mrb_bool_value(cvar_flag("game_metadata.deployment") != 0),
        mrb_int_value(mrb, cvar_flag("game_metadata.vrmode")),
        mrb_int_value(mrb, logical_width),
        mrb_int_value(mrb, logical_height),
        gs->argv,
        gs->binary_path,
        mrb_float_value(mrb, -43.0),
        orientation,
        mrb_bool_value(cvar_flag("game_metadata.remote_hotload") != 0),
    };
    RubyResult made = ruby_call_protected(mrb, runtime_class, mrb_intern_lit(mrb, "new"), 10, args);
    // Checked before ffi_draw, so the constructor's own error is the one printed.
    if (made.raised) exit_with_exception(mrb, made.exc);
    gs->runtime = made.value;
    mrb_gc_register(mrb, gs->runtime);

    RubyResult draw = ruby_call_protected(mrb, gs->runtime, mrb_intern_lit(mrb, "ffi_draw"), 0, NULL);
    if (draw.raised) exit_with_exception(mrb, draw.exc);
    gs->ffi_draw = draw.value;
    mrb_gc_register(mrb, gs->ffi_draw);

    cvar_set_register_callback(game_cvar_registered, gs);
}

static const char *const cvar_type_names[] = {NULL, "string", "int", "uint", "float", "bool"};

struct CvarRegistration {
    const char *name;
    const char *help;
    uint32_t type;
};

static mrb_value cvar_registered_body(mrb_state *mrb, void *data)
{
    const CvarRegistration *r = (const CvarRegistration *)data;
    mrb_value cvars = mrb_gv_get(mrb, mrb_intern_lit(mrb, "$cvars"));
    struct RClass *cls = ruby_optional_class(mrb, NULL, "YEWCvar", MRB_TT_CLASS);
    if (!mrb_hash_p(cvars) || !cls) return mrb_nil_value();
    mrb_value key = mrb_str_new_cstr(mrb, r->name);
    mrb_value args[3] = {key, mrb_str_new_cstr(mrb, r->help ? r->help : ""),
                         mrb_str_new_cstr(mrb, cvar_type_names[r->type])};
    mrb_value obj = ruby_send(mrb, mrb_obj_value(cls), mrb_intern_lit(mrb, "new"), 3, args);
    mrb_hash_set(mrb, cvars, key, obj);
    return mrb_nil_value();
}

void game_cvar_registered(void *userdata, const char *name, const char *help, uint32_t type)
{
    GameState *gs = (GameState *)userdata;
    mrb_state *mrb = gs ? gs->mrb : NULL;
    if (!mrb || !name) return;
    if (type < 1 || type > 5) return;
    // Run under the registry's caller, often a registration from Ruby: a raise (a frozen
    // $cvars, a YEWCvar.new that raises) is printed here and the registration stands.
    const int arena = mrb_gc_arena_save(mrb);
    CvarRegistration r = {name, help, type};
    ruby_run(mrb, cvar_registered_body, &r);
    mrb_gc_arena_restore(mrb, arena);
}

mrb_value game_tick(GameState *gs)
{
    mrb_value now = mrb_int_value(gs->mrb, (mrb_int)SDL_GetTicks());
    return ruby_call(gs->mrb, gs->runtime, sdl_tick_symbol, 1, &now).value;
}
