// Command datagrams against bytes written out by hand, and the operation list
// (answers, timeouts, hand-over) with the engine clock under the test's control.
#include <gtest/gtest.h>
#include "test_bytes.h"
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "devcfg/commands.h"
#include "devcfg/operations.h"
#include "engine/events.h"
#include "engine/agent_table.h"
#include "engine/config.h"
#include "engine/list.h"
#include "engine/wire.h"
#include "platform/tick.h"

namespace {


// The fixtures install this cookie as the engine magic cookie, so it appears in bytes 16–19 of
// every header.
const uint32_t kCookie = 0xC0FFEE01u;
const uint8_t kMac[6] = {0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E};

// Request header: proto_ver 2, family 0, agent MAC 00-0A-1B-2C-3D-4E,
// interface_ver 0, the type, status 0, cookie C0FFEE01, sender_mac zero,
// seq_no 0x1234, reserved zero.
Bytes ReqHeader(uint8_t type)
{
    // The header is 40 bytes (14 + 14 + 12). The datagram sizes checked below are this plus the
    // item bytes, e.g. 40 + 8 + 5 = 53.
    return {0x00, 0x02, 0x00, 0x00, 0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x00, 0x00, 0x00, type,
            0x00, 0x00, 0xC0, 0xFF, 0xEE, 0x01, 0, 0, 0, 0, 0, 0, 0x12, 0x34,
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// The record is zeroed first, so every text is empty, funBitmap0 and dhcpMode are 0, and only the
// MAC and the three IPv4 fields carry values.
AgentRecord BaseRecord()
{
    AgentRecord r;
    memset(&r, 0, sizeof r);
    memcpy(r.macAddr, kMac, 6);
    const uint8_t ip[4] = {192, 168, 1, 10}, mask[4] = {255, 255, 255, 0}, gw[4] = {192, 168, 1, 1};
    memcpy(r.agentIpAddr, ip, 4);
    memcpy(r.agentNetmask, mask, 4);
    memcpy(r.agentGateway, gw, 4);
    return r;
}

Bytes Build(const AgentRecord &r, CommandKind kind, int unicast)
{
    // The full MAX_DATAGRAM buffer is passed so the check below can confirm that nothing past the
    // returned length was left non-zero.
    uint8_t buf[MAX_DATAGRAM];
    memset(buf, 0xEE, sizeof buf);   // the builder must zero what it does not write
    uint32_t len = BuildCommandDatagram(r, kind, unicast, 0x1234, buf);
    EXPECT_LE(len, MAX_DATAGRAM);
    for (uint32_t i = len; i < MAX_DATAGRAM; i++)
        if (buf[i] != 0) {
            ADD_FAILURE() << "byte " << i << " past the datagram is not zero";
            break;
        }
    return Bytes(buf, buf + len);
}

class Commands : public ::testing::Test {
protected:
    // The cookie is set before each test because the expected headers hard-code it.
    void SetUp() override { SetEngineMagicCookie(kCookie); }
};

TEST_F(Commands, SmallestSettingsBodies)
{
    // funBitmap0 0, dhcpMode 0: item 6 and item 10 only.
    AgentRecord r = BaseRecord();
    r.agentInterfaceVer = 1;
    Bytes v1 = Build(r, CMD_CFG, 0);
    // Each item is a 16-bit type and a 16-bit length that counts its own 4 header bytes. The
    // gateway item (6) is therefore 0x0008 for 4 address bytes. Item 10 is 5 bytes with interface
    // version 1 and 6 bytes, a 16-bit mode, with version 2.
    EXPECT_EQ(Cat({ReqHeader(3),
                   {0x00, 0x06, 0x00, 0x08, 192, 168, 1, 1},
                   {0x00, 0x0A, 0x00, 0x05, 0x00}}),
              v1);
    EXPECT_EQ(53u, v1.size());

    r.agentInterfaceVer = 2;
    Bytes v2 = Build(r, CMD_CFG, 0);
    EXPECT_EQ(Cat({ReqHeader(3),
                   {0x00, 0x06, 0x00, 0x08, 192, 168, 1, 1},
                   {0x00, 0x0A, 0x00, 0x06, 0x00, 0x00}}),
              v2);
    EXPECT_EQ(54u, v2.size());
}

TEST_F(Commands, EverySelectedItemInItsOrder)
{
    AgentRecord r = BaseRecord();
    // Each bit selects one item: 0x100 old password (item 9), 0x1 product (1), 0x2 system name
    // (2), 0x4 location (3), 0x8 IP (4), 0x10 netmask (5), 0x80 new password (8), and 0x200000
    // group timer (0x16). The items go out in the order listed below, not in bit order.
    r.funBitmap0 = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x80 | 0x100 | 0x200000;
    strcpy(r.oldPassword, "old");
    strcpy(r.productName, "GS-108");
    strcpy(r.systemName, "core1");
    strcpy(r.location, "rack 4");
    strcpy(r.newPasseord, "secret");
    r.dhcpMode = 0;
    r.groupTimer = 300;
    // Never sent, whatever they hold.
    const uint8_t dns[4] = {8, 8, 8, 8};
    memcpy(r.agentDNS1, dns, 4);
    memcpy(r.trapIpAddr, dns, 4);
    r.vlanID = 7;
    strcpy(r.wifiSSID, "net");

    // Text items carry no terminator: "old" gives length 4 + 3 = 7. The group timer 300 is sent
    // big-endian as 00 00 01 2C.
    EXPECT_EQ(Cat({ReqHeader(3),
                   {0x00, 0x09, 0x00, 0x07}, Str("old"),
                   {0x00, 0x01, 0x00, 0x0A}, Str("GS-108"),
                   {0x00, 0x02, 0x00, 0x09}, Str("core1"),
                   {0x00, 0x03, 0x00, 0x0A}, Str("rack 4"),
                   {0x00, 0x04, 0x00, 0x08, 192, 168, 1, 10},
                   {0x00, 0x05, 0x00, 0x08, 255, 255, 255, 0},
                   {0x00, 0x06, 0x00, 0x08, 192, 168, 1, 1},
                   {0x00, 0x08, 0x00, 0x0A}, Str("secret"),
                   {0x00, 0x0A, 0x00, 0x06, 0x00, 0x00},
                   {0x00, 0x16, 0x00, 0x08, 0x00, 0x00, 0x01, 0x2C}}),
              Build(r, CMD_CFG, 0));
}

TEST_F(Commands, ConditionalItemsLeftOut)
{
    const Bytes gw = {0x00, 0x06, 0x00, 0x08, 192, 168, 1, 1};
    // Every case except the dhcpMode cases sets bit 0x200 so that item 10 drops out and the
    // gateway item is the only fixed part. The body then differs only by the item under test. Item
    // 8 needs both bit 0x80 and a non-empty password. A group timer of 0xFFFFFFFF is left out,
    // while 0xFFFFFFFE is sent.
    const struct {
        const char *what;
        uint32_t bits;
        uint16_t dhcpMode;
        const char *newPassword;
        uint32_t groupTimer;
        Bytes body;
    } cases[] = {
        {"dhcpMode 3 never sends item 10", 0, 3, "", 0, gw},
        {"bit 0x200 leaves out item 10", 0x200, 0, "", 0, gw},
        {"empty new password with bit 0x80", 0x80 | 0x200, 0, "", 0, gw},
        {"new password without bit 0x80", 0x200, 0, "pw", 0, gw},
        {"new password with bit 0x80", 0x80 | 0x200, 0, "pw", 0, Cat({gw, {0x00, 0x08, 0x00, 0x06}, Str("pw")})},
        {"groupTimer 0xFFFFFFFF", 0x200000 | 0x200, 0, "", 0xFFFFFFFFu, gw},
        {"groupTimer 0xFFFFFFFE", 0x200000 | 0x200, 0, "", 0xFFFFFFFEu,
         Cat({gw, {0x00, 0x16, 0x00, 0x08, 0xFF, 0xFF, 0xFF, 0xFE}})},
        {"groupTimer without its bit", 0x200, 0, "", 60, gw},
        {"dhcpMode 2 as 16 bits", 0, 2, "", 0, Cat({gw, {0x00, 0x0A, 0x00, 0x06, 0x00, 0x02}})},
    };
    for (const auto &c : cases) {
        AgentRecord r = BaseRecord();
        r.funBitmap0 = c.bits;
        r.dhcpMode = c.dhcpMode;
        strcpy(r.newPasseord, c.newPassword);
        r.groupTimer = c.groupTimer;
        EXPECT_EQ(Cat({ReqHeader(3), c.body}), Build(r, CMD_CFG, 0)) << c.what;
    }
}

TEST_F(Commands, ZeroAddresses)
{
    // These are items 4, 5 and 6 with all address bytes zero. Bits 0x8 and 0x10 select the first
    // two, and the gateway item is always present.
    const Bytes zeros = Cat({{0x00, 0x04, 0x00, 0x08, 0, 0, 0, 0},
                             {0x00, 0x05, 0x00, 0x08, 0, 0, 0, 0},
                             {0x00, 0x06, 0x00, 0x08, 0, 0, 0, 0}});
    AgentRecord r = BaseRecord();
    r.funBitmap0 = 0x8 | 0x10;

    // Settings for a switch on DHCP: zero addresses, and the mode itself.
    r.dhcpMode = 1;
    EXPECT_EQ(Cat({ReqHeader(3), zeros, {0x00, 0x0A, 0x00, 0x06, 0x00, 0x01}}), Build(r, CMD_CFG, 0));

    // Operate code 2 zeroes them whatever the mode.
    r.dhcpMode = 0;
    EXPECT_EQ(Cat({ReqHeader(3), zeros, {0x00, 0x0A, 0x00, 0x06, 0x00, 0x00}}), Build(r, CMD_CFG_NO_ADDRESS, 0));

    // Restore defaults follows the settings rule.
    r.dhcpMode = 1;
    EXPECT_EQ(Cat({ReqHeader(17), zeros, {0x00, 0x0A, 0x00, 0x06, 0x00, 0x01}}), Build(r, CMD_RESTORE_DEFAULT, 0));
    r.dhcpMode = 0;
    // With dhcpMode 0 the restore sends the record's real addresses under request type 17.
    EXPECT_EQ(Cat({ReqHeader(17),
                   {0x00, 0x04, 0x00, 0x08, 192, 168, 1, 10},
                   {0x00, 0x05, 0x00, 0x08, 255, 255, 255, 0},
                   {0x00, 0x06, 0x00, 0x08, 192, 168, 1, 1},
                   {0x00, 0x0A, 0x00, 0x06, 0x00, 0x00}}),
              Build(r, CMD_RESTORE_DEFAULT, 0));
}

TEST_F(Commands, PasswordBody)
{
    AgentRecord r = BaseRecord();
    // The old password is sent as item 9 even when empty (length 4). The new password goes in item
    // 8, which is empty here.
    r.funBitmap0 = 0;   // the password body ignores the selection
    strcpy(r.oldPassword, "admin");
    EXPECT_EQ(Cat({ReqHeader(3), {0x00, 0x09, 0x00, 0x09}, Str("admin"), {0x00, 0x08, 0x00, 0x04}}),
              Build(r, CMD_PASSWORD, 0));

    strcpy(r.oldPassword, "");
    strcpy(r.newPasseord, "n3w");
    // With unicast 1 the same body goes out under request type 7 instead of 3.
    EXPECT_EQ(Cat({ReqHeader(7), {0x00, 0x09, 0x00, 0x04}, {0x00, 0x08, 0x00, 0x07}, Str("n3w")}),
              Build(r, CMD_PASSWORD, 1));

    uint8_t buf[MAX_DATAGRAM] = {};
    // The returned length is two 4-byte item headers plus 5 and 3 text bytes, i.e. 16.
    EXPECT_EQ(8u + 5 + 3, BuildPasswordBody("admin", "n3w", buf));
}

TEST_F(Commands, TextsCutToTheirItemLimits)
{
    // Records loaded from elsewhere may lack the terminator; the items still
    // stop at their limits (20 for names and passwords, 40 for the product).
    AgentRecord r = BaseRecord();
    // Bit 0x200 keeps item 10 out, so only the three text items and the gateway remain. The limits
    // appear in the length fields: 0x18 = 4 + 20 and 0x2C = 4 + 40.
    r.funBitmap0 = 0x100 | 0x1 | 0x2 | 0x200;
    memset(r.oldPassword, 'p', sizeof r.oldPassword);
    memset(r.productName, 'q', sizeof r.productName);
    memset(r.systemName, 's', sizeof r.systemName);
    Bytes p20(20, 'p'), q40(40, 'q'), s20(20, 's');
    EXPECT_EQ(Cat({ReqHeader(3),
                   {0x00, 0x09, 0x00, 0x18}, p20,
                   {0x00, 0x01, 0x00, 0x2C}, q40,
                   {0x00, 0x02, 0x00, 0x18}, s20,
                   {0x00, 0x06, 0x00, 0x08, 192, 168, 1, 1}}),
              Build(r, CMD_CFG, 0));
}

TEST_F(Commands, PacketTypes)
{
    // The pairs are broadcast 3/4, unicast 7/8 and restore 17/18. Types 14/15 need isLoaderMode
    // exactly 1 together with interface version 4 or bit 31. Loader value 2 and loader 1 with
    // neither condition keep the ordinary types.
    const struct {
        CommandKind kind;
        int unicast;
        uint32_t loader;
        uint16_t interfaceVer;
        uint32_t bits;
        uint16_t request, answer;
    } cases[] = {
        {CMD_CFG, 0, 0, 0, 0, 3, 4},
        {CMD_CFG, 1, 0, 0, 0, 7, 8},
        {CMD_PASSWORD, 0, 0, 0, 0, 3, 4},
        {CMD_PASSWORD, 1, 0, 0, 0, 7, 8},
        {CMD_CFG_NO_ADDRESS, 1, 0, 0, 0, 7, 8},
        {CMD_RESTORE_DEFAULT, 0, 0, 0, 0, 17, 18},
        {CMD_RESTORE_DEFAULT, 1, 0, 0, 0, 17, 18},
        // Loader mode needs interface version 4 or bit 31 as well.
        {CMD_RESTORE_DEFAULT, 0, 1, 4, 0, 14, 15},
        {CMD_CFG, 1, 1, 4, 0, 14, 15},
        {CMD_PASSWORD, 0, 1, 2, 0x80000000u, 14, 15},
        {CMD_CFG, 0, 1, 2, 0, 3, 4},
        {CMD_CFG, 0, 0, 4, 0x80000000u, 3, 4},
        {CMD_RESTORE_DEFAULT, 1, 2, 4, 0, 17, 18},
    };
    for (const auto &c : cases) {
        AgentRecord r = BaseRecord();
        r.isLoaderMode = c.loader;
        r.agentInterfaceVer = c.interfaceVer;
        r.funBitmap0 = c.bits;
        uint16_t request = 0, answer = 0;
        CommandPacketTypes(r, c.kind, c.unicast, &request, &answer);
        EXPECT_EQ(c.request, request) << "kind " << c.kind << " unicast " << c.unicast << " loader " << c.loader;
        EXPECT_EQ(c.answer, answer) << "kind " << c.kind << " unicast " << c.unicast << " loader " << c.loader;
    }

    // A restore to a loader-mode switch of interface version 4, byte for byte:
    // type 14, and the agent's own interface version is not copied into the header.
    AgentRecord r = BaseRecord();
    r.isLoaderMode = 1;
    r.agentInterfaceVer = 4;
    EXPECT_EQ(Cat({ReqHeader(14),
                   {0x00, 0x06, 0x00, 0x08, 192, 168, 1, 1},
                   {0x00, 0x0A, 0x00, 0x06, 0x00, 0x00}}),
              Build(r, CMD_RESTORE_DEFAULT, 0));
}

// ---- The operation list ----

std::vector<std::string> g_pushed;
// The event sink records only the pushed word and ignores the second argument.
int RecordPush(const char *word, const std::string &)
{
    g_pushed.push_back(word);
    return 0;
}

// Puts the engine clock at a chosen tick; it runs on in real time from there.
struct Clock {
    uint32_t base;
    void StartAt(uint32_t tick)
    {
        base = tick;
        At(0);
    }
    // The offset is cleared first so that GetTick reads the raw clock. The new offset then makes
    // GetTick read base + ms, with the unsigned sum wrapping past 0xFFFFFFFF.
    void At(uint32_t ms)
    {
        SetTickOffset(0);
        SetTickOffset(base + ms - GetTick());
    }
};

Bytes AnswerHeader(uint8_t type, const uint8_t mac[6], uint16_t status, uint16_t seq)
{
    // The layout follows ReqHeader. Interface_ver is 2, the status goes in bytes 14–15 and the
    // sequence number in bytes 26–27, both big-endian.
    return {0x00, 0x02, 0x00, 0x00, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], 0x00, 0x02, 0x00, type,
            (uint8_t)(status >> 8), (uint8_t)status, 0xC0, 0xFF, 0xEE, 0x01, 0, 0, 0, 0, 0, 0,
            (uint8_t)(seq >> 8), (uint8_t)seq, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// Answers are fed straight into DevSetCallback with no socket involved.
int Answer(const Bytes &d) { return DevSetCallback(d.data(), (uint32_t)d.size(), 0); }

class Operations : public ::testing::Test {
protected:
    Clock clock;
    void SetUp() override
    {
        SetEngineMagicCookie(kCookie);
        SetEventSink(RecordPush);
        // Drain runs before the event log is cleared because timing out leftover nodes pushes
        // words that must not count in the new test.
        Drain();
        g_pushed.clear();
        DiscoverClear();
    }
    void TearDown() override
    {
        Drain();
        // The action list is freed and the sink and offset are reset, so nothing registered here
        // reaches the next test.
        FreeActionList();
        SetEventSink(nullptr);
        SetTickOffset(0);
    }
    // Times out whatever waits and takes everything out of the list.
    void Drain()
    {
        // Moving the clock four timeouts ahead makes every waiting node expire. Collecting the
        // results empties the list, and the clock is then parked at 1000000.
        clock.StartAt(GetTick() + 4 * OPERATE_TIMEOUT_MS);
        CheckOperateTimeout();
        std::vector<OperateNode> all;
        GetOperateResult(all);
        clock.StartAt(1000000);
    }
    static AgentRecord Rec(uint8_t last)
    {
        AgentRecord r = BaseRecord();
        r.macAddr[5] = last;
        return r;
    }
    static std::vector<OperateNode> Take()
    {
        std::vector<OperateNode> out;
        // GetOperateResult must return 1 even when there is nothing to hand over.
        EXPECT_EQ(1, GetOperateResult(out));
        return out;
    }
};

TEST_F(Operations, OneAnswerCompletesEveryWaitingOperationOnItsSwitch)
{
    AgentRecord a = Rec(0x4E), b = Rec(0x4F);
    AgentRecord stored = a;
    strcpy(stored.systemName, "before");
    DiscoverAppend(Rec(0x01));
    DiscoverAppend(stored);
    DiscoverAppend(stored);   // only the first copy is overwritten

    // Two operations wait on switch a and one on b. The answer from a must complete both of a's
    // nodes and leave b waiting.
    ASSERT_EQ(1, AddOperateNode(a, 0));
    ASSERT_EQ(1, AddOperateNode(b, 0));
    ASSERT_EQ(1, AddOperateNode(a, 3));
    EXPECT_TRUE(Take().empty()) << "waiting nodes are never handed over";

    // The answer carries status 0x0102 and two items, a new system name and a new IP. Both
    // completed nodes receive them.
    Bytes ans = Cat({AnswerHeader(4, a.macAddr, 0x0102, 77),
                     {0x00, 0x02, 0x00, 0x0B}, Str("renamed"),
                     {0x00, 0x04, 0x00, 0x08, 10, 0, 0, 9}});
    EXPECT_EQ(1, Answer(ans));
    EXPECT_EQ((std::vector<std::string>{"device_set", "device_set"}), g_pushed)
        << "one word per completed operation";

    std::vector<OperateNode> done = Take();
    ASSERT_EQ(2u, done.size());
    EXPECT_EQ(0, done[0].operate);
    EXPECT_EQ(3, done[1].operate);
    for (const OperateNode &n : done) {
        EXPECT_EQ(0x0102, n.result);
        EXPECT_STREQ("renamed", n.agent.systemName);
        const uint8_t ip[4] = {10, 0, 0, 9};
        EXPECT_EQ(0, memcmp(ip, n.agent.agentIpAddr, 4));
        EXPECT_EQ(2, n.agent.dhcpMode) << "the record is the parsed answer, not the request";
    }
    EXPECT_TRUE(Take().empty()) << "a finished node is handed over once";

    std::vector<AgentRecord> table;
    // Only the first table entry with a's MAC is overwritten. The entry for another switch and the
    // duplicate copy keep their old names.
    DiscoverSnapshot(table);
    ASSERT_EQ(3u, table.size());
    EXPECT_STREQ("", table[0].systemName);
    EXPECT_STREQ("renamed", table[1].systemName);
    EXPECT_STREQ("before", table[2].systemName);

    // A second answer finds nothing waiting on that switch: no change, no word.
    ans[15] = 9;
    Answer(ans);
    EXPECT_EQ(2u, g_pushed.size());
    EXPECT_TRUE(Take().empty());
}

TEST_F(Operations, AnswerFromAnUnknownSwitchChangesNothing)
{
    AgentRecord stored = Rec(0x77);
    DiscoverAppend(stored);
    ASSERT_EQ(1, AddOperateNode(Rec(0x4E), 0));
    Answer(Cat({AnswerHeader(4, stored.macAddr, 0, 5), {0x00, 0x02, 0x00, 0x05}, Str("x")}));
    EXPECT_TRUE(g_pushed.empty());
    std::vector<AgentRecord> table;
    DiscoverSnapshot(table);
    ASSERT_EQ(1u, table.size());
    EXPECT_STREQ("", table[0].systemName) << "the table is left alone when no operation waited";

    // Too short to carry a status: ignored.
    Bytes shortAns = AnswerHeader(4, Rec(0x4E).macAddr, 0, 5);
    // Fifteen bytes stop one byte into the status field, so the answer is dropped.
    shortAns.resize(15);
    Answer(shortAns);
    EXPECT_TRUE(Take().empty());
}

TEST_F(Operations, TimeoutAfterFiftySecondsOneWordPerPass)
{
    // Three nodes start at 0 and one at 20000. With the 50000 ms limit, none has expired at 49000,
    // the first three expire at 50500, and the fourth expires at 70500 (age 50500).
    clock.At(0);
    AddOperateNode(Rec(1), 0);
    AddOperateNode(Rec(2), 7);
    AddOperateNode(Rec(3), 1);
    clock.At(20000);
    AddOperateNode(Rec(4), 2);

    clock.At(49000);
    CheckOperateTimeout();
    EXPECT_TRUE(g_pushed.empty());
    EXPECT_TRUE(Take().empty());

    clock.At(50500);
    CheckOperateTimeout();
    EXPECT_EQ(std::vector<std::string>{"device_set"}, g_pushed) << "three timeouts in one pass, one word";
    CheckOperateTimeout();
    EXPECT_EQ(1u, g_pushed.size()) << "a pass that finds nothing says nothing";

    // A late answer does not change a timed-out node.
    Answer(AnswerHeader(4, Rec(2).macAddr, 0, 1));
    EXPECT_EQ(1u, g_pushed.size());

    // Timed-out nodes are handed over in the order they were added, each with OPERATE_TIMED_OUT.
    std::vector<OperateNode> done = Take();
    ASSERT_EQ(3u, done.size());
    EXPECT_EQ(0, done[0].operate);
    EXPECT_EQ(7, done[1].operate);
    EXPECT_EQ(1, done[2].operate);
    for (const OperateNode &n : done)
        EXPECT_EQ(OPERATE_TIMED_OUT, n.result);

    clock.At(70500);
    CheckOperateTimeout();
    EXPECT_EQ(2u, g_pushed.size());
    ASSERT_EQ(1u, Take().size());
}

TEST_F(Operations, TimeoutAcrossTheTickWrap)
{
    // The base sits 20000 ms before the wrap. At 40000 the raw tick has wrapped past zero, but the
    // age still comes out as 40000, so the node expires only at 51000.
    clock.StartAt(0xFFFFFFFFu - 20000);
    clock.At(0);
    AddOperateNode(Rec(1), 0);
    clock.At(40000);   // past the wrap, 40 s old
    CheckOperateTimeout();
    EXPECT_TRUE(Take().empty());
    clock.At(51000);
    CheckOperateTimeout();
    std::vector<OperateNode> done = Take();
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(OPERATE_TIMED_OUT, done[0].result);
}

TEST_F(Operations, HandOverKeepsWaitingNodesInOrder)
{
    AddOperateNode(Rec(1), 0);
    AddOperateNode(Rec(2), 0);
    AddOperateNode(Rec(3), 0);
    AddOperateNode(Rec(4), 0);
    // Answers arrive in the order 3 then 1, but the hand-over follows list order, 1 then 3. Nodes
    // 2 and 4 stay queued for the next call.
    Answer(AnswerHeader(4, Rec(3).macAddr, 1, 1));
    Answer(AnswerHeader(4, Rec(1).macAddr, 0, 1));
    std::vector<OperateNode> done = Take();
    ASSERT_EQ(2u, done.size());
    EXPECT_EQ(1, done[0].agent.macAddr[5]);
    EXPECT_EQ(0, done[0].result);
    EXPECT_EQ(3, done[1].agent.macAddr[5]);
    EXPECT_EQ(1, done[1].result);
    Answer(AnswerHeader(4, Rec(4).macAddr, 0, 1));
    Answer(AnswerHeader(4, Rec(2).macAddr, 0, 1));
    done = Take();
    ASSERT_EQ(2u, done.size());
    EXPECT_EQ(2, done[0].agent.macAddr[5]);
    EXPECT_EQ(4, done[1].agent.macAddr[5]);
}

// The whole path of an answer: the command registers its PendingAction, the
// answer matching finds it and DevSetCallback completes the node.
TEST_F(Operations, CommandAnswerThroughTheActionList)
{
    clock.At(0);
    AgentRecord r = Rec(0x4E);
    // Unknown code: a node is recorded, nothing is registered or sent.
    EXPECT_EQ(0, ExecOperate(r, 7, 0));
    EXPECT_TRUE(ListEmpty(&g_actionList));

    // Without sockets the send fails, but the node and the action are in place.
    EXPECT_EQ(0, ExecOperate(r, 0, 1));
    ASSERT_FALSE(ListEmpty(&g_actionList));
    // A unicast settings command expects answer type 8 with a 50000 ms timeout and a non-zero
    // sequence number. The later deliveries must match all of these values.
    PendingAction *a = (PendingAction *)g_actionList.prev;
    EXPECT_EQ(7, a->requestType);
    EXPECT_EQ(8, a->answerType1);
    EXPECT_EQ(0, a->answerType2);
    EXPECT_EQ(50000u, a->timeout);
    EXPECT_EQ(0, memcmp(a->targetMac, r.macAddr, 6));
    uint16_t seq = a->seqNo;
    EXPECT_NE(0, seq);

    // Each delivery builds a received packet and backdates its receive tick to createTick + age,
    // so the age check runs without real waiting.
    auto deliver = [&](uint8_t type, uint8_t macLast, uint16_t seqNo, uint32_t age) {
        AgentRecord who = Rec(macLast);
        Bytes d = Cat({AnswerHeader(type, who.macAddr, 0, seqNo), {0x00, 0x02, 0x00, 0x06}, Str("ok")});
        sockaddr_in from = {};
        ReceivedPacket *p = NewReceivedPacket(d.data(), (uint32_t)d.size(), &from, false);
        ASSERT_NE(nullptr, p);
        p->recvTick = a->createTick + age;
        HandleCommandAnswer(p);
        free(p);
    };
    // Each mismatch (answer type, MAC or sequence number) alone keeps the answer from completing
    // anything.
    deliver(4, 0x4E, seq, 1000);       // wrong answer type
    deliver(8, 0x4F, seq, 1000);       // another switch
    deliver(8, 0x4E, seq + 1, 1000);   // another request
    EXPECT_TRUE(g_pushed.empty());
    EXPECT_TRUE(Take().empty());

    // An answer at 49000 ms is within the timeout. It completes both nodes on the switch in the
    // order they were added, and it removes the action.
    deliver(8, 0x4E, seq, 49000);      // late but within the 50 s
    EXPECT_EQ((std::vector<std::string>{"device_set", "device_set"}), g_pushed) << "one per operation completed";
    EXPECT_TRUE(ListEmpty(&g_actionList));
    std::vector<OperateNode> done = Take();
    ASSERT_EQ(2u, done.size()) << "the code-7 node waits on the same switch and is completed too";
    EXPECT_EQ(7, done[0].operate);
    EXPECT_EQ(0, done[1].operate);
    EXPECT_STREQ("ok", done[1].agent.systemName);
}

} // namespace
