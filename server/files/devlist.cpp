// Device-list files: each watched switch as its AgentRecord, then alive and
// answered (little-endian), 1976 bytes a record, nothing else in the file.
#include "files/devlist.h"
#include "platform/files.h"
#include <cstring>

int SaveDeviceList(const std::string &path)
{
    std::string bytes;
    MonitorSnapshot snap;
    for (int i = 0; ReadMonitorEntry(i, &snap); i++) {
        // Switch passwords are not kept in files; the layout stays.
        memset(snap.agent.oldPassword, 0, sizeof snap.agent.oldPassword);
        memset(snap.agent.newPasseord, 0, sizeof snap.agent.newPasseord);
        bytes.append((const char *)&snap, sizeof snap);
    }
    return WriteBinaryFile(path, bytes) ? 1 : 0;
}

bool ParseDeviceList(const std::string &bytes, std::vector<MonitorSnapshot> *records)
{
    size_t whole = bytes.size() / sizeof(MonitorSnapshot);
    for (size_t i = 0; i < whole; i++) {
        MonitorSnapshot snap;
        memcpy(&snap, bytes.data() + i * sizeof snap, sizeof snap);
        records->push_back(snap);
    }
    return bytes.size() % sizeof(MonitorSnapshot) == 0;
}
