#include "bindings/ffi_file.h"

#include <string.h>

#include <SDL.h>
#include <physfs.h>
#include <mruby/array.h>
#include <mruby/hash.h>
#include <mruby/string.h>

#include "bindings/ffi.h"
#include "core/fileutil.h"
#include "core/game_state.h"
#include "render/image.h"

// The single String argument of a method. mrb_get_args raises for anything else, and at that point
// no C copy has been made that would need freeing.
static mrb_value path_of(mrb_state *mrb)
{
    mrb_value str;
    mrb_get_args(mrb, "S", &str);
    return str;
}

// Modification time in seconds since the Unix epoch. A path that cannot be examined answers -1,
// not nil, so scripts can compare the result as an Integer.
static mrb_value mtime_m(mrb_state *mrb, mrb_value self)
{
    char *path = ffi_text_arg(mrb, path_of(mrb));
    PHYSFS_Stat st;
    const int ok = PHYSFS_stat(path, &st);
    mrb_free(mrb, path);
    return mrb_int_value(mrb, ok ? (mrb_int)st.modtime : -1);
}

static mrb_value path_exists_m(mrb_state *mrb, mrb_value self)
{
    char *path = ffi_text_arg(mrb, path_of(mrb));
    const int ok = PHYSFS_exists(path);
    mrb_free(mrb, path);
    return mrb_bool_value(ok != 0);
}

// The String is built by length, so NUL bytes in the content survive. Only the path is cut at a
// NUL.
static mrb_value read_m(mrb_state *mrb, mrb_value self)
{
    char *path = ffi_text_arg(mrb, path_of(mrb));
    uint64_t len = 0;
    void *bytes = loadfile(path, &len);
    mrb_free(mrb, path);
    if (!bytes) return mrb_nil_value();
    mrb_value result = mrb_str_new(mrb, (const char *)bytes, (size_t)len);
    SDL_free(bytes);
    return result;
}

// Shared body of the four write methods, which differ only in directory and append flag. Failure
// is a plain false, also when the directory is not set. Data is passed with its length, so it may
// hold NUL bytes.
static mrb_value write_under(mrb_state *mrb, const char *dir, int append)
{
    mrb_value path_v, data;
    mrb_get_args(mrb, "SS", &path_v, &data);
    // Cut at the NUL, the path would name another file: a failed write, like any other.
    if (memchr(RSTRING_PTR(path_v), 0, (size_t)RSTRING_LEN(path_v))) return mrb_false_value();
    char *path = ffi_text_arg(mrb, path_v);
    // native_file_write refuses empty and absolute paths and "." or ".." components.
    const int ok = dir && native_file_write(append, dir, path, RSTRING_PTR(data), (uint64_t)RSTRING_LEN(data));
    mrb_free(mrb, path);
    return mrb_bool_value(ok != 0);
}

static mrb_value write_m(mrb_state *mrb, mrb_value self) { return write_under(mrb, ffi_game_state->game_dir, 0); }

static mrb_value append_m(mrb_state *mrb, mrb_value self) { return write_under(mrb, ffi_game_state->game_dir, 1); }

static mrb_value write_root_m(mrb_state *mrb, mrb_value self) { return write_under(mrb, ffi_game_state->base_dir, 0); }

static mrb_value append_root_m(mrb_state *mrb, mrb_value self) { return write_under(mrb, ffi_game_state->base_dir, 1); }

// An unset directory reads as "" here, so the result is a String in both cases.
static mrb_value get_base_dir_m(mrb_state *mrb, mrb_value self)
{
    const char *dir = ffi_game_state->base_dir;
    return mrb_str_new_cstr(mrb, dir ? dir : "");
}

static mrb_value get_game_dir_m(mrb_state *mrb, mrb_value self)
{
    const char *dir = ffi_game_state->game_dir;
    return mrb_str_new_cstr(mrb, dir ? dir : "");
}

// Answers [pixels, width, height], with one Integer per pixel, or nil when the image cannot be
// loaded. The bytes 255, 128, 0, 255 become 0xFF0080FF.
static mrb_value load_image_m(mrb_state *mrb, mrb_value self)
{
    char *path = ffi_text_arg(mrb, path_of(mrb));
    int32_t w = 0, h = 0;
    uint8_t *pixels = load_image(path, &w, &h);
    mrb_free(mrb, path);
    if (!pixels) return mrb_nil_value();
    // Widened before multiplying: 65536 by 65536 would overflow 32 bits.
    const uint64_t count = (uint64_t)w * (uint64_t)h;
    mrb_value list = mrb_ary_new_capa(mrb, (mrb_int)count);
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t *p = pixels + i * 4;
        // Red in the lowest byte, alpha in the highest.
        const uint32_t v = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
        mrb_ary_push(mrb, list, mrb_int_value(mrb, (mrb_int)v));
    }
    free_image(pixels);
    mrb_value result = mrb_ary_new_capa(mrb, 3);
    mrb_ary_push(mrb, result, list);
    mrb_ary_push(mrb, result, mrb_int_value(mrb, w));
    mrb_ary_push(mrb, result, mrb_int_value(mrb, h));
    return result;
}

static mrb_value list_m(mrb_state *mrb, mrb_value self)
{
    char *path = ffi_text_arg(mrb, path_of(mrb));
    char **names = PHYSFS_enumerateFiles(path);
    mrb_free(mrb, path);
    mrb_value result = mrb_ary_new(mrb);
    if (!names) return result;
    for (char **n = names; *n; n++) {
        // A save in progress, or one a kill cut short, is no file of the game's.
        if (!is_write_temp_name(*n)) mrb_ary_push(mrb, result, mrb_str_new_cstr(mrb, *n));
    }
    PHYSFS_freeList(names);
    return result;
}

// Indexed by PHYSFS_ErrorCode minus one, since code 0 means no error. The order must follow that
// enum: PHYSFS_ERR_NOT_FOUND is 11 and finds "NOT_FOUND" at index 10.
static const char *const physfs_error_names[] = {
    "OTHER_ERROR",      "OUT_OF_MEMORY",    "NOT_INITIALIZED",  "IS_INITIALIZED",
    "ARGV0_IS_NULL",    "UNSUPPORTED",      "PAST_EOF",         "FILES_STILL_OPEN",
    "INVALID_ARGUMENT", "NOT_MOUNTED",      "NOT_FOUND",        "SYMLINK_FORBIDDEN",
    "NO_WRITE_DIR",     "OPEN_FOR_READING", "OPEN_FOR_WRITING", "NOT_A_FILE",
    "READ_ONLY",        "CORRUPT",          "SYMLINK_LOOP",     "IO",
    "PERMISSION",       "NO_SPACE",         "BAD_FILENAME",     "BUSY",
    "DIR_NOT_EMPTY",    "OS_ERROR",         "DUPLICATE",        "BAD_PASSWORD",
    "APP_CALLBACK",
};

static mrb_value delete_m(mrb_state *mrb, mrb_value self)
{
    mrb_value path_v = path_of(mrb);
    // Cut at the NUL, the path would delete another file.
    ffi_refuse_nul(mrb, path_v, "path");
    if (RSTRING_LEN(path_v) == 0) {
        // An empty path names the write directory itself.
        mrb_raise(mrb, E_RUNTIME_ERROR, "Error occurred in delete_file: PHYSFS_ERR_BAD_FILENAME");
    }
    char *path = ffi_text_arg(mrb, path_v);
    const int ok = PHYSFS_delete(path);
    mrb_free(mrb, path);
    if (ok) return mrb_nil_value();
    const int code = (int)PHYSFS_getLastErrorCode();
    if (code >= 1 && code <= (int)SDL_arraysize(physfs_error_names)) {
        mrb_raisef(mrb, E_RUNTIME_ERROR, "Error occurred in delete_file: PHYSFS_ERR_%s", physfs_error_names[code - 1]);
    }
    mrb_raise(mrb, E_RUNTIME_ERROR, "Unknown error occurred in delete_file.");
    return mrb_nil_value();
}

static mrb_value stat_m(mrb_state *mrb, mrb_value self)
{
    mrb_value path_v = path_of(mrb);
    char *path = ffi_text_arg(mrb, path_v);
    PHYSFS_Stat st;
    const int ok = PHYSFS_stat(path, &st);
    mrb_free(mrb, path);
    if (!ok) return mrb_nil_value();
    // Uses the game state's own Hash class when one is set, otherwise the built-in Hash.
    mrb_value hash =
        mrb_obj_new(mrb, ffi_game_state->hash_class ? ffi_game_state->hash_class : mrb->hash_class, 0, NULL);
    static const char *const types[] = {"regular", "directory", "symlink", "other"};
    // A file type outside 0..3 is reported as "other", which keeps the index within the table.
    const int t = (st.filetype >= 0 && st.filetype <= 3) ? (int)st.filetype : 3;
    // The caller's own String goes in, not the copy cut at a NUL.
    mrb_hash_set(mrb, hash, mrb_symbol_value(mrb_intern_lit(mrb, "path")), path_v);
    mrb_hash_set(mrb, hash, mrb_symbol_value(mrb_intern_lit(mrb, "file_size")),
                 mrb_int_value(mrb, (mrb_int)st.filesize));
    mrb_hash_set(mrb, hash, mrb_symbol_value(mrb_intern_lit(mrb, "mod_time")), mrb_int_value(mrb, (mrb_int)st.modtime));
    mrb_hash_set(mrb, hash, mrb_symbol_value(mrb_intern_lit(mrb, "create_time")),
                 mrb_int_value(mrb, (mrb_int)st.createtime));
    mrb_hash_set(mrb, hash, mrb_symbol_value(mrb_intern_lit(mrb, "access_time")),
                 mrb_int_value(mrb, (mrb_int)st.accesstime));
    mrb_hash_set(mrb, hash, mrb_symbol_value(mrb_intern_lit(mrb, "readonly")), mrb_bool_value(st.readonly != 0));
    mrb_hash_set(mrb, hash, mrb_symbol_value(mrb_intern_lit(mrb, "file_type")),
                 mrb_symbol_value(mrb_intern_cstr(mrb, types[t])));
    return hash;
}

void ffi_init_file(GameState *gs)
{
    mrb_state *mrb = gs->mrb;
    struct RClass *file_class = mrb_define_class_under(mrb, gs->ffi_module, "File", mrb->object_class);
    gs->ffi_file_class = file_class;
    static const struct {
        const char *name;
        mrb_func_t fn;
        mrb_aspec aspec;
    } methods[] = {
        {"mtime", mtime_m, MRB_ARGS_REQ(1)},
        {"path_exists", path_exists_m, MRB_ARGS_REQ(1)},
        {"read", read_m, MRB_ARGS_REQ(1)},
        {"write", write_m, MRB_ARGS_REQ(2)},
        {"append", append_m, MRB_ARGS_REQ(2)},
        {"write_root", write_root_m, MRB_ARGS_REQ(2)},
        {"append_root", append_root_m, MRB_ARGS_REQ(2)},
        {"get_base_dir", get_base_dir_m, MRB_ARGS_NONE()},
        {"get_game_dir", get_game_dir_m, MRB_ARGS_NONE()},
        {"load_image", load_image_m, MRB_ARGS_REQ(1)},
        {"list", list_m, MRB_ARGS_REQ(1)},
        {"delete", delete_m, MRB_ARGS_REQ(1)},
        {"stat", stat_m, MRB_ARGS_REQ(1)},
    };
    for (const auto &m : methods) {
        const int arena = mrb_gc_arena_save(mrb);
        mrb_define_method(mrb, file_class, m.name, m.fn, m.aspec);
        mrb_gc_arena_restore(mrb, arena);
    }
}
