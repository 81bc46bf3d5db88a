#include "core/fileutil.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>


#include <SDL.h>
#include <physfs.h>

char *vsprintf_alloc(const char *fmt, va_list ap)
{
    if (!fmt) {
        return NULL;
    }
    // Each pass consumes an argument list, so measure with a copy.
    va_list measure;
    va_copy(measure, ap);
    const int len = SDL_vsnprintf(NULL, 0, fmt, measure);
    va_end(measure);
    if (len < 0) {
        return NULL;
    }
    char *buf = (char *)SDL_malloc((size_t)len + 1);
    if (!buf) {
        return NULL;
    }
    va_list format;
    va_copy(format, ap);
    const int len2 = SDL_vsnprintf(buf, (size_t)len + 1, fmt, format);
    va_end(format);
    if (len2 != len) {
        SDL_free(buf);
        return NULL;
    }
    return buf;
}

char *sprintf_alloc(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *result = vsprintf_alloc(fmt, ap);
    va_end(ap);
    return result;
}

void *loadfile(const char *path, uint64_t *len)
{
    if (len) {
        *len = 0;
    }
    if (!path) {
        return NULL;
    }
    PHYSFS_Stat st;
    if (!PHYSFS_stat(path, &st) || st.filetype == PHYSFS_FILETYPE_DIRECTORY) {
        return NULL;
    }
    // A size of -1 means "unknown"; anything that would not fit an
    // allocation (plus the NUL) is refused too.
    if (st.filesize < 0 || (uint64_t)st.filesize >= (uint64_t)SIZE_MAX) {
        return NULL;
    }
    const uint64_t size = (uint64_t)st.filesize;
    char *buf = (char *)SDL_malloc((size_t)size + 1);
    if (!buf) {
        return NULL;
    }
    PHYSFS_File *f = PHYSFS_openRead(path);
    if (!f) {
        SDL_free(buf);
        return NULL;
    }
    const PHYSFS_sint64 got = size ? PHYSFS_readBytes(f, buf, size) : 0;
    PHYSFS_close(f);
    if (got < 0 || (uint64_t)got != size) {
        SDL_free(buf);
        return NULL;
    }
    buf[size] = '\0';
    if (len) {
        *len = size;
    }
    return buf;
}

char **split_textfile_into_lines(const char *path, uint64_t *count)
{
    if (count) {
        *count = 0;
    }
    uint64_t len = 0;
    char *buf = (char *)loadfile(path, &len);
    if (!buf) {
        return NULL;
    }

    uint64_t cap = 16;
    uint64_t n = 0;
    char **lines = (char **)SDL_malloc(sizeof(char *) * cap);
    if (!lines) {
        SDL_free(buf);
        return NULL;
    }
    lines[n++] = buf;

    for (uint64_t i = 0; i < len; i++) {
        const char ch = buf[i];
        if (ch != '\n' && ch != '\r') {
            continue;
        }
        buf[i] = '\0';
        if (ch == '\r' && i + 1 < len && buf[i + 1] == '\n') {
            buf[++i] = '\0';
        }
        // Room for this line and the closing NULL.
        if (n + 1 >= cap) {
            if (cap > (UINT64_MAX / 2) / sizeof(char *)) {
                SDL_free(lines);
                SDL_free(buf);
                return NULL;
            }
            const uint64_t newcap = cap * 2;
            char **grown = (char **)SDL_realloc(lines, (size_t)(sizeof(char *) * newcap));
            if (!grown) {
                SDL_free(lines);
                SDL_free(buf);
                return NULL;
            }
            lines = grown;
            cap = newcap;
        }
        lines[n++] = buf + i + 1;
    }
    lines[n] = NULL;
    if (count) {
        *count = n;
    }
    return lines;
}

void free_split_textfile(char **lines)
{
    if (lines) {
        SDL_free(lines[0]);
        SDL_free(lines);
    }
}

int split_key_value_string(char *line, char **key, char **value)
{
    *key = NULL;
    *value = NULL;
    if (!line) {
        return 1;
    }
    char *p = line;
    while (*p && SDL_isspace((unsigned char)*p)) {
        p++;
    }
    if (*p == '\0' || *p == '#' || *p == ';') {
        return 1;
    }

    char *k = p;
    *key = k;
    char *eq = SDL_strchr(k, '=');
    if (!eq || eq == k) {
        return 0;
    }
    *eq = '\0';
    char *end = eq;
    while (end > k && SDL_isspace((unsigned char)end[-1])) {
        *--end = '\0';
    }

    char *v = eq + 1;
    while (*v && SDL_isspace((unsigned char)*v)) {
        v++;
    }
    end = v + SDL_strlen(v);
    while (end > v && SDL_isspace((unsigned char)end[-1])) {
        *--end = '\0';
    }
    *value = v;
    return 1;
}

int write_dir_file_write(int append, const char *path, const void *data, uint64_t len)
{
    if (!path || (len && !data)) {
        return 0;
    }
    const char *slash = SDL_strrchr(path, '/');
    if (slash && slash != path) {
        char *parent = sprintf_alloc("%.*s", (int)(slash - path), path);
        if (!parent) {
            return 0;
        }
        PHYSFS_mkdir(parent); // a failure shows as the open failing
        SDL_free(parent);
    }
    PHYSFS_File *f = append ? PHYSFS_openAppend(path) : PHYSFS_openWrite(path);
    if (!f) {
        return 0;
    }
    int ok = 1;
    if (len) {
        const PHYSFS_sint64 wrote = PHYSFS_writeBytes(f, data, len);
        ok = wrote >= 0 && (uint64_t)wrote == len;
    }
    if (!PHYSFS_close(f)) {
        ok = 0;
    }
    return ok;
}

// A relative path that stays below its directory: not empty, not absolute,
// and no "." or ".." component.
static int relpath_is_contained(const char *rel)
{
    if (!rel || !*rel || *rel == '/') {
        return 0;
    }
    const char *p = rel;
    for (;;) {
        const char *e = SDL_strchr(p, '/');
        const size_t n = e ? (size_t)(e - p) : SDL_strlen(p);
        if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) {
            return 0;
        }
        if (!e) {
            return 1;
        }
        p = e + 1;
    }
}

static int write_all(int fd, const char *data, uint64_t len)
{
    while (len > 0) {
        const size_t chunk = len > (uint64_t)(1u << 30) ? (size_t)(1u << 30) : (size_t)len;
        const ssize_t wrote = write(fd, data, chunk);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 0;
        }
        data += wrote;
        len -= (uint64_t)wrote;
    }
    return 1;
}

// Opens (creating with mode 0700 when missing) the folder `name` inside the
// folder `parent`, never through a symbolic link. -1 on failure.
static int open_subdir(int parent, const char *name)
{
    if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
        PHYSFS_setErrorCode(PHYSFS_ERR_IO);
    }
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A run of 1 to 10 decimal digits without a leading zero (a lone "0" is one),
// as "%ld" and "%u" print; its value in *out. The end of the run, or NULL.
static const char *decimal_run(const char *p, uint64_t *out)
{
    uint64_t v = 0;
    const char *start = p;
    while (*p >= '0' && *p <= '9' && p - start < 11) {
        v = v * 10 + (uint64_t)(*p - '0');
        p++;
    }
    const ptrdiff_t n = p - start;
    if (n == 0 || n > 10 || (n > 1 && *start == '0')) {
        return NULL;
    }
    *out = v;
    return p;
}

// The pid in a name that is exactly a replacing write's temporary file,
// ".write-<pid>-<n>.tmp"; 0 for any other name.
static pid_t write_temp_pid(const char *name)
{
    static const char prefix[] = ".write-";
    if (!name || SDL_strncmp(name, prefix, sizeof(prefix) - 1) != 0) {
        return 0;
    }
    uint64_t pid = 0, n = 0;
    const char *p = decimal_run(name + sizeof(prefix) - 1, &pid);
    if (!p || *p != '-' || pid == 0 || pid > INT32_MAX) {
        return 0;
    }
    p = decimal_run(p + 1, &n);
    if (!p || n > UINT32_MAX || SDL_strcmp(p, ".tmp") != 0) {
        return 0;
    }
    return (pid_t)pid;
}

int is_write_temp_name(const char *name) { return write_temp_pid(name) != 0; }

// Removes what writes killed mid-save left in the folder. A file goes only
// when its name is exactly a temporary file's, the process it names is not
// running, and nobody holds its lock: a pid may have been given to another
// process, or belong to another pid namespace, and either sign of life keeps
// the file.
static void remove_stale_temps(int dirfd)
{
    const int fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    DIR *dir = fd == -1 ? NULL : fdopendir(fd);
    if (!dir) {
        if (fd != -1) close(fd);
        return;
    }
    const pid_t self = getpid();
    for (const struct dirent *e = readdir(dir); e; e = readdir(dir)) {
        const pid_t pid = write_temp_pid(e->d_name);
        if (pid == 0 || pid == self || kill(pid, 0) == 0 || errno != ESRCH) {
            continue;
        }
        const int t = openat(dirfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (t == -1) {
            continue;
        }
        struct stat st;
        if (fstat(t, &st) == 0 && S_ISREG(st.st_mode) && flock(t, LOCK_EX | LOCK_NB) == 0) {
            unlinkat(dirfd, e->d_name, 0);
        }
        close(t);
    }
    closedir(dir);
}

// Replaces `name` in the folder `dirfd` with the bytes: they go to a new file
// beside it, which is flushed and then renamed over the old one, so a reader
// (or a kill at any moment) sees either the old file or the new one whole.
// The new file is locked until it has its place, which tells a sweep of a
// later write that its writer is still at work.
static int replace_file(int dirfd, const char *name, const char *data, uint64_t len)
{
    struct stat old;
    const int exists = fstatat(dirfd, name, &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(old.st_mode)) {
        return 0; // a link (which would lead elsewhere), a folder, a device
    }
    // The rename would replace even a file we may not write; such a file stays.
    if (exists && faccessat(dirfd, name, W_OK, AT_EACCESS) != 0) {
        return 0;
    }
    static SDL_atomic_t counter;
    char temp[64];
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd == -1; attempt++) {
        SDL_snprintf(temp, sizeof(temp), ".write-%ld-%u.tmp", (long)getpid(), (unsigned)SDL_AtomicAdd(&counter, 1));
        fd = openat(dirfd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd == -1 && errno != EEXIST) {
            return 0;
        }
    }
    if (fd == -1) {
        return 0;
    }
    flock(fd, LOCK_EX | LOCK_NB); // a file system without locks leaves the pid alone to protect it
    remove_stale_temps(dirfd);
    int ok = write_all(fd, data, len);
    // The old file's permissions carry over to its replacement.
    if (ok && exists) {
        ok = fchmod(fd, old.st_mode & 07777) == 0;
    }
    if (ok) {
        ok = fsync(fd) == 0;
    }
    const int renamed = ok && renameat(dirfd, temp, dirfd, name) == 0;
    if (close(fd) != 0) {
        ok = 0;
    }
    if (!renamed) {
        ok = 0;
        unlinkat(dirfd, temp, 0);
    }
    return ok;
}

int native_file_write(int append, const char *dir, const char *relpath, const void *data, uint64_t len)
{
    if (!dir || !*dir || !relpath_is_contained(relpath) || (len && !data)) {
        return 0;
    }
    if (len > (uint64_t)SIZE_MAX) {
        return 0;
    }
    char *rel = SDL_strdup(relpath);
    if (!rel) {
        return 0;
    }

    // Make every folder on the way below the directory (most exist already),
    // walking them by descriptor: no component may be a symbolic link, so a
    // write cannot leave the directory through one.
    // The directory itself is the caller's choice and may be reached through
    // links; it is created when missing, with the folders above it.
    char *top = SDL_strdup(dir);
    if (!top) {
        SDL_free(rel);
        return 0;
    }
    for (char *p = SDL_strchr(top + 1, '/');; p = SDL_strchr(p + 1, '/')) {
        if (p) {
            *p = '\0';
        }
        if (*top && mkdir(top, 0700) != 0 && errno != EEXIST) {
            PHYSFS_setErrorCode(PHYSFS_ERR_IO);
        }
        if (!p) {
            break;
        }
        *p = '/';
    }
    SDL_free(top);
    int ok = 0;
    int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char *name = rel;
    while (dirfd != -1) {
        char *slash = SDL_strchr(name, '/');
        if (!slash) {
            break;
        }
        *slash = '\0';
        if (*name) {
            const int sub = open_subdir(dirfd, name);
            close(dirfd);
            dirfd = sub;
        }
        name = slash + 1;
    }
    if (dirfd != -1 && *name) {
        if (append) {
            // Non-blocking only so that a pipe without a reader cannot hang the
            // open; only a regular file is written.
            const int fd =
                openat(dirfd, name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
            struct stat st;
            if (fd != -1) {
                ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && write_all(fd, (const char *)data, len);
                if (close(fd) != 0) {
                    ok = 0;
                }
            }
        } else {
            ok = replace_file(dirfd, name, (const char *)data, len);
        }
    }
    if (dirfd != -1) {
        close(dirfd);
    }
    SDL_free(rel);
    return ok;
}

int storefile_write_override(const char *dir, const char *relpath, const void *data, uint64_t len)
{
    return native_file_write(0, dir, relpath, data, len);
}

int appendfile_write_override(const char *dir, const char *relpath, const void *data, uint64_t len)
{
    return native_file_write(1, dir, relpath, data, len);
}

int64_t lastmodtime(const char *path)
{
    PHYSFS_Stat st;
    if (!path || !PHYSFS_stat(path, &st)) {
        return -1;
    }
    return (int64_t)st.modtime;
}

int path_exists(const char *path) { return (path && PHYSFS_exists(path)) ? 1 : 0; }

void current_datetime(int *year, int *month, int *day, int *hour, int *minute, int *second)
{
    const time_t now = time(NULL);
    struct tm tmbuf;
    const struct tm *tm = localtime_r(&now, &tmbuf);
    if (!tm) {
        SDL_zero(tmbuf);
        tm = &tmbuf;
    }
    if (year) {
        *year = tm->tm_year + 1900;
    }
    if (month) {
        *month = tm->tm_mon + 1;
    }
    if (day) {
        *day = tm->tm_mday;
    }
    if (hour) {
        *hour = tm->tm_hour;
    }
    if (minute) {
        *minute = tm->tm_min;
    }
    if (second) {
        *second = tm->tm_sec > 59 ? 59 : tm->tm_sec;
    }
}

static inline int is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Counts the continuation bytes right after the lead byte, up to `need`; a
// NUL is never one, so this never reads past the end of the text.
static int continuations(const unsigned char *s, int need)
{
    int i = 0;
    while (i < need && is_continuation(s[1 + i])) {
        i++;
    }
    return i;
}

uint32_t utf8codepoint(const char **str)
{
    const unsigned char *s = (const unsigned char *)*str;
    const unsigned char b0 = s[0];
    uint32_t cp;

    if (b0 == 0) {
        return 0;
    }
    if (b0 < 0x80) {
        *str += 1;
        return b0;
    }
    if (b0 < 0xC0) {
        *str += 1;
        return UTF8_INVALID_CODEPOINT;
    }
    if (b0 < 0xE0) {
        if (continuations(s, 1) < 1) {
            *str += 1;
            return UTF8_INVALID_CODEPOINT;
        }
        *str += 2;
        cp = ((uint32_t)(b0 & 0x1F) << 6) | (s[1] & 0x3F);
        return cp >= 0x80 ? cp : UTF8_INVALID_CODEPOINT;
    }
    if (b0 < 0xF0) {
        if (continuations(s, 2) < 2) {
            *str += 1;
            return UTF8_INVALID_CODEPOINT;
        }
        *str += 3;
        cp = ((uint32_t)(b0 & 0x0F) << 12) | ((uint32_t)(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
        if (cp < 0x800 || cp > 0xFFFD) {
            return UTF8_INVALID_CODEPOINT;
        }
        switch (cp) {
        case 0xD800:
        case 0xDB7F:
        case 0xDB80:
        case 0xDBFF:
        case 0xDC00:
        case 0xDF80:
        case 0xDFFF: return UTF8_INVALID_CODEPOINT;
        default: return cp;
        }
    }
    if (b0 < 0xF8) {
        if (continuations(s, 3) < 3) {
            *str += 1;
            return UTF8_INVALID_CODEPOINT;
        }
        *str += 4;
        cp = ((uint32_t)(b0 & 0x07) << 18) | ((uint32_t)(s[1] & 0x3F) << 12) | ((uint32_t)(s[2] & 0x3F) << 6) |
             (s[3] & 0x3F);
        return (cp >= 0x10000 && cp <= 0x10FFFF) ? cp : UTF8_INVALID_CODEPOINT;
    }
    // Five- and six-byte forms are never valid; a complete one is skipped whole.
    const int need = b0 < 0xFC ? 4 : 5;
    *str += continuations(s, need) == need ? need + 1 : 1;
    return UTF8_INVALID_CODEPOINT;
}

uint32_t fps_iteration_at(FpsCounter *c, uint32_t now)
{
    uint32_t elapsed = now - c->window_start;
    c->window_count++;
    if (elapsed >= 125) {
        const int32_t i = c->ring_index;
        c->total_ms += elapsed - c->window_ms[i];
        c->total_frames += c->window_count - c->window_frames[i];
        c->window_ms[i] = elapsed;
        c->window_frames[i] = c->window_count;
        c->window_start = now;
        c->window_count = 0;
        c->ring_index = (i + 1) % 8;
        elapsed = 0;
    }
    const uint32_t ms = c->total_ms + elapsed;
    if (ms == 0) {
        return 0;
    }
    const uint32_t frames = c->total_frames + c->window_count;
    return (uint32_t)((double)frames / ((double)ms / 1000.0) + 0.5);
}

uint32_t fps_iteration(FpsCounter *counter) { return fps_iteration_at(counter, SDL_GetTicks()); }

void ignore_sigpipe(void)
{
    static SDL_atomic_t ignored;
    if (!SDL_AtomicSet(&ignored, 1)) {
        signal(SIGPIPE, SIG_IGN);
    }
}
