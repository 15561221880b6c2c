// The start order: every module that starts and stops with the engine, in
// the one table the engine runs (engine/engine.h, EngineSubsystem). The
// device lists (files/) and the service handlers hold no threads and create
// nothing at start; their locks, where they have any, are static objects.
#include "service/service_layer.h"
#include "devcfg/operations.h"
#include "engine/engine.h"
#include "monitor/monitor.h"
#include "monitor/traps.h"
#include "upgrade/upgrade_thread.h"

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
