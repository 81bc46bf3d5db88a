#pragma once
// A sink for the final mix, put in place of the recorder before audio_init: it counts the
// blocks mixed, those of another size than the output's or without a device, those holding a
// sample that is not finite and the loud ones (a sample beyond 0.05). In lockstep the mixer
// waits after each block until the test has looked at it (mix_looked_at has reached it), so an
// update sees one block's progress however late the test's thread runs.
#include <math.h>
#include <stdint.h>

#include <atomic>

#include <SDL.h>

#include "audio/audio_internal.h"

namespace support {

struct MixCounts {
    std::atomic<int> blocks{0}, odd{0}, nonfinite{0}, loud{0};
};
inline MixCounts mix_counts;
inline std::atomic<bool> mix_lockstep{false};
inline std::atomic<int> mix_looked_at{0};

inline void reset_mix_counts() { mix_counts.blocks = mix_counts.odd = mix_counts.nonfinite = mix_counts.loud = 0; }

inline void counting_mix_sink(void *device, const void *buffer, int32_t length)
{
    if (length != AUDIO_OUTPUT_FRAMES * AUDIO_OUTPUT_CHANNELS * 4 || !device) mix_counts.odd++;
    const float *f = (const float *)buffer;
    bool loud = false, bad = false;
    for (int32_t i = 0; i < length / 4; i++) {
        if (!isfinite(f[i]))
            bad = true;
        else if (fabsf(f[i]) > 0.05f)
            loud = true;
    }
    if (bad) mix_counts.nonfinite++;
    if (loud) mix_counts.loud++;
    const int block = ++mix_counts.blocks;
    while (mix_lockstep && mix_looked_at < block)
        SDL_Delay(1);
}

} // namespace support
