// ReceiveThread: one wait over every socket of the engine, one datagram from
// each ready socket per turn, sent where the routing table says.
#include "engine/receive.h"
#include "engine/heartbeat.h"
#include "engine/engine.h"
#include "engine/adapters.h"
#include "engine/routes.h"
#include "engine/wire.h"
#include "platform/net_if.h"
#include "platform/tick.h"
#include <algorithm>
#include <cstdlib>
#include <vector>

static const uint32_t WAIT_MS = 1000;

// The wait is cut into slices so that an engine stop is noticed quickly.
static const uint32_t WAIT_SLICE_MS = 100;

// Reads one datagram. Returns 0 when the socket is broken and is to be
// dropped, else 1 with *out set to the packet, or null when there was
// nothing to keep.
static int ReceiveDatagram(int sock, uint32_t kind, ReceivedPacket **out)
{
    *out = nullptr;
    uint8_t buf[MAX_DATAGRAM];
    uint32_t len;
    struct sockaddr_in from;
    int err;
    NetRecvResult r = NetRecvFrom(sock, buf, sizeof(buf), &len, &from, &err);
    if (r == NET_RECV_ERROR)
        return 0;
    // An empty or oversized datagram is dropped and the socket kept: closing
    // the socket would let any host on the LAN switch off discovery or TFTP
    // on this address with one such packet.
    if (r != NET_RECV_DATA || len == 0)
        return 1;
    *out = NewReceivedPacket(buf, len, &from, kind == KIND_TFTP);
    return 1;
}

static void Enqueue(SyncMutex *mutex, ListLink *queue, ReceivedPacket *p)
{
    MutexLock(mutex);
    ListAppend(queue, &p->link);
    MutexUnlock(mutex);
}

// The wait set, rebuilt only when g_socketList changed. Used by ReceiveThread alone.
static NetWaitSet *s_waitSet;
static uint32_t s_waitSetChanges;
static size_t s_waitSetSize;

// Waits up to ms of engine time for any socket to become readable.
static int WaitReadable(uint32_t ms, std::vector<int> *ready)
{
    uint32_t left = TicksToRealMs(ms);
    for (;;) {
        uint32_t slice = left < WAIT_SLICE_MS ? left : WAIT_SLICE_MS;
        int n = NetWaitSetWait(s_waitSet, (int)slice, ready);
        if (n != 0 || ThreadStopping())
            return n;
        left -= slice;
        if (left == 0)
            return 0;
    }
}

int ReceiveOnce(uint32_t waitMs)
{
    MutexLock(&g_socketMutex);
    if (!s_waitSet || s_waitSetChanges != g_socketListChanges) {
        std::vector<int> socks;
        LIST_FOR_EACH(l, &g_socketList) {
            SocketEntry *e = (SocketEntry *)l;
            if (!e->dropped)
                socks.push_back(e->sock);
        }
        std::sort(socks.begin(), socks.end());
        socks.erase(std::unique(socks.begin(), socks.end()), socks.end());
        NetWaitSetDestroy(s_waitSet);
        s_waitSet = NetWaitSetCreate(socks);
        s_waitSetChanges = g_socketListChanges;
        s_waitSetSize = socks.size();
    }
    MutexUnlock(&g_socketMutex);
    if (!s_waitSet || s_waitSetSize == 0) {
        // No adapter with an address: nothing to wait on until the next refresh.
        ThreadSleep(waitMs);
        return 0;
    }

    static std::vector<int> ready;
    if (WaitReadable(waitMs, &ready) <= 0)
        return 0;
    std::sort(ready.begin(), ready.end());

    int queued = 0;
    bool toRecv = false;
    std::vector<ReceivedPacket *> onReceive, handed;
    PacketHandover handover = nullptr;
    size_t handled = 0;
    MutexLock(&g_socketMutex);
    LIST_FOR_EACH(l, &g_socketList) {
        if (handled == ready.size())
            break;
        SocketEntry *e = (SocketEntry *)l;
        if (e->dropped || !std::binary_search(ready.begin(), ready.end(), e->sock))
            continue;
        handled++;
        ReceivedPacket *p;
        if (!ReceiveDatagram(e->sock, e->kind, &p)) {
            // Closed by the next refresh, which also clears the set's field.
            e->dropped = 1;
            g_socketListChanges++;
            continue;
        }
        if (!p)
            continue;
        RouteMatch m = MatchPacketRoutes(p->isTftp, p->packetType);
        if (!m.onReceive && !m.process && !m.handover) {
            free(p);   // nobody reads this type: the engine runs without that subsystem
            continue;
        }
        queued++;
        if (m.handover) {
            handover = m.handover;
            // Copied before queuing: once in g_recvQueue the packet may be
            // handled and freed at any moment.
            ReceivedPacket *h = p;
            if (m.onReceive || m.process) {
                h = NewReceivedPacket(p->data, p->length, &p->from, p->isTftp);
                if (h)
                    h->recvTick = p->recvTick;
            }
            if (h)
                handed.push_back(h);
        }
        if (m.onReceive) {
            onReceive.push_back(p);
        } else if (m.process) {
            Enqueue(&g_recvQueueMutex, &g_recvQueue, p);
            toRecv = true;
        }
    }
    MutexUnlock(&g_socketMutex);
    // Outside g_socketMutex: the TFTP handler takes g_upgradeListMutex, then
    // g_adapterMutex for its send.
    for (ReceivedPacket *p : onReceive) {
        RunPacketHandlers(ROUTE_ON_RECEIVE, p);
        free(p);
    }
    if (toRecv)
        EventSet(g_recvQueueEvent);
    if (!handed.empty())
        handover(handed);
    return queued;
}

void ReceiveThread()
{
    HeartbeatEnter(HEARTBEAT_RECEIVE);
    while (!ThreadStopping()) {
        ReceiveOnce(WAIT_MS);
        HeartbeatBeat(HEARTBEAT_RECEIVE);
    }
    HeartbeatLeave(HEARTBEAT_RECEIVE);
    NetWaitSetDestroy(s_waitSet);
    s_waitSet = nullptr;
}
