// The watched list in the state database: rows come back as stored, a
// change is stored whole or not at all, and a database that cannot be
// written refuses changes while the list in memory stays as it was.
#include <gtest/gtest.h>
#include "test_bytes.h"
#include <arpa/inet.h>
#include <dirent.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "engine/config.h"
#include "monitor/monitor.h"
#include "state/state_db.h"
#include "state/watched_store.h"

// The server's own schema (state/schema.cpp), to make a file of an older version.
extern const StateMigration STATE_SCHEMA[];

namespace {

AgentRecord Agent(uint8_t last, const char *name, uint8_t macLast = 0)
{
    AgentRecord a;
    memset(&a, 0, sizeof a);
    const uint8_t ip[4] = {10, 77, 9, last};
    memcpy(a.agentIpAddr, ip, 4);
    if (macLast) {
        const uint8_t mac[6] = {0x02, 0, 0, 0, 0, macLast};
        memcpy(a.macAddr, mac, 6);
    }
    snprintf(a.systemName, sizeof a.systemName, "%s", name);
    snprintf(a.oldPassword, sizeof a.oldPassword, "secret-%u", last);
    snprintf(a.newPasseord, sizeof a.newPasseord, "newer-%u", last);
    snprintf(a.wifiKey, sizeof a.wifiKey, "wifi-key-%u", last);
    snprintf(a.wifiKey5G, sizeof a.wifiKey5G, "wifi5-key-%u", last);
    snprintf(a.radiusSecret, sizeof a.radiusSecret, "radius-secret-%u", last);
    snprintf(a.radiusSecret5G, sizeof a.radiusSecret5G, "radius5-secret-%u", last);
    snprintf(a.lldpAuthenkey, sizeof a.lldpAuthenkey, "lldp-key-%u", last);
    return a;
}

// As the database keeps it: passwords and keys blanked.
AgentRecord Kept(AgentRecord a)
{
    memset(a.oldPassword, 0, sizeof a.oldPassword);
    memset(a.newPasseord, 0, sizeof a.newPasseord);
    memset(a.wifiKey, 0, sizeof a.wifiKey);
    memset(a.wifiKey5G, 0, sizeof a.wifiKey5G);
    memset(a.radiusSecret, 0, sizeof a.radiusSecret);
    memset(a.radiusSecret5G, 0, sizeof a.radiusSecret5G);
    memset(a.lldpAuthenkey, 0, sizeof a.lldpAuthenkey);
    return a;
}

// The file and its log as bytes: what a backup of the folder would hold.
std::string FolderBytes(const std::string &dir)
{
    std::string all;
    for (const char *name : {"/vanta.db", "/vanta.db-wal"}) {
        FILE *f = fopen((dir + name).c_str(), "rb");
        if (!f)
            continue;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            all.append(buf, n);
        fclose(f);
    }
    return all;
}

std::string IpText(const AgentRecord &a)
{
    char t[16];
    snprintf(t, sizeof t, "%u.%u.%u.%u", a.agentIpAddr[0], a.agentIpAddr[1], a.agentIpAddr[2], a.agentIpAddr[3]);
    return t;
}

class WatchedStore : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/watchedXXXXXX";
        dir = mkdtemp(tmpl);
        StateSetMigrations(nullptr, 0);
        std::string why;
        ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED) << why;
    }
    void TearDown() override
    {
        StateClose();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }
    void Reopen()
    {
        StateClose();
        std::string why;
        ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED) << why;
    }
    std::vector<WatchedRow> Load()
    {
        std::vector<WatchedRow> rows;
        EXPECT_TRUE(WatchedStoreLoad(&rows));
        return rows;
    }
    // The address column, which a person reading the file goes by.
    std::vector<std::string> IpColumn()
    {
        std::vector<std::string> out;
        StateRead([&](sqlite3 *db) {
            sqlite3_stmt *st;
            sqlite3_prepare_v2(db, "SELECT ip FROM watched ORDER BY id", -1, &st, nullptr);
            while (sqlite3_step(st) == SQLITE_ROW)
                out.push_back((const char *)sqlite3_column_text(st, 0));
            sqlite3_finalize(st);
        });
        return out;
    }
};

void ExpectRows(const std::vector<WatchedRow> &got, const std::vector<WatchedRow> &want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].id, want[i].id);
        AgentRecord kept = Kept(want[i].agent);
        EXPECT_EQ(0, memcmp(&got[i].agent, &kept, sizeof kept)) << got[i].agent.systemName;
    }
}

TEST_F(WatchedStore, RowsComeBackInListOrderAsStoredWithoutPasswords)
{
    // Stored out of order: the list's order is the rows' numbers.
    WatchedRow a{3, Agent(3, "third", 3)}, b{1, Agent(1, "first")}, c{7, Agent(7, "seventh", 7)};
    for (const WatchedRow &r : {a, b, c})
        ASSERT_TRUE(WatchedStoreAdd(r));
    ASSERT_TRUE(WatchedStoreRemove(3));
    ASSERT_TRUE(WatchedStoreRemove(3));   // gone already: nothing to do, not a failure
    Reopen();
    ExpectRows(Load(), {b, c});
    EXPECT_EQ(IpColumn(), (std::vector<std::string>{"10.77.9.1", "10.77.9.7"}));
}

// A file of an older server kept the keys a switch reports: the next open
// blanks them, in the rows and in the bytes of the file and its log.
TEST_F(WatchedStore, AnOlderFilesSecretsAreGoneAfterTheNextOpen)
{
    StateClose();
    (void)system(("rm -rf '" + dir + "'/*").c_str());
    StateSetMigrations(STATE_SCHEMA, 4);    // versions 1, 2, 10, 11: before the keys were blanked
    std::string why;
    ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED) << why;
    AgentRecord old = Agent(4, "old", 4);
    ASSERT_TRUE(StateWrite([&](sqlite3 *db) {
        sqlite3_stmt *st = nullptr;
        bool ok = sqlite3_prepare_v2(db, "INSERT INTO watched (id, ip, record) VALUES (1, '10.77.9.4', ?1)", -1, &st,
                                     nullptr) == SQLITE_OK &&
                  sqlite3_bind_blob(st, 1, &old, sizeof old, SQLITE_STATIC) == SQLITE_OK &&
                  sqlite3_step(st) == SQLITE_DONE;
        sqlite3_finalize(st);
        return ok;
    }));
    StateClose();
    ASSERT_NE(FolderBytes(dir).find("radius-secret-4"), std::string::npos);
    StateSetMigrations(nullptr, 0);
    Reopen();
    ExpectRows(Load(), {{1, old}});
    StateClose();
    std::string bytes = FolderBytes(dir);
    for (const char *secret : {"wifi-key-4", "wifi5-key-4", "radius-secret-4", "radius5-secret-4", "lldp-key-4"})
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    EXPECT_NE(bytes.find("old"), std::string::npos);
    Reopen();
}

TEST_F(WatchedStore, AnAddressChangeRewritesTheRowInPlace)
{
    WatchedRow a{1, Agent(1, "a", 1)}, b{2, Agent(2, "b", 2)};
    ASSERT_TRUE(WatchedStoreAdd(a));
    ASSERT_TRUE(WatchedStoreAdd(b));
    // The first switch took another address; a row removed meanwhile
    // (number 9) is not brought back by a late update.
    WatchedRow moved = a;
    moved.agent.agentIpAddr[3] = 201;
    ASSERT_TRUE(WatchedStoreUpdate({moved, {9, Agent(9, "removed")}}));
    Reopen();
    ExpectRows(Load(), {moved, b});
    EXPECT_EQ(IpColumn(), (std::vector<std::string>{"10.77.9.201", "10.77.9.2"}));
}

TEST_F(WatchedStore, AReplacementIsStoredWholeOrNotAtAll)
{
    WatchedRow a{1, Agent(1, "a")}, b{2, Agent(2, "b")};
    ASSERT_TRUE(WatchedStoreReplace({a, b}));
    // The third row collides with the first: the two before it, and the
    // removal of the old rows, must not stay.
    EXPECT_FALSE(WatchedStoreReplace({{10, Agent(10, "x")}, {11, Agent(11, "y")}, {10, Agent(12, "z")}}));
    ExpectRows(Load(), {a, b});
    WatchedRow x{10, Agent(10, "x")};
    ASSERT_TRUE(WatchedStoreReplace({x}));
    Reopen();
    ExpectRows(Load(), {x});
}

// ---- a database that cannot be written

// The tests below make the state folder full or its file read-only, as a
// disk would: root only (a file's mode does not stop root), in a mount
// namespace of the test's own, so that nothing outside it sees the mounts.
bool OwnMountNamespace()
{
    static int ok = -1;
    if (ok < 0)
        ok = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return ok == 1;
}

const uint32_t kCookie = 0xC0FFEE01u;

// A monitor answer of the switch with this MAC, sent from address ip.
int AnswerFrom(uint8_t macLast, const uint8_t ip[4])
{
    Bytes d = Cat({{0x00, 0x02, 0x00, 0x00, 0x02, 0, 0, 0, 0, macLast, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00},
                   {0xC0, 0xFF, 0xEE, 0x01}, Bytes(6, 0), {0x00, 0x07}, Bytes(12, 0)});
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    memcpy(&sa.sin_addr.s_addr, ip, 4);
    ReceivedPacket *p = NewReceivedPacket(d.data(), (uint32_t)d.size(), &sa, false);
    p->recvTick = 5;   // within one interval of the entry's first poll (none yet: tick 0)
    int r = MonitorAnswer(p);
    free(p);
    return r;
}

std::vector<std::string> Watched()
{
    std::vector<std::string> out;
    MonitorSnapshot s;
    for (int i = 0; ReadMonitorEntry(i, &s); i++)
        out.push_back(IpText(s.agent));
    return out;
}

std::vector<std::string> Addresses(const std::vector<WatchedRow> &rows)
{
    std::vector<std::string> out;
    for (const WatchedRow &r : rows)
        out.push_back(IpText(r.agent));
    return out;
}

class UnwritableState : public WatchedStore {
protected:
    std::vector<std::string> mounts;
    void SetUp() override
    {
        if (!OwnMountNamespace())
            GTEST_SKIP() << "needs root and a mount namespace";
        char tmpl[] = "/tmp/watchedXXXXXX";
        dir = mkdtemp(tmpl);
        StateSetMigrations(nullptr, 0);
        SetEngineMagicCookie(kCookie);
        SetPollingIntervalMs(15000);
        ClearMonitorList();
    }
    void TearDown() override
    {
        ClearMonitorList();
        StateClose();
        StateSetMigrations(nullptr, 0);
        for (auto m = mounts.rbegin(); m != mounts.rend(); ++m)
            umount(m->c_str());
        mounts.clear();
        WatchedStore::TearDown();
    }
    void Mounted(const std::string &path, bool ok)
    {
        ASSERT_TRUE(ok) << path << ": " << strerror(errno);
        mounts.push_back(path);
    }
    void Open(StateOpenResult want)
    {
        std::string why;
        ASSERT_EQ(StateOpen(dir, &why), want) << why;
    }
};

TEST_F(UnwritableState, AFullDiskRefusesEachChangeLeavesMemoryAsItWasAndTakesChangesOnceThereIsRoom)
{
    Mounted(dir, mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") == 0);
    Open(STATE_OPENED);
    ASSERT_EQ(1, AddMonitorEntry(Agent(1, "a", 1)));
    ASSERT_EQ(1, AddMonitorEntry(Agent(2, "b", 2)));
    // The rest of the disk taken by something else.
    std::string filler = dir + "/filler";
    FILE *f = fopen(filler.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block(4096, 'f');
    while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
    }
    fclose(f);

    // Each change is refused with its own answer, and memory is as it was.
    AgentRecord out = Agent(99, "untouched");
    const uint8_t first[4] = {10, 77, 9, 1};
    EXPECT_EQ(MONITOR_NOT_STORED, AddMonitorEntry(Agent(3, "c")));
    EXPECT_EQ(MONITOR_NOT_STORED, TakeMonitorEntry(first, &out));
    EXPECT_STREQ(out.systemName, "untouched");
    EXPECT_EQ(MONITOR_NOT_STORED, ReplaceMonitorList({Agent(4, "d"), Agent(5, "e")}));
    EXPECT_EQ(Watched(), (std::vector<std::string>{"10.77.9.1", "10.77.9.2"}));

    // A switch that takes another address meanwhile is followed in memory
    // (not a client's change, which could be refused) and stored later.
    const uint8_t moved[4] = {10, 77, 9, 202};
    ASSERT_EQ(1, AnswerFrom(2, moved));
    EXPECT_EQ(Watched(), (std::vector<std::string>{"10.77.9.1", "10.77.9.202"}));

    // Room again: the same connection takes changes, no restart needed, and
    // the move that could not be stored is stored with the next turn.
    ASSERT_EQ(0, unlink(filler.c_str()));
    EXPECT_EQ(1, AddMonitorEntry(Agent(3, "c")));
    StoreChangedEntries();
    Reopen();
    EXPECT_EQ(Addresses(Load()), (std::vector<std::string>{"10.77.9.1", "10.77.9.202", "10.77.9.3"}));
}

TEST_F(UnwritableState, AReadOnlyFileIsReadNotMovedAsideEvenWhenOlderAndChangesAreRefused)
{
    // Written by an older server (the watched list only), then made
    // read-only in a folder that can still be written: restored by hand as
    // another user, or a read-only mount of the file alone.
    StateSetMigrations(STATE_SCHEMA, 2);
    Open(STATE_OPENED);
    WatchedRow a{1, Agent(1, "a", 1)}, b{2, Agent(2, "b", 2)};
    ASSERT_TRUE(WatchedStoreAdd(a));
    ASSERT_TRUE(WatchedStoreAdd(b));
    StateClose();
    std::string path = dir + "/vanta.db";
    Mounted(path, mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                      mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0);

    StateSetMigrations(nullptr, 0);
    Open(STATE_READ_ONLY);
    ExpectRows(Load(), {a, b});
    EXPECT_EQ(MONITOR_NOT_STORED, AddMonitorEntry(Agent(3, "c")));
    EXPECT_EQ(Watched(), std::vector<std::string>{});
    // Still in its place, nothing moved aside.
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    for (const std::string &n : names)
        EXPECT_EQ(n.find(".damaged-"), std::string::npos) << n;
    EXPECT_NE(std::find(names.begin(), names.end(), "vanta.db"), names.end());
}

} // namespace
