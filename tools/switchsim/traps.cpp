// Traps: TRAP (address and text) and TRAP_EX (the description with an event
// text), sent on demand or at a steady rate from all agents in turn.
#include "sim.h"
#include "codec.h"
#include <arpa/inet.h>
#include <cstring>

enum { KIND_TRAP = 0, KIND_TRAPEX = 1, KIND_MIXED = 2 };

static double s_rate;          // traps per second, 0: off
static int s_kind;
static uint64_t s_start;
static uint64_t s_due;         // traps the rate has asked for since s_start
static size_t s_next;          // round-robin position

// An agent that knows its trap receiver sends there; one that does not
// broadcasts, or sends to the group when it answers by multicast.
static void TrapDestination(const SimAgent &a, sockaddr_in *to)
{
    memset(to, 0, sizeof(*to));
    to->sin_family = AF_INET;
    to->sin_port = htons(g_simConfig.trapPort);
    uint32_t trapIp = SimRecIp(a.desc.trapIpAddr);
    if (trapIp)
        to->sin_addr.s_addr = trapIp;
    else if (a.beh.mode == MODE_MULTICAST)
        to->sin_addr.s_addr = g_simConfig.group;
    else
        to->sin_addr.s_addr = INADDR_BROADCAST;
}

int SimSendTrap(int idx, const std::string &text, bool extended)
{
    SimAgent &a = g_simAgents[idx];
    if (SimSilent(a, SimNowMs()))
        return 0;
    uint8_t buf[SIM_DATAGRAM_MAX];
    uint32_t len = SimBuildHeader(a, extended ? TRAP_EX : TRAP, (uint16_t)++a.trapSeq, 0, buf);
    if (extended) {
        len = SimAppendDescription(a, buf, len, text.c_str());
    } else {
        // Address, then the text with its terminating zero byte.
        memcpy(buf + len, a.desc.agentIpAddr, 4);
        len += 4;
        size_t n = text.size();
        if (n > SIM_DATAGRAM_MAX - len - 1)
            n = SIM_DATAGRAM_MAX - len - 1;
        memcpy(buf + len, text.data(), n);
        len += (uint32_t)n;
        buf[len++] = 0;
    }
    sockaddr_in to;
    TrapDestination(a, &to);
    if (!SimNetSendFrom(SimNetAgentSocket(), SimRecIp(a.desc.agentIpAddr), &to, buf, len)) {
        g_simStats.sendErrors++;
        return 0;
    }
    a.trapsSent++;
    g_simStats.trapsSent++;
    (extended ? g_simStats.trapExSent : g_simStats.trapSent)++;
    return 1;
}

void SimSetTrapRate(double perSecond, int kind)
{
    s_rate = perSecond > 0 ? perSecond : 0;
    s_kind = kind;
    s_start = SimNowMs();
    s_due = 0;
}

double SimTrapRate() { return s_rate; }

const char *SimTrapKindName()
{
    return s_kind == KIND_TRAPEX ? "trapex" : s_kind == KIND_MIXED ? "mixed" : "trap";
}

// Sends the traps that are due by now, so that the count follows the rate
// even when the loop was held up for a while.
void SimRunTrapRate(uint64_t now)
{
    if (s_rate <= 0 || g_simAgents.empty())
        return;
    uint64_t due = (uint64_t)((double)(now - s_start) * s_rate / 1000.0);
    while (s_due < due) {
        s_due++;
        bool extended = s_kind == KIND_TRAPEX || (s_kind == KIND_MIXED && (s_due & 1) == 0);
        std::string text = "auto trap " + std::to_string(g_simStats.trapsSent + 1);
        // The next agent that is not silent; none at all loses this trap.
        for (size_t tries = 0; tries < g_simAgents.size(); tries++) {
            int idx = (int)(s_next++ % g_simAgents.size());
            if (SimSilent(g_simAgents[idx], now))
                continue;
            SimSendTrap(idx, text, extended);
            break;
        }
    }
}

int64_t SimNextTrapMs(uint64_t now)
{
    if (s_rate <= 0)
        return -1;
    // One millisecond late rather than early, so the wake-up finds it due.
    uint64_t at = s_start + (uint64_t)((double)(s_due + 1) * 1000.0 / s_rate) + 1;
    return at <= now ? 0 : (int64_t)(at - now);
}
