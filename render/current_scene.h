#pragma once
// The scene the simulation thread writes for one frame, from its first word
// to the render thread's queue.
#include <stdint.h>

#include "render/threadstream.h"

// The scene the simulation thread is writing during the current tick; NULL
// between ticks.
extern ThreadStream *current_scene_stream;

// Starts a scene as current_scene_stream: a time word, stamped when it is
// queued, then the scene record's kind. 0 when no stream could be had.
int current_scene_begin(void);

// Hands the current scene, stamped with `time_ms`, to `queue`, or drops it
// when one of its writes failed. current_scene_stream is NULL afterwards;
// nothing happens when there is none.
void current_scene_queue(ThreadStreamQueue *queue, uint32_t time_ms);
