// Sprite commands packed into and read back from a scene stream on one
// core: commands per second each way, and bytes per sprite.

#include <stdio.h>
#include <string.h>

#include <SDL.h>

#include "raw_packing.h"
#include "render/scene_format.h"
#include "render/threadstream.h"

// Times a round trip through the scene format: each frame packs one stream, reads it back in the
// order the format lays it out, and frees it. Packing and reading add up in separate totals, so
// neither is charged to the other. A stream without sprites is measured first, to take the fixed
// cost out of the size per sprite.
int main(int argc, char **argv)
{
    const int sprites_per_frame = 10000;
    const int frames = argc > 1 ? SDL_atoi(argv[1]) : 300;
    const char *path = "sprites/square/blue.png";
    if (!threadstream_init()) {
        fprintf(stderr, "no pool\n");
        return 1;
    }

    ThreadStream *empty = threadstream_allocate();
    if (!empty) return 1;
    raw_packing_write_pass(empty, 0, path);
    const uint64_t empty_pass_bytes = empty->length;
    threadstream_free(empty);

    double pack_time = 0, read_time = 0;
    uint64_t bytes = 0, checksum = 0;
    for (int f = 0; f < frames; f++) {
        ThreadStream *s = threadstream_allocate();
        if (!s) return 1;
        pack_time += raw_packing_write_pass(s, sprites_per_frame, path);
        if (s->failed) return 1;
        // Overwritten, not summed: it holds the last frame's sprite bytes alone, which is why the
        // report divides it by sprites_per_frame and not by the total.
        bytes = s->length - empty_pass_bytes;

        const Uint64 t0 = SDL_GetPerformanceCounter();
        uint32_t code;
        scene_read_header(s);
        while (scene_next_top_level(s, &code)) {
            ScenePasses p;
            scene_read_passes(s, &p);
            for (int i = 0; i < p.pass_count; i++) {
                ScenePassHeader h;
                scene_read_pass_header(s, &h);
                // Each command before SCENE_END_PASS is read as a sprite without a look at its
                // code, so the pass must hold nothing else.
                while (scene_next_in_pass(s, &code) && code != SCENE_END_PASS) {
                    SceneSprite r;
                    scene_read_sprite(s, &r);
                    // Using the decoded fields, and printing the sum, keeps the reads from being
                    // optimised away.
                    checksum += (uint64_t)r.x + r.path.len;
                }
            }
        }
        read_time += raw_packing_seconds_since(t0);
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
