// Settings changes a switch reports: the fields of two descriptions compared
// one by one, through the engine's field table. Only settings are listed;
// secrets never are.
#include "state/history.h"
#include "engine/agent_fields.h"
#include "engine/agent_record.h"
#include <cstring>

// Fields that are never listed: keys and secrets the switch reports (the
// passwords are UI_TAKEN and left out by that), and what changes on its own
// (the switch's clock, its last texts, its neighbours and current channels).
static const char *const NOT_LISTED[] = {
    "lldpAuthenkey", "wifiKey", "wifiKey5G", "radiusSecret", "radiusSecret5G",
    "systemTime", "eventText", "errString", "txOfRemoteDevice", "rxOfRemoteDevice", "remotesNum",
    "remoteMacAddr", "wifiCurrentChannel", "wifiCurrentChannel5G", "rssiScanner", "rssiScanner5G",
};

static bool Listed(const AgentField &f)
{
    if (f.ui == UI_TAKEN)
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
