#pragma once
// The input intake's pieces, for its tests.
#include <stdint.h>
#include <SDL.h>

struct RenderContext;
struct RenderContextSizes;

// Handles one event as the intake does, with the sizes it converts
// coordinates by.
void input_handle_event(RenderContext *ctx, const RenderContextSizes *sizes, const SDL_Event *event);

// Window (renderer) coordinates to the logical canvas, truncated toward zero.
void input_window_to_logical(const RenderContextSizes *sizes, float x, float y, int32_t *out_x, int32_t *out_y);
