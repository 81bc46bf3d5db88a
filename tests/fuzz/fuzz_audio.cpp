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
#include "tests/unit/support/ogg.h"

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    decode(data, size);
    std::vector<uint8_t> fixed(data, data + size);
    if (ogg_fix_checksums(fixed) > 0 && memcmp(fixed.data(), data, size) != 0) decode(fixed.data(), fixed.size());
    fuzz_drain_log();
    return 0;
}
