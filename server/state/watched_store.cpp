// The watched list's rows in the state database.
#include "state/watched_store.h"
#include "state/secret_fields.h"
#include "state/state_db.h"
#include <sqlite3.h>
#include <cstdio>
#include <cstring>

bool WatchedStoreWanted() { return StateWanted(); }

static std::string IpText(const uint8_t ip[4])
{
    char t[16];
    snprintf(t, sizeof t, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return t;
}

// Passwords and keys are never kept: the file outlives the switch's
// settings in backups, and the next poll reports the keys again.
static AgentRecord Stored(const AgentRecord &a)
{
    AgentRecord r = a;
    BlankSecretFields(&r);
    return r;
}

static bool BindRow(sqlite3_stmt *st, const WatchedRow &row)
{
    // Both columns come from the blanked copy, so neither the ip text nor the record blob ever
    // carries the secret fields.
    AgentRecord r = Stored(row.agent);
    std::string ip = IpText(r.agentIpAddr);
    // SQLITE_TRANSIENT makes SQLite copy the text and blob, because ip and r are locals that are
    // gone before the caller steps the statement.
    return sqlite3_bind_text(st, 1, ip.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
           sqlite3_bind_blob(st, 2, &r, sizeof r, SQLITE_TRANSIENT) == SQLITE_OK &&
           sqlite3_bind_int64(st, 3, row.id) == SQLITE_OK;
}

// Runs sql once per row (parameters: ip, record, id).
static bool EachRow(sqlite3 *db, const char *sql, const WatchedRow *rows, size_t count)
{
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
        return false;
    bool ok = true;
    // The loop stops at the first row that fails to bind or step, and the statement is reset so
    // the next row can reuse it.
    for (size_t i = 0; ok && i < count; i++) {
        // An UPDATE whose id matches no row still ends in SQLITE_DONE, so rows already removed
        // count as done.
        ok = BindRow(st, rows[i]) && sqlite3_step(st) == SQLITE_DONE;
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    return ok;
}

static const char *INSERT_ROW = "INSERT INTO watched (ip, record, id) VALUES (?1, ?2, ?3)";

bool WatchedStoreAdd(const WatchedRow &row)
{
    if (!StateWanted())
        return true;
    return StateWrite([&](sqlite3 *db) { return EachRow(db, INSERT_ROW, &row, 1); });
}

bool WatchedStoreRemove(int64_t id)
{
    if (!StateWanted())
        return true;
    return StateWrite([&](sqlite3 *db) {
        sqlite3_stmt *st = nullptr;
        // When prepare fails, st stays null and the finalize below does nothing.
        bool ok = sqlite3_prepare_v2(db, "DELETE FROM watched WHERE id = ?1", -1, &st, nullptr) == SQLITE_OK &&
                  sqlite3_bind_int64(st, 1, id) == SQLITE_OK && sqlite3_step(st) == SQLITE_DONE;
        sqlite3_finalize(st);
        return ok;
    });
}

bool WatchedStoreUpdate(const std::vector<WatchedRow> &rows)
{
    // An empty update needs no write, so it succeeds without opening a transaction.
    if (!StateWanted() || rows.empty())
        return true;
    return StateWrite([&](sqlite3 *db) {
        return EachRow(db, "UPDATE watched SET ip = ?1, record = ?2 WHERE id = ?3", rows.data(), rows.size());
    });
}

bool WatchedStoreReplace(const std::vector<WatchedRow> &rows)
{
    if (!StateWanted())
        return true;
    return StateWrite([&](sqlite3 *db) {
        // Every row is deleted before the inserts; with an empty vector the table is left empty.
        return sqlite3_exec(db, "DELETE FROM watched", nullptr, nullptr, nullptr) == SQLITE_OK &&
               EachRow(db, INSERT_ROW, rows.data(), rows.size());
    });
}

bool WatchedStoreLoad(std::vector<WatchedRow> *rows)
{
    // Cleared first, so a database that cannot be opened yields an empty list.
    rows->clear();
    bool ok = false;
    bool open = StateRead([&](sqlite3 *db) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT id, record FROM watched ORDER BY id", -1, &st, nullptr) != SQLITE_OK)
            return;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            // A row of another size is not a record this server wrote: skipped.
            if (sqlite3_column_bytes(st, 1) != (int)sizeof(AgentRecord))
                continue;
            WatchedRow row;
            row.id = sqlite3_column_int64(st, 0);
            memcpy(&row.agent, sqlite3_column_blob(st, 1), sizeof row.agent);
            rows->push_back(row);
        }
        // A step error ends the loop early: the rows read so far stay in *rows, but the load
        // reports false.
        ok = rc == SQLITE_DONE;
        sqlite3_finalize(st);
    });
    return open && ok;
}
