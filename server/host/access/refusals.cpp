// The refusals' windows: a bounded table in memory, stored when over.
#include "host/access/refusals.h"
#include "platform/sync.h"
#include "state/history.h"
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

struct RefusalWindow {
    long long start = 0;             // unix ms
    long long count = 0;
    std::set<int> statuses;
    std::set<std::string> names;
};

// Addresses counted at once; beyond, one row counts all the others together.
static const size_t ADDRESSES_MAX = 4096;
static const size_t NAMES_MAX = 16;
static const char OTHERS[] = "(other addresses)";

static SyncMutex s_lock(RANK_REFUSALS, "refusals s_lock");   // guards everything below
static std::map<std::string, RefusalWindow> s_windows;
static long long s_windowMs = 60000;

static long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
}

static std::string Joined(const std::set<int> &statuses)
{
    std::string out;
    for (int s : statuses)
        out += (out.empty() ? "" : ",") + std::to_string(s);
    return out;
}

static std::string Joined(const std::set<std::string> &names)
{
    std::string out;
    for (const std::string &n : names)
        out += (out.empty() ? "" : ",") + n;
    return out;
}

// Stores the windows over by nowMs (every one when all); called without s_lock.
static void Store(long long nowMs, bool all)
{
    std::map<std::string, RefusalWindow> over;
    {
        std::lock_guard<SyncMutex> g(s_lock);
        for (auto it = s_windows.begin(); it != s_windows.end();)
            if (all || nowMs - it->second.start >= s_windowMs) {
                over.insert(*it);
                it = s_windows.erase(it);
            } else {
                ++it;
            }
    }
    for (const auto &w : over)
        HistoryRecordRefusals(w.second.start, w.first, Joined(w.second.statuses), w.second.count,
                              Joined(w.second.names));
}

void RecordRefusal(const std::string &address, int status, const std::string &name)
{
    long long now = NowMs();
    std::lock_guard<SyncMutex> g(s_lock);
    auto it = s_windows.find(address);
    if (it == s_windows.end()) {
        std::string key = s_windows.size() >= ADDRESSES_MAX ? OTHERS : address;
        it = s_windows.emplace(key, RefusalWindow()).first;
        if (it->second.start == 0)
            it->second.start = now;
    }
    RefusalWindow &w = it->second;
    w.count++;
    w.statuses.insert(status);
    if (!name.empty() && w.names.size() < NAMES_MAX)
        w.names.insert(name);
}

void RefusalsFlush() { Store(NowMs(), true); }

static void StoreThread()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        Store(NowMs(), false);
    }
}

void RefusalsStart(int windowSec)
{
    {
        std::lock_guard<SyncMutex> g(s_lock);
        s_windowMs = windowSec * 1000LL;
    }
    std::thread(StoreThread).detach();
}
