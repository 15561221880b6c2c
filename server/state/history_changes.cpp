// Settings changes a switch reports: the fields of two descriptions compared
// one by one, through the engine's field table. Only settings are listed;
// secrets never are.
#include "state/history.h"
#include "platform/sync.h"
#include "engine/agent_fields.h"
#include "engine/agent_record.h"
#include "state/secret_fields.h"
#include <cstring>
#include <mutex>
#include <unordered_map>

// Fields that are never listed besides the secrets: what changes on its own
// (the switch's clock, its last texts, its neighbours and current channels).
static const char *const NOT_LISTED[] = {
    "systemTime", "eventText", "errString", "txOfRemoteDevice", "rxOfRemoteDevice", "remotesNum",
    "remoteMacAddr", "wifiCurrentChannel", "wifiCurrentChannel5G", "rssiScanner", "rssiScanner5G",
};

static bool Listed(const AgentField &f)
{
    if (AgentFieldIsSecret(f))
        return false;
    for (const char *n : NOT_LISTED)
        if (!strcmp(n, f.name))
            return false;
    return true;
}

void HistoryDescriptionChanges(const AgentRecord &before, const AgentRecord &after, const char *source)
{
    if (!HistoryOn())
        return;
    size_t count = 0;
    const AgentField *table = AgentFieldTable(&count);
    for (size_t i = 0; i < count; i++) {
        const AgentField &f = table[i];
        // Bytes first: most answers change nothing, and this runs under the
        // watched list's lock.
        if (memcmp(FieldBytes(before, f), FieldBytes(after, f), f.size) == 0 || !Listed(f))
            continue;
        std::string a = FieldValueText(before, f), b = FieldValueText(after, f);
        if (a != b)
            HistoryRecordChange(after.macAddr, after.agentIpAddr, source, f.name, a, b);
    }
}

// The last description each switch gave in a discovery answer, by MAC; a
// discovery is the only time an unwatched switch describes itself. Bounded:
// past the cap a new switch is remembered only after the map is emptied.
static SyncMutex s_discoveredLock(RANK_HISTORY_DISCOVERED, "s_discoveredLock");
static std::unordered_map<uint64_t, AgentRecord> s_discovered;
static const size_t DISCOVERED_MAX = 20000;

static uint64_t MacKey(const uint8_t mac[6])
{
    uint64_t k = 0;
    for (int i = 0; i < 6; i++)
        k = k << 8 | mac[i];
    return k;
}

void HistoryDiscoveryAnswer(const AgentRecord &rec)
{
    if (!HistoryOn())
        return;
    uint64_t key = MacKey(rec.macAddr);
    if (!key)
        return;
    AgentRecord before;
    bool known = false;
    {
        std::lock_guard<SyncMutex> g(s_discoveredLock);
        auto it = s_discovered.find(key);
        if (it != s_discovered.end()) {
            before = it->second;
            it->second = rec;
            known = true;
        } else {
            if (s_discovered.size() >= DISCOVERED_MAX)
                s_discovered.clear();
            s_discovered.emplace(key, rec);
        }
    }
    if (known)
        HistoryDescriptionChanges(before, rec, "discovery");
}
