// The history: time arguments, what the audit trail reads from a request,
// and rows stored by the writer thread and read back filtered, with secrets
// never stored.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <algorithm>
#include <ctime>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include "engine/agent_record.h"
#include "host/access/serve_gate.h"
#include "state/history.h"
#include "state/state_db.h"

// This is the migration list; the migration test walks it to find where version 11 begins.
extern const StateMigration STATE_SCHEMA[];

namespace {

TEST(History, TimeArguments)
{
    // Offsets are subtracted to reach UTC: 08:00 at +01:00 and 06:30 at -00:30 both give 07:00Z,
    // the same millisecond. A bare date is midnight UTC, 1797145200000 - 7*3600000 =
    // 1797120000000. Seconds values are multiplied by 1000, so 1797145200.25 gives ...250. The
    // rejected forms are negative numbers, numbers too large, month 13, hour 25, trailing text, a
    // one-digit month and an offset without two-digit hours and minutes.
    const struct { const char *text; bool ok; long long ms; } cases[] = {
        {"2026-12-13T07:00:00Z", true, 1797145200000LL},
        {"2026-12-13T07:00:00", true, 1797145200000LL},            // no zone: UTC
        {"2026-12-13T08:00:00+01:00", true, 1797145200000LL},
        {"2026-12-13T06:30:00-00:30", true, 1797145200000LL},
        {"2026-12-13T07:00:00.250Z", true, 1797145200250LL},
        {"2026-12-13T07:00Z", true, 1797145200000LL},
        {"2026-12-13", true, 1797120000000LL},
        {"1797145200", true, 1797145200000LL},
        {"1797145200.25", true, 1797145200250LL},
        {"0", true, 0},
        {"", false, 0}, {"yesterday", false, 0}, {"-5", false, 0}, {"1e400", false, 0},
        {"2026-13-01", false, 0}, {"2026-12-13T25:00", false, 0}, {"2026-12-13T07:00:00Zjunk", false, 0},
        {"2026-1-13", false, 0}, {"2026-12-13T07:00:00+1", false, 0},
    };
    for (const auto &c : cases) {
        // -1 marks an untouched value; ms is compared only for the rows that must parse.
        long long ms = -1;
        EXPECT_EQ(HistoryParseTime(c.text, &ms), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ms, c.ms) << c.text;
        }
    }
}

std::string Post(const std::string &body)
{
    // Content-Length is the body's byte count, so the request parses as one complete POST.
    return "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(History, AuditNamesTheSwitchesOfTheDecodedRequest)
{
    const std::string env = "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                            "xmlns:ns=\"urn:Ferno\"><SOAP-ENV:Body>";
    const std::string end = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    // The expected names are lowercase, colon-separated and comma-joined. A dash-separated MAC
    // such as 02-00-00-00-0A-0b comes out as 02:00:00:00:0a:0b, and a MAC given twice is listed
    // once. A request with no envelope names nothing.
    const struct { std::string op, request, names; } cases[] = {
        {"AddMonitorAgent", Post(env + "<ns:AddMonitorAgent><strIpAddress>10.0.0.7</strIpAddress><strMacAddr>"
                                       "02-00-00-00-0A-0b</strMacAddr></ns:AddMonitorAgent>" + end),
         "02:00:00:00:0a:0b,10.0.0.7"},
        // Two switches, one named twice.
        {"AddUpgradeAgent", Post(env + "<ns:AddUpgradeAgent><vecSwitchInfo><macAddr>00:11:22:33:44:55</macAddr>"
                                       "</vecSwitchInfo><vecSwitchInfo><macAddr>00-11-22-33-44-66</macAddr>"
                                       "</vecSwitchInfo><vecSwitchInfo><macAddr>00:11:22:33:44:55</macAddr>"
                                       "</vecSwitchInfo></ns:AddUpgradeAgent>" + end),
         "00:11:22:33:44:55,00:11:22:33:44:66"},
        // What a comment or another element says is not what the request names.
        {"DelMonitorAgent", Post(env + "<!-- 02:00:00:00:00:99 <strIpAddress>10.9.9.9</strIpAddress> -->"
                                       "<ns:DelMonitorAgent><x>02:00:00:00:00:98</x><strIpAddress>10.0.0.8"
                                       "</strIpAddress></ns:DelMonitorAgent>" + end),
         "10.0.0.8"},
        {"SetRefreshTime", Post(env + "<ns:SetRefreshTime><monitorPollingInterval>5</monitorPollingInterval>"
                                      "<!-- 02:00:00:00:00:99 --></ns:SetRefreshTime>" + end),
         ""},
        {"AddMonitorAgent", Post("no body element"), ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DecodedSwitches(c.op, c.request, 100), c.names) << c.request;
}

// Each test gets a fresh state directory with the history writer running. In HistoryStart the
// first two numbers are the day limit and the row cap, as the retention test shows with {2, 5,
// 1000}.
class HistoryStore : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/historyXXXXXX";
        dir = mkdtemp(tmpl);
        std::string why;
        ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED) << why;
        HistoryStart({90, 1000, 1000});
    }
    void TearDown() override
    {
        // The writer is stopped before the state is closed, which is the reverse of the order used
        // in SetUp.
        HistoryStop();
        StateClose();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }
    nlohmann::json Query(const char *table, HistoryQuery q = HistoryQuery())
    {
        std::string json;
        // A failed query fails the test and then parses whatever text is in json.
        EXPECT_TRUE(HistoryQueryJson(table, q, &json));
        return nlohmann::json::parse(json);
    }
};

TEST_F(HistoryStore, RowsComeBackNewestFirstAndFiltered)
{
    const uint8_t a[6] = {2, 0, 0, 0, 0, 1}, b[6] = {2, 0, 0, 0, 0, 2};
    // The MAC is passed as raw bytes and stored as text, so the filter below names it as
    // 02:00:00:00:00:01.
    HistoryRecordTrap(a, "10.0.0.1", false, "", "first");
    HistoryRecordTrap(b, "10.0.0.2", true, "Dock", "second \xff");   // not UTF-8: replaced
    HistoryRecordTrap(a, "10.0.0.1", false, "", "third");
    // Recording hands rows to the writer thread; without the flush, the query could run before
    // they are stored.
    HistoryFlush();
    auto all = Query("traps");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["text"], "third");
    // The invalid byte \xff is stored as U+FFFD, whose UTF-8 form is \xef\xbf\xbd.
    EXPECT_EQ(all[1]["text"], "second \xef\xbf\xbd");
    EXPECT_EQ(all[1]["form"], "extended");
    EXPECT_EQ(all[2]["text"], "first");
    HistoryQuery q;
    q.mac = "02:00:00:00:00:01";
    auto one = Query("traps", q);
    // Only the first and third traps came from a, and the newest comes first.
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0]["text"], "third");
    q.limit = 1;
    EXPECT_EQ(Query("traps", q).size(), 1u);
    HistoryQuery future;
    // A since time in the future leaves no row.
    future.sinceMs = 4102444800000LL;   // 2100
    EXPECT_TRUE(Query("traps", future).empty());
    EXPECT_EQ(HistoryStored(), 3u);
    // All three records were stored and none was dropped.
    EXPECT_EQ(HistoryDropped(), 0u);
}

TEST_F(HistoryStore, OutageLengthAndSettingsChangesWithoutSecrets)
{
    AgentRecord before, after;
    // The record is zeroed so that every field not set below compares equal between before and
    // after.
    memset(&before, 0, sizeof before);
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 9}, ip[4] = {10, 0, 0, 9};
    memcpy(before.macAddr, mac, 6);
    memcpy(before.agentIpAddr, ip, 4);
    strcpy(before.systemName, "old");
    strcpy(before.wifiKey, "secret-1");
    strcpy(before.oldPassword, "pw-1");
    strcpy(before.systemTime, "12:00");
    after = before;
    strcpy(after.systemName, "new");
    strcpy(after.wifiKey, "secret-2");
    strcpy(after.oldPassword, "pw-2");
    // wifiKey, oldPassword and systemTime all change, yet none of their values may be stored; only
    // systemName and vlanID appear as changed fields.
    strcpy(after.systemTime, "12:01");
    after.vlanID = 7;
    HistoryDescriptionChanges(before, after, "monitor");
    // As the monitor measured them: declared 46.7 s after the last answer,
    // answering again 77.077 s after it.
    HistoryRecordReachability(mac, ip, "sw", false, -1, 46700);
    HistoryRecordReachability(mac, ip, "sw", true, 77077, 46700);
    HistoryFlush();
    auto changes = Query("changes");
    std::string all = changes.dump();
    EXPECT_EQ(all.find("secret"), std::string::npos);
    EXPECT_EQ(all.find("pw-"), std::string::npos);
    EXPECT_EQ(all.find("12:0"), std::string::npos);
    ASSERT_EQ(changes.size(), 2u);
    // A set is used because the test does not fix which of the two changes comes first.
    std::set<std::string> fields = {changes[0]["field"], changes[1]["field"]};
    EXPECT_EQ(fields, (std::set<std::string>{"systemName", "vlanID"}));
    auto events = Query("events");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["kind"], "reachable");
    EXPECT_EQ(events[0]["outage_ms"], 77077);
    EXPECT_EQ(events[0]["detection_ms"], 46700);
    EXPECT_EQ(events[1]["kind"], "unreachable");
    EXPECT_TRUE(events[1]["outage_ms"].is_null());
    EXPECT_EQ(events[1]["detection_ms"], 46700);
}

TEST_F(HistoryStore, UpgradeUnderWayAtTheEndIsMarkedCutShortAtTheNextStart)
{
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 5};
    HistoryUpgradeSession("127.0.0.1 admin", "/nonexistent/image.bin", "image.bin");
    // 0x0100000a is read with its low byte as the first octet, which is why the row's ip is
    // expected to be 10.0.0.1.
    HistoryUpgradeBegan(mac, 0x0100000a);
    HistoryFlush();
    auto open = Query("upgrades");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_TRUE(open[0]["end"].is_null());
    // Reading the image fails, so the size is left null rather than the call failing.
    EXPECT_TRUE(open[0]["size"].is_null());   // the file cannot be read
    EXPECT_EQ(open[0]["ip"], "10.0.0.1");
    // Stopping and starting again with the upgrade still open is what the next start must find and
    // close.
    HistoryStop();
    HistoryStart({90, 1000, 1000});
    auto cut = Query("upgrades");
    // Its end is not known: it is the time the cut was found.
    EXPECT_EQ(cut[0]["result"], "cut short: the server ended without stopping it");
    EXPECT_FALSE(cut[0]["end"].is_null());
    EXPECT_EQ(cut[0]["started_by"], "127.0.0.1 admin");
}

// Rows written straight into the file: time t, text, MAC by parity.
bool InsertTraps(int count, long long (*timeOf)(int), size_t textBytes)
{
    // Rows are written straight into the file through StateWrite, so no flush is needed before
    // querying them.
    return StateWrite([&](sqlite3 *db) {
        sqlite3_stmt *st = nullptr;
        bool ok = sqlite3_prepare_v2(db, "INSERT INTO history_traps (t, mac, ip, form, location, text) "
                                         "VALUES (?1, ?2, '10.0.0.1', 'short', '', ?3)",
                                     -1, &st, nullptr) == SQLITE_OK;
        for (int i = 0; ok && i < count; i++) {
            std::string text = "row " + std::to_string(i);
            // max keeps a text that is already long enough; with textBytes 0, each text stays "row
            // i".
            text.resize(std::max(text.size(), textBytes), 'x');
            sqlite3_reset(st);
            sqlite3_bind_int64(st, 1, timeOf(i));
            // Odd rows get ...:01 and even rows ...:02. The MAC literals outlive the step, so
            // SQLITE_STATIC is enough, while text is a local rebuilt on each pass and needs
            // SQLITE_TRANSIENT.
            sqlite3_bind_text(st, 2, i % 2 ? "02:00:00:00:00:01" : "02:00:00:00:00:02", -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 3, text.c_str(), -1, SQLITE_TRANSIENT);
            ok = sqlite3_step(st) == SQLITE_DONE;
        }
        // The statement is finalized whether or not a step failed.
        sqlite3_finalize(st);
        return ok;
    });
}

// Following the cursor gives every row once, in order, whatever the page's
// size and filters, rows of the same millisecond included; after= walks
// the other way.
TEST_F(HistoryStore, PagesFollowTheCursorOverEveryRowOnce)
{
    // Three rows to a millisecond, so that pages split ties.
    ASSERT_TRUE(InsertTraps(47, [](int i) { return 1797145200000LL + i / 3; }, 0));
    const struct {
        const char *mac;
        uint32_t limit;
        size_t rows;
    } cases[] = {{"", 10, 47}, {"", 1, 47}, {"", 47, 47}, {"", 1000, 47}, {"02:00:00:00:00:01", 4, 23}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mac) + " limit " + std::to_string(c.limit));
        for (bool forward : {false, true}) {
            std::vector<std::string> texts;
            HistoryQuery q;
            q.mac = c.mac;
            q.limit = c.limit;
            q.oldestFirst = forward;
            // The limit of 100 pages ends the loop if the cursor never reaches 0; with a limit of
            // 1, the 47 rows take 47 pages.
            for (int pages = 0; pages < 100; pages++) {
                HistoryPage page;
                ASSERT_EQ(HistoryQueryPage("traps", q, &page), HISTORY_PAGE_OK);
                auto rows = nlohmann::json::parse(page.json);
                EXPECT_LE(rows.size(), c.limit);
                for (const auto &r : rows)
                    texts.push_back(r["text"]);
                long long next = page.nextId;
                HistoryPageDone(&page);
                // A nextId of 0 means no more rows follow.
                if (!next)
                    break;
                (forward ? q.afterId : q.beforeId) = next;
            }
            ASSERT_EQ(texts.size(), c.rows);
            for (size_t i = 0; i < texts.size(); i++) {
                // The i-th filtered row is the odd row 2i+1. A newest-first walk collects the rows
                // reversed, so its index is mirrored.
                size_t n = *c.mac ? 2 * i + 1 : i;
                EXPECT_EQ(texts[forward ? i : texts.size() - 1 - i], "row " + std::to_string(n));
            }
        }
    }
}

// A page stops at HISTORY_PAGE_BYTES however many rows were asked for, and
// names the next; a cursor whose row was pruned ends the walk back.
TEST_F(HistoryStore, APageIsBoundedInBytes)
{
    // Each text is padded to 200000 bytes, so the byte bound ends a page long before the row
    // limit.
    ASSERT_TRUE(InsertTraps(25, [](int i) { return 1797145200000LL + i; }, 200000));
    HistoryQuery q;
    q.limit = 100000;
    size_t total = 0;
    for (int pages = 0; pages < 10; pages++) {
        HistoryPage page;
        ASSERT_EQ(HistoryQueryPage("traps", q, &page), HISTORY_PAGE_OK);
        EXPECT_LE(page.json.size(), HISTORY_PAGE_BYTES);
        EXPECT_LE(page.reserved, HISTORY_PAGE_BYTES + 2);
        size_t rows = nlohmann::json::parse(page.json).size();
        EXPECT_GT(rows, 0u);
        total += rows;
        q.beforeId = page.nextId;
        HistoryPageDone(&page);
        if (!q.beforeId)
            break;
        // Any page that names a next one holds fewer than all 25 rows, which shows the byte bound
        // split the walk.
        EXPECT_LT(rows, 25u);
    }
    EXPECT_EQ(total, 25u);
    // No row has id 1000000, so the query gives an empty list and not an error.
    q.beforeId = 1000000;   // no such row
    EXPECT_EQ(Query("traps", q).size(), 0u);
}

// Pruned at the writer's start (and every minute after): rows past
// history_days first, then the oldest beyond history_max_rows.
TEST(HistoryRetention, OldRowsThenRowsBeyondTheCapArePruned)
{
    char tmpl[] = "/tmp/historyXXXXXX";
    std::string dir = mkdtemp(tmpl), why;
    ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED) << why;
    long long now = (long long)time(nullptr) * 1000;
    ASSERT_TRUE(StateWrite([&](sqlite3 *db) {
        for (int i = 0; i < 10; i++) {
            // Rows 0-2 are three days old, the rest from the last hour.
            long long t = i < 3 ? now - 3 * 86400000LL + i : now - 3600000LL + i;
            std::string sql = "INSERT INTO history_traps (t, mac, ip, form, location, text) VALUES (" +
                              std::to_string(t) + ", 'm', 'ip', 'short', '', 'row " + std::to_string(i) + "')";
            if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
                return false;
        }
        return true;
    }));
    // Pruning first drops rows 0 to 2, leaving 7 rows; the cap of 5 then drops the oldest two,
    // rows 3 and 4, so rows 5 to 9 remain.
    HistoryStart({2, 5, 1000});
    HistoryFlush();
    std::string json;
    ASSERT_TRUE(HistoryQueryJson("traps", HistoryQuery(), &json));
    std::vector<std::string> texts;
    for (const auto &r : nlohmann::json::parse(json))
        texts.push_back(r["text"]);
    EXPECT_EQ(texts, (std::vector<std::string>{"row 9", "row 8", "row 7", "row 6", "row 5"}));
    HistoryStop();
    StateClose();
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
}

// A file written before outages carried their detection delay: its rows
// keep what they had, the delay unknown (null), and new rows carry it.
TEST(HistoryMigration, EventsOfAnOlderFileGainTheDetectionDelay)
{
    char tmpl[] = "/tmp/historyXXXXXX";
    std::string dir = mkdtemp(tmpl), why;
    size_t withoutDelay = 0;
    // withoutDelay counts the entries before the first migration of version 11 or higher.
    while (STATE_SCHEMA[withoutDelay].version < 11)
        withoutDelay++;
    // The file is first created with only those earlier migrations, so its events table has no
    // detection delay yet.
    StateSetMigrations(STATE_SCHEMA, withoutDelay);
    ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED) << why;
    ASSERT_TRUE(StateWrite([](sqlite3 *db) {
        return sqlite3_exec(db, "INSERT INTO history_events (t, mac, ip, kind, name, outage_ms) VALUES "
                                "(1797145200000, '02:00:00:00:00:01', '10.0.0.1', 'reachable', 'old', 30077)",
                            nullptr, nullptr, nullptr) == SQLITE_OK;
    }));
    StateClose();
    // After reopening with nullptr and 0, the file holds detection_ms, as the new row shows.
    StateSetMigrations(nullptr, 0);
    ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED) << why;
    HistoryStart({90, 1000, 1000});
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1}, ip[4] = {10, 0, 0, 1};
    HistoryRecordReachability(mac, ip, "new", false, -1, 3000);
    HistoryFlush();
    std::string json;
    ASSERT_TRUE(HistoryQueryJson("events", HistoryQuery(), &json));
    auto rows = nlohmann::json::parse(json);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["name"], "new");
    EXPECT_EQ(rows[0]["detection_ms"], 3000);
    EXPECT_EQ(rows[1]["name"], "old");
    EXPECT_EQ(rows[1]["outage_ms"], 30077);
    // The old row keeps its outage length, and its detection delay reads as null.
    EXPECT_TRUE(rows[1]["detection_ms"].is_null());
    HistoryStop();
    StateClose();
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
}

} // namespace
