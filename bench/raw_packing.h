#pragma once
// The floor under every sprite the host packs: sprite commands filled in C and written with
// scene_write_sprite, no Ruby involved. bench_scene_stream reports it alone; bench_simulation
// prints it beside what a game's sprites cost.
#include <string.h>

#include <SDL.h>

#include "render/scene_format.h"
#include "render/threadstream.h"

static inline double raw_packing_seconds_since(Uint64 start)
{
    return (double)(SDL_GetPerformanceCounter() - start) / (double)SDL_GetPerformanceFrequency();
}

static inline void raw_packing_fill_sprite(SceneSprite *c, int i, const char *path)
{
    memset(c, 0, sizeof *c);
    c->path = scene_buffer(path);
    c->x = (float)(i % 1280);
    c->y = (float)(i % 720);
    c->w = 32;
    c->h = 32;
    c->angle = (float)(i % 360);
    c->r = c->g = c->b = c->a = 255;
    c->tile_w = SCENE_TILE_NONE_W;
    c->tile_h = SCENE_TILE_NONE_H;
    c->source_w = SCENE_SOURCE_WHOLE;
    c->source_h = SCENE_SOURCE_WHOLE;
    c->angle_anchor_x = c->angle_anchor_y = SCENE_ANCHOR_CENTER;
    c->blendmode_enum = SCENE_BLEND_ALPHA;
    c->scale_percent = 100;
}

// Writes one screen pass of `sprites` sprites into `s`; the seconds it took.
static inline double raw_packing_write_pass(ThreadStream *s, int sprites, const char *path)
{
    const Uint64 t0 = SDL_GetPerformanceCounter();
    scene_write_header(s);
    ScenePasses passes = {1, 0};
    scene_write_passes(s, &passes);
    ScenePassHeader pass = {0, 0, 0, 255, scene_buffer(NULL), 1280, 720, 0, 0};
    scene_write_pass_header(s, &pass);
    SceneSprite c;
    for (int i = 0; i < sprites; i++) {
        raw_packing_fill_sprite(&c, i, path);
        scene_write_sprite(s, &c);
    }
    scene_write_end_pass(s);
    return raw_packing_seconds_since(t0);
}

// Microseconds per sprite over `frames` scenes of `sprites` (the pool must be initialised);
// negative when a stream could not be had.
static inline double raw_packing_us_per_sprite(int sprites, int frames, const char *path)
{
    double seconds = 0;
    for (int f = 0; f < frames; f++) {
        ThreadStream *s = threadstream_allocate();
        if (!s) return -1;
        seconds += raw_packing_write_pass(s, sprites, path);
        const int failed = s->failed;
        threadstream_free(s);
        if (failed) return -1;
    }
    return seconds * 1e6 / ((double)sprites * frames);
}
