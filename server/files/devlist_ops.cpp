// Service handlers: save and load the watched list.
#include "engine/convert.h"
#include "files/devlist.h"
#include "platform/codepage.h"
#include "platform/dialog.h"
#include "platform/files.h"
#include "soapH.h"
#include <cstdio>
#include <cstring>
#include <set>

static const size_t DEVICE_LIST_LIMIT = 64u << 20;

int ns__SaveFile(struct soap *soap, std::wstring filepath, unsigned int &errorcode)
{
    printf("SaveFile begin \n");
    // A file that could not be created or written is reported, not hidden.
    errorcode = SaveDeviceList(WideToUtf8(filepath)) ? 0 : 1;
    return SOAP_OK;
}

int ns__SaveFileAs(struct soap *soap, int nUserID, std::string username, unsigned int &errorcode)
{
    printf("SaveFileAs begin \n");
    errorcode = 0;
    std::string path;
    if (SaveFileDialog(&path))
        errorcode = SaveDeviceList(path) ? 0 : 1;
    return SOAP_OK;
}

int ns__LoadFile(struct soap *soap, std::wstring filepath, ns__MonitorList &result)
{
    printf("LoadFile begin. \n");
    result.nMonitorNum = 0;
    std::string bytes;
    // A name that cannot be opened leaves the watched list as it was.
    if (!ReadBinaryFile(WideToUtf8(filepath), DEVICE_LIST_LIMIT, &bytes)) {
        result.nErrorCode = 1;
        return SOAP_OK;
    }
    std::vector<MonitorSnapshot> records;
    bool whole = ParseDeviceList(bytes, &records);
    std::vector<AgentRecord> agents;
    for (MonitorSnapshot &snap : records) {
        ns__MonitorInfo info;
        info.monitorInfo = SwitchInfoConvertToUIStruct(snap.agent);
        info.isAlive = (int)snap.alive;
        info.recvFlag = 0;
        result.arrList.push_back(info);
        result.nMonitorNum++;
        AgentRecord rec;
        UIStructConvertToSwitchInfo(info.monitorInfo, &rec);
        agents.push_back(rec);
    }
    if (!whole) {
        result.nErrorCode = 1;   // truncated: the list is not touched
        return SOAP_OK;
    }
    // The whole file is checked before the list changes: a duplicate address
    // is a fault and leaves the list as it was.
    std::set<uint32_t> addresses;
    for (const AgentRecord &rec : agents) {
        uint32_t ip;
        memcpy(&ip, rec.agentIpAddr, 4);
        if (!addresses.insert(ip).second)
            return -1;
    }
    result.nErrorCode = 0;
    ClearMonitorList();
    for (const AgentRecord &rec : agents) {
        if (!AddMonitorEntry(rec))
            return -1;
    }
    return SOAP_OK;
}
