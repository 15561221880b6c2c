// The switch description of the contract (ns__SwitchInfo) as output: its
// fields by their contract names, as JSON, CSV and a table.
#pragma once
#include "soapH.h"
#include <string>
#include <vector>

// One JSON object with every field in contract order; extra holds
// ready-made "name":value pairs put in front.
std::string SwitchJson(const ns__SwitchInfo &info, const std::string &extra = "");
std::string SwitchesJson(const std::vector<ns__SwitchInfo> &list);
std::string SwitchesCsv(const std::vector<ns__SwitchInfo> &list);
// The usual columns; the first watchedCount entries are marked watched.
std::string SwitchesTable(const std::vector<ns__SwitchInfo> &list, size_t watchedCount);
// The table, or JSON or CSV when asked for.
std::string SwitchesInForm(const std::vector<ns__SwitchInfo> &list, size_t watchedCount, bool json, bool csv);
