// Progress of the engine's long-running threads, for the watchdog that tells
// systemd the server is alive: each thread counts its rounds and says when it
// waits for work, so that a thread neither counting nor waiting is stalled.
#pragma once
#include <cstdint>

enum HeartbeatThread { HEARTBEAT_RECEIVE, HEARTBEAT_PROCESS, HEARTBEAT_MONITOR, HEARTBEAT_COUNT };

// The thread's name as logs and STATUS= lines write it ("receive", ...).
const char *HeartbeatName(HeartbeatThread t);

// Called by the thread itself: when it starts and ends, at each round of
// work, and around a wait for work that has no end of its own.
void HeartbeatEnter(HeartbeatThread t);
void HeartbeatLeave(HeartbeatThread t);
void HeartbeatBeat(HeartbeatThread t);
void HeartbeatWaiting(HeartbeatThread t, bool waiting);

struct HeartbeatReading {
    bool running;      // between Enter and Leave
    bool waiting;      // idle, waiting for work
    uint64_t beats;    // rounds so far
};
HeartbeatReading ReadHeartbeat(HeartbeatThread t);

// Test hook (VANTA_TEST_STALL): from afterMs of real time on, the thread's
// next beat does not return until its group stops, as a thread caught in a
// dead loop or a lock would.
void HeartbeatStallForTest(HeartbeatThread t, uint32_t afterMs);
