// The engine's millisecond clock: a 32-bit tick that wraps, ages are unsigned
// differences. Tests may start it just below its wrap and speed it up.
#pragma once
#include <cstdint>

uint32_t GetTick();
// Real milliseconds that correspond to ms of engine time.
uint32_t TicksToRealMs(uint32_t ms);
// Test hooks, also read once from the settings at start.
void SetTickOffset(uint32_t offset);
void SetTickSpeed(uint32_t speed);
// Sleeps ms real milliseconds, whatever the clock's speed-up.
void SleepRealMs(uint32_t ms);
