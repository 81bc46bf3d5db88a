// The native-extension loader and the host functions extensions call.
#include "bindings/native_ext.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <SDL.h>
#include <physfs.h>
#include <mruby/class.h>
#include <mruby/string.h>

#include "core/fileutil.h"
#include "render/current_scene.h"
#include "render/image.h"
#include "render/scene_format.h"

CExtensionApi c_extension_api;

// ---- The helpers

void qor_free_foreign_object(mrb_state *mrb, void *object)
{
    ForeignObject *fo = (ForeignObject *)object;
    if (!fo) return;
    if (fo->kind == 1 && fo->owned) free(fo->data);
    free(fo);
}

// How the type-check messages name a value's type.
static mrb_value type_name_of(mrb_state *mrb, mrb_value v)
{
    if (mrb_nil_p(v)) return mrb_str_new_lit(mrb, "nil");
    if (mrb_integer_p(v)) return mrb_str_new_lit(mrb, "Fixnum");
    if (mrb_symbol_p(v)) return mrb_str_new_lit(mrb, "Symbol");
    if (mrb_immediate_p(v)) return mrb_obj_as_string(mrb, v);
    return mrb_str_new_cstr(mrb, mrb_obj_classname(mrb, v));
}

void qor_typecheck_float(mrb_state *mrb, mrb_value value) { mrb_check_type(mrb, value, MRB_TT_FLOAT); }

void qor_typecheck_int(mrb_state *mrb, mrb_value value) { mrb_check_type(mrb, value, MRB_TT_INTEGER); }

void qor_typecheck_bool(mrb_state *mrb, mrb_value value)
{
    if (mrb_nil_p(value) || mrb_true_p(value) || mrb_false_p(value)) return;
    mrb_value name = type_name_of(mrb, value);
    mrb_raisef(mrb, E_TYPE_ERROR, "wrong argument type %s (expected true or false)", mrb_str_to_cstr(mrb, name));
}

void qor_typecheck_aggregate(mrb_state *mrb, mrb_value value, struct RClass *expected_class,
                             const mrb_data_type *expected_type)
{
    if (mrb_data_p(value) && expected_type) {
        const mrb_data_type *actual = DATA_TYPE(value);
        if (actual && actual->struct_name && expected_type->struct_name &&
            strcmp(actual->struct_name, expected_type->struct_name) == 0) {
            return;
        }
    }
    mrb_value name = type_name_of(mrb, value);
    const char *expected = expected_class ? mrb_class_name(mrb, expected_class) : NULL;
    mrb_raisef(mrb, E_TYPE_ERROR, "wrong argument type %s (expected %s)", mrb_str_to_cstr(mrb, name),
               expected ? expected : "(null)");
}

mrb_value qor_float_value(mrb_state *mrb, double value) { return mrb_float_value(mrb, value); }

struct RClass *qor_getruntime_error(mrb_state *mrb) { return E_RUNTIME_ERROR; }

struct RClass *qor_getargument_error(mrb_state *mrb) { return E_ARGUMENT_ERROR; }

void qor_upload_pixel_array(const char *name, int32_t width, int32_t height, const uint8_t *pixels)
{
    ThreadStream *scene = current_scene_stream;
    if (!scene || !name || !pixels) return;
    // Sizes are checked before anything is packed: the executor trusts them.
    if (width <= 0 || height <= 0) return;
    const uint64_t bytes = (uint64_t)width * (uint64_t)height * 4u;
    if (bytes > UINT32_MAX) return;
    SceneUploadPixelArray c;
    c.name = scene_buffer(name);
    c.w = width;
    c.h = height;
    c.pixels.data = (const char *)pixels;
    c.pixels.len = bytes;
    scene_write_upload_pixel_array(scene, &c);
}

uint8_t *qor_load_image(const char *path, int32_t *width, int32_t *height) { return load_image(path, width, height); }

void qor_free_image(void *pixels) { SDL_free(pixels); }

// ---- The two ways an extension reaches them

// clang-format off
#define CEXT_API_ENTRIES(X)                                                         \
    X(mrb_raise) X(mrb_raisef) X(mrb_module_get) X(mrb_module_get_under)            \
    X(mrb_define_module_under) X(mrb_class_get_under) X(mrb_define_class_under)     \
    X(mrb_define_module_function) X(mrb_define_method) X(mrb_define_class_method)   \
    X(mrb_get_args) X(mrb_str_new_cstr) X(mrb_data_object_alloc)                    \
    X(qor_free_foreign_object) X(qor_typecheck_float) X(qor_typecheck_int)          \
    X(qor_typecheck_bool) X(qor_float_value) X(qor_getruntime_error)                \
    X(qor_getargument_error) X(qor_typecheck_aggregate) X(qor_upload_pixel_array)   \
    X(qor_load_image) X(qor_free_image) X(qor_log_write)
// clang-format on

void cext_api_fill(CExtensionApi *api)
{
#define CEXT_FILL(fn) api->fn = fn;
    CEXT_API_ENTRIES(CEXT_FILL)
#undef CEXT_FILL
}

void *cext_api_lookup(const char *name)
{
    if (!name) return NULL;
    static const struct {
        const char *name;
        void *fn;
    } table[] = {
#define CEXT_NAME(fn) {#fn, (void *)&fn},
        CEXT_API_ENTRIES(CEXT_NAME)
#undef CEXT_NAME
    };
    for (const auto &entry : table) {
        if (strcmp(entry.name, name) == 0) return entry.fn;
    }
    return NULL;
}

// ---- The loader

static char *resolved_path(const char *path) { return path ? realpath(path, NULL) : NULL; }

// The write directory is where the game and its players can put files; it is
// no source of native code. In a development run it is the installation
// directory, which is one.
static int is_write_directory_only(const char *dir)
{
    const char *write_dir = PHYSFS_getWriteDir();
    if (!dir || !write_dir) return 0;
    char *a = resolved_path(dir);
    char *w = resolved_path(write_dir);
    char *base = resolved_path(PHYSFS_getBaseDir());
    const int result = a && w && strcmp(a, w) == 0 && !(base && strcmp(base, w) == 0);
    free(a);
    free(w);
    free(base);
    return result;
}

// Every library loaded stays for the run; their records are kept here.
static SharedObjectHandle **loaded_libraries;
static uint32_t loaded_library_count;

static void remember_library(SharedObjectHandle *lib)
{
    SharedObjectHandle **grown = (SharedObjectHandle **)SDL_realloc(
        loaded_libraries, sizeof(SharedObjectHandle *) * ((size_t)loaded_library_count + 1));
    if (!grown) return;
    loaded_libraries = grown;
    loaded_libraries[loaded_library_count++] = lib;
}

SharedObjectHandle *load_shared_object(const char *folder, const char *name, int32_t unlink_after)
{
    if (!folder || !name) return NULL;
    const size_t folder_len = strlen(folder);
    const char *sep = (folder_len == 0 || folder[folder_len - 1] == '/') ? "" : "/";
    char *joined = sprintf_alloc("%s%s%s", folder, sep, name);
    if (!joined) return NULL;
    char *resolved = resolved_path(joined);
    SDL_free(joined);
    if (!resolved) return NULL;
    log_info("Engine", "load_shared_object %s", resolved);
    SharedObjectHandle *lib = (SharedObjectHandle *)SDL_calloc(1, sizeof(SharedObjectHandle));
    if (lib) {
        lib->handle = SDL_LoadObject(resolved);
        if (!lib->handle) {
            log_warn("Engine", "Couldn't load '%s': %s", resolved, SDL_GetError());
            SDL_free(lib);
            lib = NULL;
        } else {
            remember_library(lib);
        }
    }
    if (unlink_after) unlink(resolved);
    free(resolved);
    return lib;
}

static int write_all(int fd, const char *bytes, uint64_t len)
{
    while (len > 0) {
        const size_t chunk = len > (uint64_t)SSIZE_MAX ? (size_t)SSIZE_MAX : (size_t)len;
        const ssize_t n = write(fd, bytes, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        bytes += n;
        len -= (uint64_t)n;
    }
    return 1;
}

// A library inside an archive cannot be loaded where it lies: it is copied
// into a fresh private folder (mode 0700, outside the write directory),
// loaded, and the copy and the folder are removed at once.
static SharedObjectHandle *load_archived_object(const char *fname)
{
    uint64_t len = 0;
    char *bytes = (char *)loadfile(fname, &len);
    if (!bytes) return NULL;
    const char *tmp = getenv("TMPDIR");
    if (!tmp || !*tmp) tmp = "/tmp";
    char *folder = sprintf_alloc("%s/brambleoak-sharedobjs-XXXXXX", tmp);
    if (!folder || !mkdtemp(folder)) {
        log_warn("Engine", "Couldn't make a folder for a native library copy: %s", strerror(errno));
        SDL_free(folder);
        SDL_free(bytes);
        return NULL;
    }
    const unsigned long long t = (unsigned long long)time(NULL);
    SharedObjectHandle *lib = NULL;
    for (int attempt = 0; attempt < 128; attempt++) {
        char name[128];
        SDL_snprintf(name, sizeof(name), "obj-%llu-%d.%s", t, attempt, NATIVE_LIBRARY_SUFFIX);
        char *path = sprintf_alloc("%s/%s", folder, name);
        if (!path) break;
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
        int written = 0;
        if (fd >= 0) {
            written = write_all(fd, bytes, len);
            written = (close(fd) == 0) && written;
            if (!written) unlink(path);
        }
        if (written) {
            SDL_free(bytes);
            bytes = NULL;
            lib = load_shared_object(folder, name, 1);
            if (!lib) unlink(path);
            SDL_free(path);
            break;
        }
        SDL_free(path);
    }
    SDL_free(bytes);
    rmdir(folder);
    SDL_free(folder);
    return lib;
}

SharedObjectHandle *dlopenfile(const char *path)
{
    log_info("Engine", "dlopenfile %s", path ? path : "(null)");
    if (!path) return NULL;
    char *fname = sprintf_alloc("%s.%s", path, NATIVE_LIBRARY_SUFFIX);
    if (!fname) return NULL;
    log_info("Engine", "fname_with_extension %s", fname);
    log_info("Engine", "dlopenfile_internal %s", fname);
    const char *realdir = PHYSFS_getRealDir(fname);
    log_info("Engine", "PHYSFS_getRealDir is %s", realdir ? realdir : "(null)");

    SharedObjectHandle *lib = NULL;
    struct stat st;
    if (realdir && lstat(realdir, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (is_write_directory_only(realdir)) {
            log_warn("Engine", "Not loading native code from the write directory: %s", fname);
        } else {
            lib = load_shared_object(realdir, fname, 0);
        }
    } else if (realdir) {
        lib = load_archived_object(fname);
    }
    if (!lib) log_info("Engine", "dlopenfile dlopenfile was NULL!");
    SDL_free(fname);
    return lib;
}

void *dlsymfile(SharedObjectHandle *lib, const char *symbol)
{
    log_info("Engine", "dlsymfile");
    if (!lib) {
        log_info("Engine", "lib was NULL!");
        return NULL;
    }
    return SDL_LoadFunction(lib->handle, symbol);
}

int native_ext_load(mrb_state *mrb, const char *name)
{
    char *path = sprintf_alloc("native/%s/%s", NATIVE_PLATFORM_FOLDER, name);
    if (!path) return 0;
    SharedObjectHandle *lib = dlopenfile(path);
    SDL_free(path);
    QorRegisterCExtensions with_lookup = (QorRegisterCExtensions)dlsymfile(lib, "qor_register_c_extensions");
    if (with_lookup) with_lookup(cext_api_lookup, mrb, mrb_module_get(mrb, "FFI"));
    QorRegisterCExtensionsWithApi with_api =
        (QorRegisterCExtensionsWithApi)dlsymfile(lib, "qor_register_c_extensions_with_api");
    if (with_api) {
        cext_api_fill(&c_extension_api);
        with_api(mrb, &c_extension_api);
    }
    return lib != NULL;
}
