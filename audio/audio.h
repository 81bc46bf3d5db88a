#pragma once
// Sound sources on OpenAL, mixed on SDL's audio thread.
// For now the host only opens and closes the audio side; sources come later.

int audio_init(void);
void audio_quit(void);
// The per-tick synchronisation of the game's audio Hash with the playing sources.
void audio_sync_sources(void);
