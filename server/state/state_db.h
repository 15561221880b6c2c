// The state database: one SQLite file that keeps what must outlive the
// process (the watched list, the history). The state module owns the
// connection; every statement runs under its lock (rank: taken after any
// engine or subsystem lock, never while waiting on the network).
#pragma once
#include <functional>
#include <string>

struct sqlite3;

// One forward step of the schema, run once, in its own transaction; the
// file records each step it has run by number (table state_steps), so that a
// step listed later below one already run still runs. Steps are listed in
// state/schema.cpp in rising order; a step is never edited once shipped: a
// change is a new step. run: a step that SQL alone cannot say (sql null).
struct StateMigration {
    int version;
    const char *sql;
    bool (*run)(sqlite3 *db) = nullptr;
};

enum StateOpenResult {
    STATE_OFF,          // no folder configured: the server keeps nothing
    STATE_OPENED,       // opened (and migrated) as it was
    STATE_STARTED_EMPTY,// the file could not be opened or failed its check: moved aside, a new one made
    STATE_FAILED,       // no file could be opened or made: the server keeps nothing, as with no folder
    STATE_READ_ONLY,    // the folder or the file cannot be written: opened for reading only, every change fails
};

// Opens DIR/vanta.db (creating DIR and the file), WAL journal, the integrity
// check, forward migrations. The file is never reached through a symbolic
// link (refused: STATE_FAILED), is made readable by the service's user only
// (0600, or 0640 for the group of StateSetFileGroup), and is opened in
// SQLite's defensive mode without trusting its schema. A damaged file, and
// one whose schema holds anything the server did not make (a trigger, a
// view, a table or index of its own), is renamed to
// vanta.db.damaged-YYYYMMDD-hhmmss (its -wal and -shm with it) and a new one
// made. A folder or a file that cannot be written (a read-only mount, a file
// of another user) is not damage: the file is opened for reading only, so that what it holds is still had. `why` receives a line for the log when the result is not STATE_OPENED.
StateOpenResult StateOpen(const std::string &dir, std::string *why);
void StateClose();
// The group that may read the file (state_group; empty: none, mode 0600).
// Set before StateOpen. False when no such group exists.
bool StateSetFileGroup(const std::string &group);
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

// Whether changes reach the disk: false from a failed write (a full disk, an
// I/O error) until the next one that succeeds. The first failure of each
// cause is logged with SQLite's own text, the following ones only counted.
struct StateWriteHealth {
    bool failing;           // the last write failed
    std::string cause;      // its SQLite text (and the system's), when failing
    uint64_t failedWrites;  // writes that failed since the start
};
StateWriteHealth StateHealth();

// The history's reads run on read connections of their own (WAL lets them
// read beside the writer), never under the lock the writes take: a long
// query holds up no change, no trap and no SOAP operation. At most
// STATE_READERS at once; StateReaderTake waits up to waitMs for one and gives
// nullptr when none came free or the state is closed. Each reader's page
// cache is bounded (STATE_READER_CACHE_KIB).
const int STATE_READERS = 2;
const int STATE_READER_CACHE_KIB = 2048;
sqlite3 *StateReaderTake(int waitMs);
void StateReaderGive(sqlite3 *db);
// Bytes of read answers held in memory until sent, against one budget:
// StateAnswerReserve waits up to waitMs for room and is false without it.
const size_t STATE_ANSWER_BUDGET = 16u << 20;
bool StateAnswerReserve(size_t bytes, int waitMs);
void StateAnswerRelease(size_t bytes);

// For tests: the migrations used by StateOpen; replaced list, nullptr restores.
void StateSetMigrations(const StateMigration *steps, size_t count);
