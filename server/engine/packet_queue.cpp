// Queues of received datagrams: the engine's receive queue and the pattern
// every queue of packets follows.
#include "engine/packet_queue.h"
#include <cstdlib>
#include <mutex>

SyncMutex g_recvQueueMutex(RANK_RECEIVE_QUEUE, "g_recvQueueMutex");
SyncEvent *g_recvQueueEvent;
ListLink g_recvQueue = LIST_HEAD_INIT(g_recvQueue);

ReceivedPacket *TakePacket(SyncMutex *mutex, ListLink *queue)
{
    MutexLock(mutex);
    ListLink *l = ListTakeFirst(queue);
    MutexUnlock(mutex);
    return (ReceivedPacket *)l;
}

bool WaitForPackets(SyncEvent *event, SyncMutex *mutex, ListLink *queue)
{
    // WaitReleased gives the mutex back while it waits and takes it again.
    std::lock_guard<SyncMutex> hold(*mutex);
    while (ListEmpty(queue))
        if (WaitReleased(event, mutex) != 0)
            return false;
    return true;
}

void FreePacketQueue(SyncMutex *mutex, ListLink *queue)
{
    MutexLock(mutex);
    while (ListLink *l = ListTakeFirst(queue))
        free(l);
    MutexUnlock(mutex);
}
