// ReceiveThread: one wait over every socket of the engine, one datagram from
// each ready socket per turn, sent where the routing table says; between the
// blocks of a TFTP transfer, a wait on the transfer's socket alone.
#include "engine/receive.h"
#include "engine/heartbeat.h"
#include "engine/packet_queue.h"
#include "engine/list.h"
#include "platform/sync.h"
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

// Reads one datagram, waiting up to the socket's receive timeout when wait
// is set. Returns 0 when the socket is broken and is to be dropped, else 1
// with *out set to the packet, or null when there was nothing to keep.
static int ReceiveDatagram(int sock, uint32_t kind, bool wait, ReceivedPacket **out)
{
    *out = nullptr;
    uint8_t buf[MAX_DATAGRAM];
    uint32_t len;
    struct sockaddr_in from;
    int err;
    NetRecvResult r = wait ? NetRecvFromWaiting(sock, buf, sizeof(buf), &len, &from, &err)
                           : NetRecvFrom(sock, buf, sizeof(buf), &len, &from, &err);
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

// Lock-step transfers: once this thread answered a datagram of a TFTP socket
// (an acknowledgement, with the next block), the next datagram of the
// transfer comes to the same socket within tens of microseconds. While that
// socket is the only busy one, the thread waits on it alone, in the read
// itself: one system call per block where a wait over every socket and a
// read take two, and a system call is much of what the engine adds to the
// round trip of a 512-byte block. The other sockets are looked at again
// after LOCK_STEP_TURNS such turns, or after a wait of LOCK_STEP_WAIT_MS in
// vain (their datagrams wait in their receive buffers meanwhile); once one
// of them had a datagram, or transfers answered on two TFTP sockets, every
// turn looks at every socket until LOCK_STEP_QUIET_TURNS turns saw none of
// that, so that parallel transfers and discovery answers keep their pace.
static const uint32_t LOCK_STEP_TURNS = 32;
static const uint32_t LOCK_STEP_QUIET_TURNS = 8;
static int s_lockStepSock = NET_NO_SOCKET;
static uint32_t s_lockStepTurns;
static int s_lastAnswered = NET_NO_SOCKET;
static uint32_t s_quietTurns;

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

// A datagram read in this turn, with the socket it came from.
struct Arrival {
    int sock;
    uint32_t kind;
    ReceivedPacket *p;
};

// Sends the turn's datagrams where the routing table says. Returns how many
// went somewhere; *answered: the TFTP socket whose datagram was answered on
// this thread, else NET_NO_SOCKET.
static int Dispatch(std::vector<Arrival> &arrivals, int *answered)
{
    int queued = 0;
    bool toRecv = false;
    std::vector<Arrival> onReceive;
    std::vector<ReceivedPacket *> handed;
    PacketHandover handover = nullptr;
    for (Arrival &a : arrivals) {
        ReceivedPacket *p = a.p;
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
            onReceive.push_back(a);
        } else if (m.process) {
            Enqueue(&g_recvQueueMutex, &g_recvQueue, p);
            toRecv = true;
        }
    }
    // Outside g_socketMutex: the TFTP handler takes the upgrade list's lock, then
    // g_adapterMutex for its send.
    *answered = NET_NO_SOCKET;
    for (Arrival &a : onReceive) {
        RunPacketHandlers(ROUTE_ON_RECEIVE, a.p);
        free(a.p);
        if (a.kind == KIND_TFTP)
            *answered = a.sock;
    }
    if (toRecv)
        EventSet(g_recvQueueEvent);
    if (!handed.empty())
        handover(handed);
    return queued;
}

// One turn on the lock-step socket alone: as ReceiveOnce, or -1 when the
// thread is to look at every socket instead.
static int ReceiveLockStep()
{
    int sock = s_lockStepSock;
    s_lockStepSock = NET_NO_SOCKET;
    if (++s_lockStepTurns > LOCK_STEP_TURNS)
        return -1;
    std::vector<Arrival> arrivals;
    // Held over the wait, so that the socket is not closed under it; only a
    // TFTP socket still in the list is waited on (the only ones left blocking).
    MutexLock(&g_socketMutex);
    SocketEntry *found = nullptr;
    LIST_FOR_EACH(l, &g_socketList) {
        SocketEntry *e = (SocketEntry *)l;
        if (e->sock == sock && !e->dropped && e->kind == KIND_TFTP)
            found = e;
    }
    ReceivedPacket *p = nullptr;
    if (found && !ReceiveDatagram(sock, KIND_TFTP, true, &p)) {
        found->dropped = 1;
        g_socketListChanges++;
    }
    MutexUnlock(&g_socketMutex);
    if (!p)
        return -1;
    arrivals.push_back({sock, KIND_TFTP, p});
    int answered;
    int n = Dispatch(arrivals, &answered);
    s_lockStepSock = answered;
    return n;
}

int ReceiveOnce(uint32_t waitMs)
{
    if (s_lockStepSock != NET_NO_SOCKET) {
        int n = ReceiveLockStep();
        if (n >= 0)
            return n;
    }
    s_lockStepTurns = 0;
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

    std::vector<Arrival> arrivals;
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
        if (!ReceiveDatagram(e->sock, e->kind, false, &p)) {
            // Closed by the next refresh, which also clears the set's field.
            e->dropped = 1;
            g_socketListChanges++;
            continue;
        }
        if (p)
            arrivals.push_back({e->sock, e->kind, p});
    }
    MutexUnlock(&g_socketMutex);
    int answered;
    int n = Dispatch(arrivals, &answered);
    // Lock-step only on the one busy socket of a quiet engine.
    bool alone = ready.size() == 1 && answered != NET_NO_SOCKET &&
                 (s_lastAnswered == NET_NO_SOCKET || s_lastAnswered == answered);
    if (!alone)
        s_quietTurns = 0;
    else if (s_quietTurns < LOCK_STEP_QUIET_TURNS)
        s_quietTurns++;
    if (answered != NET_NO_SOCKET)
        s_lastAnswered = answered;
    if (alone && s_quietTurns >= LOCK_STEP_QUIET_TURNS)
        s_lockStepSock = answered;
    return n;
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
