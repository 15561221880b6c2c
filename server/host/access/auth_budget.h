// Wrong passwords an address may send before its credentials are no longer
// checked for a while: a password check is expensive by design, and a
// client that guesses must not be able to make the server pay for it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

struct FailureCount {
    int failures = 0;       // wrong credentials in the current window
    int inFlight = 0;       // checks taken and not yet settled
    int64_t windowStart = 0;
};

struct FailureBudget {
    int limit;              // failures plus checks in flight per window
    int64_t windowMs;
    size_t maxAddresses;    // the table's bound; beyond it new addresses are not recorded
    std::unordered_map<std::string, FailureCount> counts;
};

// The budget's key for a peer address: the address itself, or for IPv6 its
// /64, which one host may hold whole.
std::string BudgetKey(const std::string &peer);
// True (and one check counted as in flight) when key may have its
// credential checked at nowMs; false while it has used up its window.
bool BudgetTake(FailureBudget *b, const std::string &key, int64_t nowMs);
// Ends a check taken with BudgetTake; a failed one counts for the window.
void BudgetSettle(FailureBudget *b, const std::string &key, int64_t nowMs, bool failed);
// True while key has used up its window (BudgetTake would refuse it), without
// counting anything.
bool BudgetSpent(const FailureBudget *b, const std::string &key, int64_t nowMs);
