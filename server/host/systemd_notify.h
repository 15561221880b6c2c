// Telling systemd how the service is (Type=notify): READY=1 once the
// listener serves and the engine's first start was tried, a STATUS= line
// with the engine's state and the numbers of switches, WATCHDOG=1 while the
// engine's threads make progress, STOPPING=1 at the end. Without
// NOTIFY_SOCKET in the environment every call does nothing.
#pragma once

// Sends READY=1 and the first STATUS=, and starts the thread that keeps
// STATUS= current and pings the watchdog (when WATCHDOG_USEC asks for it).
void NotifyReady();
void NotifyStopping();
// Test hook: VANTA_TEST_STALL=<receive|processing|monitor>:<ms> stalls that
// engine thread from ms after the start on (the watchdog's pings then stop).
void SetTestStallFromEnvironment();
