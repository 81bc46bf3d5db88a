// Start-up, the render loop with the 60 Hz simulation thread, and the ordered shutdown.
#include "host/engine.h"

#include <execinfo.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <SDL.h>
#include <physfs.h>
#include <mruby.h>
#include <mruby/class.h>
#include <mruby/compile.h>
#include <mruby/dump.h>
#include <mruby/hash.h>
#include <mruby/string.h>
#include <mruby/irep.h>
#include <mruby/proc.h>
#include <mruby/variable.h>

#include "audio/audio.h"
#include "bindings/ffi.h"
#include "bindings/ffi_http.h"
#include "bindings/controller.h"
#include "core/cvar.h"
#include "core/fileutil.h"
#include "host/game.h"
#include "host/input.h"
#include "core/janitor.h"
#include "core/log.h"
#include "core/metadata.h"
#include "core/physfs_rwops.h"
#include "core/ruby_call.h"
#include "core/sim_schedule.h"
#include "host/tick.h"
#include "net/http.h"
#include "net/httpserver.h"
#include "render/current_scene.h"
#include "bindings/draw/draw_symbols.h"
#include "bindings/draw/ffi_draw.h"
#include "render/render_context.h"
#include "render/render_frame.h"
#include "render/renderstream.h"
#include "bindings/draw/texture_atlas.h"
#include "render/threadstream.h"
#include "render/window_requests.h"

extern "C" const uint8_t main_ruby[];

RenderContext *render_context;
SDL_atomic_t atomic_quit_occurred;
SDL_atomic_t atomic_is_first_simulation_iteration;
int32_t cvar_controller_config_ui;

// ---- Crash handler

static void *crash_frames[10];

void segfault_handler(int signal_number)
{
    // Only async-signal-safe calls: write, backtrace (its library was loaded at start-up), _exit.
    int count = backtrace(crash_frames, 10);
    char text[48] = "Error: signal ";
    size_t len = strlen(text);
    char digits[12];
    int n = 0;
    unsigned value = (unsigned)signal_number;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value && n < (int)sizeof(digits));
    while (n > 0)
        text[len++] = digits[--n];
    text[len++] = ':';
    text[len++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, text, len);
    (void)ignored;
    backtrace_symbols_fd(crash_frames, count, STDERR_FILENO);
    _exit(1);
}

void engine_install_crash_handler(void)
{
    // backtrace() loads its unwinder on first use, which is not safe inside a signal handler.
    backtrace(crash_frames, 1);
    signal(SIGSEGV, segfault_handler);
}

// ---- Start-up failure report

static int display_available(void)
{
    const char *driver = SDL_WasInit(SDL_INIT_VIDEO) ? SDL_GetCurrentVideoDriver() : NULL;
    if (driver) return SDL_strcmp(driver, "dummy") != 0 && SDL_strcmp(driver, "offscreen") != 0;
    const char *hint = SDL_getenv("SDL_VIDEODRIVER");
    if (hint && (SDL_strcmp(hint, "dummy") == 0 || SDL_strcmp(hint, "offscreen") == 0)) return 0;
    return SDL_getenv("DISPLAY") != NULL || SDL_getenv("WAYLAND_DISPLAY") != NULL;
}

void engine_startup_failure(const char *format, ...)
{
    // The job pool's workers and the audio device use SDL, which is shut down below;
    // audio goes first, as its thread queues recorded blocks into the pool.
    audio_quit();
    janitor_quit();
    log_emergency_quit();
    char message[256];
    va_list ap;
    va_start(ap, format);
    SDL_vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);
    fprintf(stderr, "\n\n%s:\n%s\n\n", "Startup failure!", message);
    fflush(stderr);
    // Headless there is nobody to click the box, and it could wait forever.
    if (display_available()) {
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Startup failure!", message, NULL);
    }
    // PhysicsFS crashes when shut down before it was started.
    if (PHYSFS_isInit()) PHYSFS_deinit();
    SDL_Quit();
    exit(1);
}

// ---- PhysicsFS allocator

void *physfs_allocator_malloc(unsigned long long size) { return SDL_malloc((size_t)size); }

void *physfs_allocator_realloc(void *ptr, unsigned long long size) { return SDL_realloc(ptr, (size_t)size); }

void physfs_allocator_free(void *ptr) { SDL_free(ptr); }

static const char *physfs_error_text(void) { return PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode()); }

// ---- Command line

void engine_parse_command_line(int argc, char **argv, EngineCommandLine *out)
{
    out->game_dir = NULL;
    out->production = 0;
    out->failure = NULL;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (!arg) continue;
        if (SDL_strncmp(arg, "-psn", 4) == 0) continue;
        if (arg[0] != '-') {
            if (!out->game_dir) out->game_dir = arg;
            continue;
        }
        while (*arg == '-')
            arg++;
        if (SDL_strcmp(arg, "fullscreen") == 0) {
            cvar_set("renderer.fullscreen", "true");
        } else if (SDL_strcmp(arg, "windowed") == 0) {
            cvar_set("renderer.fullscreen", "false");
        } else if (SDL_strcmp(arg, "no-tick") == 0) {
            cvar_set("renderer.start_headless", "true");
        } else if (SDL_strcmp(arg, "eval") == 0) {
            if (!out->game_dir) {
                out->failure = "The game directory must be provided as the first argument to ./brambleoak if you want "
                               "to use --eval.";
                return;
            }
        } else if (SDL_strcmp(arg, "test") == 0) {
            cvar_set("renderer.start_headless", "true");
            if (!out->game_dir) {
                out->failure = "The game directory must be provided as the first argument to ./brambleoak if you want "
                               "to use --test.";
                return;
            }
        } else if (SDL_strcmp(arg, "production") == 0) {
            out->production = 1;
        } else if (SDL_strcmp(arg, "set") == 0) {
            if (i + 2 < argc) {
                cvar_set(argv[i + 1], argv[i + 2]);
                i += 2;
            } else {
                i = argc; // a set without both words consumes what is left and sets nothing
            }
        }
    }
}

// ---- Start-up

static const char *string_cvar(const char *name)
{
    const void *storage = cvar_get(name, NULL, NULL);
    const char *value = storage ? *(char *const *)storage : NULL;
    return value ? value : "";
}

static int bool_cvar(const char *name)
{
    const void *storage = cvar_get(name, NULL, NULL);
    return storage ? *(const uint32_t *)storage != 0 : 0;
}

// A title becomes one folder name of the preference directory: no separators, no "." or "..".
static char *pref_dir_component(const char *title)
{
    char *out = SDL_strdup(title ? title : "");
    if (!out) return NULL;
    for (char *p = out; *p; p++) {
        if (*p == '/' || *p == '\\') *p = '_';
    }
    if (out[0] == '\0' || SDL_strcmp(out, ".") == 0 || SDL_strcmp(out, "..") == 0) {
        SDL_free(out);
        out = SDL_strdup("_");
    }
    return out;
}

static void run_framework_image(mrb_state *mrb)
{
    mrb_irep *irep = mrb_read_irep(mrb, main_ruby);
    if (!irep) engine_startup_failure("Couldn't load the framework's bytecode image.");
    struct RProc *proc = mrb_proc_new(mrb, irep);
    mrb_irep_decref(mrb, irep);
    MRB_PROC_SET_TARGET_CLASS(proc, mrb->object_class);
    // An exception here stays pending; game_init reports it.
    mrb_top_run(mrb, proc, mrb_top_self(mrb), 0);
}

[[noreturn]] static void startup_failure_text(const char *message) { engine_startup_failure("%s", message); }

static void build_texture_atlas(mrb_state *mrb)
{
    texture_atlas_map_reset();
    if (bool_cvar("game_metadata.hd")) {
        const char *dir = string_cvar("game_metadata.sprites_directory");
        mrb_value dir_v = mrb_str_new_cstr(mrb, dir);
        RubyResult r = ruby_call_named(mrb, game_state.runtime, "get_texture_atlas", 1, &dir_v);
        if (r.raised) return;
        texture_atlas_build_from_ruby(mrb, r.value);
    }
}

// The directories start-up finds and hands from one step to the next; freed at its end.
struct StartupDirs {
    char *base_dir;        // the installation directory
    const char *game_dir;  // the mounted game directory, NULL when none was found
    char *found_game_dir;  // mygame/ beside the executable, when no directory was named
    const char *write_dir; // the installation directory, or the preference directory in production
    char *pref_dir;
};

static void reset_shared_flags(void)
{
    current_scene_stream = NULL;
    SDL_AtomicSet(&atomic_draw_occurred, 0);
    SDL_AtomicSet(&atomic_is_first_simulation_iteration, 1);
}

static void start_logging_and_cvars(void)
{
    if (SDL_Init(0) != 0) engine_startup_failure("SDL_Init(0) failed: %s", SDL_GetError());
    if (!log_init()) engine_startup_failure("Failed to initialize logging: %s", SDL_GetError());
    if (!register_renderer_cvars() || !register_metadata_cvars() ||
        !cvar_register_int(
            "controller.config_ui",
            "Use the controller config UI? 0==for unknown joysticks, 1==for all joysticks, -1==for no joysticks",
            &cvar_controller_config_ui, 0)) {
        engine_startup_failure("Failed to register engine cvars: %s", SDL_GetError());
    }
}

static void start_video_and_workers(void)
{
    SDL_SetHint("SDL_IOS_ORIENTATIONS", "LandscapeLeft LandscapeRight");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) engine_startup_failure("SDL_Init(SDL_INIT_VIDEO) failed: %s", SDL_GetError());
    if (!threadstream_init()) engine_startup_failure("Thread initialization failed");
    if (!janitor_init()) engine_startup_failure("Couldn't initialize janitor: %s", SDL_GetError());
    if (!renderstream_init()) engine_startup_failure("Couldn't initialize renderstream: %s", SDL_GetError());
}

static void start_file_system(int argc, char **argv)
{
    static const PHYSFS_Allocator allocator = {NULL, NULL, physfs_allocator_malloc, physfs_allocator_realloc,
                                               physfs_allocator_free};
    if (!PHYSFS_setAllocator(&allocator)) engine_startup_failure("PHYSFS_setAllocator failed: %s", physfs_error_text());
    if (!PHYSFS_init(argc > 0 ? argv[0] : NULL)) engine_startup_failure("PHYSFS_init failed: %s", physfs_error_text());
    if (argc > 0 && argv[0]) PHYSFS_mount(argv[0], NULL, 0);
}

// The installation directory, then the game directory: the one named, else mygame/ beside the
// executable when the installation has no app/ of its own.
static void mount_search_path(const EngineCommandLine &cmdline, StartupDirs *dirs)
{
    dirs->base_dir = SDL_GetBasePath();
    if (!dirs->base_dir) engine_startup_failure("Couldn't find installation directory: %s", SDL_GetError());
    if (!PHYSFS_mount(dirs->base_dir, NULL, 0)) {
        engine_startup_failure("Couldn't mount installation directory: %s", physfs_error_text());
    }

    dirs->game_dir = cmdline.game_dir;
    if (dirs->game_dir) {
        if (!PHYSFS_mount(dirs->game_dir, NULL, 0)) {
            engine_startup_failure("Couldn't mount '%s' directory: %s", dirs->game_dir, physfs_error_text());
        }
        return;
    }
    PHYSFS_Stat st;
    if (!PHYSFS_stat("app", &st) && PHYSFS_stat("mygame", &st)) {
        dirs->found_game_dir = sprintf_alloc("%s/mygame", dirs->base_dir);
        if (!dirs->found_game_dir) engine_startup_failure("Out of memory!");
        if (!PHYSFS_mount(dirs->found_game_dir, NULL, 0)) {
            engine_startup_failure("Couldn't mount '%s' directory: %s", dirs->found_game_dir, physfs_error_text());
        }
        dirs->game_dir = dirs->found_game_dir;
    }
}

static void log_game_metadata(const char *game_dir, int production)
{
    log_info("Engine", "Game Dir: %s", game_dir ? game_dir : "(null)");
    log_info("Engine", "Game ID: %s", string_cvar("game_metadata.gameid"));
    log_info("Engine", "Game Title: %s", string_cvar("game_metadata.gametitle"));
    log_info("Engine", "Game Version: %s", string_cvar("game_metadata.version"));
    log_info("Engine", "Game Package ID: %s", string_cvar("game_metadata.packageid"));
    log_info("Engine", "Game Developer ID: %s", string_cvar("game_metadata.devid"));
    log_info("Engine", "Game Developer Title: %s", string_cvar("game_metadata.devtitle"));
    log_info("Engine", "Production Build: %s", production ? "yes" : "no");
    log_info("Engine", "Remote Hotload: %s", bool_cvar("game_metadata.remote_hotload") ? "yes" : "no");
}

// The game's metadata and markers, logged, then the cvar files; 1 for a production build.
static int load_game_metadata(const EngineCommandLine &cmdline, const char *game_dir)
{
    load_metadata("metadata/game_metadata.txt");
    metadata_apply_markers(cmdline.production);
    const int production = bool_cvar("game_metadata.deployment");
    log_game_metadata(game_dir, production);
    load_cvars_from_file("metadata/cvars.txt");
    load_cvars_from_file("user_cvars.txt");
    return production;
}

// The installation directory, or in production the preference directory named after the
// developer and the game; mounted too when it is not already.
static void set_write_directory(int production, StartupDirs *dirs)
{
    dirs->write_dir = dirs->base_dir;
    if (production) {
        char *org = pref_dir_component(string_cvar("game_metadata.devtitle"));
        char *app = pref_dir_component(string_cvar("game_metadata.gametitle"));
        const char *dir = (org && app) ? PHYSFS_getPrefDir(org, app) : NULL;
        SDL_free(org);
        SDL_free(app);
        if (!dir) engine_startup_failure("Couldn't mount write directory: %s", physfs_error_text());
        dirs->pref_dir = SDL_strdup(dir);
        if (!dirs->pref_dir) engine_startup_failure("Out of memory!");
        dirs->write_dir = dirs->pref_dir;
    }
    if (!PHYSFS_setWriteDir(dirs->write_dir)) {
        engine_startup_failure("Couldn't set write directory: %s", physfs_error_text());
    }
    if (SDL_strcmp(dirs->write_dir, dirs->base_dir) != 0 && !PHYSFS_mount(dirs->write_dir, NULL, 0)) {
        engine_startup_failure("Couldn't mount write directory: %s", physfs_error_text());
    }
}

static void open_log_file(void)
{
    PHYSFS_mkdir("logs");
    if (!log_ready()) engine_startup_failure("Logging startup failed: %s", SDL_GetError());
}

static void start_controllers(void)
{
    static const char *const mapping_files[] = {
        "metadata/engine_controller_mappings.txt",
        "metadata/game_controller_mappings.txt",
        "user_controller_mappings.txt",
    };
    for (const char *path : mapping_files) {
        SDL_RWops *rw = PHYSFSRWOPS_openRead(path);
        if (rw) SDL_GameControllerAddMappingsFromRW(rw, 1);
    }
    SDL_SetHint("SDL_ACCELEROMETER_AS_JOYSTICK", "0");
    SDL_Init(SDL_INIT_GAMECONTROLLER);
}

// The interpreter, with the directories the script layer reads and writes under: in
// production both are the write directory.
static mrb_state *create_interpreter(int production, const EngineCommandLine &cmdline, const StartupDirs &dirs)
{
    mrb_state *mrb = mrb_open();
    if (!mrb) engine_startup_failure("Couldn't create the Ruby interpreter.");
    game_state.mrb = mrb;
    if (production) {
        game_state.game_dir = SDL_strdup(dirs.write_dir);
        game_state.base_dir = SDL_strdup(dirs.write_dir);
    } else {
        game_state.game_dir = cmdline.game_dir      ? SDL_strdup(cmdline.game_dir)
                              : dirs.found_game_dir ? SDL_strdup(dirs.found_game_dir)
                                                    : sprintf_alloc("%s/mygame", dirs.base_dir);
        game_state.base_dir = SDL_strdup(dirs.base_dir);
    }
    if (!game_state.game_dir || !game_state.base_dir) engine_startup_failure("Out of memory!");
    return mrb;
}

static void run_framework(mrb_state *mrb, int argc, char **argv)
{
    run_framework_image(mrb);
    game_pre_init(&game_state, argc, argv);
    draw_symbols_intern(mrb);
}

static void create_render_context_and_audio(void)
{
    render_context = render_context_new();
    if (!render_context) engine_startup_failure("Couldn't create render context: %s", SDL_GetError());
    if (!audio_init()) engine_startup_failure("Couldn't initialize audio");
}

// The framework's classes the host needs are looked up first: a missing one is a start-up failure.
static void define_native_classes(mrb_state *mrb)
{
    ruby_set_startup_failure(startup_failure_text);
    game_state.yew_module = ruby_required_class(mrb, NULL, "YEW");
    game_state.open_entity_class = ruby_required_class(mrb, game_state.yew_module, "OpenEntity");
    ruby_required_class(mrb, game_state.yew_module, "StrictEntity");
    ruby_required_class(mrb, NULL, "YEWRuntime");
    ruby_required_class(mrb, NULL, "YEWCvar");
    draw_init(render_context, game_state.game_dir);
    ffi_init(&game_state, render_context);
}

// The runtime object, an empty tick until the game's code defines its own, and the atlas.
static void create_runtime(mrb_state *mrb, int argc, char **argv)
{
    game_init(&game_state, argc, argv, render_context->logical_width, render_context->logical_height,
              render_context->landscape);
    mrb_load_nstring(mrb, "def tick args; end;", 19);
    print_pending_exception();
    build_texture_atlas(mrb);
}

void engine_startup(int argc, char **argv)
{
    reset_shared_flags();
    start_logging_and_cvars();
    EngineCommandLine cmdline;
    engine_parse_command_line(argc, argv, &cmdline);
    if (cmdline.failure) engine_startup_failure("%s", cmdline.failure);
    start_video_and_workers();
    start_file_system(argc, argv);

    StartupDirs dirs = {};
    mount_search_path(cmdline, &dirs);
    const int production = load_game_metadata(cmdline, dirs.game_dir);
    set_write_directory(production, &dirs);
    open_log_file();
    start_controllers();

    mrb_state *mrb = create_interpreter(production, cmdline, dirs);
    run_framework(mrb, argc, argv);
    create_render_context_and_audio();
    define_native_classes(mrb);
    // A scene is open while the runtime is made, so what it writes reaches the render thread
    // as the first scene.
    current_scene_begin();
    create_runtime(mrb, argc, argv);
    current_scene_queue(render_context->scene_queue, 0);

    SDL_free(dirs.base_dir);
    SDL_free(dirs.found_game_dir);
    SDL_free(dirs.pref_dir);
    log_info("Engine", "Janitor is using %d threads.", janitor_thread_count());
}

// ---- Main loop

static uint64_t sdl_counter(void *) { return SDL_GetPerformanceCounter(); }

static void sdl_delay(void *, uint32_t ms) { SDL_Delay(ms); }

int simulation_thread(void *data)
{
    (void)data;
    SDL_SetThreadPriority(SDL_THREAD_PRIORITY_TIME_CRITICAL);
    const SimClock clock = {sdl_counter, sdl_delay, NULL};
    SimSchedule schedule;
    sim_schedule_start(&schedule, SDL_GetPerformanceFrequency(), SDL_GetPerformanceCounter());
    while (SDL_AtomicGet(&atomic_quit_occurred) == 0) {
        if (SDL_AtomicGet(&atomic_is_first_simulation_iteration) == 1) {
            // The first tick waits for a frame drawn after this thread started.
            SDL_AtomicSet(&atomic_draw_occurred, 0);
            while (SDL_AtomicGet(&atomic_draw_occurred) == 0)
                SDL_Delay(1);
            SDL_AtomicSet(&atomic_is_first_simulation_iteration, 0);
            SDL_Delay(1);
        }
        if (simulation_tick() == 0) break;
        const int woke = SDL_AtomicGet(&wake_occurred_flag) != 0;
        if (woke) SDL_AtomicSet(&wake_occurred_flag, 0);
        sim_schedule_advance(&schedule, SDL_GetPerformanceCounter(), woke);
        sim_schedule_wait(&schedule, &clock);
    }
    SDL_AtomicSet(&atomic_quit_occurred, 1);
    return 0;
}

// After a request to quit, the game's tick has this long to come back before the run is
// ended without it.
enum { QUIT_GRACE_MS = 5000 };

// The simulation thread is still inside the game: nothing it may hold can be shut down in
// order, and the process's exit handlers (OpenAL's among them) would run under it and SDL's
// audio thread. The log is written; the rest ends with the process.
[[noreturn]] static void end_without_the_tick(void)
{
    log_error("Engine",
              "The game's tick did not return within %d seconds of the request to quit; "
              "ending the run without its shutdown.",
              QUIT_GRACE_MS / 1000);
    log_quit();
    fflush(stdout);
    fflush(stderr);
    _exit(1);
}

// The status the game gave exit, or 0 when the run ended any other way.
static int game_exit_status(void)
{
    mrb_state *mrb = game_state.mrb;
    if (!mrb) return 0;
    RubyResult r = ruby_call_named(mrb, game_state.runtime, "exit_status", 0, NULL);
    if (r.raised || !mrb_integer_p(r.value)) return 0;
    // What the system keeps of a process's status: its low eight bits.
    return (int)(mrb_integer(r.value) & 0xFF);
}

void engine_main_loop(void)
{
    SDL_AtomicSet(&wake_occurred_flag, 0);
    SDL_AtomicSet(&sleep_occurred_flag, 0);
    SDL_AtomicSet(&atomic_resize_occurred, 0);
    SDL_AtomicSet(&atomic_quit_occurred, 0);

    draw_iteration(render_context);
    SDL_Thread *thread = SDL_CreateThreadWithStackSize(simulation_thread, "simulation", 8388608, render_context);
    if (!thread) engine_startup_failure("Couldn't create simulation thread: %s", SDL_GetError());

    SDL_AtomicSet(&atomic_quit_requested, 0);
    uint32_t quit_requested_at = 0;
    while (SDL_AtomicGet(&atomic_quit_occurred) == 0) {
        draw_iteration(render_context);
        if (janitor_thread_count() == 0) janitor_tick();
        if (SDL_AtomicGet(&atomic_quit_requested) != 0) {
            const uint32_t now = SDL_GetTicks();
            if (quit_requested_at == 0) quit_requested_at = now ? now : 1;
            if (now - quit_requested_at >= QUIT_GRACE_MS && SDL_AtomicGet(&atomic_quit_occurred) == 0)
                end_without_the_tick();
        }
    }
    SDL_WaitThread(thread, NULL);
    draw_iteration(render_context);
    renderstream_queue_scene(render_context->last_scene);
    render_context->last_scene = NULL;
    const int status = game_exit_status();
    engine_shutdown();
    exit(status);
}

void engine_shutdown(void)
{
    ffi_http_quit();
    mrb_state *mrb = game_state.mrb;
    if (mrb) {
        // Whatever is still pending belongs to earlier calls, not to quit!.
        print_pending_exception();
        ruby_call_named(mrb, game_state.runtime, "quit!", 0, NULL);
    }
    audio_quit();
    input_release_fingers(render_context);
    render_context_delete(render_context);
    render_context = NULL;
    window_requests_quit();
    httpserver_quit();
    for (int i = 0; i < 4; i++) {
        if (player_controllers[i]) {
            SDL_GameControllerClose(player_controllers[i]);
            player_controllers[i] = NULL;
        }
    }
    janitor_quit();
    renderstream_quit();
    threadstream_quit();
    cvar_quit();
    log_quit();
    SDL_Quit();
    if (PHYSFS_isInit()) PHYSFS_deinit();
}
