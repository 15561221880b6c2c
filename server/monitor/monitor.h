// The monitored-agent list and its polling.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "engine/agent_record.h"
#include "engine/wire.h"
#include "monitor/outage.h"
#include "platform/sync.h"

#pragma pack(push, 1)
// What readers get of one entry; also the record of device-list files.
struct MonitorSnapshot {
    AgentRecord agent;
    uint32_t alive;
    uint32_t answered;
};
#pragma pack(pop)
static_assert(sizeof(MonitorSnapshot) == 1976, "device-list record");

// Guards the watched list and every field of its entries (its place in the
// lock order: platform/lock_order.h).
extern SyncMutex g_monitorMutex;

// Creates the lock, routes the switches' answers here and starts
// MonitorThread (the engine's start); joins the thread, empties the list and
// closes the lock (the engine's stop).
void MonitorSubsystemStart();
void MonitorSubsystemStop();

// A switch counts as unreachable after this many unanswered polls in a row.
const uint32_t MONITOR_MISS_LIMIT = 3;
// MonitorThread wakes once a second.
const uint32_t MONITOR_TURN_MS = 1000;

// The watched list holds no more switches than a device list may
// (max_list_records, which the host hands over at start).
void SetMonitorListLimit(uint32_t n);

// With a state folder configured (state/watched_store.h) every change of the
// list's membership is stored before the list in memory changes: when the
// database does not take it, the change answers MONITOR_NOT_STORED and the
// list stays as it was.
const int MONITOR_NOT_STORED = -1;

// 1 when appended; 0 when the address is already watched, the list is full
// or memory is short; MONITOR_NOT_STORED.
int AddMonitorEntry(const AgentRecord &rec);
// Removes the first entry with this address and hands back its record, in
// one hold of the lock (out may be null). 1 when one was found, 0 when none,
// MONITOR_NOT_STORED.
int TakeMonitorEntry(const uint8_t ip[4], AgentRecord *out);
// Puts these records in place of the whole list, in one step (stored in one
// transaction). 1; 0 when memory is short; MONITOR_NOT_STORED. The caller
// has refused duplicate addresses.
int ReplaceMonitorList(const std::vector<AgentRecord> &records);
// Copy of the entry at position index; 0 when the list is shorter.
int ReadMonitorEntry(int index, MonitorSnapshot *out);
// Empties the list in memory only (the engine's stop): what is stored stays
// and comes back at the next start.
void ClearMonitorList();
// Entries watched now.
size_t MonitorCount();
// False while the watched switch with this MAC is known only from the state
// database, which keeps no secrets: a configuration command built from that
// description would send its keys blank. True once it has answered since,
// and for a MAC not watched.
bool MonitorDescriptionComplete(const uint8_t mac[6]);
// The MACs (as MacToText writes them) of every such switch, in one hold of
// the lock.
std::vector<std::string> MonitorIncompleteMacs();

// The last start's restore of the stored list: whether one was read, when
// (wall-clock seconds) and how many entries it gave.
struct MonitorRestoreFacts {
    bool restored;
    int64_t at;
    size_t count;
};
MonitorRestoreFacts MonitorLastRestore();
// Stores the descriptions that changed since the last turn (MonitorTurn does
// this each second; an entry whose address changed is stored at once).
void StoreChangedEntries();
void MonitorThread();
// Posts "watched" (the watched list or a switch's reachability changed) for
// the event stream; why: "added", "removed", "loaded", "reachability", ...,
// with the switches it concerns (MAC texts) and the watched total.
void PostWatchedChanged(const char *why, const std::vector<std::string> &macs = {});
// Monitored-agent update for any answer of a switch. 0 for a wrong cookie.
int MonitorAnswer(ReceivedPacket *p);

// One turn of MonitorThread with the given send operation and clock (tests
// pass their own; the thread passes SendToAgent and GetTick). A switch
// declared unreachable here, and its first answer after that in
// MonitorAnswer, each write one log line at info and one history row, with
// the outage measured as outage.h says.
typedef int (*MonitorSendFn)(uint32_t agentAddr, uint8_t *bytes, uint32_t len);
typedef uint32_t (*MonitorTickFn)();
void MonitorTurn(MonitorSendFn send, MonitorTickFn tick);

// What a scrape of the metrics needs of one watched switch.
struct MonitorFigure {
    uint8_t mac[6];
    uint8_t ip[4];
    char systemName[21];      // in the switch's own character set
    char location[21];        // the same
    char fwVersion[18];
    bool utf8Names;
    uint32_t alive;
    uint32_t answeredOnce;
    uint64_t sinceAnswerMs;   // engine time since the last answer; 0 before one
    uint32_t outagesEnded;    // outages ended since the switch was watched
    uint64_t lastOutageMs;    // the last ended outage, answer to answer
    uint64_t lastDetectionMs; // how long that one took to be declared
};
// Copies the figures of every watched switch in list order, holding the lock
// only while copying. 1, or 0 when memory is short.
int SnapshotMonitorFigures(std::vector<MonitorFigure> &out, uint32_t now);
