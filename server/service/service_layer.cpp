// The start order: every module that starts and stops with the engine, in
// the one table the engine runs (engine/engine.h, EngineSubsystem). The
// device lists (files/) and the service handlers hold no threads and create
// nothing at start; their locks, where they have any, are static objects.
#include "service/service_layer.h"
#include "platform/sync.h"
#include "service/engine_state.h"
#include "devcfg/operations.h"
#include "engine/adapters.h"
#include "engine/engine.h"
#include "engine/config.h"
#include "monitor/monitor.h"
#include "monitor/traps.h"
#include "upgrade/upgrade_thread.h"
#include "platform/tick.h"
#include <atomic>
#include <mutex>

static const EngineSubsystem START_ORDER[] = {
    ENGINE_CORE,
    // The upgrade first: its routes take the answers a rebooted switch sends
    // while the monitor and the traps start.
    {"upgrade", nullptr, UpgradeSubsystemStart, UpgradeSubsystemStop, UpgradeSubsystemRelease},
    {"monitor", nullptr, MonitorSubsystemStart, MonitorSubsystemStop, nullptr},
    {"traps", nullptr, TrapsSubsystemStart, nullptr, nullptr},
    {"devcfg", nullptr, OperationsStart, OperationsStop, nullptr},
    ENGINE_THREADS,
};

void AddEngineSubsystems()
{
    EngineSetStartOrder(START_ORDER, sizeof START_ORDER / sizeof START_ORDER[0]);
}

static std::atomic<bool> s_engineStarted{false};

bool EngineServiceStarted() { return s_engineStarted; }

static unsigned StartOnce(bool *startedNow)
{
    if (s_engineStarted)
        return 0;
    AddEngineSubsystems();
    // After a failed start the settings may have been fixed: the engine
    // restarts on them (EngineStart stops the failed start's threads first).
    EngineConfigResult result = EngineStart();
    if (result != CONFIG_READ)
        return result == CONFIG_PORT_BUSY ? 2 : 1;
    // The first adapter refresh opens the sockets; a discovery asked for
    // right after the start would otherwise find nothing to send from.
    for (int i = 0; i < 50 && !AdaptersRefreshed(); i++)
        SleepRealMs(20);
    s_engineStarted = true;
    *startedNow = true;
    return 0;
}

unsigned StartEngineService(const char *who, bool *startedNow)
{
    static SyncMutex turn(RANK_SERVICE_START, "StartEngineService");
    std::lock_guard<SyncMutex> hold(turn);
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
