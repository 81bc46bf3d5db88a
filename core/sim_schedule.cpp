#include "core/sim_schedule.h"

void sim_schedule_start(SimSchedule *s, uint64_t frequency, uint64_t now)
{
    s->period = frequency / 60;
    s->one_ms = frequency / 1000;
    s->deadline = now;
}

void sim_schedule_advance(SimSchedule *s, uint64_t now, int woke)
{
    if (woke) {
        s->deadline = now - s->one_ms;
    } else {
        s->deadline += s->period;
    }
}

void sim_schedule_wait(const SimSchedule *s, const SimClock *clock)
{
    // Counter differences are compared signed, so a deadline already passed never waits.
    int64_t remaining = (int64_t)(s->deadline - clock->counter(clock->userdata));
    if (remaining <= 0) return;
    while (remaining >= (int64_t)(2 * s->one_ms)) {
        clock->delay_ms(clock->userdata, 1);
        remaining = (int64_t)(s->deadline - clock->counter(clock->userdata));
    }
    while ((int64_t)(s->deadline - clock->counter(clock->userdata)) > 0) {
    }
}
