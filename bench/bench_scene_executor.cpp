// Cost of one sprite command in the scene executor: a scene of many
// sprites run in skip mode (the screen pass is only read) and in drawing
// mode (each sprite copied by SDL's software renderer onto a 1280 x 720
// window of the dummy video driver).
//
//   bench_scene_executor [sprites per scene] [runs]
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <SDL.h>
#include <physfs.h>

#include "host/metadata.h"
#include "render/draw.h"
#include "render/render_context.h"
#include "render/scene_executor.h"
#include "render/scene_format.h"
#include "render/threadstream.h"

static std::string binary_dir()
{
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return ".";
    exe[n] = 0;
    std::string dir = exe;
    return dir.substr(0, dir.rfind('/'));
}

static std::string source_dir()
{
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/bench/"));
}

static ThreadStream *sprite_scene(int sprites)
{
    ThreadStream *s = threadstream_allocate();
    if (!s)
        return NULL;
    scene_write_header(s);
    SceneSetGrid grid = {0.0f, 720.0f, -1};
    scene_write_set_grid(s, &grid);
    ScenePasses passes = {1, 0};
    scene_write_passes(s, &passes);
    ScenePassHeader pass = {0, 0, 0, 255, {NULL, 0}, 1280, 720, 0, 0};
    scene_write_pass_header(s, &pass);
    for (int i = 0; i < sprites; i++) {
        SceneSprite sp;
        SDL_zero(sp);
        sp.path = scene_buffer("grad.png");
        sp.x = (float)((i * 37) % 1216);
        sp.y = (float)((i * 53) % 656);
        sp.w = 64.0f;
        sp.h = 64.0f;
        sp.angle = 0.0f;
        sp.r = sp.g = sp.b = sp.a = 255;
        sp.tile_x = SCENE_TILE_NONE_X, sp.tile_y = SCENE_TILE_NONE_Y;
        sp.tile_w = SCENE_TILE_NONE_W, sp.tile_h = SCENE_TILE_NONE_H;
        sp.source_w = SCENE_SOURCE_WHOLE, sp.source_h = SCENE_SOURCE_WHOLE;
        sp.angle_anchor_x = sp.angle_anchor_y = SCENE_ANCHOR_CENTER;
        sp.blendmode_enum = SCENE_BLEND_ALPHA;
        sp.scale_percent = 100;
        scene_write_sprite(s, &sp);
    }
    scene_write_end_pass(s);
    return s->failed ? (threadstream_free(s), (ThreadStream *)NULL) : s;
}

// Nanoseconds per sprite command over `runs` executions of the scene.
static double measure(RenderContext *ctx, ThreadStream *scene, int sprites, int runs, int skip)
{
    const Uint64 start = SDL_GetPerformanceCounter();
    for (int i = 0; i < runs; i++) {
        SDL_SetRenderTarget(ctx->renderer, NULL);
        scene->read_position = 0;
        scene_execute(ctx, scene, skip, 0);
        if (!skip)
            SDL_RenderFlush(ctx->renderer);  // the software renderer draws when the batch is flushed
    }
    const double seconds = (double)(SDL_GetPerformanceCounter() - start) / (double)SDL_GetPerformanceFrequency();
    return seconds * 1e9 / ((double)sprites * runs);
}

int main(int argc, char **argv)
{
    const int sprites = argc > 1 ? atoi(argv[1]) : 10000;
    const int runs = argc > 2 ? atoi(argv[2]) : 20;
    if (sprites <= 0 || runs <= 0) {
        fprintf(stderr, "usage: %s [sprites per scene] [runs]\n", argv[0]);
        return 2;
    }

    setenv("SDL_VIDEODRIVER", "dummy", 0);
    setenv("SDL_RENDER_DRIVER", "software", 0);
    if (SDL_Init(SDL_INIT_VIDEO) != 0 || !PHYSFS_init(argv[0]) || !threadstream_init()) {
        fprintf(stderr, "start-up failed: %s\n", SDL_GetError());
        return 1;
    }
    PHYSFS_mount(binary_dir().c_str(), NULL, 1);
    PHYSFS_mount((source_dir() + "/tests/fixtures/executor").c_str(), NULL, 1);
    cvar_renderer_vsync = 0;

    RenderContext *ctx = render_context_new();
    if (!ctx) {
        fprintf(stderr, "no render context: %s\n", SDL_GetError());
        return 1;
    }
    draw_init(ctx, "/tmp");
    SDL_SetWindowSize(ctx->window, 1280, 720);
    SDL_PumpEvents();
    render_context_update_sizes(ctx);

    ThreadStream *scene = sprite_scene(sprites);
    if (!scene) {
        fprintf(stderr, "could not write the scene\n");
        return 1;
    }
    measure(ctx, scene, sprites, 1, 0);  // loads the texture once before timing
    const double skipped = measure(ctx, scene, sprites, runs, 1);
    const double drawn = measure(ctx, scene, sprites, runs, 0);
    printf("scene of %d sprite commands (%llu bytes), %d runs each\n", sprites,
           (unsigned long long)scene->length, runs);
    printf("skip mode:    %8.1f ns per sprite command\n", skipped);
    printf("drawing mode: %8.1f ns per sprite command (software renderer, 64 x 64 alpha-blended sprites)\n",
           drawn);

    threadstream_free(scene);
    render_context_delete(ctx);
    threadstream_quit();
    PHYSFS_deinit();
    SDL_Quit();
    return 0;
}
