// The log: any thread appends entries to one pending list; once per tick the
// list is handed to the console and published (file, stdout) by a job.
#pragma once

#include <stdint.h>
#include <stdarg.h>

#include <SDL_stdinc.h>

typedef uint32_t LogLevel;

static constexpr LogLevel LOG_LEVEL_SPAM = 0;
static constexpr LogLevel LOG_LEVEL_DEBUG = 1;
static constexpr LogLevel LOG_LEVEL_INFO = 2;
static constexpr LogLevel LOG_LEVEL_WARN = 3;
static constexpr LogLevel LOG_LEVEL_ERROR = 4;
static constexpr LogLevel LOG_LEVEL_UNFILTERED = 0x7FFFFFFEu;
static constexpr LogLevel LOG_LEVEL_NOTHING = 0x7FFFFFFFu;

// One allocation: this struct, then the NUL-terminated subsystem and text.
struct LogEntry {
    uint32_t level;
    uint32_t ticks;
    char *subsystem;
    char *text;
    LogEntry *next;
    // Set when whoever wrote the entry has printed its text already: the log file and the
    // console get it, standard output not a second time.
    uint32_t printed;
};

int log_init(void);
int log_ready(void);

void qor_log_write(const char *subsystem, LogLevel level, const char *text);
// An entry for text its writer has printed itself (see LogEntry::printed).
void log_write_printed(const char *subsystem, LogLevel level, const char *text);
// Prints the text with SDL_Log, as the engine reports what went wrong in the game's code, and
// keeps it in the log file in order with the other lines.
void log_sdl(const char *subsystem, LogLevel level, SDL_PRINTF_FORMAT_STRING const char *fmt, ...)
    SDL_PRINTF_VARARG_FUNC(3);

void log_spam(const char *subsystem, SDL_PRINTF_FORMAT_STRING const char *fmt, ...) SDL_PRINTF_VARARG_FUNC(2);
void log_debug(const char *subsystem, SDL_PRINTF_FORMAT_STRING const char *fmt, ...) SDL_PRINTF_VARARG_FUNC(2);
void log_info(const char *subsystem, SDL_PRINTF_FORMAT_STRING const char *fmt, ...) SDL_PRINTF_VARARG_FUNC(2);
void log_warn(const char *subsystem, SDL_PRINTF_FORMAT_STRING const char *fmt, ...) SDL_PRINTF_VARARG_FUNC(2);
void log_error(const char *subsystem, SDL_PRINTF_FORMAT_STRING const char *fmt, ...) SDL_PRINTF_VARARG_FUNC(2);
void log_unfiltered(const char *subsystem, SDL_PRINTF_FORMAT_STRING const char *fmt, ...) SDL_PRINTF_VARARG_FUNC(2);
void log_physfs_error(SDL_PRINTF_FORMAT_STRING const char *fmt, ...) SDL_PRINTF_VARARG_FUNC(1);
void log_limited(int32_t *counter, const char *subsystem, LogLevel level, SDL_PRINTF_FORMAT_STRING const char *fmt, ...)
    SDL_PRINTF_VARARG_FUNC(4);

// Takes the whole pending list (oldest first) and leaves it empty.
LogEntry *log_get_entries(void);
// Writes one line per entry; does not release them.
void log_publish(LogEntry *list);
void log_free_entries(LogEntry *list);
// Job function: publishes the list given as its argument, then releases it.
void log_publish_job(void *list);
// The per-tick hand-over: queues log_publish_job for the list on the job
// pool; when the pool refuses, publishes and releases it right here.
// Returns 1 when queued, 0 when it was published on the calling thread.
int log_queue_publish(LogEntry *list);

void log_quit(void);
void log_emergency_quit(void);
