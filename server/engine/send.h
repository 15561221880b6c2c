// The engine's send operations: to every adapter, to one agent, and TFTP.
#pragma once
#include <cstdint>

// Sends to base+2. Each returns 1 if any send was attempted; all take g_adapterMutex.
int SendBroadcast(uint8_t *bytes, uint32_t len);
int SendMulticast(uint8_t *bytes, uint32_t len);
int SendToAll(uint8_t *bytes, uint32_t len);
int SendToAgent(uint32_t agentAddr, uint8_t *bytes, uint32_t len);  // address in network order
// Sends from the TFTP socket of every address whose subnet holds addr, the
// subnet taken with the longer of the address's mask and agentMask (the
// switch's own mask); from every TFTP socket when none does. Port and masks
// in network order. 1 when any send left, 0 when none did.
int SendTftp(uint32_t addr, uint32_t agentMask, uint16_t port, const uint8_t *bytes, uint32_t len);
