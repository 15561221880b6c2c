// A periodic timer that a thread waits on (the upgrade timer).
#pragma once
#include <cstdint>

struct PeriodicTimer;

// 0 on success, else the system's error code.
int TimerCreate(PeriodicTimer **t);
// First expiry after firstMs, then every periodMs (real milliseconds).
int TimerArm(PeriodicTimer *t, uint32_t firstMs, uint32_t periodMs);
int TimerCancel(PeriodicTimer *t);
// Waits up to waitMs real milliseconds: 1 expired, 0 not yet, -1 the wait failed.
int TimerWait(PeriodicTimer *t, uint32_t waitMs);
void TimerClose(PeriodicTimer **t);
