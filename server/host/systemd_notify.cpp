// systemd's notify protocol through libsystemd's sd_notify, and the watchdog
// that pings only while the receive, processing and monitor threads make
// progress.
#include "host/systemd_notify.h"
#include "host/autostart.h"
#include "engine/agent_table.h"
#include "engine/heartbeat.h"
#include "monitor/monitor.h"
#include "service/service_layer.h"
#include "platform/log.h"
#include "platform/sync.h"
#include "platform/tick.h"
#include <systemd/sd-daemon.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static WorkerThread *s_notifyThread;
static uint32_t s_periodMs;      // between two pings (half the watchdog's time)
static bool s_watchdog;

static std::string StatusLine(const std::string &stalled)
{
    StartFacts f = CurrentStartFacts();
    std::string engine;
    if (!stalled.empty())
        engine = "engine stalled (" + stalled + ")";
    else if (EngineServiceStarted())
        engine = f.startedBySelf ? "engine running (started by the server)" : "engine running";
    else if (!f.lastFailure.empty())
        engine = "engine not started: " + f.lastFailure + " (trying again)";
    else
        engine = "engine not started";
    return engine + "; " + std::to_string(DiscoverCount()) + " discovered, " + std::to_string(MonitorCount()) +
           " watched";
}

// The threads that are busy and have not counted a round for longer than
// the limit, by name; empty when every one makes progress or waits for work.
struct Watch {
    uint64_t beats = 0;
    int64_t changedMs = 0;
};

static int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

static std::string StalledThreads(Watch (&w)[HEARTBEAT_COUNT], int64_t limitMs)
{
    std::string out;
    int64_t now = NowMs();
    for (int i = 0; i < HEARTBEAT_COUNT; i++) {
        HeartbeatReading r = ReadHeartbeat((HeartbeatThread)i);
        if (!r.running || r.waiting || r.beats != w[i].beats) {
            w[i].beats = r.beats;
            w[i].changedMs = now;
            continue;
        }
        if (now - w[i].changedMs > limitMs)
            out += std::string(out.empty() ? "" : ", ") + HeartbeatName((HeartbeatThread)i) + " thread";
    }
    return out;
}

static void NotifyThread()
{
    Watch watch[HEARTBEAT_COUNT];
    int64_t start = NowMs();
    for (auto &w : watch)
        w.changedMs = start;
    // A thread counts a round at least each second; three seconds without
    // one (or one ping period, when that is longer) is a stall.
    int64_t limit = s_periodMs > 3000 ? s_periodMs : 3000;
    bool told = false;
    for (;;) {
        std::string stalled = StalledThreads(watch, limit);
        std::string status = "STATUS=" + StatusLine(stalled);
        if (stalled.empty()) {
            sd_notify(0, (s_watchdog ? status + "\nWATCHDOG=1" : status).c_str());
            told = false;
        } else {
            // No ping: systemd restarts the service when its time runs out.
            sd_notify(0, status.c_str());
            if (!told)
                Log(LOG_ERROR, "Watchdog: the engine's %s made no progress for %lld s; no more pings.", stalled.c_str(),
                    (long long)limit / 1000);
            told = true;
        }
        SleepRealMs(s_periodMs);
    }
}

void NotifyReady()
{
    const char *socket = getenv("NOTIFY_SOCKET");
    if (!socket || !*socket)
        return;
    uint64_t usec = 0;
    s_watchdog = sd_watchdog_enabled(0, &usec) > 0 && usec > 0;
    s_periodMs = s_watchdog ? (uint32_t)(usec / 2000) : 5000;
    if (s_periodMs < 100)
        s_periodMs = 100;
    std::string msg = "READY=1\nSTATUS=" + StatusLine("");
    sd_notify(0, msg.c_str());
    ThreadStart(&s_notifyThread, NotifyThread, GROUP_SERVICE);
}

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

void SetTestStallFromEnvironment()
{
    const char *v = getenv("VANTA_TEST_STALL");
    if (!v || !*v)
        return;
    const char *colon = strchr(v, ':');
    std::string name(v, colon ? (size_t)(colon - v) : strlen(v));
    uint32_t after = colon ? (uint32_t)strtoul(colon + 1, nullptr, 10) : 0;
    for (int i = 0; i < HEARTBEAT_COUNT; i++)
        if (name == HeartbeatName((HeartbeatThread)i)) {
            Log(LOG_WARNING, "Test hook: the %s thread stalls %u ms from now.", name.c_str(), after);
            HeartbeatStallForTest((HeartbeatThread)i, after);
        }
}
