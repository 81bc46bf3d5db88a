// SDL_RWops callbacks over a PHYSFS_File.

#include "core/physfs_rwops.h"

static PHYSFS_File *rw_file(SDL_RWops *rw) { return (PHYSFS_File *)rw->hidden.unknown.data1; }

static Sint64 SDLCALL physfsrwops_size(SDL_RWops *rw)
{
    PHYSFS_sint64 len = PHYSFS_fileLength(rw_file(rw));
    if (len < 0) {
        SDL_SetError("Can't find the file's length: %s", PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode()));
        return -1;
    }
    return (Sint64)len;
}

static Sint64 SDLCALL physfsrwops_seek(SDL_RWops *rw, Sint64 offset, int whence)
{
    PHYSFS_File *file = rw_file(rw);
    Sint64 base = 0;
    if (whence == RW_SEEK_CUR) {
        PHYSFS_sint64 at = PHYSFS_tell(file);
        if (at < 0) {
            SDL_SetError("Can't find the position in the file: %s", PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode()));
            return -1;
        }
        base = at;
    } else if (whence == RW_SEEK_END) {
        PHYSFS_sint64 len = PHYSFS_fileLength(file);
        if (len < 0) {
            SDL_SetError("Can't find the file's length: %s", PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode()));
            return -1;
        }
        base = len;
    } else if (whence != RW_SEEK_SET) {
        SDL_SetError("Unknown seek origin %d", whence);
        return -1;
    }
    if ((offset < 0 && base < -offset) || (offset > 0 && base > INT64_MAX - offset)) {
        SDL_SetError("Seek out of range");
        return -1;
    }
    Sint64 target = base + offset;
    if (!PHYSFS_seek(file, (PHYSFS_uint64)target)) {
        SDL_SetError("Can't seek: %s", PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode()));
        return -1;
    }
    return target;
}

static size_t SDLCALL physfsrwops_read(SDL_RWops *rw, void *ptr, size_t size, size_t maxnum)
{
    if (size == 0 || maxnum == 0) return 0;
    if (maxnum > (size_t)INT64_MAX / size) maxnum = (size_t)INT64_MAX / size;
    PHYSFS_sint64 got = PHYSFS_readBytes(rw_file(rw), ptr, (PHYSFS_uint64)(size * maxnum));
    if (got <= 0) {
        if (got < 0) SDL_SetError("Can't read: %s", PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode()));
        return 0;
    }
    // SDL counts whole objects; a partial one at the end is not reported.
    return (size_t)got / size;
}

static size_t SDLCALL physfsrwops_write(SDL_RWops *rw, const void *ptr, size_t size, size_t num)
{
    if (size == 0 || num == 0) return 0;
    if (num > (size_t)INT64_MAX / size) num = (size_t)INT64_MAX / size;
    PHYSFS_sint64 put = PHYSFS_writeBytes(rw_file(rw), ptr, (PHYSFS_uint64)(size * num));
    if (put <= 0) {
        if (put < 0) SDL_SetError("Can't write: %s", PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode()));
        return 0;
    }
    return (size_t)put / size;
}

static int SDLCALL physfsrwops_close(SDL_RWops *rw)
{
    // Callers of SDL_RWclose never use the RWops again, so it goes even when
    // the close fails (a write that could not be flushed, say).
    PHYSFS_File *file = rw_file(rw);
    int rc = 0;
    if (file && !PHYSFS_close(file)) {
        SDL_SetError("Can't close: %s", PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode()));
        rc = -1;
    }
    SDL_FreeRW(rw);
    return rc;
}

SDL_RWops *PHYSFSRWOPS_makeRWops(PHYSFS_File *handle)
{
    if (!handle) {
        SDL_SetError("No file handle");
        return NULL;
    }
    SDL_RWops *rw = SDL_AllocRW();
    if (!rw) return NULL;
    rw->size = physfsrwops_size;
    rw->seek = physfsrwops_seek;
    rw->read = physfsrwops_read;
    rw->write = physfsrwops_write;
    rw->close = physfsrwops_close;
    rw->type = SDL_RWOPS_UNKNOWN;
    rw->hidden.unknown.data1 = handle;
    return rw;
}

static SDL_RWops *wrap_or_fail(PHYSFS_File *handle, const char *fname)
{
    if (!handle) {
        SDL_SetError("Couldn't open '%s': %s", fname ? fname : "(null)",
                     PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode()));
        return NULL;
    }
    SDL_RWops *rw = PHYSFSRWOPS_makeRWops(handle);
    if (!rw) PHYSFS_close(handle);
    return rw;
}

SDL_RWops *PHYSFSRWOPS_openRead(const char *fname)
{
    if (!fname) return wrap_or_fail(NULL, fname);
    return wrap_or_fail(PHYSFS_openRead(fname), fname);
}

SDL_RWops *PHYSFSRWOPS_openWrite(const char *fname)
{
    if (!fname) return wrap_or_fail(NULL, fname);
    return wrap_or_fail(PHYSFS_openWrite(fname), fname);
}

SDL_RWops *PHYSFSRWOPS_openAppend(const char *fname)
{
    if (!fname) return wrap_or_fail(NULL, fname);
    return wrap_or_fail(PHYSFS_openAppend(fname), fname);
}
