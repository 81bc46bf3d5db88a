#pragma once
// Sound on OpenAL Soft: a loopback device rendered from an SDL audio callback
// (float32, stereo, 48 kHz, blocks of 1,024 frames), whose every mixed block
// also goes to the render-stream recorder. Sources are files decoded whole
// (WAV, Ogg Vorbis, MP3), blocks of float samples, or callbacks that stream
// float samples through two alternating buffers. Everything but audio_init
// and audio_quit runs on the simulation thread.
#include <stdint.h>

#include <mruby.h>

enum AudioSourceKind : uint32_t {
    AUDIO_SOURCE_FILE = 0,
    AUDIO_SOURCE_STATIC_PROCEDURAL = 1,
    AUDIO_SOURCE_DYNAMIC_PROCEDURAL = 2,
};

// Returns a block of float samples (SDL_malloc'ed; the engine frees it) and
// stores the number of float values, channels interleaved, through `count`.
// NULL means the source has no more sound.
typedef float *(*AudioProceduralCallback)(void *userdata, uint32_t *count);

struct AudioBufferCacheEntry {
    char *path;
    uint32_t buffer;   // OpenAL buffer name; 0 when none could be made
    uint32_t refcount; // file sources made from this entry and not yet stopped
    uint32_t size;     // bytes of PCM handed to OpenAL
    uint32_t bits;     // 8, 16 or 32
    uint32_t channels;
    uint32_t sample_rate;
    AudioBufferCacheEntry *next;
};

// Both the request a caller fills and the playing source made from it.
struct AudioSource {
    uint32_t kind;
    union {
        const char *path;                 // file
        const float *samples;             // static: read only while playing starts
        AudioProceduralCallback callback; // dynamic
    };
    union {
        AudioBufferCacheEntry *cache_entry; // file
        struct {
            uint32_t sample_count; // static: float values in `samples`
            uint32_t buffer;       // static: OpenAL buffer name
        };
        void *userdata; // dynamic: handed to every callback call
    };
    mrb_value callable;         // dynamic: the script object asked for samples
    uint32_t draining;          // dynamic: the callback has signalled the end
    uint32_t stream_buffers[2]; // dynamic
    uint32_t channels;
    uint32_t sample_rate;
    float duration; // seconds; 0.0 for dynamic sources
    float x, y, z;  // OpenAL position is (x, 0, y); z has no effect
    float gain;
    float pitch;
    float playtime;         // requested position in seconds
    float applied_playtime; // last position applied or read back
    uint32_t looping;
    uint32_t paused;
    uint32_t finished;
    uint32_t al_source;
    AudioSource *prev;
    AudioSource *next;
    // The FFI::CPtr the audio Hash holds for this source (nil for sources
    // made elsewhere); emptied when the source is stopped.
    mrb_value handle;
};

// The playing sources, newest first; read it, its links are changed here only. A sync walk
// moves each source still wanted to the kept list; at the walk's end the sources left on the
// play list are stopped and the kept ones, in reverse walk order, become the play list.
extern AudioSource *audio_playlist;
int audio_playlist_holds(const AudioSource *source); // on the play list, not kept in this walk
void audio_playlist_keep(AudioSource *source);
void audio_playlist_end_walk(void);

int audio_init(void);
void audio_quit(void);
AudioSource *audio_play_source(const AudioSource *request);
void audio_update_source(AudioSource *source);
void audio_stop_source(AudioSource *source);
int fill_procedural_buffer(AudioSource *source, uint32_t buffer);

// Runs with each source being stopped, before its record is freed: the layer
// that hands sources to scripts empties its handles here. NULL for none.
typedef void (*AudioStopHook)(AudioSource *source);
void audio_set_stop_hook(AudioStopHook hook);
