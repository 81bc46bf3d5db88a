#pragma once
// One frame of the render thread: window events into an input packet for the
// simulation thread, the queued scenes executed, present, background sleep and
// the render rate.

#include <stdint.h>
#include <SDL.h>

struct RenderContext;

// An input packet is a stream holding a u64 count followed by that many SDL
// events exactly as SDL_PollEvent filled them.
enum {
    INPUT_EVENT_COUNT_BYTES = 8,
    INPUT_EVENT_RECORD_BYTES = 56,
};

// Flags shared with the main loop and the simulation thread.
extern SDL_atomic_t wake_occurred_flag;
extern SDL_atomic_t sleep_occurred_flag;
extern SDL_atomic_t atomic_resize_occurred;
extern SDL_atomic_t atomic_draw_occurred;
// Set once the render thread has seen a request to quit (the window closed, SIGINT or SIGTERM):
// the main loop can tell a game whose tick does not come back to hear it.
extern SDL_atomic_t atomic_quit_requested;

// The game directory screenshots are written under; set once by draw_init.
extern const char *draw_game_dir;

void draw_init(RenderContext *ctx, const char *game_dir);

// Returns the number of scenes run in skip mode this frame.
int32_t draw_iteration(RenderContext *ctx);
