// The 60 Hz schedule on an injected clock: one "counter tick" is one microsecond here.
#include <gtest/gtest.h>

#include <vector>

#include "core/sim_schedule.h"

namespace {

struct FakeClock {
    uint64_t now = 0;
    std::vector<uint32_t> delays;
    uint64_t spins = 0;
};

uint64_t fake_counter(void *ud)
{
    FakeClock *c = static_cast<FakeClock *>(ud);
    c->spins++;
    return c->now++; // every read costs a microsecond, so busy waits end
}

void fake_delay(void *ud, uint32_t ms)
{
    FakeClock *c = static_cast<FakeClock *>(ud);
    c->delays.push_back(ms);
    c->now += 1000ull * ms;
}

// Runs ticks of the given durations and records the counter value at which each started.
std::vector<uint64_t> run_ticks(const std::vector<uint64_t> &durations, int wake_before = -1)
{
    FakeClock clock;
    SimClock sc = {fake_counter, fake_delay, &clock};
    SimSchedule s;
    sim_schedule_start(&s, 1000000, clock.now);
    std::vector<uint64_t> starts;
    for (size_t i = 0; i < durations.size(); i++) {
        starts.push_back(clock.now);
        clock.now += durations[i];
        sim_schedule_advance(&s, clock.now, (int)i + 1 == wake_before);
        sim_schedule_wait(&s, &sc);
    }
    return starts;
}

TEST(SimSchedule, PeriodsComeFromTheFrequency)
{
    SimSchedule s;
    sim_schedule_start(&s, 1000000, 42);
    EXPECT_EQ(s.period, 16666u);
    EXPECT_EQ(s.one_ms, 1000u);
    EXPECT_EQ(s.deadline, 42u);
}

TEST(SimSchedule, TicksStartOnTheCounterPeriod)
{
    auto starts = run_ticks({1000, 1000, 1000, 1000});
    for (size_t i = 1; i < starts.size(); i++) {
        // Each tick starts within the spin granularity of its deadline, never early.
        EXPECT_GE(starts[i], i * 16666u);
        EXPECT_LE(starts[i], i * 16666u + 2);
    }
}

TEST(SimSchedule, LongTickIsFollowedByBackToBackTicksThenSpacingResumes)
{
    // A 100 ms tick, then short ones: about five run at once, then 60 Hz spacing.
    auto starts = run_ticks({100000, 10, 10, 10, 10, 10, 10, 10, 10});
    int back_to_back = 0;
    for (size_t i = 1; i < starts.size(); i++) {
        if (starts[i] - starts[i - 1] < 1000) back_to_back++;
    }
    EXPECT_EQ(back_to_back, 5);
    EXPECT_GE(starts[8] - starts[7], 16000u);
}

TEST(SimSchedule, WakeRestartsTheScheduleFromNow)
{
    // A long background stall ends with a wake: the next tick runs at once, and later
    // ticks are spaced from then instead of catching up.
    auto starts = run_ticks({500000, 10, 10, 10}, 1);
    EXPECT_LT(starts[1] - 500000, 10u);
    EXPECT_GE(starts[2] - starts[1], 15000u);
    EXPECT_GE(starts[3] - starts[2], 16000u);
}

TEST(SimSchedule, SleepsInMillisecondStepsThenSpins)
{
    FakeClock clock;
    SimClock sc = {fake_counter, fake_delay, &clock};
    SimSchedule s;
    sim_schedule_start(&s, 1000000, 0);
    sim_schedule_advance(&s, 0, 0); // deadline one period ahead
    sim_schedule_wait(&s, &sc);
    ASSERT_FALSE(clock.delays.empty());
    for (uint32_t d : clock.delays)
        EXPECT_EQ(d, 1u);
    // Sleeping stops while at least 2 ms remain; the last stretch is spun.
    EXPECT_GE(clock.now, s.deadline);
    EXPECT_LE(clock.now, s.deadline + 2);
    EXPECT_EQ(clock.delays.size(), 15u);
}

} // namespace
