// Static ARP entries that pin an agent's address to its MAC while its
// firmware is written, on the adapters whose subnet holds the address. A pin
// overrides what the network says about an address, so an address that
// other traffic depends on (this PC's own, a router's) is never pinned.
#include "engine/arp.h"
#include "platform/sync.h"
#include "engine/adapters.h"
#include "platform/file_replace.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/net_if.h"
#include "platform/route_hops.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <net/if.h>
#include <sstream>
#include <string>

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
    case ARP_REFUSED_RESOLVER: return "the address is a name server of this PC (resolv.conf)";
    default: return "not pinned";
    }
}

// Gateways and next hops of the routing tables, network order. Each line of
// /proc/net/route after the title: Iface Destination Gateway Flags ...; the
// addresses are printed as the stored 32-bit value, so read back they are in
// network order again. The calling thread's own view: a thread may have
// entered another network namespace than the process's first thread.
static void ReadGateways(std::vector<uint32_t> *out)
{
    // Every routing table; the main one alone when netlink cannot be asked.
    if (NetRouteGateways(out))
        return;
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

// The pins this process made, each written to the record before it is
// made: a process that dies mid-upgrade leaves the record, and the next
// start, or the unit's ExecStopPost, removes what it names.
const char *const ARP_PIN_RECORD = "cfg/arp-pins";
static const size_t PIN_RECORD_MAX = 1 << 20;

struct PinRecord {
    std::string ifName;
    uint32_t addr;   // network order
};
static SyncMutex s_pinLock(RANK_ARP_PINS, "s_pinLock");
static std::vector<PinRecord> s_pins;

// Caller holds s_pinLock. One line a pin: "IFNAME ADDRESS".
static bool WritePinRecord()
{
    std::string text;
    for (const PinRecord &p : s_pins) {
        char addr[16];
        uint32_t h = NetToHost32(p.addr);
        snprintf(addr, sizeof addr, "%u.%u.%u.%u", h >> 24, (h >> 16) & 255, (h >> 8) & 255, h & 255);
        text += p.ifName + " " + addr + "\n";
    }
    return ReplaceFileBytes(ARP_PIN_RECORD, text);
}

// Records the pin, then makes it; nothing is made when it cannot be recorded.
static bool PinOnAdapter(uint32_t ifIndex, uint32_t agentAddr, const uint8_t mac[6])
{
    char name[IF_NAMESIZE] = "";
    if (!if_indextoname(ifIndex, name))
        return false;
    std::lock_guard<SyncMutex> g(s_pinLock);
    bool known = false;
    for (const PinRecord &p : s_pins)
        known = known || (p.ifName == name && p.addr == agentAddr);
    if (!known) {
        s_pins.push_back({name, agentAddr});
        if (!WritePinRecord()) {
            s_pins.pop_back();
            Log(LOG_ERROR, "ARP pin record %s cannot be written: no pin made", ARP_PIN_RECORD);
            return false;
        }
    }
    return NetArpSet(ifIndex, agentAddr, mac);
}

static void ForgetPins(uint32_t agentAddr)
{
    std::lock_guard<SyncMutex> g(s_pinLock);
    size_t before = s_pins.size();
    for (auto it = s_pins.begin(); it != s_pins.end();)
        it = it->addr == agentAddr ? s_pins.erase(it) : it + 1;
    if (s_pins.size() != before)
        WritePinRecord();
}

int RemoveRecordedPins()
{
    std::string text;
    if (!ReadTextFile(ARP_PIN_RECORD, PIN_RECORD_MAX, &text))
        return 0;
    int removed = 0;
    std::istringstream in(text);
    std::string ifName, addrText;
    while (in >> ifName >> addrText) {
        unsigned a, b, c, d;
        char extra;
        unsigned index = if_nametoindex(ifName.c_str());
        if (sscanf(addrText.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4 || a > 255 || b > 255 ||
            c > 255 || d > 255 || index == 0)
            continue;
        uint32_t addr = NetToHost32((a << 24) | (b << 16) | (c << 8) | d);
        if (NetArpDelete(index, addr)) {
            Log(LOG_INFO, "ARP pin %s on %s left by an earlier run: removed", addrText.c_str(), ifName.c_str());
            removed++;
        }
    }
    std::lock_guard<SyncMutex> g(s_pinLock);
    s_pins.clear();
    WritePinRecord();
    return removed;
}

int SetStaticArpEntry(uint32_t agentAddr, const uint8_t mac[6], int *why)
{
    std::vector<uint32_t> gateways, resolvers;
    ReadGateways(&gateways);
    std::string conf;
    if (ReadTextFile("/etc/resolv.conf", 1 << 16, &conf))
        ResolverAddresses(conf, &resolvers);
    for (uint32_t r : resolvers)
        if (r == agentAddr) {
            if (why)
                *why = ARP_REFUSED_RESOLVER;
            return 0;
        }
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
        if (PinOnAdapter(ifc->index, agentAddr, mac))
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
    ForgetPins(agentAddr);
    return removed;
}
