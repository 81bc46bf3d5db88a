// Small helpers shared by the host: formatting into new strings, reading and
// splitting files through PhysicsFS, the key=value line syntax, writing files,
// a few file-system and clock queries, UTF-8 decoding and a frame-rate meter.
// Every buffer returned here is allocated with SDL_malloc and belongs to the
// caller (SDL_free, or free_split_textfile for split files).
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <SDL_stdinc.h>

// One frames-per-second meter: the last 8 closed windows of at least 125 ms,
// plus the window in progress. A zeroed struct is a new meter.
struct FpsCounter {
    uint32_t total_ms;
    uint32_t total_frames;
    uint32_t window_start;
    uint32_t window_count;
    uint32_t window_ms[8];
    uint32_t window_frames[8];
    int32_t ring_index;
};

// The decoder's answer for a malformed sequence.
static constexpr uint32_t UTF8_INVALID_CODEPOINT = 0xFFFFFFFFu;

char *sprintf_alloc(SDL_PRINTF_FORMAT_STRING const char *fmt, ...) SDL_PRINTF_VARARG_FUNC(1);
char *vsprintf_alloc(const char *fmt, va_list ap);

// The whole file plus a NUL byte, or NULL. *len (optional) excludes the NUL
// and is 0 on failure.
void *loadfile(const char *path, uint64_t *len);

// Element 0 is the buffer holding the whole file with every line break
// replaced by NULs; elements 1..count-1 point at the following lines;
// element count is NULL.
char **split_textfile_into_lines(const char *path, uint64_t *count);
void free_split_textfile(char **lines);

// 1 for a valid line (key and value point into it, or both are NULL for a
// blank or comment line), 0 for an invalid one.
int split_key_value_string(char *line, char **key, char **value);

int write_dir_file_write(int append, const char *path, const void *data, uint64_t len);
int native_file_write(int append, const char *dir, const char *relpath, const void *data, uint64_t len);
// 1 when the name is exactly that of a replacing write's temporary file,
// ".write-<pid>-<n>.tmp", which a listing leaves out.
int is_write_temp_name(const char *name);
int storefile_write_override(const char *dir, const char *relpath, const void *data, uint64_t len);
int appendfile_write_override(const char *dir, const char *relpath, const void *data, uint64_t len);

int64_t lastmodtime(const char *path);
int path_exists(const char *path);
void current_datetime(int *year, int *month, int *day, int *hour, int *minute, int *second);

uint32_t utf8codepoint(const char **str);

uint32_t fps_iteration(FpsCounter *counter);
// fps_iteration with the clock given, so the meter can be driven by a test.
uint32_t fps_iteration_at(FpsCounter *counter, uint32_t now);

void ignore_sigpipe(void);
