#pragma once
// The window, its renderer and the logical canvas mapped onto it, the queues
// between the simulation thread and the render thread, and the caches drawn
// from. There is one, made at start-up on the main thread (the render thread).
//
// Thread rules. The render thread owns the window, the renderer, every
// texture, the caches and scene execution. The simulation thread reads the
// size and grid values through render_context_get_sizes() (a snapshot under
// `shared_lock`, never under `render_lock`, which the frame holds across a
// vsync present), writes the focus flags, clears `sizes_changed`, and owns the
// touch fields. Everything else that both threads touch is an SDL atomic.

#include <stdint.h>
#include <SDL.h>

#include "core/fileutil.h" // FpsCounter

struct ThreadStream;
struct ThreadStreamQueue;
struct TextureEntry;
struct CursorEntry;
struct FontAtlas;
struct FontMapEntry;
struct ActiveFinger;

enum {
    RENDER_CONTEXT_TEXTURE_BUCKETS = 256,
    RENDER_CONTEXT_CURSOR_BUCKETS = 16,
    RENDER_CONTEXT_FONT_BUCKETS = 256,
    RENDER_FALLBACK_TEXTURE_SIZE = 256,
};

struct RenderContext {
    ThreadStreamQueue *scene_queue; // scenes, simulation -> render
    ThreadStreamQueue *input_queue; // input packets, render -> simulation
    ThreadStream *last_scene;       // newest scene drawn; owned here until replaced
    SDL_Window *window;
    SDL_Renderer *renderer;
    SDL_Texture *fallback_texture;   // 256 x 256 checkerboard for images that cannot be had
    SDL_Texture *screenshot_texture; // made by the executor on first use
    CursorEntry **cursor_map;        // 16 bucket heads, made on first use
    TextureEntry **texture_map;      // 256 bucket heads, made on first use
    FontAtlas *default_font;         // "font.ttf"
    FontMapEntry **font_map;         // 256 bucket heads
    uint32_t window_id;
    // Size fields: written by the render thread under `shared_lock` only
    // (render_context_update_sizes); other threads read a snapshot.
    int32_t letterbox_x, letterbox_y;
    int32_t logical_width, logical_height; // fixed at creation
    int32_t output_width, output_height;
    float render_scale;
    int32_t texture_atlas_percent;
    SDL_atomic_t keyboard_focus; // written by the input intake, read by the frame
    SDL_atomic_t mouse_focus;
    int32_t screen_uncleared;          // render thread only
    int32_t landscape;                 // fixed at creation
    uint8_t clear_r, clear_g, clear_b; // render thread only
    // Grid fields: written by the render thread under `shared_lock` only
    // (render_context_set_grid / render_context_set_grid_origin_y).
    int32_t grid_origin_x, grid_origin_y;
    int32_t grid_y_direction;
    SDL_atomic_t grid_set;
    FpsCounter render_fps_counter; // render thread only
    SDL_atomic_t render_fps;
    ActiveFinger *mouse_finger; // touch state, simulation thread only
    ActiveFinger *fingers;
    int32_t last_finger_number;
    SDL_atomic_t sizes_changed;
    SDL_mutex *render_lock; // every use of `renderer` and `texture_map`
    // Short lock of its own for the size and grid fields, so a reader on the
    // simulation thread never waits for a present.
    SDL_mutex *shared_lock;
    // The renderer's texture size limit, read once at creation on the render
    // thread (0 when the renderer reports none).
    int32_t max_texture_width, max_texture_height;
};

// The sizes and grid values one thread publishes and another reads, taken
// together so they always belong to the same update.
struct RenderContextSizes {
    int32_t letterbox_x, letterbox_y;
    int32_t logical_width, logical_height;
    int32_t output_width, output_height;
    float render_scale;
    int32_t texture_atlas_percent;
    int32_t grid_origin_x, grid_origin_y;
    int32_t grid_y_direction;
    int32_t grid_set;
};

// The engine's one render context, made at start-up; NULL before and after.
extern RenderContext *render_context;

// Bound to the renderer cvars.
extern uint32_t cvar_renderer_fullscreen;
extern uint32_t cvar_renderer_start_headless;
extern uint32_t cvar_renderer_vsync;
extern uint32_t cvar_renderer_background_sleep;

int register_renderer_cvars(void);

RenderContext *render_context_new(void);
void render_context_update_sizes(RenderContext *ctx);
void render_context_delete(RenderContext *ctx);

// Any thread: a consistent copy of the size and grid values.
void render_context_get_sizes(RenderContext *ctx, RenderContextSizes *out);
// Render thread (the scene executor): SCENE_SET_GRID. Sets `grid_set` and
// `sizes_changed`.
void render_context_set_grid(RenderContext *ctx, int32_t origin_x, int32_t origin_y, int32_t y_direction);
// Render thread: the y origin a render-target pass switches to.
void render_context_set_grid_origin_y(RenderContext *ctx, int32_t origin_y);

// ---- The arithmetic behind the window and the canvas, free of SDL.

// The window size for a logical canvas on a display (have_display 0: no
// bounds could be read, the window takes the logical size).
void render_context_window_size(int32_t logical_w, int32_t logical_h, int have_display, int32_t display_w,
                                int32_t display_h, int32_t *out_w, int32_t *out_h);

// Snaps a fit factor down to the scale table; *percent gets the percent that
// goes with it.
float render_context_snap_scale(float s, int32_t *percent);

// The largest sprite resolution not above percent x density.
int32_t render_context_atlas_percent(int32_t percent, float density);

struct RenderHdSizes {
    float density;
    float render_scale;
    int32_t texture_atlas_percent;
    int32_t letterbox_x, letterbox_y;
};

// The hd mapping of the canvas onto a window of window_w x window_h points
// whose renderer output is out_w x out_h pixels. Returns 0 (and leaves *out
// alone) when any size is 0 or negative, as for a minimised window.
int render_context_compute_hd(int32_t logical_w, int32_t logical_h, int32_t window_w, int32_t window_h, int32_t out_w,
                              int32_t out_h, int allscreen, int32_t allscreen_max_scale, RenderHdSizes *out);

// Writes the fallback checkerboard, 256 x 256 pixels of 4 bytes R, G, B, A.
void render_context_fill_fallback(uint8_t *pixels);
