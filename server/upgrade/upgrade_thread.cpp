// The upgrade subsystem's lock, queue and threads: UpgradeThread handles the
// switches' upgrade answers and their rediscovery; the TFTP acknowledgements
// are answered on ReceiveThread (see receive.cpp).
#include "upgrade/upgrade_thread.h"
#include "engine/packet_queue.h"
#include "engine/list.h"
#include "platform/sync.h"
#include "engine/receive.h"
#include "engine/routes.h"
#include "engine/wire.h"
#include "upgrade/scheduler.h"
#include "upgrade/tftp.h"
#include <cstdlib>

SyncMutex g_upgradeListMutex(RANK_UPGRADE_LIST, "g_upgradeListMutex");
SyncMutex g_upgradeQueueMutex(RANK_UPGRADE_QUEUE, "g_upgradeQueueMutex");
SyncEvent *g_upgradeQueueEvent;
ListLink g_upgradeQueue = LIST_HEAD_INIT(g_upgradeQueue);

static WorkerThread *s_upgradeThread;
static WorkerThread *s_upgradeTimerThread;

void QueueUpgradePackets(std::vector<ReceivedPacket *> &packets)
{
    if (packets.empty())
        return;
    MutexLock(&g_upgradeQueueMutex);
    for (ReceivedPacket *p : packets)
        ListAppend(&g_upgradeQueue, &p->link);
    MutexUnlock(&g_upgradeQueueMutex);
    EventSet(g_upgradeQueueEvent);
}

void UpgradeThread()
{
    while (WaitForPackets(g_upgradeQueueEvent, &g_upgradeQueueMutex, &g_upgradeQueue)) {
        while (ReceivedPacket *p = TakePacket(&g_upgradeQueueMutex, &g_upgradeQueue)) {
            if (p->packetType == DISCOVER_RSP)
                HandleRediscovery(p);
            else if (p->packetType == UPGRADE_RSP)
                HandleUpgradeReply(p);
            free(p);
        }
    }
}

void UpgradeSubsystemStart()
{
    EventCreate(&g_upgradeQueueEvent);
    // TFTP datagrams are answered on ReceiveThread; upgrade answers and
    // copies of discovery answers (a rebooted switch showing up again) come
    // to UpgradeThread.
    AddPacketRoute({true, ANY_PACKET_TYPE, ROUTE_ON_RECEIVE, HandleTftpPacket, nullptr});
    AddPacketRoute({false, UPGRADE_RSP, ROUTE_HANDOVER, nullptr, QueueUpgradePackets});
    AddPacketRoute({false, DISCOVER_RSP, ROUTE_HANDOVER, nullptr, QueueUpgradePackets});
    ThreadStart(&s_upgradeThread, UpgradeThread, GROUP_ENGINE);
    if (CreateUpgradeTimer())
        ThreadStart(&s_upgradeTimerThread, UpgradeTimerThread, GROUP_ENGINE);
}

void UpgradeSubsystemStop()
{
    ThreadJoin(&s_upgradeTimerThread);
    ThreadJoin(&s_upgradeThread);
    ClearUpgradeList();     // also removes the static ARP entries it set
    FreePacketQueue(&g_upgradeQueueMutex, &g_upgradeQueue);
    CloseUpgradeTimer();
    EventClose(&g_upgradeQueueEvent);
}

void UpgradeSubsystemRelease() { ClearUpgradeList(); }
