// The state database's schema, as the forward steps that build it. Versions
// 1-9 hold the watched list and the server's own state, 10-19 the history
// (13 cleans the watched records kept before it), 20 on the jobs.
#include "state/secret_fields.h"
#include "state/state_db.h"
#include <sqlite3.h>
#include <cstring>
#include <utility>
#include <vector>

// The watched records of an older server kept the keys a switch reports
// (Wi-Fi, RADIUS, LLDP) in clear: blanked, with SQLite overwriting what it
// frees (secure_delete), so that the old bytes leave the pages too; the
// log is emptied after the steps (state_db.cpp).
static bool BlankStoredSecrets(sqlite3 *db)
{
    sqlite3_stmt *sel = nullptr, *upd = nullptr;
    bool ok = sqlite3_exec(db, "PRAGMA secure_delete=ON", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "SELECT id, record FROM watched", -1, &sel, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "UPDATE watched SET record = ?1 WHERE id = ?2", -1, &upd, nullptr) == SQLITE_OK;
    std::vector<std::pair<long long, AgentRecord>> rows;
    int rc = SQLITE_DONE;
    while (ok && (rc = sqlite3_step(sel)) == SQLITE_ROW) {
        if (sqlite3_column_bytes(sel, 1) != (int)sizeof(AgentRecord))
            continue;
        AgentRecord r;
        memcpy(&r, sqlite3_column_blob(sel, 1), sizeof r);
        BlankSecretFields(&r);
        rows.push_back({sqlite3_column_int64(sel, 0), r});
    }
    ok = ok && rc == SQLITE_DONE;
    for (size_t i = 0; ok && i < rows.size(); i++) {
        sqlite3_reset(upd);
        ok = sqlite3_bind_blob(upd, 1, &rows[i].second, sizeof(AgentRecord), SQLITE_STATIC) == SQLITE_OK &&
             sqlite3_bind_int64(upd, 2, rows[i].first) == SQLITE_OK && sqlite3_step(upd) == SQLITE_DONE;
    }
    sqlite3_finalize(sel);
    sqlite3_finalize(upd);
    return ok;
}

extern const StateMigration STATE_SCHEMA[];
extern const size_t STATE_SCHEMA_COUNT;

const StateMigration STATE_SCHEMA[] = {
    {1, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"},
    // The watched list in its order (id rising): each entry's address as
    // text for a person reading the file, and its last known description as
    // the bytes of a device-list record (AgentRecord, passwords and keys blanked).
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
    // Keys and secrets out of the stored records (the server stores none
    // from here on: watched_store.cpp).
    {13, nullptr, BlankStoredSecrets},
    // The jobs (state/job_store.cpp), from 20 on: each job's whole record as JSON.
    {20, "CREATE TABLE jobs (id INTEGER PRIMARY KEY, doc TEXT NOT NULL)"},
};
const size_t STATE_SCHEMA_COUNT = sizeof STATE_SCHEMA / sizeof STATE_SCHEMA[0];
