// Pending requests and their answers; the discovered-agent table.
#include "engine/agent_table.h"
#include "engine/agent_info.h"
#include "engine/wire.h"
#include "engine/list.h"
#include "engine/switch_changes.h"
#include "platform/sync.h"
#include "engine/send.h"
#include "platform/tick.h"
#include "platform/log.h"
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// An intrusive list of PendingAction, read and changed only under g_actionMutex. The code casts
// each ListLink back to PendingAction, which works because link is the struct's first member.
ListLink g_actionList = LIST_HEAD_INIT(g_actionList);
SyncMutex g_actionMutex(RANK_ACTIONS, "g_actionMutex");
SyncMutex g_discoverMutex(RANK_AGENT_TABLE, "g_discoverMutex");
// Each AgentRecord copy is added, replaced, removed or read only under g_discoverMutex.
static std::vector<AgentRecord> g_discoverVec;

// A discovery answer whose receive tick is 3000 ms or more after the request was created is
// dropped, and the action with it.
static const uint32_t DISCOVERY_TIMEOUT_MS = 3000;
// Requests waiting for answers at once: each lives a few seconds, so only a
// client asking in a loop comes near; beyond it the request fails.
static const size_t PENDING_ACTIONS_MAX = 1000;

// The action is not yet in g_actionList, and g_actionMutex is released before allocating. The
// caller registers the action with RegisterAction, or frees it with DestroyAction.
PendingAction *NewPendingAction(uint32_t timeout, uint16_t requestType, uint16_t answer1, uint16_t answer2,
                                uint16_t seqNo, const uint8_t *targetMac, ActionCallback cb, uint32_t context)
{
    size_t pending = 0;
    MutexLock(&g_actionMutex);
    LIST_FOR_EACH(pos, &g_actionList)
        pending++;
    MutexUnlock(&g_actionMutex);
    if (pending >= PENDING_ACTIONS_MAX)
        return nullptr;
    // calloc zeroes the struct, so targetMac stays all zero when targetMac is null, as it is for
    // discoveries.
    PendingAction *a = (PendingAction *)calloc(1, sizeof(PendingAction));
    if (!a)
        return nullptr;
    a->createTick = GetTick();
    a->timeout = timeout;
    a->requestType = requestType;
    a->answerType1 = answer1;
    a->answerType2 = answer2;
    a->seqNo = seqNo;
    if (targetMac)
        memcpy(a->targetMac, targetMac, 6);
    // The set is made with new because calloc runs no constructors. DestroyAction deletes it.
    a->answered = new (std::nothrow) std::unordered_set<uint64_t>;
    if (!a->answered) {
        free(a);
        return nullptr;
    }
    a->callback = cb;
    a->context = context;
    return a;
}

void RegisterAction(PendingAction *action)
{
    MutexLock(&g_actionMutex);
    ListAppend(&g_actionList, &action->link);
    MutexUnlock(&g_actionMutex);
}

// This does not unlink the action. The caller must have taken it out of g_actionList first, or
// never registered it.
void DestroyAction(PendingAction *action)
{
    delete action->answered;
    free(action);
}

static void UnlinkAndDestroy(PendingAction *action)
{
    ListUnlink(&action->link);
    DestroyAction(action);
}

void ExpireActions(uint32_t now)
{
    MutexLock(&g_actionMutex);
    LIST_FOR_EACH_SAFE(pos, tmp, &g_actionList) {
        PendingAction *a = (PendingAction *)pos;
        // Unsigned subtraction keeps the age correct when the tick wraps. For example, created at
        // 0xFFFFFF00 with now at 0x00000A00 gives 0xB00 = 2816 ms, which is still pending against
        // a 3000 ms timeout.
        if ((uint32_t)(now - a->createTick) >= a->timeout)
            UnlinkAndDestroy(a);
    }
    MutexUnlock(&g_actionMutex);
}

void FreeActionList()
{
    MutexLock(&g_actionMutex);
    // Actions are freed without calling their callbacks.
    while (ListLink *l = ListTakeFirst(&g_actionList))
        DestroyAction((PendingAction *)l);
    MutexUnlock(&g_actionMutex);
}

int SendDiscoverRequest(ActionCallback cb, uint32_t context)
{
    uint8_t buf[HEADER_LEN];
    BuildRequestHeader(DISCOVER_REQ, buf);
    uint16_t seq = NextSequence();
    PutBe16(buf + OFF_SEQ_NO, seq);
    PendingAction *a = NewPendingAction(DISCOVERY_TIMEOUT_MS, DISCOVER_REQ, DISCOVER_RSP, LOADER_DISCOVER_RSP, seq,
                                        nullptr, cb, context);
    if (!a)
        return 0;
    // The action is registered before the broadcast is sent, so an answer that arrives at once
    // already finds it.
    RegisterAction(a);
    return SendToAll(buf, HEADER_LEN);
}

static uint64_t MacKey(const uint8_t mac[6])
{
    // Packs the six bytes big-end first into the low 48 bits. For example, 00:11:22:33:44:55
    // becomes 0x001122334455.
    uint64_t key = 0;
    for (int i = 0; i < 6; i++)
        key = (key << 8) | mac[i];
    return key;
}

int HandleDiscoveryAnswer(ReceivedPacket *p)
{
    if (!CookieMatches(p->data, p->length))
        return 0;
    MutexLock(&g_actionMutex);
    PendingAction *found = nullptr;
    LIST_FOR_EACH(pos, &g_actionList) {
        PendingAction *a = (PendingAction *)pos;
        // Either answer type matches, such as DISCOVER_RSP or LOADER_DISCOVER_RSP for a discovery.
        // The action stays listed so that further agents can answer until it times out.
        if (a->seqNo == p->seqNo && (a->answerType1 == p->packetType || a->answerType2 == p->packetType)) {
            found = a;
            break;
        }
    }
    if (found) {
        if ((uint32_t)(p->recvTick - found->createTick) >= found->timeout) {
            UnlinkAndDestroy(found);
        } else {
            // Each agent is reported once per discovery, whichever way its
            // answer came in; without memory for the entry it is reported anyway.
            bool fresh = true;
            try {
                fresh = found->answered->insert(MacKey(p->agentMac)).second;
            } catch (...) {
            }
            if (fresh)
                found->callback(p->data, p->length, found->context);
        }
    }
    MutexUnlock(&g_actionMutex);
    // Returns 1 whether or not an action matched. Only a cookie mismatch gives 0.
    return 1;
}

int HandleCommandAnswer(ReceivedPacket *p)
{
    if (!CookieMatches(p->data, p->length)) {
        Log(LOG_DEBUG, "HandleCommandAnswer: magic cookie mismatch, answer dropped.");
        return 0;
    }
    PendingAction *found = nullptr;
    MutexLock(&g_actionMutex);
    LIST_FOR_EACH(pos, &g_actionList) {
        PendingAction *a = (PendingAction *)pos;
        // The first action with this sequence number and answer type decides the outcome, and the
        // loop stops there. If the MAC differs, the answer is ignored and the action stays listed.
        if (a->seqNo != p->seqNo || a->answerType1 != p->packetType)
            continue;
        if ((uint32_t)(p->recvTick - a->createTick) >= a->timeout) {
            UnlinkAndDestroy(a);
        } else if (memcmp(a->targetMac, p->agentMac, 6) == 0) {
            // Unlinked under the lock, so only one answer completes a command. The callback then
            // runs after the lock is released, and the action is destroyed afterwards.
            ListUnlink(&a->link);
            found = a;
        }
        break;
    }
    MutexUnlock(&g_actionMutex);
    if (found) {
        Log(LOG_DEBUG, "NULL != found_action");
        found->callback(p->data, p->length, found->context);
        DestroyAction(found);
    }
    return 1;
}

// Atomic so that the hook can be set from one thread while answers are handled on another.
static std::atomic<DiscoveryAnswerHook> s_discoveryHook{nullptr};

void SetDiscoveryAnswerHook(DiscoveryAnswerHook hook) { s_discoveryHook = hook; }

int DiscoveryCallback(const uint8_t *data, uint32_t len, uint32_t context)
{
    AgentRecord rec;
    // Zeroed as ParseAgentInfo requires. Fields that a short or malformed answer does not reach
    // stay zero.
    memset(&rec, 0, sizeof rec);
    ParseAgentInfo(data, len, &rec);
    Log(LOG_DEBUG, "enter this function---ip_Addr:%u.%u.%u.%u", rec.agentIpAddr[0], rec.agentIpAddr[1],
        rec.agentIpAddr[2], rec.agentIpAddr[3]);
    if (DiscoveryAnswerHook hook = s_discoveryHook.load())
        hook(rec);
    // The table has no MAC check of its own. Within one discovery, the answered set keeps each MAC
    // to a single append.
    DiscoverAppend(rec);
    return 1;
}

void DiscoverClear()
{
    MutexLock(&g_discoverMutex);
    for (const AgentRecord &r : g_discoverVec)
        NoteSwitchChanged(r.macAddr, "cleared");
    g_discoverVec.clear();
    MutexUnlock(&g_discoverMutex);
}

void DiscoverSnapshot(std::vector<AgentRecord> &out)
{
    MutexLock(&g_discoverMutex);
    // Appends to out without clearing it first.
    out.insert(out.end(), g_discoverVec.begin(), g_discoverVec.end());
    MutexUnlock(&g_discoverMutex);
}

void DiscoverRemove(const AgentRecord &rec)
{
    MutexLock(&g_discoverMutex);
    size_t kept = 0;
    for (size_t i = 0; i < g_discoverVec.size(); i++) {
        const AgentRecord &r = g_discoverVec[i];
        // Compacts the vector in place and keeps the order. For example, removing the second of
        // [A, B, C] moves C to index 1 and resizes to 2. Every record that matches both the
        // address and the MAC is removed.
        if (memcmp(r.agentIpAddr, rec.agentIpAddr, 4) == 0 && memcmp(r.macAddr, rec.macAddr, 6) == 0) {
            NoteSwitchChanged(r.macAddr, "changed");
            continue;
        }
        if (kept != i)
            g_discoverVec[kept] = r;
        kept++;
    }
    g_discoverVec.resize(kept);
    MutexUnlock(&g_discoverMutex);
}

// max_list_records, handed over by the host at start.
static std::atomic<uint32_t> s_maxDiscovered{10000};

void SetDiscoverListLimit(uint32_t n) { s_maxDiscovered = n; }

void DiscoverAppend(const AgentRecord &rec)
{
    MutexLock(&g_discoverMutex);
    try {
        // Answers come unasked-for from the network, one MAC each: the list
        // holds no more switches than a device list may.
        if (g_discoverVec.size() >= s_maxDiscovered)
            throw std::bad_alloc();
        g_discoverVec.push_back(rec);
        NoteSwitchChanged(rec.macAddr, "discovered");
    } catch (...) {
        // Memory is short: the record is lost, nothing else changes.
    }
    MutexUnlock(&g_discoverMutex);
}

void UpdateAgentTableEntry(const AgentRecord &rec)
{
    MutexLock(&g_discoverMutex);
    for (AgentRecord &r : g_discoverVec) {
        if (memcmp(r.macAddr, rec.macAddr, 6) == 0) {
            r = rec;
            NoteSwitchChanged(rec.macAddr, "changed");
            break;
        }
    }
    MutexUnlock(&g_discoverMutex);
}

void DiscoverMacKeys(std::vector<uint64_t> &out)
{
    MutexLock(&g_discoverMutex);
    out.reserve(out.size() + g_discoverVec.size());
    for (const AgentRecord &r : g_discoverVec)
        out.push_back(SwitchMacKey(r.macAddr));
    MutexUnlock(&g_discoverMutex);
}

size_t DiscoverCount()
{
    MutexLock(&g_discoverMutex);
    size_t n = g_discoverVec.size();
    MutexUnlock(&g_discoverMutex);
    return n;
}
