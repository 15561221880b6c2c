// The switch description of the contract (ns__SwitchInfo) as output: its
// fields by their contract names, as JSON, CSV and a table.
#pragma once
#include "soapH.h"
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// One JSON object with every field in contract order. Wi-Fi keys and
// RADIUS secrets are masked ("********" when set) unless showSecrets.
nlohmann::ordered_json SwitchJson(const ns__SwitchInfo &info, bool showSecrets);
// A JSON array, one item a line.
std::string JsonLines(const std::vector<nlohmann::ordered_json> &items);
std::string SwitchesJson(const std::vector<ns__SwitchInfo> &list, bool showSecrets);
std::string SwitchesCsv(const std::vector<ns__SwitchInfo> &list, bool showSecrets);
// The usual columns; the first watchedCount entries are marked watched.
std::string SwitchesTable(const std::vector<ns__SwitchInfo> &list, size_t watchedCount);
// The table, or JSON or CSV when asked for.
std::string SwitchesInForm(const std::vector<ns__SwitchInfo> &list, size_t watchedCount, bool json, bool csv,
                           bool showSecrets);
