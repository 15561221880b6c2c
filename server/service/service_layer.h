// The second start step: what the service handlers share with engine callbacks.
#pragma once
// Creates the trap-list lock, g_setVecMutex and g_discoverMutex once.
void CreateServiceLocks();
bool ServiceLayerStart();
// Tells the engine which subsystems start and stop with it; once, before
// the first engine start.
void AddEngineSubsystems();
