// The upgrade subsystem's queue and threads: UpgradeThread hands the
// switches' upgrade answers and their rediscovery to the scheduler; the TFTP
// acknowledgements are answered on ReceiveThread (see receive.cpp).
#include "upgrade/upgrade_thread.h"
#include "engine/packet_queue.h"
#include "engine/list.h"
#include "platform/sync.h"
#include "engine/receive.h"
#include "engine/routes.h"
#include "engine/wire.h"
#include "upgrade/scheduler.h"
#include "upgrade/upgrade_state.h"
#include <cstdlib>
#include <mutex>

static SyncMutex s_queueLock(RANK_UPGRADE_QUEUE, "s_queueLock");
static SyncEvent *s_queueEvent;
// ReceivedPacket; s_queueLock.
static ListLink s_queue = LIST_HEAD_INIT(s_queue);

static WorkerThread *s_upgradeThread;
static WorkerThread *s_upgradeTimerThread;

// Slices of the timer wait, so that the engine stop is noticed.
static const uint32_t STOP_CHECK_MS = 100;

void QueueUpgradePackets(std::vector<ReceivedPacket *> &packets)
{
    if (packets.empty())
        return;
    {
        std::lock_guard<SyncMutex> hold(s_queueLock);
        for (ReceivedPacket *p : packets)
            ListAppend(&s_queue, &p->link);
    }
    EventSet(s_queueEvent);
}

void OpenUpgradeQueue()
{
    if (!s_queueEvent)
        EventCreate(&s_queueEvent);
}

SyncEvent *UpgradeQueueEvent() { return s_queueEvent; }

std::vector<ReceivedPacket *> TakeUpgradeQueue()
{
    std::vector<ReceivedPacket *> out;
    while (ReceivedPacket *p = TakePacket(&s_queueLock, &s_queue))
        out.push_back(p);
    return out;
}

void UpgradeThread()
{
    while (WaitForPackets(s_queueEvent, &s_queueLock, &s_queue)) {
        while (ReceivedPacket *p = TakePacket(&s_queueLock, &s_queue)) {
            if (p->packetType == DISCOVER_RSP)
                HandleRediscovery(p);
            else if (p->packetType == UPGRADE_RSP)
                HandleUpgradeReply(p);
            free(p);
        }
    }
}

void UpgradeTimerThread()
{
    for (;;) {
        int r = WaitUpgradeTimer(STOP_CHECK_MS);
        if (r < 0 || ThreadStopping())
            return;
        if (r == 1) {
            UpgradeListProcess();
            // The front ends follow the list through the event stream.
            PostUpgradeChanged(false);
        }
    }
}

void UpgradeSubsystemStart()
{
    EventCreate(&s_queueEvent);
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
    FreePacketQueue(&s_queueLock, &s_queue);
    CloseUpgradeTimer();
    EventClose(&s_queueEvent);
}

void UpgradeSubsystemRelease() { ClearUpgradeList(); }
