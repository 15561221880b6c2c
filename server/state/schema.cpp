// The state database's schema, as the forward steps that build it. Versions
// 1-9 hold the watched list and the server's own state, 10-19 the history.
#include "state/state_db.h"

extern const StateMigration STATE_SCHEMA[];
extern const size_t STATE_SCHEMA_COUNT;

const StateMigration STATE_SCHEMA[] = {
    {1, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"},
    // The watched list in its order (id rising): each entry's address as
    // text for a person reading the file, and its last known description as
    // the bytes of a device-list record (AgentRecord, passwords blanked).
    {2, "CREATE TABLE watched (id INTEGER PRIMARY KEY, ip TEXT NOT NULL, record BLOB NOT NULL)"},
    // The history (state/history.cpp): t is UTC time in ms since 1970; each
    // table has an index on t for the range filters and one on (mac, t) for
    // one switch's rows, newest first.
    {10, "CREATE TABLE history_traps (id INTEGER PRIMARY KEY, t INTEGER NOT NULL, mac TEXT NOT NULL,"
         " ip TEXT NOT NULL, form TEXT NOT NULL, location TEXT NOT NULL, text TEXT NOT NULL);"
         "CREATE INDEX history_traps_t ON history_traps (t);"
         "CREATE INDEX history_traps_mac ON history_traps (mac, t);"
         "CREATE TABLE history_events (id INTEGER PRIMARY KEY, t INTEGER NOT NULL, mac TEXT NOT NULL,"
         " ip TEXT NOT NULL, kind TEXT NOT NULL, name TEXT NOT NULL, outage_ms INTEGER);"
         "CREATE INDEX history_events_t ON history_events (t);"
         "CREATE INDEX history_events_mac ON history_events (mac, t);"
         "CREATE TABLE history_changes (id INTEGER PRIMARY KEY, t INTEGER NOT NULL, mac TEXT NOT NULL,"
         " ip TEXT NOT NULL, source TEXT NOT NULL, field TEXT NOT NULL, old TEXT NOT NULL, new TEXT NOT NULL);"
         "CREATE INDEX history_changes_t ON history_changes (t);"
         "CREATE INDEX history_changes_mac ON history_changes (mac, t);"
         "CREATE TABLE history_upgrades (id INTEGER PRIMARY KEY, t INTEGER NOT NULL, end_t INTEGER,"
         " mac TEXT NOT NULL, ip TEXT NOT NULL, image TEXT NOT NULL, size INTEGER, sha256 TEXT NOT NULL,"
         " started_by TEXT NOT NULL, result TEXT, code INTEGER);"
         "CREATE INDEX history_upgrades_t ON history_upgrades (t);"
         "CREATE INDEX history_upgrades_mac ON history_upgrades (mac, t);"
         "CREATE TABLE history_audit (id INTEGER PRIMARY KEY, t INTEGER NOT NULL, client TEXT NOT NULL,"
         " user TEXT NOT NULL, op TEXT NOT NULL, macs TEXT NOT NULL, result TEXT NOT NULL);"
         "CREATE INDEX history_audit_t ON history_audit (t)"},
    // An outage's detection delay: from the switch's last answer to the
    // moment it was declared unreachable (on both rows of an outage). From
    // here on outage_ms runs from that last answer, not from the declaration.
    {11, "ALTER TABLE history_events ADD COLUMN detection_ms INTEGER"},
    // The audit row's peer address beside the client's own name; refused
    // requests counted per address and window in a table of their own, so
    // that a flood of them never pushes a change's row out.
    {12, "ALTER TABLE history_audit ADD COLUMN peer TEXT NOT NULL DEFAULT '';"
         "CREATE TABLE history_refusals (id INTEGER PRIMARY KEY, t INTEGER NOT NULL, peer TEXT NOT NULL,"
         " status TEXT NOT NULL, names TEXT NOT NULL, count INTEGER NOT NULL);"
         "CREATE INDEX history_refusals_t ON history_refusals (t)"},
    // The jobs (state/job_store.cpp), from 20 on: each job's whole record as JSON.
    {20, "CREATE TABLE jobs (id INTEGER PRIMARY KEY, doc TEXT NOT NULL)"},
};
const size_t STATE_SCHEMA_COUNT = sizeof STATE_SCHEMA / sizeof STATE_SCHEMA[0];
