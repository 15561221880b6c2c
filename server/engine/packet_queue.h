// Queues of received datagrams between a reader and a worker thread:
// ReceiveThread hands PacketProcessThread its datagrams through the engine's
// receive queue; the upgrade keeps a queue of its own in the same pattern.
#pragma once
#include "engine/list.h"
#include "platform/sync.h"

struct ReceivedPacket;

// PacketProcessThread's queue of ReceivedPacket (wire.h): filled by
// ReceiveThread, emptied by PacketProcessThread, both under the mutex; the
// event is made and closed by the engine core's row.
extern SyncMutex g_recvQueueMutex;
extern SyncEvent *g_recvQueueEvent;
extern ListLink g_recvQueue;

// Waits until the queue holds something; false when the engine stops.
bool WaitForPackets(SyncEvent *event, SyncMutex *mutex, ListLink *queue);
// Takes one packet off a queue, holding its mutex only to unlink it.
ReceivedPacket *TakePacket(SyncMutex *mutex, ListLink *queue);
// Frees every packet left on a queue.
void FreePacketQueue(SyncMutex *mutex, ListLink *queue);
