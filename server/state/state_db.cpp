// The state database: opening, checking, migrating and the locked
// transaction every change goes through.
#include "state/state_db.h"
#include "platform/log.h"
#include "platform/sync.h"
#include <sqlite3.h>
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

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
static gid_t g_fileGroup = (gid_t)-1;       // -1: no group reads the file
static StateWriteHealth g_health;           // under g_stateLock
static std::string g_loggedCause;           // the failure cause last logged
static uint64_t g_failedSinceLog;           // failed writes since it was logged

// The history's readers and the bytes of answers held (s_readLock).
static SyncMutex s_readLock(RANK_STATE_READERS, "s_readLock");
static std::condition_variable_any s_readChanged;
static std::string s_readerUri;             // empty: closed, no reader given
static uint64_t s_readerGeneration;         // a reader of an older one is closed when given back
static std::vector<sqlite3 *> s_idleReaders;
static std::vector<std::pair<sqlite3 *, uint64_t>> s_readersOut;
static size_t s_answerHeld;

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

// Defensive mode: the file's own SQL (its schema) may not write the schema
// nor call functions with side effects; what the server did not make is
// refused at open besides (SchemaIsOurs).
static bool Harden(sqlite3 *db)
{
    int on = -1;
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &on);
    int trusted = -1;
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &trusted);
    if (on != 1 || trusted != 0) {
        g_stateError = "SQLite's defensive mode could not be set";
        return false;
    }
    return Exec(db, "PRAGMA trusted_schema=OFF");
}

static bool HasTable(sqlite3 *db, const char *name)
{
    sqlite3_stmt *st = nullptr;
    bool has = sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1, &st,
                                  nullptr) == SQLITE_OK &&
               sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    return has;
}

// The steps a file has run. A file from before they were recorded has run
// every listed step up to its user_version, as the rule then was.
static bool StepsDone(sqlite3 *db, std::set<int> *done)
{
    int have = UserVersion(db);
    if (have < 0)
        return false;
    if (!HasTable(db, "state_steps")) {
        std::string sql = "BEGIN IMMEDIATE;CREATE TABLE state_steps (version INTEGER PRIMARY KEY);";
        for (size_t i = 0; i < g_migrationCount; i++)
            if (g_migrations[i].version <= have)
                sql += "INSERT INTO state_steps VALUES (" + std::to_string(g_migrations[i].version) + ");";
        if (!Exec(db, (sql + "COMMIT").c_str())) {
            Exec(db, "ROLLBACK");
            return false;
        }
    }
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT version FROM state_steps", -1, &st, nullptr) != SQLITE_OK) {
        g_stateError = sqlite3_errmsg(db);
        return false;
    }
    while (sqlite3_step(st) == SQLITE_ROW)
        done->insert(sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
    return true;
}

// Runs every step not yet run, in the list's order; *ran says whether any
// did on a file that had run steps before (a new file has nothing to clean).
static bool Migrate(sqlite3 *db, bool *ran)
{
    std::set<int> done;
    *ran = false;
    if (!StepsDone(db, &done))
        return false;
    int top = UserVersion(db);
    bool older = top > 0;
    for (size_t i = 0; i < g_migrationCount; i++) {
        const StateMigration &m = g_migrations[i];
        if (done.count(m.version))
            continue;
        top = std::max(top, m.version);
        bool ok = Exec(db, "BEGIN IMMEDIATE") && (!m.sql || Exec(db, m.sql));
        if (ok && m.run && !m.run(db)) {
            g_stateError = sqlite3_errmsg(db);
            ok = false;
        }
        std::string record = "INSERT INTO state_steps VALUES (" + std::to_string(m.version) +
                             ");PRAGMA user_version=" + std::to_string(top) + ";COMMIT;";
        if (!ok || !Exec(db, record.c_str())) {
            std::string cause = g_stateError;
            Exec(db, "ROLLBACK");
            g_stateError = cause;
            return false;
        }
        *ran = older;
    }
    return true;
}

// type, name, table and SQL of every object of a schema.
static bool SchemaObjects(sqlite3 *db, std::set<std::string> *objects)
{
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master", -1, &st,
                           nullptr) != SQLITE_OK) {
        g_stateError = sqlite3_errmsg(db);
        return false;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string o;
        for (int i = 0; i < 4; i++) {
            const unsigned char *t = sqlite3_column_text(st, i);
            o += std::string(t ? (const char *)t : "") + '\x1f';
        }
        objects->insert(o);
    }
    sqlite3_finalize(st);
    return true;
}

static std::string ObjectName(const std::string &o)
{
    size_t a = o.find('\x1f'), b = o.find('\x1f', a + 1);
    return o.substr(0, a) + " " + o.substr(a + 1, b - a - 1);
}

// Before anything runs in it: a trigger or a view is never the server's (a
// trigger would run inside the server's own writes, the migrations' too).
static bool NoCodeInSchema(sqlite3 *db)
{
    sqlite3_stmt *st = nullptr;
    bool none = false;
    if (sqlite3_prepare_v2(db, "SELECT type, name FROM sqlite_master WHERE type IN ('trigger', 'view')", -1, &st,
                           nullptr) != SQLITE_OK) {
        g_stateError = sqlite3_errmsg(db);
    } else if (sqlite3_step(st) == SQLITE_ROW) {
        g_stateError = std::string("it holds ") + (const char *)sqlite3_column_text(st, 0) + " " +
                       (const char *)sqlite3_column_text(st, 1) + ", which the server did not make";
    } else {
        none = true;
    }
    sqlite3_finalize(st);
    return none;
}

// After the steps: every table and index is one the steps make, word for
// word (a fresh database in memory is the reference).
static bool SchemaIsOurs(sqlite3 *db)
{
    sqlite3 *ref = nullptr;
    std::set<std::string> ours, theirs;
    bool ran = false, ok = false;
    std::string cause;
    if (sqlite3_open_v2(":memory:", &ref, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
        Migrate(ref, &ran) && SchemaObjects(ref, &ours) && SchemaObjects(db, &theirs)) {
        ok = true;
        for (const std::string &o : theirs)
            if (!ours.count(o)) {
                cause = "it holds " + ObjectName(o) + ", which the server did not make";
                ok = false;
                break;
            }
    }
    sqlite3_close(ref);
    if (!cause.empty())
        g_stateError = cause;
    return ok;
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
    if (sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        g_stateError = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 2000);
    // WAL: a crash leaves the last committed state; synchronous=FULL: a commit
    // is on the disk before the change is answered as done, power cut included.
    bool ran = false;
    if (!Harden(db) || !Exec(db, "PRAGMA journal_mode=WAL") || !Exec(db, "PRAGMA synchronous=FULL") ||
        !Exec(db, "PRAGMA foreign_keys=ON") || !IntegrityOk(db) || !NoCodeInSchema(db) || !Migrate(db, &ran) ||
        !SchemaIsOurs(db)) {
        sqlite3_close(db);
        return nullptr;
    }
    // What a step removed (the secrets of an older file) leaves the log too.
    if (ran)
        Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_wal_hook(db, NoteLogLength, nullptr);
    return db;
}

// A file, log or shared-memory file that is a symbolic link: the database
// would be made or read wherever it points, outside state_dir.
static bool IsLink(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The file and its companions readable by the service's user alone, or by
// the chosen group too; made that way before SQLite opens it, so that it is
// never for a moment wider.
static bool SetFileMode(const std::string &path, std::string *why)
{
    mode_t mode = g_fileGroup == (gid_t)-1 ? 0600 : 0640;
    for (const char *suffix : {"", "-wal", "-shm"}) {
        int fd = open((path + suffix).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (*suffix ? 0 : O_CREAT), mode);
        if (fd < 0) {
            if (*suffix && errno == ENOENT)
                continue;
            *why = path + suffix + ": " + strerror(errno);
            return false;
        }
        bool ok = (g_fileGroup == (gid_t)-1 || fchown(fd, (uid_t)-1, g_fileGroup) == 0) && fchmod(fd, mode) == 0;
        int err = errno;
        close(fd);
        if (!ok) {
            *why = path + suffix + ": " + strerror(err);
            return false;
        }
    }
    return true;
}

// For a folder that cannot be written: the file as it is, with what its
// write-ahead log holds (after a crash the log is there and is read; after a
// clean close there is none and the file alone is the state).
static std::string FileUri(const std::string &path)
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
    return uri;
}

static std::string ReadOnlyUri(const std::string &path)
{
    struct stat st;
    return FileUri(path) + (stat((path + "-wal").c_str(), &st) == 0 ? "?mode=ro" : "?mode=ro&immutable=1");
}

static sqlite3 *OpenReadOnly(const std::string &path)
{
    std::string uri = ReadOnlyUri(path);
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                                              SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK ||
        !Harden(db) || !IntegrityOk(db) || !NoCodeInSchema(db)) {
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

// Readers are handed out from here on (uri empty: none).
static void SetReaderUri(const std::string &uri)
{
    std::lock_guard<SyncMutex> g(s_readLock);
    s_readerUri = uri;
    s_readerGeneration++;
    for (sqlite3 *db : s_idleReaders)
        sqlite3_close_v2(db);
    s_idleReaders.clear();
    s_readChanged.notify_all();
}

bool StateSetFileGroup(const std::string &group)
{
    std::lock_guard<SyncMutex> hold(g_stateLock);
    g_fileGroup = (gid_t)-1;
    if (group.empty())
        return true;
    struct group gr, *found = nullptr;
    std::vector<char> buf(16384);
    if (getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    g_fileGroup = found->gr_gid;
    return true;
}

static StateOpenResult OpenIn(const std::string &dir, std::string *why)
{
    g_stateWanted = !dir.empty();
    g_stateReadOnly = false;
    g_health = StateWriteHealth();
    g_loggedCause.clear();
    g_failedSinceLog = 0;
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
    for (const char *suffix : {"", "-wal", "-shm"})
        if (IsLink(path + suffix)) {
            *why = "state database " + path + suffix + " is a symbolic link: refused, nothing is read or made there";
            g_stateWanted = false;
            return STATE_FAILED;
        }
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
    if (!SetFileMode(path, why)) {
        g_stateWanted = false;
        return STATE_FAILED;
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
    std::string modeWhy;
    if (!SetFileMode(path, &modeWhy)) {
        *why += "; a new one cannot be made either: " + modeWhy;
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

StateOpenResult StateOpen(const std::string &dir, std::string *why)
{
    StateOpenResult r;
    std::string uri;
    {
        std::lock_guard<SyncMutex> hold(g_stateLock);
        if (!g_migrations) {
            g_migrations = STATE_SCHEMA;
            g_migrationCount = STATE_SCHEMA_COUNT;
        }
        r = OpenIn(dir, why);
        if (g_stateDb)
            uri = g_stateReadOnly ? ReadOnlyUri(g_statePath) : FileUri(g_statePath) + "?mode=ro";
    }
    SetReaderUri(uri);
    return r;
}

void StateClose()
{
    SetReaderUri("");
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

// Caller holds g_stateLock. A full disk fails every batch of the history:
// the log gets SQLite's text once per cause, then the count when it ends.
static void NoteWrite(bool ok, sqlite3 *db)
{
    if (ok) {
        if (g_health.failing && !g_loggedCause.empty())
            Log(LOG_WARNING, "state database: writes succeed again; %llu failed since the last line (%s)",
                (unsigned long long)g_failedSinceLog, g_loggedCause.c_str());
        g_health.failing = false;
        g_health.cause.clear();
        g_loggedCause.clear();
        g_failedSinceLog = 0;
        return;
    }
    std::string cause = g_stateError;
    int sys = sqlite3_system_errno(db);
    if (sys)
        cause += std::string(" (") + strerror(sys) + ")";
    g_health.failing = true;
    g_health.cause = cause;
    g_health.failedWrites++;
    if (cause == g_loggedCause) {
        g_failedSinceLog++;
        return;
    }
    if (!g_loggedCause.empty())
        Log(LOG_ERROR, "state database: %llu more writes failed (%s)", (unsigned long long)g_failedSinceLog,
            g_loggedCause.c_str());
    Log(LOG_ERROR, "state database: a write failed: %s; changes are not stored until writes succeed again",
        cause.c_str());
    g_loggedCause = cause;
    g_failedSinceLog = 0;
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
    bool done = false;
    int changesBefore = sqlite3_total_changes(g_stateDb);
    if (Exec(g_stateDb, "BEGIN IMMEDIATE")) {
        done = fn(g_stateDb);
        if (!done)
            g_stateError = sqlite3_errmsg(g_stateDb);
        else if (!Exec(g_stateDb, "COMMIT"))
            done = false;
        if (!done) {
            // The cause is the statement's or the commit's (a full disk): the
            // rollback's own complaint (often "no transaction is active", SQLite
            // having rolled back already) would hide it.
            std::string cause = g_stateError;
            if (!sqlite3_get_autocommit(g_stateDb))
                Exec(g_stateDb, "ROLLBACK");
            g_stateError = cause;
        }
    }
    // A write that changed nothing (a prune with nothing to prune) needs no
    // room: it says nothing about a full disk.
    if (!done || sqlite3_total_changes(g_stateDb) != changesBefore)
        NoteWrite(done, g_stateDb);
    return done;
}

StateWriteHealth StateHealth()
{
    std::lock_guard<SyncMutex> hold(g_stateLock);
    return g_health;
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

// A reader: read-only, hardened as the writer, a bounded page cache, no
// memory map (its pages would count against the process as well).
static sqlite3 *OpenReader(const std::string &uri)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(uri.c_str(), &db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK ||
        !Harden(db) ||
        sqlite3_exec(db, ("PRAGMA query_only=1;PRAGMA mmap_size=0;PRAGMA cache_size=-" +
                          std::to_string(STATE_READER_CACHE_KIB)).c_str(),
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 1000);
    return db;
}

sqlite3 *StateReaderTake(int waitMs)
{
    std::unique_lock<SyncMutex> g(s_readLock);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    if (!s_readChanged.wait_until(g, until, [] {
            return s_readerUri.empty() || !s_idleReaders.empty() || (int)s_readersOut.size() < STATE_READERS;
        }) ||
        s_readerUri.empty())
        return nullptr;
    sqlite3 *db = nullptr;
    if (!s_idleReaders.empty()) {
        db = s_idleReaders.back();
        s_idleReaders.pop_back();
    } else {
        db = OpenReader(s_readerUri);
        if (!db)
            return nullptr;
    }
    s_readersOut.push_back({db, s_readerGeneration});
    return db;
}

void StateReaderGive(sqlite3 *db)
{
    if (!db)
        return;
    std::lock_guard<SyncMutex> g(s_readLock);
    uint64_t generation = 0;
    for (auto it = s_readersOut.begin(); it != s_readersOut.end(); ++it)
        if (it->first == db) {
            generation = it->second;
            s_readersOut.erase(it);
            break;
        }
    if (generation == s_readerGeneration && !s_readerUri.empty())
        s_idleReaders.push_back(db);
    else
        sqlite3_close_v2(db);
    s_readChanged.notify_all();
}

bool StateAnswerReserve(size_t bytes, int waitMs)
{
    std::unique_lock<SyncMutex> g(s_readLock);
    if (!s_readChanged.wait_for(g, std::chrono::milliseconds(waitMs),
                                [bytes] { return s_answerHeld + bytes <= STATE_ANSWER_BUDGET; }))
        return false;
    s_answerHeld += bytes;
    return true;
}

void StateAnswerRelease(size_t bytes)
{
    std::lock_guard<SyncMutex> g(s_readLock);
    s_answerHeld -= std::min(bytes, s_answerHeld);
    s_readChanged.notify_all();
}
