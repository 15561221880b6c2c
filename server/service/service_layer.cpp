// The second start step: locks shared by handlers and engine callbacks, the
// trap callback and the operation timeout thread.
#include "service/service_layer.h"
#include "service/engine_state.h"
#include "devcfg/operations.h"
#include "engine/adapters.h"
#include "engine/agent_table.h"
#include "engine/engine.h"
#include "monitor/monitor.h"
#include "monitor/traps.h"
#include "upgrade/upgrade_thread.h"
#include "platform/sync.h"
#include "platform/tick.h"
#include <atomic>
#include <mutex>

static bool s_locksCreated;
static WorkerThread *s_operateTimeoutThread;

// The three locks exist before any handler can touch what they guard, also
// when the engine start failed, so that handlers see empty tables.
void CreateServiceLocks()
{
    if (s_locksCreated)
        return;
    CreateTrapListLock();
    CreateSetVecLock();
    MutexCreate(&g_discoverMutex);
    s_locksCreated = true;
}

void AddEngineSubsystems()
{
    static bool added;
    if (added)
        return;
    added = true;
    // The upgrade first: its routes take the answers a rebooted switch sends
    // while the monitor and the traps start.
    EngineAddSubsystem({UpgradeSubsystemStart, UpgradeSubsystemStop, UpgradeSubsystemRelease});
    EngineAddSubsystem({MonitorSubsystemStart, MonitorSubsystemStop, nullptr});
    EngineAddSubsystem({TrapsSubsystemStart, nullptr, nullptr});
}

bool ServiceLayerStart()
{
    CreateServiceLocks();
    SetTrapCallback(TrapHandler, 0);
    if (!s_operateTimeoutThread)
        ThreadStart(&s_operateTimeoutThread, OperateTimeoutThread, GROUP_SERVICE);
    return true;
}

static std::atomic<bool> s_engineStarted{false};

bool EngineServiceStarted() { return s_engineStarted; }

static unsigned StartOnce(bool *startedNow)
{
    static bool started;
    if (started)
        return 0;
    CreateServiceLocks();
    AddEngineSubsystems();
    // After a failed start the settings may have been fixed: the engine
    // restarts on them, no thread runs twice.
    if (EngineRunning())
        EngineStop();
    if (!EngineStart())
        return g_portBusy == 1 ? 2 : 1;
    // The first adapter refresh opens the sockets; a discovery asked for
    // right after the start would otherwise find nothing to send from.
    for (int i = 0; i < 50 && !AdaptersRefreshed(); i++)
        SleepRealMs(20);
    ServiceLayerStart();
    started = true;
    s_engineStarted = true;
    *startedNow = true;
    return 0;
}

unsigned StartEngineService(const char *who, bool *startedNow)
{
    static std::mutex turn;
    std::lock_guard<std::mutex> hold(turn);
    bool mine = false;
    unsigned code = StartOnce(&mine);
    if (mine)
        NoteEngineStartedBy(who);
    // The front ends hear of each outcome (a failed try of autostart too).
    NoteEngineStartup(code);
    if (startedNow)
        *startedNow = mine;
    return code;
}
