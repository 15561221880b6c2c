// ReceiveThread: datagrams from every socket of the engine into the queues.
#pragma once
#include <cstdint>

void ReceiveThread();
// One turn of ReceiveThread: waits up to waitMs, reads one datagram from each
// ready socket and queues it. Returns the number of datagrams queued.
int ReceiveOnce(uint32_t waitMs);
