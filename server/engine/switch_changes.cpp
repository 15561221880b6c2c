// The switch-change sequence (see switch_changes.h).
#include "engine/switch_changes.h"
#include "platform/sync.h"
#include <chrono>
#include <mutex>

// Guards the four below.
static SyncMutex s_changesLock(RANK_SWITCH_CHANGES, "s_changesLock");
static uint64_t s_floor;
static uint64_t s_seq;
static std::string s_why;
static std::unordered_map<uint64_t, uint64_t> s_lastChange;

// The ledger keeps at most this many MACs (a few times the largest list);
// beyond it, it starts afresh and older numbers ask for the whole list.
static const size_t LEDGER_MAX = 65536;

// Caller holds s_changesLock. The first number is the run's start in ms
// times 1000: the next run starts above any number this one can reach
// (a thousand changes a millisecond), so an old client's number is below
// the new floor, and stays below 2^53 for a browser's numbers.
static void StartLedger()
{
    if (s_floor)
        return;
    s_floor = (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count() * 1000;
    s_seq = s_floor;
}

uint64_t SwitchMacKey(const uint8_t mac[6])
{
    uint64_t k = 0;
    for (int i = 0; i < 6; i++)
        k = k << 8 | mac[i];
    return k;
}

void NoteSwitchChanged(const uint8_t mac[6], const char *why)
{
    std::lock_guard<SyncMutex> g(s_changesLock);
    StartLedger();
    try {
        if (s_lastChange.size() >= LEDGER_MAX) {
            s_lastChange.clear();
            s_floor = s_seq + 1;
        }
        s_lastChange[SwitchMacKey(mac)] = ++s_seq;
        s_why = why;
    } catch (...) {
        // Memory is short: every client reads the whole list next time.
        s_lastChange.clear();
        s_floor = ++s_seq;
    }
}

uint64_t SwitchChangeSeq(std::string *why)
{
    std::lock_guard<SyncMutex> g(s_changesLock);
    StartLedger();
    if (why)
        *why = s_why;
    return s_seq;
}

uint64_t SwitchChangeFloor()
{
    std::lock_guard<SyncMutex> g(s_changesLock);
    StartLedger();
    return s_floor;
}

bool SwitchChangesSince(uint64_t since, std::unordered_map<uint64_t, uint64_t> *changed, uint64_t *newest)
{
    std::lock_guard<SyncMutex> g(s_changesLock);
    StartLedger();
    *newest = s_seq;
    if (since < s_floor || since > s_seq)
        return false;
    if (since == s_seq)
        return true;
    for (const auto &c : s_lastChange)
        if (c.second > since)
            (*changed)[c.first] = c.second;
    return true;
}
