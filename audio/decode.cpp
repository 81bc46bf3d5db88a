// Sound files decoded whole into PCM for one OpenAL buffer: WAV through SDL,
// Ogg Vorbis through libvorbisfile, MP3 through libmpg123, tried in that
// order on the file's bytes, read once.
#include "audio/audio_decode.h"

#include <math.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include <SDL.h>
#include <mpg123.h>
#include <vorbis/vorbisfile.h>

#include "core/fileutil.h"

// OpenAL takes the byte count as a signed 32-bit size.
static const uint64_t AUDIO_MAX_PCM_BYTES = 0x7FFFFFFFu;

static int rate_ok(uint64_t rate) { return rate > 0 && rate <= 0x7FFFFFFFu; }

// A NaN or infinity in a float buffer would poison the mixer's filters and
// the limiter for every later block, so such samples become silence.
static void scrub_floats(float *f, uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        if (!isfinite(f[i])) f[i] = 0.0f;
}

// SDL's WAV loader allocates as much as a chunk's header declares before it
// reads the chunk. A chunk that claims more than the file has left is cut
// to what is there (the loader reads no more than that anyway), so that a
// 200-byte file cannot ask for 4 GB. NULL when nothing needs cutting.
static unsigned char *wav_chunks_cut_to_file(const unsigned char *data, uint64_t len)
{
    // SDL also takes a file that starts at "WAVE", without the RIFF header.
    uint64_t first = 0;
    if (len >= 12 && memcmp(data, "RIFF", 4) == 0 && memcmp(data + 8, "WAVE", 4) == 0)
        first = 12;
    else if (len >= 4 && memcmp(data, "WAVE", 4) == 0)
        first = 4;
    else
        return NULL;
    for (uint64_t pos = first; pos + 8 <= len;) {
        const unsigned char *p = data + pos + 4;
        const uint64_t declared = (uint64_t)p[0] | (uint64_t)p[1] << 8 | (uint64_t)p[2] << 16 | (uint64_t)p[3] << 24;
        const uint64_t left = len - pos - 8;
        if (declared > left) {
            unsigned char *copy = (unsigned char *)SDL_malloc((size_t)len);
            if (!copy) return NULL;
            memcpy(copy, data, (size_t)len);
            for (int k = 0; k < 4; k++)
                copy[pos + 4 + (uint64_t)k] = (unsigned char)(left >> (8 * k));
            return copy;
        }
        pos += 8 + declared + (declared & 1);
    }
    return NULL;
}

static int decode_wav(const unsigned char *data, uint64_t len, int float32_ok, AudioDecoded *out)
{
    if (len > 0x7FFFFFFFu) return 0; // more than OpenAL could take in one buffer
    unsigned char *cut = wav_chunks_cut_to_file(data, len);
    SDL_RWops *rw = SDL_RWFromConstMem(cut ? cut : data, (int)len);
    SDL_AudioSpec spec;
    Uint8 *buf = NULL;
    Uint32 size = 0;
    const int loaded = rw && SDL_LoadWAV_RW(rw, 1, &spec, &buf, &size) != NULL;
    SDL_free(cut);
    if (!loaded) return 0;
    uint32_t bits = 0;
    if (spec.format == AUDIO_U8)
        bits = 8;
    else if (spec.format == AUDIO_S16LSB)
        bits = 16;
    else if (spec.format == AUDIO_F32LSB && float32_ok)
        bits = 32;
    if (!bits || (spec.channels != 1 && spec.channels != 2) || !rate_ok((uint64_t)spec.freq) ||
        (uint64_t)size > AUDIO_MAX_PCM_BYTES) {
        SDL_FreeWAV(buf);
        return 0;
    }
    const uint32_t frame = bits / 8 * spec.channels;
    size -= size % frame; // OpenAL refuses a trailing partial frame
    if (bits == 32) scrub_floats((float *)buf, size / 4);
    out->decoder = AUDIO_DECODED_WAV;
    out->pcm = buf;
    out->size = size;
    out->bits = bits;
    out->channels = spec.channels;
    out->sample_rate = (uint32_t)spec.freq;
    return 1;
}

struct MemoryReader {
    const unsigned char *data;
    int64_t size;
    int64_t pos;
};

static mpg123_ssize_t mem_read(void *handle, void *buf, size_t count)
{
    MemoryReader *m = (MemoryReader *)handle;
    const int64_t left = m->size - m->pos;
    const size_t n = (uint64_t)left < count ? (size_t)left : count;
    memcpy(buf, m->data + m->pos, n);
    m->pos += (int64_t)n;
    return (mpg123_ssize_t)n;
}

static off_t mem_seek(void *handle, off_t offset, int whence)
{
    MemoryReader *m = (MemoryReader *)handle;
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : -1;
    if (base < 0) return -1;
    const int64_t to = base + (int64_t)offset;
    if (to < 0 || to > m->size) return -1;
    m->pos = to;
    return (off_t)to;
}

// The file's bytes, handed to vorbisfile as a stream it reads straight
// through. Given a seek, vorbisfile would first bisect the file for the
// lengths of its chained streams, which the decode does not need, and on
// some damaged files it leaks there.
static size_t ogg_read(void *ptr, size_t size, size_t nmemb, void *handle)
{
    MemoryReader *m = (MemoryReader *)handle;
    if (size == 0) return 0;
    const uint64_t left = (uint64_t)(m->size - m->pos);
    const uint64_t want = (uint64_t)nmemb <= left / size ? (uint64_t)nmemb : left / size;
    memcpy(ptr, m->data + m->pos, (size_t)(want * size));
    m->pos += (int64_t)(want * size);
    return (size_t)want;
}

// At least 64 KiB of room after the `used` bytes of a decoded buffer: it doubles from 1 MiB,
// and never past what OpenAL can take. 0 when it may not or cannot grow.
static int pcm_make_room(unsigned char **pcm, uint64_t *cap, uint64_t used)
{
    if (*cap - used >= 65536) return 1;
    const uint64_t want = *cap ? *cap * 2 : 1u << 20;
    if (want > AUDIO_MAX_PCM_BYTES + 65536) return 0;
    unsigned char *grown = (unsigned char *)SDL_realloc(*pcm, (size_t)want);
    if (!grown) return 0;
    *pcm = grown;
    *cap = want;
    return 1;
}

// Decoded to signed 16-bit in the machine's byte order, as OpenAL takes it.
// The buffer grows with what is actually decoded, never with the length
// the file claims, and stops at what OpenAL can take.
static int decode_ogg(const unsigned char *data, uint64_t len, AudioDecoded *out)
{
    MemoryReader mem = {data, (int64_t)len, 0};
    const ov_callbacks io = {ogg_read, NULL, NULL, NULL};
    OggVorbis_File vf;
    if (ov_open_callbacks(&mem, &vf, NULL, 0, io) != 0) return 0;
    const vorbis_info *info = ov_info(&vf, -1);
    const int channels = info ? info->channels : 0;
    const long rate = info ? info->rate : 0;
    unsigned char *pcm = NULL;
    uint64_t used = 0, cap = 0;
    int ok = 0;
    if ((channels != 1 && channels != 2) || !rate_ok((uint64_t)(int64_t)rate)) goto done;
    for (;;) {
        if (!pcm_make_room(&pcm, &cap, used)) goto done;
        int link = 0; // always 0 for a stream read straight through
        const int room = cap - used < 0x40000000u ? (int)(cap - used) : 0x40000000;
        const long got = ov_read(&vf, (char *)pcm + used, room, SDL_BYTEORDER == SDL_BIG_ENDIAN, 2, 1, &link);
        if (got == 0) break;
        // A lost page leaves a gap in the sound and decoding goes on, as in
        // other players; any other error refuses the file.
        if (got == OV_HOLE) continue;
        if (got < 0) goto done;
        // One buffer holds one format: a chained stream that changes it is refused.
        const vorbis_info *now = ov_info(&vf, -1);
        if (!now || now->channels != channels || now->rate != rate) goto done;
        used += (uint64_t)got;
        if (used > AUDIO_MAX_PCM_BYTES) goto done;
    }
    used -= used % ((uint64_t)channels * 2u);
    ok = used > 0;
done:
    ov_clear(&vf);
    if (!ok) {
        SDL_free(pcm);
        return 0;
    }
    out->decoder = AUDIO_DECODED_OGG;
    out->pcm = pcm;
    out->size = (uint32_t)used;
    out->bits = 16;
    out->channels = (uint32_t)channels;
    out->sample_rate = (uint32_t)rate;
    return 1;
}

// Gapless decoding is on: the encoder's leading delay and trailing padding,
// as the LAME/Xing header records them, are cut, so a sound made from N
// frames decodes to N frames and loops without a click.
static int decode_mp3(const unsigned char *data, uint64_t len, AudioDecoded *out)
{
    static int mpg123_ready = 0;
    if (!mpg123_ready) {
        if (mpg123_init() != MPG123_OK) return 0;
        mpg123_ready = 1;
    }
    int err = MPG123_OK;
    mpg123_handle *mh = mpg123_new(NULL, &err);
    if (!mh) return 0;
    MemoryReader mem = {data, (int64_t)len, 0};
    unsigned char *pcm = NULL;
    uint64_t used = 0, cap = 0;
    long rate = 0;
    int channels = 0, encoding = 0, ok = 0;
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0.0);
    // Junk is not skipped in search of a frame: other formats' bytes must not
    // pass for MP3.
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_NO_RESYNC, 0.0);
    mpg123_format_none(mh);
    const long *rates = NULL;
    size_t rate_count = 0;
    mpg123_rates(&rates, &rate_count);
    for (size_t i = 0; i < rate_count; i++)
        mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    if (mpg123_replace_reader_handle(mh, mem_read, mem_seek, NULL) != MPG123_OK ||
        mpg123_open_handle(mh, &mem) != MPG123_OK)
        goto done;
    for (;;) {
        if (!pcm_make_room(&pcm, &cap, used)) goto done;
        size_t got = 0;
        err = mpg123_read(mh, pcm + used, (size_t)(cap - used), &got);
        if (err == MPG123_NEW_FORMAT) {
            long r = 0;
            int c = 0, e = 0;
            mpg123_getformat(mh, &r, &c, &e);
            // One buffer holds one format: a stream that changes it midway is refused.
            if (rate && (r != rate || c != channels || e != encoding)) goto done;
            rate = r;
            channels = c;
            encoding = e;
        }
        used += got;
        if (used > AUDIO_MAX_PCM_BYTES) goto done;
        if (err == MPG123_DONE) break;
        if (err != MPG123_OK && err != MPG123_NEW_FORMAT) goto done;
    }
    if (encoding == MPG123_ENC_FLOAT_32 && (channels == 1 || channels == 2) && rate_ok((uint64_t)rate)) {
        used -= used % (uint64_t)(channels * 4);
        if (used > 0) ok = 1;
    }
done:
    mpg123_close(mh);
    mpg123_delete(mh);
    if (!ok) {
        SDL_free(pcm);
        return 0;
    }
    scrub_floats((float *)pcm, used / 4);
    out->decoder = AUDIO_DECODED_MP3;
    out->pcm = pcm;
    out->size = (uint32_t)used;
    out->bits = 32;
    out->channels = (uint32_t)channels;
    out->sample_rate = (uint32_t)rate;
    return 1;
}

int audio_decode_file(const char *path, int float32_ok, AudioDecoded *out)
{
    memset(out, 0, sizeof(*out));
    if (!path) return 0;
    uint64_t len = 0;
    unsigned char *file = (unsigned char *)loadfile(path, &len);
    if (!file) return 0;
    const int ok = decode_wav(file, len, float32_ok, out) || decode_ogg(file, len, out) ||
                   (float32_ok && decode_mp3(file, len, out));
    SDL_free(file);
    return ok;
}

void audio_free_decoded(AudioDecoded *decoded)
{
    if (!decoded || !decoded->pcm) return;
    if (decoded->decoder == AUDIO_DECODED_WAV)
        SDL_FreeWAV((Uint8 *)decoded->pcm);
    else
        SDL_free(decoded->pcm);
    decoded->pcm = NULL;
}
