// Requests arriving on the agents' port: who they reach, the discovery and
// monitor answers, and the road of every answer through the agent's faults
// (drop share, delay) and answer mode.
#include "sim.h"
#include "codec.h"
#include <arpa/inet.h>
#include <cstring>
#include <map>

struct DelayedAnswer {
    uint32_t src;
    sockaddr_in to;
    std::vector<uint8_t> bytes;
};

// Delayed answers keyed by their due time in milliseconds. A multimap keeps several answers due in
// the same millisecond, and begin() is always the earliest due.
static std::multimap<uint64_t, DelayedAnswer> s_delayed;
static uint64_t s_rng = 0x9E3779B97F4A7C15ull;

// xorshift64*: reproducible with --seed, good enough for drop shares.
void SimSeedRandom(uint32_t seed)
{
    // The seed is mixed in by multiplication. A state of zero would make the xorshift steps below
    // yield zero forever, so zero is replaced by 1.
    s_rng = 0x9E3779B97F4A7C15ull ^ ((uint64_t)seed * 0x2545F4914F6CDD1Dull);
    if (s_rng == 0)
        s_rng = 1;
}

uint32_t SimRandomBelow(uint32_t n)
{
    s_rng ^= s_rng >> 12;
    s_rng ^= s_rng << 25;
    s_rng ^= s_rng >> 27;
    uint64_t r = s_rng * 0x2545F4914F6CDD1Dull;
    // Takes the high 32 bits of the product, reduced modulo n. For example, high bits of 2500000
    // with n of 1000000 give 500000. An n of zero returns 0 instead of dividing by zero.
    return n ? (uint32_t)((r >> 32) % n) : 0;
}

// Starts from the requester's address and port. Broadcast and multicast modes replace only the
// address, so the answer still goes to the requester's port.
static void Destination(const SimAgent &a, const sockaddr_in &requester, sockaddr_in *to)
{
    *to = requester;
    if (a.beh.mode == MODE_BROADCAST)
        to->sin_addr.s_addr = INADDR_BROADCAST;
    else if (a.beh.mode == MODE_MULTICAST)
        to->sin_addr.s_addr = g_simConfig.group;
}

static void SendNow(uint32_t src, const sockaddr_in &to, const uint8_t *buf, uint32_t len)
{
    if (SimNetSendFrom(SimNetAgentSocket(), src, &to, buf, len))
        g_simStats.answersSent++;
    else
        g_simStats.sendErrors++;
}

void SimSendAnswer(int idx, const uint8_t *buf, uint32_t len, const sockaddr_in &requester)
{
    SimAgent &a = g_simAgents[idx];
    // dropShare is a fraction: 0.25 gives a threshold of 250000, so draws 0 to 249999 out of a
    // million (a quarter) are dropped, and a share of 1 or more drops every answer. A random value
    // is drawn only when the share is above zero, and a dropped answer is not counted in the
    // agent's answersSent.
    if (a.beh.dropShare > 0 && SimRandomBelow(1000000) < (uint32_t)(a.beh.dropShare * 1000000.0)) {
        g_simStats.answersDropped++;
        return;
    }
    sockaddr_in to;
    Destination(a, requester, &to);
    uint32_t src = SimRecIp(a.desc.agentIpAddr);
    // Counted per agent when the answer is queued or handed to SendNow, so it also counts delayed
    // answers not yet sent and sends that later fail.
    a.answersSent++;
    if (a.beh.delayMs) {
        DelayedAnswer d;
        d.src = src;
        d.to = to;
        // The bytes are copied because callers such as AnswerDescription pass a buffer on their
        // own stack.
        d.bytes.assign(buf, buf + len);
        s_delayed.emplace(SimNowMs() + a.beh.delayMs, std::move(d));
        g_simStats.answersDelayed++;
        return;
    }
    SendNow(src, to, buf, len);
}

void SimRunDelayed(uint64_t now)
{
    // Sends every answer due at or before now, earliest first. Each entry is moved out before it
    // is erased, so its bytes survive the erase.
    while (!s_delayed.empty() && s_delayed.begin()->first <= now) {
        DelayedAnswer d = std::move(s_delayed.begin()->second);
        s_delayed.erase(s_delayed.begin());
        SendNow(d.src, d.to, d.bytes.data(), (uint32_t)d.bytes.size());
    }
}

// Returns -1 when nothing is queued, 0 when the earliest answer is already due, or else the
// milliseconds until it is due.
int64_t SimNextDelayedMs(uint64_t now)
{
    if (s_delayed.empty())
        return -1;
    uint64_t due = s_delayed.begin()->first;
    return due <= now ? 0 : (int64_t)(due - now);
}

static void AnswerDescription(int idx, uint16_t type, uint16_t seq, const sockaddr_in &from)
{
    uint8_t buf[SIM_DATAGRAM_MAX];
    uint32_t len = SimBuildHeader(g_simAgents[idx], type, seq, 0, buf);
    len = SimAppendDescription(g_simAgents[idx], buf, len, nullptr);
    SimSendAnswer(idx, buf, len, from);
}

static void Discover(int idx, uint16_t seq, const sockaddr_in &from)
{
    const SimAgent &a = g_simAgents[idx];
    // Agents in loader mode answer discovery with the loader response type instead of the normal
    // one.
    AnswerDescription(idx, a.desc.isLoaderMode ? LOADER_DISCOVER_RSP : DISCOVER_RSP, seq, from);
}

static void Monitor(int idx, uint16_t seq, const sockaddr_in &from)
{
    SimAgent &a = g_simAgents[idx];
    // Only polls that get past SimSilent reach this counter. With everyOther set, polls 1, 3 and 5
    // are answered, and polls 2 and 4 are not.
    a.monitorPolls++;
    // Every other poll: the first is answered, the second not, and so on.
    if (a.beh.everyOther && (a.monitorPolls % 2) == 0) {
        g_simStats.answersSilenced++;
        return;
    }
    AnswerDescription(idx, MONITOR_RSP, seq, from);
}

static bool Reaches(const std::vector<int> &targets, bool all, int idx)
{
    // When all is set, every agent is reached and targets is not consulted.
    if (all)
        return true;
    for (int t : targets)
        if (t == idx)
            return true;
    return false;
}

void SimHandleAgentDatagram(const uint8_t *data, uint32_t len, const sockaddr_in &from, uint32_t dst)
{
    SimHeader h;
    if (!SimGetHeader(data, len, &h)) {
        g_simStats.shortRequests++;
        return;
    }
    uint16_t type = h.packetType;
    uint16_t seq = h.seqNo;
    // Types of 32 or more are counted in slot 0. This count comes before the cookie check, so
    // requests with a wrong cookie are included.
    g_simStats.requests[type < 32 ? type : 0]++;
    if (h.cookie != g_simConfig.cookie) {
        g_simStats.wrongCookieRequests++;
        return;
    }
    std::vector<int> targets;
    bool all;
    SimTargets(dst, &targets, &all);
    uint64_t now = SimNowMs();

    switch (type) {
    case DISCOVER_REQ:
    case MONITOR_REQ: {
        size_t n = all ? g_simAgents.size() : targets.size();
        for (size_t i = 0; i < n; i++) {
            int idx = all ? (int)i : targets[i];
            SimAgent &a = g_simAgents[idx];
            a.requestsSeen++;
            // requestsSeen is incremented before the silence check, so it includes requests that
            // get no answer.
            if (SimSilent(a, now)) {
                g_simStats.answersSilenced++;
                continue;
            }
            if (type == DISCOVER_REQ)
                Discover(idx, seq, from);
            else
                Monitor(idx, seq, from);
        }
        return;
    }
    case SET_REQ:
    case SET_UNICAST_REQ:
    case LOADER_SET_REQ:
    case RESTORE_REQ:
    case UPGRADE_REQ: {
        // Addressed to one agent by its MAC, which must also be reachable at
        // the datagram's destination.
        int idx = SimFindByMac(h.agentMac);
        // An unknown MAC, or an agent not reached at dst, is ignored without touching any counter.
        if (idx < 0 || !Reaches(targets, all, idx))
            return;
        SimAgent &a = g_simAgents[idx];
        a.requestsSeen++;
        if (SimSilent(a, now)) {
            g_simStats.answersSilenced++;
            return;
        }
        if (type == UPGRADE_REQ)
            SimHandleUpgradeRequest(idx, h, data, len, from);
        else
            SimHandleCommand(idx, h, data, len, from);
        return;
    }
    default:
        g_simStats.unknownRequests++;
        return;
    }
}
