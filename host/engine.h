#pragma once
// Start-up, the render loop with the simulation thread, and shutdown.
#include <stdint.h>
#include <SDL.h>

extern SDL_atomic_t atomic_quit_occurred;
extern SDL_atomic_t atomic_is_first_simulation_iteration;
// Bound to "controller.config_ui".
extern int32_t cvar_controller_config_ui;

// What the command line asks of the start-up.
struct EngineCommandLine {
    const char *game_dir; // the first argument not beginning with a dash, or NULL
    int production;       // the "production" option was given
    const char *failure;  // the start-up failure message the options call for, or NULL
};

// Applies the options to the cvars ("set", "fullscreen", ...) and reports the rest.
void engine_parse_command_line(int argc, char **argv, EngineCommandLine *out);

void engine_install_crash_handler(void);
void segfault_handler(int signal_number);
void engine_startup(int argc, char **argv);
[[noreturn]] void engine_startup_failure(SDL_PRINTF_FORMAT_STRING const char *format, ...) SDL_PRINTF_VARARG_FUNC(1);
[[noreturn]] void engine_main_loop(void);
int simulation_thread(void *data);
void engine_shutdown(void);

void *physfs_allocator_malloc(unsigned long long size);
void *physfs_allocator_realloc(void *ptr, unsigned long long size);
void physfs_allocator_free(void *ptr);
