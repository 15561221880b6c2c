// Snapshots for a plan, each list copied under its own lock.
#include "jobs/plan_inputs.h"
#include "engine/adapters.h"
#include "engine/agent_table.h"
#include "engine/text_forms.h"
#include "monitor/monitor.h"
#include <mutex>
#include <unordered_set>

void PlanInputs(std::vector<PlanSwitch> *known, std::vector<PlanSubnet> *subnets)
{
    std::vector<AgentRecord> found;
    DiscoverSnapshot(found);
    std::unordered_set<std::string> seen;
    for (const AgentRecord &r : found)
        if (seen.insert(MacToText(r.macAddr)).second)
            known->push_back({r, false, true});
    // A watched switch that was discovered too is sent to as discovered
    // (by broadcast), as SetDeviceCfgEx does; its reachability still counts.
    std::vector<std::string> incomplete = MonitorIncompleteMacs();
    std::unordered_set<std::string> partial(incomplete.begin(), incomplete.end());
    MonitorSnapshot snap;
    for (int i = 0; ReadMonitorEntry(i, &snap); i++) {
        std::string mac = MacToText(snap.agent.macAddr);
        if (seen.insert(mac).second) {
            known->push_back({snap.agent, true, snap.alive != 0, partial.count(mac) == 0});
        } else if (!snap.alive) {
            for (PlanSwitch &s : *known)
                if (MacToText(s.rec.macAddr) == mac)
                    s.reachable = false, s.watched = true;
        }
    }
    std::lock_guard<SyncMutex> g(g_adapterMutex);
    LIST_FOR_EACH(l, &g_interfaceList) {
        InterfaceEntry *ifc = (InterfaceEntry *)l;
        LIST_FOR_EACH(m, &ifc->setList) {
            SocketSet *set = (SocketSet *)m;
            subnets->push_back({set->addr, set->mask});
        }
    }
}
