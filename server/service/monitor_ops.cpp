// Service handlers of monitoring and traps: watching switches, their flags,
// the polling interval, and the trap list.
#include "engine/agent_table.h"
#include "engine/config.h"
#include "service/convert.h"
#include "engine/text_forms.h"
#include "monitor/monitor.h"
#include "monitor/traps.h"
#include "service/monitor_ops.h"
#include "service/requester.h"
#include "engine/switch_changes.h"
#include "service/service_layer.h"
#include "state/state_db.h"
#include "platform/log_text.h"
#include "platform/wallclock.h"
#include "platform/codepage.h"
#include "soapH.h"
#include "platform/log.h"
#include <cstdio>
#include <cstring>

// A trap text as it may go into a response: bounded by its field, valid
// UTF-8, and without control characters, which XML 1.0 cannot carry even
// as character references.
static std::string TrapText(const char *field, size_t cap)
{
    std::string text = MakeValidUtf8(std::string(field, strnlen(field, cap)));
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        unsigned char u = (unsigned char)c;
        if (u < 0x20 && c != '\t' && c != '\n' && c != '\r')
            out += "\xEF\xBF\xBD";
        else
            out += c;
    }
    return out;
}

int ns__SetRefreshTime(struct soap *soap, unsigned int monitorPollingInterval, unsigned int &errorcode)
{
    errorcode = 0;
    // The file keeps four digits and the interval is held in 32-bit
    // milliseconds: a longer value is refused and nothing changes.
    if (monitorPollingInterval > kMaxIntervalSec) {
        LogRequest(soap, "Polling interval %u s refused: at most %u s", monitorPollingInterval,
                   (unsigned)kMaxIntervalSec);
        return -1;
    }
    unsigned was = GetPollingInterval();
    SetPollingInterval(monitorPollingInterval);   // also rewrites define.ecf
    LogRequest(soap, "Polling interval %u s -> %u s", was, monitorPollingInterval);
    PostWatchedChanged("interval");
    return SOAP_OK;
}

int ns__GetRefreshTime(struct soap *soap, int nUserID, std::string strUserName, unsigned int &monitorPollingInterval)
{
    monitorPollingInterval = GetPollingInterval();
    return SOAP_OK;
}

int ns__GetRefreshTimeEx(struct soap *soap, int nUserID, std::string strUserName, unsigned int &monitorPollingInterval)
{
    monitorPollingInterval = GetPollingInterval();
    return SOAP_OK;
}

int ns__SetTrapHwnd(struct soap *soap, int nUserID, std::string strUserName, unsigned int &errorcode)
{
    Log(LOG_DEBUG, "SetTrapHwnd begin.");
    SetTrapCallback(TrapHandler, 0);
    errorcode = 0;
    return SOAP_OK;
}

int ns__GetTrapList(struct soap *soap, int nUserID, std::string strUserName, ns__TrapList &result)
{
    Log(LOG_DEBUG, "GetTrapList begin.");
    std::vector<TrapRecord> traps;
    TakeTraps(traps);
    result.nTrapNum = (int)traps.size();
    result.arrList.reserve(traps.size());
    for (const TrapRecord &t : traps) {
        ns__TrapInfo info;
        info.time = TrapText(t.time, sizeof t.time);
        info.ip = TrapText(t.ip, sizeof t.ip);
        info.string = TrapText(t.eventText, sizeof t.eventText);
        info.location = TrapText(t.location, sizeof t.location);
        result.arrList.push_back(std::move(info));
    }
    result.nErrorCode = 0;
    return SOAP_OK;
}

int WatchSwitch(struct soap *soap, const std::string &strIpAddress, const std::string &strMacAddr, unsigned int *errorcode,
                std::string *added, std::string *why)
{
    *errorcode = 0;
    AgentRecord rec;
    memset(&rec, 0, sizeof rec);
    std::string asked = LogSafeText(strIpAddress, 40);
    // A malformed address would watch some other switch, and 0.0.0.0 (what
    // an empty text reads as) is no switch's: refused.
    static const uint8_t NONE[4] = {0, 0, 0, 0};
    if (TextToIp(strIpAddress, rec.agentIpAddr) != 0 || memcmp(rec.agentIpAddr, NONE, 4) == 0) {
        LogRequest(soap, "Watch %s refused: not an IPv4 address", asked.c_str());
        *why = "not an IPv4 address";
        return 0;
    }
    // A malformed or empty MAC text matches no discovered switch: the entry
    // starts with the address alone and learns the rest from the first answer.
    uint8_t mac[6] = {0};
    bool macGiven = TextToMac(strMacAddr, mac) == 0;

    if (macGiven) {
        std::vector<AgentRecord> discovered;
        DiscoverSnapshot(discovered);
        for (const AgentRecord &r : discovered) {
            if (memcmp(r.agentIpAddr, rec.agentIpAddr, 4) == 0 && memcmp(r.macAddr, mac, 6) == 0)
                rec = r;   // the last one wins
        }
    }
    std::string macText = macGiven ? MacToText(mac) : "(MAC not given)";
    int result = AddMonitorEntry(rec);
    if (result == MONITOR_NOT_STORED) {
        LogRequest(soap, "Watch %s %s refused: the state database did not take it (%s)", asked.c_str(), macText.c_str(),
                   StateLastError().c_str());
        *errorcode = ERROR_NOT_STORED;
        *why = "the state database did not take it";
        return 0;
    }
    if (!result) {
        LogRequest(soap, "Watch %s %s refused: already watched, or the watched list is full", asked.c_str(),
                   macText.c_str());
        *why = "already watched, or the watched list is full";
        return 0;
    }
    DiscoverRemove(rec);
    NoteSwitchChanged(rec.macAddr, "changed");
    LogRequest(soap, "Watch %s %s \"%s\": added", asked.c_str(), macText.c_str(),
               LogSafeText(std::string_view(rec.systemName, strnlen(rec.systemName, sizeof rec.systemName))).c_str());
    *added = MacToText(rec.macAddr);
    return 1;
}

int ns__AddMonitorAgent(struct soap *soap, std::string strIpAddress, std::string strMacAddr, unsigned int &errorcode)
{
    std::string added, why;
    if (WatchSwitch(soap, strIpAddress, strMacAddr, &errorcode, &added, &why)) {
        PostWatchedChanged("added", {added});
        return SOAP_OK;
    }
    return errorcode ? SOAP_OK : -1;
}

int UnwatchSwitch(struct soap *soap, const std::string &strIpAddress, unsigned int *errorcode, std::string *removed)
{
    *errorcode = 0;
    uint8_t ip[4];
    std::string asked = LogSafeText(strIpAddress, 40);
    if (TextToIp(strIpAddress, ip) != 0) {
        LogRequest(soap, "Unwatch %s refused: not an IPv4 address", asked.c_str());
        return -1;
    }
    // Taken out and handed back in one step, so the discovered table gets the
    // description that monitoring last saw.
    AgentRecord rec;
    int taken = TakeMonitorEntry(ip, &rec);
    if (taken == MONITOR_NOT_STORED) {
        LogRequest(soap, "Unwatch %s refused: the state database did not take it (%s)", asked.c_str(),
                   StateLastError().c_str());
        *errorcode = ERROR_NOT_STORED;
        return 0;
    }
    if (!taken)
        return 0;
    DiscoverAppend(rec);
    NoteSwitchChanged(rec.macAddr, "changed");
    LogRequest(soap, "Unwatch %s %s: removed", asked.c_str(), MacToText(rec.macAddr).c_str());
    *removed = MacToText(rec.macAddr);
    return 1;
}

int ns__DelMonitorAgent(struct soap *soap, std::string strIpAddress, unsigned int &errorcode)
{
    std::string removed;
    int taken = UnwatchSwitch(soap, strIpAddress, &errorcode, &removed);
    if (taken < 0)
        return -1;
    if (taken)
        PostWatchedChanged("removed", {removed});
    return SOAP_OK;
}

int ns__GetMonitorStatus(struct soap *soap, int monitorNum, ns__MonitorList &result)
{
    result.nMonitorNum = 0;
    for (int i = 0; i < monitorNum; i++) {
        MonitorSnapshot snap;
        if (!ReadMonitorEntry(i, &snap))
            return -1;   // more asked for than are watched
        char now[20];
        FormatNow(now, sizeof now);
        ns__MonitorInfo info;
        info.monitorInfo = SwitchInfoConvertToUIStruct(snap.agent);
        info.isAlive = (int)snap.alive;
        info.recvFlag = (int)snap.answered;
        info.time = now;
        result.arrList.push_back(std::move(info));
        result.nMonitorNum++;
    }
    result.nErrorCode = 0;
    return SOAP_OK;
}
