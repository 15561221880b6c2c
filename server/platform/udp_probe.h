// Whether a UDP port can be bound on every local address, with address reuse
// as every engine socket sets it.
#pragma once
#include <cstdint>

// Binds a UDP socket with address reuse to any address on the port and closes
// it again. 1 bound, 0 the bind failed, -1 no socket could be opened; *error
// gets the system's error code in the last two cases.
int UdpProbePort(uint16_t port, int *error);
