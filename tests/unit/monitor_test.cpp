// The monitored-agent list with the engine clock and the send operation under
// the test's control: the poll datagram, miss counting and liveness, which
// answers count, how an entry is matched and what it learns from an answer,
// and outages measured from answer to answer, alike in the log, the history
// and the figures a scrape reads.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "test_bytes.h"
#include "test_log.h"
#include <arpa/inet.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "engine/config.h"
#include "engine/wire.h"
#include "monitor/monitor.h"
#include "monitor/outage.h"
#include "state/history.h"
#include "state/state_db.h"
#include <regex>

namespace {


const uint32_t kCookie = 0xC0FFEE01u;
const uint32_t T = 15000;   // polling interval, ms

// The test's clock and send operation.
uint32_t s_now;
uint32_t s_sendDelay;            // the clock moves on by this much during each send
std::vector<uint32_t> s_arrivals;   // tick at which each send was under way
struct Sent {
    uint32_t addr;   // network order
    Bytes bytes;
};
std::vector<Sent> s_sent;

uint32_t FakeTick() { return s_now; }

int FakeSend(uint32_t addr, uint8_t *bytes, uint32_t len)
{
    s_sent.push_back({addr, Bytes(bytes, bytes + len)});
    s_arrivals.push_back(s_now + 1);   // an answer read while the call has not returned yet
    s_now += s_sendDelay;
    return 1;
}

void Turn() { MonitorTurn(FakeSend, FakeTick); }

// Runs one-second turns until the clock has moved on by ms.
void RunFor(uint32_t ms)
{
    for (uint32_t t = 0; t < ms; t += 1000) {
        s_now += 1000;
        Turn();
    }
}

Bytes Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// Answer header: proto_ver 2, family 0, the agent MAC, interface_ver 0, the
// type, status 0, cookie C0FFEE01 (or another), sender_mac zero, seq_no 7.
Bytes Header(uint8_t type, const Bytes &mac, uint8_t cookieLow = 0x01)
{
    return Cat({{0x00, 0x02, 0x00, 0x00}, mac, {0x00, 0x00, 0x00, type, 0x00, 0x00, 0xC0, 0xFF, 0xEE, cookieLow},
                Bytes(6, 0), {0x00, 0x07}, Bytes(12, 0)});
}

Bytes IpItem(const Bytes &ip) { return Cat({{0x00, 0x04, 0x00, 0x08}, ip}); }
Bytes NameItem(const char *name)
{
    return Cat({{0x00, 0x02, 0x00, (uint8_t)(strlen(name) + 4)}, Str(name)});
}

const Bytes kMacA = {0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E};   // begins with a zero byte
const Bytes kMacB = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Hands an answer from the given sender to MonitorAnswer, read at tick recv.
int Answer(const Bytes &d, const Bytes &from, uint32_t recv)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    memcpy(&sa.sin_addr.s_addr, from.data(), 4);
    sa.sin_port = htons(64515);
    ReceivedPacket *p = NewReceivedPacket(d.data(), (uint32_t)d.size(), &sa, false);
    p->recvTick = recv;
    int r = MonitorAnswer(p);
    free(p);
    return r;
}

AgentRecord Record(const Bytes &ip, const Bytes &mac, const char *name)
{
    AgentRecord r;
    memset(&r, 0, sizeof r);
    memcpy(r.agentIpAddr, ip.data(), 4);
    if (!mac.empty())
        memcpy(r.macAddr, mac.data(), 6);
    snprintf(r.systemName, sizeof r.systemName, "%s", name);
    return r;
}

MonitorSnapshot Snap(int index)
{
    MonitorSnapshot s;
    memset(&s, 0xAA, sizeof s);
    EXPECT_EQ(1, ReadMonitorEntry(index, &s));
    return s;
}

Bytes IpOf(const MonitorSnapshot &s) { return Bytes(s.agent.agentIpAddr, s.agent.agentIpAddr + 4); }
Bytes MacOf(const MonitorSnapshot &s) { return Bytes(s.agent.macAddr, s.agent.macAddr + 6); }

class Monitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetEngineMagicCookie(kCookie);
        SetPollingIntervalMs(T);
        ClearMonitorList();
        s_now = 100000;
        s_sendDelay = 0;
        s_sent.clear();
        s_arrivals.clear();
    }
    void TearDown() override { ClearMonitorList(); }
};

TEST_F(Monitor, PollDatagramAndSequencePerTurn)
{
    ASSERT_EQ(1, AddMonitorEntry(Record(Ip(192, 168, 1, 20), kMacA, "a")));
    Turn();                      // first evaluation: poll 1
    s_now += 1000;
    Turn();                      // not due: no poll, a number is used all the same
    s_now += T;
    Turn();                      // poll 2
    ASSERT_EQ(2u, s_sent.size());

    const Bytes &b = s_sent[0].bytes;
    ASSERT_EQ(40u, b.size());
    // proto_ver 2, family 0, agent_mac zero, interface_ver 0, type 5, status 0,
    // cookie, sender_mac zero (the send operation writes it), seq_no, reserved.
    Bytes expect = Cat({{0x00, 0x02, 0x00, 0x00}, Bytes(6, 0), {0x00, 0x00, 0x00, 0x05, 0x00, 0x00},
                        {0xC0, 0xFF, 0xEE, 0x01}, Bytes(6, 0), {b[26], b[27]}, Bytes(12, 0)});
    EXPECT_EQ(expect, b);
    uint32_t addr;
    memcpy(&addr, Ip(192, 168, 1, 20).data(), 4);
    EXPECT_EQ(addr, s_sent[0].addr);

    uint16_t seq1 = GetBe16(&s_sent[0].bytes[26]);
    uint16_t seq2 = GetBe16(&s_sent[1].bytes[26]);
    EXPECT_NE(0, seq1);
    EXPECT_EQ((uint16_t)(seq1 + 2), seq2);
}

TEST_F(Monitor, ThreeMissesInARowClearAlive)
{
    ASSERT_EQ(1, AddMonitorEntry(Record(Ip(10, 0, 0, 2), kMacB, "b")));
    MonitorSnapshot s = Snap(0);
    EXPECT_EQ(1u, s.alive);
    EXPECT_EQ(0u, s.answered);

    Turn();                         // miss 1, poll 1
    EXPECT_EQ(1u, Snap(0).alive);
    RunFor(T - 1000);               // not due yet
    EXPECT_EQ(1u, s_sent.size());
    RunFor(1000);                   // miss 2, poll 2
    EXPECT_EQ(2u, s_sent.size());
    EXPECT_EQ(1u, Snap(0).alive);
    RunFor(T);                      // miss 3, poll 3: unreachable
    EXPECT_EQ(3u, s_sent.size());
    EXPECT_EQ(0u, Snap(0).alive);
    RunFor(T);                      // polling goes on
    EXPECT_EQ(4u, s_sent.size());
    EXPECT_EQ(0u, Snap(0).alive);

    // One answer in time makes it reachable again at once.
    EXPECT_EQ(1, Answer(Cat({Header(6, kMacB), IpItem(Ip(10, 0, 0, 2))}), Ip(10, 0, 0, 2), s_now + 20));
    s = Snap(0);
    EXPECT_EQ(1u, s.alive);
    EXPECT_EQ(1u, s.answered);
    // At the next due poll the flag is cleared and alive stays.
    RunFor(T);
    s = Snap(0);
    EXPECT_EQ(1u, s.alive);
    EXPECT_EQ(0u, s.answered);
}

TEST_F(Monitor, AnsweringEveryOtherPollStaysAlive)
{
    ASSERT_EQ(1, AddMonitorEntry(Record(Ip(10, 0, 0, 3), kMacB, "b")));
    Bytes answer = Cat({Header(6, kMacB), IpItem(Ip(10, 0, 0, 3))});
    Turn();
    for (int poll = 0; poll < 12; poll++) {
        if (poll % 2 == 0) {
            Answer(answer, Ip(10, 0, 0, 3), s_now + 5);
            EXPECT_EQ(1u, Snap(0).answered);
        }
        RunFor(T);
        MonitorSnapshot s = Snap(0);
        EXPECT_EQ(1u, s.alive) << "poll " << poll;
        EXPECT_EQ(0u, s.answered);
    }
}

TEST_F(Monitor, AnswerCountsOnlyWithinOneIntervalOfThePoll)
{
    struct Case {
        const char *name;
        int32_t age;   // receive tick minus the poll's tick
        bool counts;
    } cases[] = {
        {"at once", 0, true},
        {"14 s after", 14000, true},
        {"just inside", (int32_t)T - 1, true},
        {"one interval after", (int32_t)T, false},
        {"16 s after", 16000, false},
        // Read before the poll's tick: its age wraps to about 2^32.
        {"before the poll", -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearMonitorList();
        ASSERT_EQ(1, AddMonitorEntry(Record(Ip(10, 0, 0, 4), kMacB, "b")));
        uint32_t pollTick = s_now;
        Turn();
        Answer(Cat({Header(6, kMacB), NameItem("fresh")}), Ip(10, 0, 0, 4), pollTick + (uint32_t)c.age);
        MonitorSnapshot s = Snap(0);
        EXPECT_EQ(c.counts ? 1u : 0u, s.answered);
        EXPECT_STREQ(c.counts ? "fresh" : "b", s.agent.systemName);
    }
}

TEST_F(Monitor, PollTickTakenBeforeTheSend)
{
    // A send that takes a while: the answer is read while it is still under way.
    s_sendDelay = 5;
    ASSERT_EQ(1, AddMonitorEntry(Record(Ip(10, 0, 0, 5), kMacB, "b")));
    Turn();
    ASSERT_EQ(1u, s_arrivals.size());
    Answer(Cat({Header(6, kMacB), IpItem(Ip(10, 0, 0, 5))}), Ip(10, 0, 0, 5), s_arrivals[0]);
    EXPECT_EQ(1u, Snap(0).answered);
}

TEST_F(Monitor, ClockWrapBetweenPollAndAnswer)
{
    s_now = 0xFFFFFFFFu - 500;
    ASSERT_EQ(1, AddMonitorEntry(Record(Ip(10, 0, 0, 6), kMacB, "b")));
    Turn();
    Answer(Cat({Header(6, kMacB), IpItem(Ip(10, 0, 0, 6))}), Ip(10, 0, 0, 6), s_now + 1000);   // wrapped
    EXPECT_EQ(1u, Snap(0).answered);
    // Polls keep their rhythm across the wrap.
    RunFor(T - 1000);
    EXPECT_EQ(1u, s_sent.size());
    RunFor(1000);
    EXPECT_EQ(2u, s_sent.size());
    EXPECT_EQ(1u, Snap(0).alive);
}

TEST_F(Monitor, IntervalZeroPollsEveryTurnAndCountsNoAnswer)
{
    SetPollingIntervalMs(0);
    ASSERT_EQ(1, AddMonitorEntry(Record(Ip(10, 0, 0, 7), kMacB, "b")));
    for (int i = 0; i < 3; i++) {
        Turn();
        Answer(Cat({Header(6, kMacB)}), Ip(10, 0, 0, 7), s_now);
        s_now += 1000;
    }
    EXPECT_EQ(3u, s_sent.size());
    EXPECT_EQ(0u, Snap(0).alive);
    EXPECT_EQ(0u, Snap(0).answered);
}

TEST_F(Monitor, EntryAddedByAddressLearnsMacThenFollowsTheSwitch)
{
    ASSERT_EQ(1, AddMonitorEntry(Record(Ip(10, 0, 0, 8), Bytes(), "")));
    Turn();
    // An answer from another address with some MAC is not this entry's.
    Answer(Cat({Header(6, kMacA), NameItem("other")}), Ip(10, 0, 0, 99), s_now + 1);
    EXPECT_EQ(Bytes(6, 0), MacOf(Snap(0)));

    // The first answer from its address gives it its MAC; the record is
    // filled over what it had.
    Answer(Cat({Header(6, kMacA), NameItem("sw8")}), Ip(10, 0, 0, 8), s_now + 2);
    MonitorSnapshot s = Snap(0);
    EXPECT_EQ(kMacA, MacOf(s));
    EXPECT_EQ(Ip(10, 0, 0, 8), IpOf(s));
    EXPECT_STREQ("sw8", s.agent.systemName);
    EXPECT_EQ(1u, s.answered);

    // The switch moves; its answer names no address: the entry follows the sender.
    RunFor(T);
    Answer(Cat({Header(6, kMacA), NameItem("moved")}), Ip(10, 0, 0, 80), s_now + 3);
    s = Snap(0);
    EXPECT_EQ(Ip(10, 0, 0, 80), IpOf(s));
    EXPECT_STREQ("moved", s.agent.systemName);
    EXPECT_EQ(1u, s.answered);
    // Polls now go to the new address.
    RunFor(T);
    uint32_t addr;
    memcpy(&addr, Ip(10, 0, 0, 80).data(), 4);
    EXPECT_EQ(addr, s_sent.back().addr);

    // An answer that carries its address item: the item wins over the sender.
    RunFor(T);
    Answer(Cat({Header(6, kMacA), IpItem(Ip(10, 0, 0, 81))}), Ip(10, 0, 0, 80), s_now + 4);
    EXPECT_EQ(Ip(10, 0, 0, 81), IpOf(Snap(0)));
}

TEST_F(Monitor, MacMatchReplacesTheRecordAddressMatchFillsIt)
{
    AgentRecord known = Record(Ip(10, 0, 0, 9), kMacB, "old name");
    snprintf(known.location, sizeof known.location, "lab");
    AgentRecord byAddr = Record(Ip(10, 0, 0, 10), Bytes(), "given");
    snprintf(byAddr.location, sizeof byAddr.location, "shelf");
    ASSERT_EQ(1, AddMonitorEntry(known));
    ASSERT_EQ(1, AddMonitorEntry(byAddr));
    Turn();
    // Neither answer carries a location.
    Answer(Cat({Header(6, kMacB), NameItem("new name")}), Ip(10, 0, 0, 9), s_now + 1);
    Answer(Cat({Header(6, kMacA), NameItem("learned")}), Ip(10, 0, 0, 10), s_now + 1);
    MonitorSnapshot a = Snap(0), b = Snap(1);
    EXPECT_STREQ("new name", a.agent.systemName);
    EXPECT_STREQ("", a.agent.location);        // cleared, then parsed
    EXPECT_STREQ("learned", b.agent.systemName);
    EXPECT_STREQ("shelf", b.agent.location);   // kept
    EXPECT_EQ(2, a.agent.dhcpMode);            // parser defaults in both
    EXPECT_EQ(2, b.agent.dhcpMode);
}

TEST_F(Monitor, KnownMacBeginningWithZeroIsNotTakenOverByAddress)
{
    // 00-0A-... is a real MAC: only all six bytes zero count as unset.
    ASSERT_EQ(1, AddMonitorEntry(Record(Ip(10, 0, 0, 11), kMacA, "mine")));
    Turn();
    Answer(Cat({Header(6, kMacB), NameItem("intruder")}), Ip(10, 0, 0, 11), s_now + 1);
    MonitorSnapshot s = Snap(0);
    EXPECT_EQ(kMacA, MacOf(s));
    EXPECT_STREQ("mine", s.agent.systemName);
    EXPECT_EQ(0u, s.answered);
}

TEST_F(Monitor, WrongCookieAndUnknownSwitchChangeNothing)
{
    ASSERT_EQ(1, AddMonitorEntry(Record(Ip(10, 0, 0, 12), kMacB, "b")));
    Turn();
    EXPECT_EQ(0, Answer(Cat({Header(6, kMacB, 0x02), NameItem("forged")}), Ip(10, 0, 0, 12), s_now + 1));
    EXPECT_EQ(1, Answer(Cat({Header(6, kMacA), NameItem("stranger")}), Ip(10, 0, 0, 13), s_now + 1));
    MonitorSnapshot s = Snap(0);
    EXPECT_STREQ("b", s.agent.systemName);
    EXPECT_EQ(0u, s.answered);
}

TEST_F(Monitor, AnyAnswerTypeOfTheSwitchCounts)
{
    ASSERT_EQ(1, AddMonitorEntry(Record(Ip(10, 0, 0, 14), kMacB, "b")));
    Turn();
    // A discovery answer in loader mode refreshes it like a monitor answer.
    Answer(Cat({Header(12, kMacB), NameItem("loader")}), Ip(10, 0, 0, 14), s_now + 1);
    MonitorSnapshot s = Snap(0);
    EXPECT_EQ(1u, s.answered);
    EXPECT_EQ(1u, s.agent.isLoaderMode);
}

TEST_F(Monitor, AddressMatchOnlyAtThatAddress)
{
    // Two entries known by address alone at different addresses, one switch
    // answering from the second: only that one learns the MAC.
    ASSERT_EQ(1, AddMonitorEntry(Record(Ip(10, 0, 0, 15), Bytes(), "")));
    ASSERT_EQ(1, AddMonitorEntry(Record(Ip(10, 0, 0, 16), Bytes(), "")));
    Turn();
    Answer(Cat({Header(6, kMacB)}), Ip(10, 0, 0, 16), s_now + 1);
    EXPECT_EQ(Bytes(6, 0), MacOf(Snap(0)));
    EXPECT_EQ(kMacB, MacOf(Snap(1)));
}

TEST_F(Monitor, ListOperations)
{
    ASSERT_EQ(1, AddMonitorEntry(Record(Ip(10, 0, 1, 1), kMacA, "one")));
    ASSERT_EQ(1, AddMonitorEntry(Record(Ip(10, 0, 1, 2), kMacB, "two")));
    ASSERT_EQ(1, AddMonitorEntry(Record(Ip(10, 0, 1, 3), Bytes(), "three")));
    // The same address again fails and changes nothing, whatever the MAC.
    EXPECT_EQ(0, AddMonitorEntry(Record(Ip(10, 0, 1, 2), kMacA, "dup")));

    MonitorSnapshot s;
    EXPECT_STREQ("one", Snap(0).agent.systemName);
    EXPECT_STREQ("two", Snap(1).agent.systemName);
    EXPECT_STREQ("three", Snap(2).agent.systemName);
    EXPECT_EQ(0, ReadMonitorEntry(3, &s));
    EXPECT_EQ(0, ReadMonitorEntry(-1, &s));

    // The snapshot's bytes: the record, then alive, then answered (little-endian).
    s = Snap(0);
    const uint8_t *raw = (const uint8_t *)&s;
    EXPECT_EQ(Bytes({1, 0, 0, 0}), Bytes(raw + 1968, raw + 1972));
    EXPECT_EQ(Bytes({0, 0, 0, 0}), Bytes(raw + 1972, raw + 1976));

    AgentRecord taken;
    EXPECT_EQ(1, TakeMonitorEntry(Ip(10, 0, 1, 2).data(), &taken));
    EXPECT_STREQ("two", taken.systemName);
    EXPECT_EQ(0, TakeMonitorEntry(Ip(10, 0, 1, 2).data(), &taken));
    EXPECT_EQ(0, TakeMonitorEntry(Ip(10, 0, 1, 9).data(), nullptr));   // not watched
    EXPECT_EQ(1, TakeMonitorEntry(Ip(10, 0, 1, 1).data(), nullptr));
    EXPECT_STREQ("three", Snap(0).agent.systemName);
    EXPECT_EQ(0, ReadMonitorEntry(1, &s));
    // The address can be watched again once it is free.
    EXPECT_EQ(1, AddMonitorEntry(Record(Ip(10, 0, 1, 2), kMacB, "again")));

    ClearMonitorList();
    EXPECT_EQ(0, ReadMonitorEntry(0, &s));
}

TEST_F(Monitor, ReadsByIndexInAnyOrderAcrossChanges)
{
    const char *names[] = {"n0", "n1", "n2", "n3", "n4"};
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(1, AddMonitorEntry(Record(Ip(10, 0, 2, (uint8_t)i), Bytes(), names[i])));
    // Forwards, backwards, repeated, skipping.
    const int order[] = {0, 1, 2, 2, 4, 1, 0, 3, 4};
    for (int i : order)
        EXPECT_STREQ(names[i], Snap(i).agent.systemName) << "index " << i;

    // After each change the same index names the entry now at that position.
    Snap(2);
    ASSERT_EQ(1, TakeMonitorEntry(Ip(10, 0, 2, 1).data(), nullptr));
    EXPECT_STREQ("n2", Snap(1).agent.systemName);
    EXPECT_STREQ("n3", Snap(2).agent.systemName);
    ASSERT_EQ(1, TakeMonitorEntry(Ip(10, 0, 2, 3).data(), nullptr));
    EXPECT_STREQ("n4", Snap(2).agent.systemName);
    MonitorSnapshot s;
    EXPECT_EQ(0, ReadMonitorEntry(3, &s));
    ASSERT_EQ(1, AddMonitorEntry(Record(Ip(10, 0, 2, 9), Bytes(), "n9")));
    EXPECT_STREQ("n9", Snap(3).agent.systemName);
    ClearMonitorList();
    EXPECT_EQ(0, ReadMonitorEntry(0, &s));
    ASSERT_EQ(1, AddMonitorEntry(Record(Ip(10, 0, 2, 7), Bytes(), "n7")));
    EXPECT_STREQ("n7", Snap(0).agent.systemName);
}

// ---- outages

TEST(OutageClock, WidenedTickKeepsCountingAcrossTheWrap)
{
    TickWidener w = TickWidener();
    uint64_t first = WidenTick(&w, 0xFFFFF000u);
    // A tick a little older than the last (an answer read before the turn)
    // maps below it and leaves the widener where it was.
    EXPECT_EQ(first - 100, WidenTick(&w, 0xFFFFF000u - 100));
    EXPECT_EQ(first + 0x2000, WidenTick(&w, 0x1000u));   // wrapped
    EXPECT_EQ(first + 0x2000 - 0x1800, PeekWideTick(&w, 0xFFFFF800u));
    // A day at a time for a hundred days: two wraps and more.
    uint32_t t = 0x1000u;
    for (int day = 0; day < 100; day++)
        WidenTick(&w, t += 86400000u);
    EXPECT_EQ(first + 0x2000 + 100ull * 86400000u, PeekWideTick(&w, t));
}

TEST(OutageClock, SecondsAndLines)
{
    const struct { uint64_t ms, s; } rounding[] = {{0, 0}, {499, 0}, {500, 1}, {39501, 40}, {40499, 40}};
    for (const auto &c : rounding)
        EXPECT_EQ(c.s, OutageSeconds(c.ms)) << c.ms;
    time_t noon = 1797163200;   // 12:00:00 UTC; the line shows local time
    struct tm local;
    localtime_r(&noon, &local);
    char hms[16];
    strftime(hms, sizeof hms, "%H:%M:%S", &local);
    EXPECT_EQ(std::string("02:00:00:00:00:01 10.0.0.1 core unreachable (no answer since ") + hms + ", 47 s)",
              OutageStartText("02:00:00:00:00:01 10.0.0.1 core", (int64_t)noon * 1000, 46700));
    EXPECT_EQ("02:00:00:00:00:01 10.0.0.1 core reachable again after 77 s",
              OutageEndText("02:00:00:00:00:01 10.0.0.1 core", 77077));
}

class MonitorOutage : public Monitor {
protected:
    std::string dir;
    void SetUp() override
    {
        Monitor::SetUp();
        char tmpl[] = "/tmp/outageXXXXXX";
        dir = mkdtemp(tmpl);
        std::string why;
        ASSERT_EQ(StateOpen(dir, &why), STATE_OPENED) << why;
        HistoryStart({90, 1000, 1000});
    }
    void TearDown() override
    {
        Monitor::TearDown();
        HistoryStop();
        StateClose();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }
};

// One outage of switch B at 10.0.0.2 named "b": its clock starting at start,
// polled every interval; answering its first poll 20 ms after it (or never
// before the outage), and answering again 77 ms after the poll of step back.
TEST_F(MonitorOutage, MeasuredFromTheLastAnswerToTheFirstAnswerAfter)
{
    const struct Case {
        const char *name;
        uint32_t start, interval;
        bool answersFirst;
        uint64_t back;            // the step whose poll it answers again
        uint64_t detectionMs, outageMs;
    } cases[] = {
        // Three polls missed after the one answered: declared 4 intervals
        // after it, not at the moment of the third miss; the outage runs
        // from that answer, 77 s at 15 s.
        {"answered, then silent", 100000, 15000, true, 5, 4 * 15000 - 20, 5 * 15000 + 77 - 20},
        // Never answered: silent since its first poll, which counts as a miss.
        {"never answered", 100000, 15000, false, 3, 2 * 15000, 3 * 15000 + 77},
        {"the tick wraps in between", 0xFFFFFFFFu - 30000, 15000, true, 5, 4 * 15000 - 20, 5 * 15000 + 77 - 20},
        {"at 1 s, 40 polls", 5000, 1000, true, 41, 4 * 1000 - 20, 41 * 1000 + 77 - 20},
        // Longer than the tick's 49 days.
        {"silent for 58 days", 5000, 1000000, true, 5000, 4 * 1000000 - 20, 5000ull * 1000000 + 77 - 20},
    };
    const Bytes answer = Cat({Header(6, kMacB), IpItem(Ip(10, 0, 0, 2)), NameItem("b")});
    const std::regex start("02:11:22:33:44:55 10\\.0\\.0\\.2 b unreachable \\(no answer since "
                           "\\d\\d:\\d\\d:\\d\\d, (\\d+) s\\)\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearMonitorList();
        SetPollingIntervalMs(c.interval);
        s_now = c.start;
        ASSERT_EQ(1, AddMonitorEntry(Record(Ip(10, 0, 0, 2), kMacB, "b")));
        testing::internal::CaptureStdout();
        Turn();
        if (c.answersFirst)
            Answer(answer, Ip(10, 0, 0, 2), s_now + 20);
        for (uint64_t step = 1; step <= c.back; step++) {
            s_now += c.interval;
            Turn();
        }
        EXPECT_EQ(0u, Snap(0).alive);
        Answer(answer, Ip(10, 0, 0, 2), s_now + 77);
        std::string log = LogTexts(testing::internal::GetCapturedStdout());
        EXPECT_EQ(1u, Snap(0).alive);

        // The log: its start once, with the detection delay, and its end once,
        // with the whole length.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(log, m, start)) << log;
        EXPECT_EQ(std::to_string(OutageSeconds(c.detectionMs)), m[1].str());
        std::string end = "02:11:22:33:44:55 10.0.0.2 b reachable again after " +
                          std::to_string(OutageSeconds(c.outageMs)) + " s\n";
        EXPECT_EQ(m.str() + end, log);

        // The figures a scrape reads.
        std::vector<MonitorFigure> figures;
        ASSERT_EQ(1, SnapshotMonitorFigures(figures, s_now + 100));
        ASSERT_EQ(1u, figures.size());
        EXPECT_EQ(1u, figures[0].outagesEnded);
        EXPECT_EQ(c.outageMs, figures[0].lastOutageMs);
        EXPECT_EQ(c.detectionMs, figures[0].lastDetectionMs);
        EXPECT_EQ(23u, figures[0].sinceAnswerMs);

        // The history: both rows carry the detection delay, the end the length.
        HistoryFlush();
        HistoryQuery q;
        q.limit = 2;
        std::string json;
        ASSERT_TRUE(HistoryQueryJson("events", q, &json));
        auto rows = nlohmann::json::parse(json);
        ASSERT_EQ(2u, rows.size());
        EXPECT_EQ("reachable", rows[0]["kind"]);
        EXPECT_EQ(c.outageMs, rows[0]["outage_ms"].get<uint64_t>());
        EXPECT_EQ(c.detectionMs, rows[0]["detection_ms"].get<uint64_t>());
        EXPECT_EQ("unreachable", rows[1]["kind"]);
        EXPECT_TRUE(rows[1]["outage_ms"].is_null());
        EXPECT_EQ(c.detectionMs, rows[1]["detection_ms"].get<uint64_t>());
        EXPECT_EQ("02:11:22:33:44:55", rows[1]["mac"]);
    }
}

TEST_F(MonitorOutage, EachOutageCountedAndTheLastOneKept)
{
    const Bytes answer = Cat({Header(6, kMacB), IpItem(Ip(10, 0, 0, 2))});
    ASSERT_EQ(1, AddMonitorEntry(Record(Ip(10, 0, 0, 2), kMacB, "b")));
    testing::internal::CaptureStdout();
    Turn();
    Answer(answer, Ip(10, 0, 0, 2), s_now + 10);
    // Silent for 5 and then 6 intervals from an answer 10 ms after its poll,
    // each time declared at the third miss, 4 intervals after that poll.
    for (uint32_t polls : {5u, 6u}) {
        RunFor(polls * T);
        EXPECT_EQ(0u, Snap(0).alive);
        Answer(answer, Ip(10, 0, 0, 2), s_now + 10);
    }
    std::string log = LogTexts(testing::internal::GetCapturedStdout());
    std::vector<MonitorFigure> figures;
    ASSERT_EQ(1, SnapshotMonitorFigures(figures, s_now));
    EXPECT_EQ(2u, figures[0].outagesEnded);
    EXPECT_EQ(6u * T, figures[0].lastOutageMs);
    EXPECT_EQ(4u * T - 10, figures[0].lastDetectionMs);
    // Each outage once at its start and once at its end; no other line at info.
    EXPECT_EQ(4, (int)std::count(log.begin(), log.end(), '\n')) << log;
    size_t first = log.find("reachable again after 75 s\n"), second = log.find("reachable again after 90 s\n");
    EXPECT_NE(std::string::npos, first) << log;
    EXPECT_NE(std::string::npos, second) << log;
    EXPECT_LT(first, second);
}

}  // namespace
