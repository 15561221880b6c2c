// Service handlers: save and load the watched list, in the lists folder.
#include "service/convert.h"
#include "monitor/monitor.h"
#include "files/devlist.h"
#include "platform/codepage.h"
#include "platform/dialog.h"
#include "platform/files.h"
#include "service/service_layer.h"
#include "soapH.h"
#include "platform/log.h"
#include <cstdio>
#include <cstring>
#include <set>

int ns__SaveFile(struct soap *soap, std::wstring filepath, unsigned int &errorcode)
{
    Log(LOG_DEBUG, "SaveFile begin");
    // A name outside the lists folder, or a file that could not be written,
    // is reported, not hidden.
    errorcode = SaveDeviceList(GetDeviceListSettings().folder, WideToUtf8(filepath)) ? 0 : 1;
    return SOAP_OK;
}

int ns__SaveFileAs(struct soap *soap, int nUserID, std::string username, unsigned int &errorcode)
{
    Log(LOG_DEBUG, "SaveFileAs begin");
    errorcode = 0;
    std::string path, folder;
    // The dialog opens in the lists folder; a name chosen elsewhere is refused.
    MakeDataFolder(GetDeviceListSettings().folder);
    ResolvePath(GetDeviceListSettings().folder, &folder);
    if (SaveFileDialog(folder, GetDeviceListSettings().dialogTimeoutSec, &path))
        errorcode = SaveDeviceList(GetDeviceListSettings().folder, path) ? 0 : 1;
    return SOAP_OK;
}

int ns__LoadFile(struct soap *soap, std::wstring filepath, ns__MonitorList &result)
{
    Log(LOG_DEBUG, "LoadFile begin.");
    result.nMonitorNum = 0;
    std::string bytes;
    FolderError why;
    // A name outside the lists folder, anything but a regular file, a file
    // larger than the records a list may hold, or one that cannot be opened
    // leaves the watched list as it was.
    if (!ReadDeviceList(GetDeviceListSettings().folder, WideToUtf8(filepath), GetDeviceListSettings().maxRecords, &bytes,
                        &why)) {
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
        result.nErrorCode = 1;   // truncated: the list is not touched
        return SOAP_OK;
    }
    // The whole file is checked before the list changes: a duplicate address
    // is a fault and leaves the list as it was.
    std::set<uint32_t> addresses;
    for (const MonitorSnapshot &snap : records) {
        uint32_t ip;
        memcpy(&ip, snap.agent.agentIpAddr, 4);
        if (!addresses.insert(ip).second)
            return -1;
    }
    // The whole list is replaced in one step, stored in one transaction.
    std::vector<AgentRecord> agents;
    agents.reserve(records.size());
    for (const MonitorSnapshot &snap : records)
        agents.push_back(snap.agent);
    int replaced = ReplaceMonitorList(agents);
    if (replaced == MONITOR_NOT_STORED) {
        result.nErrorCode = ERROR_NOT_STORED;   // the list is as it was
        return SOAP_OK;
    }
    if (!replaced)
        return -1;
    result.nErrorCode = 0;
    PostWatchedChanged("loaded");
    return SOAP_OK;
}
