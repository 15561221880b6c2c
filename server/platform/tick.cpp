// Monotonic millisecond tick, cut to 32 bits.
#include "platform/tick.h"
#include <time.h>
#include <unistd.h>

// Derives the engine tick from CLOCK_MONOTONIC milliseconds plus a test offset. With a speed above
// 1, the time since SetTickSpeed runs that many times faster, and TicksToRealMs divides waits back
// into real time.
static uint32_t s_offset;
static uint32_t s_speed = 1;
static uint64_t s_base_ms;

static uint64_t MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

uint32_t GetTick()
{
    uint64_t now = MonotonicMs();
    if (s_speed <= 1)
        return (uint32_t)(now + s_offset);
    // A sped-up clock counts from the moment the speed was set.
    return (uint32_t)(s_base_ms + (now - s_base_ms) * s_speed + s_offset);
}

uint32_t TicksToRealMs(uint32_t ms)
{
    if (s_speed <= 1)
        return ms;
    uint32_t real = ms / s_speed;
    // Clamped to 1 so a short wait, such as 5 ticks at speed 10, never becomes a zero wait.
    return real ? real : 1;
}

void SetTickOffset(uint32_t offset) { s_offset = offset; }

void SetTickSpeed(uint32_t speed)
{
    s_base_ms = MonotonicMs();
    s_speed = speed ? speed : 1;
}

void SleepRealMs(uint32_t ms)
{
    usleep((useconds_t)ms * 1000u);
}
