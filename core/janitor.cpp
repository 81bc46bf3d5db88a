#include "core/janitor.h"

#include <SDL.h>

static JanitorQueue janitor_queues[JANITOR_MAX_QUEUES];
static SDL_atomic_t janitor_threads;
// Each worker's stop job is allocated when the worker starts, so shutting the
// pool down never depends on an allocation succeeding.
static JanitorJob *janitor_stop_jobs[JANITOR_MAX_QUEUES];
// SDL's hints have no lock, and a worker reads them as it sets its priority: the
// pool is set up only once each worker has done so, before start-up sets more hints.
static SDL_sem *janitor_started;

static void clear_slot(JanitorQueue *q, int32_t quit)
{
    SDL_AtomicSet(&q->quit, quit);
    q->thread = NULL;
    q->priority = SDL_THREAD_PRIORITY_NORMAL;
    q->head = NULL;
    q->tail = NULL;
    q->mutex = NULL;
    q->semaphore = NULL;
}

static JanitorJob *take_head(JanitorQueue *q)
{
    SDL_LockMutex(q->mutex);
    JanitorJob *job = q->head;
    if (job) {
        q->head = job->next;
        if (!q->head) {
            q->tail = NULL;
        }
        job->next = NULL;
    }
    SDL_UnlockMutex(q->mutex);
    return job;
}

static JanitorJob *take_all(JanitorQueue *q)
{
    SDL_LockMutex(q->mutex);
    JanitorJob *list = q->head;
    q->head = NULL;
    q->tail = NULL;
    SDL_UnlockMutex(q->mutex);
    return list;
}

static void run_list(JanitorJob *job)
{
    while (job) {
        JanitorJob *next = job->next;
        job->fn(job->arg);
        SDL_free(job);
        job = next;
    }
}

static int janitor_worker(void *data)
{
    JanitorQueue *q = (JanitorQueue *)data;
    if (q->priority != SDL_THREAD_PRIORITY_NORMAL) {
        SDL_SetThreadPriority(q->priority);
    }
    SDL_SemPost(janitor_started);
    JanitorQueue *shared = &janitor_queues[0];
    for (;;) {
        JanitorJob *job = take_head(q);
        if (!job) {
            job = take_head(shared);
        }
        if (!job) {
            SDL_SemWait(q->semaphore);
            continue;
        }
        job->fn(job->arg);
        SDL_free(job);
        if (SDL_AtomicGet(&q->quit)) {
            break;
        }
    }
    return 0;
}

// Closes the worker's queue under its mutex, so no producer can slip a job in
// behind the stop job once it has run.
static void janitor_stop_job(void *data)
{
    JanitorQueue *q = (JanitorQueue *)data;
    SDL_LockMutex(q->mutex);
    SDL_AtomicSet(&q->quit, 1);
    SDL_UnlockMutex(q->mutex);
}

int janitor_init_with_cpu_count(int cpu_count)
{
    for (int i = 0; i < JANITOR_MAX_QUEUES; i++) {
        clear_slot(&janitor_queues[i], 0);
        janitor_stop_jobs[i] = NULL;
    }
    SDL_AtomicSet(&janitor_threads, 0);

    const int n = cpu_count < 7 ? cpu_count : 7;

    janitor_queues[0].mutex = SDL_CreateMutex();
    if (!janitor_queues[0].mutex) {
        return 0;
    }
    janitor_started = SDL_CreateSemaphore(0);

    for (int s = 1; s <= n - 3; s++) {
        JanitorQueue *q = &janitor_queues[s];
        q->priority = (s == n - 3) ? SDL_THREAD_PRIORITY_LOW : SDL_THREAD_PRIORITY_NORMAL;
        q->mutex = SDL_CreateMutex();
        q->semaphore = q->mutex ? SDL_CreateSemaphore(0) : NULL;
        JanitorJob *stop = q->semaphore && janitor_started ? (JanitorJob *)SDL_calloc(1, sizeof(JanitorJob)) : NULL;
        if (stop) {
            stop->fn = janitor_stop_job;
            stop->arg = q;
            char name[16];
            SDL_snprintf(name, sizeof(name), "janitor%d", s);
            q->thread = SDL_CreateThreadWithStackSize(janitor_worker, name, 0x80000, q);
        }
        if (!q->thread) {
            SDL_free(stop);
            if (q->semaphore) {
                SDL_DestroySemaphore(q->semaphore);
            }
            if (q->mutex) {
                SDL_DestroyMutex(q->mutex);
            }
            clear_slot(q, 0);
            break;
        }
        SDL_SemWait(janitor_started);
        janitor_stop_jobs[s] = stop;
        SDL_AtomicSet(&janitor_threads, s);
    }
    if (janitor_started) {
        SDL_DestroySemaphore(janitor_started);
        janitor_started = NULL;
    }
    return 1;
}

int janitor_init(void) { return janitor_init_with_cpu_count(SDL_GetCPUCount()); }

int janitor_thread_count(void) { return SDL_AtomicGet(&janitor_threads); }

int janitor_queue_job(void (*fn)(void *arg), void *arg, int32_t slot, int at_front)
{
    const int32_t threads = SDL_AtomicGet(&janitor_threads);
    if (slot == -1) {
        slot = threads;
    }
    if (slot < 0 || slot > threads) {
        slot = 0;
    }
    JanitorQueue *q = &janitor_queues[slot];
    if (!fn || SDL_AtomicGet(&q->quit) || !q->mutex) {
        return 0;
    }
    JanitorJob *job = (JanitorJob *)SDL_calloc(1, sizeof(JanitorJob));
    if (!job) {
        return 0;
    }
    job->fn = fn;
    job->arg = arg;

    SDL_LockMutex(q->mutex);
    if (SDL_AtomicGet(&q->quit)) {
        SDL_UnlockMutex(q->mutex);
        SDL_free(job);
        return 0;
    }
    if (at_front) {
        job->next = q->head;
        q->head = job;
        if (!q->tail) {
            q->tail = job;
        }
    } else {
        if (q->tail) {
            q->tail->next = job;
        } else {
            q->head = job;
        }
        q->tail = job;
    }
    // Posting before the unlock lets shutdown know, once it holds this
    // mutex, that no producer is still about to touch a semaphore.
    if (slot == 0) {
        for (int s = 1; s <= threads; s++) {
            SDL_SemPost(janitor_queues[s].semaphore);
        }
    } else {
        SDL_SemPost(q->semaphore);
    }
    SDL_UnlockMutex(q->mutex);
    return 1;
}

void janitor_tick(void)
{
    if (SDL_AtomicGet(&janitor_threads) != 0 || !janitor_queues[0].mutex) {
        return;
    }
    run_list(take_all(&janitor_queues[0]));
}

void janitor_quit(void)
{
    JanitorQueue *shared = &janitor_queues[0];
    if (!shared->mutex) {
        return;
    }
    SDL_LockMutex(shared->mutex);
    SDL_AtomicSet(&shared->quit, 1);
    SDL_UnlockMutex(shared->mutex);

    const int32_t threads = SDL_AtomicGet(&janitor_threads);
    if (threads == 0) {
        run_list(take_all(shared));
    }

    for (int s = 1; s <= threads; s++) {
        JanitorQueue *q = &janitor_queues[s];
        JanitorJob *stop = janitor_stop_jobs[s];
        janitor_stop_jobs[s] = NULL;
        SDL_LockMutex(q->mutex);
        if (q->tail) {
            q->tail->next = stop;
        } else {
            q->head = stop;
        }
        q->tail = stop;
        SDL_SemPost(q->semaphore);
        SDL_UnlockMutex(q->mutex);
        SDL_WaitThread(q->thread, NULL);
        // Jobs accepted after the stop job was queued, but before it ran,
        // would otherwise be lost.
        run_list(take_all(q));
        SDL_DestroySemaphore(q->semaphore);
        SDL_DestroyMutex(q->mutex);
    }

    // Shared jobs the workers did not reach before they stopped.
    run_list(take_all(shared));
    SDL_DestroyMutex(shared->mutex);

    // Every slot stays closed until the pool is set up again.
    for (int i = 0; i < JANITOR_MAX_QUEUES; i++) {
        clear_slot(&janitor_queues[i], 1);
    }
    SDL_AtomicSet(&janitor_threads, 0);
}
