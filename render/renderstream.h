#pragma once
// The render-stream recorder: every executed scene and every mixed audio
// block, written by background jobs into one file named by the cvar
// "renderstream.filename".
//
// File: the 8 bytes "QORENDER", u32 version 4, then records of a u32 length
// followed by that many bytes of one stream (u32 time_ms, u32
// StreamRecordKind, then the scene commands or the float32 stereo samples).

#include <stdint.h>
#include <SDL.h>

#include "render/scene_format.h"
#include "render/threadstream.h"

#define RENDERSTREAM_MAGIC      "QORENDER"
#define RENDERSTREAM_MAGIC_SIZE 8
#define RENDERSTREAM_VERSION    4u

// Bound to "renderstream.filename"; owned by the cvar registry.
extern char *cvar_renderstream_filename;
// SDL_GetTicks() at the first time stamp of the run; 0 until then.
extern SDL_atomic_t renderstream_start_ticks;

int renderstream_init(void);
void renderstream_quit(void);
uint32_t renderstream_tick_offset(void);
// Milliseconds since the start tick, setting the start to now when unset, so
// the first stamp of a run is 0.
uint32_t renderstream_time_ms(void);
int renderstream_queue_scene(ThreadStream *stream);
void final_audio_mix(void *device, const void *buffer, int32_t length);
void renderstream_write_job(void *arg);
