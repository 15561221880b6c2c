// The send operations of the engine: by broadcast, by multicast, to one
// agent's subnet, and the TFTP sends. Every send holds g_adapterMutex, so no
// socket is closed under it.
#include "engine/send.h"
#include "engine/config.h"
#include "platform/sync.h"
#include "engine/adapters.h"
#include "engine/wire.h"
#include "platform/net_if.h"
#include "platform/log.h"
#include <cstdio>
#include <cstring>

static const uint32_t LIMITED_BROADCAST = 0xFFFFFFFFu;

// Agents answer to the interface the request came from, so each copy names it.
static void WriteSenderMac(uint8_t *bytes, uint32_t len, const InterfaceEntry *ifc)
{
    if (len >= OFF_SENDER_MAC + 6)
        memcpy(bytes + OFF_SENDER_MAC, ifc->mac, 6);
}

// One send; true when it was attempted (sent, or would-block). A socket that
// was never set up fails silently.
static bool SendOne(int sock, const uint8_t *bytes, uint32_t len, uint32_t addr, uint16_t port,
                    uint32_t ifIndex, uint32_t srcAddr, bool report)
{
    if (sock < 0)
        return false;
    int err;
    if (NetSendTo(sock, bytes, len, addr, port, ifIndex, srcAddr, &err) == NET_SEND_FAILED) {
        if (report)
            Log(LOG_WARNING, "WSAGetLastError() = %d", err);
        return false;
    }
    return true;
}

// Broadcast and multicast go out of every address of every interface, each
// pinned to its own interface: the routing table alone might send them all
// out of one adapter.
static int SendFromEverySet(uint8_t *bytes, uint32_t len, bool multicast)
{
    int attempted = 0;
    uint32_t dest = multicast ? EngineGroupAddr() : LIMITED_BROADCAST;
    MutexLock(&g_adapterMutex);
    LIST_FOR_EACH(il, &g_interfaceList) {
        InterfaceEntry *ifc = (InterfaceEntry *)il;
        WriteSenderMac(bytes, len, ifc);
        LIST_FOR_EACH(sl, &ifc->setList) {
            SocketSet *set = (SocketSet *)sl;
            int sock = multicast ? set->mcastSock : set->bcastSock;
            if (SendOne(sock, bytes, len, dest, EngineAgentPort(), ifc->index, set->addr, !multicast))
                attempted = 1;
        }
    }
    MutexUnlock(&g_adapterMutex);
    return attempted;
}

int SendBroadcast(uint8_t *bytes, uint32_t len) { return SendFromEverySet(bytes, len, false); }

int SendMulticast(uint8_t *bytes, uint32_t len) { return SendFromEverySet(bytes, len, true); }

int SendToAll(uint8_t *bytes, uint32_t len)
{
    int b = SendBroadcast(bytes, len);
    int m = SendMulticast(bytes, len);
    return b || m;
}

static bool InSubnet(uint32_t addr, uint32_t setAddr, uint32_t mask)
{
    return (addr & mask) == (setAddr & mask);
}

int SendToAgent(uint32_t agentAddr, uint8_t *bytes, uint32_t len)
{
    int attempted = 0;
    MutexLock(&g_adapterMutex);
    // An agent on none of the PC's subnets is tried from every address.
    bool anyMatch = false;
    LIST_FOR_EACH(il, &g_interfaceList)
        LIST_FOR_EACH(sl, &((InterfaceEntry *)il)->setList) {
            SocketSet *set = (SocketSet *)sl;
            if (InSubnet(agentAddr, set->addr, set->mask))
                anyMatch = true;
        }
    LIST_FOR_EACH(il, &g_interfaceList) {
        InterfaceEntry *ifc = (InterfaceEntry *)il;
        bool macWritten = false;
        LIST_FOR_EACH(sl, &ifc->setList) {
            SocketSet *set = (SocketSet *)sl;
            if (anyMatch && !InSubnet(agentAddr, set->addr, set->mask))
                continue;
            if (!macWritten) {
                WriteSenderMac(bytes, len, ifc);
                macWritten = true;
            }
            if (SendOne(set->cmdSock, bytes, len, agentAddr, EngineAgentPort(), 0, 0, false))
                attempted = 1;
        }
    }
    MutexUnlock(&g_adapterMutex);
    return attempted;
}

int SendTftp(uint32_t addr, uint32_t agentMask, uint16_t port, const uint8_t *bytes, uint32_t len)
{
    uint16_t hostPort = NetToHost16(port);
    int sent = 0;
    MutexLock(&g_adapterMutex);
    // The subnet test takes the larger of the set's mask and the agent's mask,
    // compared as stored (network order); for contiguous masks that is the
    // longer one.
    bool anyMatch = false;
    for (int pass = 0; pass < 2; pass++) {
        LIST_FOR_EACH(il, &g_interfaceList)
            LIST_FOR_EACH(sl, &((InterfaceEntry *)il)->setList) {
                SocketSet *set = (SocketSet *)sl;
                uint32_t mask = agentMask > set->mask ? agentMask : set->mask;
                bool match = InSubnet(addr, set->addr, mask);
                if (pass == 0) {
                    anyMatch = anyMatch || match;
                    continue;
                }
                if (anyMatch && !match)
                    continue;
                // A failed send (an address being removed) must not silence
                // the other sockets: the timer re-sends what got lost.
                if (SendOne(set->tftpSock, bytes, len, addr, hostPort, 0, 0, false))
                    sent = 1;
            }
    }
    MutexUnlock(&g_adapterMutex);
    // Nothing left the PC when no TFTP socket exists: that is a failure.
    return sent;
}
