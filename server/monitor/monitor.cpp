// The monitored-agent list: one poll per switch per polling interval, any
// answer of the switch refreshes its entry, three unanswered polls in a row
// make it unreachable.
#include "monitor/monitor.h"
#include "engine/adapters.h"
#include "engine/agent_info.h"
#include "engine/config.h"
#include "engine/wire.h"
#include "engine/events.h"
#include "engine/heartbeat.h"
#include "engine/list.h"
#include "engine/send.h"
#include "engine/switch_changes.h"
#include "engine/text_forms.h"
#include "engine/routes.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/log_text.h"
#include "platform/sync.h"
#include "state/history.h"
#include "platform/tick.h"
#include "state/watched_store.h"
#include <nlohmann/json.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

struct MonitorEntry {
    ListLink link;
    AgentRecord agent;       // latest description; agentIpAddr and macAddr identify it
    uint32_t lastPollTick;   // 0 before the first poll
    uint32_t answered;       // answered within one interval of the last poll
    uint32_t missedPolls;    // unanswered polls in a row
    uint32_t alive;
    uint64_t lastAnswerAt;   // wide engine ms (s_clock); valid once answeredOnce is set
    uint32_t answeredOnce;
    OutageState outage;
    int64_t rowId;           // its row in the state database
    bool storeDue;           // its description changed since it was stored
    // Read back from the state database, which keeps no secrets (the Wi-Fi
    // and RADIUS keys): a command built from it would send them blank.
    // Complete once the switch has answered.
    bool partial;
};

// Insertion order; guarded by g_monitorMutex with every field of every entry.
static ListLink g_monitorList = LIST_HEAD_INIT(g_monitorList);
SyncMutex g_monitorMutex(RANK_MONITOR, "g_monitorMutex");
static WorkerThread *s_monitorThread;
// Guarded by g_monitorMutex: the next entry's row, the number of entries,
// and the engine clock widened to 64 bits for the entries' times (reset
// when the list is emptied: no time of an entry outlives it).
static int64_t s_nextRowId = 1;
static size_t s_entryCount;
static TickWidener s_clock;
// Written by the engine's start only (MonitorSubsystemStart), read by pages.
static SyncMutex s_restoreLock(RANK_MONITOR_RESTORE, "s_restoreLock");
static MonitorRestoreFacts s_restore;
// Taken before g_monitorMutex: changed descriptions are collected and stored
// by one thread at a time, so an older copy never overwrites a newer one.
static SyncMutex s_storeTurn(RANK_MONITOR_STORE_TURN, "s_storeTurn");

// Readers go through the list by index, one short hold per entry. The
// position of the last read is kept so that reading entry i + 1 next does
// not walk the list from its start again: with a thousand entries a full
// read would otherwise visit half a million nodes while the pollers wait.
// Any change to the list's membership forgets the position.
static uint32_t s_listChanges;
static struct {
    uint32_t changes;
    int index;
    ListLink *node;
} s_readPos = {0, -1, nullptr};

static void ListChanged()
{
    s_listChanges++;
    s_readPos.node = nullptr;
}

// A MAC counts as unset only when all six bytes are zero: many vendor
// prefixes begin with 00, and an entry whose real MAC does would otherwise
// take the MAC of any other device answering from its address.
static bool MacUnset(const uint8_t mac[6])
{
    static const uint8_t zero[6] = {0};
    return memcmp(mac, zero, 6) == 0;
}

static MonitorEntry *FindByAddress(const uint8_t ip[4])
{
    LIST_FOR_EACH(pos, &g_monitorList) {
        MonitorEntry *e = (MonitorEntry *)pos;
        if (memcmp(e->agent.agentIpAddr, ip, 4) == 0)
            return e;
    }
    return nullptr;
}

// max_list_records, handed over by the host at start.
static std::atomic<uint32_t> s_maxEntries{10000};

void SetMonitorListLimit(uint32_t n) { s_maxEntries = n; }

int AddMonitorEntry(const AgentRecord &rec)
{
    // Made before the lock is taken, freed after it unless the list took it.
    MonitorEntry *e = (MonitorEntry *)calloc(1, sizeof(MonitorEntry));
    if (!e)
        return 0;
    e->agent = rec;
    e->alive = 1;
    int result = 0;
    {
        // Checked and appended in one hold, so two adds of one address cannot both pass.
        std::lock_guard<SyncMutex> hold(g_monitorMutex);
        // The watched list holds no more switches than a device list may.
        if (!FindByAddress(rec.agentIpAddr) && s_entryCount < s_maxEntries) {
            e->rowId = s_nextRowId;
            // Stored before it is watched: an add the database refused is not done.
            result = WatchedStoreAdd({e->rowId, e->agent}) ? 1 : MONITOR_NOT_STORED;
        }
        if (result == 1) {
            s_nextRowId++;
            ListAppend(&g_monitorList, &e->link);
            s_entryCount++;
            ListChanged();
            e = nullptr;
        }
    }
    free(e);
    return result;
}

int TakeMonitorEntry(const uint8_t ip[4], AgentRecord *out)
{
    MonitorEntry *e;
    {
        std::lock_guard<SyncMutex> hold(g_monitorMutex);
        e = FindByAddress(ip);
        if (!e)
            return 0;
        if (!WatchedStoreRemove(e->rowId))
            return MONITOR_NOT_STORED;
        if (out)
            *out = e->agent;
        ListUnlink(&e->link);
        s_entryCount--;
        ListChanged();
    }
    free(e);
    return 1;
}

static void FreeEntries(ListLink *list)
{
    while (ListLink *l = ListTakeFirst(list))
        free(l);
}

int ReplaceMonitorList(const std::vector<AgentRecord> &records)
{
    // Made before the lock is taken; the rows get their numbers under it
    // (room reserved, not filled: nothing is allocated under the lock).
    ListLink fresh = LIST_HEAD_INIT(fresh);
    std::vector<WatchedRow> rows;
    try {
        rows.reserve(records.size());
    } catch (const std::bad_alloc &) {
        return 0;
    }
    for (const AgentRecord &rec : records) {
        MonitorEntry *e = (MonitorEntry *)calloc(1, sizeof(MonitorEntry));
        if (!e) {
            FreeEntries(&fresh);
            return 0;
        }
        e->agent = rec;
        e->alive = 1;
        ListAppend(&fresh, &e->link);
    }
    // The list that is replaced, or the fresh one when the database refused
    // it: freed once the lock is given back.
    ListLink old = LIST_HEAD_INIT(old);
    int result = 1;
    {
        std::lock_guard<SyncMutex> hold(g_monitorMutex);
        LIST_FOR_EACH(pos, &fresh) {
            MonitorEntry *e = (MonitorEntry *)pos;
            e->rowId = s_nextRowId + (int64_t)rows.size();
            rows.push_back({e->rowId, e->agent});
        }
        if (!WatchedStoreReplace(rows)) {
            result = MONITOR_NOT_STORED;
        } else {
            s_nextRowId += (int64_t)rows.size();
            while (ListLink *l = ListTakeFirst(&g_monitorList))
                ListAppend(&old, l);
            while (ListLink *l = ListTakeFirst(&fresh))
                ListAppend(&g_monitorList, l);
            s_entryCount = rows.size();
            ListChanged();
        }
    }
    FreeEntries(&old);
    FreeEntries(&fresh);
    return result;
}

size_t MonitorCount()
{
    MutexLock(&g_monitorMutex);
    size_t n = s_entryCount;
    MutexUnlock(&g_monitorMutex);
    return n;
}

MonitorRestoreFacts MonitorLastRestore()
{
    std::lock_guard<SyncMutex> hold(s_restoreLock);
    return s_restore;
}

int ReadMonitorEntry(int index, MonitorSnapshot *out)
{
    if (index < 0)
        return 0;
    int found = 0;
    MutexLock(&g_monitorMutex);
    int i = 0;
    ListLink *pos = g_monitorList.next;
    if (s_readPos.node && s_readPos.changes == s_listChanges && s_readPos.index <= index) {
        i = s_readPos.index;
        pos = s_readPos.node;
    }
    for (; pos != &g_monitorList; pos = pos->next, i++) {
        if (i != index)
            continue;
        MonitorEntry *e = (MonitorEntry *)pos;
        out->agent = e->agent;
        out->alive = e->alive;
        out->answered = e->answered;
        s_readPos.changes = s_listChanges;
        s_readPos.index = i;
        s_readPos.node = pos;
        found = 1;
        break;
    }
    MutexUnlock(&g_monitorMutex);
    return found;
}

void ClearMonitorList()
{
    MutexLock(&g_monitorMutex);
    FreeEntries(&g_monitorList);
    s_entryCount = 0;
    s_clock = TickWidener();
    ListChanged();
    MutexUnlock(&g_monitorMutex);
}

bool MonitorDescriptionComplete(const uint8_t mac[6])
{
    bool complete = true;
    MutexLock(&g_monitorMutex);
    LIST_FOR_EACH(pos, &g_monitorList) {
        const MonitorEntry *e = (const MonitorEntry *)pos;
        if (memcmp(e->agent.macAddr, mac, 6) == 0) {
            complete = !e->partial;
            break;
        }
    }
    MutexUnlock(&g_monitorMutex);
    return complete;
}

std::vector<std::string> MonitorIncompleteMacs()
{
    std::vector<std::string> macs;
    MutexLock(&g_monitorMutex);
    LIST_FOR_EACH(pos, &g_monitorList) {
        const MonitorEntry *e = (const MonitorEntry *)pos;
        if (e->partial)
            macs.push_back(MacToText(e->agent.macAddr));
    }
    MutexUnlock(&g_monitorMutex);
    return macs;
}

// The description without what changes with every answer (the switch's clock).
static bool SameDescription(const AgentRecord &a, const AgentRecord &b)
{
    AgentRecord x = a, y = b;
    memset(x.systemTime, 0, sizeof x.systemTime);
    memset(y.systemTime, 0, sizeof y.systemTime);
    return memcmp(&x, &y, sizeof x) == 0;
}

void StoreChangedEntries()
{
    if (!WatchedStoreWanted())
        return;
    std::lock_guard<SyncMutex> turn(s_storeTurn);
    std::vector<WatchedRow> rows;
    MutexLock(&g_monitorMutex);
    LIST_FOR_EACH(pos, &g_monitorList) {
        MonitorEntry *e = (MonitorEntry *)pos;
        if (!e->storeDue)
            continue;
        rows.push_back({e->rowId, e->agent});
        e->storeDue = false;
    }
    MutexUnlock(&g_monitorMutex);
    if (rows.empty() || WatchedStoreUpdate(rows))
        return;
    // Not taken (a full disk): tried again at the next turn. A switch's move
    // is not a client's change that could be refused.
    static bool s_told;
    if (!s_told)
        Log(LOG_WARNING, "State: %zu changed watched switch(es) could not be stored; trying again each second.",
            rows.size());
    s_told = true;
    MutexLock(&g_monitorMutex);
    LIST_FOR_EACH(pos, &g_monitorList) {
        MonitorEntry *e = (MonitorEntry *)pos;
        for (const WatchedRow &r : rows)
            if (r.id == e->rowId)
                e->storeDue = true;
    }
    MutexUnlock(&g_monitorMutex);
}

// The stored list in place of the one in memory (which, before the first
// start, may hold entries added meanwhile; they were stored too).
static void RestoreStoredList()
{
    if (!WatchedStoreWanted())
        return;
    std::vector<WatchedRow> rows;
    bool read = WatchedStoreLoad(&rows);
    ListLink fresh = LIST_HEAD_INIT(fresh);
    size_t count = 0;
    int64_t last = 0;
    for (const WatchedRow &r : rows) {
        MonitorEntry *e = (MonitorEntry *)calloc(1, sizeof(MonitorEntry));
        if (!e)
            break;
        e->agent = r.agent;
        e->alive = 1;
        e->rowId = r.id;
        e->partial = true;
        ListAppend(&fresh, &e->link);
        count++;
        last = r.id;
    }
    MutexLock(&g_monitorMutex);
    FreeEntries(&g_monitorList);
    while (ListLink *l = ListTakeFirst(&fresh))
        ListAppend(&g_monitorList, l);
    s_entryCount = count;
    if (last >= s_nextRowId)
        s_nextRowId = last + 1;
    ListChanged();
    MutexUnlock(&g_monitorMutex);
    std::lock_guard<SyncMutex> hold(s_restoreLock);
    s_restore.restored = read;
    s_restore.at = (int64_t)time(nullptr);
    s_restore.count = count;
    if (read)
        Log(LOG_INFO, "Watched list restored: %zu switch(es).", count);
}

static int64_t WallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
}

// "<mac> <ip> <name>" for the log: the name in UTF-8, then made safe (a
// switch names itself).
static std::string Who(const AgentRecord &a)
{
    std::string name(a.systemName, strnlen(a.systemName, sizeof a.systemName));
    name = (a.funBitmap0 & FUN_UTF8_NAMES) ? MakeValidUtf8(name) : LegacyToUtf8(name);
    // Watched by address and never answered: no MAC to give yet.
    std::string who = (MacUnset(a.macAddr) ? std::string("(no MAC)") : HistoryMacText(a.macAddr)) + " " +
                      HistoryIpText(a.agentIpAddr);
    return name.empty() ? who : who + " " + LogSafeText(name, 40);
}

// The log line and the history row of an outage's start and of its end,
// written under g_monitorMutex: taken in the order they happened, so a quick
// answer's end is never written before the start it ends.
static void OutageBegins(MonitorEntry *e, uint64_t at)
{
    uint64_t detection = OutageDeclared(&e->outage, at);
    Log(LOG_INFO, "%s", OutageStartText(Who(e->agent), e->outage.silentSinceWallMs, detection).c_str());
    HistoryRecordReachability(e->agent.macAddr, e->agent.agentIpAddr, e->agent.systemName, false, -1,
                              (long long)detection);
}

static void OutageEnds(MonitorEntry *e, uint64_t at)
{
    uint64_t length = OutageEnded(&e->outage, at);
    Log(LOG_INFO, "%s", OutageEndText(Who(e->agent), length).c_str());
    HistoryRecordReachability(e->agent.macAddr, e->agent.agentIpAddr, e->agent.systemName, true,
                              (long long)length, (long long)e->outage.lastDetectionMs);
}

void MonitorTurn(MonitorSendFn send, MonitorTickFn tick)
{
    // A number is used up every turn, whether or not a poll is due.
    uint8_t request[HEADER_LEN];
    BuildRequestHeader(MONITOR_REQ, request);
    PutBe16(request + OFF_SEQ_NO, NextSequence());
    uint32_t interval = EnginePollingIntervalMs();
    int64_t wall = WallMs();
    bool trace = LogEnabled(LOG_DEBUG);

    // Held across the sends: g_monitorMutex comes before g_adapterMutex.
    std::vector<std::string> flipped;
    MutexLock(&g_monitorMutex);
    LIST_FOR_EACH(pos, &g_monitorList) {
        MonitorEntry *e = (MonitorEntry *)pos;
        uint32_t now = tick();
        if ((uint32_t)(now - e->lastPollTick) < interval)
            continue;
        uint64_t at = WidenTick(&s_clock, now);
        uint32_t wasAlive = e->alive;
        if (e->answered) {
            // An answer made it reachable already (MonitorAnswer).
            e->answered = 0;
            e->missedPolls = 0;
            e->alive = 1;
        } else {
            if (e->missedPolls < UINT32_MAX)
                e->missedPolls++;
            if (trace && e->lastPollTick)
                Log(LOG_DEBUG, "%s: poll unanswered (%u in a row)", Who(e->agent).c_str(), e->missedPolls);
            if (e->missedPolls >= MONITOR_MISS_LIMIT && e->alive) {
                e->alive = 0;
                OutageBegins(e, at);
            }
        }
        if (e->alive != wasAlive)
            flipped.push_back(MacToText(e->agent.macAddr));
        // Stamped with the tick from before the send: an answer read while
        // the send call is still returning must not look older than its poll
        // (its age would wrap to about 2^32 ms and the answer be ignored).
        // A poll that cannot be sent counts as sent.
        e->lastPollTick = now;
        OutagePolled(&e->outage, at, wall);
        uint32_t addr;
        memcpy(&addr, e->agent.agentIpAddr, 4);
        send(addr, request, HEADER_LEN);
    }
    MutexUnlock(&g_monitorMutex);
    StoreChangedEntries();
    if (!flipped.empty())
        PostWatchedChanged("reachability", flipped);
}

void PostWatchedChanged(const char *why, const std::vector<std::string> &macs)
{
    size_t count = MonitorCount();
    PostEvent("watched", nlohmann::json{{"why", why}, {"macs", macs}, {"count", count}}.dump());
}

void MonitorThread()
{
    HeartbeatEnter(HEARTBEAT_MONITOR);
    // The first turn waits for the first adapter refresh to open the sockets:
    // polls sent before it fail, count as sent, and a list restored at start
    // would then wait a whole polling interval (15 s as shipped) for its
    // first answers. Waiting is idle, not stalled, for the watchdog.
    HeartbeatWaiting(HEARTBEAT_MONITOR, true);
    bool go = WaitFirstRefresh();
    HeartbeatWaiting(HEARTBEAT_MONITOR, false);
    if (!go) {
        HeartbeatLeave(HEARTBEAT_MONITOR);
        return;
    }
    do {
        MonitorTurn(SendToAgent, GetTick);
        HeartbeatBeat(HEARTBEAT_MONITOR);
    } while (ThreadSleep(MONITOR_TURN_MS));
    HeartbeatLeave(HEARTBEAT_MONITOR);
}

// True when the entry was unreachable until now.
static bool MarkAnswered(MonitorEntry *e)
{
    bool back = !e->alive;
    e->answered = 1;
    e->missedPolls = 0;
    e->alive = 1;
    return back;
}

int MonitorAnswer(ReceivedPacket *p)
{
    if (!CookieMatches(p->data, p->length))
        return 0;
    uint32_t interval = EnginePollingIntervalMs();
    uint8_t sender[4];
    memcpy(sender, &p->from.sin_addr.s_addr, 4);

    bool moved = false;
    bool back = false, first = false;
    uint8_t backMac[6] = {0};
    MutexLock(&g_monitorMutex);
    LIST_FOR_EACH(pos, &g_monitorList) {
        MonitorEntry *e = (MonitorEntry *)pos;
        bool macKnown = !MacUnset(e->agent.macAddr);
        bool byMac = macKnown && memcmp(e->agent.macAddr, p->agentMac, 6) == 0;
        bool byAddress = !macKnown && memcmp(e->agent.agentIpAddr, sender, 4) == 0;
        if (!byMac && !byAddress)
            continue;
        // Only an answer within one interval of the last poll counts.
        if ((uint32_t)(p->recvTick - e->lastPollTick) < interval) {
            // The description before this answer, to list what the switch
            // reports differently (only once it has answered: the entry's
            // first description may be a bare address and MAC).
            AgentRecord before = e->agent;
            bool compare = e->answeredOnce && HistoryOn();
            bool wasDown = !e->alive;
            if (byMac) {
                // The switch is known by its MAC and may have moved: its
                // address follows the sender, unless the answer names one.
                memset(&e->agent, 0, sizeof e->agent);
                memcpy(e->agent.agentIpAddr, sender, 4);
            } else {
                // Known so far by address alone: it learns its MAC here and
                // keeps what it had for fields the answer does not carry.
                memcpy(e->agent.macAddr, p->agentMac, 6);
            }
            back = MarkAnswered(e);
            first = !e->answeredOnce;
            memcpy(backMac, p->agentMac, 6);
            uint64_t at = WidenTick(&s_clock, p->recvTick);
            e->lastAnswerAt = at;
            e->answeredOnce = 1;
            e->partial = false;
            ParseAgentInfo(p->data, p->length, &e->agent);
            if (!SameDescription(before, e->agent)) {
                e->storeDue = true;
                NoteSwitchChanged(e->agent.macAddr, "changed");
            }
            moved = memcmp(before.agentIpAddr, e->agent.agentIpAddr, 4) != 0;
            if (wasDown)
                OutageEnds(e, at);
            OutageAnswered(&e->outage, at, WallMs());
            if (compare)
                HistoryDescriptionChanges(before, e->agent, "monitor");
        }
        break;
    }
    MutexUnlock(&g_monitorMutex);
    // A switch that took another address (a configuration command, DHCP) is
    // stored at once; other changes of its description with the next turn.
    if (moved)
        StoreChangedEntries();
    // A switch watched a moment ago shows "no answer yet" until its first
    // answer, which every client hears of like a change of reachability.
    if (back || first)
        PostWatchedChanged(back ? "reachability" : "answered", {MacToText(backMac)});
    return 1;
}

static void FillFigure(const MonitorEntry *e, uint64_t now, MonitorFigure *f)
{
    memcpy(f->mac, e->agent.macAddr, 6);
    memcpy(f->ip, e->agent.agentIpAddr, 4);
    memcpy(f->systemName, e->agent.systemName, sizeof f->systemName);
    f->systemName[sizeof f->systemName - 1] = 0;
    memcpy(f->location, e->agent.location, sizeof f->location);
    f->location[sizeof f->location - 1] = 0;
    memcpy(f->fwVersion, e->agent.fwVersion, sizeof f->fwVersion);
    f->fwVersion[sizeof f->fwVersion - 1] = 0;
    f->utf8Names = (e->agent.funBitmap0 & FUN_UTF8_NAMES) != 0;
    f->alive = e->alive;
    f->answeredOnce = e->answeredOnce;
    // An answer taken after the scrape read its tick is not older than now.
    f->sinceAnswerMs = e->answeredOnce && now > e->lastAnswerAt ? now - e->lastAnswerAt : 0;
    f->outagesEnded = e->outage.ended;
    f->lastOutageMs = e->outage.lastOutageMs;
    f->lastDetectionMs = e->outage.lastDetectionMs;
}

int SnapshotMonitorFigures(std::vector<MonitorFigure> &out, uint32_t now)
{
    // A scrape may come while thousands of switches are watched and the
    // pollers wait for the lock: the copy is a few dozen bytes per entry and
    // nothing is allocated while the lock is held. When the list outgrew the
    // room reserved, the hold only counts it and the copy is made again.
    for (;;) {
        out.clear();
        size_t total = 0;
        MutexLock(&g_monitorMutex);
        uint64_t wideNow = PeekWideTick(&s_clock, now);
        LIST_FOR_EACH(pos, &g_monitorList) {
            if (total++ >= out.capacity())
                continue;
            out.emplace_back();
            FillFigure((const MonitorEntry *)pos, wideNow, &out.back());
        }
        MutexUnlock(&g_monitorMutex);
        if (total == out.size())
            return 1;
        out.clear();
        try {
            out.reserve(total + total / 8 + 16);
        } catch (const std::bad_alloc &) {
            return 0;
        }
    }
}

void MonitorSubsystemStart()
{
    RestoreStoredList();
    // Every answer of a switch may be one from a watched switch.
    static const uint16_t ANSWERS[] = {DISCOVER_RSP, LOADER_DISCOVER_RSP, SET_RSP, SET_UNICAST_RSP,
                                       LOADER_SET_RSP, RESTORE_RSP, MONITOR_RSP};
    for (uint16_t type : ANSWERS)
        AddPacketRoute({false, type, ROUTE_PROCESS, MonitorAnswer, nullptr});
    ThreadStart(&s_monitorThread, MonitorThread, GROUP_ENGINE);
}

void MonitorSubsystemStop()
{
    ThreadJoin(&s_monitorThread);
    StoreChangedEntries();
    ClearMonitorList();
}
