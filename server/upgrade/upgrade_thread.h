// The upgrade subsystem's own lock, packet queue and threads, started and
// ended by the engine.
#pragma once
#include <vector>
#include "engine/list.h"
#include "platform/sync.h"

struct ReceivedPacket;

// Their places in the lock order: platform/lock_order.h. The start of a switch
// looks up what it reported (g_discoverMutex, g_monitorMutex) and sends and
// changes ARP entries (g_adapterMutex) under the list's lock.
extern SyncMutex g_upgradeListMutex;
extern SyncMutex g_upgradeQueueMutex;
extern SyncEvent *g_upgradeQueueEvent;
// ReceivedPacket: upgrade answers and copies of discovery answers.
extern ListLink g_upgradeQueue;

// Creates the locks, hands ReceiveThread its routes for TFTP datagrams and
// upgrade packets, starts UpgradeThread and, when the timer can be made,
// UpgradeTimerThread. Called by the engine start.
void UpgradeSubsystemStart();
// After the engine's thread group was told to stop: joins both threads,
// clears the list (taking back its static ARP entries), frees the queue,
// closes the timer and the locks. Called by the engine stop while the
// adapter list still exists.
void UpgradeSubsystemStop();
// From the signal thread: clears the list, taking back its static ARP entries.
void UpgradeSubsystemRelease();
// Appends received packets to g_upgradeQueue and wakes UpgradeThread; the
// queue owns them from then on.
void QueueUpgradePackets(std::vector<ReceivedPacket *> &packets);
void UpgradeThread();
