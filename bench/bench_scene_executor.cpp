// Cost of one sprite command in the scene executor: a scene of many
// sprites run in skip mode (the screen pass is only read) and in drawing
// mode (each sprite copied by SDL's renderer onto a 1280 x 720 window), and
// beside it a plain loop of SDL_RenderCopyExF over the same sprites, the
// floor for any engine on that renderer. Whole frames (clear, draw,
// present) are timed both ways too.
//
// The dummy video driver and the software renderer are the default; under
// X (Xvfb), SDL_VIDEODRIVER=x11 and SDL_RENDER_DRIVER=opengl measure that
// renderer instead. Mesa's llvmpipe spreads each frame over as many threads
// as there are cores, and on a shared machine single frames then vary by
// half; LP_NUM_THREADS=4 and more runs steady the medians.
//
//   bench_scene_executor [sprites per scene] [runs] [sprite side in pixels, 64 by default]
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <SDL.h>
#include <physfs.h>

#include "core/metadata.h"
#include "median.h"
#include "render/render_context.h"
#include "render/render_frame.h"
#include "render/scene_executor.h"
#include "render/scene_format.h"
#include "render/texture_cache.h"
#include "render/threadstream.h"

static std::string binary_dir()
{
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return ".";
    exe[n] = 0;
    std::string dir = exe;
    return dir.substr(0, dir.rfind('/'));
}

static std::string source_dir()
{
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/bench/"));
}

static ThreadStream *sprite_scene(int sprites, float side)
{
    ThreadStream *s = threadstream_allocate();
    if (!s) return NULL;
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
        sp.w = side;
        sp.h = side;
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

static double seconds_since(Uint64 start)
{
    return (double)(SDL_GetPerformanceCounter() - start) / (double)SDL_GetPerformanceFrequency();
}

// Waits until the renderer has done everything asked of it (reading a pixel back does), so
// that work one measurement only queued is not charged to the next.
static void drain(RenderContext *ctx)
{
    Uint32 pixel;
    const SDL_Rect one = {0, 0, 1, 1};
    SDL_RenderReadPixels(ctx->renderer, &one, SDL_PIXELFORMAT_ABGR8888, &pixel, 4);
}

// Nanoseconds per sprite command over `runs` executions of the scene, the renderer's own work
// included.
static double measure(RenderContext *ctx, ThreadStream *scene, int sprites, int runs, int skip)
{
    drain(ctx);
    const Uint64 start = SDL_GetPerformanceCounter();
    for (int i = 0; i < runs; i++) {
        SDL_SetRenderTarget(ctx->renderer, NULL);
        scene->read_position = 0;
        scene_execute(ctx, scene, skip, 0);
        if (!skip) SDL_RenderFlush(ctx->renderer); // the software renderer draws when the batch is flushed
    }
    drain(ctx);
    return seconds_since(start) * 1e9 / ((double)sprites * runs);
}

// The same sprites as a game on SDL alone would draw them: its rectangles at hand, the texture's
// colour set once, one copy each.
struct RawSprites {
    SDL_Texture *texture;
    SDL_Rect src;
    SDL_FRect *dst;
    int count;
};

static void raw_draw(SDL_Renderer *renderer, const RawSprites &raw)
{
    SDL_SetTextureBlendMode(raw.texture, SDL_BLENDMODE_BLEND);
    SDL_SetTextureColorMod(raw.texture, 255, 255, 255);
    SDL_SetTextureAlphaMod(raw.texture, 255);
    for (int i = 0; i < raw.count; i++) {
        const SDL_FPoint centre = {raw.dst[i].w * 0.5f, raw.dst[i].h * 0.5f};
        SDL_RenderCopyExF(renderer, raw.texture, &raw.src, &raw.dst[i], 0.0, &centre, SDL_FLIP_NONE);
    }
}

// Seconds of one drawing of the sprites, by the executor (scene given) or the raw loop, flushed
// and waited for.
static double one_drawing(RenderContext *ctx, ThreadStream *scene, const RawSprites &raw)
{
    const Uint64 start = SDL_GetPerformanceCounter();
    SDL_SetRenderTarget(ctx->renderer, NULL);
    if (scene) {
        scene->read_position = 0;
        scene_execute(ctx, scene, 0, 0);
    } else {
        raw_draw(ctx->renderer, raw);
    }
    SDL_RenderFlush(ctx->renderer);
    drain(ctx);
    return seconds_since(start);
}

// One whole frame, cleared, drawn by the executor (scene given) or the raw loop, presented and
// waited for; its seconds.
static double one_frame(RenderContext *ctx, ThreadStream *scene, const RawSprites &raw)
{
    const Uint64 start = SDL_GetPerformanceCounter();
    SDL_SetRenderTarget(ctx->renderer, NULL);
    SDL_SetRenderDrawColor(ctx->renderer, 0, 0, 0, 255);
    SDL_RenderClear(ctx->renderer);
    if (scene) {
        scene->read_position = 0;
        scene_execute(ctx, scene, 0, 0);
    } else {
        raw_draw(ctx->renderer, raw);
    }
    SDL_RenderPresent(ctx->renderer);
    drain(ctx);
    return seconds_since(start);
}

int main(int argc, char **argv)
{
    const int sprites = argc > 1 ? atoi(argv[1]) : 10000;
    const int runs = argc > 2 ? atoi(argv[2]) : 20;
    const float side = argc > 3 ? (float)atof(argv[3]) : 64.0f;
    if (sprites <= 0 || runs <= 0 || !(side > 0.0f && side <= 720.0f)) {
        fprintf(stderr, "usage: %s [sprites per scene] [runs] [sprite side]\n", argv[0]);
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

    ThreadStream *scene = sprite_scene(sprites, side);
    if (!scene) {
        fprintf(stderr, "could not write the scene\n");
        return 1;
    }
    measure(ctx, scene, sprites, 1, 0); // loads the texture once before timing
    RawSprites raw;
    raw.texture = lookup_texture(ctx, "grad.png").texture;
    raw.count = sprites;
    raw.dst = (SDL_FRect *)SDL_malloc(sizeof(SDL_FRect) * (size_t)sprites);
    int tw = 0, th = 0;
    if (!raw.texture || !raw.dst || SDL_QueryTexture(raw.texture, NULL, NULL, &tw, &th) != 0) {
        fprintf(stderr, "no texture for the raw loop\n");
        return 1;
    }
    raw.src = {0, 0, tw, th};
    for (int i = 0; i < sprites; i++) // where the executor puts them: y grows upwards from 720
        raw.dst[i] = {(float)((i * 37) % 1216), 720.0f - (float)((i * 53) % 656) - side, side, side};

    printf("scene of %d sprite commands (%llu bytes), %d runs each, video driver %s\n", sprites,
           (unsigned long long)scene->length, runs, SDL_GetCurrentVideoDriver());
    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(ctx->renderer, &info) == 0)
        printf("renderer: %s, output %d x %d, render scale %.2f\n", info.name, ctx->output_width, ctx->output_height,
               (double)ctx->render_scale);
    // Skip mode is timed over whole rounds. Drawings and whole frames alternate one by one
    // between the executor and the raw loop, which goes first swapping every pair, and their
    // medians are compared, so that a busy machine weighs on both sides alike.
    double skipped = 0;
    const int rounds = 3;
    for (int r = 0; r < rounds; r++)
        skipped += measure(ctx, scene, sprites, runs, 1) / rounds;
    const int frames = runs * rounds * 2;
    double *times[4];
    for (double *&t : times) {
        t = (double *)SDL_calloc((size_t)frames, sizeof(double));
        if (!t) return 1;
    }
    drain(ctx);
    for (int i = 0; i < frames; i++) {
        for (int k = 0; k < 2; k++) {
            const bool engine = (i + k) % 2 == 0;
            times[engine ? 0 : 1][i] = one_drawing(ctx, engine ? scene : NULL, raw);
        }
    }
    for (int i = 0; i < frames; i++) {
        for (int k = 0; k < 2; k++) {
            const bool engine = (i + k) % 2 == 0;
            times[engine ? 2 : 3][i] = one_frame(ctx, engine ? scene : NULL, raw);
        }
    }
    const double drawn = median(times[0], frames) * 1e9 / sprites;
    const double raw_ns = median(times[1], frames) * 1e9 / sprites;
    const double engine_fps = 1 / median(times[2], frames);
    const double raw_fps = 1 / median(times[3], frames);
    for (double *t : times)
        SDL_free(t);
    printf("skip mode:    %8.3f us per sprite command\n", skipped / 1e3);
    printf("drawing mode: %8.3f us per sprite command (%g x %g alpha-blended sprites)\n", drawn / 1e3, (double)side,
           (double)side);
    printf("raw SDL loop: %8.3f us per sprite (SDL_RenderCopyExF), engine / raw %.2f\n", raw_ns / 1e3, drawn / raw_ns);
    printf("whole frames: engine %.1f fps, raw SDL loop %.1f fps, engine / raw %.3f\n", engine_fps, raw_fps,
           engine_fps / raw_fps);
    printf("(drawings and frames: medians of %d each, taken in turn)\n", frames);
    SDL_free(raw.dst);

    threadstream_free(scene);
    render_context_delete(ctx);
    threadstream_quit();
    PHYSFS_deinit();
    SDL_Quit();
    return 0;
}
