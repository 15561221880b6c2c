// The start order of the engine and the modules that start and stop with it.
#pragma once
// Hands the engine the one ordered table of modules; once, before the first
// engine start.
void AddEngineSubsystems();
// Starts the engine with the service's part, once: 0 when started or
// already running; 1 when define.ecf could not be read, 2 when the base port
// is busy (the engine then runs without its sockets; a later call starts it
// again on the settings as they are then). For EngineLayerStartup and the
// server's own start (autostart), which may call it at the same time.
// *startedNow tells whether this call was the one that started it; who
// ("server" or "client") is what the front ends are told started it.
unsigned StartEngineService(const char *who, bool *startedNow = nullptr);
// True once StartEngineService has started the engine.
bool EngineServiceStarted();
// The error code of a change to the watched list that the state database did
// not take (a full or read-only disk): the change was not done.
const unsigned int ERROR_NOT_STORED = 3;
