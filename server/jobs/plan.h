// A plan: what a list of wanted switch descriptions would change, computed
// against what the server knows of each switch, changing nothing. Pure: the
// caller hands in the switches and the adapters' subnets, so that tests and
// the benchmark compute plans without an engine.
#pragma once
#include "engine/agent_record.h"
#include <cstdint>
#include <map>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

// One row of the plan's input: the MAC and each field's wanted text, in the
// service's field names (the columns of `vanta list --csv`).
struct PlanRow {
    std::string mac;
    std::vector<std::pair<std::string, std::string>> fields;
};

// A switch the server knows: discovered, or watched (then maybe unreachable).
struct PlanSwitch {
    AgentRecord rec;
    bool watched;
    bool reachable;
    // False for a watched switch known only from the state database (no
    // keys) and not heard since: a command would send its keys blank.
    bool complete = true;
};

// One address of an adapter of the server, network order.
struct PlanSubnet {
    uint32_t addr, mask;
};

struct PlanChange {
    std::string field, before, after;
};

struct PlanEntry {
    std::string mac;                      // as MacToText writes it, or as given when unknown
    bool known = false;
    bool watched = false;
    std::string ip, name;                 // now
    std::vector<PlanChange> changes;      // settable fields that differ
    std::vector<PlanChange> notSettable;  // differ, but no configuration command sets them
    std::vector<std::string> notes;       // why each of notSettable is not set, same order
    std::vector<std::string> problems;    // what would go wrong: the plan cannot be applied
};

struct Plan {
    std::vector<PlanEntry> entries;
    std::vector<std::string> problems;    // of the whole input (no macAddr column, ...)
    std::vector<std::string> notes;       // columns ignored, and why
    bool Applicable() const;
    size_t ChangeCount() const;
};

// True for a field a configuration command sets (the field table: shown and
// taken by the service, laid over, carried by the command).
bool PlanFieldSettable(const char *name);

Plan ComputePlan(const std::vector<PlanRow> &rows, const std::vector<PlanSwitch> &known,
                 const std::vector<PlanSubnet> &subnets);

// The rows of CSV text as `vanta list --csv` writes it (a heading of field
// names, one switch a row); problems go to *problems.
std::vector<PlanRow> PlanRowsFromCsv(const std::string &csv, std::vector<std::string> *problems);

// Rows from a selection and patterns: each selected MAC gets each field's
// pattern, where {n} is the switch's place in the selection (from 1) and
// {FIELD} that field's present value ({name} is systemName).
std::vector<PlanRow> PlanRowsFromPattern(const std::vector<std::string> &macs,
                                         const std::vector<std::pair<std::string, std::string>> &patterns,
                                         const std::vector<PlanSwitch> &known);

nlohmann::json PlanJson(const Plan &plan);
// Changes as [{"field", "old", "new"}, ...].
nlohmann::json PlanChangesJson(const std::vector<PlanChange> &changes);
// CSV text of rows (heading: macAddr, then every field named by a row).
std::string PlanRowsCsv(const std::vector<PlanRow> &rows);
