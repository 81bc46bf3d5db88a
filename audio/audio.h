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
    uint32_t buffer;      // OpenAL buffer name; 0 when none could be made
    uint32_t refcount;    // file sources made from this entry and not yet stopped
    uint32_t size;        // bytes of PCM handed to OpenAL
    uint32_t bits;        // 8, 16 or 32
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
            uint32_t sample_count;          // static: float values in `samples`
            uint32_t buffer;                // static: OpenAL buffer name
        };
        void *userdata;                     // dynamic: handed to every callback call
    };
    mrb_value callable;          // dynamic: the script object asked for samples
    uint32_t draining;           // dynamic: the callback has signalled the end
    uint32_t stream_buffers[2];  // dynamic
    uint32_t channels;
    uint32_t sample_rate;
    float duration;              // seconds; 0.0 for dynamic sources
    float x, y, z;               // OpenAL position is (x, 0, y); z has no effect
    float gain;
    float pitch;
    float playtime;              // requested position in seconds
    float applied_playtime;      // last position applied or read back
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

// Newest first. The sync step may take sources off it and store its own list
// back; stopping relies only on the links agreeing with this head.
extern AudioSource *audio_playlist;

int audio_init(void);
void audio_quit(void);
AudioSource *audio_play_source(const AudioSource *request);
void audio_update_source(AudioSource *source);
void audio_stop_source(AudioSource *source);
int fill_procedural_buffer(AudioSource *source, uint32_t buffer);

// The tick's audio step: walks the game's audio Hash, starting, updating and
// stopping sources to match it.
void audio_sync_sources(void);
// Copies an entry Hash's fields into a source record.
void audio_source_sync(mrb_state *mrb, mrb_value entry, AudioSource *source);
// The callback of every dynamic source made from the audio Hash; `userdata`
// points at the source's `callable`.
float *audio_procedural_input(void *userdata, uint32_t *count);

// Empties the FFI::CPtr naming a source that is being stopped.
void audio_release_handle(AudioSource *source);

// ---- Exposed for tests.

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

// One sound file decoded whole, before it goes to OpenAL.
enum AudioDecoder : uint32_t { AUDIO_DECODED_NONE, AUDIO_DECODED_WAV, AUDIO_DECODED_OGG, AUDIO_DECODED_MP3 };
struct AudioDecoded {
    uint32_t decoder;
    void *pcm;            // interleaved samples; release with audio_free_decoded
    uint32_t size;        // bytes
    uint32_t bits;        // 8 unsigned, 16 signed, 32 float
    uint32_t channels;
    uint32_t sample_rate;
};
// Tries WAV, then Ogg Vorbis, then MP3 (float32 formats only when
// `float32_ok`). 1 and a filled record, or 0.
int audio_decode_file(const char *path, int float32_ok, AudioDecoded *out);
void audio_free_decoded(AudioDecoded *decoded);
