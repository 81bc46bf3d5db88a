#pragma once
// The game's audio Hash, brought in line with the playing sources once per tick.
#include <stdint.h>

#include <mruby.h>

#include "audio/audio.h"

// The tick's audio step: walks the game's audio Hash, starting, updating and
// stopping sources to match it.
void audio_sync_sources(void);
// Copies an entry Hash's fields into a source record.
void audio_source_sync(mrb_state *mrb, mrb_value entry, AudioSource *source);
// The callback of every dynamic source made from the audio Hash; `userdata`
// points at the source's `callable`.
float *audio_procedural_input(void *userdata, uint32_t *count);
// Empties the FFI::CPtr naming a source that is being stopped; the sync step
// registers it as the sources module's stop hook when it makes a handle.
void audio_release_handle(AudioSource *source);
