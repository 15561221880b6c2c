// The jobs' rows in the state database.
#include "state/job_store.h"
#include "state/state_db.h"
#include <sqlite3.h>

// Keeps each job as one row of the jobs table, its id and its JSON text. Saves go through
// StateWrite, and the load reads every row in id order through StateRead. With no state folder
// wanted, a save reports success without storing anything.
bool JobStoreWanted() { return StateWanted(); }

bool JobStoreSave(const JobRow &row)
{
    // No state folder means jobs live in memory only, so the save counts as done.
    if (!StateWanted())
        return true;
    return StateWrite([&](sqlite3 *db) {
        sqlite3_stmt *st = nullptr;
        // OR REPLACE keys on id, so saving one job again overwrites its row rather than adding
        // one.
        bool ok = sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO jobs (id, doc) VALUES (?1, ?2)", -1, &st,
                                     nullptr) == SQLITE_OK &&
                  sqlite3_bind_int64(st, 1, row.id) == SQLITE_OK &&
                  sqlite3_bind_text(st, 2, row.doc.data(), (int)row.doc.size(), SQLITE_TRANSIENT) == SQLITE_OK &&
                  sqlite3_step(st) == SQLITE_DONE;
        sqlite3_finalize(st);
        return ok;
    });
}

bool JobStoreLoad(std::vector<JobRow> *rows)
{
    bool ok = false;
    bool read = StateRead([&](sqlite3 *db) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT id, doc FROM jobs ORDER BY id", -1, &st, nullptr) != SQLITE_OK)
            return;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const unsigned char *t = sqlite3_column_text(st, 1);
            rows->push_back({sqlite3_column_int64(st, 0), t ? std::string((const char *)t) : std::string()});
        }
        // A step failing midway leaves the rows already pushed in the vector, but the load still
        // reports false.
        ok = rc == SQLITE_DONE;
        sqlite3_finalize(st);
    });
    return read && ok;
}
