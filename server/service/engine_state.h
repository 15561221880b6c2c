// The engine's state as the front ends are told it: never started, running,
// failed to start (and why), or ending. Posted as the "engine" event.
#pragma once
#include <string>

// The outcome of an EngineLayerStartup: its errorcode (0 running).
void NoteEngineStartup(unsigned int errorcode);
// GSoapClose is ending the server.
void NoteEngineEnding();
// {"state":"not started|running|failed|ending","errorcode":N,"why":"..."}
std::string EngineStateJson();
// True while the engine runs.
bool EngineStateRunning();
