// Device-list files: each watched switch as its AgentRecord, then alive and
// answered (little-endian), 1976 bytes a record, nothing else in the file.
#include "files/devlist.h"
#include <cstring>

static DeviceListSettings s_settings;

void SetDeviceListSettings(const DeviceListSettings &s) { s_settings = s; }
const DeviceListSettings &GetDeviceListSettings() { return s_settings; }

int SaveDeviceList(const std::string &folder, const std::string &name)
{
    std::string bytes;
    MonitorSnapshot snap;
    for (int i = 0; ReadMonitorEntry(i, &snap); i++) {
        // Switch passwords are not kept in files; the layout stays.
        memset(snap.agent.oldPassword, 0, sizeof snap.agent.oldPassword);
        memset(snap.agent.newPasseord, 0, sizeof snap.agent.newPasseord);
        bytes.append((const char *)&snap, sizeof snap);
    }
    FolderError why;
    return WriteFolderFile(folder, name, bytes, &why) ? 1 : 0;
}

bool ReadDeviceList(const std::string &folder, const std::string &name, uint32_t maxRecords,
                    std::string *bytes, FolderError *why)
{
    // One byte of a further record is enough to tell a cut file from a whole one.
    uint64_t limit = (uint64_t)maxRecords * sizeof(MonitorSnapshot);
    if (!ReadFolderFile(folder, name, limit + sizeof(MonitorSnapshot) - 1, bytes, why))
        return false;
    if (bytes->size() / sizeof(MonitorSnapshot) > maxRecords) {
        *why = FOLDER_TOO_LARGE;
        return false;
    }
    return true;
}

bool ParseDeviceList(const std::string &bytes, std::vector<MonitorSnapshot> *records)
{
    size_t whole = bytes.size() / sizeof(MonitorSnapshot);
    records->reserve(records->size() + whole);
    for (size_t i = 0; i < whole; i++) {
        MonitorSnapshot snap;
        memcpy(&snap, bytes.data() + i * sizeof snap, sizeof snap);
        records->push_back(snap);
    }
    return bytes.size() % sizeof(MonitorSnapshot) == 0;
}
