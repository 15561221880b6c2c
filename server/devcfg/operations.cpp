// The operation list: one node per configuration request, completed by the
// agent's answer or by the timeout, handed over once when the front end polls.
#include "devcfg/operations.h"
#include "devcfg/commands.h"
#include "engine/agent_info.h"
#include "engine/agent_table.h"
#include "engine/engine.h"
#include "platform/sync.h"
#include "engine/wire.h"
#include "engine/events.h"
#include "engine/text_forms.h"
#include "platform/tick.h"
#include "platform/log.h"
#include "platform/wallclock.h"
#include <nlohmann/json.hpp>
#include <atomic>
#include <deque>
#include <cstdio>
#include <cstring>
#include <new>

SyncMutex g_setVecMutex(RANK_OPERATIONS, "g_setVecMutex");
static std::vector<OperateNode> g_setVec;
// max_list_records, handed over by the host at start.
static std::atomic<uint32_t> s_maxNodes{10000};

void SetOperationListLimit(uint32_t n) { s_maxNodes = n; }

// The feed, under g_setVecMutex.
static std::deque<OperateFeedEntry> s_feed;
static uint64_t s_feedLast;

static std::atomic<bool> s_timeoutThreadRunning;

static const char *const DEVICE_SET = "device_set";
// The engine start starts the timeout thread; a set request right behind
// the start operation's answer may find it not yet scheduled, so it is
// given this long (real time) to come up.
static const uint32_t TIMEOUT_THREAD_GRACE_MS = 2000;


bool OperationsAvailable()
{
    if (!EngineSettingsRead())
        return false;
    for (uint32_t waited = 0; !s_timeoutThreadRunning; waited += 10) {
        if (waited >= TIMEOUT_THREAD_GRACE_MS)
            return false;
        SleepRealMs(10);
    }
    return true;
}

int AddOperateNode(const AgentRecord &rec, uint32_t operate, const std::string &sender)
{
    Log(LOG_DEBUG, "AddOperateNode begine");
    OperateNode node;
    node.agent = rec;
    node.operate = (int32_t)operate;
    node.result = OPERATE_WAITING;
    node.startTick = GetTick();
    node.timeout = OPERATE_TIMEOUT_MS;
    node.sender = sender;

    int ok = 1;
    MutexLock(&g_setVecMutex);
    try {
        // Pending operations and results not yet fetched: no more than a
        // device list holds switches; beyond that the operation fails.
        if (g_setVec.size() >= s_maxNodes)
            throw std::bad_alloc();
        g_setVec.push_back(node);
        Log(LOG_DEBUG, "in AddOperateNode, g_setVec.size = %d", (int)g_setVec.size());
    } catch (const std::bad_alloc &) {
        ok = 0;
    }
    MutexUnlock(&g_setVecMutex);
    return ok;
}

int ExecOperate(AgentRecord rec, uint32_t operate, int unicast, const uint8_t *unicastTo, const std::string &sender)
{
    // The node goes in before anything is sent, so that a fast answer always
    // finds it. Without a node an answer would be lost: send nothing then.
    if (!AddOperateNode(rec, operate, sender))
        return 0;
    int r = 0;
    switch (operate) {
    case OPERATE_SET_CFG:
        r = SetCfgToAgent(rec, unicast, DevSetCallback, 0, unicastTo);
        break;
    case OPERATE_SET_PASSWORD:
        r = SetPasswordToAgent(rec, unicast, DevSetCallback, 0, unicastTo);
        break;
    case OPERATE_SET_CFG_NO_ADDRESS:
        r = SetCfgNoAddressToAgent(rec, unicast, DevSetCallback, 0, unicastTo);
        break;
    case OPERATE_RESTORE_DEFAULT:
        r = SetRestoreDefaultToAgent(rec, unicast, DevSetCallback, 0, unicastTo);
        break;
    default:
        // Unknown code: nothing is sent; the node times out later.
        break;
    }
    return r ? 1 : 0;
}

// Caller holds g_setVecMutex. A node reached its final result: it goes into
// the feed, and what the event stream says of it is returned.
static nlohmann::json FeedFinished(const OperateNode &node)
{
    OperateFeedEntry e;
    e.seq = ++s_feedLast;
    e.node = node;
    FormatNow(e.time, sizeof e.time);
    try {
        if (s_feed.size() >= OPERATE_FEED_SIZE)
            s_feed.pop_front();
        s_feed.push_back(e);
    } catch (...) {
        // Memory is short: the feed misses this one; GetOperateResult has it.
    }
    nlohmann::json j = {
        {"seq", e.seq},
        {"sender", node.sender},
        {"operate", node.operate},
        {"result", node.result},
        {"macAddr", MacToText(node.agent.macAddr)},
    };
    return j;
}

// What a device_set event says: the operations it announces.
static std::string DeviceSetData(const nlohmann::json &finished)
{
    return nlohmann::json{{"operations", finished}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ReadOperateFeed(uint64_t after, std::vector<OperateFeedEntry> &out, uint64_t *last)
{
    *last = 0;
    MutexLock(&g_setVecMutex);
    *last = s_feedLast;
    try {
        for (const OperateFeedEntry &e : s_feed)
            if (e.seq > after)
                out.push_back(e);
    } catch (...) {
        // Memory is short: the reader gets fewer and asks again.
    }
    MutexUnlock(&g_setVecMutex);
}

int DevSetCallback(const uint8_t *data, uint32_t len, uint32_t context)
{
    Log(LOG_DEBUG, "DevSetCallback begine !");
    if (len < (uint32_t)OFF_STATUS + 2)
        return 1;
    AgentRecord answer;
    memset(&answer, 0, sizeof answer);
    ParseAgentInfo(data, len, &answer);
    int32_t status = GetBe16(data + OFF_STATUS);

    int completed = 0;
    std::vector<nlohmann::json> events;
    std::vector<std::string> senders;
    MutexLock(&g_setVecMutex);
    Log(LOG_DEBUG, "in DevSetCallback, g_setVec.size = %d", (int)g_setVec.size());
    // Matched by MAC alone: one answer completes every waiting operation on
    // that agent with the same status and record.
    for (OperateNode &node : g_setVec) {
        if (node.result != OPERATE_WAITING || memcmp(node.agent.macAddr, answer.macAddr, 6) != 0)
            continue;
        node.result = status;
        node.agent = answer;
        completed++;
        CountOperateOutcome(status);
        events.push_back(FeedFinished(node));
        senders.push_back(node.sender);
    }
    if (completed)
        UpdateAgentTableEntry(answer);   // g_setVecMutex before g_discoverMutex
    MutexUnlock(&g_setVecMutex);
    for (const std::string &who : senders)
        Log(status == 0 ? LOG_INFO : LOG_WARNING, "Configure %s: %s (now %s), asked by %s",
            MacToText(answer.macAddr).c_str(), status == 0 ? "done" : ("refused by the switch, status " + std::to_string(status)).c_str(),
            IpToText(answer.agentIpAddr).c_str(), who.empty() ? "this server" : who.c_str());

    // One word per completed operation: a front end may count the words
    // against the operations it started.
    for (const nlohmann::json &e : events)
        PostEvent(DEVICE_SET, DeviceSetData(nlohmann::json::array({e})));
    return 1;
}

void CheckOperateTimeout()
{
    bool timedOut = false;
    nlohmann::json finished = nlohmann::json::array();
    MutexLock(&g_setVecMutex);
    uint32_t now = GetTick();
    for (OperateNode &node : g_setVec) {
        // Unsigned difference: harmless across the wrap of the tick.
        if (node.result == OPERATE_WAITING && (uint32_t)(now - node.startTick) > node.timeout) {
            Log(LOG_WARNING, "Configure %s %s: no answer within %u s, asked by %s", MacToText(node.agent.macAddr).c_str(),
                IpToText(node.agent.agentIpAddr).c_str(), (unsigned)(node.timeout / 1000),
                node.sender.empty() ? "this server" : node.sender.c_str());
            node.result = OPERATE_TIMED_OUT;
            timedOut = true;
            CountOperateOutcome(OPERATE_TIMED_OUT);
            finished.push_back(FeedFinished(node));
        }
    }
    MutexUnlock(&g_setVecMutex);
    // One word for the whole pass, as the push channel has always said it.
    if (timedOut)
        PostEvent(DEVICE_SET, DeviceSetData(finished));
}

static WorkerThread *s_timeoutThread;

void OperationsStart() { ThreadStart(&s_timeoutThread, OperateTimeoutThread, GROUP_ENGINE); }

void OperationsStop() { ThreadJoin(&s_timeoutThread); }

void OperateTimeoutThread()
{
    s_timeoutThreadRunning = true;
    do {
        CheckOperateTimeout();
    } while (ThreadSleep(1000));
    s_timeoutThreadRunning = false;
}

int GetOperateResult(std::vector<OperateNode> &out)
{
    MutexLock(&g_setVecMutex);
    size_t kept = 0;
    size_t total = g_setVec.size();
    size_t taken = 0;
    for (size_t i = 0; i < total; i++) {
        OperateNode &node = g_setVec[i];
        if (node.result == OPERATE_WAITING) {
            if (kept != i)
                g_setVec[kept] = node;
            kept++;
            continue;
        }
        try {
            out.push_back(node);
        } catch (const std::bad_alloc &) {
            // No room in the caller's array: the node stays for the next poll.
            if (kept != i)
                g_setVec[kept] = node;
            kept++;
            continue;
        }
        taken++;
        Log(LOG_DEBUG, "in GetOperateResult, g_setVec.size = %d", (int)(total - taken));
    }
    g_setVec.resize(kept);
    MutexUnlock(&g_setVecMutex);
    return 1;
}

// Outcomes since the process started. Written under g_setVecMutex by the
// answer and timeout paths; atomic so that a scrape reads them without it.
static std::atomic<uint64_t> s_operateCompleted, s_operateFailed, s_operateTimedOut;

void CountOperateOutcome(int32_t result)
{
    if (result == OPERATE_TIMED_OUT)
        s_operateTimedOut++;
    else if (result == 0)
        s_operateCompleted++;
    else if (result > 0)
        s_operateFailed++;
}

OperateCounts GetOperateCounts()
{
    return {s_operateCompleted.load(), s_operateFailed.load(), s_operateTimedOut.load()};
}
