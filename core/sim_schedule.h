#pragma once
// The simulation thread's fixed 60 Hz schedule on the performance counter.
#include <stdint.h>

struct SimSchedule {
    uint64_t period;   // counter ticks per frame (frequency / 60)
    uint64_t one_ms;   // counter ticks per millisecond (frequency / 1000)
    uint64_t deadline; // counter value at which the next tick is due
};

// The clock the schedule waits on; the engine passes SDL's, tests a fake one.
struct SimClock {
    uint64_t (*counter)(void *userdata);
    void (*delay_ms)(void *userdata, uint32_t ms);
    void *userdata;
};

void sim_schedule_start(SimSchedule *s, uint64_t frequency, uint64_t now);
// After a tick: a return to the foreground restarts the schedule from now, otherwise the
// deadline moves one period on, with no catch-up limit.
void sim_schedule_advance(SimSchedule *s, uint64_t now, int woke);
// Sleeps in 1 ms steps while at least 2 ms remain, then spins on the counter to the deadline.
void sim_schedule_wait(const SimSchedule *s, const SimClock *clock);
