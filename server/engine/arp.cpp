// Static ARP entries that pin an agent's address to its MAC on every adapter
// while its firmware is written.
#include "engine/engine.h"
#include "engine/net.h"
#include "platform/net_if.h"

static bool MacIsZero(const uint8_t *mac)
{
    for (int i = 0; i < 6; i++)
        if (mac[i])
            return false;
    return true;
}

int SetStaticArpEntry(uint32_t agentAddr, const uint8_t mac[6])
{
    // An all-zero MAC would make the agent unreachable instead.
    if (MacIsZero(mac))
        return 0;
    int created = 0;
    MutexLock(g_adapterMutex);
    LIST_FOR_EACH(l, &g_interfaceList) {
        InterfaceEntry *ifc = (InterfaceEntry *)l;
        // An interface without a hardware address has no ARP table.
        if (MacIsZero(ifc->mac))
            continue;
        NetArpDelete(ifc->index, agentAddr);
        if (NetArpSet(ifc->index, agentAddr, mac))
            created = 1;
    }
    MutexUnlock(g_adapterMutex);
    return created;
}

int RemoveArpEntry(uint32_t agentAddr)
{
    int removed = 0;
    MutexLock(g_adapterMutex);
    LIST_FOR_EACH(l, &g_interfaceList) {
        InterfaceEntry *ifc = (InterfaceEntry *)l;
        if (NetArpDelete(ifc->index, agentAddr))
            removed = 1;
    }
    MutexUnlock(g_adapterMutex);
    return removed;
}
