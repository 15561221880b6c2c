// A watched switch's outages as they were: from its last answer before the
// silence to its first answer after it, with the time it took to declare it
// unreachable (three unanswered polls) kept beside. Lengths are engine time
// (the monotonic tick, widened to 64 bits so that an outage may outlast the
// tick's 49-day wrap); the wall clock only names when a silence began.
#pragma once
#include <cstdint>
#include <string>

// The 32-bit tick widened: each tick is placed within 24 days either side of
// the last one that advanced it. Owned by whoever calls it, under its lock
// (the watched list's: g_monitorMutex); zeroed, it starts at the first tick.
struct TickWidener {
    bool started;
    uint32_t last;
    uint64_t wide;
};
// The tick as 64-bit engine ms, moving the widener on when the tick is newer.
uint64_t WidenTick(TickWidener *w, uint32_t tick);
// The same without moving it on (a reader's look).
uint64_t PeekWideTick(const TickWidener *w, uint32_t tick);

// One switch's record; part of its watched entry and guarded with it.
// Zeroed for a new entry.
struct OutageState {
    uint64_t silentSince;      // wide ms of the last answer, or of the first poll before any; 0 before both
    int64_t silentSinceWallMs; // the same moment, unix ms
    uint64_t detectionMs;      // the outage under way (or the last): silentSince to its declaration
    uint32_t ended;            // outages ended since the switch was watched
    uint64_t lastOutageMs;     // the last ended outage: its length
    uint64_t lastDetectionMs;  // and how long it took to be declared
};

// A poll went out at `at`: before any answer the silence counts from the first poll.
void OutagePolled(OutageState *o, uint64_t at, int64_t wallMs);
// An answer that counts, taken at `at`.
void OutageAnswered(OutageState *o, uint64_t at, int64_t wallMs);
// Declared unreachable at `at`; the detection delay.
uint64_t OutageDeclared(OutageState *o, uint64_t at);
// Its first answer after the outage came at `at` (call before OutageAnswered);
// the outage's length, also kept as the last one.
uint64_t OutageEnded(OutageState *o, uint64_t at);

// Whole seconds as the log shows them, rounded to the nearest.
uint64_t OutageSeconds(uint64_t ms);
// The log's lines; `who` is "<mac> <ip> <name>". The start's clock time is
// local, as the journal shows its lines.
std::string OutageStartText(const std::string &who, int64_t silentSinceWallMs, uint64_t detectionMs);
std::string OutageEndText(const std::string &who, uint64_t outageMs);
