// Static ARP entries for the switches being upgraded.
#pragma once
#include <cstdint>
#include <vector>

// Entries for an agent during its upgrade. An address is pinned
// only with a unicast MAC, on the adapters with a subnet that holds it (not as
// that subnet's network or broadcast address), and never when it is one of
// this PC's own addresses or a gateway of its routes.
enum ArpPinResult {
    ARP_PIN_OK = 0,
    ARP_REFUSED_MAC = 1,
    ARP_REFUSED_OWN = 2,
    ARP_REFUSED_GATEWAY = 3,
    ARP_REFUSED_SUBNET = 4,
    ARP_NOT_SET = 5,   // allowed, but no adapter took the entry
    ARP_REFUSED_RESOLVER = 6,
};
struct ArpSubnet {
    uint32_t addr;
    uint32_t mask;
};
// The rule alone: ARP_PIN_OK or why the address may not be pinned, given the
// PC's address/mask pairs and the gateways of its routes (network order).
int ArpPinRefusal(uint32_t agentAddr, const uint8_t mac[6], const std::vector<ArpSubnet> &own,
                  const std::vector<uint32_t> &gateways);
const char *ArpRefusalText(int refusal);
// 1 when an entry was set on some adapter; *why (if given) says why not.
int SetStaticArpEntry(uint32_t agentAddr, const uint8_t mac[6], int *why);
int RemoveArpEntry(uint32_t agentAddr);
// The record of pins made and not yet removed, relative to the installation.
extern const char *const ARP_PIN_RECORD;
// Removes every pin the record names (an earlier run's, ended before it
// could) and empties the record; the number removed.
int RemoveRecordedPins();
