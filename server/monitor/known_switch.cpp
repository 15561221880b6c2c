// Finding a switch by its MAC in the discovered and the watched lists.
#include "monitor/known_switch.h"
#include "engine/agent_table.h"
#include "engine/text_forms.h"
#include "monitor/monitor.h"
#include <vector>

bool FindKnownSwitch(const std::string &mac, AgentRecord *rec, bool *watched)
{
    std::vector<AgentRecord> found;
    DiscoverSnapshot(found);
    // The discovered list is searched first, so a switch in both lists comes back with *watched
    // false; MACs are compared as text, so mac must be in MacToText's form.
    for (const AgentRecord &r : found)
        if (MacToText(r.macAddr) == mac) {
            *rec = r;
            *watched = false;
            return true;
        }
    MonitorSnapshot snap;
    for (int i = 0; ReadMonitorEntry(i, &snap); i++)
        if (MacToText(snap.agent.macAddr) == mac) {
            *rec = snap.agent;
            *watched = true;
            return true;
        }
    // Neither list holds it; *rec and *watched are left untouched.
    return false;
}
