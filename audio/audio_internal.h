#pragma once
// The sound module's hooks and figures, for its tests.
#include <stdint.h>

#include "audio/audio.h"

// Set when the OpenAL implementation takes float32 data.
extern uint32_t audio_float32_supported;
extern AudioBufferCacheEntry *audio_buffer_cache;

// Where diagnostics go: the OpenAL trace extension's message function when the
// implementation has one, else nowhere. A test may point it elsewhere.
typedef void (*AudioTraceMessageFn)(const char *message);
extern AudioTraceMessageFn audio_trace_message;

// Receives every mixed block on the audio thread; final_audio_mix unless a
// test puts its own in place before audio_init.
typedef void (*AudioMixSink)(void *device, const void *buffer, int32_t length);
extern AudioMixSink audio_mix_sink;

enum {
    AUDIO_OUTPUT_RATE = 48000,
    AUDIO_OUTPUT_CHANNELS = 2,
    AUDIO_OUTPUT_FRAMES = 1024,
};
