// Engine lifecycle, settings, synchronisation objects and shared lists.
#pragma once
#include <atomic>
#include <cstdint>
#include "engine/list.h"
#include "platform/sync.h"

// Settings, set by ReadEngineConfig and the interval setters; read without locks.
extern uint32_t g_magicCookie;
extern uint16_t g_basePort;
extern uint16_t g_cmdPort;        // base+1, local source of requests to one agent
extern uint16_t g_agentPort;      // base+2, the agents' port
extern uint16_t g_multicastPort;  // base+6, local source of multicast requests
extern uint32_t g_groupAddr;      // network order
// The intervals change under running threads (SetRefreshTime): atomic.
extern std::atomic<uint32_t> g_pollingIntervalMs;
extern std::atomic<uint32_t> g_igmpIntervalMs;
extern uint32_t g_portBusy;

// Synchronisation objects, created by EngineStart in this order.
extern SyncMutex *g_seqMutex;
extern SyncMutex *g_adapterMutex;
extern SyncMutex *g_socketMutex;
extern SyncMutex *g_recvQueueMutex;
extern SyncEvent *g_recvQueueEvent;
extern SyncMutex *g_actionMutex;
extern SyncMutex *g_monitorMutex;

// Queue of ReceivedPacket (wire.h) for PacketProcessThread.
extern ListLink g_recvQueue;

// The queue consumers' pattern (PacketProcessThread, UpgradeThread).
struct ReceivedPacket;
// Waits until the queue holds something; false when the engine stops.
bool WaitForPackets(SyncEvent *event, SyncMutex *mutex, ListLink *queue);
// Takes one packet off a queue, holding its mutex only to unlink it.
ReceivedPacket *TakePacket(SyncMutex *mutex, ListLink *queue);
void FreePacketQueue(SyncMutex *mutex, ListLink *queue);

// 1 when the settings were read and the base port can be bound, else 0.
// Every object and thread is created in either case.
int EngineStart();
// Ends every engine thread, then frees the lists. Always 1.
int EngineStop();
// True between EngineStart and EngineStop.
bool EngineRunning();
// For the end of the process on a signal, from any thread: takes back the
// static ARP entries of an upgrade, after a start or stop under way.
void EngineEndOnSignal();
// 16-bit request numbers, never 0.
uint16_t NextSequence();
