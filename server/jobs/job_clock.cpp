// The jobs' clock.
#include "jobs/job_clock.h"
#include <atomic>
#include <chrono>

static long long RealNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
}

// Held as an atomic function pointer so that a test can swap the clock while the runner's thread
// calls JobNowMs.
static std::atomic<JobClockFn> s_clock{RealNowMs};

void SetJobClock(JobClockFn fn) { s_clock = fn ? fn : RealNowMs; }
long long JobNowMs() { return s_clock.load()(); }
