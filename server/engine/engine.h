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

// The process's lock order, the one place it is written: a thread that holds
// a lock takes only locks further down this list.
//   g_upgradeListMutex  (upgrade/upgrade_thread.h: the upgrade list)
//   g_setVecMutex       (devcfg/operations.h: the operation list)
//   g_actionMutex       (pending actions; a discovery's callback stores agents)
//   g_discoverMutex     (engine/agent_table.h: the discovered agents)
//   g_monitorMutex      (monitor/monitor.h: the watched list)
//   g_adapterMutex      (adapters; sends and ARP changes)
//   g_socketMutex       (the socket list)
//   g_recvQueueMutex, g_upgradeQueueMutex (the packet queues)
// The trap list's and the sequence counter's locks are taken alone.

// Synchronisation objects, created by EngineStart in this order.
extern SyncMutex *g_seqMutex;
extern SyncMutex *g_adapterMutex;
extern SyncMutex *g_socketMutex;
extern SyncMutex *g_recvQueueMutex;
extern SyncEvent *g_recvQueueEvent;
extern SyncMutex *g_actionMutex;

// Queue of ReceivedPacket (wire.h) for PacketProcessThread.
extern ListLink g_recvQueue;
// ReceiveThread, started by the first adapter refresh, joined by EngineStop.
extern WorkerThread *g_receiveThread;

// The queue consumers' pattern (PacketProcessThread, UpgradeThread).
struct ReceivedPacket;
// Waits until the queue holds something; false when the engine stops.
bool WaitForPackets(SyncEvent *event, SyncMutex *mutex, ListLink *queue);
// Takes one packet off a queue, holding its mutex only to unlink it.
ReceivedPacket *TakePacket(SyncMutex *mutex, ListLink *queue);
void FreePacketQueue(SyncMutex *mutex, ListLink *queue);

// A subsystem the engine starts and stops with itself (monitor, traps,
// upgrade). start creates its locks, adds its packet routes (routes.h) and
// starts its threads in GROUP_ENGINE; stop runs once every engine thread was
// told to end and ReceiveThread and PacketProcessThread have been joined: it
// joins its own threads and frees its state; release (from the signal
// thread, while the engine runs) takes back what would outlive the process.
// stop and release may be null.
struct EngineSubsystem {
    void (*start)();
    void (*stop)();
    void (*release)();
};
// Adds one, before the first EngineStart; they start in the order added and
// stop in the reverse order.
void EngineAddSubsystem(const EngineSubsystem &s);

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
