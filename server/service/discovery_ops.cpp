// Service handlers of the engine: start, close, discovery and the agent table.
#include "engine/agent_table.h"
#include "engine/config.h"
#include "service/convert.h"
#include "engine/engine.h"
#include "engine/adapters.h"
#include "service/requester.h"
#include "service/service_layer.h"
#include "service/engine_state.h"
#include "engine/events.h"
#include "monitor/monitor.h"
#include "platform/exit_now.h"
#include "platform/tick.h"
#include "soapH.h"
#include "platform/log.h"
#include <cstdio>
#include <unistd.h>
#include <unordered_set>

int ns__EngineLayerStartup(struct soap *soap, int nUserID, std::string strUserName, unsigned int &errorcode)
{
    // Every page that opens asks: only a start that did something is news.
    Log(LOG_DEBUG, "EngineLayerStartup begin.");
    bool startedNow = false;
    // startedNow is true only when this call started the engine itself. Start failures go back in
    // errorcode while the SOAP status stays OK, so a client must check errorcode. Code 2 is logged
    // as the discovery port being taken, and any other nonzero code as a missing or damaged
    // define.ecf.
    errorcode = StartEngineService("client", &startedNow);
    if (startedNow)
        LogRequest(soap, "Engine started");
    else if (errorcode)
        LogRequest(soap, "Engine start failed (errorcode %u: %s)", errorcode,
                   errorcode == 2 ? "the discovery port is held by another program"
                                  : "cfg/define.ecf is missing or damaged");
    return SOAP_OK;
}

int ns__GSoapClose(struct soap *soap, int nUserID, std::string username, unsigned int &errorcode)
{
    Log(LOG_DEBUG, "GSoapClose begin.");
    LogRequest(soap, "Server shut down (GSoapClose)");
    // The order matters: mark the state as ending, post app_exit to the front ends, allow half a
    // second before the engine stops, then end the process. ExitNow never returns, so no SOAP
    // answer follows.
    NoteEngineEnding();
    PostEvent("app_exit");
    SleepRealMs(500);
    EngineStop();
    ExitNow(0);
}

int ns__SetDiscoverToAgents(struct soap *soap, int nUserID, std::string strUserName, unsigned int &errorcode)
{
    Log(LOG_DEBUG, "SetDiscoverToAgents begin.");
    errorcode = 0;
    // errorcode is already 0, so a stopped engine is reported only as a SOAP fault.
    if (!EngineRunning())
        return -1;
    // The discovered table is emptied first, so only answers to this request fill it again through
    // DiscoveryCallback.
    DiscoverClear();
    return SendDiscoverRequest(DiscoveryCallback, 0) ? SOAP_OK : -1;
}

int ns__GetSwitchInfoList(struct soap *soap, int monitorNum, ns__SwitchInfoList &result)
{
    Log(LOG_DEBUG, "GetSwitchInfoList begin.");
    result.nSwitchNum = 0;
    // De-duplication by MAC text stays linear in the number of switches.
    std::unordered_set<std::string> listed;
    // The first monitorNum entries are the watched switches. Asking for more than are watched
    // fails the whole request with -1.
    for (int i = 0; i < monitorNum; i++) {
        MonitorSnapshot snap;
        if (!ReadMonitorEntry(i, &snap))
            return -1;
        result.arrList.push_back(SwitchInfoConvertToUIStruct(snap.agent));
        listed.insert(result.arrList.back().macAddr);
        result.nSwitchNum++;
    }
    std::vector<AgentRecord> discovered;
    DiscoverSnapshot(discovered);
    result.arrList.reserve(result.arrList.size() + discovered.size());
    for (const AgentRecord &rec : discovered) {
        ns__SwitchInfo info = SwitchInfoConvertToUIStruct(rec);
        // A discovered switch whose MAC text is already listed is skipped. A switch that is both
        // watched and discovered appears once, as its watched record.
        if (!listed.insert(info.macAddr).second)
            continue;
        result.arrList.push_back(std::move(info));
        result.nSwitchNum++;
    }
    Log(LOG_DEBUG, "GetSwitchInfoList end:SOAP_OK");
    result.nErrorCode = 0;
    return SOAP_OK;
}

int ns__GetUtilityGroupInterval(struct soap *soap, int nUserID, std::string strUserName, unsigned int &groupInterval)
{
    groupInterval = GetIgmpInterval();
    return SOAP_OK;
}

int ns__SetUtilityGroupInterval(struct soap *soap, unsigned int groupInterval, unsigned int &errorcode)
{
    // A value that define.ecf cannot hold is refused; nothing changes.
    if (groupInterval > kMaxIntervalSec) {
        LogRequest(soap, "Multicast report interval %u s refused: at most %u s", groupInterval, (unsigned)kMaxIntervalSec);
        return -1;
    }
    errorcode = 0;
    // The old value is read only for the log line.
    unsigned was = GetIgmpInterval();
    SetIgmpInterval(groupInterval);
    LogRequest(soap, "Multicast report interval %u s -> %u s", was, groupInterval);
    return SOAP_OK;
}
