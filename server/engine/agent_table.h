// Pending requests, discovery answers and the discovered-agent table.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>
#include "engine/agent_record.h"
#include "engine/list.h"
#include "engine/wire.h"
#include "platform/sync.h"

typedef int (*ActionCallback)(const uint8_t *data, uint32_t len, uint32_t context);

struct PendingAction {
    ListLink link;
    uint32_t createTick;
    uint32_t timeout;
    uint16_t requestType;
    uint16_t answerType1;
    uint16_t answerType2;
    uint16_t seqNo;
    uint8_t targetMac[6];
    // MACs that answered this discovery already, as 48-bit keys: a set, so
    // that a burst of thousands of answers is checked in constant time each.
    std::unordered_set<uint64_t> *answered;
    ActionCallback callback;
    uint32_t context;
};

extern ListLink g_actionList;   // PendingAction; g_actionMutex
extern SyncMutex g_actionMutex;

// Allocates an action (answered list empty, created now). Null when memory is short.
PendingAction *NewPendingAction(uint32_t timeout, uint16_t requestType, uint16_t answer1, uint16_t answer2,
                                uint16_t seqNo, const uint8_t *targetMac, ActionCallback cb, uint32_t context);
// Appends under g_actionMutex; done before the request is sent.
void RegisterAction(PendingAction *action);
void DestroyAction(PendingAction *action);
// Removes every action whose age reached its timeout (ActionExpiryThread).
void ExpireActions(uint32_t now);
void FreeActionList();

int SendDiscoverRequest(ActionCallback cb, uint32_t context);
int HandleDiscoveryAnswer(ReceivedPacket *p);
int HandleCommandAnswer(ReceivedPacket *p);
int DiscoveryCallback(const uint8_t *data, uint32_t len, uint32_t context);
// Called with each switch's description as a discovery answer gives it,
// before it is listed (the history compares it with the one before).
typedef void (*DiscoveryAnswerHook)(const AgentRecord &rec);
void SetDiscoveryAnswerHook(DiscoveryAnswerHook hook);

// The discovered-agent table, guarded by g_discoverMutex.
extern SyncMutex g_discoverMutex;
void DiscoverClear();
void DiscoverSnapshot(std::vector<AgentRecord> &out);
void DiscoverRemove(const AgentRecord &rec);   // every record with its address and MAC
// The discovered list holds no more switches than a device list may
// (max_list_records, which the host hands over at start); further answers
// are dropped.
void SetDiscoverListLimit(uint32_t n);
void DiscoverAppend(const AgentRecord &rec);
// Overwrites the first record with this MAC; nothing when there is none.
void UpdateAgentTableEntry(const AgentRecord &rec);
// Records in the table now.
size_t DiscoverCount();
// The MACs of the table's records (SwitchMacKey), without copying the records.
void DiscoverMacKeys(std::vector<uint64_t> &out);
