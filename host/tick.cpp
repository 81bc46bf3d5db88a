// One frame of the game, run sixty times a second on the simulation thread.
#include "host/tick.h"

#include <string.h>

#include <SDL.h>
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/compile.h>
#include <mruby/hash.h>
#include <mruby/irep.h>
#include <mruby/string.h>

#include "bindings/audio_sync.h"
#include "bindings/ffi.h"
#include "bindings/ffi_http.h"
#include "bindings/controller.h"
#include "core/cvar.h"
#include "host/engine.h"
#include "core/fileutil.h"
#include "host/game.h"
#include "host/input.h"
#include "core/log.h"
#include "core/metadata.h"
#include "host/passes.h"
#include "core/ruby_call.h"
#include "net/http.h"
#include "net/httpserver.h"
#include "render/current_scene.h"
#include "render/render_context.h"
#include "render/render_frame.h"
#include "render/renderstream.h"
#include "render/scene_format.h"
#include "render/threadstream.h"

static FpsCounter simulation_fps_counter;
static int32_t fps_log_due_tick = 1000;

int print_and_clear_exception(mrb_state *mrb) { return ruby_print_pending(mrb); }

void print_pending_exception(void) { ruby_print_pending(game_state.mrb); }

// Every call on the runtime is checked: a raise is printed and answers nil.
static RubyResult call(mrb_state *mrb, const char *name, mrb_int argc, const mrb_value *argv)
{
    return ruby_call_named(mrb, game_state.runtime, name, argc, argv);
}

static int ends_with_rbc(const char *path)
{
    const char *dot = strrchr(path, '.');
    return dot && SDL_strcasecmp(dot, ".rbc") == 0;
}

// The paths whose code has run at least once: a failure of one of them is a reload's, and the
// code of its last good load still stands.
static char **run_paths = NULL;
static size_t run_path_count = 0;

static bool has_run(const char *path)
{
    for (size_t i = 0; i < run_path_count; i++) {
        if (SDL_strcmp(run_paths[i], path) == 0) return true;
    }
    return false;
}

static void remember_run(const char *path)
{
    if (has_run(path)) return;
    char *copy = SDL_strdup(path);
    char **grown = copy ? (char **)SDL_realloc(run_paths, (run_path_count + 1) * sizeof(char *)) : NULL;
    if (!grown) {
        SDL_free(copy);
        return;
    }
    run_paths = grown;
    run_paths[run_path_count++] = copy;
}

static const char *load_word(const char *path) { return has_run(path) ? "reload" : "load"; }

// False when the file did not parse; a raise while it runs is left pending for the caller.
static bool reload_source(mrb_state *mrb, const char *path, const char *bytes, uint64_t length)
{
    bool parsed = false;
    mrbc_context *cxt = mrbc_context_new(mrb);
    cxt->capture_errors = TRUE;
    mrbc_filename(mrb, cxt, path);
    struct mrb_parser_state *parser = mrb_parse_nstring(mrb, bytes, (size_t)length, cxt);
    if (!parser) {
        log_sdl("Engine", LOG_LEVEL_ERROR, "* Failed to %s %s\n%s", load_word(path), path, "out of memory\n");
    } else if (parser->nerr > 0) {
        char text[3000] = "";
        // The parser keeps only the first few errors it counts.
        const size_t stored = sizeof(parser->error_buffer) / sizeof(parser->error_buffer[0]);
        const size_t n = parser->nerr < stored ? parser->nerr : stored;
        for (size_t i = 0; i < n; i++) {
            char piece[255];
            SDL_snprintf(piece, sizeof(piece), "line %d:%d: %s\n", parser->error_buffer[i].lineno,
                         parser->error_buffer[i].column,
                         parser->error_buffer[i].message ? parser->error_buffer[i].message : "");
            SDL_strlcat(text, piece, sizeof(text));
        }
        log_sdl("Engine", LOG_LEVEL_ERROR, "* Failed to %s %s\n%s", load_word(path), path, text);
    } else {
        mrb_load_exec(mrb, parser, cxt);
        parser = NULL; // mrb_load_exec frees the parser
        parsed = true;
    }
    if (parser) mrb_parser_free(parser);
    mrbc_context_free(mrb, cxt);
    return parsed;
}

// Where in the file being loaded the exception came from, "app/main.rb:1": its first frame in
// that file (a method of another file may have raised), else the file alone.
static void raise_site(mrb_state *mrb, mrb_value exc, const char *path, char *out, size_t size)
{
    SDL_strlcpy(out, path, size);
    RubyResult trace = ruby_call_protected(mrb, exc, mrb_intern_lit(mrb, "backtrace"), 0, NULL);
    if (trace.raised || !mrb_array_p(trace.value)) return;
    const size_t path_len = SDL_strlen(path);
    for (mrb_int i = 0; i < RARRAY_LEN(trace.value); i++) {
        mrb_value frame = RARRAY_PTR(trace.value)[i];
        if (!mrb_string_p(frame)) continue;
        const char *text = RSTRING_PTR(frame);
        const size_t len = (size_t)RSTRING_LEN(frame);
        if (len <= path_len || memcmp(text, path, path_len) != 0 || text[path_len] != ':') continue;
        // "file:line" of "file:line:in method".
        size_t end = path_len + 1;
        while (end < len && text[end] >= '0' && text[end] <= '9')
            end++;
        if (end == path_len + 1) continue;
        SDL_snprintf(out, size, "%.*s", (int)end, text);
        return;
    }
}

// A file that raised while it ran: reported with the place, and cleared, so that the next
// file is not taken for the one that failed.
static bool report_load_exception(mrb_state *mrb, const char *path, bool first_run)
{
    if (!mrb->exc) return false;
    const int arena = mrb_gc_arena_save(mrb);
    mrb_value exc = mrb_obj_value(mrb->exc);
    mrb->exc = NULL;
    // exit in a file ends the run after this frame; nothing failed.
    struct RClass *system_exit = ruby_optional_class(mrb, NULL, "SystemExit", MRB_TT_CLASS);
    if (system_exit && mrb_obj_is_kind_of(mrb, exc, system_exit)) {
        mrb_gc_arena_restore(mrb, arena);
        return true;
    }
    char site[256];
    raise_site(mrb, exc, path, site, sizeof(site));
    mrb_value text = ruby_exception_text(mrb, exc);
    log_sdl("Engine", LOG_LEVEL_ERROR, "* Failed to %s %s\n%s: %.*s", first_run ? "load" : "reload", path, site,
            (int)RSTRING_LEN(text), RSTRING_PTR(text));
    mrb_gc_arena_restore(mrb, arena);
    return true;
}

static mrb_value shift_body(mrb_state *mrb, void *list) { return mrb_ary_shift(mrb, *(mrb_value *)list); }

static mrb_value as_string_body(mrb_state *mrb, void *item) { return mrb_obj_as_string(mrb, *(mrb_value *)item); }

// The text of the last failure to take a path out of the reload list, so the same failure every
// tick (a frozen list) is reported once until it changes.
static char last_list_failure[512];

static void report_list_failure(mrb_state *mrb, mrb_value exc)
{
    if (mrb_nil_p(exc)) return;
    const int arena = mrb_gc_arena_save(mrb);
    mrb_value text = ruby_exception_text(mrb, exc);
    char now[sizeof(last_list_failure)];
    SDL_snprintf(now, sizeof(now), "%.*s", (int)RSTRING_LEN(text), RSTRING_PTR(text));
    if (SDL_strcmp(now, last_list_failure) != 0) {
        ruby_print_exception(mrb, exc);
        SDL_strlcpy(last_list_failure, now, sizeof(last_list_failure));
    }
    mrb_gc_arena_restore(mrb, arena);
}

// True when every file loaded and ran without raising.
static bool reload_files(mrb_state *mrb, mrb_value list)
{
    bool clean = true;
    while (mrb_array_p(list) && RARRAY_LEN(list) > 0) {
        // A list that cannot be emptied (a frozen one) is left for the next tick.
        RubyResult item = ruby_protect(mrb, shift_body, &list);
        if (item.raised) {
            report_list_failure(mrb, item.exc);
            return false;
        }
        last_list_failure[0] = '\0';
        RubyResult converted = ruby_run(mrb, as_string_body, &item.value);
        if (converted.raised || !mrb_string_p(converted.value)) {
            clean = false;
            continue;
        }
        mrb_value str = converted.value;
        char *path = (char *)SDL_malloc((size_t)RSTRING_LEN(str) + 1);
        if (!path) continue;
        memcpy(path, RSTRING_PTR(str), (size_t)RSTRING_LEN(str));
        path[RSTRING_LEN(str)] = '\0';
        uint64_t length = 0;
        char *bytes = (char *)loadfile(path, &length);
        if (bytes) {
            const bool first_run = !has_run(path);
            bool ran = true;
            if (ends_with_rbc(path)) {
                // Read with its length so a truncated image cannot be read past its end.
                // The loader copies what it keeps, so the bytes can go.
                mrb_load_irep_buf(mrb, bytes, (size_t)length);
            } else if (!reload_source(mrb, path, bytes, length)) {
                clean = false;
                ran = false;
            }
            if (report_load_exception(mrb, path, first_run)) clean = false;
            if (ran) remember_run(path);
            SDL_free(bytes);
        } else {
            clean = false; // nothing new ran: the old code stands
        }
        SDL_free(path);
    }
    last_list_failure[0] = '\0';
    return clean;
}

static mrb_value str_or_empty(mrb_state *mrb, const char *text) { return mrb_str_new_cstr(mrb, text ? text : ""); }

static void hand_over_http_requests(mrb_state *mrb)
{
    HttpServerRequest *next = NULL;
    for (HttpServerRequest *req = httpserver_tick(); req; req = next) {
        // The runtime may answer (and so free) the request inside the call.
        next = req->next;
        mrb_value headers = mrb_hash_new(mrb);
        for (int32_t i = 0; i < req->header_count; i++) {
            const char *key, *value;
            size_t key_len, value_len;
            httpserver_split_header_line(req->headers ? req->headers[i] : NULL, &key, &key_len, &value, &value_len);
            mrb_hash_set(mrb, headers, mrb_str_new(mrb, key, key_len), mrb_str_new(mrb, value, value_len));
        }
        mrb_value args[6] = {
            str_or_empty(mrb, req->host),
            str_or_empty(mrb, req->method),
            str_or_empty(mrb, req->path),
            headers,
            req->body ? mrb_str_new(mrb, req->body, (size_t)req->body_length) : mrb_str_new_lit(mrb, ""),
            ffi_cptr_new(mrb, &ffi_cptr_http_request_type, req),
        };
        // A request the runtime did not take would wait for its answer until quit.
        if (call(mrb, "new_http_request", 6, args).raised) ffi_http_answer_unhandled(mrb, args[5]);
    }
}

static void report_sizes(mrb_state *mrb)
{
    RenderContext *ctx = render_context;
    if (!ctx || !SDL_AtomicGet(&ctx->grid_set) || !SDL_AtomicGet(&ctx->sizes_changed)) return;
    // Cleared before the sizes are read: the render thread sets it after writing new sizes, so a
    // change that lands while the runtime is told these is reported next tick, not lost.
    SDL_AtomicSet(&ctx->sizes_changed, 0);
    RenderContextSizes sz;
    render_context_get_sizes(ctx, &sz);
    // Another thread may set the cvar: read its variable atomically.
    const int allscreen = cvar_load_int(&cvar_game_metadata_allscreen) != 0;
    const float scale = sz.render_scale;
    mrb_int v[10];
    if (allscreen && scale > 0.0f) {
        const float base_x = sz.grid_origin_x == 640 ? -640.0f : 0.0f;
        const float base_y = sz.grid_origin_x == 640 ? -360.0f : 0.0f;
        const float off_x = (float)sz.letterbox_x / scale;
        const float off_y = (float)sz.letterbox_y / scale;
        v[0] = (mrb_int)(base_x - off_x);
        v[1] = (mrb_int)(off_x + 1280.0f);
        v[2] = (mrb_int)(off_y + 720.0f);
        v[3] = (mrb_int)(base_y - off_y);
        v[4] = (mrb_int)((float)sz.logical_width / scale);
        v[5] = (mrb_int)((float)sz.logical_height / scale);
        v[6] = (mrb_int)off_x;
        v[7] = (mrb_int)off_y;
    } else {
        const mrb_int plain[8] = {0, 1280, 720, 0, 1280, 720, 0, 0};
        memcpy(v, plain, sizeof(plain));
    }
    v[8] = sz.output_width;
    v[9] = sz.output_height;
    mrb_value args[12];
    for (int i = 0; i < 10; i++)
        args[i] = mrb_int_value(mrb, v[i]);
    args[10] = mrb_float_value(mrb, (double)scale);
    args[11] = mrb_int_value(mrb, sz.texture_atlas_percent);
    call(mrb, "device_and_render_sizes", 12, args);
}

static const char *const analog_methods[4] = {
    "left_analog_x_player_%d",
    "left_analog_y_player_%d",
    "right_analog_x_player_%d",
    "right_analog_y_player_%d",
};

// The frame rates of this tick, each logged once a second.
struct FrameRates {
    uint32_t simulation;
    uint32_t render;
};

static FrameRates log_rates(void)
{
    FrameRates rates;
    rates.simulation = fps_iteration(&simulation_fps_counter);
    rates.render = render_context ? (uint32_t)SDL_AtomicGet(&render_context->render_fps) : 0;
    const uint32_t now = SDL_GetTicks();
    if ((int32_t)((uint32_t)fps_log_due_tick - now) <= 0) {
        fps_log_due_tick += 1000;
        log_spam("Engine", "Simulation fps: %u", rates.simulation);
        log_spam("Render", "Render fps: %u", rates.render);
    }
    return rates;
}

static void report_rates(mrb_state *mrb, const FrameRates &rates)
{
    mrb_value args[2] = {mrb_int_value(mrb, rates.simulation), mrb_int_value(mrb, rates.render)};
    call(mrb, "current_fps", 2, args);
}

// What the tick's reload did, for the frame's end to report.
struct ReloadOutcome {
    mrb_int count;
    bool clean;
};

static ReloadOutcome reload_changed_files(mrb_state *mrb)
{
    mrb_value list = call(mrb, "get_ruby_reload_list", 0, NULL).value;
    ReloadOutcome outcome;
    outcome.count = mrb_array_p(list) ? RARRAY_LEN(list) : 0;
    outcome.clean = reload_files(mrb, list);
    return outcome;
}

static void feed_controllers(mrb_state *mrb)
{
    for (int p = 0; p < 4; p++)
        player_buttons_dispatch(&game_state.players[p], p + 1);
    process_input_events();
    for (int p = 1; p <= 4; p++)
        player_buttons_poll(p);
    for (int p = 0; p < 4; p++) {
        for (int a = 0; a < 4; a++) {
            char name[32];
            SDL_snprintf(name, sizeof(name), analog_methods[a], p + 1);
            mrb_value v = mrb_int_value(mrb, game_state.analog[p * 4 + a]);
            call(mrb, name, 1, &v);
        }
    }
}

// No tracked controllers or headset: their poses are reported at the origin.
static void feed_poses(mrb_state *mrb)
{
    static const char *const pose_methods[3] = {"left_controller_position", "right_controller_position",
                                                "headset_position"};
    for (const char *method : pose_methods) {
        mrb_value zeros[6];
        for (mrb_value &z : zeros)
            z = mrb_float_value(mrb, 0.0);
        call(mrb, method, 6, zeros);
    }
}

static void feed_inputs(mrb_state *mrb)
{
    feed_controllers(mrb);
    feed_poses(mrb);
    hand_over_http_requests(mrb);
    report_sizes(mrb);
    mrb_value resized = mrb_bool_value(SDL_AtomicGet(&atomic_resize_occurred) == 1);
    call(mrb, "set_resize_occurred", 1, &resized);
    SDL_AtomicSet(&atomic_resize_occurred, 0);
}

// The script layer's frame, with the game's tick inside, and what follows it.
static void run_frame(mrb_state *mrb, const ReloadOutcome &reload)
{
    game_tick(&game_state);
    // A failed reload leaves the game paused on its old code until a good one.
    if (reload.count > 0) {
        mrb_value failed = mrb_bool_value(!reload.clean);
        call(mrb, "reload_complete", 1, &failed);
    }
    call(mrb, "pixel_arrays", 0, NULL);
}

static void write_passes(mrb_state *mrb)
{
    mrb_value passes = call(mrb, "passes", 0, NULL).value;
    const mrb_int pass_count = mrb_array_p(passes) ? RARRAY_LEN(passes) : 0;
    // A raise is "no", never the truthy exception object.
    const bool shot = ruby_truthy(call(mrb, "take_screenshot", 0, NULL));
    const ScenePasses block = {(int32_t)pass_count, shot ? 1u : 0u};
    scene_write_passes(current_scene_stream, &block);
    for (mrb_int i = 0; i < pass_count; i++) {
        mrb_value pass = i < RARRAY_LEN(passes) ? RARRAY_PTR(passes)[i] : mrb_nil_value();
        write_pass_block(pass);
    }
    if (shot) call(mrb, "draw_screenshots", 0, NULL);
}

static bool quit_requested(mrb_state *mrb)
{
    const bool quit = ruby_truthy(call(mrb, "quit_requested?", 0, NULL));
    return quit || game_state.players[0].slots[PLAYER_SLOT_QUIT] != 0 ||
           game_state.players[1].slots[PLAYER_SLOT_QUIT] != 0;
}

static void hand_over_log(mrb_state *mrb)
{
    LogEntry *entries = log_get_entries();
    if (!entries) return;
    for (LogEntry *e = entries; e; e = e->next) {
        mrb_value args[4] = {mrb_int_value(mrb, e->level), mrb_int_value(mrb, e->ticks),
                             str_or_empty(mrb, e->subsystem), str_or_empty(mrb, e->text)};
        call(mrb, "new_log_entry", 4, args);
    }
    log_queue_publish(entries);
}

int simulation_tick(void)
{
    mrb_state *mrb = game_state.mrb;
    if (SDL_AtomicGet(&sleep_occurred_flag) != 0) return 1;
    if (!current_scene_begin()) return 0;
    const FrameRates rates = log_rates();
    const int arena = mrb_gc_arena_save(mrb);
    const ReloadOutcome reload = reload_changed_files(mrb);
    report_rates(mrb, rates);
    feed_inputs(mrb);
    run_frame(mrb, reload);
    write_passes(mrb);
    current_scene_queue(render_context->scene_queue, renderstream_time_ms());
    audio_sync_sources();
    http_tick();
    const int result = quit_requested(mrb) ? 0 : 1;
    hand_over_log(mrb);
    mrb_gc_arena_restore(mrb, arena);
    return result;
}
