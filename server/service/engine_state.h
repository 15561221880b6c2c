// The engine's state as the front ends are told it: never started, running,
// failed to start (and why), or ending. Posted as the "engine" event.
#pragma once
#include <string>

// The outcome of an EngineLayerStartup: its errorcode (0 running).
void NoteEngineStartup(unsigned int errorcode);
// Who started the engine: "server" (autostart) or "client" (EngineLayerStartup).
void NoteEngineStartedBy(const char *who);
// GSoapClose is ending the server.
void NoteEngineEnding();
// {"state":"not started|running|failed|ending","errorcode":N,"why":"...",
//  "startedBy":"server|client|", and once the watched list was read back from
//  the state database: "restoredAt":"YYYY-MM-DD hh:mm:ss" (local), "restoredCount":N}
std::string EngineStateJson();
// True while the engine runs.
bool EngineStateRunning();
