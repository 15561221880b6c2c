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

} // namespace
