#include "render/render_context.h"

#include <string.h>

#include "core/cvar.h"
#include "core/metadata.h"
#include "render/font.h"
#include "render/image.h"
#include "render/texture_cache.h"
#include "render/threadstream.h"

uint32_t cvar_renderer_fullscreen;
uint32_t cvar_renderer_start_headless;
uint32_t cvar_renderer_vsync;
uint32_t cvar_renderer_background_sleep;

// Stops at the first registration that fails and returns 0; settings registered before it stay
// registered. Must run before render_context_new for the defaults given here to be in force:
// windowed, visible, vsync on.
int register_renderer_cvars(void)
{
    if (!cvar_register_bool("renderer.fullscreen", "True if we should use the whole display", &cvar_renderer_fullscreen,
                            0))
        return 0;
    if (!cvar_register_bool("renderer.start_headless", "True if we shouldn't show a window at startup",
                            &cvar_renderer_start_headless, 0))
        return 0;
    if (!cvar_register_bool("renderer.vsync", "True if we should sync-to-vblank when presenting", &cvar_renderer_vsync,
                            1))
        return 0;
    if (!cvar_register_uint("renderer.background_sleep",
                            "Milliseconds to sleep per frame when in the background (zero to disable)",
                            &cvar_renderer_background_sleep, 50))
        return 0;
    return 1;
}

// ---- Arithmetic

void render_context_window_size(int32_t logical_w, int32_t logical_h, int have_display, int32_t display_w,
                                int32_t display_h, int32_t *out_w, int32_t *out_h)
{
    int32_t w = logical_w;
    int32_t h = logical_h;
    // With no known display, or a size that is zero or negative, the canvas size passes through
    // unchanged, which also keeps the divisions below away from zero.
    if (have_display && display_w > 0 && display_h > 0 && w > 0 && h > 0) {
        // Keep the canvas's aspect and fit the display, width first.
        if (display_w <= w) {
            const float aspect = (float)w / (float)h;
            w = display_w;
            h = (int32_t)((float)display_w / aspect);
        }
        // Tests the height left by the width step, so both limits hold at the end. A 720x1280
        // canvas on a 1920x1080 display skips the width step, then gets h = 1080 and w = 1080 /
        // 1.78 = 607, truncated.
        if (display_h <= h && w > 0 && h > 0) {
            const float aspect = (float)h / (float)w;
            h = display_h;
            w = (int32_t)((float)display_h / aspect);
        }
    }
    *out_w = w;
    *out_h = h;
}

// Rounds a scale down to the nearest step, so the scaled canvas never outgrows the space it was
// measured for: 1.7 gives 1.5 with percent 150. Below 1.0 the scale still shrinks but percent
// stays 100, so 0.8 gives 0.75 with percent 100.
float render_context_snap_scale(float s, int32_t *percent)
{
    struct Step {
        float from;
        int32_t percent;
    };
    // Must stay in descending order, because the first step not above s wins.
    static const Step steps[] = {
        {4.0f, 400},  {3.0f, 300}, {2.5f, 250},  {2.0f, 200}, {1.5f, 150},
        {1.25f, 125}, {1.0f, 100}, {0.75f, 100}, {0.5f, 100}, {0.25f, 100},
    };
    *percent = 100;
    if ((double)s < 0.1) return s; // a tiny window is used as it is
    for (const Step &step : steps) {
        if (s >= step.from) {
            *percent = step.percent;
            return step.from;
        }
    }
    // Reached for scales from 0.1 up to just under 0.25.
    return 0.1f;
}

// Ascending order matters: render_context_atlas_percent keeps the last entry that fits. The list
// also decides which allscreen caps render_context_compute_hd accepts.
static const int32_t atlas_percents[] = {100, 125, 150, 200, 250, 300, 400};

// Picks the largest atlas size not above the real pixel scale, and 100 when none fits. Percent 150
// at density 1.5 is 225, which gives 200.
int32_t render_context_atlas_percent(int32_t percent, float density)
{
    const int32_t p = (int32_t)((float)percent * density);
    int32_t best = 100;
    for (int32_t candidate : atlas_percents) {
        if (candidate <= p) best = candidate;
    }
    return best;
}

// Works out the HD mapping from canvas, window and output sizes. Returns 0 and leaves *out
// untouched when a size is not positive. For a 1280x720 canvas with window and output both
// 1600x1000, the fits are 1.25 and 1.39, so the scale is 1.25, the canvas covers 1600x900, and
// letterbox_y is 50.
int render_context_compute_hd(int32_t logical_w, int32_t logical_h, int32_t window_w, int32_t window_h, int32_t out_w,
                              int32_t out_h, int allscreen, int32_t allscreen_max_scale, RenderHdSizes *out)
{
    // A minimised window reports 0 (or nonsense): nothing sensible to fit.
    if (logical_w <= 0 || logical_h <= 0 || window_w <= 0 || window_h <= 0 || out_w <= 0 || out_h <= 0) return 0;

    // Output pixels per window unit, 2 on a typical high-density display. Dividing it out of s
    // makes the snapping work in window units; render_scale multiplies it back in.
    const float density = (float)out_w / (float)window_w;
    const float fit_w = (float)out_w / (float)logical_w;
    const float fit_h = (float)out_h / (float)logical_h;
    const float s = (fit_w < fit_h ? fit_w : fit_h) / density;

    int32_t percent = 100;
    float snapped = render_context_snap_scale(s, &percent);

    // The cap applies only if it is itself an atlas percent: a cap of 200 turns 300 into 200 with
    // scale 2.0, while a cap of 175 matches nothing and leaves the scale alone. Scales below 1.0
    // carry percent 100, so a cap of 100 never enlarges them.
    if (allscreen && percent > allscreen_max_scale) {
        for (int32_t candidate : atlas_percents) {
            if (candidate == allscreen_max_scale) {
                snapped = (float)allscreen_max_scale / 100.0f;
                percent = allscreen_max_scale;
                break;
            }
        }
    }

    out->density = density;
    out->texture_atlas_percent = render_context_atlas_percent(percent, density);
    out->render_scale = density * snapped;
    out->letterbox_x = (int32_t)(((float)out_w - (float)logical_w * out->render_scale) * 0.5f);
    out->letterbox_y = (int32_t)(((float)out_h - (float)logical_h * out->render_scale) * 0.5f);
    return 1;
}

// Draws an opaque black and white checkerboard of 16-pixel cells inside a one-pixel red frame. The
// buffer must hold RENDER_FALLBACK_TEXTURE_SIZE squared times 4 bytes, written in R, G, B, A
// order.
void render_context_fill_fallback(uint8_t *pixels)
{
    const int32_t n = RENDER_FALLBACK_TEXTURE_SIZE;
    for (int32_t y = 0; y < n; y++) {
        for (int32_t x = 0; x < n; x++) {
            uint8_t *p = pixels + ((size_t)y * n + x) * 4;
            // The + 15 shifts the cells one pixel right, so columns 1 to 16 form the first full
            // cell and column 0 is left to the frame.
            const int white = (((y / 16) + ((x + 15) / 16)) & 1) != 0;
            const int frame = x == 0 || y == 0 || x == n - 1 || y == n - 1;
            if (frame) {
                p[0] = 0xFF;
                p[1] = 0;
                p[2] = 0;
            } else {
                const uint8_t v = white ? 0xFF : 0;
                p[0] = v;
                p[1] = v;
                p[2] = v;
            }
            p[3] = 0xFF;
        }
    }
}

// ---- Shared values

void render_context_get_sizes(RenderContext *ctx, RenderContextSizes *out)
{
    if (!ctx || !out) return;
    // All fields are copied under one lock, so a caller can't pair the scale of one resize with
    // the letterbox of another.
    SDL_LockMutex(ctx->shared_lock);
    out->letterbox_x = ctx->letterbox_x;
    out->letterbox_y = ctx->letterbox_y;
    out->logical_width = ctx->logical_width;
    out->logical_height = ctx->logical_height;
    out->output_width = ctx->output_width;
    out->output_height = ctx->output_height;
    out->render_scale = ctx->render_scale;
    out->texture_atlas_percent = ctx->texture_atlas_percent;
    out->grid_origin_x = ctx->grid_origin_x;
    out->grid_origin_y = ctx->grid_origin_y;
    out->grid_y_direction = ctx->grid_y_direction;
    out->grid_set = SDL_AtomicGet(&ctx->grid_set);
    SDL_UnlockMutex(ctx->shared_lock);
}

void render_context_set_grid(RenderContext *ctx, int32_t origin_x, int32_t origin_y, int32_t y_direction)
{
    if (!ctx) return;
    SDL_LockMutex(ctx->shared_lock);
    ctx->grid_origin_x = origin_x;
    ctx->grid_origin_y = origin_y;
    ctx->grid_y_direction = y_direction;
    SDL_AtomicSet(&ctx->grid_set, 1);
    SDL_UnlockMutex(ctx->shared_lock);
    // Raised after the values are stored, so whoever sees the flag and then takes the lock reads
    // the new grid.
    SDL_AtomicSet(&ctx->sizes_changed, 1);
}

// Moves only the origin; unlike render_context_set_grid, it leaves grid_set and sizes_changed as
// they were.
void render_context_set_grid_origin_y(RenderContext *ctx, int32_t origin_y)
{
    if (!ctx) return;
    SDL_LockMutex(ctx->shared_lock);
    ctx->grid_origin_y = origin_y;
    SDL_UnlockMutex(ctx->shared_lock);
}

// ---- Sizes

void render_context_update_sizes(RenderContext *ctx)
{
    if (!ctx) return;

    // Without HD the output is reported as the canvas itself at scale 1, so drawing stays in
    // logical units.
    if (!cvar_load_int(&cvar_game_metadata_hd)) {
        SDL_LockMutex(ctx->shared_lock);
        ctx->output_width = ctx->logical_width;
        ctx->output_height = ctx->logical_height;
        ctx->render_scale = 1.0f;
        ctx->texture_atlas_percent = 100;
        ctx->letterbox_x = 0;
        ctx->letterbox_y = 0;
        SDL_UnlockMutex(ctx->shared_lock);
        SDL_AtomicSet(&ctx->sizes_changed, 1);
        // SDL scales and letterboxes the canvas itself.
        if (ctx->renderer) SDL_RenderSetLogicalSize(ctx->renderer, ctx->logical_width, ctx->logical_height);
        return;
    }

    int window_w = 0, window_h = 0, out_w = 0, out_h = 0;
    if (ctx->window) SDL_GetWindowSize(ctx->window, &window_w, &window_h);
    // HD sizes need a renderer. If there is none, or the query fails, the previous mapping stays
    // and sizes_changed is not raised.
    if (!ctx->renderer || SDL_GetRendererOutputSize(ctx->renderer, &out_w, &out_h) != 0) return;

    RenderHdSizes hd;
    if (!render_context_compute_hd(ctx->logical_width, ctx->logical_height, window_w, window_h, out_w, out_h,
                                   (int)cvar_load_int(&cvar_game_metadata_allscreen),
                                   cvar_load_int(&cvar_game_metadata_allscreen_max_scale), &hd))
        return; // keep the last good mapping until the window has a size again

    SDL_LockMutex(ctx->shared_lock);
    ctx->render_scale = hd.render_scale;
    ctx->texture_atlas_percent = hd.texture_atlas_percent;
    ctx->output_width = out_w;
    ctx->output_height = out_h;
    ctx->letterbox_x = hd.letterbox_x;
    ctx->letterbox_y = hd.letterbox_y;
    SDL_UnlockMutex(ctx->shared_lock);

    // The executor places everything in output pixels: no scaling by SDL.
    SDL_RenderSetLogicalSize(ctx->renderer, out_w, out_h);
    SDL_AtomicSet(&ctx->sizes_changed, 1);
}

// ---- Creation and deletion

static void render_context_set_icon(RenderContext *ctx)
{
    const char *icon = cvar_game_metadata_icon; // locked since start-up: the pointer stays valid
    if (!icon || !*icon) return;
    int32_t w = 0, h = 0;
    uint8_t *pixels = load_image(icon, &w, &h);
    if (!pixels) return;
    // The row length in bytes, w * 4, is passed to SDL as an int, so it must not overflow.
    if (w > 0 && h > 0 && (int64_t)w * 4 <= SDL_MAX_SINT32) {
        SDL_Surface *surface = SDL_CreateRGBSurfaceWithFormatFrom(pixels, w, h, 32, w * 4, SDL_PIXELFORMAT_ABGR8888);
        if (surface) {
            SDL_SetWindowIcon(ctx->window, surface);
            // The surface borrows the pixels instead of copying them, so it has to go before
            // free_image. SDL keeps its own copy for the window.
            SDL_FreeSurface(surface);
        }
    }
    free_image(pixels);
}

// Falls back step by step: accelerated with vsync if wanted, accelerated without it, then whatever
// driver SDL offers. The result may thus lack vsync even when the setting asks for it.
static SDL_Renderer *render_context_create_renderer(SDL_Window *window)
{
    SDL_Renderer *renderer = NULL;
    if (cvar_load_uint(&cvar_renderer_vsync))
        renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
    if (!renderer) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED);
    if (!renderer) renderer = SDL_CreateRenderer(window, -1, 0);
    return renderer;
}

static SDL_Texture *render_context_create_fallback(SDL_Renderer *renderer)
{
    const int32_t n = RENDER_FALLBACK_TEXTURE_SIZE;
    uint8_t *pixels = (uint8_t *)SDL_malloc((size_t)n * n * 4);
    if (!pixels) {
        SDL_OutOfMemory();
        return NULL;
    }
    render_context_fill_fallback(pixels);
    SDL_Texture *texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, n, n);
    if (texture) {
        SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
        // SDL copies the pixels into the texture, so the buffer can be freed below on success and
        // failure alike.
        if (SDL_UpdateTexture(texture, NULL, pixels, n * 4) != 0) {
            SDL_DestroyTexture(texture);
            texture = NULL;
        }
    }
    SDL_free(pixels);
    return texture;
}

static RenderContext *render_context_fail(RenderContext *ctx)
{
    // Deleting clobbers nothing of SDL's error text that matters, but keep
    // the reason the creation failed rather than whatever teardown says.
    char reason[256];
    // SDL_GetError returns SDL's own buffer, which teardown may overwrite, so the text is copied
    // out first and put back afterwards.
    SDL_strlcpy(reason, SDL_GetError(), sizeof(reason));
    render_context_delete(ctx);
    SDL_SetError("%s", reason);
    return NULL;
}

// Returns a ready context owned by the caller, or NULL with the reason in SDL_GetError. Free it
// with render_context_delete.
RenderContext *render_context_new(void)
{
    const int fullscreen = cvar_load_uint(&cvar_renderer_fullscreen) != 0;

    // Zeroed memory matters: render_context_delete tells by NULL which SDL objects were never made
    // when creation stops midway.
    RenderContext *ctx = (RenderContext *)SDL_calloc(1, sizeof(RenderContext));
    if (!ctx) {
        SDL_OutOfMemory();
        return NULL;
    }

    ctx->scene_queue = threadstreamqueue_allocate();
    if (!ctx->scene_queue) {
        SDL_SetError("Couldn't create the scene queue");
        return render_context_fail(ctx);
    }
    ctx->input_queue = threadstreamqueue_allocate();
    if (!ctx->input_queue) {
        SDL_SetError("Couldn't create the input queue");
        return render_context_fail(ctx);
    }
    ctx->render_lock = SDL_CreateMutex();
    if (!ctx->render_lock) return render_context_fail(ctx);
    ctx->shared_lock = SDL_CreateMutex();
    if (!ctx->shared_lock) return render_context_fail(ctx);

    const char *orientation = cvar_game_metadata_orientation;
    if (orientation && SDL_strcmp(orientation, "portrait") == 0) {
        SDL_SetHint("SDL_IOS_ORIENTATIONS", "Portrait");
        ctx->landscape = 0;
        ctx->logical_width = 720;
        ctx->logical_height = 1280;
    } else {
        SDL_SetHint("SDL_IOS_ORIENTATIONS", "LandscapeRight");
        ctx->landscape = 1;
        ctx->logical_width = 1280;
        ctx->logical_height = 720;
    }
    // Starting values, in force until render_context_update_sizes at the end replaces them. They
    // stay if that call finds no usable window size.
    ctx->render_scale = 1.0f;
    ctx->texture_atlas_percent = 100;
    ctx->output_width = ctx->logical_width;
    ctx->output_height = ctx->logical_height;
    ctx->grid_y_direction = 1;
    SDL_AtomicSet(&ctx->sizes_changed, 0);

    Uint32 flags =
        fullscreen ? (SDL_WINDOW_FULLSCREEN_DESKTOP | SDL_WINDOW_HIDDEN) : (SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
    // High-density output is requested only along with HD, the mode in which
    // render_context_compute_hd accounts for the density.
    if (cvar_load_int(&cvar_game_metadata_highdpi) && cvar_load_int(&cvar_game_metadata_hd))
        flags |= SDL_WINDOW_ALLOW_HIGHDPI;

    SDL_SetHint("SDL_MOUSE_RELATIVE_MODE_WARP", "1");
    const int32_t quality = cvar_load_int(&cvar_game_metadata_scale_quality);
    // SDL reads this hint when a texture is created, so it has to be set before the fallback
    // texture and the font. Values other than 1 and 2 become "0", nearest-pixel sampling.
    SDL_SetHint("SDL_RENDER_SCALE_QUALITY", quality == 1 ? "1" : quality == 2 ? "2" : "0");

    SDL_Rect display;
    const int have_display = SDL_GetDisplayBounds(0, &display) == 0;
    int32_t window_w = 0, window_h = 0;
    render_context_window_size(ctx->logical_width, ctx->logical_height, have_display, have_display ? display.w : 0,
                               have_display ? display.h : 0, &window_w, &window_h);

    SDL_SetHint("SDL_RENDER_LINE_METHOD", "3");
    const char *title = cvar_game_metadata_gametitle ? cvar_game_metadata_gametitle : "";
    ctx->window = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, window_w, window_h, flags);
    if (!ctx->window) return render_context_fail(ctx);
    ctx->window_id = SDL_GetWindowID(ctx->window);

    render_context_set_icon(ctx);

    // Set before the renderer is created, since SDL looks at it at that moment.
    SDL_SetHint("SDL_RENDER_BATCHING", "1");
    ctx->renderer = render_context_create_renderer(ctx->window);
    if (!ctx->renderer) return render_context_fail(ctx);

    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(ctx->renderer, &info) == 0) {
        ctx->max_texture_width = info.max_texture_width;
        ctx->max_texture_height = info.max_texture_height;
    }

    // The window is created hidden and shown only once a renderer exists; a headless start leaves
    // it hidden. The clear and present below make the first frame black.
    if (!cvar_load_uint(&cvar_renderer_start_headless)) SDL_ShowWindow(ctx->window);
    SDL_SetRenderDrawColor(ctx->renderer, 0, 0, 0, 255);
    SDL_RenderClear(ctx->renderer);
    SDL_RenderPresent(ctx->renderer);

    ctx->fallback_texture = render_context_create_fallback(ctx->renderer);
    if (!ctx->fallback_texture) return render_context_fail(ctx);

    ctx->font_map = font_map_allocate();
    if (!ctx->font_map) {
        SDL_OutOfMemory();
        return render_context_fail(ctx);
    }
    ctx->default_font = fontatlas_new(ctx->renderer, "font.ttf");
    if (!ctx->default_font) return render_context_fail(ctx);

    // Dropped files and texts carry strings SDL allocates for the receiver to
    // free; nothing here consumes them, so keep them out of the queue.
    SDL_EventState(SDL_DROPFILE, SDL_DISABLE);
    SDL_EventState(SDL_DROPTEXT, SDL_DISABLE);

    SDL_SetRenderDrawBlendMode(ctx->renderer, SDL_BLENDMODE_BLEND);
    SDL_AtomicSet(&ctx->keyboard_focus, 1);
    SDL_AtomicSet(&ctx->mouse_focus, 1);
    render_context_update_sizes(ctx);
    return ctx;
}

// Takes NULL and partly built contexts. Nothing else may be using the context, since its locks and
// queues are destroyed too.
void render_context_delete(RenderContext *ctx)
{
    if (!ctx) return;
    font_map_delete(ctx->font_map);
    ctx->font_map = NULL;
    texture_map_delete(ctx->texture_map);
    ctx->texture_map = NULL;
    cursor_map_delete(ctx->cursor_map);
    ctx->cursor_map = NULL;
    fontatlas_delete(ctx->default_font);
    ctx->default_font = NULL;
    // Textures go before the renderer, because SDL_DestroyRenderer frees those it still owns and
    // their pointers would then dangle. The renderer in turn goes before its window.
    if (ctx->fallback_texture) SDL_DestroyTexture(ctx->fallback_texture);
    if (ctx->screenshot_texture) SDL_DestroyTexture(ctx->screenshot_texture);
    if (ctx->renderer) SDL_DestroyRenderer(ctx->renderer);
    if (ctx->window) SDL_DestroyWindow(ctx->window);
    if (ctx->last_scene) threadstream_free(ctx->last_scene);
    threadstreamqueue_free(ctx->scene_queue);
    threadstreamqueue_free(ctx->input_queue);
    if (ctx->render_lock) SDL_DestroyMutex(ctx->render_lock);
    if (ctx->shared_lock) SDL_DestroyMutex(ctx->shared_lock);
    SDL_free(ctx);
}
