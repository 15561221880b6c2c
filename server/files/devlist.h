// Device-list files: the watched switches as 1976-byte records, kept in the
// lists folder.
#pragma once
#include <string>
#include <vector>
#include "monitor/monitor.h"
#include "platform/folder.h"

// The device lists' own settings (lists_dir, max_list_records,
// dialog_timeout), handed over
// by the host at start.
struct DeviceListSettings {
    std::string folder = "lists";
    uint32_t maxRecords = 10000;
    int dialogTimeoutSec = 120;   // dialog_timeout: SaveFileAs's save dialog
};
void SetDeviceListSettings(const DeviceListSettings &s);
const DeviceListSettings &GetDeviceListSettings();

// Writes the watched list to the file named inside folder (see
// WriteFolderFile); 1 when it was written whole.
int SaveDeviceList(const std::string &folder, const std::string &name);
// Reads the file named inside folder: at most maxRecords whole records, and
// the file is refused (not cut) when it holds more. false with *why set.
bool ReadDeviceList(const std::string &folder, const std::string &name, uint32_t maxRecords,
                    std::string *bytes, FolderError *why);
// Splits file bytes into records; false when the bytes end in a partial record
// (the complete records before it are still returned).
bool ParseDeviceList(const std::string &bytes, std::vector<MonitorSnapshot> *records);
