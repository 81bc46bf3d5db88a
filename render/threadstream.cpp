#include "render/threadstream.h"

#include <string.h>

// The pool: a mutex-guarded LIFO of free streams. The head is also read and
// written with SDL's atomic pointer calls so that a reader outside the lock
// never sees a torn pointer.
static void *threadstream_free_list = NULL;
static SDL_mutex *threadstream_free_list_mutex = NULL;

static const char threadstream_empty_string[1] = {0};

static void threadstream_destroy(ThreadStream *stream)
{
    SDL_free(stream->data);
    SDL_free(stream);
}

int threadstream_init(void)
{
    // A second init starts from an empty pool rather than leaking the first.
    if (threadstream_free_list_mutex) threadstream_quit();
    SDL_AtomicSetPtr(&threadstream_free_list, NULL);
    threadstream_free_list_mutex = SDL_CreateMutex();
    return threadstream_free_list_mutex != NULL;
}

void threadstream_quit(void)
{
    // Shutdown only: every other user of streams has stopped, so no lock.
    ThreadStream *s = (ThreadStream *)SDL_AtomicGetPtr(&threadstream_free_list);
    while (s) {
        ThreadStream *next = s->next;
        threadstream_destroy(s);
        s = next;
    }
    SDL_AtomicSetPtr(&threadstream_free_list, NULL);
    if (threadstream_free_list_mutex) {
        SDL_DestroyMutex(threadstream_free_list_mutex);
        threadstream_free_list_mutex = NULL;
    }
}

ThreadStream *threadstream_allocate(void)
{
    if (threadstream_free_list_mutex) {
        SDL_LockMutex(threadstream_free_list_mutex);
        ThreadStream *s = (ThreadStream *)SDL_AtomicGetPtr(&threadstream_free_list);
        if (s) {
            SDL_AtomicSetPtr(&threadstream_free_list, s->next);
            SDL_UnlockMutex(threadstream_free_list_mutex);
            s->next = NULL;
            return s;
        }
        SDL_AtomicSetPtr(&threadstream_free_list, NULL);
        SDL_UnlockMutex(threadstream_free_list_mutex);
    }

    ThreadStream *s = (ThreadStream *)SDL_calloc(1, sizeof(ThreadStream));
    if (!s) return NULL;
    s->data = (uint8_t *)SDL_malloc(THREADSTREAM_INITIAL_CAPACITY);
    if (!s->data) {
        SDL_free(s);
        return NULL;
    }
    s->capacity = THREADSTREAM_INITIAL_CAPACITY;
    return s;
}

void threadstream_free(ThreadStream *stream)
{
    if (!stream) return;
    stream->failed = 0;
    stream->read_position = 0;
    stream->length = 0;
    if (!threadstream_free_list_mutex) {
        // No pool (not initialised, or already shut down): nothing could
        // ever hand this stream out again, so release it instead of leaking.
        threadstream_destroy(stream);
        return;
    }
    SDL_LockMutex(threadstream_free_list_mutex);
    stream->next = (ThreadStream *)SDL_AtomicGetPtr(&threadstream_free_list);
    SDL_AtomicSetPtr(&threadstream_free_list, stream);
    SDL_UnlockMutex(threadstream_free_list_mutex);
}

int threadstream_pool_count(void)
{
    if (!threadstream_free_list_mutex) return 0;
    int n = 0;
    SDL_LockMutex(threadstream_free_list_mutex);
    for (ThreadStream *s = (ThreadStream *)SDL_AtomicGetPtr(&threadstream_free_list); s; s = s->next)
        n++;
    SDL_UnlockMutex(threadstream_free_list_mutex);
    return n;
}

// ---- Writing

// Makes room for `extra` bytes after `length`, doubling the capacity as
// often as needed. On failure the stream is marked failed and left as it was.
static int threadstream_grow(ThreadStream *stream, uint64_t extra)
{
    if (stream->failed) return 0;
    if (extra > UINT64_MAX - stream->length) goto fail;
    {
        const uint64_t need = stream->length + extra;
        if (need <= stream->capacity) return 1;
        uint64_t candidate = stream->capacity;
        while (candidate < need) {
            if (candidate > UINT64_MAX / 2) goto fail;
            candidate *= 2;
        }
        if (candidate > (uint64_t)SIZE_MAX) goto fail;
        void *p = SDL_realloc(stream->data, (size_t)candidate);
        if (!p) goto fail;
        stream->data = (uint8_t *)p;
        stream->capacity = candidate;
        return 1;
    }
fail:
    stream->failed = 1;
    return 0;
}

int threadstream_claim_space(ThreadStream *stream, uint64_t n)
{
    if (!stream) return 0;
    return threadstream_grow(stream, n);
}

static inline void threadstream_put32(ThreadStream *stream, uint32_t v)
{
    v = SDL_SwapLE32(v);
    memcpy(stream->data + stream->length, &v, 4);
    stream->length += 4;
}

int threadstream_pack_int(ThreadStream *stream, uint32_t value)
{
    if (!stream || !threadstream_grow(stream, 4)) return 0;
    threadstream_put32(stream, value);
    return 1;
}

int threadstream_pack_float(ThreadStream *stream, float value)
{
    uint32_t bits;
    memcpy(&bits, &value, 4);
    return threadstream_pack_int(stream, bits);
}

int threadstream_pack_buffer(ThreadStream *stream, const void *bytes, uint64_t n)
{
    if (!stream) return 0;
    if (!bytes) {
        if (!threadstream_grow(stream, 4)) return 0;
        threadstream_put32(stream, THREADSTREAM_NULL_MARKER);
        return 1;
    }
    if (stream->failed) return 0;
    if (n >= THREADSTREAM_NULL_MARKER) {
        // Its count cannot be written without being cut or read back as
        // the NULL marker; the command would be corrupt, so the stream is.
        SDL_SetError("Buffer of %llu bytes is too large for a thread stream", (unsigned long long)n);
        stream->failed = 1;
        return 0;
    }
    if (!threadstream_grow(stream, n + 5)) return 0;
    threadstream_put32(stream, (uint32_t)n);
    if (n) memcpy(stream->data + stream->length, bytes, (size_t)n);
    const uint64_t end = stream->length + n;
    // The NUL and the padding are zeros: recordings carry these bytes, and
    // stale heap contents must not end up there. capacity is a multiple of
    // 4, so the padded end never passes it.
    const uint64_t padded = (end + 1 + 3) & ~(uint64_t)3;
    memset(stream->data + end, 0, (size_t)(padded - end));
    stream->length = padded;
    return 1;
}

int threadstream_pack_string(ThreadStream *stream, const char *text)
{
    if (!text) return threadstream_pack_buffer(stream, NULL, 0);
    const uint64_t n = (uint64_t)SDL_strlen(text);
    return threadstream_pack_buffer(stream, text, n);
}

// ---- Reading

int threadstream_eos(ThreadStream *stream)
{
    return !stream || stream->read_position >= stream->length || stream->failed;
}

static inline int threadstream_take(ThreadStream *stream, void *out, uint64_t w)
{
    if (stream->read_position > stream->length || stream->length - stream->read_position < w) {
        stream->failed = 1;
        return 0;
    }
    memcpy(out, stream->data + stream->read_position, (size_t)w);
    stream->read_position += w;
    return 1;
}

uint64_t threadstream_unpack_size_t(ThreadStream *stream)
{
    uint64_t v = 0;
    if (!stream || !threadstream_take(stream, &v, 8)) return 0;
    return SDL_SwapLE64(v);
}

uint32_t threadstream_unpack_int(ThreadStream *stream)
{
    uint32_t v = 0;
    if (!stream || !threadstream_take(stream, &v, 4)) return 0;
    return SDL_SwapLE32(v);
}

float threadstream_unpack_float(ThreadStream *stream)
{
    uint32_t bits = 0;
    if (!stream || !threadstream_take(stream, &bits, 4)) return 0.0f;
    bits = SDL_SwapLE32(bits);
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

const char *threadstream_unpack_buffer(ThreadStream *stream, uint32_t *n_out)
{
    if (n_out) *n_out = 0;
    if (!stream) return threadstream_empty_string;
    uint32_t count;
    if (!threadstream_take(stream, &count, 4)) return threadstream_empty_string;
    count = SDL_SwapLE32(count);
    if (count == THREADSTREAM_NULL_MARKER) return NULL;
    const uint64_t start = stream->read_position;
    if (stream->length - start < (uint64_t)count + 1) {
        stream->failed = 1;
        return threadstream_empty_string;
    }
    const char *p = (const char *)stream->data + start;
    // Our packers always put a NUL after the bytes; a stream without one was
    // not written by them, and handing it out would let string readers run
    // off the end.
    if (p[count] != 0) {
        stream->failed = 1;
        return threadstream_empty_string;
    }
    uint64_t next = (start + count + 1 + 3) & ~(uint64_t)3;
    if (next > stream->length) next = stream->length;
    stream->read_position = next;
    if (n_out) *n_out = count;
    return p;
}

const char *threadstream_unpack_string(ThreadStream *stream, uint32_t *n_out)
{
    return threadstream_unpack_buffer(stream, n_out);
}

// ---- Queues

ThreadStreamQueue *threadstreamqueue_allocate(void)
{
    ThreadStreamQueue *q = (ThreadStreamQueue *)SDL_calloc(1, sizeof(ThreadStreamQueue));
    if (!q) return NULL;
    q->mutex = SDL_CreateMutex();
    if (!q->mutex) {
        SDL_free(q);
        return NULL;
    }
    SDL_AtomicSet(&q->count, 0);
    return q;
}

void threadstreamqueue_free(ThreadStreamQueue *queue)
{
    if (!queue) return;
    // The owner frees the queue when no other thread uses it: no lock.
    ThreadStream *s = queue->head;
    while (s) {
        ThreadStream *next = s->next;
        s->next = NULL;
        threadstream_free(s);
        s = next;
    }
    queue->head = queue->tail = NULL;
    SDL_DestroyMutex(queue->mutex);
    SDL_free(queue);
}

void threadstreamqueue_putitem(ThreadStreamQueue *queue, ThreadStream *stream)
{
    if (!queue || !stream) return;
    stream->next = NULL;
    SDL_LockMutex(queue->mutex);
    if (queue->tail)
        queue->tail->next = stream;
    else
        queue->head = stream;
    queue->tail = stream;
    SDL_AtomicAdd(&queue->count, 1);
    SDL_UnlockMutex(queue->mutex);
}

ThreadStream *threadstreamqueue_getitem(ThreadStreamQueue *queue)
{
    if (!queue) return NULL;
    SDL_LockMutex(queue->mutex);
    ThreadStream *s = queue->head;
    if (!s) {
        queue->head = queue->tail = NULL;
        SDL_UnlockMutex(queue->mutex);
        return NULL;
    }
    queue->head = s->next;
    s->next = NULL;
    if (!queue->head) queue->tail = NULL;
    SDL_AtomicAdd(&queue->count, -1);
    SDL_UnlockMutex(queue->mutex);
    return s;
}

int threadstreamqueue_getcount(ThreadStreamQueue *queue)
{
    if (!queue) return 0;
    return SDL_AtomicGet(&queue->count);
}
