// Engine start and stop, the sequence counter and the packet dispatch.
#include "engine/engine.h"
#include "engine/agent_table.h"
#include "engine/config.h"
#include "engine/heartbeat.h"
#include "engine/adapters.h"
#include "engine/igmp.h"
#include "engine/routes.h"
#include "engine/wire.h"
#include "platform/tick.h"
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

SyncMutex *g_seqMutex;
SyncMutex *g_adapterMutex;
SyncMutex *g_socketMutex;
SyncMutex *g_recvQueueMutex;
SyncEvent *g_recvQueueEvent;
SyncMutex *g_actionMutex;

ListLink g_recvQueue = LIST_HEAD_INIT(g_recvQueue);

static uint16_t s_sequence = 1;
static bool s_running;
// Start, stop and the end of the process on a signal take turns: a signal
// that arrives during a stop must not touch what the stop frees.
static std::mutex s_lifecycleMutex;

static WorkerThread *s_adapterRefreshThread;
WorkerThread *g_receiveThread;
static WorkerThread *s_igmpReportThread;
static WorkerThread *s_packetProcessThread;
static WorkerThread *s_actionExpiryThread;

static const uint32_t ACTION_SWEEP_MS = 30000;

// In start order; added once, before the first start.
static std::vector<EngineSubsystem> s_subsystems;

void EngineAddSubsystem(const EngineSubsystem &s) { s_subsystems.push_back(s); }

uint16_t NextSequence()
{
    MutexLock(g_seqMutex);
    if (s_sequence == 0)
        s_sequence = 1;
    uint16_t seq = s_sequence++;
    MutexUnlock(g_seqMutex);
    return seq;
}

ReceivedPacket *TakePacket(SyncMutex *mutex, ListLink *queue)
{
    MutexLock(mutex);
    ListLink *l = ListTakeFirst(queue);
    MutexUnlock(mutex);
    return (ReceivedPacket *)l;
}

bool WaitForPackets(SyncEvent *event, SyncMutex *mutex, ListLink *queue)
{
    MutexLock(mutex);
    while (ListEmpty(queue)) {
        if (WaitReleased(event, mutex) != 0) {
            MutexUnlock(mutex);
            return false;
        }
    }
    MutexUnlock(mutex);
    return true;
}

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
        bool more = WaitForPackets(g_recvQueueEvent, g_recvQueueMutex, &g_recvQueue);
        HeartbeatWaiting(HEARTBEAT_PROCESS, false);
        if (!more)
            break;
        while (ReceivedPacket *p = TakePacket(g_recvQueueMutex, &g_recvQueue)) {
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

void FreePacketQueue(SyncMutex *mutex, ListLink *queue)
{
    MutexLock(mutex);
    while (ListLink *l = ListTakeFirst(queue))
        free(l);
    MutexUnlock(mutex);
}

bool EngineRunning() { return s_running; }

void EngineEndOnSignal()
{
    std::lock_guard<std::mutex> turn(s_lifecycleMutex);
    if (!s_running)
        return;
    for (const EngineSubsystem &s : s_subsystems)
        if (s.release)
            s.release();
}

int EngineStart()
{
    std::lock_guard<std::mutex> turn(s_lifecycleMutex);
    int result = ReadEngineConfig();

    MutexCreate(&g_seqMutex);
    MutexCreate(&g_adapterMutex);
    MutexCreate(&g_socketMutex);
    MutexCreate(&g_recvQueueMutex);
    EventCreate(&g_recvQueueEvent);
    MutexCreate(&g_actionMutex);

    ThreadGroupReset(GROUP_ENGINE);
    // The routes and the subsystems' locks exist before any packet arrives.
    ClearPacketRoutes();
    AddEngineRoutes();
    for (const EngineSubsystem &s : s_subsystems)
        s.start();
    ThreadStart(&s_adapterRefreshThread, AdapterRefreshThread, GROUP_ENGINE);
    ThreadStart(&s_igmpReportThread, IgmpReportThread, GROUP_ENGINE);
    ThreadStart(&s_packetProcessThread, PacketProcessThread, GROUP_ENGINE);
    ThreadStart(&s_actionExpiryThread, ActionExpiryThread, GROUP_ENGINE);
    s_running = true;
    return result;
}

int EngineStop()
{
    std::lock_guard<std::mutex> turn(s_lifecycleMutex);
    if (!s_running)
        return 1;
    // Threads end first, so that nothing frees a list a thread still walks.
    ThreadGroupStop(GROUP_ENGINE);
    ThreadJoin(&s_adapterRefreshThread);
    ThreadJoin(&g_receiveThread);   // started by the first refresh, joined after it
    ThreadJoin(&s_igmpReportThread);
    ThreadJoin(&s_packetProcessThread);
    ThreadJoin(&s_actionExpiryThread);

    // Before FreeNetLists: the upgrade takes back its ARP entries on its adapters.
    for (auto s = s_subsystems.rbegin(); s != s_subsystems.rend(); ++s)
        if (s->stop)
            s->stop();
    ClearPacketRoutes();
    FreePacketQueue(g_recvQueueMutex, &g_recvQueue);
    FreeActionList();
    FreeNetLists();

    MutexClose(&g_socketMutex);
    MutexClose(&g_adapterMutex);
    MutexClose(&g_actionMutex);
    EventClose(&g_recvQueueEvent);
    MutexClose(&g_recvQueueMutex);
    MutexClose(&g_seqMutex);
    s_running = false;
    return 1;
}
