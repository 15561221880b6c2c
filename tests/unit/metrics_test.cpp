// The metrics page: the text format against a page written out by hand for a
// small fixture, label escaping, the request path, the /proc/self figures
// from a stat line written out by hand, and the watched-list copy a scrape
// takes (its growth and the age of a long-silent switch).
#include <gtest/gtest.h>
#include "test_bytes.h"
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "engine/config.h"
#include "engine/wire.h"
#include "host/http/metrics.h"
#include "monitor/monitor.h"
#include "platform/process_figures.h"

namespace {


// The figure is zeroed first, so outage counters and anything else not passed start at 0. snprintf
// cuts each text to its array and ends it with a NUL.
MonitorFigure Watched(const Bytes &mac, const Bytes &ip, const char *name, bool utf8, uint32_t alive,
                      uint32_t answeredOnce, uint64_t sinceMs, const char *location = "", const char *fw = "")
{
    MonitorFigure w;
    memset(&w, 0, sizeof w);
    memcpy(w.mac, mac.data(), 6);
    memcpy(w.ip, ip.data(), 4);
    snprintf(w.systemName, sizeof w.systemName, "%s", name);
    snprintf(w.location, sizeof w.location, "%s", location);
    snprintf(w.fwVersion, sizeof w.fwVersion, "%s", fw);
    w.utf8Names = utf8;
    w.alive = alive;
    w.answeredOnce = answeredOnce;
    w.sinceAnswerMs = sinceMs;
    return w;
}

// The upgrade's MAC is 02-00-00-00-00-last, so an upgrade and a watched entry with the same last
// byte share a MAC label.
UpgradeFigure Upgrade(uint8_t last, int32_t state, int32_t failed, int32_t size, uint32_t sent)
{
    UpgradeFigure u;
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, last};
    memcpy(u.mac, mac, 6);
    u.state = state;
    u.failedCode = failed;
    u.fileSize = size;
    u.transmitted = sent;
    return u;
}

const Bytes kMac1 = {0x02, 0, 0, 0, 0, 0x01};
const Bytes kMac2 = {0x02, 0, 0, 0, 0, 0x02};
const Bytes kNoMac = Bytes(6, 0);

TEST(MetricsText, SmallFixtureWrittenOutByHand)
{
    MetricsFigures f;
    f.engineRunning = true;
    // 2500 ms is printed as 2.500 seconds. Durations are written in seconds with three decimals.
    f.pollingIntervalMs = 2500;
    // vanta_switches_watched counts all four entries, and the entry without a MAC is counted
    // separately. Only entries with a MAC get per-switch series, and a MAC that appears twice is
    // shown once, from its first entry.
    f.watched = {
        // A name with every character the format escapes; two outages ended.
        Watched(kMac1, {10, 77, 1, 100}, "a\\b\"c\nd", true, 1, 1, 1250, "Rack 1", "3.2.0"),
        // Legacy code page: 0xFC is u-umlaut.
        Watched(kMac2, {10, 77, 1, 101}, "Z\xfcrich", false, 0, 1, 61000, "K\xfc" "che"),
        // Watched by address alone, never answered: no MAC, only counted.
        Watched(kNoMac, {10, 77, 1, 102}, "", false, 1, 0, 0),
        // The same switch again, moved to another address: shown once, the first.
        Watched(kMac1, {10, 77, 1, 105}, "older", true, 0, 1, 9000),
    };
    // Only the first switch has an ended outage, so only it gets the last-outage series. The
    // second shows 0 outages and no last-outage lines.
    f.watched[0].outagesEnded = 2;
    f.watched[0].lastOutageMs = 77077;
    f.watched[0].lastDetectionMs = 46700;
    f.discovered = 7;
    f.trapsReceived = 5;
    // The three counts map in order to the completed, failed and timed_out results.
    f.operations = {3, 1, 2};
    // Two upgrades share MAC 01. The page shows the later one (state 9, 4096 of 4096 bytes) at its
    // own place, so MAC 02 is listed first. This is the opposite of the watched list, where the
    // first entry wins.
    f.upgrades = {Upgrade(0x01, 4, 0, 2048, 1024), Upgrade(0x02, 10, 7, 0, 0), Upgrade(0x01, 9, 0, 4096, 4096)};
    f.processRead = true;
    // In printed order these are CPU time 12340 ms, resident and virtual bytes, start time in ms,
    // open descriptors and their limit. The milliseconds print as 12.340 and 1700000000.123
    // seconds.
    f.process = {12340, 4096000, 81920000, 1700000000123, 9, 1024};

    const char *expected =
        "# HELP vanta_engine_up 1 while the engine runs (started with EngineLayerStartup).\n"
        "# TYPE vanta_engine_up gauge\n"
        "vanta_engine_up 1\n"
        "# HELP vanta_monitor_polling_interval_seconds Interval between two polls of a watched switch.\n"
        "# TYPE vanta_monitor_polling_interval_seconds gauge\n"
        "vanta_monitor_polling_interval_seconds 2.500\n"
        "# HELP vanta_switches_watched Switches on the watch list.\n"
        "# TYPE vanta_switches_watched gauge\n"
        "vanta_switches_watched 4\n"
        "# HELP vanta_switches_watched_without_mac Watched entries added by address whose switch has never "
        "answered, so has no MAC and no series yet.\n"
        "# TYPE vanta_switches_watched_without_mac gauge\n"
        "vanta_switches_watched_without_mac 1\n"
        "# HELP vanta_switch_info Always 1: what describes the watched switch now; join on mac for its name.\n"
        "# TYPE vanta_switch_info gauge\n"
        "vanta_switch_info{mac=\"02-00-00-00-00-01\",name=\"a\\\\b\\\"c\\nd\",location=\"Rack 1\",ip=\"10.77.1.100\","
        "firmware=\"3.2.0\"} 1\n"
        "vanta_switch_info{mac=\"02-00-00-00-00-02\",name=\"Z\xc3\xbcrich\",location=\"K\xc3\xbc" "che\",ip=\"10.77.1.101\","
        "firmware=\"\"} 1\n"
        "# HELP vanta_switch_up 1 while the watched switch answers its polls, 0 after three unanswered polls in a row.\n"
        "# TYPE vanta_switch_up gauge\n"
        "vanta_switch_up{mac=\"02-00-00-00-00-01\"} 1\n"
        "vanta_switch_up{mac=\"02-00-00-00-00-02\"} 0\n"
        "# HELP vanta_switch_last_answer_age_seconds Seconds since the watched switch last answered; absent until its first answer.\n"
        "# TYPE vanta_switch_last_answer_age_seconds gauge\n"
        "vanta_switch_last_answer_age_seconds{mac=\"02-00-00-00-00-01\"} 1.250\n"
        "vanta_switch_last_answer_age_seconds{mac=\"02-00-00-00-00-02\"} 61.000\n"
        "# HELP vanta_switch_outages_total Outages of the watched switch that have ended since it was watched (or "
        "the server started).\n"
        "# TYPE vanta_switch_outages_total counter\n"
        "vanta_switch_outages_total{mac=\"02-00-00-00-00-01\"} 2\n"
        "vanta_switch_outages_total{mac=\"02-00-00-00-00-02\"} 0\n"
        "# HELP vanta_switch_last_outage_seconds Length of the switch's last ended outage, from its last answer "
        "before it to its first answer after it; absent until one has ended.\n"
        "# TYPE vanta_switch_last_outage_seconds gauge\n"
        "vanta_switch_last_outage_seconds{mac=\"02-00-00-00-00-01\"} 77.077\n"
        "# HELP vanta_switch_last_outage_detection_seconds Of that outage, the time from the last answer until the "
        "switch was declared unreachable.\n"
        "# TYPE vanta_switch_last_outage_detection_seconds gauge\n"
        "vanta_switch_last_outage_detection_seconds{mac=\"02-00-00-00-00-01\"} 46.700\n"
        "# HELP vanta_switches_discovered Switches in the discovered list.\n"
        "# TYPE vanta_switches_discovered gauge\n"
        "vanta_switches_discovered 7\n"
        "# HELP vanta_traps_received_total Traps received since the server started.\n"
        "# TYPE vanta_traps_received_total counter\n"
        "vanta_traps_received_total 5\n"
        "# HELP vanta_config_operations_total Configuration operations finished since the server started, by "
        "result: completed (the switch answered status 0), failed (any other status), timed_out (no answer).\n"
        "# TYPE vanta_config_operations_total counter\n"
        "vanta_config_operations_total{result=\"completed\"} 3\n"
        "vanta_config_operations_total{result=\"failed\"} 1\n"
        "vanta_config_operations_total{result=\"timed_out\"} 2\n"
        "# HELP vanta_upgrade_state Upgrade state of each queued switch: 0 waiting, 1 to 7 under way, 9 succeeded, 10 failed.\n"
        "# TYPE vanta_upgrade_state gauge\n"
        "vanta_upgrade_state{mac=\"02-00-00-00-00-02\"} 10\n"
        "vanta_upgrade_state{mac=\"02-00-00-00-00-01\"} 9\n"
        "# HELP vanta_upgrade_failure_code Why the upgrade of the switch failed (1 to 10); 0 unless it failed.\n"
        "# TYPE vanta_upgrade_failure_code gauge\n"
        "vanta_upgrade_failure_code{mac=\"02-00-00-00-00-02\"} 7\n"
        "vanta_upgrade_failure_code{mac=\"02-00-00-00-00-01\"} 0\n"
        "# HELP vanta_upgrade_transferred_bytes Bytes of the file the switch has acknowledged.\n"
        "# TYPE vanta_upgrade_transferred_bytes gauge\n"
        "vanta_upgrade_transferred_bytes{mac=\"02-00-00-00-00-02\"} 0\n"
        "vanta_upgrade_transferred_bytes{mac=\"02-00-00-00-00-01\"} 4096\n"
        "# HELP vanta_upgrade_file_bytes Size of the file being sent to the switch; 0 until it is opened.\n"
        "# TYPE vanta_upgrade_file_bytes gauge\n"
        "vanta_upgrade_file_bytes{mac=\"02-00-00-00-00-02\"} 0\n"
        "vanta_upgrade_file_bytes{mac=\"02-00-00-00-00-01\"} 4096\n"
        "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
        "# TYPE process_cpu_seconds_total counter\n"
        "process_cpu_seconds_total 12.340\n"
        "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
        "# TYPE process_resident_memory_bytes gauge\n"
        "process_resident_memory_bytes 4096000\n"
        "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
        "# TYPE process_virtual_memory_bytes gauge\n"
        "process_virtual_memory_bytes 81920000\n"
        "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n"
        "# TYPE process_start_time_seconds gauge\n"
        "process_start_time_seconds 1700000000.123\n"
        "# HELP process_open_fds Number of open file descriptors.\n"
        "# TYPE process_open_fds gauge\n"
        "process_open_fds 9\n"
        "# HELP process_max_fds Maximum number of open file descriptors.\n"
        "# TYPE process_max_fds gauge\n"
        "process_max_fds 1024\n";
    // The comparison is exact, so any change to family order, HELP text, escaping or decimal
    // places fails this test.
    EXPECT_EQ(expected, MetricsText(f));
}

TEST(MetricsText, EmptyListsKeepTheirFamiliesAndUnreadProcessFiguresAreLeftOut)
{
    MetricsFigures f;
    f.engineRunning = false;
    f.pollingIntervalMs = 15000;
    f.discovered = 0;
    f.trapsReceived = 0;
    f.operations = {0, 0, 0};
    f.processRead = false;
    std::string text = MetricsText(f);
    EXPECT_NE(std::string::npos, text.find("vanta_engine_up 0\n"));
    // With no watched switches a family keeps its HELP and TYPE lines but has no samples, so its
    // TYPE line runs straight into the next HELP.
    EXPECT_NE(std::string::npos, text.find("# TYPE vanta_switch_up gauge\n# HELP vanta_switch_last_answer_age"));
    EXPECT_NE(std::string::npos, text.find("vanta_switches_watched 0\n"));
    // When processRead is false, every process_ family is left out, HELP and TYPE lines included.
    EXPECT_EQ(std::string::npos, text.find("process_"));
    EXPECT_EQ('\n', text.back());
}

TEST(MetricsText, LabelEscaping)
{
    const struct {
        // Only backslash, double quote and line feed are escaped. Other control bytes and UTF-8
        // pass as they are.
        const char *in, *out;
    } cases[] = {
        {"", ""},
        {"plain name", "plain name"},
        {"\\", "\\\\"},
        {"\"", "\\\""},
        {"\n", "\\n"},
        {"a\\nb", "a\\\\nb"},           // a backslash and an n, not a line feed
        {"\r\t", "\r\t"},               // only the three are escaped
        {"\"\\\n\"", "\\\"\\\\\\n\\\""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.out, EscapeLabelValue(c.in)) << c.in;
}

TEST(MetricsText, RequestPath)
{
    const struct {
        const char *path;
        int metrics;
    } cases[] = {
        {"/metrics", 1}, {"/metrics?x=1", 1}, {"/metrics?", 1},
        {"/metricsx", 0}, {"/metrics/", 0}, {"/metric", 0}, {"/Metrics", 0},
        {"/", 0}, {"", 0}, {"/index.html?/metrics", 0}, {nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.metrics, IsMetricsPath(c.path)) << (c.path ? c.path : "(null)");
}

// /proc/<pid>/stat of a process named "a) (b": utime 250 and stime 100
// ticks, starttime 4200 ticks after boot, vsize 81920000, rss 1000 pages.
const char kStatLine[] =
    "4242 (a) (b) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 100 0 0 20 0 3 0 4200 81920000 1000 "
    "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 17 1 0 0 0 0 0\n";

TEST(ProcessFigures, StatLineWrittenOutByHand)
{
    ProcessFigures p;
    memset(&p, 0, sizeof p);
    // The arguments are 100 ticks per second, 4096-byte pages and a boot time of 1700000000 s. CPU
    // is (250 + 100) ticks × 1000 / 100 = 3500 ms. Start is 1700000000 s × 1000 + 4200 × 1000 /
    // 100 = 1700000042000 ms. Resident memory is 1000 pages × 4096 = 4096000 bytes.
    ASSERT_EQ(1, ParseProcStat(kStatLine, 100, 4096, 1700000000, &p));
    EXPECT_EQ(3500u, p.cpuMs);
    EXPECT_EQ(1700000042000u, p.startTimeMs);
    EXPECT_EQ(81920000u, p.virtualBytes);
    EXPECT_EQ(4096000u, p.residentBytes);

    // A line is refused (0) when it is empty, when the name's parenthesis is unclosed, when there
    // are too few fields or when there are no parentheses. Only the parentheses bound the name, so
    // the name "a) (b" above still parsed.
    const char *bad[] = {"", "4242 (x", "4242 (x) S 1 2 3", "4242 x S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20"};
    for (const char *line : bad)
        EXPECT_EQ(0, ParseProcStat(line, 100, 4096, 0, &p)) << line;
    // A tick rate of 0 is refused rather than divided by.
    EXPECT_EQ(0, ParseProcStat(kStatLine, 0, 4096, 0, &p));

    // The boot time comes from the "btime" line, and 0 means that line was absent.
    EXPECT_EQ(1700000000u, ParseBootTime("cpu  1 2 3\nintr 5 6\nbtime 1700000000\nprocesses 9\n"));
    EXPECT_EQ(0u, ParseBootTime("cpu  1 2 3\nprocesses 9\n"));
}

TEST(ProcessFigures, OwnProcess)
{
    ProcessFigures p;
    // This reads the test process itself, so only loose bounds are checked.
    ASSERT_EQ(1, ReadProcessFigures(&p));
    EXPECT_GT(p.residentBytes, 0u);
    EXPECT_GE(p.virtualBytes, p.residentBytes);
    EXPECT_GE(p.openFds, 3u);
    EXPECT_GE(p.maxFds, p.openFds);
    EXPECT_GT(p.startTimeMs, 1600000000000u);
}

// ---- the watched list as a scrape copies it

const uint32_t kCookie = 0xC0FFEE01u;
// A 32-bit millisecond tick under the test's control. FakeSend takes each poll, sends nothing and
// returns 1.
uint32_t s_now;
uint32_t FakeTick() { return s_now; }
int FakeSend(uint32_t, uint8_t *, uint32_t) { return 1; }

// A monitoring answer of the switch with MAC 02-00-00-00-xx-yy naming itself.
void Answer(uint32_t index, uint32_t recv)
{
    // The answer comes from 10.0.0.index with MAC 02-00-00-00-hi-lo, the same address and MAC as
    // Switch(index), so it lands on that entry. The text "sw!" at its end is the name the snapshot
    // later shows.
    Bytes mac = {0x02, 0, 0, 0, (uint8_t)(index >> 8), (uint8_t)index};
    Bytes d = Cat({{0x00, 0x02, 0x00, 0x00}, mac, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0xC0, 0xFF, 0xEE, 0x01},
                   Bytes(6, 0), {0x00, 0x07}, Bytes(12, 0), {0x00, 0x02, 0x00, 0x07}, Str("sw!")});
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x0A000000u + index);
    ReceivedPacket *p = NewReceivedPacket(d.data(), (uint32_t)d.size(), &sa, false);
    // Setting recvTick is what dates the answer, so the age can be checked to the millisecond.
    p->recvTick = recv;
    MonitorAnswer(p);
    // The packet is freed here with free as soon as MonitorAnswer returns.
    free(p);
}

AgentRecord Switch(uint32_t index)
{
    AgentRecord r;
    memset(&r, 0, sizeof r);
    uint32_t addr = htonl(0x0A000000u + index);
    memcpy(r.agentIpAddr, &addr, 4);
    r.macAddr[0] = 0x02;
    r.macAddr[4] = (uint8_t)(index >> 8);
    r.macAddr[5] = (uint8_t)index;
    return r;
}

class WatchedCopy : public ::testing::Test {
protected:
    // The monitor list, cookie and polling interval are global, so each test starts from a cleared
    // list and clears it again when done.
    void SetUp() override
    {
        SetEngineMagicCookie(kCookie);
        SetPollingIntervalMs(1000);
        ClearMonitorList();
        s_now = 5000;
    }
    void TearDown() override { ClearMonitorList(); }
};

TEST_F(WatchedCopy, GrowsPastTheRoomReservedAndKeepsListOrder)
{
    // With 700 entries the last MAC byte wraps past 255, so the order check below compares
    // (uint8_t)(i + 1).
    const uint32_t n = 700;
    for (uint32_t i = 1; i <= n; i++)
        ASSERT_EQ(1, AddMonitorEntry(Switch(i)));
    // One turn polls the list before the answer of switch 3 arrives.
    MonitorTurn(FakeSend, FakeTick);
    // The answer lands at 5010 and the clock then moves to 7500, so the expected age is 7500 −
    // 5010 = 2490 ms.
    Answer(3, s_now + 10);
    s_now += 2500;

    // An empty vector, then one with too little room, then one with room to spare.
    for (size_t room : {0, 100, 2000}) {
        std::vector<MonitorFigure> out;
        // Reserved room of 0, 100 and 2000 checks that SnapshotMonitorFigures grows the vector
        // past what was reserved and still copies every entry in list order.
        out.reserve(room);
        ASSERT_EQ(1, SnapshotMonitorFigures(out, s_now));
        ASSERT_EQ(n, out.size()) << room;
        for (uint32_t i = 0; i < n; i++)
            ASSERT_EQ((uint8_t)(i + 1), out[i].mac[5]) << i;
        EXPECT_EQ(1u, out[2].answeredOnce);
        EXPECT_EQ(2490u, out[2].sinceAnswerMs);
        EXPECT_STREQ("sw!", out[2].systemName);
        // A switch that never answered reports 0 for both figures.
        EXPECT_EQ(0u, out[3].answeredOnce);
        EXPECT_EQ(0u, out[3].sinceAnswerMs);
    }
}

TEST_F(WatchedCopy, SilentLongerThanTheTickWrapsStillCountsUp)
{
    // A long polling interval keeps the turns few: 5000 polls of 1000 s
    // each pass the 2^32 ms after which the tick's own age wraps.
    SetPollingIntervalMs(1000000);
    ASSERT_EQ(1, AddMonitorEntry(Switch(1)));
    MonitorTurn(FakeSend, FakeTick);
    Answer(1, s_now);
    const uint64_t polls = 5000;
    // After about 4295 steps s_now wraps around 2^32. A turn runs at every step, so the monitor
    // sees each interval pass.
    for (uint64_t i = 0; i < polls; i++) {
        s_now += 1000000;
        MonitorTurn(FakeSend, FakeTick);
    }
    std::vector<MonitorFigure> out;
    ASSERT_EQ(1, SnapshotMonitorFigures(out, s_now));
    ASSERT_EQ(1u, out.size());
    // The switch is down after that long a silence.
    EXPECT_EQ(0u, out[0].alive);
    // The true age is 5000 × 1000000 ms. The bounds accept up to one polling interval less, and
    // above all an age past 2^32 that did not wrap back to a small number.
    EXPECT_GE(out[0].sinceAnswerMs, (polls - 1) * 1000000);
    EXPECT_LE(out[0].sinceAnswerMs, polls * 1000000);
}

}  // namespace
