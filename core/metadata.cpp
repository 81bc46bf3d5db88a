#include "core/metadata.h"

#include <SDL.h>
#include <physfs.h>

#include "core/fileutil.h"
#include "core/log.h"

char *cvar_game_metadata_devid = NULL;
char *cvar_game_metadata_devtitle = NULL;
char *cvar_game_metadata_gameid = NULL;
char *cvar_game_metadata_gametitle = NULL;
char *cvar_game_metadata_version = NULL;
char *cvar_game_metadata_icon = NULL;
char *cvar_game_metadata_readme = NULL;
int32_t cvar_game_metadata_deployment = 0;
int32_t cvar_game_metadata_compile_ruby = 0;
char *cvar_game_metadata_packageid = NULL;
int32_t cvar_game_metadata_vrmode = 0;
int32_t cvar_game_metadata_hd = 0;
int32_t cvar_game_metadata_allscreen = 0;
int32_t cvar_game_metadata_allscreen_max_scale = 0;
int32_t cvar_game_metadata_scale_quality = 0;
int32_t cvar_game_metadata_highdpi = 0;
char *cvar_game_metadata_orientation = NULL;
char *cvar_game_metadata_sprites_directory = NULL;
int32_t cvar_game_metadata_remote_hotload = 0;

const MetadataCvarRow game_metadata_cvar_table[GAME_METADATA_CVAR_COUNT] = {
    {"game_metadata.devid", CVAR_TYPE_STRING, "Developer ID (simple identifier)", &cvar_game_metadata_devid,
     "brambleoak"},
    {"game_metadata.devtitle", CVAR_TYPE_STRING, "Actual developer name", &cvar_game_metadata_devtitle,
     "Brambleoak LLC"},
    {"game_metadata.gameid", CVAR_TYPE_STRING, "Game ID (simple identifier)", &cvar_game_metadata_gameid, "hello-SDL"},
    {"game_metadata.gametitle", CVAR_TYPE_STRING, "Actual game name", &cvar_game_metadata_gametitle,
     "Update metadata/game_metadata.txt in your mygame directory to change this title."},
    {"game_metadata.version", CVAR_TYPE_STRING, "Game's version number", &cvar_game_metadata_version, "1.0"},
    {"game_metadata.icon", CVAR_TYPE_STRING, "Game's icon filename", &cvar_game_metadata_icon, "metadata/icon.png"},
    {"game_metadata.readme", CVAR_TYPE_STRING, "Game's README filename", &cvar_game_metadata_readme, ""},
    {"game_metadata.deployment", CVAR_TYPE_BOOL, "True if this is a production build", &cvar_game_metadata_deployment,
     "false"},
    {"game_metadata.compile_ruby", CVAR_TYPE_BOOL, "True if production builds cook Ruby source code",
     &cvar_game_metadata_compile_ruby, "false"},
    {"game_metadata.packageid", CVAR_TYPE_STRING, "Package ID in reverse-domain format", &cvar_game_metadata_packageid,
     ""},
    {"game_metadata.vrmode", CVAR_TYPE_INT, "VR mode", &cvar_game_metadata_vrmode, "0"},
    {"game_metadata.hd", CVAR_TYPE_BOOL, "True if hd rendering should be used.", &cvar_game_metadata_hd, "false"},
    {"game_metadata.allscreen", CVAR_TYPE_BOOL,
     "True if letter boxing should be removed (allowing rendering outside of the 16:9 safe area). hd=true must be "
     "set for allscreen to be respected.",
     &cvar_game_metadata_allscreen, "false"},
    {"game_metadata.allscreen_max_scale", CVAR_TYPE_INT, "Provides the maximum scale allowed 16:9 safe area for game.",
     &cvar_game_metadata_allscreen_max_scale, "100"},
    {"game_metadata.scale_quality", CVAR_TYPE_INT,
     "Defines the render scale quality for sprites. scale_quality=0 (default) is nearest neighbor, scalequality=1 "
     "is linear, scalequality=2 is antialiased.",
     &cvar_game_metadata_scale_quality, "0"},
    {"game_metadata.highdpi", CVAR_TYPE_BOOL, "If set to true, game will be rendered with High DPI.",
     &cvar_game_metadata_highdpi, "false"},
    {"game_metadata.orientation", CVAR_TYPE_STRING, "Valid values are landscape and portrait",
     &cvar_game_metadata_orientation, "landscape"},
    {"game_metadata.sprites_directory", CVAR_TYPE_STRING,
     "The directory that will recursively searched for texture atlases.", &cvar_game_metadata_sprites_directory,
     "sprites"},
    {"game_metadata.remote_hotload", CVAR_TYPE_BOOL, "True if remote hotloading should be enabled in build.",
     &cvar_game_metadata_remote_hotload, "false"},
};

struct MetadataKey {
    const char *key;
    uint32_t required_bit; // 0 for an optional key
};

// deployment and remote_hotload come only from the markers and the command
// line, so the file cannot turn them on.
static const MetadataKey metadata_keys[] = {
    {"devid", 1},
    {"devtitle", 2},
    {"gameid", 4},
    {"gametitle", 8},
    {"version", 16},
    {"icon", 0},
    {"readme", 0},
    {"compile_ruby", 0},
    {"packageid", 0},
    {"vrmode", 0},
    {"hd", 0},
    {"allscreen", 0},
    {"allscreen_max_scale", 0},
    {"scale_quality", 0},
    {"highdpi", 0},
    {"orientation", 0},
    {"sprites_directory", 0},
};
static const uint32_t METADATA_REQUIRED_ALL = 31;

int register_metadata_cvars(void)
{
    for (const MetadataCvarRow &row : game_metadata_cvar_table) {
        if (!cvar_register(row.name, row.type, row.help, row.storage, row.default_value)) {
            return 0;
        }
        cvar_lock(row.name);
    }
    return 1;
}

static void set_all_locks(int locked)
{
    for (const MetadataCvarRow &row : game_metadata_cvar_table) {
        if (locked) {
            cvar_lock(row.name);
        } else {
            cvar_unlock(row.name);
        }
    }
}

static const MetadataKey *find_key(const char *key)
{
    for (const MetadataKey &k : metadata_keys) {
        if (SDL_strcasecmp(k.key, key) == 0) {
            return &k;
        }
    }
    return NULL;
}

int load_metadata(const char *path)
{
    uint64_t count = 0;
    char **lines = split_textfile_into_lines(path, &count);
    if (!lines) {
        return 0;
    }

    int result = 1;
    set_all_locks(0);
    for (const MetadataCvarRow &row : game_metadata_cvar_table) {
        cvar_set(row.name, row.default_value);
    }

    uint32_t required_seen = 0;
    for (uint64_t i = 0; i < count && lines[i]; i++) {
        char *line = lines[i];
        // An editor's byte-order mark would otherwise hide the first key.
        if (i == 0 && (unsigned char)line[0] == 0xEF && (unsigned char)line[1] == 0xBB &&
            (unsigned char)line[2] == 0xBF) {
            line += 3;
        }
        char *key = NULL;
        char *value = NULL;
        if (!split_key_value_string(line, &key, &value)) {
            log_warn("Engine", "Invalid metadata on line %u, ignored", (unsigned int)(i + 1));
            continue;
        }
        if (!key || !value) {
            continue;
        }
        const MetadataKey *k = find_key(key);
        if (!k) {
            log_warn("Engine", "Unknown game metadata key '%s', ignoring", key);
            continue;
        }
        char *name = sprintf_alloc("game_metadata.%s", k->key);
        if (!name) {
            result = 0;
            continue;
        }
        cvar_set(name, value);
        SDL_free(name);
        required_seen |= k->required_bit;
    }

    if (required_seen != METADATA_REQUIRED_ALL) {
        // Named, so the author knows which lines to add.
        char missing[128] = "";
        for (const MetadataKey &k : metadata_keys) {
            if (k.required_bit && !(required_seen & k.required_bit)) {
                if (missing[0]) SDL_strlcat(missing, ", ", sizeof(missing));
                SDL_strlcat(missing, k.key, sizeof(missing));
            }
        }
        log_error("Engine", "Metadata file does not have all required fields! Missing: %s", missing);
        result = 0;
    }

    // Copies, so no registry string is read while another thread could set it.
    char *current = cvar_get_string_dup("game_metadata.packageid");
    if (!current || current[0] == '\0') {
        char *devid = cvar_get_string_dup("game_metadata.devid");
        char *gameid = cvar_get_string_dup("game_metadata.gameid");
        char *packageid = (devid && gameid) ? sprintf_alloc("org.%s.%s", devid, gameid) : NULL;
        if (!packageid || !cvar_set("game_metadata.packageid", packageid)) {
            result = 0;
        }
        SDL_free(packageid);
        SDL_free(gameid);
        SDL_free(devid);
    }
    SDL_free(current);

    cvar_set("game_metadata.vrmode", "0");

    free_split_textfile(lines);
    set_all_locks(1);
    return result;
}

int metadata_marker_present(const char *path)
{
    PHYSFS_Stat st;
    return PHYSFS_isInit() && PHYSFS_stat(path, &st) && st.modtime > 0;
}

static void force_locked_true(const char *name)
{
    cvar_unlock(name);
    cvar_set(name, "1");
    cvar_lock(name);
}

void metadata_apply_markers(int production_option)
{
    if (production_option || metadata_marker_present(METADATA_PRODUCTION_MARKER)) {
        force_locked_true("game_metadata.deployment");
    }
    if (metadata_marker_present(METADATA_REMOTE_HOTLOAD_MARKER)) {
        force_locked_true("game_metadata.remote_hotload");
    }
}
