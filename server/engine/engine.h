// The engine's lifecycle: the start order of its modules, start, stop and
// the end on a signal. Its settings are read through engine/config.h, its
// receive queue is engine/packet_queue.h, request numbers engine/wire.h.
#pragma once
#include <cstddef>
#include "engine/config.h"

// A module that starts and stops with the engine: one row of the start
// order. init runs once, before the module's first start. start adds its
// packet routes (routes.h) and starts its threads in GROUP_ENGINE; its locks
// are static objects and exist already. stop runs after every engine thread
// was told to end, in the reverse order: it joins its own threads and frees
// its state. release (from the signal thread, while the engine runs) takes
// back what would outlive the process. Any of them may be null.
struct EngineSubsystem {
    const char *name;
    void (*init)();
    void (*start)();
    void (*stop)();
    void (*release)();
};
// The engine's own rows: ENGINE_CORE (packet routes of pending discoveries
// and commands, the receive queue) comes first, before any module adds a
// route; ENGINE_THREADS (adapter refresh, ReceiveThread, IGMP reports,
// PacketProcessThread, action expiry) comes last, so that no packet is read
// before every route is in place and, on stop, every reader is joined before
// any module frees what the readers use.
extern const EngineSubsystem ENGINE_CORE;
extern const EngineSubsystem ENGINE_THREADS;
// The start order, set once before the first EngineStart (the service layer
// owns the table). Without it the engine runs its own two rows.
void EngineSetStartOrder(const EngineSubsystem *rows, size_t count);

// Reads the settings, then starts every row. Every object and thread is
// created whatever the settings gave; the result says what they gave. A
// start after one whose settings failed stops that one's rows first.
EngineConfigResult EngineStart();
// Ends every engine thread, then stops the rows in reverse order. Always 1.
int EngineStop();
// True from an EngineStart on settings that were read (CONFIG_READ) until
// EngineStop; any thread may ask.
bool EngineRunning();
// True while the engine runs on settings that were read (CONFIG_READ); set
// before the rows start.
bool EngineSettingsRead();
// For the end of the process on a signal, from any thread: each row's
// release, after a start or stop under way.
void EngineEndOnSignal();
