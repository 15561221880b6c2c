// Engine start and stop, the sequence counter and the packet dispatch.
#include "engine/engine.h"
#include "engine/agent_table.h"
#include "engine/config.h"
#include "engine/net.h"
#include "engine/wire.h"
#include "monitor/monitor.h"
#include "monitor/traps.h"
#include "platform/tick.h"
#include "upgrade/upgrade.h"
#include "upgrade/upgrade_thread.h"
#include <cstdio>
#include <cstdlib>
#include <mutex>

SyncMutex *g_seqMutex;
SyncMutex *g_adapterMutex;
SyncMutex *g_socketMutex;
SyncMutex *g_recvQueueMutex;
SyncEvent *g_recvQueueEvent;
SyncMutex *g_actionMutex;
SyncMutex *g_monitorMutex;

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
static WorkerThread *s_monitorThread;
static WorkerThread *s_actionExpiryThread;

static const uint32_t ACTION_SWEEP_MS = 30000;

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

static void DispatchPacket(ReceivedPacket *p)
{
    if (p->isTftp)
        return;
    switch (p->packetType) {
    case DISCOVER_RSP:
    case LOADER_DISCOVER_RSP:
        HandleDiscoveryAnswer(p);
        MonitorAnswer(p);
        break;
    case SET_RSP:
    case SET_UNICAST_RSP:
    case LOADER_SET_RSP:
    case RESTORE_RSP:
        HandleCommandAnswer(p);
        MonitorAnswer(p);
        break;
    case MONITOR_RSP:
        MonitorAnswer(p);
        break;
    case TRAP:
    case TRAP_EX:
        HandleTrapPacket(p);
        break;
    default:
        break;
    }
}

static void PacketProcessThread()
{
    while (WaitForPackets(g_recvQueueEvent, g_recvQueueMutex, &g_recvQueue)) {
        while (ReceivedPacket *p = TakePacket(g_recvQueueMutex, &g_recvQueue)) {
            DispatchPacket(p);
            free(p);
        }
    }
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
    if (s_running)
        ClearUpgradeList();   // also removes the static ARP entries it set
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
    MutexCreate(&g_monitorMutex);

    ThreadGroupReset(GROUP_ENGINE);
    // First: its locks and ReceiveThread's routes exist before any packet.
    UpgradeSubsystemStart();
    ThreadStart(&s_adapterRefreshThread, AdapterRefreshThread, GROUP_ENGINE);
    ThreadStart(&s_igmpReportThread, IgmpReportThread, GROUP_ENGINE);
    ThreadStart(&s_packetProcessThread, PacketProcessThread, GROUP_ENGINE);
    ThreadStart(&s_monitorThread, MonitorThread, GROUP_ENGINE);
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
    ThreadJoin(&s_monitorThread);
    ThreadJoin(&s_igmpReportThread);
    ThreadJoin(&s_packetProcessThread);
    ThreadJoin(&s_actionExpiryThread);

    UpgradeSubsystemStop();   // before FreeNetLists: it takes back its ARP entries
    ClearMonitorList();
    FreePacketQueue(g_recvQueueMutex, &g_recvQueue);
    FreeActionList();
    FreeNetLists();

    MutexClose(&g_socketMutex);
    MutexClose(&g_adapterMutex);
    MutexClose(&g_monitorMutex);
    MutexClose(&g_actionMutex);
    EventClose(&g_recvQueueEvent);
    MutexClose(&g_recvQueueMutex);
    MutexClose(&g_seqMutex);
    s_running = false;
    return 1;
}
