#pragma once
// Growable byte streams that carry data between threads (scenes, input
// packets, recorded audio), the process-wide pool they return to, and a
// locked FIFO of streams.
//
// Values are appended little-endian and every encoding is a multiple of 4
// bytes long, so every value starts on a 4-byte boundary of the stream.

#include <stdint.h>
#include <SDL.h>

struct ThreadStream {
    uint8_t *data;          // SDL_malloc'ed buffer, owned by the stream
    uint64_t read_position; // offset of the next value to read
    uint64_t length;        // bytes written
    uint64_t capacity;      // bytes allocated: 1024 * 2^k, never shrinks
    uint32_t failed;        // 1 after a write found no memory or a read overran
    ThreadStream *next;     // pool / queue link; NULL while held by a user
};

struct ThreadStreamQueue {
    SDL_mutex *mutex;   // guards head, tail and every change of count
    ThreadStream *head; // oldest
    ThreadStream *tail; // newest
    SDL_atomic_t count; // read without the lock
};

// Capacity of a freshly made stream.
#define THREADSTREAM_INITIAL_CAPACITY 1024u
// Count word of a NULL buffer or string; also why no real buffer may be
// this long.
#define THREADSTREAM_NULL_MARKER 0xFFFFFFFFu

// Pool and lifetime.
int threadstream_init(void);
void threadstream_quit(void);
ThreadStream *threadstream_allocate(void);
void threadstream_free(ThreadStream *stream);

// Writing. Each returns 1 when the value was appended, 0 when not (and then
// the stream is marked failed).
int threadstream_claim_space(ThreadStream *stream, uint64_t n);
int threadstream_pack_int(ThreadStream *stream, uint32_t value);
int threadstream_pack_float(ThreadStream *stream, float value);
// bytes NULL writes the NULL marker (n ignored). n is taken in 64 bits so a
// caller never has to cut a length: 0xFFFFFFFF bytes or more are refused.
int threadstream_pack_buffer(ThreadStream *stream, const void *bytes, uint64_t n);
int threadstream_pack_string(ThreadStream *stream, const char *text);

// Reading.
int threadstream_eos(ThreadStream *stream);
uint64_t threadstream_unpack_size_t(ThreadStream *stream);
uint32_t threadstream_unpack_int(ThreadStream *stream);
float threadstream_unpack_float(ThreadStream *stream);
// Points into the stream (NUL-terminated by the encoding); NULL for the NULL
// marker; a static empty string after an overrun. n_out may be NULL.
const char *threadstream_unpack_buffer(ThreadStream *stream, uint32_t *n_out);
const char *threadstream_unpack_string(ThreadStream *stream, uint32_t *n_out);

// Queues.
ThreadStreamQueue *threadstreamqueue_allocate(void);
void threadstreamqueue_free(ThreadStreamQueue *queue);
void threadstreamqueue_putitem(ThreadStreamQueue *queue, ThreadStream *stream);
ThreadStream *threadstreamqueue_getitem(ThreadStreamQueue *queue);
int threadstreamqueue_getcount(ThreadStreamQueue *queue);

// Number of streams resting in the pool (for leak checks in tests).
int threadstream_pool_count(void);
