// The upgrade pins an address to a MAC only for a pair that a switch
// reported itself; a pair a client merely named could be any host's.
#include "upgrade/switch_reports.h"
#include "engine/agent_table.h"
#include "monitor/monitor.h"
#include <cstring>
#include <vector>

static bool Matches(const AgentRecord &rec, const uint8_t mac[6], uint32_t addr)
{
    return memcmp(rec.macAddr, mac, 6) == 0 && memcmp(rec.agentIpAddr, &addr, 4) == 0;
}

int SwitchReportedAt(const uint8_t mac[6], uint32_t addr)
{
    std::vector<AgentRecord> discovered;
    DiscoverSnapshot(discovered);
    for (const AgentRecord &rec : discovered)
        if (Matches(rec, mac, addr))
            return 1;
    MonitorSnapshot snap;
    for (int i = 0; ReadMonitorEntry(i, &snap); i++)
        if (Matches(snap.agent, mac, addr))
            return 1;
    return 0;
}
