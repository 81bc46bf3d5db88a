#include "core/cvar.h"

#include <locale.h>
#include <stdlib.h>

#include <mutex>

#include <SDL.h>

#include "core/fileutil.h"
#include "core/log.h"

// Newest entry first; entries are only added at the head and never removed
// before cvar_quit, so a snapshot of the head can be walked without the mutex.
static CvarEntry *cvar_list = NULL;
static CvarPending *cvar_pending_list = NULL;
static CvarRegisterCallback cvar_register_callback_fn = NULL;
static void *cvar_register_callback_data = NULL;

// Recursive so that a holder of cvar_mutex_lock can still call the cvar_*
// functions (lock a cvar, then read its string, say). Messages are logged and
// the register callback is called after the mutex is released, so neither the
// log nor the callback (which runs Ruby) ever runs under it by our doing.
static std::recursive_mutex cvar_mutex;

enum StoreResult { STORE_OK, STORE_LOCKED, STORE_FAILED };

static CvarEntry *find_entry(const char *name)
{
    for (CvarEntry *e = cvar_list; e; e = e->next) {
        if (SDL_strcmp(e->name, name) == 0) {
            return e;
        }
    }
    return NULL;
}

static CvarPending *find_pending(const char *name)
{
    for (CvarPending *p = cvar_pending_list; p; p = p->next) {
        if (SDL_strcmp(p->name, name) == 0) {
            return p;
        }
    }
    return NULL;
}

static void unlink_pending(CvarPending *p)
{
    if (p->prev) {
        p->prev->next = p->next;
    } else {
        cvar_pending_list = p->next;
    }
    if (p->next) {
        p->next->prev = p->prev;
    }
    p->prev = p->next = NULL;
}

static void free_pending(CvarPending *p)
{
    SDL_free(p->name);
    SDL_free(p->value);
    SDL_free(p);
}

// Parses text into the entry's storage. Called with the mutex held; the
// caller reports a refusal once the mutex is released. 32-bit values are
// stored atomically because other threads read the bound variables directly.
// Cvar texts write a decimal point whatever LC_NUMERIC a library has set: read
// in its locale, "0.5" would stop at the point and give 0.
static double read_float(const char *text)
{
    static const locale_t c_numeric = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
    return c_numeric ? strtod_l(text, NULL, c_numeric) : SDL_strtod(text, NULL);
}

static StoreResult cvar_set_from_string(CvarEntry *entry, const char *text)
{
    if (entry->locked) {
        return STORE_LOCKED;
    }
    switch (entry->type) {
    case CVAR_TYPE_STRING: {
        char *copy = SDL_strdup(text);
        if (!copy) {
            SDL_OutOfMemory();
            return STORE_FAILED;
        }
        char **slot = (char **)entry->storage;
        char *old = __atomic_load_n(slot, __ATOMIC_RELAXED);
        __atomic_store_n(slot, copy, __ATOMIC_RELEASE);
        SDL_free(old);
        break;
    }
    case CVAR_TYPE_INT:
        __atomic_store_n((int32_t *)entry->storage, (int32_t)(uint32_t)(unsigned long)SDL_strtol(text, NULL, 10),
                         __ATOMIC_RELAXED);
        break;
    case CVAR_TYPE_UINT:
        __atomic_store_n((uint32_t *)entry->storage, (uint32_t)SDL_strtoul(text, NULL, 10), __ATOMIC_RELAXED);
        break;
    case CVAR_TYPE_FLOAT: {
        float value = (float)read_float(text);
        __atomic_store((float *)entry->storage, &value, __ATOMIC_RELAXED);
        break;
    }
    case CVAR_TYPE_BOOL: {
        uint32_t value = (SDL_strtol(text, NULL, 10) != 0 || SDL_strcasecmp(text, "true") == 0) ? 1 : 0;
        __atomic_store_n((uint32_t *)entry->storage, value, __ATOMIC_RELAXED);
        break;
    }
    default: return STORE_FAILED;
    }
    return STORE_OK;
}

static void log_refusal(const char *name, const char *text)
{
    log_error("Engine", "Refusing to set locked cvar '%s' to '%s'", name, text);
}

int cvar_init(void) { return 1; }

void cvar_quit(void)
{
    std::lock_guard<std::recursive_mutex> guard(cvar_mutex);
    CvarEntry *e = cvar_list;
    while (e) {
        CvarEntry *next = e->next;
        if (e->type == CVAR_TYPE_STRING) {
            // Bound host variables must never be left pointing at freed memory.
            char **slot = (char **)e->storage;
            char *old = __atomic_load_n(slot, __ATOMIC_RELAXED);
            __atomic_store_n(slot, (char *)NULL, __ATOMIC_RELEASE);
            SDL_free(old);
        }
        SDL_free(e->name);
        SDL_free(e->description);
        SDL_free(e);
        e = next;
    }
    cvar_list = NULL;
    CvarPending *p = cvar_pending_list;
    while (p) {
        CvarPending *next = p->next;
        free_pending(p);
        p = next;
    }
    cvar_pending_list = NULL;
    cvar_register_callback_fn = NULL;
    cvar_register_callback_data = NULL;
}

int cvar_register(const char *name, CvarType type, const char *description, void *variable, const char *default_value)
{
    if (!name || !description || !default_value) {
        return 0;
    }
    if (type < CVAR_TYPE_STRING || type > CVAR_TYPE_BOOL) {
        return 0;
    }

    CvarEntry *entry = (CvarEntry *)SDL_calloc(1, sizeof(CvarEntry));
    if (!entry) {
        SDL_OutOfMemory();
        return 0;
    }
    entry->name = SDL_strdup(name);
    entry->description = SDL_strdup(description);
    if (!entry->name || !entry->description) {
        SDL_free(entry->name);
        SDL_free(entry->description);
        SDL_free(entry);
        SDL_OutOfMemory();
        return 0;
    }
    entry->type = type;
    entry->storage = variable ? variable : (void *)&entry->own_value;

    CvarPending *pending;
    CvarRegisterCallback fn;
    void *data;
    {
        std::lock_guard<std::recursive_mutex> guard(cvar_mutex);
        pending = find_pending(name);
        if (cvar_set_from_string(entry, pending ? pending->value : default_value) != STORE_OK) {
            // A string that cannot be copied: nothing is registered, the
            // pending value stays for a later attempt.
            SDL_free(entry->name);
            SDL_free(entry->description);
            SDL_free(entry);
            return 0;
        }
        entry->next = cvar_list;
        cvar_list = entry;
        if (pending) {
            unlink_pending(pending);
        }
        fn = cvar_register_callback_fn;
        data = cvar_register_callback_data;
    }

    log_spam("Engine", "Registered cvar \"%s\" (\"%s\") [%s value: \"%s\"]", entry->name, entry->description,
             pending ? "pending" : "default", pending ? pending->value : default_value);
    if (fn) {
        fn(data, entry->name, entry->description, entry->type);
    }
    if (pending) {
        free_pending(pending);
    }
    return 1;
}

int cvar_register_string(const char *name, const char *description, char **variable, const char *default_value)
{
    return cvar_register(name, CVAR_TYPE_STRING, description, variable, default_value);
}

int cvar_register_int(const char *name, const char *description, int32_t *variable, int32_t default_value)
{
    char text[64];
    SDL_snprintf(text, sizeof(text), "%d", (int)default_value);
    return cvar_register(name, CVAR_TYPE_INT, description, variable, text);
}

int cvar_register_uint(const char *name, const char *description, uint32_t *variable, uint32_t default_value)
{
    char text[64];
    SDL_snprintf(text, sizeof(text), "%u", (unsigned int)default_value);
    return cvar_register(name, CVAR_TYPE_UINT, description, variable, text);
}

int cvar_register_bool(const char *name, const char *description, uint32_t *variable, int default_value)
{
    return cvar_register(name, CVAR_TYPE_BOOL, description, variable, default_value ? "true" : "false");
}

void *cvar_get(const char *name, CvarType *out_type, const char **out_description)
{
    std::lock_guard<std::recursive_mutex> guard(cvar_mutex);
    CvarEntry *e = name ? find_entry(name) : NULL;
    if (out_type) {
        *out_type = e ? e->type : 0;
    }
    if (out_description) {
        *out_description = e ? e->description : NULL;
    }
    return e ? e->storage : NULL;
}

int cvar_set(const char *name, const char *value)
{
    if (!name || !value) {
        return 0;
    }

    std::unique_lock<std::recursive_mutex> guard(cvar_mutex);
    CvarEntry *e = find_entry(name);
    if (e) {
        StoreResult result = cvar_set_from_string(e, value);
        guard.unlock();
        log_spam("Engine", "Setting cvar '%s' to '%s'.", e->name, value);
        if (result == STORE_LOCKED) {
            log_refusal(e->name, value);
        }
        return result == STORE_OK;
    }

    char *copy = SDL_strdup(value);
    if (!copy) {
        SDL_OutOfMemory();
        return 0;
    }
    CvarPending *p = find_pending(name);
    if (p) {
        SDL_free(p->value);
        p->value = copy;
    } else {
        p = (CvarPending *)SDL_calloc(1, sizeof(CvarPending));
        char *name_copy = p ? SDL_strdup(name) : NULL;
        if (!name_copy) {
            SDL_free(p);
            SDL_free(copy);
            SDL_OutOfMemory();
            return 0;
        }
        p->name = name_copy;
        p->value = copy;
        p->next = cvar_pending_list;
        if (cvar_pending_list) {
            cvar_pending_list->prev = p;
        }
        cvar_pending_list = p;
    }
    guard.unlock();
    log_spam("Engine", "Marked unregistered cvar '%s' (value '%s') as pending.", name, value);
    return 1;
}

static int set_locked_flag(const char *name, uint32_t locked)
{
    std::lock_guard<std::recursive_mutex> guard(cvar_mutex);
    CvarEntry *e = name ? find_entry(name) : NULL;
    if (!e) {
        return 0;
    }
    e->locked = locked;
    return 1;
}

int cvar_lock(const char *name) { return set_locked_flag(name, 1); }

int cvar_unlock(const char *name) { return set_locked_flag(name, 0); }

uint32_t cvar_islocked(const char *name)
{
    std::lock_guard<std::recursive_mutex> guard(cvar_mutex);
    CvarEntry *e = name ? find_entry(name) : NULL;
    return e ? e->locked : 0;
}

void cvar_set_register_callback(CvarRegisterCallback fn, void *data)
{
    CvarEntry *head;
    {
        // Storing the callback and taking the snapshot under one hold means a
        // registration on another thread is reported exactly once: either by
        // the replay below or by its own call.
        std::lock_guard<std::recursive_mutex> guard(cvar_mutex);
        cvar_register_callback_fn = fn;
        cvar_register_callback_data = data;
        head = cvar_list;
    }
    if (!fn) {
        return;
    }
    for (CvarEntry *e = head; e; e = e->next) {
        fn(data, e->name, e->description, e->type);
    }
}

// An editor's UTF-8 byte-order mark would otherwise become part of the first
// key and the first setting would be silently lost.
static char *skip_bom(char *line)
{
    if ((unsigned char)line[0] == 0xEF && (unsigned char)line[1] == 0xBB && (unsigned char)line[2] == 0xBF) {
        return line + 3;
    }
    return line;
}

void load_cvars_from_file(const char *path)
{
    uint64_t count = 0;
    char **lines = split_textfile_into_lines(path, &count);
    if (!lines) {
        return;
    }
    log_debug("Engine", "Loading cvars from file '%s' ...", path);
    for (uint64_t i = 0; i < count && lines[i]; i++) {
        char *line = i == 0 ? skip_bom(lines[i]) : lines[i];
        char *key = NULL;
        char *value = NULL;
        unsigned int lineno = (unsigned int)(i + 1);
        if (!split_key_value_string(line, &key, &value)) {
            log_warn("Engine", "%s: invalid data on line %u, ignored", path, lineno);
            continue;
        }
        if (!key) {
            continue;
        }
        log_debug("Engine", "File '%s' line %d setting cvar '%s' to '%s'", path, (int)lineno, key, value);
        cvar_set(key, value);
    }
    log_debug("Engine", "File '%s' complete", path);
    free_split_textfile(lines);
}

int cvar_get_string_copy(const char *name, char *buf, size_t size)
{
    std::lock_guard<std::recursive_mutex> guard(cvar_mutex);
    CvarEntry *e = name ? find_entry(name) : NULL;
    const char *value = "";
    int found = 0;
    if (e && e->type == CVAR_TYPE_STRING) {
        found = 1;
        const char *s = *(char **)e->storage;
        if (s) {
            value = s;
        }
    }
    if (!buf || size == 0) {
        return 0;
    }
    size_t len = SDL_strlcpy(buf, value, size);
    return found && len < size;
}

char *cvar_get_string_dup(const char *name)
{
    std::lock_guard<std::recursive_mutex> guard(cvar_mutex);
    CvarEntry *e = name ? find_entry(name) : NULL;
    if (!e || e->type != CVAR_TYPE_STRING) {
        return NULL;
    }
    const char *s = *(char **)e->storage;
    char *copy = SDL_strdup(s ? s : "");
    if (!copy) {
        SDL_OutOfMemory();
    }
    return copy;
}

void cvar_mutex_lock(void) { cvar_mutex.lock(); }

void cvar_mutex_unlock(void) { cvar_mutex.unlock(); }

uint32_t cvar_pending_count(void)
{
    std::lock_guard<std::recursive_mutex> guard(cvar_mutex);
    uint32_t n = 0;
    for (CvarPending *p = cvar_pending_list; p; p = p->next) {
        n++;
    }
    return n;
}

int cvar_is_pending(const char *name)
{
    std::lock_guard<std::recursive_mutex> guard(cvar_mutex);
    return name && find_pending(name) != NULL;
}
