#include "core/log.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>


#include <SDL.h>
#include <physfs.h>

#include "core/cvar.h"
#include "core/fileutil.h"
#include "core/janitor.h"

// The revision this binary was built from; the build may pass it in.
#ifndef BRAMBLEOAK_GIT_HASH
#define BRAMBLEOAK_GIT_HASH "0000000000000000000000000000000000000000"
#endif

static const char LOG_LIMITED_NOTICE[] = "(Too many logs entries like this, not logging it again.)";
static const int32_t LOG_LIMITED_MAX = 30;

static SDL_atomic_t log_initialised;
static SDL_atomic_t log_is_ready;
static SDL_atomic_t log_minimum = {LOG_LEVEL_DEBUG};

// Created once and kept for the life of the process: a thread that logs
// while the log shuts down must find a live mutex to learn that its entry
// is to be dropped.
static SDL_mutex *log_mutex = NULL;
// Serialises everyone who publishes (the job, the tick's fallback, the
// shutdown), so the file and stdout have one writer at a time.
static SDL_mutex *log_publish_mutex = NULL;

// Guarded by log_mutex.
static LogEntry *log_head = NULL;
static LogEntry *log_tail = NULL;
static char **log_filter_subsystems = NULL;
static int log_filter_count = 0;

// Guarded by log_publish_mutex.
static PHYSFS_File *log_file = NULL;

// Bound to the log.* cvars. The three strings are locked once applied and
// read only by log_ready; the five flags may be set from the simulation
// thread while a publisher reads them, hence the atomic loads.
static char *cvar_log_filename = NULL;
static char *cvar_log_level = NULL;
static char *cvar_log_filter_subsystems = NULL;
static uint32_t cvar_log_stdout = 0;
static uint32_t cvar_log_timing = 1;
static uint32_t cvar_log_level_char = 1;
static uint32_t cvar_log_subsystem = 1;
static uint32_t cvar_log_stdout_color = 0;

static int flag(const uint32_t *var) { return cvar_load_uint(var) != 0; }

static void reset_display_flags(void)
{
    cvar_store_uint(&cvar_log_stdout, 0u);
    cvar_store_uint(&cvar_log_timing, 1u);
    cvar_store_uint(&cvar_log_level_char, 1u);
    cvar_store_uint(&cvar_log_subsystem, 1u);
    cvar_store_uint(&cvar_log_stdout_color, 0u);
}

static void free_filters(char **filters, int count)
{
    for (int i = 0; i < count; i++) {
        SDL_free(filters[i]);
    }
    SDL_free(filters);
}

// Caller holds log_mutex.
static int is_filtered_locked(const char *subsystem, LogLevel level)
{
    if (!SDL_AtomicGet(&log_is_ready)) {
        return 0;
    }
    if ((uint32_t)SDL_AtomicGet(&log_minimum) > level) {
        return 1;
    }
    for (int i = 0; i < log_filter_count; i++) {
        if (SDL_strcasecmp(log_filter_subsystems[i], subsystem) == 0) {
            return 1;
        }
    }
    return 0;
}

static void write_entry(const char *subsystem, LogLevel level, const char *text, uint32_t printed)
{
    if (!SDL_AtomicGet(&log_initialised)) {
        return;
    }
    // No level passes "nothing": a code above the highest real level counts as that level.
    if (level > LOG_LEVEL_UNFILTERED) {
        level = LOG_LEVEL_UNFILTERED;
    }
    if (!subsystem) {
        subsystem = "???";
    }
    if (!text) {
        text = "(null)";
    }
    if (SDL_AtomicGet(&log_is_ready) && (uint32_t)SDL_AtomicGet(&log_minimum) > level) {
        return;
    }

    const uint64_t sublen = SDL_strlen(subsystem);
    const uint64_t textlen = SDL_strlen(text);
    const uint64_t total = (uint64_t)sizeof(LogEntry) + sublen + 1 + textlen + 1;
    if (total > (uint64_t)SIZE_MAX) {
        return;
    }
    LogEntry *entry = (LogEntry *)SDL_malloc((size_t)total);
    if (!entry) {
        return;
    }
    char *strings = (char *)(entry + 1);
    entry->level = level;
    entry->ticks = 0;
    entry->subsystem = strings;
    SDL_memcpy(entry->subsystem, subsystem, sublen + 1);
    entry->text = strings + sublen + 1;
    SDL_memcpy(entry->text, text, textlen + 1);
    entry->next = NULL;
    entry->printed = printed;

    SDL_mutex *mutex = (SDL_mutex *)SDL_AtomicGetPtr((void **)&log_mutex);
    SDL_LockMutex(mutex);
    if (!SDL_AtomicGet(&log_initialised) || is_filtered_locked(entry->subsystem, level)) {
        SDL_UnlockMutex(mutex);
        SDL_free(entry);
        return;
    }
    entry->ticks = SDL_GetTicks();
    if (log_tail) {
        log_tail->next = entry;
    } else {
        log_head = entry;
    }
    log_tail = entry;
    SDL_UnlockMutex(mutex);
}

void qor_log_write(const char *subsystem, LogLevel level, const char *text) { write_entry(subsystem, level, text, 0); }

void log_write_printed(const char *subsystem, LogLevel level, const char *text)
{
    write_entry(subsystem, level, text, 1);
}

void log_sdl(const char *subsystem, LogLevel level, const char *fmt, ...)
{
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    char *text = vsprintf_alloc(fmt, ap);
    va_end(ap);
    if (!text) {
        // Short of memory the message still reaches the console.
        SDL_LogMessageV(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_INFO, fmt, again);
        va_end(again);
        return;
    }
    va_end(again);
    SDL_Log("%s", text);
    // The parser's error lines end with one; a line of the file does not.
    size_t len = SDL_strlen(text);
    while (len > 0 && text[len - 1] == '\n') {
        text[--len] = '\0';
    }
    log_write_printed(subsystem, level, text);
    SDL_free(text);
}

static void log_formatted(const char *subsystem, LogLevel level, const char *fmt, va_list ap)
{
    if (!SDL_AtomicGet(&log_initialised) || (uint32_t)SDL_AtomicGet(&log_minimum) > level) {
        return;
    }
    char *text = vsprintf_alloc(fmt, ap);
    if (!text) {
        return;
    }
    qor_log_write(subsystem, level, text);
    SDL_free(text);
}

#define LOG_LEVEL_FUNCTION(name, level)                                                                                \
    void name(const char *subsystem, const char *fmt, ...)                                                             \
    {                                                                                                                  \
        va_list ap;                                                                                                    \
        va_start(ap, fmt);                                                                                             \
        log_formatted(subsystem, level, fmt, ap);                                                                      \
        va_end(ap);                                                                                                    \
    }

LOG_LEVEL_FUNCTION(log_spam, LOG_LEVEL_SPAM)
LOG_LEVEL_FUNCTION(log_debug, LOG_LEVEL_DEBUG)
LOG_LEVEL_FUNCTION(log_info, LOG_LEVEL_INFO)
LOG_LEVEL_FUNCTION(log_warn, LOG_LEVEL_WARN)
LOG_LEVEL_FUNCTION(log_error, LOG_LEVEL_ERROR)
LOG_LEVEL_FUNCTION(log_unfiltered, LOG_LEVEL_UNFILTERED)

void log_physfs_error(const char *fmt, ...)
{
    if (!SDL_AtomicGet(&log_initialised)) {
        return;
    }
    const char *why = PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode());
    va_list ap;
    va_start(ap, fmt);
    char *text = vsprintf_alloc(fmt, ap);
    va_end(ap);
    if (!text) {
        return;
    }
    char *full = sprintf_alloc("%s (%s)", text, why ? why : "");
    SDL_free(text);
    if (full) {
        qor_log_write("Engine", LOG_LEVEL_ERROR, full);
        SDL_free(full);
    }
}

void log_limited(int32_t *counter, const char *subsystem, LogLevel level, const char *fmt, ...)
{
    if (*counter >= LOG_LIMITED_MAX) {
        return;
    }
    *counter += 1;
    const int last = *counter == LOG_LIMITED_MAX;
    // Held across both appends so the last message and the notice stay
    // adjacent; qor_log_write takes the (recursive) mutex again.
    SDL_mutex *mutex = (SDL_mutex *)SDL_AtomicGetPtr((void **)&log_mutex);
    if (last && mutex) {
        SDL_LockMutex(mutex);
    }
    va_list ap;
    va_start(ap, fmt);
    log_formatted(subsystem, level, fmt, ap);
    va_end(ap);
    if (last && mutex) {
        qor_log_write(subsystem, level, LOG_LIMITED_NOTICE);
        SDL_UnlockMutex(mutex);
    }
}

LogEntry *log_get_entries(void)
{
    SDL_mutex *mutex = (SDL_mutex *)SDL_AtomicGetPtr((void **)&log_mutex);
    if (!mutex) {
        return NULL;
    }
    SDL_LockMutex(mutex);
    LogEntry *list = log_head;
    log_head = NULL;
    log_tail = NULL;
    SDL_UnlockMutex(mutex);
    return list;
}

void log_free_entries(LogEntry *list)
{
    while (list) {
        LogEntry *next = list->next;
        SDL_free(list);
        list = next;
    }
}

struct LevelLook {
    char ch;
    int colour; // 0: printed without colour
};

static LevelLook level_look(uint32_t level)
{
    switch (level) {
    case LOG_LEVEL_SPAM: return {'.', 90};
    case LOG_LEVEL_DEBUG: return {'?', 92};
    case LOG_LEVEL_INFO: return {'-', 97};
    case LOG_LEVEL_WARN: return {'#', 93};
    case LOG_LEVEL_ERROR: return {'!', 91};
    case LOG_LEVEL_UNFILTERED: return {'*', 96};
    default: return {'?', 0};
    }
}

static char *format_line(const LogEntry *e)
{
    const LevelLook look = level_look(e->level);
    char levelpart[4] = "";
    char timepart[16] = "";
    if (flag(&cvar_log_level_char)) {
        SDL_snprintf(levelpart, sizeof(levelpart), "%c ", look.ch);
    }
    if (flag(&cvar_log_timing)) {
        snprintf(timepart, sizeof(timepart), "%.6u ", (unsigned)(e->ticks / 1000));
    }
    const int with_subsystem = flag(&cvar_log_subsystem);
    return sprintf_alloc("%s%s%s%s%s%s", levelpart, timepart, with_subsystem ? "[" : "",
                         with_subsystem ? e->subsystem : "", with_subsystem ? "] " : "", e->text);
}

// Why a write came up short: a write that failed says so itself; one that wrote less than it
// was given, with no error, ran out of room (a full disk, a file-size limit).
static const char *write_failure(PHYSFS_sint64 written, size_t wanted, char *buf, size_t bufsize)
{
    if (written >= 0) {
        return written == (PHYSFS_sint64)wanted ? NULL : "no space left";
    }
    const int err = errno;
    const PHYSFS_ErrorCode code = PHYSFS_getLastErrorCode();
    if (code != PHYSFS_ERR_OK && code != PHYSFS_ERR_OS_ERROR) {
        return PHYSFS_getErrorByCode(code);
    }
    return err ? strerror_r(err, buf, bufsize) : "unknown error";
}

// Writes the line and its newline; NULL when both were written, else the reason.
static const char *write_line(PHYSFS_File *f, const char *line, size_t len, char *buf, size_t bufsize)
{
    // An error left over from an earlier call on this thread is not this write's.
    PHYSFS_getLastErrorCode();
    errno = 0;
    const char *why = write_failure(PHYSFS_writeBytes(f, line, len), len, buf, bufsize);
    if (!why) {
        why = write_failure(PHYSFS_writeBytes(f, "\n", 1), 1, buf, bufsize);
    }
    return why;
}

void log_publish(LogEntry *list)
{
    if (!list || !log_publish_mutex) {
        return;
    }
    SDL_LockMutex(log_publish_mutex);
    for (const LogEntry *e = list; e; e = e->next) {
        char *line = format_line(e);
        if (!line) {
            continue;
        }
        const size_t len = SDL_strlen(line);
        if (log_file) {
            char reason[128];
            const char *why = write_line(log_file, line, len, reason, sizeof(reason));
            if (why) {
                PHYSFS_File *f = log_file;
                log_file = NULL;
                log_error("Engine", "Failed to write log file! Giving up on further logging to this file. (%s)", why);
                PHYSFS_close(f);
            }
        }
        if (flag(&cvar_log_stdout) && !e->printed) {
            const LevelLook look = level_look(e->level);
            if (look.colour && flag(&cvar_log_stdout_color)) {
                fprintf(stdout, "\x1b[%dm%s\x1b[m\n", look.colour, line);
            } else {
                fprintf(stdout, "%s\n", line);
            }
            fflush(stdout);
        }
        SDL_free(line);
    }
    SDL_UnlockMutex(log_publish_mutex);
}

void log_publish_job(void *list)
{
    log_publish((LogEntry *)list);
    log_free_entries((LogEntry *)list);
}

int log_queue_publish(LogEntry *list)
{
    if (!list) {
        return 1;
    }
    if (janitor_queue_job(log_publish_job, list, -1, 0)) {
        return 1;
    }
    static int32_t refused_counter = 0;
    log_limited(&refused_counter, "Engine", LOG_LEVEL_ERROR,
                "Failed to start janitor job to publish logs, have to do it immediately on the simulation thread...");
    log_publish(list);
    log_free_entries(list);
    return 0;
}

int log_init(void)
{
    if (SDL_AtomicGet(&log_initialised)) {
        return 1;
    }
    if (!(SDL_mutex *)SDL_AtomicGetPtr((void **)&log_mutex)) {
        SDL_mutex *m = SDL_CreateMutex();
        if (!m) {
            return 0;
        }
        SDL_AtomicSetPtr((void **)&log_mutex, m);
    }
    if (!log_publish_mutex) {
        log_publish_mutex = SDL_CreateMutex();
        if (!log_publish_mutex) {
            return 0;
        }
    }
    SDL_mutex *mutex = (SDL_mutex *)SDL_AtomicGetPtr((void **)&log_mutex);
    SDL_LockMutex(mutex);
    SDL_AtomicSet(&log_is_ready, 0);
    free_filters(log_filter_subsystems, log_filter_count);
    log_filter_subsystems = NULL;
    log_filter_count = 0;
    log_free_entries(log_head);
    log_head = NULL;
    log_tail = NULL;
    SDL_AtomicSet(&log_minimum, LOG_LEVEL_DEBUG);
    reset_display_flags();
    SDL_AtomicSet(&log_initialised, 1);
    SDL_UnlockMutex(mutex);

    int year, month, day, hour, minute, second;
    current_datetime(&year, &month, &day, &hour, &minute, &second);
    log_unfiltered("Engine", "Log started at %d/%d/%d %d:%d:%d", year, month, day, hour, minute, second);
    log_unfiltered("Engine", "This copy of the engine is git hash %s, built on %s, at %s", BRAMBLEOAK_GIT_HASH,
                   __DATE__, __TIME__);
    log_unfiltered("Engine", "Platform: %s", SDL_GetPlatform());
    return 1;
}

static int metadata_is_production(void)
{
    CvarType type = 0;
    void *storage = cvar_get("game_metadata.deployment", &type, NULL);
    if (!storage || (type != CVAR_TYPE_BOOL && type != CVAR_TYPE_UINT && type != CVAR_TYPE_INT)) {
        return 0;
    }
    return cvar_load_uint((const uint32_t *)storage) != 0;
}

static int parse_level(const char *name, uint32_t *out)
{
    static const struct {
        const char *name;
        uint32_t level;
    } names[] = {
        {"spam", LOG_LEVEL_SPAM},       {"debug", LOG_LEVEL_DEBUG}, {"info", LOG_LEVEL_INFO},
        {"warn", LOG_LEVEL_WARN},       {"error", LOG_LEVEL_ERROR}, {"unfiltered", LOG_LEVEL_UNFILTERED},
        {"nothing", LOG_LEVEL_NOTHING},
    };
    for (const auto &n : names) {
        if (name && SDL_strcmp(name, n.name) == 0) {
            *out = n.level;
            return 1;
        }
    }
    return 0;
}

// Splits "a, b,,c" into trimmed, non-empty pieces without case-blind repeats.
static int parse_filters(const char *spec, char ***out, int *out_count)
{
    *out = NULL;
    *out_count = 0;
    if (!spec || !*spec) {
        return 1;
    }
    const size_t speclen = SDL_strlen(spec);
    char **list = (char **)SDL_calloc(speclen / 2 + 1, sizeof(char *));
    if (!list) {
        return 0;
    }
    int count = 0;
    const char *p = spec;
    for (;;) {
        const char *comma = SDL_strchr(p, ',');
        const char *end = comma ? comma : p + SDL_strlen(p);
        const char *b = p;
        while (b < end && *b == ' ') {
            b++;
        }
        const char *e = end;
        while (e > b && e[-1] == ' ') {
            e--;
        }
        if (e > b) {
            char *piece = sprintf_alloc("%.*s", (int)(e - b), b);
            if (!piece) {
                free_filters(list, count);
                return 0;
            }
            int dup = 0;
            for (int i = 0; i < count && !dup; i++) {
                dup = SDL_strcasecmp(list[i], piece) == 0;
            }
            if (dup) {
                SDL_free(piece);
            } else {
                list[count++] = piece;
            }
        }
        if (!comma) {
            break;
        }
        p = comma + 1;
    }
    if (count == 0) {
        SDL_free(list);
        list = NULL;
    }
    *out = list;
    *out_count = count;
    return 1;
}

int log_ready(void)
{
    if (!SDL_AtomicGet(&log_initialised)) {
        return 0;
    }
    const int production = metadata_is_production();

    char *gameid = cvar_get_string_dup("game_metadata.gameid");
    char *default_filename = gameid ? sprintf_alloc("%s.log", gameid) : NULL;
    SDL_free(gameid);

    int ok =
        cvar_register_string("log.filename", "filename to write log data to", &cvar_log_filename,
                             default_filename ? default_filename : "") &&
        cvar_register_string("log.level",
                             "One of [spam, debug, info, warn, error, unfiltered, nothing]. "
                             "Filter out everything less than.",
                             &cvar_log_level, production ? "info" : "debug") &&
        cvar_register_string("log.filter_subsystems", "Comma-separated list of subsystems to ignore logging for",
                             &cvar_log_filter_subsystems, "") &&
        cvar_register_bool("log.stdout", "True if we should write logs to stdout", &cvar_log_stdout,
                           production ? 0 : 1) &&
        cvar_register_bool("log.timing", "True if we should include the timing in the log output", &cvar_log_timing,
                           1) &&
        cvar_register_bool("log.level_char", "True if we should include the logging level character in the log output",
                           &cvar_log_level_char, 1) &&
        cvar_register_bool("log.subsystem", "True if we should include the subsystem name in the log output",
                           &cvar_log_subsystem, 1) &&
        cvar_register_bool("log.stdout_color", "True if we should colorize logs sent to stdout", &cvar_log_stdout_color,
                           isatty(1) ? 1 : 0);
    SDL_free(default_filename);
    if (!ok) {
        return 0;
    }
    cvar_lock("log.filename");
    cvar_lock("log.level");
    cvar_lock("log.filter_subsystems");

    uint32_t minimum = LOG_LEVEL_DEBUG;
    if (!parse_level(cvar_log_level, &minimum)) {
        minimum = production ? LOG_LEVEL_INFO : LOG_LEVEL_DEBUG;
        log_error("Engine", "Cvar log.level value '%s' is unknown. Defaulting to '%s'.",
                  cvar_log_level ? cvar_log_level : "", production ? "info" : "debug");
    }

    char **filters = NULL;
    int filter_count = 0;
    if (!parse_filters(cvar_log_filter_subsystems, &filters, &filter_count)) {
        SDL_SetError("Out of memory");
        return 0;
    }

    if (cvar_log_filename && *cvar_log_filename && PHYSFS_isInit()) {
        char *path = SDL_strchr(cvar_log_filename, '/') ? SDL_strdup(cvar_log_filename)
                                                        : sprintf_alloc("logs/%s", cvar_log_filename);
        if (path) {
            PHYSFS_File *f = PHYSFS_openWrite(path);
            if (!f) {
                log_physfs_error("Failed to open logfile '%s'", path);
                log_error("Engine", "Continuing on without log file, hoping this log info is going elsewhere, too.");
            }
            SDL_LockMutex(log_publish_mutex);
            if (log_file) {
                PHYSFS_close(log_file);
            }
            log_file = f;
            SDL_UnlockMutex(log_publish_mutex);
            SDL_free(path);
        }
    }

    SDL_mutex *mutex = (SDL_mutex *)SDL_AtomicGetPtr((void **)&log_mutex);
    SDL_LockMutex(mutex);
    free_filters(log_filter_subsystems, log_filter_count);
    log_filter_subsystems = filters;
    log_filter_count = filter_count;
    SDL_AtomicSet(&log_minimum, minimum);
    SDL_AtomicSet(&log_is_ready, 1);
    LogEntry *kept_head = NULL;
    LogEntry *kept_tail = NULL;
    for (LogEntry *e = log_head; e;) {
        LogEntry *next = e->next;
        if (is_filtered_locked(e->subsystem, e->level)) {
            SDL_free(e);
        } else {
            e->next = NULL;
            if (kept_tail) {
                kept_tail->next = e;
            } else {
                kept_head = e;
            }
            kept_tail = e;
        }
        e = next;
    }
    log_head = kept_head;
    log_tail = kept_tail;
    SDL_UnlockMutex(mutex);
    return 1;
}

void log_quit(void)
{
    if (!SDL_AtomicGet(&log_initialised)) {
        return;
    }
    qor_log_write("Engine", LOG_LEVEL_UNFILTERED, "Logging shutting down");

    // Closing the door and taking the list in one step: whatever another
    // thread appends from here on is dropped instead of stranded.
    SDL_mutex *mutex = (SDL_mutex *)SDL_AtomicGetPtr((void **)&log_mutex);
    SDL_LockMutex(mutex);
    SDL_AtomicSet(&log_initialised, 0);
    LogEntry *list = log_head;
    log_head = NULL;
    log_tail = NULL;
    SDL_UnlockMutex(mutex);

    log_publish(list);
    log_free_entries(list);

    SDL_LockMutex(log_publish_mutex);
    if (log_file) {
        PHYSFS_close(log_file);
        log_file = NULL;
    }
    SDL_UnlockMutex(log_publish_mutex);

    SDL_LockMutex(mutex);
    SDL_AtomicSet(&log_is_ready, 0);
    SDL_AtomicSet(&log_minimum, LOG_LEVEL_DEBUG);
    free_filters(log_filter_subsystems, log_filter_count);
    log_filter_subsystems = NULL;
    log_filter_count = 0;
    SDL_UnlockMutex(mutex);
}

void log_emergency_quit(void)
{
    if (SDL_AtomicGet(&log_initialised) && !SDL_AtomicGet(&log_is_ready)) {
        log_ready();
    }
    log_quit();
}
