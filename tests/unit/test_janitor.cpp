// The job pool: queue order, slots, running on the caller when there are no
// workers, an orderly quit; worker names and priority as the kernel sees them.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <SDL.h>

#include "core/janitor.h"

namespace {

// A file that can't be opened, such as the entry of a thread that has just exited, gives an empty
// string, because getline then leaves the line untouched.
std::string read_first_line(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The nice value of one of our threads, field 19 of its stat line.
int thread_nice(long tid)
{
    const std::string stat = read_first_line("/proc/self/task/" + std::to_string(tid) + "/stat");
    // The thread name is field 2, in parentheses, and may itself hold spaces or parentheses, so
    // splitting starts after the last one. Skipping two characters, the parenthesis and the space,
    // leaves the stream at field 3.
    const size_t close = stat.rfind(')');
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // Field 3 is the first one left, so 17 reads end with field 19 in the string; the earlier ones
    // are overwritten.
    for (int i = 3; i <= 19; i++) {
        rest >> field;
    }
    return std::stoi(field);
}

std::string thread_name(long tid) { return read_first_line("/proc/self/task/" + std::to_string(tid) + "/comm"); }

// The result is a set, so two threads with the same name would show up as one.
std::set<std::string> janitor_thread_names()
{
    std::set<std::string> names;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string name = read_first_line(task.path().string() + "/comm");
        if (name.rfind("janitor", 0) == 0) {
            names.insert(name);
        }
    }
    return names;
}

// A joined thread can linger in /proc for a moment after the join returns.
bool janitor_threads_gone()
{
    // Polls up to 2000 times with a 1 ms pause, so a thread that never exits fails the test after
    // a few seconds instead of hanging it.
    for (int i = 0; i < 2000; i++) {
        if (janitor_thread_names().empty()) {
            return true;
        }
        SDL_Delay(1);
    }
    return false;
}

long current_tid() { return (long)syscall(SYS_gettid); }

// A job's record of where and in which order it ran.
struct Recorder {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<long> tids;
    // Counts the jobs of this recorder that are between their first and last step. A job that
    // finds it above zero on entry adds one to overlaps.
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
};

struct Tagged {
    Recorder *rec;
    int tag;
};

// Takes ownership of its Tagged and frees it at the end, so each queued one must run exactly once.
void record_job(void *arg)
{
    Tagged *t = (Tagged *)arg;
    // fetch_add returns the value from before, so non-zero means another job of this recorder is
    // still inside. The check comes before the lock; inside it, the mutex would keep the jobs
    // apart and hide much of the overlap.
    if (t->rec->running.fetch_add(1) != 0) {
        t->rec->overlaps++;
    }
    {
        std::lock_guard<std::mutex> lock(t->rec->mutex);
        t->rec->order.push_back(t->tag);
        t->rec->tids.push_back(current_tid());
    }
    t->rec->running.fetch_sub(1);
    delete t;
}

// Once the pool accepts the job, record_job owns the Tagged; on refusal nobody else will run it,
// so it is freed here. Slot -1, the default, means the last worker.
int queue_tag(Recorder *rec, int tag, int32_t slot = -1, int at_front = 0)
{
    Tagged *t = new Tagged{rec, tag};
    const int queued = janitor_queue_job(record_job, t, slot, at_front);
    if (!queued) {
        delete t;
    }
    return queued;
}

// Holds a worker inside a job until released.
struct Gate {
    // Both semaphores start at zero, so the test blocks until the job is inside, and the job
    // blocks until the test lets it go.
    SDL_sem *entered = SDL_CreateSemaphore(0);
    SDL_sem *release = SDL_CreateSemaphore(0);
    ~Gate()
    {
        SDL_DestroySemaphore(entered);
        SDL_DestroySemaphore(release);
    }
};

void gate_job(void *arg)
{
    Gate *g = (Gate *)arg;
    SDL_SemPost(g->entered);
    SDL_SemWait(g->release);
}

class Janitor : public ::testing::Test {
protected:
    // Runs after tests that have already quit as well, so janitor_quit must accept being called on
    // a closed pool.
    void TearDown() override { janitor_quit(); }
};

TEST_F(Janitor, FewProcessorsMeansNoWorkersAndTheCallerRunsJobs)
{
    for (int cpus : {1, 2, 3}) {
        ASSERT_TRUE(janitor_init_with_cpu_count(cpus));
        EXPECT_EQ(janitor_thread_count(), 0) << cpus;
        EXPECT_TRUE(janitor_threads_gone());

        Recorder rec;
        for (int i = 0; i < 5; i++) {
            ASSERT_TRUE(queue_tag(&rec, i));
        }
        ASSERT_TRUE(queue_tag(&rec, 5, 9));  // out of range: slot 0
        ASSERT_TRUE(queue_tag(&rec, 6, -5)); // likewise
        EXPECT_TRUE(rec.order.empty());      // nothing runs until the tick
        janitor_tick();
        // Jobs for slots -1, 9 and -5 come out in the order they were queued, which shows that
        // without workers they all share one queue.
        EXPECT_EQ(rec.order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
        for (long tid : rec.tids) {
            EXPECT_EQ(tid, current_tid());
        }
        janitor_tick();
        EXPECT_EQ(rec.order.size(), 7u);
        // Closes the pool inside the loop so that the next processor count starts from a fresh
        // init.
        janitor_quit();
    }
}

// The lock is dropped before queueing. If the pool ran the new job on the spot, record_job would
// lock the same mutex again on the same thread and deadlock, instead of letting the test report a
// wrong order.
void requeue_job(void *arg)
{
    Recorder *rec = (Recorder *)arg;
    {
        std::lock_guard<std::mutex> lock(rec->mutex);
        rec->order.push_back(100);
    }
    queue_tag(rec, 101);
}

TEST_F(Janitor, JobQueuedDuringTickWaitsForTheNextTick)
{
    ASSERT_TRUE(janitor_init_with_cpu_count(2));
    Recorder rec;
    ASSERT_TRUE(janitor_queue_job(requeue_job, &rec, -1, 0));
    janitor_tick();
    // Only 100 has run: a tick takes the jobs present when it starts, so a job that keeps
    // requeueing itself can't trap the caller in one tick.
    EXPECT_EQ(rec.order, (std::vector<int>{100}));
    janitor_tick();
    EXPECT_EQ(rec.order, (std::vector<int>{100, 101}));
}

TEST_F(Janitor, QuitWithoutWorkersRunsWaitingJobsThenRefuses)
{
    ASSERT_TRUE(janitor_init_with_cpu_count(3));
    Recorder rec;
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(queue_tag(&rec, i));
    }
    janitor_quit();
    EXPECT_EQ(rec.order, (std::vector<int>{0, 1, 2}));
    // Built by hand rather than through queue_tag, which would free it on refusal. Both refusals
    // leave it with the test, so it can be offered twice and then deleted once.
    Tagged *t = new Tagged{&rec, 9};
    EXPECT_EQ(janitor_queue_job(record_job, t, 0, 0), 0);
    EXPECT_EQ(janitor_queue_job(record_job, t, -1, 0), 0);
    delete t;
    janitor_tick();
    EXPECT_EQ(rec.order.size(), 3u);
}

void post_job(void *arg) { SDL_SemPost((SDL_sem *)arg); }

// Waits until every worker has run a job, so each has named itself.
void wait_for_workers()
{
    SDL_sem *done = SDL_CreateSemaphore(0);
    const int n = janitor_thread_count();
    // Each job goes to one worker's own slot, numbered from 1. In shared slot 0 a single worker
    // could take several of them and leave another unnamed.
    for (int s = 1; s <= n; s++) {
        ASSERT_TRUE(janitor_queue_job(post_job, done, s, 0));
    }
    for (int s = 1; s <= n; s++) {
        SDL_SemWait(done);
    }
    SDL_DestroySemaphore(done);
}

TEST_F(Janitor, WorkerNamesAndTheLowPriorityLastWorker)
{
    ASSERT_TRUE(janitor_init_with_cpu_count(8));
    ASSERT_EQ(janitor_thread_count(), 4);
    wait_for_workers();
    EXPECT_EQ(janitor_thread_names(), (std::set<std::string>{"janitor1", "janitor2", "janitor3", "janitor4"}));

    Recorder rec;
    for (int i = 0; i < 20; i++) {
        ASSERT_TRUE(queue_tag(&rec, i));
    }
    // A separate recorder, because the job in slot 1 may run at the same time as those of the last
    // worker and would count as an overlap in theirs.
    Recorder first;
    ASSERT_TRUE(queue_tag(&first, 0, 1));
    // Quitting finishes the queued jobs and stops the workers, so the recorders can be read below
    // without their mutex.
    janitor_quit();

    ASSERT_EQ(rec.tids.size(), 20u);
    const long last = rec.tids[0];
    for (long tid : rec.tids) {
        EXPECT_EQ(tid, last); // slot -1 is one thread: the last worker
    }
    ASSERT_EQ(first.tids.size(), 1u);
    EXPECT_NE(first.tids[0], last);
    EXPECT_EQ(rec.overlaps.load(), 0);
}

void identify_job(void *arg)
{
    auto *out = (std::pair<std::string, int> *)arg;
    *out = {thread_name(current_tid()), thread_nice(current_tid())};
}

TEST_F(Janitor, PriorityAsTheKernelSeesIt)
{
    for (int cpus : {4, 6, 8}) {
        ASSERT_TRUE(janitor_init_with_cpu_count(cpus));
        const int n = janitor_thread_count();
        // Three processors are held back and the count is capped at seven: 4 gives 1 worker, 6
        // gives 3, and 8 gives 4.
        ASSERT_EQ(n, (cpus < 7 ? cpus : 7) - 3);
        // One extra element lets the slot number serve as index, with element 0 unused. The vector
        // gets its full size up front because the jobs hold pointers into it.
        std::vector<std::pair<std::string, int>> seen(n + 1);
        for (int s = 1; s <= n; s++) {
            ASSERT_TRUE(janitor_queue_job(identify_job, &seen[s], s, 0));
        }
        janitor_quit();
        for (int s = 1; s <= n; s++) {
            EXPECT_EQ(seen[s].first, "janitor" + std::to_string(s));
            // With 4 processors the only worker is also the last one, so it runs at low priority
            // too.
            if (s == n) {
                EXPECT_GT(seen[s].second, 0) << "the last worker runs at low priority";
            } else {
                EXPECT_EQ(seen[s].second, 0) << seen[s].first;
            }
        }
    }
}

TEST_F(Janitor, FrontOfTheQueue)
{
    ASSERT_TRUE(janitor_init_with_cpu_count(4));
    Gate gate;
    Recorder rec;
    ASSERT_TRUE(janitor_queue_job(gate_job, &gate, -1, 0));
    SDL_SemWait(gate.entered); // the worker is busy with the gate
    ASSERT_TRUE(queue_tag(&rec, 1));
    ASSERT_TRUE(queue_tag(&rec, 2));
    // With the worker held, 1 and 2 are waiting; putting 0 in front gives 0, 1, 2, and then -1
    // gives -1, 0, 1, 2. The most recent front job runs first.
    ASSERT_TRUE(queue_tag(&rec, 0, -1, 1));
    ASSERT_TRUE(queue_tag(&rec, -1, -1, 1));
    SDL_SemPost(gate.release);
    janitor_quit();
    EXPECT_EQ(rec.order, (std::vector<int>{-1, 0, 1, 2}));
}

TEST_F(Janitor, QuitRunsEveryJobWaitingForTheLastWorker)
{
    ASSERT_TRUE(janitor_init_with_cpu_count(5));
    Gate gate;
    Recorder rec;
    ASSERT_TRUE(janitor_queue_job(gate_job, &gate, -1, 0));
    SDL_SemWait(gate.entered);
    for (int i = 0; i < 200; i++) {
        ASSERT_TRUE(queue_tag(&rec, i));
    }
    // Released from another thread while quit is already waiting.
    std::thread releaser([&] {
        // The pause gives janitor_quit time to start waiting on the held worker, with all 200 jobs
        // still queued behind the gate.
        SDL_Delay(20);
        SDL_SemPost(gate.release);
    });
    janitor_quit();
    releaser.join();
    ASSERT_EQ(rec.order.size(), 200u);
    for (int i = 0; i < 200; i++) {
        EXPECT_EQ(rec.order[i], i);
    }
    EXPECT_EQ(janitor_thread_count(), 0);
    EXPECT_TRUE(janitor_threads_gone());
    EXPECT_EQ(queue_tag(&rec, 0), 0); // closed
}

TEST_F(Janitor, ManyProducersFifoNothingLostNoOverlap)
{
    for (int cpus : {2, 8}) {
        ASSERT_TRUE(janitor_init_with_cpu_count(cpus));
        Recorder rec;
        const int producers = 4, per = 500;
        std::atomic<bool> stop{false};
        // With no workers the main loop drains between "frames".
        std::thread drain([&] {
            while (!stop.load()) {
                janitor_tick();
                SDL_Delay(1);
            }
        });
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; p++) {
            threads.emplace_back([&, p] {
                for (int i = 0; i < per; i++) {
                    // A refused job is tried again until accepted, so a producer never skips a
                    // tag; queue_tag makes a new Tagged for each try.
                    while (!queue_tag(&rec, p * per + i)) {
                    }
                }
            });
        }
        for (auto &t : threads) {
            t.join();
        }
        // The drain stops only after the producers are done, so their retries can still succeed,
        // and before janitor_quit, so no tick runs alongside it. Jobs queued after the last tick
        // are run by the quit.
        stop = true;
        drain.join();
        janitor_quit();

        ASSERT_EQ(rec.order.size(), (size_t)(producers * per)) << cpus;
        std::vector<int> last(producers, -1);
        for (int tag : rec.order) {
            // Tags encode their producer: job 37 of producer 2 is 2 * 500 + 37 = 1037, and 1037 /
            // 500 gives 2 again. Producers may interleave, but each one's own tags must rise.
            const int p = tag / per;
            EXPECT_GT(tag, last[p]) << "producer " << p << " out of order";
            last[p] = tag;
        }
        EXPECT_EQ(rec.overlaps.load(), 0);
    }
}

TEST_F(Janitor, SharedSlotIsServedByWorkers)
{
    ASSERT_TRUE(janitor_init_with_cpu_count(6));
    Recorder rec;
    for (int i = 0; i < 50; i++) {
        ASSERT_TRUE(queue_tag(&rec, i, 0));
    }
    // Waits for all 50 before quitting, so the thread ids come from normal running and not from
    // the shutdown. The lock is released on each pass, which lets the workers record.
    for (;;) {
        std::lock_guard<std::mutex> lock(rec.mutex);
        if (rec.order.size() == 50) {
            break;
        }
    }
    janitor_tick(); // workers exist: the caller runs nothing
    janitor_quit();
    for (long tid : rec.tids) {
        EXPECT_NE(tid, current_tid());
    }
}

// An allocator that can be told to fail, to show that shutting down never
// needs memory it might not get.
std::atomic<bool> fail_allocations{false};
SDL_malloc_func real_malloc;
SDL_calloc_func real_calloc;
SDL_realloc_func real_realloc;
SDL_free_func real_free;
void *failing_malloc(size_t n) { return fail_allocations ? NULL : real_malloc(n); }
void *failing_calloc(size_t n, size_t s) { return fail_allocations ? NULL : real_calloc(n, s); }
void *failing_realloc(void *p, size_t n) { return fail_allocations ? NULL : real_realloc(p, n); }
// Freeing keeps working while allocations fail, so memory obtained earlier can still be given back
// during the quit.
void forwarding_free(void *p) { real_free(p); }

TEST_F(Janitor, QuitWithoutMemoryStillStopsEveryWorker)
{
    ASSERT_TRUE(janitor_init_with_cpu_count(8));
    Recorder rec;
    for (int i = 0; i < 10; i++) {
        ASSERT_TRUE(queue_tag(&rec, i));
    }
    // The real functions must be saved first, since the replacements forward to them whenever the
    // flag is off.
    SDL_GetMemoryFunctions(&real_malloc, &real_calloc, &real_realloc, &real_free);
    ASSERT_EQ(SDL_SetMemoryFunctions(failing_malloc, failing_calloc, failing_realloc, forwarding_free), 0);
    fail_allocations = true;
    // Tagged comes from operator new, not from SDL's allocator, so it is the pool's own allocation
    // that fails here. queue_tag then frees tag 99, and only the ten earlier jobs are expected to
    // run.
    EXPECT_EQ(queue_tag(&rec, 99), 0); // no memory for the job
    janitor_quit();
    fail_allocations = false;
    SDL_SetMemoryFunctions(real_malloc, real_calloc, real_realloc, real_free);
    EXPECT_EQ(rec.order.size(), 10u);
    EXPECT_TRUE(janitor_threads_gone());
}

} // namespace
