// The job pool: background work (log publishing, recording writes) runs on
// worker threads, or on the main thread between frames when there are none.
#pragma once

#include <stdint.h>

#include <SDL_atomic.h>
#include <SDL_mutex.h>
#include <SDL_thread.h>

struct JanitorJob {
    void (*fn)(void *arg);
    void *arg;
    JanitorJob *next;
};

struct JanitorQueue {
    SDL_atomic_t quit;
    SDL_Thread *thread;
    SDL_ThreadPriority priority;
    JanitorJob *head;
    JanitorJob *tail;
    SDL_mutex *mutex;
    SDL_sem *semaphore;
};

static constexpr int JANITOR_MAX_QUEUES = 5;

int janitor_init(void);
// janitor_init as if the machine had `cpu_count` processors.
int janitor_init_with_cpu_count(int cpu_count);
int janitor_thread_count(void);
// slot -1 names the highest slot in use; at_front puts the job before every
// waiting one. 1 when queued, 0 when refused.
int janitor_queue_job(void (*fn)(void *arg), void *arg, int32_t slot, int at_front);
void janitor_tick(void);
void janitor_quit(void);
