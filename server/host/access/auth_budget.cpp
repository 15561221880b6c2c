// The per-address failure budget of password checks.
#include "host/access/auth_budget.h"
#include <arpa/inet.h>
#include <cstring>

std::string BudgetKey(const std::string &peer)
{
    struct in6_addr a;
    if (peer.find(':') == std::string::npos || inet_pton(AF_INET6, peer.c_str(), &a) != 1)
        return peer;
    if (IN6_IS_ADDR_V4MAPPED(&a))
        return peer;
    memset(a.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return std::string(text) + "/64";
}

// Drops the windows that are over and hold no check.
static void Expire(FailureBudget *b, int64_t nowMs)
{
    for (auto it = b->counts.begin(); it != b->counts.end();) {
        if (it->second.inFlight == 0 && nowMs - it->second.windowStart >= b->windowMs)
            it = b->counts.erase(it);
        else
            ++it;
    }
}

// The refusal rule, for BudgetTake and BudgetSpent alike: the failures of a
// window that is not over, and the checks under way, reach the limit.
static bool Spent(const FailureBudget *b, const FailureCount &c, int64_t nowMs)
{
    int failures = nowMs - c.windowStart >= b->windowMs ? 0 : c.failures;
    return failures + c.inFlight >= b->limit;
}

bool BudgetSpent(const FailureBudget *b, const std::string &key, int64_t nowMs)
{
    auto it = b->counts.find(key);
    return it != b->counts.end() && Spent(b, it->second, nowMs);
}

bool BudgetTake(FailureBudget *b, const std::string &key, int64_t nowMs)
{
    auto it = b->counts.find(key);
    if (it == b->counts.end()) {
        if (b->counts.size() >= b->maxAddresses)
            Expire(b, nowMs);
        if (b->counts.size() >= b->maxAddresses)
            return true;   // not recorded; the number of checks at once still bounds the cost
        it = b->counts.emplace(key, FailureCount()).first;
        it->second.windowStart = nowMs;
    }
    FailureCount &c = it->second;
    if (nowMs - c.windowStart >= b->windowMs && c.failures > 0) {
        c.failures = 0;
        c.windowStart = nowMs;
    }
    if (Spent(b, c, nowMs))
        return false;
    if (c.failures == 0 && c.inFlight == 0)
        c.windowStart = nowMs;
    c.inFlight++;
    return true;
}

void BudgetSettle(FailureBudget *b, const std::string &key, int64_t nowMs, bool failed)
{
    auto it = b->counts.find(key);
    if (it == b->counts.end())
        return;
    FailureCount &c = it->second;
    if (c.inFlight > 0)
        c.inFlight--;
    if (failed)
        c.failures++;
    else if (c.failures == 0 && c.inFlight == 0)
        b->counts.erase(it);
}
