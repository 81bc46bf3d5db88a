// The sound-file decoders on crafted files, through the engine's own path:
// WAV, then Ogg Vorbis, then MP3, read through PhysicsFS. A decoded sound
// must be whole frames of a format OpenAL takes, as long as it says, and
// its float samples finite. (An empty WAV is a sound of no length.)
//
// An input that is an Ogg stream is decoded a second time with its page
// checksums made right: libogg drops a page whose checksum is wrong, so
// without this almost every change would stop there and never reach the
// Vorbis decoder.
#include <math.h>

#include <SDL.h>

#include <vector>

#include "audio/audio_decode.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    log_init();
    fuzz_mount_scratch_dir((*argv)[0]);
    return 0;
}

static void check(const AudioDecoded &d)
{
    const uint32_t frame = d.bits / 8 * d.channels;
    const bool format_ok = d.bits == 8 || d.bits == 16 || d.bits == 32;
    if (!format_ok || (d.channels != 1 && d.channels != 2) || d.sample_rate == 0 || d.sample_rate > 0x7FFFFFFFu ||
        (d.size == 0 && d.decoder != AUDIO_DECODED_WAV) || (d.size > 0 && !d.pcm) || d.size > 0x7FFFFFFFu ||
        d.size % frame != 0) {
        fprintf(stderr, "audio: decoder %u gave %u bytes of %u-bit, %u channels at %u Hz\n", d.decoder, d.size, d.bits,
                d.channels, d.sample_rate);
        abort();
    }
    if (d.size == 0) return;
    // Reading the last byte lets AddressSanitizer check the length.
    volatile uint8_t last = ((const uint8_t *)d.pcm)[d.size - 1];
    (void)last;
    if (d.bits == 32) {
        const float *f = (const float *)d.pcm;
        for (uint32_t i = 0; i < d.size / 4; i++)
            if (!isfinite(f[i])) {
                fprintf(stderr, "audio: sample %u is not finite\n", i);
                abort();
            }
    }
}

static void decode(const uint8_t *data, size_t size)
{
    fuzz_write_file("input", data, size);
    AudioDecoded d;
    if (audio_decode_file("input", 1, &d)) {
        check(d);
        audio_free_decoded(&d);
    }
}

// CRC-32 of Ogg pages: polynomial 0x04C11DB7, unreflected, no final xor.
static uint32_t ogg_crc(const uint8_t *p, size_t n)
{
    static uint32_t table[256];
    if (!table[1]) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; k++)
                c = c & 0x80000000u ? (c << 1) ^ 0x04C11DB7u : c << 1;
            table[i] = c;
        }
    }
    uint32_t crc = 0;
    for (size_t i = 0; i < n; i++)
        crc = (crc << 8) ^ table[((crc >> 24) ^ p[i]) & 0xFF];
    return crc;
}

// Rewrites the checksum of every whole page from the start; 1 when there was one.
static int fix_ogg_checksums(std::vector<uint8_t> &b)
{
    size_t pos = 0;
    int pages = 0;
    while (pos + 27 <= b.size() && memcmp(&b[pos], "OggS", 4) == 0) {
        const size_t segments = b[pos + 26];
        if (pos + 27 + segments > b.size()) break;
        size_t len = 27 + segments;
        for (size_t i = 0; i < segments; i++)
            len += b[pos + 27 + i];
        if (pos + len > b.size()) break;
        memset(&b[pos + 22], 0, 4);
        const uint32_t crc = ogg_crc(&b[pos], len);
        for (int k = 0; k < 4; k++)
            b[pos + 22 + (size_t)k] = (uint8_t)(crc >> (8 * k));
        pos += len;
        pages++;
    }
    return pages > 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    decode(data, size);
    std::vector<uint8_t> fixed(data, data + size);
    if (fix_ogg_checksums(fixed) && memcmp(fixed.data(), data, size) != 0) decode(fixed.data(), fixed.size());
    fuzz_drain_log();
    return 0;
}
