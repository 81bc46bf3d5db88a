#pragma once
// Configuration variables: named, typed settings, always set from text.
//
// Threads: every function here takes the registry mutex, so any thread may
// call them. Host code that binds a variable to a cvar reads it as follows:
// - 32-bit cvars (int, uint, float, bool): read the bound variable with
//   cvar_load_int / cvar_load_uint / cvar_load_float when another thread may
//   set it; the registry stores them atomically, so a reader sees the old or
//   the new value, never a torn one.
// - string cvars: the registry frees the old string when a new one is set, so
//   a thread other than the one that sets the cvar must not dereference the
//   bound pointer. Read it with cvar_get_string_copy or cvar_get_string_dup,
//   or hold cvar_mutex_lock around the read. A locked cvar no longer changes,
//   so once cvar_lock has returned the bound pointer stays valid until the
//   cvar is unlocked or cvar_quit runs.
#include <stddef.h>
#include <stdint.h>

typedef uint32_t CvarType;
enum : CvarType {
    CVAR_TYPE_STRING = 1, // bound variable: char *, owned by the registry, NULL until stored
    CVAR_TYPE_INT = 2,    // int32_t
    CVAR_TYPE_UINT = 3,   // uint32_t
    CVAR_TYPE_FLOAT = 4,  // float
    CVAR_TYPE_BOOL = 5,   // uint32_t, 0 or 1
};

union CvarValue {
    uint64_t bits;
    char *string;
    int32_t i32;
    uint32_t u32;
    float f32;
};

struct CvarEntry {
    char *name;
    char *description;
    void *storage; // the caller's variable, or &own_value
    CvarType type;
    CvarValue own_value; // the value of a cvar registered without a variable
    uint32_t locked;
    CvarEntry *next; // the next older entry
};

struct CvarPending {
    char *name;
    char *value;
    CvarPending *prev;
    CvarPending *next;
};

typedef void (*CvarRegisterCallback)(void *data, const char *name, const char *description, CvarType type);

int cvar_init(void);
void cvar_quit(void);

int cvar_register(const char *name, CvarType type, const char *description, void *variable, const char *default_value);
int cvar_register_string(const char *name, const char *description, char **variable, const char *default_value);
int cvar_register_int(const char *name, const char *description, int32_t *variable, int32_t default_value);
int cvar_register_uint(const char *name, const char *description, uint32_t *variable, uint32_t default_value);
int cvar_register_bool(const char *name, const char *description, uint32_t *variable, int default_value);

// The storage of the newest cvar of that name, or NULL (type 0, description
// NULL) when none is registered.
void *cvar_get(const char *name, CvarType *out_type, const char **out_description);
int cvar_set(const char *name, const char *value);
int cvar_lock(const char *name);
int cvar_unlock(const char *name);
uint32_t cvar_islocked(const char *name);

// The callback runs without the registry mutex held (unless its caller holds
// cvar_mutex_lock), so it may call back into the registry.
void cvar_set_register_callback(CvarRegisterCallback fn, void *data);

void load_cvars_from_file(const char *path);

// Thread-safe reads of a string cvar. cvar_get_string_copy copies the value
// ("" when none is stored) into buf, cut to size - 1 bytes and NUL-terminated
// when size > 0; it returns 1 when the name is a registered string cvar and
// the whole value fitted, else 0 (buf then holds "" or the cut value).
// cvar_get_string_dup returns a copy made with SDL_malloc (the caller frees it
// with SDL_free), or NULL when the name is no registered string cvar or there
// is no memory.
int cvar_get_string_copy(const char *name, char *buf, size_t size);
char *cvar_get_string_dup(const char *name);

// The registry mutex (recursive): hold it to read several cvars consistently
// or to dereference a bound string from a thread that does not set it.
void cvar_mutex_lock(void);
void cvar_mutex_unlock(void);

// Pending values, for diagnostics and tests.
uint32_t cvar_pending_count(void);
int cvar_is_pending(const char *name);

// Atomic reads of variables bound to 32-bit cvars, and a store for their owner's own resets. These
// are plain variables of the bound type, which SDL's atomics (SDL_atomic_t, no float) cannot be.
static inline int32_t cvar_load_int(const int32_t *variable) { return __atomic_load_n(variable, __ATOMIC_RELAXED); }
static inline uint32_t cvar_load_uint(const uint32_t *variable) { return __atomic_load_n(variable, __ATOMIC_RELAXED); }
static inline float cvar_load_float(const float *variable)
{
    float value;
    __atomic_load(variable, &value, __ATOMIC_RELAXED);
    return value;
}
static inline void cvar_store_uint(uint32_t *variable, uint32_t value)
{
    __atomic_store_n(variable, value, __ATOMIC_RELAXED);
}
