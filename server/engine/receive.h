// ReceiveThread: datagrams from every socket of the engine into the queues.
#pragma once
#include <cstdint>

// How long ReceiveThread waits on the socket of a lock-step transfer (a TFTP
// socket, its receive timeout) before it looks at every socket again.
const uint32_t LOCK_STEP_WAIT_MS = 5;

void ReceiveThread();
// One turn of ReceiveThread: waits up to waitMs, reads one datagram from each
// ready socket and queues it. Returns the number of datagrams queued.
int ReceiveOnce(uint32_t waitMs);
