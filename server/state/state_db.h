// The state database: one SQLite file that keeps what must outlive the
// process (the watched list, the history). The state module owns the
// connection; every statement runs under its lock (rank: taken after any
// engine or subsystem lock, never while waiting on the network).
#pragma once
#include <functional>
#include <string>

struct sqlite3;

// One forward step of the schema, run once, in its own transaction, when the
// file's user_version is below `version`. Steps are listed in state/schema.cpp
// in rising order; a step is never edited once shipped: a change is a new step.
struct StateMigration {
    int version;
    const char *sql;
};

enum StateOpenResult {
    STATE_OFF,          // no folder configured: the server keeps nothing
    STATE_OPENED,       // opened (and migrated) as it was
    STATE_STARTED_EMPTY,// the file could not be opened or failed its check: moved aside, a new one made
    STATE_FAILED,       // no file could be opened or made: the server keeps nothing, as with no folder
    STATE_READ_ONLY,    // the folder or the file cannot be written: opened for reading only, every change fails
};

// Opens DIR/vanta.db (creating DIR and the file), WAL journal, the integrity
// check, forward migrations. A damaged file is renamed to
// vanta.db.damaged-YYYYMMDD-hhmmss (its -wal and -shm with it) and a new one
// made. A folder or a file that cannot be written (a read-only mount, a file
// of another user) is not damage: the file is opened for reading only, so that what it holds is still had. `why` receives a line for the log when the result is not STATE_OPENED.
StateOpenResult StateOpen(const std::string &dir, std::string *why);
void StateClose();
bool StateIsOpen();
// True from a StateOpen that opened a file, also read-only and also after
// StateClose: a change that the database cannot take is then not done
// (StateWrite answers false), rather than done and forgotten. False with no
// folder named or none usable (STATE_FAILED): changes live in memory only,
// and the server says so.
bool StateWanted();
// The file's path, empty when closed.
std::string StatePath();

// Runs `fn` under the state lock inside one transaction (BEGIN IMMEDIATE);
// commits when it returns true, rolls back otherwise. False when the database
// is closed, `fn` failed or the commit failed (a full or read-only disk): the
// caller then answers the change as not done and leaves memory as it was.
bool StateWrite(const std::function<bool(sqlite3 *db)> &fn);
// Copies the write-ahead log into the file when it has grown past 1,000
// pages (a background thread's call: commits leave it to this).
void StateCheckpoint();
// Runs `fn` under the state lock for reading; false when closed.
bool StateRead(const std::function<void(sqlite3 *db)> &fn);
// The last SQLite error text, for a log line.
std::string StateLastError();

// For tests: the migrations used by StateOpen; replaced list, nullptr restores.
void StateSetMigrations(const StateMigration *steps, size_t count);
