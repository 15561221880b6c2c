// The jobs' clock: wall time in ms since 1970, replaceable by tests so that
// a window's start and end can be reached without waiting for them.
#pragma once

typedef long long (*JobClockFn)();
// nullptr restores the real clock.
void SetJobClock(JobClockFn fn);
long long JobNowMs();
