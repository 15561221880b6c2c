// The static ARP entries of the upgrade: an address is pinned to a MAC only
// for a pair that the switch reported itself and answered from.
#pragma once
#include <cstdint>
#include "upgrade/upgrade_list.h"

// At the start of a switch: whether a discovered or watched switch reports
// its MAC at its address; the pin waits for the switch's answer. Caller
// holds UpgradeListLock().
void PinAgent(UpgradeRecord *rec);
// The switch accepted the upgrade request in a datagram from fromAddr
// (network order): its address is pinned now, when it answered from the
// address it reported a moment ago, never from an old discovery alone.
// Caller holds UpgradeListLock().
void PinAnsweringAgent(UpgradeRecord *rec, uint32_t fromAddr);
