#pragma once
// Sound files (WAV, Ogg Vorbis, MP3) decoded whole before they go to OpenAL.
#include <stdint.h>

// One sound file decoded whole, before it goes to OpenAL.
enum AudioDecoder : uint32_t { AUDIO_DECODED_NONE, AUDIO_DECODED_WAV, AUDIO_DECODED_OGG, AUDIO_DECODED_MP3 };
struct AudioDecoded {
    uint32_t decoder;
    void *pcm;     // interleaved samples; release with audio_free_decoded
    uint32_t size; // bytes
    uint32_t bits; // 8 unsigned, 16 signed, 32 float
    uint32_t channels;
    uint32_t sample_rate;
};
// Tries WAV, then Ogg Vorbis, then MP3 (float32 formats only when
// `float32_ok`). 1 and a filled record, or 0.
int audio_decode_file(const char *path, int float32_ok, AudioDecoded *out);
void audio_free_decoded(AudioDecoded *decoded);
