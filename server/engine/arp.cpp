// Static ARP entries that pin an agent's address to its MAC while its
// firmware is written, on the adapters whose subnet holds the address. A pin
// overrides what the network says about an address, so an address that
// other traffic depends on (this PC's own, a router's) is never pinned.
#include "engine/arp.h"
#include "engine/engine.h"
#include "engine/adapters.h"
#include "platform/net_if.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

static bool MacIsZero(const uint8_t *mac)
{
    for (int i = 0; i < 6; i++)
        if (mac[i])
            return false;
    return true;
}

static bool InSubnet(uint32_t addr, const ArpSubnet &s)
{
    return (addr & s.mask) == (s.addr & s.mask);
}

int ArpPinRefusal(uint32_t agentAddr, const uint8_t mac[6], const std::vector<ArpSubnet> &own,
                  const std::vector<uint32_t> &gateways)
{
    // An all-zero or group MAC would make the address unreachable instead.
    if (MacIsZero(mac) || (mac[0] & 1))
        return ARP_REFUSED_MAC;
    uint32_t host = NetToHost32(agentAddr);
    // This host, the unspecified and limited broadcast addresses, groups.
    if (host == 0 || host == 0xFFFFFFFFu || (host >> 24) == 127 || (host >> 28) == 14)
        return ARP_REFUSED_OWN;
    for (const ArpSubnet &s : own)
        if (s.addr == agentAddr)
            return ARP_REFUSED_OWN;
    for (uint32_t g : gateways)
        if (g == agentAddr)
            return ARP_REFUSED_GATEWAY;
    for (const ArpSubnet &s : own) {
        // The subnet's own network and broadcast addresses are no switch's.
        uint32_t hostPart = agentAddr & ~s.mask;
        if (InSubnet(agentAddr, s) && hostPart != 0 && hostPart != ~s.mask)
            return ARP_PIN_OK;
    }
    return ARP_REFUSED_SUBNET;
}

const char *ArpRefusalText(int refusal)
{
    switch (refusal) {
    case ARP_PIN_OK: return "pinned";
    case ARP_REFUSED_MAC: return "the MAC is zero or a group MAC";
    case ARP_REFUSED_OWN: return "the address is this PC's own or not a unicast address";
    case ARP_REFUSED_GATEWAY: return "the address is a gateway of this PC's routes";
    case ARP_REFUSED_SUBNET: return "the address lies in no subnet of this PC's adapters";
    case ARP_NOT_SET: return "the system refused the entry";
    default: return "not pinned";
    }
}

// Gateways and next hops of the routing table, network order. Each line of
// /proc/net/route after the title: Iface Destination Gateway Flags ...; the
// addresses are printed as the stored 32-bit value, so read back they are in
// network order again. The calling thread's own view: a thread may have
// entered another network namespace than the process's first thread.
static void ReadGateways(std::vector<uint32_t> *out)
{
    FILE *f = fopen("/proc/thread-self/net/route", "r");
    if (!f)
        f = fopen("/proc/net/route", "r");
    if (!f)
        return;
    char line[512];
    if (fgets(line, sizeof line, f)) {
        while (fgets(line, sizeof line, f)) {
            char iface[64];
            unsigned dest, gateway, flags;
            if (sscanf(line, "%63s %x %x %x", iface, &dest, &gateway, &flags) == 4 && gateway != 0)
                out->push_back((uint32_t)gateway);
        }
    }
    fclose(f);
}

// Caller holds g_adapterMutex.
static void OwnSubnets(std::vector<ArpSubnet> *out)
{
    LIST_FOR_EACH(il, &g_interfaceList)
        LIST_FOR_EACH(sl, &((InterfaceEntry *)il)->setList) {
            SocketSet *set = (SocketSet *)sl;
            out->push_back({set->addr, set->mask});
        }
}

int SetStaticArpEntry(uint32_t agentAddr, const uint8_t mac[6], int *why)
{
    std::vector<uint32_t> gateways;
    ReadGateways(&gateways);
    int result = ARP_NOT_SET;
    MutexLock(&g_adapterMutex);
    std::vector<ArpSubnet> own;
    OwnSubnets(&own);
    int refusal = ArpPinRefusal(agentAddr, mac, own, gateways);
    if (refusal != ARP_PIN_OK)
        result = refusal;
    LIST_FOR_EACH(l, &g_interfaceList) {
        InterfaceEntry *ifc = (InterfaceEntry *)l;
        // An interface without a hardware address has no ARP table.
        if (refusal != ARP_PIN_OK || MacIsZero(ifc->mac))
            continue;
        // Only on the adapters that send to the address: those with a subnet
        // that holds it.
        std::vector<ArpSubnet> mine;
        LIST_FOR_EACH(sl, &ifc->setList) {
            SocketSet *set = (SocketSet *)sl;
            mine.push_back({set->addr, set->mask});
        }
        if (ArpPinRefusal(agentAddr, mac, mine, gateways) != ARP_PIN_OK)
            continue;
        NetArpDelete(ifc->index, agentAddr);
        if (NetArpSet(ifc->index, agentAddr, mac))
            result = ARP_PIN_OK;
    }
    MutexUnlock(&g_adapterMutex);
    if (why)
        *why = result;
    return result == ARP_PIN_OK ? 1 : 0;
}

int RemoveArpEntry(uint32_t agentAddr)
{
    int removed = 0;
    MutexLock(&g_adapterMutex);
    LIST_FOR_EACH(l, &g_interfaceList) {
        InterfaceEntry *ifc = (InterfaceEntry *)l;
        if (NetArpDelete(ifc->index, agentAddr))
            removed = 1;
    }
    MutexUnlock(&g_adapterMutex);
    return removed;
}
