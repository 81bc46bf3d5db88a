#include "render/current_scene.h"

#include <SDL.h>

#include "render/scene_format.h"

ThreadStream *current_scene_stream;

int current_scene_begin(void)
{
    current_scene_stream = threadstream_allocate();
    if (!current_scene_stream) return 0;
    scene_write_header(current_scene_stream);
    return 1;
}

void current_scene_queue(ThreadStreamQueue *queue, uint32_t time_ms)
{
    ThreadStream *scene = current_scene_stream;
    current_scene_stream = NULL;
    if (!scene) return;
    if (scene->failed) {
        threadstream_free(scene);
        return;
    }
    // Overwrites the 0 that begin packed first.
    SDL_memcpy(scene->data, &time_ms, sizeof(time_ms));
    threadstreamqueue_putitem(queue, scene);
}
