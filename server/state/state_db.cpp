// The state database: opening, checking, migrating and the locked
// transaction every change goes through.
#include "state/state_db.h"
#include "platform/sync.h"
#include <sqlite3.h>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

extern const StateMigration STATE_SCHEMA[];
extern const size_t STATE_SCHEMA_COUNT;

static SyncMutex g_stateLock(RANK_STATE_DB, "g_stateLock");     // guards g_stateDb and every statement on it
static sqlite3 *g_stateDb = nullptr;
static bool g_stateWanted = false;
static bool g_stateReadOnly = false;
static std::string g_statePath;
static std::string g_stateError;
static const StateMigration *g_migrations = nullptr;
static size_t g_migrationCount = 0;

static bool Exec(sqlite3 *db, const char *sql)
{
    char *msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK)
        return true;
    g_stateError = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return false;
}

static int UserVersion(sqlite3 *db)
{
    sqlite3_stmt *st = nullptr;
    int v = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return v;
}

// "ok" from the quick check, which reads every page and index but skips the
// slow cross-checks of the full one; enough to refuse a torn or foreign file.
static bool IntegrityOk(sqlite3 *db)
{
    sqlite3_stmt *st = nullptr;
    bool ok = false;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char *t = sqlite3_column_text(st, 0);
        ok = t && std::string((const char *)t) == "ok";
        if (!ok && t)
            g_stateError = (const char *)t;
    } else {
        g_stateError = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    return ok;
}

static bool Migrate(sqlite3 *db)
{
    int have = UserVersion(db);
    if (have < 0)
        return false;
    for (size_t i = 0; i < g_migrationCount; i++) {
        const StateMigration &m = g_migrations[i];
        if (m.version <= have)
            continue;
        std::string sql = std::string("BEGIN IMMEDIATE;") + m.sql + ";PRAGMA user_version=" +
                          std::to_string(m.version) + ";COMMIT;";
        if (!Exec(db, sql.c_str())) {
            Exec(db, "ROLLBACK");
            return false;
        }
        have = m.version;
    }
    return true;
}

// Copying the log into the file (a checkpoint) is kept off the answers'
// path: a commit only notes the log's length, and the history's thread calls
// StateCheckpoint after each of its batches. SQLite's own way would run it
// inside the commit that crossed 1,000 pages: a LoadFile of 10,000 switches
// (20 MB) waited for it. With nobody to call StateCheckpoint the commit
// still copies a log grown past CHECKPOINT_SELF_PAGES itself.
static const int CHECKPOINT_PAGES = 1000;
static const int CHECKPOINT_SELF_PAGES = 16384;
static int g_walPages;   // frames in the log at the last commit; under g_stateLock

static int NoteLogLength(void *, sqlite3 *db, const char *name, int pages)
{
    g_walPages = pages;
    if (pages >= CHECKPOINT_SELF_PAGES)
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

// Opens, sets the journal and checks; nullptr with g_stateError on failure.
static sqlite3 *OpenChecked(const std::string &path)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        g_stateError = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 2000);
    // WAL: a crash leaves the last committed state; synchronous=FULL: a commit
    // is on the disk before the change is answered as done, power cut included.
    if (!Exec(db, "PRAGMA journal_mode=WAL") || !Exec(db, "PRAGMA synchronous=FULL") ||
        !Exec(db, "PRAGMA foreign_keys=ON") || !IntegrityOk(db) || !Migrate(db)) {
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_wal_hook(db, NoteLogLength, nullptr);
    return db;
}

// For a folder that cannot be written: the file as it is, with what its
// write-ahead log holds (after a crash the log is there and is read; after a
// clean close there is none and the file alone is the state).
static sqlite3 *OpenReadOnly(const std::string &path)
{
    std::string uri = "file:";
    for (char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            char esc[4];
            snprintf(esc, sizeof esc, "%%%02X", (unsigned char)c);
            uri += esc;
        } else {
            uri += c;
        }
    }
    struct stat st;
    uri += stat((path + "-wal").c_str(), &st) == 0 ? "?mode=ro" : "?mode=ro&immutable=1";
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK ||
        !IntegrityOk(db)) {
        if (db)
            g_stateError = sqlite3_errmsg(db);
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

static std::string AsideName(const std::string &path)
{
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tmv);
    return path + ".damaged-" + stamp;
}

StateOpenResult StateOpen(const std::string &dir, std::string *why)
{
    std::lock_guard<SyncMutex> hold(g_stateLock);
    if (!g_migrations) {
        g_migrations = STATE_SCHEMA;
        g_migrationCount = STATE_SCHEMA_COUNT;
    }
    g_stateWanted = !dir.empty();
    g_stateReadOnly = false;
    if (dir.empty())
        return STATE_OFF;
    // Said as "state/: Permission denied": the folder as configured and the
    // system's own reason, the form the page's banner and the log show.
    struct stat dst = {};
    int folderErr = 0;
    if (mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST)
        folderErr = errno;
    else if (stat(dir.c_str(), &dst) != 0)
        folderErr = errno;
    else if (!S_ISDIR(dst.st_mode))
        folderErr = ENOTDIR;
    if (folderErr) {
        *why = dir + "/: " + strerror(folderErr);
        g_stateWanted = false;
        return STATE_FAILED;
    }
    std::string path = dir + "/vanta.db";
    // Nor is a file that cannot be written in a folder that can (restored by
    // hand as another user, a read-only mount of the file alone): SQLite
    // would open it for reading without a word, and a migration it then
    // cannot write would move the whole state aside as damaged.
    std::string unwritable;
    int err = 0;
    if (access(dir.c_str(), W_OK) != 0) {
        err = errno;
        unwritable = "state folder " + dir;
    } else if (access(path.c_str(), W_OK) != 0 && errno != ENOENT) {
        err = errno;
        unwritable = "state database " + path;
    }
    if (!unwritable.empty()) {
        std::string cause = strerror(err);
        g_stateDb = access(path.c_str(), F_OK) == 0 ? OpenReadOnly(path) : nullptr;
        if (!g_stateDb) {
            *why = (unwritable == "state folder " + dir ? dir + "/" : path) + ": " + cause;
            g_stateWanted = false;
            return STATE_FAILED;
        }
        *why = unwritable + " cannot be written (" + cause + "): the state is read, every change is refused";
        g_statePath = path;
        g_stateReadOnly = true;
        return STATE_READ_ONLY;
    }
    g_stateDb = OpenChecked(path);
    if (g_stateDb) {
        g_statePath = path;
        return STATE_OPENED;
    }
    // Moved aside, not deleted: an administrator may still want what it holds.
    std::string aside = AsideName(path);
    *why = "state database " + path + " cannot be used (" + g_stateError + "); moved to " + aside +
           ", starting with an empty state";
    for (const char *suffix : {"", "-wal", "-shm"})
        if (rename((path + suffix).c_str(), (aside + suffix).c_str()) != 0 && errno != ENOENT && !*suffix) {
            *why = "state database " + path + " cannot be used (" + g_stateError + ") nor moved aside: " +
                   strerror(errno);
            g_stateWanted = false;
            return STATE_FAILED;
        }
    g_stateDb = OpenChecked(path);
    if (!g_stateDb) {
        *why += "; a new one cannot be made either: " + g_stateError;
        g_stateWanted = false;
        return STATE_FAILED;
    }
    g_statePath = path;
    return STATE_STARTED_EMPTY;
}

void StateClose()
{
    std::lock_guard<SyncMutex> hold(g_stateLock);
    if (g_stateDb)
        sqlite3_close_v2(g_stateDb);
    g_stateDb = nullptr;
    g_walPages = 0;
    g_statePath.clear();
    // Still wanted: a change that comes after the close (the server ending)
    // is refused, not answered as done and lost.
    g_stateReadOnly = false;
}

bool StateWanted()
{
    std::lock_guard<SyncMutex> hold(g_stateLock);
    return g_stateWanted;
}

bool StateIsOpen()
{
    std::lock_guard<SyncMutex> hold(g_stateLock);
    return g_stateDb != nullptr;
}

std::string StatePath()
{
    std::lock_guard<SyncMutex> hold(g_stateLock);
    return g_statePath;
}

bool StateWrite(const std::function<bool(sqlite3 *db)> &fn)
{
    std::lock_guard<SyncMutex> hold(g_stateLock);
    if (!g_stateDb) {
        g_stateError = "no state database";
        return false;
    }
    if (g_stateReadOnly) {
        g_stateError = "the state folder cannot be written";
        return false;
    }
    if (!Exec(g_stateDb, "BEGIN IMMEDIATE"))
        return false;
    bool done = fn(g_stateDb);
    if (!done)
        g_stateError = sqlite3_errmsg(g_stateDb);
    else if (Exec(g_stateDb, "COMMIT"))
        return true;
    // The cause is the statement's or the commit's (a full disk): the
    // rollback's own complaint (often "no transaction is active", SQLite
    // having rolled back already) would hide it.
    std::string cause = g_stateError;
    if (!sqlite3_get_autocommit(g_stateDb))
        Exec(g_stateDb, "ROLLBACK");
    g_stateError = cause;
    return false;
}

void StateCheckpoint()
{
    std::lock_guard<SyncMutex> hold(g_stateLock);
    if (!g_stateDb || g_stateReadOnly || g_walPages < CHECKPOINT_PAGES)
        return;
    sqlite3_wal_checkpoint_v2(g_stateDb, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    g_walPages = 0;
}

bool StateRead(const std::function<void(sqlite3 *db)> &fn)
{
    std::lock_guard<SyncMutex> hold(g_stateLock);
    if (!g_stateDb)
        return false;
    fn(g_stateDb);
    return true;
}

std::string StateLastError()
{
    std::lock_guard<SyncMutex> hold(g_stateLock);
    return g_stateError;
}

void StateSetMigrations(const StateMigration *steps, size_t count)
{
    std::lock_guard<SyncMutex> hold(g_stateLock);
    g_migrations = steps ? steps : STATE_SCHEMA;
    g_migrationCount = steps ? count : STATE_SCHEMA_COUNT;
}
