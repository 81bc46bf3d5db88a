#include "audio/audio.h"

// No sources are played yet: opening succeeds so start-up can go on.
int audio_init(void)
{
    return 1;
}

void audio_quit(void)
{
}

void audio_sync_sources(void)
{
}
