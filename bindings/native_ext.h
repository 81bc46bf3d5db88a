#pragma once
// Native extensions: shared libraries a game ships in native/<platform>/ of
// the search path, loaded by FFI::Misc#yew_dlopen, and the host functions
// offered to them by name and as an ordered table.
//
// A Ruby raise is a C++ exception in this interpreter build, so extension
// code that can raise (through mrb_raise, mrb_get_args, the type checks)
// must be compiled with exceptions enabled: C++, or C with -fexceptions.
#include <stdint.h>

#include <mruby.h>
#include <mruby/data.h>

#include "core/log.h"

// Where extensions are looked up, "native/<folder>/<name>.<suffix>".
#define NATIVE_PLATFORM_FOLDER "linux-amd64"
#define NATIVE_LIBRARY_SUFFIX  "so"

struct SharedObjectHandle {
    void *handle; // SDL_LoadObject's handle; never unloaded
};

// Released by qor_free_foreign_object; extensions allocate it with malloc.
struct ForeignObject {
    uint32_t kind; // 1: `data` is a malloc'd block
    void *data;
    uint32_t owned; // non-zero: release `data` with the record
};

// The interpreter's integer (its name is also a function-like macro).
typedef mrb_int CExtensionInt;

// The 25 helpers, in this order; the order is the interface.
struct CExtensionApi {
    void (*mrb_raise)(mrb_state *mrb, struct RClass *c, const char *msg);
    void (*mrb_raisef)(mrb_state *mrb, struct RClass *c, const char *fmt, ...);
    struct RClass *(*mrb_module_get)(mrb_state *mrb, const char *name);
    struct RClass *(*mrb_module_get_under)(mrb_state *mrb, struct RClass *outer, const char *name);
    struct RClass *(*mrb_define_module_under)(mrb_state *mrb, struct RClass *outer, const char *name);
    struct RClass *(*mrb_class_get_under)(mrb_state *mrb, struct RClass *outer, const char *name);
    struct RClass *(*mrb_define_class_under)(mrb_state *mrb, struct RClass *outer, const char *name,
                                             struct RClass *super);
    void (*mrb_define_module_function)(mrb_state *mrb, struct RClass *c, const char *name, mrb_func_t fn,
                                       mrb_aspec aspec);
    void (*mrb_define_method)(mrb_state *mrb, struct RClass *c, const char *name, mrb_func_t fn, mrb_aspec aspec);
    void (*mrb_define_class_method)(mrb_state *mrb, struct RClass *c, const char *name, mrb_func_t fn, mrb_aspec aspec);
    CExtensionInt (*mrb_get_args)(mrb_state *mrb, mrb_args_format format, ...);
    mrb_value (*mrb_str_new_cstr)(mrb_state *mrb, const char *text);
    struct RData *(*mrb_data_object_alloc)(mrb_state *mrb, struct RClass *klass, void *datap,
                                           const mrb_data_type *type);
    void (*qor_free_foreign_object)(mrb_state *mrb, void *object);
    void (*qor_typecheck_float)(mrb_state *mrb, mrb_value value);
    void (*qor_typecheck_int)(mrb_state *mrb, mrb_value value);
    void (*qor_typecheck_bool)(mrb_state *mrb, mrb_value value);
    mrb_value (*qor_float_value)(mrb_state *mrb, double value);
    struct RClass *(*qor_getruntime_error)(mrb_state *mrb);
    struct RClass *(*qor_getargument_error)(mrb_state *mrb);
    void (*qor_typecheck_aggregate)(mrb_state *mrb, mrb_value value, struct RClass *expected_class,
                                    const mrb_data_type *expected_type);
    void (*qor_upload_pixel_array)(const char *name, int32_t width, int32_t height, const uint8_t *pixels);
    uint8_t *(*qor_load_image)(const char *path, int32_t *width, int32_t *height);
    void (*qor_free_image)(void *pixels);
    void (*qor_log_write)(const char *subsystem, LogLevel level, const char *text);
};

typedef void *(*CExtensionLookup)(const char *name);
// The two entry points a library may export (both optional; both are called,
// the lookup one first).
typedef void (*QorRegisterCExtensions)(CExtensionLookup lookup, mrb_state *mrb, struct RClass *ffi_module);
typedef void (*QorRegisterCExtensionsWithApi)(mrb_state *mrb, const CExtensionApi *api);

// Filled each time a library with the table entry point is loaded; a library
// may keep the pointer for the whole run.
extern CExtensionApi c_extension_api;

SharedObjectHandle *dlopenfile(const char *path);
SharedObjectHandle *load_shared_object(const char *folder, const char *name, int32_t unlink_after);
void *dlsymfile(SharedObjectHandle *lib, const char *symbol);
void *cext_api_lookup(const char *name);
void cext_api_fill(CExtensionApi *api);

// Loads native/<platform>/<name>.<suffix> and calls its entry points; an
// exception raised by one propagates. 1 when a library was loaded.
int native_ext_load(mrb_state *mrb, const char *name);

void qor_free_foreign_object(mrb_state *mrb, void *object);
void qor_typecheck_float(mrb_state *mrb, mrb_value value);
void qor_typecheck_int(mrb_state *mrb, mrb_value value);
void qor_typecheck_bool(mrb_state *mrb, mrb_value value);
void qor_typecheck_aggregate(mrb_state *mrb, mrb_value value, struct RClass *expected_class,
                             const mrb_data_type *expected_type);
mrb_value qor_float_value(mrb_state *mrb, double value);
struct RClass *qor_getruntime_error(mrb_state *mrb);
struct RClass *qor_getargument_error(mrb_state *mrb);
void qor_upload_pixel_array(const char *name, int32_t width, int32_t height, const uint8_t *pixels);
uint8_t *qor_load_image(const char *path, int32_t *width, int32_t *height);
void qor_free_image(void *pixels);
