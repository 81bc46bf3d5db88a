#include "render/renderstream.h"

#include <errno.h>
#include <string.h>

#include <physfs.h>

#include "core/cvar.h"
#include "core/janitor.h"
#include "core/log.h"

#define RENDERSTREAM_CVAR "renderstream.filename"

char *cvar_renderstream_filename = NULL;
SDL_atomic_t renderstream_start_ticks = {0};

// Written only by the write job (and by quit, after the job pool stopped);
// read by the render and audio threads to see whether recording is off. The
// first job stores the file before it sets the started flag, so no thread
// sees "started, no file" while the file is being opened.
static SDL_atomic_t renderstream_started;
static PHYSFS_File *renderstream_file = NULL;
// The job's own copy of the file name, for deleting a cut file. Touched only
// by the write jobs, which run one at a time.
static char *renderstream_path = NULL;

static int renderstream_is_off(void)
{
    return SDL_AtomicGet(&renderstream_started) &&
           (PHYSFS_File *)SDL_AtomicGetPtr((void **)&renderstream_file) == nullptr;
}

int renderstream_init(void)
{
    if (!cvar_register_string(RENDERSTREAM_CVAR, "Filename to save render stream to. If empty, no stream is saved.",
                              &cvar_renderstream_filename, ""))
        return 0;
    SDL_AtomicSet(&renderstream_started, 0);
    return 1;
}

void renderstream_quit(void)
{
    PHYSFS_File *f = (PHYSFS_File *)SDL_AtomicSetPtr((void **)&renderstream_file, nullptr);
    if (f) PHYSFS_close(f);
    // Nothing is recorded after shutdown, even if no record was ever made.
    SDL_AtomicSet(&renderstream_started, 1);
    SDL_free(renderstream_path);
    renderstream_path = NULL;
}

static uint32_t renderstream_start_for(uint32_t now)
{
    // 0 means "unset", so a start taken in SDL's very first millisecond is
    // stored as 1.
    const int candidate = now ? (int)now : 1;
    if (SDL_AtomicCAS(&renderstream_start_ticks, 0, candidate)) return (uint32_t)candidate;
    return (uint32_t)SDL_AtomicGet(&renderstream_start_ticks);
}

uint32_t renderstream_tick_offset(void)
{
    const int start = SDL_AtomicGet(&renderstream_start_ticks);
    if (start) return (uint32_t)start;
    return renderstream_start_for(SDL_GetTicks());
}

uint32_t renderstream_time_ms(void)
{
    const uint32_t now = SDL_GetTicks();
    const uint32_t start = renderstream_start_for(now);
    // Another thread may have set the start a moment after our `now`.
    const int32_t diff = (int32_t)(now - start);
    return diff > 0 ? (uint32_t)diff : 0;
}

int renderstream_queue_scene(ThreadStream *stream)
{
    if (!stream) return 1;
    if (renderstream_is_off()) {
        threadstream_free(stream);
        return 1;
    }
    if (!janitor_queue_job(renderstream_write_job, stream, -1, 0)) {
        threadstream_free(stream);
        return 0;
    }
    return 1;
}

void final_audio_mix(void *device, const void *buffer, int32_t length)
{
    (void)device;
    if (renderstream_is_off()) return;
    if (length <= 0 || !buffer) return;
    ThreadStream *s = threadstream_allocate();
    if (!s) return;
    const uint32_t time_ms = renderstream_time_ms();
    if (!threadstream_claim_space(s, 8 + (uint64_t)length)) {
        threadstream_free(s);
        return;
    }
    threadstream_pack_int(s, time_ms);
    threadstream_pack_int(s, STREAM_RECORD_AUDIO);
    memcpy(s->data + s->length, buffer, (size_t)length);
    s->length += (uint64_t)length;
    if (renderstream_is_off() || !janitor_queue_job(renderstream_write_job, s, -1, 0)) threadstream_free(s);
}

// A write the system takes only in part is carried on with the rest: only one
// that takes nothing fails, and it leaves the reason (a full disk) behind.
// The system's own word for the last failed write, kept by the write jobs.
static int renderstream_write_errno;

static int renderstream_write_all(PHYSFS_File *f, const void *bytes, uint64_t n)
{
    const uint8_t *p = (const uint8_t *)bytes;
    PHYSFS_getLastErrorCode(); // clears an older error, so the reason is this write's
    while (n > 0) {
        errno = 0;
        const PHYSFS_sint64 wrote = PHYSFS_writeBytes(f, p, n);
        if (wrote <= 0) {
            renderstream_write_errno = errno;
            return 0;
        }
        p += wrote;
        n -= (uint64_t)wrote;
    }
    return 1;
}

// PhysicsFS names most failures; for the rest ("OS reported an error") the
// system's own text says more (a file too large, a full disk).
static const char *renderstream_reason(PHYSFS_ErrorCode code, int sys_errno)
{
    if ((code == PHYSFS_ERR_OK || code == PHYSFS_ERR_OS_ERROR) && sys_errno != 0) return strerror(sys_errno);
    const char *why = code != PHYSFS_ERR_OK ? PHYSFS_getErrorByCode(code) : NULL;
    return why ? why : "the write stopped short";
}

// The recording's place on disk, for the log: the write directory joined with its name.
static char *renderstream_full_path(const char *name)
{
    const char *dir = PHYSFS_getWriteDir();
    if (!dir) dir = "";
    const size_t dir_len = strlen(dir);
    const char *sep = dir_len > 0 && dir[dir_len - 1] != '/' ? "/" : "";
    char *full = NULL;
    return SDL_asprintf(&full, "%s%s%s", dir, sep, name) >= 0 ? full : NULL;
}

// A short write leaves no partial file behind and ends recording; the log says
// where and why, as the game goes on without it.
static void renderstream_abandon(PHYSFS_File *f)
{
    const PHYSFS_ErrorCode code = PHYSFS_getLastErrorCode();
    PHYSFS_close(f);
    if (!renderstream_path) return;
    char *full = renderstream_full_path(renderstream_path);
    const char *shown = full ? full : renderstream_path;
    if (PHYSFS_delete(renderstream_path)) {
        log_error("Render", "Recording stopped: %s could not be written (%s) and was deleted", shown,
                  renderstream_reason(code, renderstream_write_errno));
    } else {
        log_error("Render", "Recording stopped: %s could not be written (%s), nor deleted (%s)", shown,
                  renderstream_reason(code, renderstream_write_errno),
                  renderstream_reason(PHYSFS_getLastErrorCode(), 0));
    }
    SDL_free(full);
}

static void renderstream_start(void)
{
    // Whatever the value, the name can no longer change from here on.
    cvar_lock(RENDERSTREAM_CVAR);
    char *name = cvar_get_string_dup(RENDERSTREAM_CVAR);
    PHYSFS_File *f = NULL;
    if (name && name[0]) {
        f = PHYSFS_openWrite(name);
        if (!f) {
            const PHYSFS_ErrorCode code = PHYSFS_getLastErrorCode();
            char *full = renderstream_full_path(name);
            log_error("Render", "Not recording: %s could not be opened (%s)", full ? full : name,
                      renderstream_reason(code, 0));
            SDL_free(full);
        }
        if (f) {
            renderstream_path = name;
            name = NULL;
            uint8_t version[4];
            const uint32_t v = SDL_SwapLE32(RENDERSTREAM_VERSION);
            memcpy(version, &v, 4);
            if (!renderstream_write_all(f, RENDERSTREAM_MAGIC, RENDERSTREAM_MAGIC_SIZE) ||
                !renderstream_write_all(f, version, 4)) {
                renderstream_abandon(f);
                f = NULL;
            }
        }
    }
    SDL_free(name);
    SDL_AtomicSetPtr((void **)&renderstream_file, f);
    SDL_AtomicSet(&renderstream_started, 1);
}

void renderstream_write_job(void *arg)
{
    ThreadStream *s = (ThreadStream *)arg;
    if (!SDL_AtomicGet(&renderstream_started)) renderstream_start();
    PHYSFS_File *f = (PHYSFS_File *)SDL_AtomicGetPtr((void **)&renderstream_file);
    // A record's length word is 32 bits; a stream longer than that cannot be
    // framed, so it is left out rather than written with a cut length.
    if (f && s && s->length <= 0xFFFFFFFFu) {
        const uint32_t len = SDL_SwapLE32((uint32_t)s->length);
        if (!renderstream_write_all(f, &len, 4) || !renderstream_write_all(f, s->data, s->length)) {
            SDL_AtomicSetPtr((void **)&renderstream_file, nullptr);
            renderstream_abandon(f);
        }
    }
    threadstream_free(s);
}
