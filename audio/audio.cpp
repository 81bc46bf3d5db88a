// OpenAL sources. OpenAL Soft renders into a loopback device; SDL's audio
// thread pulls each block from it and hands it on to the recorder. The play
// list, the buffer cache and the source records belong to the simulation
// thread; OpenAL's own lock guards what the audio thread reads.
#include "audio/audio.h"
#include "audio/audio_decode.h"
#include "audio/audio_internal.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <SDL.h>

#include "core/log.h"
#include "render/renderstream.h"

AudioSource *audio_playlist;
static AudioSource *kept_sources; // the sync walk's, empty between walks
AudioBufferCacheEntry *audio_buffer_cache;
uint32_t audio_float32_supported;
AudioMixSink audio_mix_sink = final_audio_mix;

static ALCdevice *audio_device;
static ALCcontext *audio_context;
// Extension formats have no fixed constants here; both values are looked up by name in audio_init
// and stay 0 without float32 support.
static ALenum audio_format_mono_float32;
static ALenum audio_format_stereo_float32;
static SDL_AudioDeviceID audio_sdl_device;
// Set in open_output before the SDL device exists, because audio_callback calls it without a null
// test.
static LPALCRENDERSAMPLESSOFT audio_render_samples;

// ---- Trace hooks: the optional trace extensions, or nothing.

typedef void (*TraceDeviceLabelFn)(ALCdevice *, const ALCchar *);
typedef void (*TraceContextLabelFn)(ALCcontext *, const ALCchar *);
typedef void (*TracePushScopeFn)(const ALchar *);
typedef void (*TracePopScopeFn)(void);
typedef void (*TraceBufferLabelFn)(ALuint, const ALchar *);

static void trace_device_label_none(ALCdevice *, const ALCchar *) {}
static void trace_context_label_none(ALCcontext *, const ALCchar *) {}
static void trace_push_scope_none(const ALchar *) {}
static void trace_pop_scope_none(void) {}
static void trace_message_none(const char *) {}
static void trace_buffer_label_none(ALuint, const ALchar *) {}

// Each hook points at a function that does nothing until audio_init finds a real one, so callers
// call through it without a null test.
static TraceDeviceLabelFn trace_device_label = trace_device_label_none;
static TraceContextLabelFn trace_context_label = trace_context_label_none;
static TracePushScopeFn trace_push_scope = trace_push_scope_none;
static TracePopScopeFn trace_pop_scope = trace_pop_scope_none;
AudioTraceMessageFn audio_trace_message = trace_message_none;
static TraceBufferLabelFn trace_buffer_label = trace_buffer_label_none;

// 1 when audio_init took the message function from OpenAL. audio_quit resets the hook only then,
// so a function installed by someone else survives a quit.
static int trace_message_from_openal;

static void trace(const char *message) { audio_trace_message(message); }

// ---- The output device.

static void SDLCALL audio_callback(void *userdata, Uint8 *stream, int len)
{
    // Runs on SDL's audio thread. OpenAL counts frames while SDL counts bytes: a stream of 8192
    // bytes is 8192 / (4 * 2) = 1024 frames. The sink gets the byte length.
    ALCdevice *device = (ALCdevice *)userdata;
    const int frames = len / (int)(sizeof(float) * AUDIO_OUTPUT_CHANNELS);
    audio_render_samples(device, stream, frames);
    audio_mix_sink(device, stream, len);
}

// Stops SDL's audio thread, which renders from OpenAL's device under OpenAL's
// own locks: it must be gone before any source, context or device is.
static void close_sdl_output(void)
{
    // Zeroing the id makes a second call harmless: audio_quit calls this first and again through
    // close_output.
    if (audio_sdl_device) {
        SDL_CloseAudioDevice(audio_sdl_device);
        audio_sdl_device = 0;
    }
}

// Undoes open_output however far it got, since each step tests what exists. The order is fixed:
// the audio thread ends first, then the context goes, then the device it was created on.
static void close_output(void)
{
    close_sdl_output();
    if (audio_context) {
        // A context must not be current when it is destroyed.
        if (alcGetCurrentContext() == audio_context) alcMakeContextCurrent(NULL);
        alcDestroyContext(audio_context);
        audio_context = NULL;
    }
    if (audio_device) {
        alcCloseDevice(audio_device);
        audio_device = NULL;
    }
    if (SDL_WasInit(SDL_INIT_AUDIO)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// Why the output could not be opened, for the log.
static char output_failure[256];

static int output_failed(const char *why)
{
    SDL_strlcpy(output_failure, why && *why ? why : "no reason given", sizeof(output_failure));
    return 0;
}

// OpenAL renders float32 stereo at 48 kHz into SDL's buffer; SDL converts to
// whatever the hardware wants.
static int open_output(void)
{
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return output_failed(SDL_GetError());
    if (!alcIsExtensionPresent(NULL, "ALC_SOFT_loopback")) return output_failed("OpenAL has no loopback device");
    LPALCLOOPBACKOPENDEVICESOFT open_loopback =
        (LPALCLOOPBACKOPENDEVICESOFT)alcGetProcAddress(NULL, "alcLoopbackOpenDeviceSOFT");
    LPALCISRENDERFORMATSUPPORTEDSOFT format_supported =
        (LPALCISRENDERFORMATSUPPORTEDSOFT)alcGetProcAddress(NULL, "alcIsRenderFormatSupportedSOFT");
    audio_render_samples = (LPALCRENDERSAMPLESSOFT)alcGetProcAddress(NULL, "alcRenderSamplesSOFT");
    if (!open_loopback || !format_supported || !audio_render_samples)
        return output_failed("OpenAL has no loopback device");
    audio_device = open_loopback(NULL);
    if (!audio_device) return output_failed("OpenAL could not open its loopback device");
    if (!format_supported(audio_device, AUDIO_OUTPUT_RATE, ALC_STEREO_SOFT, ALC_FLOAT_SOFT))
        return output_failed("OpenAL cannot render float32 stereo at 48000 Hz");
    const ALCint attrs[] = {ALC_FORMAT_CHANNELS_SOFT,
                            ALC_STEREO_SOFT,
                            ALC_FORMAT_TYPE_SOFT,
                            ALC_FLOAT_SOFT,
                            ALC_FREQUENCY,
                            AUDIO_OUTPUT_RATE,
                            0};
    audio_context = alcCreateContext(audio_device, attrs);
    if (!audio_context) return output_failed("OpenAL could not create a context");

    SDL_AudioSpec want, have;
    SDL_zero(want);
    want.freq = AUDIO_OUTPUT_RATE;
    want.format = AUDIO_F32SYS;
    want.channels = AUDIO_OUTPUT_CHANNELS;
    want.samples = AUDIO_OUTPUT_FRAMES;
    want.callback = audio_callback;
    want.userdata = audio_device;
    audio_sdl_device = SDL_OpenAudioDevice(NULL, 0, &want, &have, 0);
    if (!audio_sdl_device) {
        const char *driver = SDL_GetCurrentAudioDriver();
        char why[sizeof(output_failure)];
        SDL_snprintf(why, sizeof(why), "driver '%s': %s", driver ? driver : "(none)", SDL_GetError());
        return output_failed(why);
    }
    return 1;
}

// The device SDL opened for "the default one", when the driver can tell.
static void log_output_opened(void)
{
    char *name = NULL;
    SDL_AudioSpec spec;
    if (SDL_GetDefaultAudioInfo(&name, &spec, 0) != 0) name = NULL;
    const char *driver = SDL_GetCurrentAudioDriver();
    log_info("Engine", "Opened audio device '%s' (SDL driver '%s')", name ? name : "default",
             driver ? driver : "(none)");
    SDL_free(name);
}

int audio_init(void)
{
    // Only the loopback device is used: OpenAL need not probe (and connect
    // to) the sound servers of its other backends.
    setenv("ALSOFT_DRIVERS", "null", 0);
    if (open_output()) {
        log_output_opened();
    } else {
        close_output();
        char first[sizeof(output_failure)];
        SDL_strlcpy(first, output_failure, sizeof(first));
        // A machine without a usable sound card still runs the game, silently.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        if (!open_output()) {
            close_output();
            log_error("Engine", "Couldn't open an audio device (%s), nor a silent one (%s)", first, output_failure);
            return 0;
        }
        log_warn("Engine", "Couldn't open an audio device (%s); the game runs silent.", first);
    }
    alcMakeContextCurrent(audio_context);

    audio_float32_supported = alIsExtensionPresent("AL_EXT_FLOAT32") ? 1 : 0;
    if (audio_float32_supported) {
        audio_format_mono_float32 = alGetEnumValue("AL_FORMAT_MONO_FLOAT32");
        audio_format_stereo_float32 = alGetEnumValue("AL_FORMAT_STEREO_FLOAT32");
    }

    if (alcIsExtensionPresent(audio_device, "ALC_EXT_trace_info")) {
        trace_device_label = (TraceDeviceLabelFn)alcGetProcAddress(audio_device, "alcTraceDeviceLabel");
        trace_context_label = (TraceContextLabelFn)alcGetProcAddress(audio_device, "alcTraceContextLabel");
    }
    if (alIsExtensionPresent("AL_EXT_trace_info")) {
        trace_push_scope = (TracePushScopeFn)alGetProcAddress("alTracePushScope");
        trace_pop_scope = (TracePopScopeFn)alGetProcAddress("alTracePopScope");
        if (audio_trace_message == trace_message_none) {
            audio_trace_message = (AudioTraceMessageFn)alGetProcAddress("alTraceMessage");
            trace_message_from_openal = audio_trace_message != NULL;
        }
        trace_buffer_label = (TraceBufferLabelFn)alGetProcAddress("alTraceBufferLabel");
    }
    if (!trace_device_label) trace_device_label = trace_device_label_none;
    if (!trace_context_label) trace_context_label = trace_context_label_none;
    if (!trace_push_scope) trace_push_scope = trace_push_scope_none;
    if (!trace_pop_scope) trace_pop_scope = trace_pop_scope_none;
    if (!audio_trace_message) audio_trace_message = trace_message_none;
    if (!trace_buffer_label) trace_buffer_label = trace_buffer_label_none;

    trace_device_label(audio_device, "Main output device");
    trace_context_label(audio_context, "Main output context");
    SDL_PauseAudioDevice(audio_sdl_device, 0);
    return 1;
}

// ---- Buffers and sources.

static ALenum float_format(uint32_t channels)
{
    // Any count other than 1 is treated as stereo; play_source has already refused procedural
    // requests with other than 1 or 2 channels.
    return channels == 1 ? audio_format_mono_float32 : audio_format_stereo_float32;
}

static ALenum cache_format(const AudioBufferCacheEntry *e)
{
    if (e->bits == 8) return e->channels == 1 ? AL_FORMAT_MONO8 : AL_FORMAT_STEREO8;
    if (e->bits == 16) return e->channels == 1 ? AL_FORMAT_MONO16 : AL_FORMAT_STEREO16;
    return float_format(e->channels);
}

// Decodes a file, uploads it and puts it at the head of the cache. A failed decode or allocation
// caches nothing, so the next request for that path tries again.
static AudioBufferCacheEntry *load_new_buffer(const char *path)
{
    trace("Load new audio file:");
    trace(path);
    AudioBufferCacheEntry *entry = (AudioBufferCacheEntry *)SDL_calloc(1, sizeof(*entry));
    char *copy = entry ? SDL_strdup(path) : NULL;
    if (!copy) {
        trace("Out of memory!");
        SDL_free(entry);
        return NULL;
    }
    entry->path = copy;
    AudioDecoded pcm;
    if (!audio_decode_file(path, audio_float32_supported != 0, &pcm)) {
        trace("Unsupported or corrupted audio file.");
        SDL_free(copy);
        SDL_free(entry);
        return NULL;
    }
    trace(pcm.decoder == AUDIO_DECODED_WAV   ? "Loaded a .wav file"
          : pcm.decoder == AUDIO_DECODED_OGG ? "Loaded an .ogg file"
                                             : "Loaded an .mp3 file");
    entry->size = pcm.size;
    entry->bits = pcm.bits;
    entry->channels = pcm.channels;
    entry->sample_rate = pcm.sample_rate;
    // Clears any earlier error, so the check after alGenBuffers reports on that call alone.
    alGetError();
    ALuint name = 0;
    alGenBuffers(1, &name);
    if (alGetError() != AL_NO_ERROR) name = 0;
    entry->buffer = name;
    if (!name) {
        trace("Failed to generate AL buffer!");
    } else {
        trace_buffer_label(name, path);
        alBufferData(name, cache_format(entry), pcm.pcm, (ALsizei)pcm.size, (ALsizei)pcm.sample_rate);
    }
    // alBufferData has copied the samples, so the decoded block is no longer needed.
    audio_free_decoded(&pcm);
    entry->next = audio_buffer_cache;
    audio_buffer_cache = entry;
    return entry;
}

static AudioBufferCacheEntry *cache_new_buffer(const char *path)
{
    trace_push_scope("cachenew_buffer");
    AudioBufferCacheEntry *entry = load_new_buffer(path);
    trace_pop_scope();
    return entry;
}

static AudioBufferCacheEntry *get_buffer(const char *path)
{
    if (!path) return NULL;
    // Paths are compared as plain text, so two spellings of one file are loaded twice. A cached
    // entry whose buffer name is 0 gives NULL without decoding the file again.
    for (AudioBufferCacheEntry *e = audio_buffer_cache; e; e = e->next) {
        if (strcmp(e->path, path) == 0) return e->buffer ? e : NULL;
    }
    return cache_new_buffer(path);
}

// OpenAL ignores a negative or NaN pitch and keeps the old one, and at pitch 0
// it holds the current sample, a constant level in the mix. Any pitch that is
// not a positive finite number holds the sound where it is, silent.
static float held_or_pitch(const AudioSource *s) { return isfinite(s->pitch) && s->pitch > 0.0f ? s->pitch : 0.0f; }

static void apply_gain(const AudioSource *s)
{
    // OpenAL ignores a negative or NaN gain and keeps the old one, which for a
    // new source is full volume; such a gain is silence instead.
    const float gain = isfinite(s->gain) && s->gain > 0.0f && held_or_pitch(s) > 0.0f ? s->gain : 0.0f;
    alSourcef(s->al_source, AL_GAIN, gain);
}

static void apply_placement(const AudioSource *s)
{
    alSource3f(s->al_source, AL_POSITION, s->x, 0.0f, s->y);
    // The gain depends on the pitch as well as on the gain field, so both are applied together: a
    // pitch that drops to 0 must also mute the source.
    apply_gain(s);
    alSourcef(s->al_source, AL_PITCH, held_or_pitch(s));
}

// Applies `playtime` under the seek rule. Seeking a sound that does not loop
// to its end stops it: OpenAL refuses an offset at the very end, which would
// leave the sound playing on from where it was. Returns 1 when stopped so.
static int seek_source(AudioSource *s)
{
    // With a duration of 2.0 and a playtime of 5.0, a looping sound restarts at 0.0, while a file
    // that does not loop gets playtime 2.0 and is stopped. A playtime of -1.0 becomes 0.0.
    float t = s->playtime;
    int at_end = 0;
    if (t < 0.0f) {
        t = 0.0f;
        s->playtime = t;
    } else if (t >= s->duration) {
        if (s->looping) {
            t = 0.0f;
        } else {
            t = s->duration;
            // Dynamic sources have duration 0.0, so any playtime from 0.0 up lands in this branch;
            // without this test a seek would end the stream.
            at_end = s->kind != AUDIO_SOURCE_DYNAMIC_PROCEDURAL;
        }
        s->playtime = t;
    }
    if (at_end) {
        // A source that never played stays AL_INITIAL when stopped, and would
        // start from the top when next played; it is started silent and
        // stopped at once so that it ends.
        ALint state = AL_STOPPED;
        alGetSourcei(s->al_source, AL_SOURCE_STATE, &state);
        if (state == AL_INITIAL) {
            alSourcef(s->al_source, AL_GAIN, 0.0f);
            alSourcePlay(s->al_source);
        }
        alSourceStop(s->al_source);
        // Puts back the gain that was set to 0 for the silent start.
        apply_gain(s);
    } else {
        alSourcef(s->al_source, AL_SEC_OFFSET, t);
    }
    // Marks the request as served, so seek_wanted stays false until playtime is changed again.
    s->applied_playtime = s->playtime;
    return at_end;
}

// The sync step hands applied_playtime to the script and reads it back as playtime, so a value the
// script leaves alone compares equal and causes no seek.
static int seek_wanted(const AudioSource *s)
{
    return !(s->playtime == s->applied_playtime); // NaN on either side counts as a change
}


// Asks the callback for one block and queues it in `buffer`, which must not be in a queue at that
// moment. Returns 1 when a block was handed over, 0 when the stream should end. An empty block
// still counts as a block; only NULL from the callback means the end.
int fill_procedural_buffer(AudioSource *source, uint32_t buffer)
{
    trace_push_scope("fill_procedural_buffer");
    int ok = 0;
    if (!audio_float32_supported) {
        trace("uhoh, no float32 support!");
    } else if (source->kind != AUDIO_SOURCE_DYNAMIC_PROCEDURAL) {
        trace("uhoh, not a procedural source!");
    } else {
        uint32_t count = 0;
        float *block = source->callback(source->userdata, &count);
        if (!block) {
            trace("Procedural callback returned NULL, we're done.");
        } else {
            // Only whole frames: OpenAL refuses a stereo block with a lone
            // trailing sample and would replay the buffer's old contents.
            const uint32_t ch = source->channels ? source->channels : 1;
            // In stereo, 7 values become 6.
            uint64_t values = count - count % ch;
            // OpenAL takes the byte count as a signed 32-bit number. For stereo the limit is
            // 536870911 / 2 * 2 = 536870910 values, or 2147483640 bytes, which still fits and ends
            // on a whole frame.
            const uint64_t max_values = (0x7FFFFFFFu / 4u) / ch * ch;
            if (values > max_values) values = max_values;
            alBufferData(buffer, float_format(source->channels), block, (ALsizei)(values * 4u),
                         (ALsizei)source->sample_rate);
            // The callback handed over ownership of the block, and OpenAL has its own copy by now.
            SDL_free(block);
            ALuint name = buffer;
            alSourceQueueBuffers(source->al_source, 1, &name);
            ok = 1;
        }
    }
    trace_pop_scope();
    return ok;
}

// The play list and the kept list share the links; a source is on one of them at a time.
static void push_source(AudioSource **head, AudioSource *s)
{
    s->prev = NULL;
    s->next = *head;
    if (*head) (*head)->prev = s;
    *head = s;
}

static void unlink_source(AudioSource *s)
{
    if (s->next) s->next->prev = s->prev;
    if (s->prev) {
        s->prev->next = s->next;
    } else if (audio_playlist == s) {
        audio_playlist = s->next;
    } else if (kept_sources == s) {
        kept_sources = s->next;
    }
    s->prev = s->next = NULL;
}

int audio_playlist_holds(const AudioSource *source)
{
    for (const AudioSource *p = audio_playlist; p; p = p->next)
        if (p == source) return 1;
    return 0;
}

void audio_playlist_keep(AudioSource *source)
{
    if (!source) return;
    unlink_source(source);
    push_source(&kept_sources, source);
}

void audio_playlist_end_walk(void)
{
    while (audio_playlist)
        audio_stop_source(audio_playlist);
    audio_playlist = kept_sources;
    kept_sources = NULL;
}

static AudioSource *play_source(const AudioSource *request)
{
    switch (request->kind) {
    case AUDIO_SOURCE_FILE: trace("audio from a file"); break;
    case AUDIO_SOURCE_STATIC_PROCEDURAL: trace("static procedural audio"); break;
    case AUDIO_SOURCE_DYNAMIC_PROCEDURAL: trace("dynamic procedural audio"); break;
    default: trace("unkown audio source input type?!"); return NULL;
    }
    AudioBufferCacheEntry *entry = NULL;
    if (request->kind == AUDIO_SOURCE_FILE) {
        entry = get_buffer(request->path);
        if (!entry) {
            trace("get_buffer failed!");
            return NULL;
        }
    } else if (!audio_float32_supported || !request->samples || (request->channels != 1 && request->channels != 2) ||
               request->sample_rate == 0 || request->sample_rate > 0x7FFFFFFFu) {
        trace("bogus params supplied");
        return NULL;
    }

    AudioSource *s = (AudioSource *)SDL_malloc(sizeof(AudioSource));
    if (!s) {
        trace("Out of memory!");
        return NULL;
    }
    memcpy(s, request, sizeof(*s));
    alGetError();
    ALuint name = 0;
    alGenSources(1, &name);
    if (alGetError() != AL_NO_ERROR || !name) {
        // OpenAL has a fixed number of voices; without one there is no source.
        trace("Failed to generate AL source!");
        SDL_free(s);
        return NULL;
    }
    s->al_source = name;
    s->finished = 0;

    if (s->kind == AUDIO_SOURCE_FILE) {
        s->path = entry->path;
        entry->refcount++;
        s->cache_entry = entry;
        alSourcei(s->al_source, AL_BUFFER, (ALint)entry->buffer);
        alSourcei(s->al_source, AL_LOOPING, s->looping ? AL_TRUE : AL_FALSE);
        s->channels = entry->channels;
        s->sample_rate = entry->sample_rate;
        const uint32_t frames = entry->size / ((entry->bits / 8) * entry->channels);
        s->duration = (float)frames / (float)entry->sample_rate;
    } else if (s->kind == AUDIO_SOURCE_STATIC_PROCEDURAL) {
        const uint32_t count = request->sample_count;
        ALuint buf = 0;
        alGenBuffers(1, &buf);
        const uint32_t whole = count - count % s->channels;
        alBufferData(buf, float_format(s->channels), request->samples, (ALsizei)((uint64_t)whole * 4u),
                     (ALsizei)s->sample_rate);
        s->samples = NULL; // the caller's block may be freed once this returns
        s->sample_count = count;
        s->buffer = buf;
        s->duration = (float)(count / s->channels) / (float)s->sample_rate;
        alSourcei(s->al_source, AL_BUFFER, (ALint)buf);
        alSourcei(s->al_source, AL_LOOPING, s->looping ? AL_TRUE : AL_FALSE);
    } else {
        alGenBuffers(2, s->stream_buffers);
        s->draining = 0;
        s->duration = 0.0f;
        if (!fill_procedural_buffer(s, s->stream_buffers[0])) {
            trace("Failed to fill first procedural buffer!");
            s->paused = 1;
            s->finished = 1;
        } else if (!fill_procedural_buffer(s, s->stream_buffers[1])) {
            trace("Failed to fill second procedural buffer!");
            s->draining = 1;
        }
    }

    apply_placement(s);
    int stopped = 0;
    if (seek_wanted(s)) stopped = seek_source(s);
    if (!s->paused && !stopped) alSourcePlay(s->al_source);

    push_source(&audio_playlist, s);
    return s;
}

// Wraps play_source so that the trace scope is closed on each of its early returns.
AudioSource *audio_play_source(const AudioSource *request)
{
    if (!request) return NULL;
    trace_push_scope("audio_play_source");
    AudioSource *s = play_source(request);
    trace_pop_scope();
    return s;
}

void audio_update_source(AudioSource *s)
{
    if (!s) return;
    trace_push_scope("audio_update_source");
    const ALuint src = s->al_source;
    // Dynamic sources are left out because OpenAL does not report buffers of a looping source as
    // processed, which would halt the refills.
    if (s->kind == AUDIO_SOURCE_FILE || s->kind == AUDIO_SOURCE_STATIC_PROCEDURAL)
        alSourcei(src, AL_LOOPING, s->looping ? AL_TRUE : AL_FALSE);
    // The seek comes before the state is read, because seeking to the end stops the source and
    // that has to be seen below.
    if (seek_wanted(s)) seek_source(s);
    apply_placement(s);
    ALint state = AL_STOPPED;
    alGetSourcei(src, AL_SOURCE_STATE, &state);
    // A paused stream is not refilled. A source that has not started yet stays as it is, and one
    // that has stopped is finished even while paused.
    if (s->paused) {
        if (state == AL_PLAYING) {
            alSourcePause(src);
        } else if (state == AL_STOPPED) {
            trace("Marking source as finished.");
            s->finished = 1;
        }
    } else {
        if (s->kind == AUDIO_SOURCE_DYNAMIC_PROCEDURAL && !s->draining) {
            ALint processed = 0;
            alGetSourcei(src, AL_BUFFERS_PROCESSED, &processed);
            // Once the callable has said stop it is not asked again: the buffers left are played out.
            for (ALint i = 0; i < processed && !s->draining; i++) {
                ALuint buf = 0;
                // Takes the oldest played buffer off the queue, so that its name can be filled and
                // queued again behind the other one.
                alSourceUnqueueBuffers(src, 1, &buf);
                if (!fill_procedural_buffer(s, buf)) {
                    trace("Procedural buffer says stop. Marking source as draining so we don't queue more.");
                    s->draining = 1;
                } else if (state == AL_STOPPED) {
                    trace("Streaming source appears to have suffered buffer queue starvation.");
                    // Only the local copy of the state changes, to reach the play call below. If
                    // both buffers ran out between updates, OpenAL stopped the source; the first
                    // refill sets this and playback resumes with the new blocks. If the callback
                    // gives nothing, the state stays stopped and the source finishes.
                    state = AL_PAUSED;
                }
            }
        }
        // A source that is already playing is left alone, because alSourcePlay would restart it
        // from the beginning.
        if (state == AL_INITIAL || state == AL_PAUSED) {
            alSourcePlay(src);
        } else if (state == AL_STOPPED) {
            trace("Marking source as finished.");
            s->finished = 1;
        }
    }
    // Both fields take the offset that was read, so a difference at the next update means that
    // someone asked for a seek.
    ALfloat offset = 0.0f;
    alGetSourcef(src, AL_SEC_OFFSET, &offset);
    s->applied_playtime = offset;
    s->playtime = offset;
    trace_pop_scope();
}

static AudioStopHook stop_hook;

void audio_set_stop_hook(AudioStopHook hook) { stop_hook = hook; }

void audio_stop_source(AudioSource *s)
{
    if (!s) return;
    trace_push_scope("audio_stop_source");
    if (stop_hook) stop_hook(s);
    unlink_source(s);
    alSourceStop(s->al_source);
    alSourcei(s->al_source, AL_BUFFER, 0);
    alDeleteSources(1, &s->al_source);
    if (s->kind == AUDIO_SOURCE_DYNAMIC_PROCEDURAL) {
        alDeleteBuffers(2, s->stream_buffers);
    } else if (s->kind == AUDIO_SOURCE_STATIC_PROCEDURAL) {
        if (s->buffer) alDeleteBuffers(1, &s->buffer);
    } else if (s->cache_entry && s->cache_entry->refcount > 0) {
        s->cache_entry->refcount--;
    }
    SDL_free(s);
    trace_pop_scope();
}

void audio_quit(void)
{
    close_sdl_output();
    trace_push_scope("audio_quit");
    if (audio_context) {
        alListenerf(AL_GAIN, 0.0f);
        audio_playlist_end_walk();
        while (audio_playlist)
            audio_stop_source(audio_playlist);
    }
    AudioBufferCacheEntry *e = audio_buffer_cache;
    while (e) {
        AudioBufferCacheEntry *next = e->next;
        if (e->buffer && audio_context) alDeleteBuffers(1, &e->buffer);
        SDL_free(e->path);
        SDL_free(e);
        e = next;
    }
    audio_buffer_cache = NULL;
    trace_pop_scope();
    close_output();
    audio_float32_supported = 0;
    audio_format_mono_float32 = 0;
    audio_format_stereo_float32 = 0;
    trace_device_label = trace_device_label_none;
    trace_context_label = trace_context_label_none;
    trace_push_scope = trace_push_scope_none;
    trace_pop_scope = trace_pop_scope_none;
    trace_buffer_label = trace_buffer_label_none;
    if (trace_message_from_openal) audio_trace_message = trace_message_none;
    trace_message_from_openal = 0;
    stop_hook = NULL;
}
