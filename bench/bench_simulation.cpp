// The simulation thread's cost per sprite: the engine started as it starts for a game (the
// framework and the interpreter running, the dummy video driver), its tick called back to back
// and each scene thrown away instead of drawn. Printed:
//   - raw packing: sprite commands written from C (the floor, as bench_scene_stream measures it);
//   - per sprite kind (Hash, Array, OpenEntity), the microseconds a frame costs per sprite on top
//     of an empty frame, with the sprites in static_sprites (what the host itself costs) and
//     pushed into sprites every frame (the framework's << as well), each beside the raw packing
//     taken in the same frames and its ratio to it;
//   - the bunnymark's simulation rate at 20,000 and 50,000 bunnies: frames per second of tick
//     time alone, as if nothing throttled it.
// Each configuration runs in a child process of its own, since the engine starts once per process.
// Every tick is paired with a raw packing of as many sprites just before it, and medians are
// taken, so that the ratio of the two stands even when the machine's speed wanders.
//
// `only` runs one kind ("hash", "array", "entity") or "bunnymark" alone, for a profiler.
//
//   bench_simulation [sprites] [frames] [only]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <SDL.h>
#include <mruby.h>
#include <mruby/variable.h>

#include "host/engine.h"
#include "host/game.h"
#include "host/tick.h"
#include "median.h"
#include "raw_packing.h"
#include "render/render_context.h"
#include "render/threadstream.h"

static std::string source_dir()
{
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/bench/"));
}

static void start_engine(const std::string &game, const char *extra_a = NULL, const char *extra_b = NULL)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    static char prog[] = "bench_simulation";
    char *argv[4] = {prog, strdup(game.c_str()), extra_a ? strdup(extra_a) : NULL, extra_b ? strdup(extra_b) : NULL};
    const int argc = extra_b ? 4 : extra_a ? 3 : 2;
    engine_startup(argc, argv);
}

// One tick, its scene dropped as the render thread would after drawing it. The runtime runs the
// game's frame only when 15 ms have passed since the last one, so the ticks are spaced out by
// that much; only the tick itself is timed.
static double timed_tick(void)
{
    static Uint32 last_tick_ms;
    while (SDL_GetTicks() - last_tick_ms < 16)
        SDL_Delay(1);
    last_tick_ms = SDL_GetTicks();
    const Uint64 t0 = SDL_GetPerformanceCounter();
    simulation_tick();
    const double s = raw_packing_seconds_since(t0);
    while (ThreadStream *scene = threadstreamqueue_getitem(render_context->scene_queue))
        threadstream_free(scene);
    return s;
}

// Seconds for the raw packing of `sprites` into a stream of its own.
static double raw_pass_seconds(int sprites)
{
    ThreadStream *s = threadstream_allocate();
    if (!s) return 0;
    const double t = raw_packing_write_pass(s, sprites, "sprites/bunny.png");
    threadstream_free(s);
    return t;
}

struct FrameTimes {
    double tick;     // median seconds of a tick
    double raw_pass; // median seconds of the raw packing of as many sprites, taken beside each tick
};

// With the game holding `count` sprites of `kind`.
static FrameTimes frame_seconds(const char *kind, int count, const char *mode, int frames)
{
    mrb_state *mrb = game_state.mrb;
    mrb_gv_set(mrb, mrb_intern_cstr(mrb, "$bench_kind"), mrb_symbol_value(mrb_intern_cstr(mrb, kind)));
    mrb_gv_set(mrb, mrb_intern_cstr(mrb, "$bench_count"), mrb_int_value(mrb, count));
    mrb_gv_set(mrb, mrb_intern_cstr(mrb, "$bench_mode"), mrb_symbol_value(mrb_intern_cstr(mrb, mode)));
    for (int i = 0; i < 5; i++)
        timed_tick(); // the game builds its sprites, the collector settles
    double *ticks = (double *)calloc((size_t)frames, sizeof(double));
    double *raws = (double *)calloc((size_t)frames, sizeof(double));
    FrameTimes t = {0, 0};
    if (!ticks || !raws) return t;
    for (int i = 0; i < frames; i++) {
        raws[i] = count > 0 ? raw_pass_seconds(count) : 0;
        ticks[i] = timed_tick();
    }
    t.tick = median(ticks, frames);
    t.raw_pass = median(raws, frames);
    free(ticks);
    free(raws);
    return t;
}

static void sprite_kinds(FILE *out, int sprites, int frames, const char *only)
{
    start_engine(source_dir() + "/bench/sprite_kinds");
    static const char *const modes[2] = {"static", "pushed"};
    static const char *const kinds[3] = {"hash", "array", "entity"};
    double empty[2];
    for (int m = 0; m < 2; m++)
        empty[m] = frame_seconds("hash", 0, modes[m], frames).tick;
    fprintf(out, "  empty frame: %.1f us (median)\n", empty[0] * 1e6);
    for (const char *kind : kinds) {
        if (only && strcmp(only, kind) != 0) continue;
        const int n = sprites;
        double us[2], raw_us[2];
        for (int m = 0; m < 2; m++) {
            const FrameTimes t = frame_seconds(kind, n, modes[m], frames);
            us[m] = (t.tick - empty[m]) * 1e6 / n;
            raw_us[m] = t.raw_pass * 1e6 / n;
        }
        fprintf(out,
                "  %-6s  %7.3f us per sprite in static_sprites (%.2f x raw packing at %.3f), %7.3f pushed into "
                "sprites each frame (%.2f x raw at %.3f)\n",
                kind, us[0], us[0] / raw_us[0], raw_us[0], us[1], us[1] / raw_us[1], raw_us[1]);
    }
}

static void bunnymark(FILE *out, int bunnies, int frames)
{
    char count[16];
    snprintf(count, sizeof count, "%d", bunnies);
    start_engine(source_dir() + "/bench/bunnymark", "--bunnies", count);
    for (int i = 0; i < 5; i++)
        timed_tick();
    double *ticks = (double *)calloc((size_t)frames, sizeof(double));
    if (!ticks) return;
    for (int i = 0; i < frames; i++)
        ticks[i] = timed_tick();
    const double tick = median(ticks, frames);
    free(ticks);
    fprintf(out, "  bunnymark, %d bunnies: %.1f simulation frames per second (%.2f ms a frame, median)\n", bunnies,
            1 / tick, tick * 1e3);
}

// Runs `fn` in a child whose own output (the engine's log, the game's prints) is dropped; what it
// reports comes back through a pipe.
template <typename Fn> static int in_child(Fn fn)
{
    fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) return 0;
    const pid_t pid = fork();
    if (pid < 0) return 0;
    if (pid == 0) {
        close(fds[0]);
        FILE *out = fdopen(fds[1], "w");
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        fn(out);
        fclose(out);
        _exit(0); // the engine's shutdown would wait for threads this run never started
    }
    close(fds[1]);
    char line[512];
    FILE *in = fdopen(fds[0], "r");
    while (fgets(line, sizeof line, in))
        fputs(line, stdout);
    fclose(in);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int main(int argc, char **argv)
{
    const int sprites = argc > 1 ? atoi(argv[1]) : 20000;
    const int frames = argc > 2 ? atoi(argv[2]) : 60;
    const char *only = argc > 3 ? argv[3] : NULL;
    if (sprites <= 0 || frames <= 0) {
        fprintf(stderr, "usage: %s [sprites] [frames]\n", argv[0]);
        return 2;
    }
    if (!threadstream_init()) return 1;
    printf("simulation thread, %d sprites, %d frames each\n", sprites, frames);
    printf("  raw packing: %7.3f us per sprite\n", raw_packing_us_per_sprite(sprites, frames, "sprites/bunny.png"));
    threadstream_quit();

    int ok = 1;
    if (!only || strcmp(only, "bunnymark") != 0)
        ok &= in_child([&](FILE *out) { sprite_kinds(out, sprites, frames, only); });
    if (!only || strcmp(only, "bunnymark") == 0) {
        for (int bunnies : {20000, 50000})
            ok &= in_child([&](FILE *out) { bunnymark(out, bunnies, frames); });
    }
    return ok ? 0 : 1;
}
