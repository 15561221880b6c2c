// The state database: migrations run once and forward, a damaged file is
// moved aside and replaced, a failed change leaves the stored state as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "state/state_db.h"
#include "test_files.h"

namespace {

const StateMigration V1[] = {
    {1, "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"},
};
const StateMigration V2[] = {
    {1, "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"},
    {2, "ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'x'"},
};

class StateDb : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/statedbXXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override
    {
        StateClose();
        StateSetMigrations(nullptr, 0);
        std::string cmd = "chmod -R u+w '" + dir + "'; rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }
    int Count()
    {
        int n = -1;
        StateRead([&](sqlite3 *db) {
            sqlite3_stmt *st;
            sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr);
            if (sqlite3_step(st) == SQLITE_ROW)
                n = sqlite3_column_int(st, 0);
            sqlite3_finalize(st);
        });
        return n;
    }
    static bool Insert(sqlite3 *db, int k)
    {
        std::string sql = "INSERT INTO t(k, v) VALUES(" + std::to_string(k) + ", 'a')";
        return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    std::vector<std::string> Names()
    {
        std::vector<std::string> out;
        DIR *d = opendir(dir.c_str());
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        closedir(d);
        return out;
    }
};

TEST_F(StateDb, NoFolderKeepsNothing)
{
    std::string why;
    EXPECT_EQ(StateOpen("", &why), STATE_OFF);
    EXPECT_FALSE(StateIsOpen());
    EXPECT_FALSE(StateWrite([](sqlite3 *) { return true; }));
}

TEST_F(StateDb, MigratesForwardOnceAndKeepsRows)
{
    std::string why;
    StateSetMigrations(V1, 1);
    ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED) << why;
    ASSERT_TRUE(StateWrite([](sqlite3 *db) { return Insert(db, 1) && Insert(db, 2); }));
    StateClose();
    StateSetMigrations(V2, 2);
    ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED) << why;
    EXPECT_EQ(Count(), 2);
    std::string w;
    StateRead([&](sqlite3 *db) {
        sqlite3_stmt *st;
        sqlite3_prepare_v2(db, "SELECT w FROM t WHERE k=1", -1, &st, nullptr);
        if (sqlite3_step(st) == SQLITE_ROW)
            w = (const char *)sqlite3_column_text(st, 0);
        sqlite3_finalize(st);
    });
    EXPECT_EQ(w, "x");
    StateClose();
    // Opening again runs no step twice (a second ALTER would fail the open).
    ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED) << why;
}

TEST_F(StateDb, FailedChangeIsRolledBackWhole)
{
    std::string why;
    StateSetMigrations(V1, 1);
    ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED);
    ASSERT_TRUE(StateWrite([](sqlite3 *db) { return Insert(db, 1); }));
    // The second insert collides: the first of the same change must not stay.
    EXPECT_FALSE(StateWrite([](sqlite3 *db) { return Insert(db, 5) && Insert(db, 1); }));
    EXPECT_EQ(Count(), 1);
}

TEST_F(StateDb, DamagedFileIsMovedAsideAndReplaced)
{
    // Text where the header should be; the header followed by garbage pages.
    const std::string cases[] = {std::string("not a database at all, just text that is long enough"),
                                 std::string("SQLite format 3\0garbage after the header", 40)};
    for (const std::string &bytes : cases) {
        SCOPED_TRACE(bytes);
        for (const std::string &n : Names())
            unlink((dir + "/" + n).c_str());
        WriteAll(dir + "/vanta.db", bytes + std::string(4096, 'z'));
        std::string why;
        StateSetMigrations(V1, 1);
        ASSERT_EQ(StateOpen(dir, &why), STATE_STARTED_EMPTY);
        EXPECT_NE(why.find("moved to"), std::string::npos) << why;
        EXPECT_EQ(Count(), 0);
        bool aside = false;
        for (const std::string &n : Names())
            aside |= n.rfind("vanta.db.damaged-", 0) == 0;
        EXPECT_TRUE(aside);
        StateClose();
    }
}

// A folder the server cannot use at all is not a reason to refuse every
// change: it keeps nothing, as with no folder, and says why in the form the
// banner shows. (As root no permission bit stops a mkdir: the cases are the
// ones that stop root too.)
TEST_F(StateDb, UnusableFolderKeepsNothingAndSaysWhy)
{
    WriteAll(dir + "/plain", "a file, not a folder");
    struct Case {
        std::string folder;
        std::string why;
    } cases[] = {
        {dir + "/plain", dir + "/plain/: Not a directory"},
        {dir + "/plain/state", dir + "/plain/state/: Not a directory"},
        {dir + "/missing/state", dir + "/missing/state/: No such file or directory"},
    };
    StateSetMigrations(V1, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        std::string why;
        EXPECT_EQ(StateOpen(c.folder, &why), STATE_FAILED);
        EXPECT_EQ(why, c.why);
        EXPECT_FALSE(StateIsOpen());
        EXPECT_FALSE(StateWanted());
    }
    // A usable folder afterwards is wanted again.
    std::string why;
    ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED) << why;
    EXPECT_TRUE(StateWanted());
}

// A change the disk cannot hold is refused with the disk's own reason, not
// the complaint of the rollback that follows it.
TEST_F(StateDb, FullDatabaseRefusesWithItsOwnReason)
{
    std::string why;
    StateSetMigrations(V1, 1);
    ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED) << why;
    ASSERT_TRUE(StateWrite([](sqlite3 *db) { return Insert(db, 1); }));
    ASSERT_TRUE(StateRead([](sqlite3 *db) {
        sqlite3_exec(db, "PRAGMA max_page_count = 8", nullptr, nullptr, nullptr);
    }));
    EXPECT_FALSE(StateWrite([](sqlite3 *db) {
        for (int k = 2; k < 400; k++) {
            std::string sql = "INSERT INTO t(k, v) VALUES(" + std::to_string(k) + ", printf('%.2000c', 'x'))";
            if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
                return false;
        }
        return true;
    }));
    EXPECT_NE(StateLastError().find("full"), std::string::npos) << StateLastError();
    EXPECT_EQ(Count(), 1);
    // The connection is usable again: a small change goes through.
    EXPECT_TRUE(StateWrite([](sqlite3 *db) { return Insert(db, 2); }));
}

// Anything in the file's schema that the server's steps do not make is
// refused like damage, before it can run: a trigger would run inside the
// server's own writes.
TEST_F(StateDb, APlantedSchemaObjectIsRefusedLikeDamage)
{
    const struct {
        const char *sql;
        const char *named;
    } cases[] = {
        {"CREATE TRIGGER wipe AFTER INSERT ON t BEGIN DELETE FROM t; END", "trigger wipe"},
        {"CREATE VIEW peek AS SELECT * FROM t", "view peek"},
        {"CREATE TABLE extra (x)", "table extra"},
        {"CREATE INDEX t_v ON t (v)", "index t_v"},
    };
    StateSetMigrations(V1, 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        for (const std::string &n : Names())
            unlink((dir + "/" + n).c_str());
        std::string why;
        ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED) << why;
        StateClose();
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((dir + "/vanta.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        ASSERT_EQ(StateOpen(dir, &why), STATE_STARTED_EMPTY) << why;
        EXPECT_NE(why.find(std::string("it holds ") + c.named + ", which the server did not make"), std::string::npos)
            << why;
        // The new file is the server's own: a change goes through and stays.
        ASSERT_TRUE(StateWrite([](sqlite3 *db) { return Insert(db, 1); }));
        EXPECT_EQ(Count(), 1);
        StateClose();
    }
}

// Steps are recorded by number: one listed later below a step already run
// still runs, and a file from before the records runs none twice.
TEST_F(StateDb, StepsRunByTheirNumberNotByTheHighestRun)
{
    const StateMigration gap[] = {
        {1, "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"},
        {3, "CREATE TABLE c (x)"},
    };
    const StateMigration filled[] = {
        {1, "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"},
        {2, "CREATE TABLE b (x)"},
        {3, "CREATE TABLE c (x)"},
    };
    std::string why;
    StateSetMigrations(gap, 2);
    ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED) << why;
    StateClose();
    StateSetMigrations(filled, 3);
    ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED) << why;
    bool hasB = false;
    StateRead([&](sqlite3 *db) {
        hasB = sqlite3_exec(db, "SELECT count(*) FROM b", nullptr, nullptr, nullptr) == SQLITE_OK;
    });
    EXPECT_TRUE(hasB);
    StateClose();

    // A file of the old rule: V2's steps run, user_version 2, no records.
    for (const std::string &n : Names())
        unlink((dir + "/" + n).c_str());
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/vanta.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL;CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT);"
                               "ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'x';PRAGMA user_version=2",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    StateSetMigrations(V2, 2);
    ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED) << why;   // a second ALTER would fail it
}

// A link where the file should be is refused: the database, its log and its
// shared memory would be made wherever it points.
TEST_F(StateDb, ALinkIsRefusedAndNothingIsMadeWhereItPoints)
{
    StateSetMigrations(V1, 1);
    for (const char *suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        for (const std::string &n : Names())
            unlink((dir + "/" + n).c_str());
        std::string target = dir + "/elsewhere.db", link = dir + "/vanta.db" + suffix;
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        std::string why;
        EXPECT_EQ(StateOpen(dir, &why), STATE_FAILED);
        EXPECT_NE(why.find("vanta.db" + std::string(suffix) + " is a symbolic link: refused"), std::string::npos)
            << why;
        struct stat st;
        EXPECT_NE(stat(target.c_str(), &st), 0);
        EXPECT_NE(stat((target + "-wal").c_str(), &st), 0);
        EXPECT_FALSE(StateIsOpen());
    }
}

// Readable by the service's user alone unless a group is chosen; an
// existing file of wider mode is narrowed.
TEST_F(StateDb, TheFileIsTheServicesUsersAlone)
{
    WriteAll(dir + "/vanta.db", "");
    chmod((dir + "/vanta.db").c_str(), 0666);
    std::string why;
    StateSetMigrations(V1, 1);
    ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED) << why;
    ASSERT_TRUE(StateWrite([](sqlite3 *db) { return Insert(db, 1); }));
    for (const char *suffix : {"", "-wal", "-shm"}) {
        struct stat st;
        ASSERT_EQ(stat((dir + "/vanta.db" + suffix).c_str(), &st), 0) << suffix;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
    StateClose();
    ASSERT_TRUE(StateSetFileGroup("root"));
    ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED) << why;
    struct stat st;
    ASSERT_EQ(stat((dir + "/vanta.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_FALSE(StateSetFileGroup("no-such-group-here"));
    EXPECT_TRUE(StateSetFileGroup(""));
}

// A failing disk is said once per cause and counted; the next write that
// succeeds ends it.
TEST_F(StateDb, FailingWritesAreSeenUntilOneSucceeds)
{
    std::string why;
    StateSetMigrations(V1, 1);
    ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED) << why;
    EXPECT_FALSE(StateHealth().failing);
    ASSERT_TRUE(StateRead([](sqlite3 *db) {
        sqlite3_exec(db, "PRAGMA max_page_count = 8", nullptr, nullptr, nullptr);
    }));
    auto big = [](sqlite3 *db) {
        for (int k = 10; k < 400; k++) {
            std::string sql = "INSERT INTO t(k, v) VALUES(" + std::to_string(k) + ", printf('%.2000c', 'x'))";
            if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
                return false;
        }
        return true;
    };
    EXPECT_FALSE(StateWrite(big));
    EXPECT_FALSE(StateWrite(big));
    StateWriteHealth h = StateHealth();
    EXPECT_TRUE(h.failing);
    EXPECT_EQ(h.failedWrites, 2u);
    EXPECT_NE(h.cause.find("full"), std::string::npos) << h.cause;
    EXPECT_TRUE(StateWrite([](sqlite3 *db) { return Insert(db, 1); }));
    h = StateHealth();
    EXPECT_FALSE(h.failing);
    EXPECT_EQ(h.failedWrites, 2u);
}

// The history's readers: their own connections, which see what was
// committed, at most STATE_READERS at once, none after the close.
TEST_F(StateDb, ReadersAreBoundedAndReadBesideTheWriter)
{
    std::string why;
    StateSetMigrations(V1, 1);
    ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED) << why;
    ASSERT_TRUE(StateWrite([](sqlite3 *db) { return Insert(db, 1); }));
    std::vector<sqlite3 *> taken;
    for (int i = 0; i < STATE_READERS; i++) {
        taken.push_back(StateReaderTake(0));
        ASSERT_NE(taken.back(), nullptr);
    }
    EXPECT_EQ(StateReaderTake(50), nullptr);
    // A reader cannot write.
    EXPECT_NE(sqlite3_exec(taken[0], "INSERT INTO t(k, v) VALUES (9, 'b')", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(taken[0], "SELECT count(*) FROM t", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    for (sqlite3 *db : taken)
        StateReaderGive(db);
    sqlite3 *again = StateReaderTake(0);
    EXPECT_NE(again, nullptr);
    StateClose();
    StateReaderGive(again);      // closed with the state, not kept
    EXPECT_EQ(StateReaderTake(0), nullptr);
    // The answers' budget: room is taken and given back.
    EXPECT_TRUE(StateAnswerReserve(STATE_ANSWER_BUDGET, 0));
    EXPECT_FALSE(StateAnswerReserve(1, 20));
    StateAnswerRelease(STATE_ANSWER_BUDGET);
    EXPECT_TRUE(StateAnswerReserve(1, 0));
    StateAnswerRelease(1);
}

} // namespace
