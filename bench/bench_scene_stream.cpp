// Sprite commands packed into and read back from a scene stream on one
// core: commands per second each way, and bytes per sprite.

#include <stdio.h>
#include <string.h>

#include <SDL.h>

#include "render/scene_format.h"
#include "render/threadstream.h"

static double seconds_since(Uint64 start)
{
    return (double)(SDL_GetPerformanceCounter() - start) / (double)SDL_GetPerformanceFrequency();
}

static void fill_sprite(SceneSprite *c, int i, const char *path)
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

int main(int argc, char **argv)
{
    const int sprites_per_frame = 10000;
    const int frames = argc > 1 ? SDL_atoi(argv[1]) : 300;
    const char *path = "sprites/square/blue.png";
    if (!threadstream_init()) {
        fprintf(stderr, "no pool\n");
        return 1;
    }

    double pack_time = 0, read_time = 0;
    uint64_t bytes = 0, checksum = 0;
    for (int f = 0; f < frames; f++) {
        ThreadStream *s = threadstream_allocate();
        if (!s)
            return 1;
        Uint64 t0 = SDL_GetPerformanceCounter();
        scene_write_header(s);
        ScenePasses passes = {1, 0};
        scene_write_passes(s, &passes);
        ScenePassHeader pass = {0, 0, 0, 255, scene_buffer(NULL), 1280, 720, 0, 0};
        scene_write_pass_header(s, &pass);
        const uint64_t before_sprites = s->length;
        SceneSprite c;
        for (int i = 0; i < sprites_per_frame; i++) {
            fill_sprite(&c, i, path);
            scene_write_sprite(s, &c);
        }
        scene_write_end_pass(s);
        pack_time += seconds_since(t0);
        if (s->failed)
            return 1;
        bytes = s->length - before_sprites - 4;  // less the pass end

        t0 = SDL_GetPerformanceCounter();
        uint32_t code;
        scene_read_header(s);
        while (scene_next_top_level(s, &code)) {
            ScenePasses p;
            scene_read_passes(s, &p);
            for (int i = 0; i < p.pass_count; i++) {
                ScenePassHeader h;
                scene_read_pass_header(s, &h);
                while (scene_next_in_pass(s, &code) && code != SCENE_END_PASS) {
                    SceneSprite r;
                    scene_read_sprite(s, &r);
                    checksum += (uint64_t)r.x + r.path.len;
                }
            }
        }
        read_time += seconds_since(t0);
        threadstream_free(s);
    }

    const double total = (double)sprites_per_frame * frames;
    printf("scene stream: %d frames of %d sprites (path \"%s\")\n", frames, sprites_per_frame, path);
    printf("  packed: %.2f million sprites/s\n", total / pack_time / 1e6);
    printf("  read:   %.2f million sprites/s\n", total / read_time / 1e6);
    printf("  bytes per sprite: %.1f\n", (double)bytes / sprites_per_frame);
    printf("  (checksum %llu)\n", (unsigned long long)checksum);
    threadstream_quit();
    return 0;
}
