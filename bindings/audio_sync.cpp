// The game's audio Hash, brought in line with the playing sources once per
// tick: new entries start sources, started ones push their fields and get
// their play position back, finished and unusable ones leave the Hash, and
// sources whose entries are gone are stopped.
#include "bindings/audio_sync.h"

#include <math.h>
#include <string.h>

#include <SDL.h>
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/data.h>
#include <mruby/hash.h>
#include <mruby/string.h>

#include "bindings/ffi.h"
#include "core/game_state.h"
#include "core/ruby_call.h"

struct AudioKeys {
    mrb_state *mrb;
    mrb_value input, x, y, z, gain, pitch, looping, paused, playtime, cptr, length;
    mrb_sym call, audio;
};

static AudioKeys keys;

static const AudioKeys &audio_keys(mrb_state *mrb)
{
    // Interned on every use: finding an existing symbol allocates nothing,
    // and a test's fresh interpreter never sees another's ids.
    {
        keys.mrb = mrb;
        keys.input = mrb_symbol_value(mrb_intern_lit(mrb, "input"));
        keys.x = mrb_symbol_value(mrb_intern_lit(mrb, "x"));
        keys.y = mrb_symbol_value(mrb_intern_lit(mrb, "y"));
        keys.z = mrb_symbol_value(mrb_intern_lit(mrb, "z"));
        keys.gain = mrb_symbol_value(mrb_intern_lit(mrb, "gain"));
        keys.pitch = mrb_symbol_value(mrb_intern_lit(mrb, "pitch"));
        keys.looping = mrb_symbol_value(mrb_intern_lit(mrb, "looping"));
        keys.paused = mrb_symbol_value(mrb_intern_lit(mrb, "paused"));
        keys.playtime = mrb_symbol_value(mrb_intern_lit(mrb, "playtime"));
        keys.cptr = mrb_symbol_value(mrb_intern_lit(mrb, "cptr"));
        keys.length = mrb_symbol_value(mrb_intern_lit(mrb, "length"));
        keys.call = mrb_intern_lit(mrb, "call");
        keys.audio = mrb_intern_lit(mrb, "audio");
    }
    return keys;
}

// Reads never run a Hash's default block: a lookup cannot call into the game.
static mrb_value field(mrb_state *mrb, mrb_value hash, mrb_value key)
{
    return mrb_hash_p(hash) ? mrb_hash_fetch(mrb, hash, key, mrb_nil_value()) : mrb_nil_value();
}

static int number(mrb_value v, double *out)
{
    if (mrb_float_p(v)) {
        *out = mrb_float(v);
        return 1;
    }
    if (mrb_integer_p(v)) {
        *out = (double)mrb_integer(v);
        return 1;
    }
    return 0;
}

static float number_or(mrb_value v, float other)
{
    double d;
    return number(v, &d) ? (float)d : other;
}

// A sample the mixer could not use (NaN, infinite, or too large for a float)
// would spoil every later block of the mix; it plays as silence.
static float sample_value(mrb_value v)
{
    double d;
    if (!number(v, &d)) return 0.0f;
    const float f = (float)d;
    return isfinite(f) ? f : 0.0f;
}

// Channels and rates are Integers; anything else, or a value out of range,
// reads 0 and the source does not start.
static uint32_t count_value(mrb_value v)
{
    if (!mrb_integer_p(v)) return 0;
    const mrb_int i = mrb_integer(v);
    return i > 0 && i <= 0x7FFFFFFF ? (uint32_t)i : 0;
}

void audio_source_sync(mrb_state *mrb, mrb_value entry, AudioSource *source)
{
    const AudioKeys &k = audio_keys(mrb);
    source->x = number_or(field(mrb, entry, k.x), 0.0f);
    source->y = number_or(field(mrb, entry, k.y), 0.0f);
    source->z = number_or(field(mrb, entry, k.z), 0.0f);
    source->playtime = number_or(field(mrb, entry, k.playtime), 0.0f);
    mrb_value gain = field(mrb, entry, k.gain);
    source->gain = mrb_nil_p(gain) ? 1.0f : number_or(gain, 0.0f);
    mrb_value pitch = field(mrb, entry, k.pitch);
    source->pitch = mrb_nil_p(pitch) ? 1.0f : number_or(pitch, 0.0f);
    source->looping = mrb_test(field(mrb, entry, k.looping)) ? 1 : 0;
    source->paused = mrb_test(field(mrb, entry, k.paused)) ? 1 : 0;
    if (source->kind == AUDIO_SOURCE_DYNAMIC_PROCEDURAL) {
        mrb_value in = field(mrb, entry, k.input);
        source->callable = mrb_array_p(in) && RARRAY_LEN(in) >= 3 ? RARRAY_PTR(in)[2] : mrb_nil_value();
        // Kept alive through this step even if the game drops it from the entry.
        mrb_gc_protect(mrb, source->callable);
    }
}

// ---- Calls into the game are checked: a raise is printed and cleared.

float *audio_procedural_input(void *userdata, uint32_t *count)
{
    mrb_state *mrb = game_state.mrb;
    if (!mrb || !userdata) return NULL;
    const AudioKeys &k = audio_keys(mrb);
    mrb_value callable = *(mrb_value *)userdata;
    if (!mrb_respond_to(mrb, callable, k.call)) return NULL;
    const int ai = mrb_gc_arena_save(mrb);
    // This runs under the source's own start or refill: a raise must not unwind past them.
    const RubyResult called = ruby_call(mrb, callable, k.call, 0, NULL);
    const mrb_value result = called.value;
    float *block = NULL;
    // OpenAL's byte counts are signed 32-bit.
    if (!called.raised && mrb_array_p(result) && (uint64_t)RARRAY_LEN(result) <= 0x7FFFFFFFu / 4u) {
        const mrb_int n = RARRAY_LEN(result);
        block = (float *)SDL_malloc(n > 0 ? (size_t)n * sizeof(float) : sizeof(float));
        if (block) {
            const mrb_value *v = RARRAY_PTR(result);
            for (mrb_int i = 0; i < n; i++)
                block[i] = sample_value(v[i]);
            *count = (uint32_t)n;
        }
    }
    mrb_gc_arena_restore(mrb, ai);
    return block;
}

// ---- Each source made here carries the FFI::CPtr that names it.

static mrb_state *handle_mrb;

// The CPtr is cleared when its source goes, so an entry put back later never
// names whatever record happens to reuse the address.
void audio_release_handle(AudioSource *source)
{
    if (!source || !mrb_data_p(source->handle) || !handle_mrb) return;
    if (ffi_cptr_get(handle_mrb, source->handle, &ffi_cptr_audio_source_type) == source)
        DATA_PTR(source->handle) = NULL;
    mrb_gc_unregister(handle_mrb, source->handle);
    source->handle = mrb_nil_value();
}

// ---- The walk.

static AudioSource *start_source(mrb_state *mrb, mrb_value entry)
{
    const AudioKeys &k = audio_keys(mrb);
    if (!ffi_cptr_class) return NULL;
    AudioSource req;
    memset(&req, 0, sizeof(req));
    req.callable = mrb_nil_value();
    req.handle = mrb_nil_value();
    mrb_value in = field(mrb, entry, k.input);
    char *path = NULL;
    float *samples = NULL;
    if (mrb_string_p(in)) {
        const mrb_int len = RSTRING_LEN(in);
        if (memchr(RSTRING_PTR(in), '\0', (size_t)len)) return NULL;
        path = (char *)SDL_malloc((size_t)len + 1);
        if (!path) return NULL;
        memcpy(path, RSTRING_PTR(in), (size_t)len);
        path[len] = '\0';
        req.kind = AUDIO_SOURCE_FILE;
        req.path = path;
    } else if (mrb_array_p(in)) {
        if (RARRAY_LEN(in) < 3) return NULL;
        req.channels = count_value(RARRAY_PTR(in)[0]);
        req.sample_rate = count_value(RARRAY_PTR(in)[1]);
        mrb_value s = RARRAY_PTR(in)[2];
        if (mrb_array_p(s)) {
            const mrb_int n = RARRAY_LEN(s);
            if ((uint64_t)n > 0x7FFFFFFFu / 4u) return NULL;
            samples = (float *)SDL_malloc(n > 0 ? (size_t)n * sizeof(float) : sizeof(float));
            if (!samples) return NULL;
            for (mrb_int i = 0; i < n; i++)
                samples[i] = sample_value(RARRAY_PTR(s)[i]);
            req.kind = AUDIO_SOURCE_STATIC_PROCEDURAL;
            req.samples = samples;
            req.sample_count = (uint32_t)n;
        } else if (mrb_respond_to(mrb, s, k.call)) {
            req.kind = AUDIO_SOURCE_DYNAMIC_PROCEDURAL;
            req.callback = audio_procedural_input;
            req.userdata = &req.callable;
        } else {
            return NULL;
        }
    } else {
        return NULL;
    }
    audio_source_sync(mrb, entry, &req);
    AudioSource *source = audio_play_source(&req);
    SDL_free(samples);
    SDL_free(path);
    if (!source) return NULL;
    if (source->kind == AUDIO_SOURCE_DYNAMIC_PROCEDURAL) source->userdata = &source->callable;
    // From here on the source is on the play list: if anything below raises,
    // the end of the walk stops it.
    mrb_value cptr = ffi_cptr_new(mrb, &ffi_cptr_audio_source_type, source);
    handle_mrb = mrb;
    audio_set_stop_hook(audio_release_handle);
    mrb_gc_register(mrb, cptr);
    source->handle = cptr;
    mrb_hash_set(mrb, entry, k.cptr, cptr);
    mrb_hash_set(mrb, entry, k.length, mrb_float_value(mrb, source->duration));
    return source;
}

struct EntryStep {
    mrb_value audio;
    mrb_value key;
};

static mrb_value sync_entry(mrb_state *mrb, void *ud)
{
    EntryStep *st = (EntryStep *)ud;
    const AudioKeys &k = audio_keys(mrb);
    mrb_value entry = mrb_hash_fetch(mrb, st->audio, st->key, mrb_nil_value());
    if (!mrb_hash_p(entry)) {
        mrb_hash_delete_key(mrb, st->audio, st->key);
        return mrb_nil_value();
    }
    mrb_gc_protect(mrb, entry);
    mrb_value c = mrb_hash_fetch(mrb, entry, k.cptr, mrb_nil_value());
    AudioSource *s = NULL;
    if (mrb_nil_p(c)) {
        s = start_source(mrb, entry);
    } else {
        // Only compared, never followed, until it is found on the play list as a source this
        // step made, whose own handle this is.
        AudioSource *named = (AudioSource *)ffi_cptr_get(mrb, c, &ffi_cptr_audio_source_type);
        if (named && audio_playlist_holds(named) && mrb_obj_eq(mrb, named->handle, c)) {
            s = named;
            audio_source_sync(mrb, entry, s);
            audio_update_source(s);
        }
    }
    if (!s) {
        mrb_hash_delete_key(mrb, st->audio, st->key);
        return mrb_nil_value();
    }
    mrb_hash_set(mrb, entry, k.playtime, mrb_float_value(mrb, s->applied_playtime));
    if (s->finished) {
        mrb_hash_delete_key(mrb, entry, k.cptr);
        mrb_hash_delete_key(mrb, st->audio, st->key);
        return mrb_nil_value();
    }
    audio_playlist_keep(s);
    return mrb_nil_value();
}

static mrb_value delete_body(mrb_state *mrb, void *ud)
{
    EntryStep *st = (EntryStep *)ud;
    mrb_hash_delete_key(mrb, st->audio, st->key);
    return mrb_nil_value();
}

void audio_sync_sources(void)
{
    mrb_state *mrb = game_state.mrb;
    if (mrb) {
        const AudioKeys &k = audio_keys(mrb);
        const int ai = mrb_gc_arena_save(mrb);
        mrb_value audio = mrb_nil_value();
        // Until the runtime answers `audio` there is simply nothing to play.
        if (mrb_respond_to(mrb, game_state.runtime, k.audio)) {
            audio = ruby_call(mrb, game_state.runtime, k.audio, 0, NULL).value;
        }
        if (!mrb_hash_p(audio)) {
            // No Hash this tick (the runtime puts one back): nothing changes.
            mrb_gc_arena_restore(mrb, ai);
            return;
        }
        {
            mrb_gc_protect(mrb, audio);
            // The walk deletes and writes entries, so it goes over a copy of the keys.
            mrb_value snapshot = mrb_hash_keys(mrb, audio);
            mrb_gc_protect(mrb, snapshot);
            for (mrb_int i = 0; i < RARRAY_LEN(snapshot); i++) {
                const int entry_ai = mrb_gc_arena_save(mrb);
                EntryStep st = {audio, RARRAY_PTR(snapshot)[i]};
                const RubyResult r = ruby_run(mrb, sync_entry, &st);
                if (r.raised) {
                    // An entry the walk cannot handle (a frozen Hash, a key
                    // whose `hash` raises) is reported and dropped; when even
                    // that raises, it stays.
                    ruby_protect(mrb, delete_body, &st);
                }
                mrb_gc_arena_restore(mrb, entry_ai);
            }
        }
        mrb_gc_arena_restore(mrb, ai);
    }
    // What is left on the play list was not claimed by any entry this tick.
    audio_playlist_end_walk();
}
