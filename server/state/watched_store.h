// The watched list as the state database keeps it: one row per entry, in
// the list's order, each the entry's last known description. The monitor
// changes a row before it changes its list, so that a change is answered as
// done only once it is stored.
#pragma once
#include <cstdint>
#include <vector>
#include "engine/agent_record.h"

struct WatchedRow {
    int64_t id;          // rising with the list's order; the row's key
    AgentRecord agent;
};

// True when changes must be stored: a state folder is configured (whether
// or not its database could be opened). False: the server keeps nothing and
// every store below succeeds without doing anything.
bool WatchedStoreWanted();

// Each runs in one transaction; false when it was not stored (a full or
// read-only disk, a database that could not be opened).
bool WatchedStoreAdd(const WatchedRow &row);
bool WatchedStoreRemove(int64_t id);
bool WatchedStoreUpdate(const std::vector<WatchedRow> &rows);   // rows already gone are skipped
bool WatchedStoreReplace(const std::vector<WatchedRow> &rows);  // the whole list
// The stored list in order; false when nothing could be read.
bool WatchedStoreLoad(std::vector<WatchedRow> *rows);
