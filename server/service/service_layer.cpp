// The second start step: locks shared by handlers and engine callbacks, the
// trap callback and the operation timeout thread.
#include "service/service_layer.h"
#include "devcfg/operations.h"
#include "engine/agent_table.h"
#include "engine/engine.h"
#include "monitor/monitor.h"
#include "monitor/traps.h"
#include "upgrade/upgrade_thread.h"
#include "platform/sync.h"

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
