// Device-list files: the watched switches as 1976-byte records.
#pragma once
#include <string>
#include <vector>
#include "monitor/monitor.h"

// Writes the watched list to the file; 1 when it was written whole.
int SaveDeviceList(const std::string &path);
// Splits file bytes into records; false when the bytes end in a partial record
// (the complete records before it are still returned).
bool ParseDeviceList(const std::string &bytes, std::vector<MonitorSnapshot> *records);
