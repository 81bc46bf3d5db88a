#include "bindings/ffi_misc.h"

#include <string.h>

#include <SDL.h>
#include <mruby/array.h>
#include <mruby/string.h>

#include "bindings/ffi.h"
#include "render/window_requests.h"
#include "bindings/ffi_http.h"
#include "bindings/parse.h"
#include "bindings/controller.h"
#include "core/cvar.h"
#include "core/fileutil.h"
#include "core/game_state.h"
#include "core/log.h"
#include "bindings/native_ext.h"
#include "net/http.h"
#include "render/font.h"
#include "render/render_context.h"
#include "render/texture_cache.h"

// Position plus one is the CvarType: "string" is 1 and "bool" is 5, leaving 0 for an unknown name.
// The switch in cvar_get_m relies on the same numbers, so the order must not change.
static const char *const cvar_type_names[] = {"string", "int", "uint", "float", "bool"};

// Two pixels per step around a base of 22: size 0 gives 22, 5 gives 32 and -3 gives 16.
int32_t ffi_misc_text_pixel_size(int64_t size_enum)
{
    // 32-bit arithmetic, wrapping as the script layer's integers would.
    return (int32_t)(22u + 2u * (uint32_t)(int32_t)size_enum);
}

// Answers [width, height] as Floats. Without a render context or a font atlas the result is [0.0,
// 0.0], not nil.
static mrb_value calcstringbox_m(mrb_state *mrb, mrb_value self)
{
    mrb_value text_v, font_v;
    mrb_int size_enum;
    mrb_get_args(mrb, "SiS", &text_v, &size_enum, &font_v);
    char *text = ffi_text_arg(mrb, text_v);
    char *font = ffi_text_arg(mrb, font_v);
    float w = 0.0f, h = 0.0f;
    if (ffi_render_context) {
        // Held over both the lookup and the measuring, so the atlas cannot be changed by another
        // holder of the lock in between. It is released before any Ruby value is made, because an
        // allocation that raised would skip the unlock.
        SDL_LockMutex(font_lock);
        FontAtlas *atlas = lookup_font(ffi_render_context, font);
        if (atlas) fontatlas_calcstringrect(atlas, text, ffi_misc_text_pixel_size(size_enum), &w, &h);
        SDL_UnlockMutex(font_lock);
    }
    mrb_free(mrb, text);
    mrb_free(mrb, font);
    mrb_value pair[2] = {mrb_float_value(mrb, w), mrb_float_value(mrb, h)};
    return mrb_ary_new_from_values(mrb, 2, pair);
}

// Answers [width, height] as Integers, or nil when there is neither a render context, a known size
// nor a fallback texture.
static mrb_value calcspritebox_m(mrb_state *mrb, mrb_value self)
{
    mrb_value path_v;
    mrb_get_args(mrb, "S", &path_v);
    RenderContext *ctx = ffi_render_context;
    if (!ctx) return mrb_nil_value();
    char *path = ffi_text_arg(mrb, path_v);
    // Answered from what the render thread published, never from the renderer.
    int32_t w = 0, h = 0;
    const int known = texture_size_lookup(ctx, path, &w, &h);
    mrb_free(mrb, path);
    if (!known) {
        // What the render thread will draw instead: the fallback texture.
        if (!ctx->fallback_texture) return mrb_nil_value();
        // The fallback is square, so one constant serves for both sides.
        w = h = RENDER_FALLBACK_TEXTURE_SIZE;
    }
    mrb_value pair[2] = {mrb_int_value(mrb, w), mrb_int_value(mrb, h)};
    return mrb_ary_new_from_values(mrb, 2, pair);
}

static mrb_value getclipboard_m(mrb_state *mrb, mrb_value self)
{
    // Asked of the render thread, which alone may use SDL's video side while the game runs.
    char *text = window_request_clipboard_text();
    // A missing text becomes "", so scripts get a String either way. SDL_free accepts NULL.
    mrb_value result = mrb_str_new_cstr(mrb, text ? text : "");
    SDL_free(text);
    return result;
}

static mrb_value close_raw_joystick_m(mrb_state *mrb, mrb_value self)
{
    mrb_int id;
    mrb_get_args(mrb, "i", &id);
    // The id is SDL's instance ID, which stays with a device while it is connected, not its index
    // in the device list. An id that is not open finds nothing, and the call does nothing.
    SDL_Joystick *joystick = SDL_JoystickFromInstanceID((SDL_JoystickID)id);
    if (joystick) SDL_JoystickClose(joystick);
    return mrb_nil_value();
}

static mrb_value add_controller_config_m(mrb_state *mrb, mrb_value self)
{
    mrb_value mapping_v;
    mrb_get_args(mrb, "S", &mapping_v);
    char *mapping = ffi_text_arg(mrb, mapping_v);
    // Takes effect in this run at once; the file written below keeps the mapping beyond it.
    SDL_GameControllerAddMapping(mapping);
    // The newline ends the entry, so the next mapping appended starts on its own line.
    char *line = sprintf_alloc("%s\n", mapping);
    mrb_free(mrb, mapping);
    if (line && ffi_game_state && ffi_game_state->base_dir) {
        // The leading 1 asks for appending, which keeps the mappings already stored. Without a
        // base directory this step is skipped.
        native_file_write(1, ffi_game_state->base_dir, FFI_MISC_USER_MAPPINGS_FILE, line, SDL_strlen(line));
    }
    SDL_free(line);
    return mrb_nil_value();
}

// Reopens a raw joystick as a game controller. Only a joystick that is currently open is handled;
// other ids are ignored.
static mrb_value convert_rawjoystick_to_controller_m(mrb_state *mrb, mrb_value self)
{
    mrb_int id_arg;
    mrb_get_args(mrb, "i", &id_arg);
    const SDL_JoystickID id = (SDL_JoystickID)id_arg;
    SDL_Joystick *joystick = SDL_JoystickFromInstanceID(id);
    if (!joystick) return mrb_nil_value();
    // The raw handle is given up before the device is opened again as a controller.
    SDL_JoystickClose(joystick);
    const int count = SDL_NumJoysticks();
    for (int i = 0; i < count; i++) {
        // Opening takes a device index, while the script knows only the instance ID, so the
        // current list is searched for the match. If SDL has no controller mapping for that
        // device, it is not reopened.
        if (SDL_JoystickGetDeviceInstanceID(i) == id) {
            if (SDL_IsGameController(i)) open_game_controller(i);
            break;
        }
    }
    return mrb_nil_value();
}

static mrb_value set_window_title_m(mrb_state *mrb, mrb_value self)
{
    mrb_value title_v;
    mrb_get_args(mrb, "S", &title_v);
    if (ffi_render_context && ffi_render_context->window) {
        char *title = ffi_text_arg(mrb, title_v);
        // The copy is freed on the next line, so the request must not hold on to this pointer.
        window_request_title(title);
        mrb_free(mrb, title);
    }
    return mrb_nil_value();
}

static mrb_value yew_dlopen_m(mrb_state *mrb, mrb_value self)
{
    const char *name;
    // The "z" format raises for a String with a NUL byte instead of cutting it. The pointer
    // belongs to the argument String and needs no free.
    mrb_get_args(mrb, "z", &name);
    native_ext_load(mrb, name);
    return mrb_nil_value();
}

static mrb_value get_local_ip_address_m(mrb_state *mrb, mrb_value self)
{
    char address[64];
    SDL_zeroa(address);
    // Answers nil when no local address could be found.
    if (!network_get_local_address(address, sizeof(address))) return mrb_nil_value();
    return mrb_str_new_cstr(mrb, address);
}

// The level a game gives, as the log knows it: below spam is spam, above unfiltered is
// unfiltered, so no level wraps around 32 bits and none gets past "nothing".
static LogLevel game_log_level(mrb_int level)
{
    if (level < 0) return LOG_LEVEL_SPAM;
    if (level > (mrb_int)LOG_LEVEL_UNFILTERED) return LOG_LEVEL_UNFILTERED;
    return (LogLevel)level;
}

static mrb_value write_log(mrb_state *mrb, void (*write)(const char *, LogLevel, const char *))
{
    mrb_value subsystem_v, text_v;
    mrb_int level;
    mrb_get_args(mrb, "S!iS!", &subsystem_v, &level, &text_v);
    char *subsystem = mrb_nil_p(subsystem_v) ? NULL : ffi_text_arg(mrb, subsystem_v);
    char *text = mrb_nil_p(text_v) ? NULL : ffi_text_arg(mrb, text_v);
    write(subsystem ? subsystem : "Game", game_log_level(level), text);
    if (subsystem) mrb_free(mrb, subsystem);
    if (text) mrb_free(mrb, text);
    return mrb_nil_value();
}

static mrb_value log_m(mrb_state *mrb, mrb_value self) { return write_log(mrb, qor_log_write); }

// The framework's own reports, which it prints itself: for the log file and the console.
static mrb_value log_printed_m(mrb_state *mrb, mrb_value self) { return write_log(mrb, log_write_printed); }

static mrb_value device_size_m(mrb_state *mrb, mrb_value self) { return mrb_ary_new(mrb); }

static mrb_value cvar_register_m(mrb_state *mrb, mrb_value self)
{
    mrb_value name_v, help_v, type_v, default_v;
    mrb_get_args(mrb, "SSSS", &name_v, &help_v, &type_v, &default_v);
    // Cut at a NUL, a name would be another cvar's (or type's): refused before anything is allocated.
    ffi_refuse_nul(mrb, name_v, "cvar name");
    ffi_refuse_nul(mrb, type_v, "cvar type name");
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
        log_error("Engine",
                  "Can't register cvar '%s' with unknown type '%s' (try 'string', 'int', 'uint', 'float', or 'bool').",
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
    ffi_refuse_nul(mrb, name_v, "cvar name");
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
    ffi_refuse_nul(mrb, name_v, "cvar name");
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
    ffi_refuse_nul(mrb, name_v, "cvar name");
    char *name = ffi_text_arg(mrb, name_v);
    const int locked = cvar_islocked(name);
    mrb_free(mrb, name);
    return mrb_bool_value(locked != 0);
}

void ffi_init_misc(GameState *gs)
{
    mrb_state *mrb = gs->mrb;
    struct RClass *misc_class = mrb_define_class_under(mrb, gs->ffi_module, "Misc", mrb->object_class);
    gs->ffi_misc_class = misc_class;
    parse_json_init();
    static const struct {
        const char *name;
        mrb_func_t fn;
        mrb_aspec aspec;
    } before_http[] =
        {
            {"calcstringbox", calcstringbox_m, MRB_ARGS_REQ(3)},
            {"calcspritebox", calcspritebox_m, MRB_ARGS_REQ(1)},
            {"getclipboard", getclipboard_m, MRB_ARGS_NONE()},
            {"close_raw_joystick", close_raw_joystick_m, MRB_ARGS_REQ(1)},
            {"add_controller_config", add_controller_config_m, MRB_ARGS_REQ(1)},
            {"convert_rawjoystick_to_controller", convert_rawjoystick_to_controller_m, MRB_ARGS_REQ(1)},
            {"parse_xml_file", parse_xml_file_m, MRB_ARGS_REQ(2)},
            {"parse_xml", parse_xml_m, MRB_ARGS_REQ(2)},
            {"parse_json_file", parse_json_file_m, MRB_ARGS_REQ(1)},
            {"parse_json", parse_json_m, MRB_ARGS_REQ(1)},
            {"set_window_title", set_window_title_m, MRB_ARGS_REQ(1)},
        },
      after_http[] = {
          {"yew_dlopen", yew_dlopen_m, MRB_ARGS_REQ(1)},
          {"get_local_ip_address", get_local_ip_address_m, MRB_ARGS_NONE()},
          {"device_size", device_size_m, MRB_ARGS_NONE()},
          {"log", log_m, MRB_ARGS_REQ(3)},
          {"__log_printed__", log_printed_m, MRB_ARGS_REQ(3)},
          {"cvar_register", cvar_register_m, MRB_ARGS_REQ(4)},
          {"cvar_get", cvar_get_m, MRB_ARGS_REQ(1)},
          {"cvar_set", cvar_set_m, MRB_ARGS_REQ(2)},
          {"cvar_islocked", cvar_islocked_m, MRB_ARGS_REQ(1)},
      };
    for (const auto &m : before_http) {
        const int arena = mrb_gc_arena_save(mrb);
        mrb_define_method(mrb, misc_class, m.name, m.fn, m.aspec);
        mrb_gc_arena_restore(mrb, arena);
    }
    // The HTTP client methods, http_respond and httpserver_init.
    ffi_http_define_methods(mrb, misc_class);
    for (const auto &m : after_http) {
        const int arena = mrb_gc_arena_save(mrb);
        mrb_define_method(mrb, misc_class, m.name, m.fn, m.aspec);
        mrb_gc_arena_restore(mrb, arena);
    }
}
