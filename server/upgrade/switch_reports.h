// What the switches themselves reported: the discovered and watched lists.
#pragma once
#include <cstdint>

// 1 when a discovered or watched switch reported this MAC at this address
// (network order). Takes g_discoverMutex and g_monitorMutex in turn.
int SwitchReportedAt(const uint8_t mac[6], uint32_t addr);
