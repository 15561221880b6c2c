// The server's own start of the engine (autostart) and of its state
// database, and the facts about both that the status area, `vanta status`
// and /metrics show.
#pragma once
#include <cstdint>
#include <string>
#include "monitor/monitor.h"

struct StartFacts {
    std::string state;          // the database: off, open, started empty, read-only, failed
    std::string statePath;      // its file, empty when off
    bool stateKept;             // changes outlive a restart (open or started empty)
    std::string stateWhy;       // when not kept, or read-only: why, as the banner says it
    bool autostart;             // the setting
    bool startedBySelf;         // the server started the engine without a client asking
    int64_t startedAt;          // when the engine was started (wall-clock seconds), 0 before
    unsigned failures;          // failed starts of the server's own
    std::string lastFailure;    // why the last of them failed, empty when none did
    int64_t lastFailureAt;      // when, 0 when none
    MonitorRestoreFacts restore;// the watched list read back at the engine's start
};
StartFacts CurrentStartFacts();

// Opens the state database in the configured folder; logs what became of it.
void OpenStateDatabase(const std::string &dir);

// With autostart on: tries the engine's start once, here, and when that
// fails keeps trying from a thread of its own, 1 s after the first failure
// and twice as long each time up to 60 s. Each distinct reason is logged
// once. Without autostart nothing happens.
void AutostartEngine(bool enabled);
// True once the first try was made (or autostart is off).
bool AutostartTried();
// The end on a signal: the engine stopped (the watched list's last changes
// stored); the caller then closes the database. Bounded: the process ends
// (with 0) within 4 s even when a thread does not.
void StopEngineForExit();
