#pragma once
// SDL_RWops streams over files of the sandboxed file system, so SDL's own
// loaders (controller mappings, WAV) read from the search path.

#include <SDL.h>
#include <physfs.h>

// Each returns a new SDL_RWops (close it with SDL_RWclose, which also closes
// the file) or NULL with the reason in SDL's error text.
SDL_RWops *PHYSFSRWOPS_openRead(const char *fname);
SDL_RWops *PHYSFSRWOPS_openWrite(const char *fname);
SDL_RWops *PHYSFSRWOPS_openAppend(const char *fname);

// Wraps an already open file; the RWops takes ownership of it. NULL handle
// gives NULL.
SDL_RWops *PHYSFSRWOPS_makeRWops(PHYSFS_File *handle);
