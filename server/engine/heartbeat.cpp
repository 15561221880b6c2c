// Progress counters of the engine's threads, read by the watchdog.
#include "engine/heartbeat.h"
#include "platform/sync.h"
#include "platform/tick.h"
#include <atomic>
#include <chrono>

// One row per watched thread, indexed by HeartbeatThread; the fields are atomic so the watchdog
// can read them without a lock while the thread writes.
struct Heartbeat {
    std::atomic<bool> running{false};
    std::atomic<bool> waiting{false};
    std::atomic<uint64_t> beats{0};
    std::atomic<int64_t> stallAtMs{-1};   // steady-clock ms; -1: never
};
static Heartbeat s_beats[HEARTBEAT_COUNT];

static int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char *HeartbeatName(HeartbeatThread t)
{
    static const char *const NAMES[] = {"receive", "processing", "monitor"};
    // Indexed by t directly, so the names follow the order of the HeartbeatThread values.
    return NAMES[t];
}

void HeartbeatEnter(HeartbeatThread t)
{
    s_beats[t].waiting = false;
    s_beats[t].running = true;
}

void HeartbeatLeave(HeartbeatThread t) { s_beats[t].running = false; }

void HeartbeatBeat(HeartbeatThread t)
{
    Heartbeat &h = s_beats[t];
    h.beats++;
    int64_t at = h.stallAtMs;
    // Once the time set by HeartbeatStallForTest has passed, the thread stays here until told to
    // stop, so the watchdog sees a busy thread whose count no longer rises.
    if (at >= 0 && SteadyMs() >= at) {
        while (!ThreadStopping())
            SleepRealMs(50);
    }
}

void HeartbeatWaiting(HeartbeatThread t, bool waiting) { s_beats[t].waiting = waiting; }

HeartbeatReading ReadHeartbeat(HeartbeatThread t)
{
    const Heartbeat &h = s_beats[t];
    // Three separate loads rather than one snapshot, so the fields may come from slightly
    // different moments.
    return {h.running, h.waiting, h.beats};
}

void HeartbeatStallForTest(HeartbeatThread t, uint32_t afterMs) { s_beats[t].stallAtMs = SteadyMs() + afterMs; }
