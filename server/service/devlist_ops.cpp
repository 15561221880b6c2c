// Service handlers: save and load the watched list, in the lists folder.
#include "service/convert.h"
#include "monitor/monitor.h"
#include "files/devlist.h"
#include "platform/codepage.h"
#include "platform/dialog.h"
#include "platform/files.h"
#include "service/requester.h"
#include "service/service_layer.h"
#include "platform/log_text.h"
#include "state/state_db.h"
#include "engine/switch_changes.h"
#include "soapH.h"
#include "platform/log.h"
#include <cstdio>
#include <cstring>
#include <set>

int ns__SaveFile(struct soap *soap, std::wstring filepath, unsigned int &errorcode)
{
    // A name outside the lists folder, or a file that could not be written,
    // is reported, not hidden.
    std::string name = WideToUtf8(filepath);
    errorcode = SaveDeviceList(GetDeviceListSettings().folder, name) ? 0 : 1;
    LogRequest(soap, "Watched list saved to %s%s", LogSafeText(name).c_str(),
               errorcode ? ": refused (outside the lists folder, or not written)" : "");
    return SOAP_OK;
}

int ns__SaveFileAs(struct soap *soap, int nUserID, std::string username, unsigned int &errorcode)
{
    errorcode = 0;
    std::string path, folder;
    // The dialog opens in the lists folder; a name chosen elsewhere is refused.
    MakeDataFolder(GetDeviceListSettings().folder);
    ResolvePath(GetDeviceListSettings().folder, &folder);
    if (SaveFileDialog(folder, GetDeviceListSettings().dialogTimeoutSec, &path)) {
        errorcode = SaveDeviceList(GetDeviceListSettings().folder, path) ? 0 : 1;
        LogRequest(soap, "Watched list saved to %s%s", LogSafeText(path).c_str(), errorcode ? ": not written" : "");
    }
    return SOAP_OK;
}

int ns__LoadFile(struct soap *soap, std::wstring filepath, ns__MonitorList &result)
{
    result.nMonitorNum = 0;
    std::string bytes;
    FolderError why;
    std::string name = LogSafeText(WideToUtf8(filepath));
    // A name outside the lists folder, anything but a regular file, a file
    // larger than the records a list may hold, or one that cannot be opened
    // leaves the watched list as it was.
    if (!ReadDeviceList(GetDeviceListSettings().folder, WideToUtf8(filepath), GetDeviceListSettings().maxRecords, &bytes,
                        &why)) {
        static const char *const WHY[] = {"", "outside the lists folder", "no such file", "not a regular file",
                                          "too many records", "cannot be read"};
        LogRequest(soap, "Load of list %s refused: %s", name.c_str(), WHY[why]);
        result.nErrorCode = 1;
        return SOAP_OK;
    }
    std::vector<MonitorSnapshot> records;
    bool whole = ParseDeviceList(bytes, &records);
    // Each answer element is large (every field of a switch): room for them
    // all at once, not moved again at each doubling.
    result.arrList.reserve(records.size());
    for (MonitorSnapshot &snap : records) {
        // Passwords are never taken from a file, as they are never saved.
        memset(snap.agent.oldPassword, 0, sizeof snap.agent.oldPassword);
        memset(snap.agent.newPasseord, 0, sizeof snap.agent.newPasseord);
        ns__MonitorInfo info;
        // The answer carries the texts as valid XML; the watched list keeps
        // the stored bytes, so that a later save writes back what was loaded.
        info.monitorInfo = SwitchInfoConvertToUIStruct(snap.agent);
        info.isAlive = (int)snap.alive;
        info.recvFlag = 0;
        result.arrList.push_back(info);
        result.nMonitorNum++;
    }
    if (!whole) {
        LogRequest(soap, "Load of list %s refused: the file is cut short", name.c_str());
        result.nErrorCode = 1;   // truncated: the list is not touched
        return SOAP_OK;
    }
    // The whole file is checked before the list changes: a duplicate address
    // is a fault and leaves the list as it was.
    std::set<uint32_t> addresses;
    for (const MonitorSnapshot &snap : records) {
        uint32_t ip;
        memcpy(&ip, snap.agent.agentIpAddr, 4);
        if (!addresses.insert(ip).second) {
            LogRequest(soap, "Load of list %s refused: an address is listed twice", name.c_str());
            return -1;
        }
    }
    // The whole list is replaced in one step, stored in one transaction.
    std::vector<AgentRecord> agents;
    agents.reserve(records.size());
    for (const MonitorSnapshot &snap : records)
        agents.push_back(snap.agent);
    // Every switch leaving or joining the watched list changes its row.
    std::vector<AgentRecord> before;
    MonitorSnapshot old;
    for (int i = 0; ReadMonitorEntry(i, &old); i++)
        before.push_back(old.agent);
    int replaced = ReplaceMonitorList(agents);
    if (replaced == MONITOR_NOT_STORED) {
        LogRequest(soap, "Load of list %s refused: the state database did not take it (%s)", name.c_str(),
                   StateLastError().c_str());
        result.nErrorCode = ERROR_NOT_STORED;   // the list is as it was
        return SOAP_OK;
    }
    if (!replaced) {
        LogRequest(soap, "Load of list %s refused: memory is short", name.c_str());
        return -1;
    }
    LogRequest(soap, "Watched list replaced by %s: %zu switches", name.c_str(), agents.size());
    result.nErrorCode = 0;
    for (const std::vector<AgentRecord> *side : {&before, &agents})
        for (const AgentRecord &a : *side)
            NoteSwitchChanged(a.macAddr, "changed");
    PostWatchedChanged("loaded");
    return SOAP_OK;
}
