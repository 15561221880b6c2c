// The start order of the engine and the modules that start and stop with it.
#pragma once
// Hands the engine the one ordered table of modules; once, before the first
// engine start.
void AddEngineSubsystems();
