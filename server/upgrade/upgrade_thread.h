// The upgrade subsystem's packet queue and threads, started and ended by the
// engine: UpgradeThread hands the switches' answers to the scheduler, the
// timer thread runs the scheduler's pass and tells the front ends.
#pragma once
#include <vector>
#include "platform/sync.h"

struct ReceivedPacket;

// Creates the queue's event, hands ReceiveThread its
// routes for TFTP datagrams and upgrade packets, starts UpgradeThread and,
// when the timer can be made, UpgradeTimerThread. Called by the engine start.
void UpgradeSubsystemStart();
// After the engine's thread group was told to stop: joins both threads,
// clears the list (taking back its static ARP entries), frees the queue,
// closes the timer and the queue's event. Called by the engine stop while the
// adapter list still exists.
void UpgradeSubsystemStop();
// From the signal thread: clears the list, taking back its static ARP entries.
void UpgradeSubsystemRelease();

// The queue of ReceivedPacket (upgrade answers and copies of discovery
// answers) and its event; both private to upgrade_thread.cpp, the queue
// guarded by its own lock (RANK_UPGRADE_QUEUE), held only to link or unlink.
// Appends received packets and wakes UpgradeThread; the queue owns them from
// then on.
void QueueUpgradePackets(std::vector<ReceivedPacket *> &packets);
// The queue's event without the subsystem's threads, for a test that runs
// ReceiveThread alone: made once, kept for the process.
void OpenUpgradeQueue();
SyncEvent *UpgradeQueueEvent();
// Unlinks every queued packet in order; the caller frees them.
std::vector<ReceivedPacket *> TakeUpgradeQueue();

void UpgradeThread();
// Runs the scheduler's pass on every expiry of the upgrade timer and posts
// the list's changes; ends when the engine stops or the timer is gone.
void UpgradeTimerThread();
