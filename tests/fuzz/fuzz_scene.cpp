// Scene streams on crafted bytes, run by the render thread's frame on SDL's
// software renderer with the dummy video driver: the input is one scene, sent
// twice so the frame runs it once as an older scene (skipped) and once to
// show; the next frame draws it again as the kept scene (repeat). The
// caches are emptied before every input so each starts from the same state.
// Sprites may name the small images of tests/fuzz/assets/ or "font.ttf".
#include <SDL.h>
#include <physfs.h>

#include "render/render_context.h"
#include "render/render_frame.h"
#include "render/texture_cache.h"
#include "render/threadstream.h"
#include "tests/fuzz/fuzz_support.h"

// A scene may ask to open a URL; a fuzzer must not start a browser.
extern "C" int SDL_OpenURL(const char *url)
{
    (void)url;
    return 0;
}

namespace {

RenderContext *ctx;
// The window the canvas is drawn into, chosen by the scene's time word (which
// the executor does not read): the canvas's own size and two scaled ones.
const int WINDOW_SIZES[][2] = {{1280, 720}, {960, 540}, {640, 360}};

void fail(const char *what)
{
    fprintf(stderr, "scene: %s (%s)\n", what, SDL_GetError());
    abort();
}

ThreadStream *stream_of(const uint8_t *data, size_t size)
{
    ThreadStream *s = threadstream_allocate();
    if (!s || !threadstream_claim_space(s, size)) fail("no stream");
    if (size) memcpy(s->data, data, size);
    s->length = size;
    return s;
}

void drain_input(void)
{
    while (ThreadStream *packet = threadstreamqueue_getitem(ctx->input_queue))
        threadstream_free(packet);
}

// What one input may have changed and the next must not inherit, and the
// window size for the next.
void reset(const uint8_t *data, size_t size)
{
    uint32_t time_ms = 0;
    if (size >= 4) memcpy(&time_ms, data, 4);
    const int *window = WINDOW_SIZES[SDL_SwapLE32(time_ms) % SDL_arraysize(WINDOW_SIZES)];
    threadstream_free(ctx->last_scene);
    ctx->last_scene = NULL;
    SDL_SetWindowFullscreen(ctx->window, 0);
    SDL_SetWindowSize(ctx->window, window[0], window[1]);
    SDL_SetRelativeMouseMode(SDL_FALSE);
    SDL_SetWindowGrab(ctx->window, SDL_FALSE);
    SDL_ShowCursor(SDL_ENABLE);
    SDL_SetCursor(SDL_GetDefaultCursor());
    draw_iteration(ctx); // no scene: takes the resize events and clears
    drain_input();
    texture_map_delete(ctx->texture_map);
    ctx->texture_map = NULL;
    cursor_map_delete(ctx->cursor_map);
    ctx->cursor_map = NULL;
    texture_size_clear();
    draw_init(ctx, fuzz_scratch_dir().c_str());
    SDL_LockMutex(ctx->shared_lock);
    ctx->grid_origin_x = ctx->grid_origin_y = 0;
    ctx->grid_y_direction = 1;
    SDL_UnlockMutex(ctx->shared_lock);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) fail("SDL_Init");
    log_init();
    // font.ttf lies beside the binary; screenshots are written to the scratch directory.
    char *base = SDL_GetBasePath();
    if (!PHYSFS_init((*argv)[0]) || !base || !PHYSFS_mount(base, NULL, 0) ||
        !PHYSFS_mount((fuzz_source_dir() + "/assets").c_str(), NULL, 1))
        fail("PhysicsFS");
    SDL_free(base);
    if (!threadstream_init()) fail("threadstream_init");
    cvar_renderer_start_headless = 1;
    cvar_renderer_vsync = 0;
    ctx = render_context_new();
    if (!ctx) fail("render_context_new");
    reset(NULL, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reset(data, size);
    threadstreamqueue_putitem(ctx->scene_queue, stream_of(data, size));
    threadstreamqueue_putitem(ctx->scene_queue, stream_of(data, size));
    draw_iteration(ctx);
    draw_iteration(ctx);
    drain_input();
    fuzz_drain_log();
    return 0;
}
