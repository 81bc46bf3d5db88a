#pragma once
// The game's metadata: the 19 game_metadata.* cvars, filled once from
// metadata/game_metadata.txt at start-up and locked for the rest of the run,
// and the two marker files.
//
// The bound statics below never change after start-up (the cvars are
// locked), so any thread may read them directly.
#include <stdint.h>

#include "core/cvar.h"

#define GAME_METADATA_CVAR_COUNT       19

#define METADATA_PRODUCTION_MARKER     "metadata/BRAMBLEOAK_PRODUCTION_BUILD"
#define METADATA_REMOTE_HOTLOAD_MARKER "metadata/BRAMBLEOAK_REMOTE_HOTLOAD"

struct MetadataCvarRow {
    const char *name;
    CvarType type;
    const char *help;
    void *storage; // char * for string cvars, int32_t for int and bool
    const char *default_value;
};

extern const MetadataCvarRow game_metadata_cvar_table[GAME_METADATA_CVAR_COUNT];

extern char *cvar_game_metadata_devid;
extern char *cvar_game_metadata_devtitle;
extern char *cvar_game_metadata_gameid;
extern char *cvar_game_metadata_gametitle;
extern char *cvar_game_metadata_version;
extern char *cvar_game_metadata_icon;
extern char *cvar_game_metadata_readme;
extern int32_t cvar_game_metadata_deployment;
extern int32_t cvar_game_metadata_compile_ruby;
extern char *cvar_game_metadata_packageid;
extern int32_t cvar_game_metadata_vrmode;
extern int32_t cvar_game_metadata_hd;
extern int32_t cvar_game_metadata_allscreen;
extern int32_t cvar_game_metadata_allscreen_max_scale;
extern int32_t cvar_game_metadata_scale_quality;
extern int32_t cvar_game_metadata_highdpi;
extern char *cvar_game_metadata_orientation;
extern char *cvar_game_metadata_sprites_directory;
extern int32_t cvar_game_metadata_remote_hotload;

// Registers the 19 cvars in table order, locking each; stops at the first
// failure. 1 when all were registered.
int register_metadata_cvars(void);

// Reads a metadata file through PhysicsFS. 1 when it was read, held the five
// required keys and the package id could be completed; 0 otherwise (an
// unreadable file leaves every cvar as it was).
int load_metadata(const char *path);

// 1 when the marker exists in the search path with a modification time > 0.
int metadata_marker_present(const char *path);

// Start-up's marker step: game_metadata.deployment becomes true when the
// production marker is present or production_option is non-zero, and
// game_metadata.remote_hotload when the remote hot-load marker is present.
// Both stay locked. Runs after load_metadata.
void metadata_apply_markers(int production_option);
