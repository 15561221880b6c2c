// The adapter table, the interfaces with their socket sets, and
// AdapterRefreshThread, which keeps them in step with the system every 10 s.
#include "engine/adapters.h"
#include "engine/config.h"
#include "engine/list.h"
#include "platform/sync.h"
#include "engine/receive.h"
#include "engine/wire.h"
#include "platform/net_if.h"
#include "platform/log.h"
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

ListLink g_adapterList = LIST_HEAD_INIT(g_adapterList);
ListLink g_interfaceList = LIST_HEAD_INIT(g_interfaceList);
ListLink g_socketList = LIST_HEAD_INIT(g_socketList);
uint32_t g_socketListChanges;
SyncMutex g_adapterMutex(RANK_ADAPTERS, "g_adapterMutex");
SyncMutex g_socketMutex(RANK_SOCKETS, "g_socketMutex");

static const uint32_t REFRESH_INTERVAL_MS = 10000;
// Thousands of agents answer one discovery at once; the default buffer of a
// few hundred KiB would lose most of them before ReceiveThread reads them.
static const int RECV_BUFFER_BYTES = 16 * 1024 * 1024;

static std::atomic<bool> s_refreshed;
// Started by the first refresh, once there are sockets to wait on.
static WorkerThread *s_receiveThread;

bool AdaptersRefreshed() { return s_refreshed.load(); }

bool WaitFirstRefresh()
{
    const uint32_t WAIT_MS = 5000, POLL_MS = 20;
    for (uint32_t waited = 0; !AdaptersRefreshed() && waited < WAIT_MS; waited += POLL_MS)
        if (!ThreadSleep(POLL_MS))
            return false;
    return true;
}

static void FreeAdapterList()
{
    while (ListLink *l = ListTakeFirst(&g_adapterList)) {
        AdapterEntry *a = (AdapterEntry *)l;
        while (ListLink *al = ListTakeFirst(&a->addrList))
            free(al);
        free(a);
    }
}

static bool HasAddress(AdapterEntry *a, uint32_t addr)
{
    LIST_FOR_EACH(l, &a->addrList)
        if (((AdapterAddress *)l)->addr == addr)
            return true;
    return false;
}

static void RebuildAdapterList()
{
    FreeAdapterList();
    std::vector<NetAdapter> table;
    if (!NetListAdapters(&table))
        return;
    for (const NetAdapter &na : table) {
        AdapterEntry *a = (AdapterEntry *)calloc(1, sizeof(AdapterEntry));
        if (!a)
            break;
        ListInit(&a->addrList);
        memcpy(a->mac, na.mac, sizeof(a->mac));
        a->macLen = na.macLen;
        a->index = na.index;
        snprintf(a->name, sizeof(a->name), "%s", na.name.c_str());
        for (const NetAdapterAddr &addr : na.addrs) {
            // The same address with two prefixes would get two socket sets.
            if (addr.addr == 0 || HasAddress(a, addr.addr))
                continue;
            AdapterAddress *aa = (AdapterAddress *)calloc(1, sizeof(AdapterAddress));
            if (!aa)
                break;
            aa->addr = addr.addr;
            aa->mask = addr.mask;
            ListAppend(&a->addrList, &aa->link);
        }
        ListAppend(&g_adapterList, &a->link);
    }
}

// Registers a socket with ReceiveThread; owner is the field that holds it.
static bool AddSocketEntry(int sock, uint32_t kind, int *owner)
{
    SocketEntry *e = (SocketEntry *)calloc(1, sizeof(SocketEntry));
    if (!e)
        return false;
    e->sock = sock;
    e->kind = kind;
    e->owner = owner;
    MutexLock(&g_socketMutex);
    ListAppend(&g_socketList, &e->link);
    g_socketListChanges++;
    MutexUnlock(&g_socketMutex);
    return true;
}

// Closes the socket held in *field and forgets its SocketEntry. The entry is
// found by its owner, not by descriptor, so a number the system handed out
// again can never be confused with the one closed. Caller holds g_adapterMutex.
static void CloseOwnedSocket(int *field)
{
    if (*field < 0)
        return;
    MutexLock(&g_socketMutex);
    LIST_FOR_EACH_SAFE(l, t, &g_socketList) {
        SocketEntry *e = (SocketEntry *)l;
        if (e->owner == field) {
            ListUnlink(l);
            free(e);
            g_socketListChanges++;
            break;
        }
    }
    MutexUnlock(&g_socketMutex);
    NetClose(*field);
    *field = NET_NO_SOCKET;
}

// Closes the sockets that ReceiveThread gave up on. Caller holds g_adapterMutex.
static void ReapDroppedSockets()
{
    MutexLock(&g_socketMutex);
    LIST_FOR_EACH_SAFE(l, t, &g_socketList) {
        SocketEntry *e = (SocketEntry *)l;
        if (!e->dropped)
            continue;
        ListUnlink(l);
        NetClose(e->sock);
        *e->owner = NET_NO_SOCKET;
        free(e);
        g_socketListChanges++;
    }
    MutexUnlock(&g_socketMutex);
}

// One socket of an address: bound to the address, so that what it sends
// carries that source address and what comes back by unicast lands here.
static void OpenSetSocket(uint32_t kind, uint32_t addr, uint16_t port, uint32_t ifIndex, int *field)
{
    *field = NET_NO_SOCKET;
    int s = NetUdpOpen();
    if (s < 0)
        return;
    bool ok = true;
    if (kind == KIND_TFTP || kind == KIND_BROADCAST)
        ok = NetSetBroadcast(s);
    ok = ok && NetSetReuseAddr(s);
    NetSetRecvBuffer(s, RECV_BUFFER_BYTES);
    // No port-unreachable reports to switch off: an unconnected UDP socket
    // on Linux gets none. A TFTP socket stays blocking with a receive
    // timeout: ReceiveThread waits on it alone between the blocks of a
    // transfer; every other read or send of it never waits.
    ok = ok && (kind == KIND_TFTP ? NetSetRecvTimeout(s, LOCK_STEP_WAIT_MS) : NetSetNonBlocking(s));
    if (ok && kind == KIND_MULTICAST)
        ok = NetSetMulticastIf(s, addr, ifIndex);
    if (ok && !NetBind(s, addr, port)) {
        if (kind == KIND_BROADCAST)
            Log(LOG_WARNING, "Test WSAGetLastError() = %d", NetLastError());
        ok = false;
    }
    if (ok && kind == KIND_MULTICAST)
        ok = NetJoinGroup(s, EngineGroupAddr(), addr, ifIndex);
    if (!ok || !AddSocketEntry(s, kind, field)) {
        NetClose(s);
        return;
    }
    *field = s;
}

// A receive-only socket of an interface: 0.0.0.0 on one device gets the
// broadcasts (limited and subnet) and group datagrams of that interface only,
// which no address-bound socket gets on Linux. Unicast still goes to the
// address-bound socket, so every datagram arrives exactly once.
static void OpenInterfaceSocket(uint32_t kind, uint16_t port, uint32_t ifIndex, int *field)
{
    *field = NET_NO_SOCKET;
    int s = NetUdpOpen();
    if (s < 0)
        return;
    // Without the device binding the socket would see every interface's
    // broadcasts, and another interface's socket would see them again.
    bool ok = NetSetReuseAddr(s) && NetSetNonBlocking(s) && NetBindToDevice(s, ifIndex) &&
              NetSetMulticastAll(s, false);
    NetSetRecvBuffer(s, RECV_BUFFER_BYTES);
    ok = ok && NetBind(s, 0, port);
    // Without the group the socket still gets broadcasts.
    if (ok)
        NetJoinGroup(s, EngineGroupAddr(), 0, ifIndex);
    if (!ok || !AddSocketEntry(s, kind, field)) {
        NetClose(s);
        return;
    }
    *field = s;
}

static void CreateSocketSet(InterfaceEntry *ifc, uint32_t addr, uint32_t mask)
{
    SocketSet *set = (SocketSet *)calloc(1, sizeof(SocketSet));
    if (!set)
        return;
    set->addr = addr;
    set->mask = mask;
    set->cmdKind = KIND_COMMAND;
    set->tftpKind = KIND_TFTP;
    set->mcastKind = KIND_MULTICAST;
    set->bcastKind = KIND_BROADCAST;
    OpenSetSocket(KIND_COMMAND, addr, (uint16_t)(EngineBasePort() + 1), ifc->index, &set->cmdSock);
    OpenSetSocket(KIND_TFTP, addr, TFTP_LOCAL_PORT, ifc->index, &set->tftpSock);
    OpenSetSocket(KIND_MULTICAST, addr, (uint16_t)(EngineBasePort() + 6), ifc->index, &set->mcastSock);
    OpenSetSocket(KIND_BROADCAST, addr, EngineBasePort(), ifc->index, &set->bcastSock);
    ListAppend(&ifc->setList, &set->link);
}

static void DestroySocketSet(SocketSet *set)
{
    CloseOwnedSocket(&set->cmdSock);
    CloseOwnedSocket(&set->tftpSock);
    CloseOwnedSocket(&set->mcastSock);
    CloseOwnedSocket(&set->bcastSock);
    ListUnlink(&set->link);
    free(set);
}

static void CreateInterface(AdapterEntry *a)
{
    InterfaceEntry *ifc = (InterfaceEntry *)calloc(1, sizeof(InterfaceEntry));
    if (!ifc)
        return;
    ListInit(&ifc->setList);
    memcpy(ifc->mac, a->mac, sizeof(ifc->mac));
    ifc->index = a->index;
    memcpy(ifc->name, a->name, sizeof(ifc->name));
    LIST_FOR_EACH(l, &a->addrList) {
        AdapterAddress *aa = (AdapterAddress *)l;
        CreateSocketSet(ifc, aa->addr, aa->mask);
    }
    OpenInterfaceSocket(KIND_BROADCAST, EngineBasePort(), ifc->index, &ifc->recvSock[IF_RECV_BASE]);
    OpenInterfaceSocket(KIND_COMMAND, (uint16_t)(EngineBasePort() + 1), ifc->index, &ifc->recvSock[IF_RECV_CMD]);
    OpenInterfaceSocket(KIND_MULTICAST, (uint16_t)(EngineBasePort() + 6), ifc->index, &ifc->recvSock[IF_RECV_MCAST]);
    ListAppend(&g_interfaceList, &ifc->link);
}

static void DestroyInterface(InterfaceEntry *ifc)
{
    LIST_FOR_EACH_SAFE(l, t, &ifc->setList)
        DestroySocketSet((SocketSet *)l);
    for (int i = 0; i < IF_RECV_COUNT; i++)
        CloseOwnedSocket(&ifc->recvSock[i]);
    ListUnlink(&ifc->link);
    free(ifc);
}

static InterfaceEntry *FindInterface(uint32_t index)
{
    LIST_FOR_EACH(l, &g_interfaceList) {
        InterfaceEntry *ifc = (InterfaceEntry *)l;
        if (ifc->index == index)
            return ifc;
    }
    return nullptr;
}

// Brings the sets of a known interface in line with its adapter's addresses.
static void ReconcileInterface(InterfaceEntry *ifc, AdapterEntry *a)
{
    LIST_FOR_EACH(l, &a->addrList) {
        AdapterAddress *aa = (AdapterAddress *)l;
        LIST_FOR_EACH(sl, &ifc->setList) {
            SocketSet *set = (SocketSet *)sl;
            if (set->addr == aa->addr) {
                set->matched = 1;
                aa->flag = 1;
                if (set->mask != aa->mask)
                    set->mask = aa->mask;
                break;
            }
        }
    }
    LIST_FOR_EACH_SAFE(sl, t, &ifc->setList) {
        SocketSet *set = (SocketSet *)sl;
        if (!set->matched)
            DestroySocketSet(set);
    }
    LIST_FOR_EACH(l, &a->addrList) {
        AdapterAddress *aa = (AdapterAddress *)l;
        if (!aa->flag) {
            aa->flag = 1;
            CreateSocketSet(ifc, aa->addr, aa->mask);
        }
    }
    LIST_FOR_EACH(sl, &ifc->setList)
        ((SocketSet *)sl)->matched = 0;
}

void RefreshAdapters()
{
    RebuildAdapterList();
    MutexLock(&g_adapterMutex);
    ReapDroppedSockets();
    // Interfaces are matched by index: on Linux one MAC may belong to several
    // interfaces (VLANs, bridges and their ports).
    LIST_FOR_EACH(l, &g_adapterList) {
        AdapterEntry *a = (AdapterEntry *)l;
        if (ListEmpty(&a->addrList)) {
            a->matched = 1;
            continue;
        }
        InterfaceEntry *ifc = FindInterface(a->index);
        if (!ifc)
            continue;
        a->matched = 1;
        ifc->matched = 1;
        memcpy(ifc->mac, a->mac, sizeof(ifc->mac));
        memcpy(ifc->name, a->name, sizeof(ifc->name));
        ReconcileInterface(ifc, a);
    }
    LIST_FOR_EACH_SAFE(l, t, &g_interfaceList) {
        InterfaceEntry *ifc = (InterfaceEntry *)l;
        if (!ifc->matched)
            DestroyInterface(ifc);
    }
    LIST_FOR_EACH(l, &g_adapterList) {
        AdapterEntry *a = (AdapterEntry *)l;
        if (!a->matched) {
            a->matched = 1;
            CreateInterface(a);
        }
    }
    LIST_FOR_EACH(l, &g_interfaceList)
        ((InterfaceEntry *)l)->matched = 0;
    MutexUnlock(&g_adapterMutex);
    s_refreshed = true;
}

void AdapterRefreshThread()
{
    bool first = true;
    do {
        RefreshAdapters();
        if (first) {
            // Only now are there sockets to wait on.
            first = false;
            ThreadStart(&s_receiveThread, ReceiveThread, GROUP_ENGINE);
        }
    } while (ThreadSleep(REFRESH_INTERVAL_MS));
}

bool ReceiveThreadStarted() { return s_receiveThread != nullptr; }

void JoinReceiveThread() { ThreadJoin(&s_receiveThread); }

void FreeNetLists()
{
    MutexLock(&g_adapterMutex);
    LIST_FOR_EACH_SAFE(l, t, &g_interfaceList)
        DestroyInterface((InterfaceEntry *)l);
    MutexLock(&g_socketMutex);
    // Every entry belonged to a set or an interface; this is only a safety net.
    while (ListLink *l = ListTakeFirst(&g_socketList)) {
        NetClose(((SocketEntry *)l)->sock);
        free(l);
    }
    g_socketListChanges++;
    MutexUnlock(&g_socketMutex);
    MutexUnlock(&g_adapterMutex);
    FreeAdapterList();
    s_refreshed = false;
}
