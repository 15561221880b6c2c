// Engine start and stop, the sequence counter and the packet dispatch.
#include "engine/engine.h"
#include "platform/sync.h"
#include "engine/agent_table.h"
#include "engine/config.h"
#include "engine/heartbeat.h"
#include "engine/adapters.h"
#include "engine/igmp.h"
#include "engine/packet_queue.h"
#include "engine/routes.h"
#include "engine/wire.h"
#include "platform/tick.h"
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

// Start, stop and the end of the process on a signal take turns: a signal
// that arrives during a stop must not touch what the stop frees.
static SyncMutex s_lifecycleMutex(RANK_ENGINE_LIFECYCLE, "s_lifecycleMutex");
static bool s_started;                  // the rows are started; under s_lifecycleMutex
// Started on settings that were read. Read without the lock by any thread
// (/metrics, the handlers); written under it.
static std::atomic<bool> s_running{false};

static WorkerThread *s_adapterRefreshThread;
static WorkerThread *s_igmpReportThread;
static WorkerThread *s_packetProcessThread;
static WorkerThread *s_actionExpiryThread;

static const uint32_t ACTION_SWEEP_MS = 30000;

// What the last start's settings gave; read by handlers on other threads.
static std::atomic<EngineConfigResult> s_settings{CONFIG_UNUSABLE};

// The start order and which rows have had their init.
static const EngineSubsystem *s_rows;
static size_t s_rowCount;
static std::vector<bool> s_initDone;



// The engine's own readers of answers: pending discoveries and commands.
// The subsystems add theirs after these when they start.
static void AddEngineRoutes()
{
    static const struct { uint16_t type; PacketHandler handle; } ROWS[] = {
        {DISCOVER_RSP, HandleDiscoveryAnswer},
        {LOADER_DISCOVER_RSP, HandleDiscoveryAnswer},
        {SET_RSP, HandleCommandAnswer},
        {SET_UNICAST_RSP, HandleCommandAnswer},
        {LOADER_SET_RSP, HandleCommandAnswer},
        {RESTORE_RSP, HandleCommandAnswer},
    };
    for (const auto &r : ROWS)
        AddPacketRoute({false, r.type, ROUTE_PROCESS, r.handle, nullptr});
}

static void PacketProcessThread()
{
    // Waiting on an empty queue is idle, not stalled: the watchdog looks
    // only at a thread that is busy and does not count.
    HeartbeatEnter(HEARTBEAT_PROCESS);
    for (;;) {
        HeartbeatWaiting(HEARTBEAT_PROCESS, true);
        bool more = WaitForPackets(g_recvQueueEvent, &g_recvQueueMutex, &g_recvQueue);
        HeartbeatWaiting(HEARTBEAT_PROCESS, false);
        if (!more)
            break;
        while (ReceivedPacket *p = TakePacket(&g_recvQueueMutex, &g_recvQueue)) {
            RunPacketHandlers(ROUTE_PROCESS, p);
            free(p);
            HeartbeatBeat(HEARTBEAT_PROCESS);
        }
    }
    HeartbeatLeave(HEARTBEAT_PROCESS);
}

static void ActionExpiryThread()
{
    while (ThreadSleep(ACTION_SWEEP_MS))
        ExpireActions(GetTick());
}


static void CoreStart()
{
    EventCreate(&g_recvQueueEvent);
    ClearPacketRoutes();
    AddEngineRoutes();
}

static void CoreStop()
{
    ClearPacketRoutes();
    FreePacketQueue(&g_recvQueueMutex, &g_recvQueue);
    EventClose(&g_recvQueueEvent);
    FreeActionList();
    FreeNetLists();
}

static void ThreadsStart()
{
    ThreadStart(&s_adapterRefreshThread, AdapterRefreshThread, GROUP_ENGINE);
    ThreadStart(&s_igmpReportThread, IgmpReportThread, GROUP_ENGINE);
    ThreadStart(&s_packetProcessThread, PacketProcessThread, GROUP_ENGINE);
    ThreadStart(&s_actionExpiryThread, ActionExpiryThread, GROUP_ENGINE);
}

static void ThreadsStop()
{
    ThreadJoin(&s_adapterRefreshThread);
    JoinReceiveThread();   // started by the first refresh, joined after it
    ThreadJoin(&s_igmpReportThread);
    ThreadJoin(&s_packetProcessThread);
    ThreadJoin(&s_actionExpiryThread);
}

const EngineSubsystem ENGINE_CORE = {"engine core", nullptr, CoreStart, CoreStop, nullptr};
const EngineSubsystem ENGINE_THREADS = {"engine threads", nullptr, ThreadsStart, ThreadsStop, nullptr};

void EngineSetStartOrder(const EngineSubsystem *rows, size_t count)
{
    s_rows = rows;
    s_rowCount = count;
    s_initDone.assign(count, false);
}

// The rows in start order: the table set, else the engine's own two.
static std::vector<const EngineSubsystem *> Rows()
{
    std::vector<const EngineSubsystem *> rows;
    if (s_rows) {
        for (size_t i = 0; i < s_rowCount; i++)
            rows.push_back(&s_rows[i]);
    } else {
        rows = {&ENGINE_CORE, &ENGINE_THREADS};
    }
    return rows;
}

bool EngineRunning() { return s_running; }
bool EngineSettingsRead() { return s_settings == CONFIG_READ; }

void EngineEndOnSignal()
{
    std::lock_guard<SyncMutex> turn(s_lifecycleMutex);
    if (!s_started)
        return;
    for (const EngineSubsystem *s : Rows())
        if (s->release)
            s->release();
}

// Threads end first, so that nothing frees a list a thread still walks.
static void StopRows()
{
    s_running = false;
    ThreadGroupStop(GROUP_ENGINE);
    std::vector<const EngineSubsystem *> rows = Rows();
    for (auto s = rows.rbegin(); s != rows.rend(); ++s)
        if ((*s)->stop)
            (*s)->stop();
    s_settings = CONFIG_UNUSABLE;
    s_started = false;
}

EngineConfigResult EngineStart()
{
    std::lock_guard<SyncMutex> turn(s_lifecycleMutex);
    // After a start on settings that failed (the port busy) the rows run:
    // they are stopped first, so that no thread runs twice.
    if (s_started)
        StopRows();
    s_settings = ReadEngineConfig();
    ThreadGroupReset(GROUP_ENGINE);
    std::vector<const EngineSubsystem *> rows = Rows();
    for (size_t i = 0; i < rows.size(); i++) {
        if (s_rows && !s_initDone[i]) {
            s_initDone[i] = true;
            if (rows[i]->init)
                rows[i]->init();
        }
        if (rows[i]->start)
            rows[i]->start();
    }
    s_started = true;
    EngineConfigResult result = s_settings.load();
    s_running = result == CONFIG_READ;
    return result;
}

int EngineStop()
{
    std::lock_guard<SyncMutex> turn(s_lifecycleMutex);
    if (s_started)
        StopRows();
    return 1;
}
