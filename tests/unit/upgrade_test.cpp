// The upgrade list, its scheduler and the TFTP transfer, driven with a tick
// of the test's own and with the sends captured instead of sent.
#include <gtest/gtest.h>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <unistd.h>
#include <string>
#include <vector>
#include "engine/config.h"
#include "engine/arp.h"
#include "engine/send.h"
#include "engine/wire.h"
#include "platform/binfile.h"
#include "platform/sync.h"
#include "platform/tick.h"
#include "upgrade/pins.h"
#include "upgrade/scheduler.h"
#include "upgrade/tftp.h"
#include "upgrade/upgrade_list.h"
#include "upgrade/upgrade_thread.h"

namespace fs = std::filesystem;

namespace {

typedef std::vector<uint8_t> Bytes;

// The engine's magic cookie for every test of the fixture; replies and rediscovery answers carry
// it, and a reply with any other cookie is ignored.
const uint32_t COOKIE = 0x12345678;
const uint8_t MAC_A[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t MAC_B[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
// The source port of the switch's ACKs. The first ACK of a transfer fixes this port, and later
// ACKs or ERRORs from another port are ignored.
const uint16_t AGENT_PORT = 40001;   // the agent's transfer port (host order)

enum SendKind { TO_ALL, TFTP };
// One captured send. The port is converted to host order on capture, so tests compare it with 69
// or AGENT_PORT directly.
struct Sent {
    SendKind kind;
    uint32_t addr;
    uint16_t port;   // host order
    Bytes bytes;
    bool stampedBefore;
    uint32_t agentMask;   // the mask a TFTP send chose its sockets with
};

// The scheduler's clock in milliseconds. FakeNow returns it, and Passes moves it forward by 1000
// for each pass.
uint32_t s_now;
std::vector<Sent> s_sent;
std::vector<std::pair<uint32_t, std::array<uint8_t, 6>>> s_arpSet;
std::vector<uint32_t> s_arpRemoved;

// True when some record in progress was stamped with the current tick before
// this send: an answer can then never look older than its request.
bool StampedBefore()
{
    // Walks the live upgrade list. Each node is cast straight to its record, the same way Record
    // does.
    LIST_FOR_EACH(l, UpgradeListHead()) {
        const UpgradeRecord *rec = (const UpgradeRecord *)l;
        // The stamp must equal the current tick. If a send went out before its record was stamped,
        // the stamp would still hold the older tick.
        if (rec->active && rec->last_send_time == s_now)
            return true;
    }
    return false;
}

int FakeSendToAll(uint8_t *bytes, uint32_t len)
{
    // Returns 1 so that the scheduler treats each request as sent.
    s_sent.push_back({TO_ALL, 0, 0, Bytes(bytes, bytes + len), StampedBefore(), 0});
    return 1;
}

int FakeSendTftp(uint32_t addr, uint32_t agentMask, uint16_t port, const uint8_t *bytes, uint32_t len)
{
    // The caller passes the port in network order; ntohs keeps the captured port in host order.
    s_sent.push_back({TFTP, addr, ntohs(port), Bytes(bytes, bytes + len), StampedBefore(), agentMask});
    return 1;
}

// Pairs the fake discovered list holds, and what the fake engine says to a pin.
std::vector<std::pair<uint32_t, std::array<uint8_t, 6>>> s_reported;
int s_arpRefusal;

// Returns 1 only when the address and the MAC both match one pair in s_reported. A matching MAC at
// another address gives 0.
int FakeReported(const uint8_t mac[6], uint32_t addr)
{
    for (const auto &r : s_reported)
        if (r.first == addr && memcmp(r.second.data(), mac, 6) == 0)
            return 1;
    return 0;
}

// The refusal code is written to *why before any check. Any code other than ARP_PIN_OK returns 0
// and records no entry.
int FakeSetArp(uint32_t addr, const uint8_t mac[6], int *why)
{
    *why = s_arpRefusal;
    if (s_arpRefusal != ARP_PIN_OK)
        return 0;
    std::array<uint8_t, 6> m;
    memcpy(m.data(), mac, 6);
    s_arpSet.push_back({addr, m});
    return 1;
}

// Every removal is recorded, so a test can see which pinned addresses went away with the list.
int FakeRemoveArp(uint32_t addr)
{
    s_arpRemoved.push_back(addr);
    return 1;
}

uint32_t FakeNow() { return s_now; }

// The bytes are written in memory order a, b, c, d, so the value matches an s_addr in network
// order on any host. For example, Ip(192, 168, 5, 10) holds 192 in its first byte.
uint32_t Ip(int a, int b, int c, int d)
{
    uint32_t v;
    uint8_t *p = (uint8_t *)&v;
    p[0] = (uint8_t)a; p[1] = (uint8_t)b; p[2] = (uint8_t)c; p[3] = (uint8_t)d;
    return v;
}

const uint32_t ADDR_A = Ip(192, 168, 5, 10);
const uint32_t ADDR_B = Ip(192, 168, 5, 11);

// The characters of s without the terminating NUL.
Bytes Text(const char *s) { return Bytes(s, s + strlen(s)); }
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class Upgrade : public testing::Test {
protected:
    // The upgrade timer is created once for all tests of the suite and closed after the last one.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(1, CreateUpgradeTimer());
    }
    static void TearDownTestSuite()
    {
        CloseUpgradeTimer();
    }

    void SetUp() override
    {
        savedIo_ = CurrentUpgradeIo();
        // The initializer is positional, so the six functions must follow the field order of
        // UpgradeIo; the timer test later replaces the now field alone.
        SetUpgradeIo({FakeSendToAll, FakeSendTftp, FakeSetArp, FakeRemoveArp, FakeNow, FakeReported});
        // Both agents are reported at their own addresses, so by default their pins are allowed.
        // Tests that want a refusal change s_arpRefusal or use an unreported pair.
        s_reported = {{ADDR_A, {MAC_A[0], MAC_A[1], MAC_A[2], MAC_A[3], MAC_A[4], MAC_A[5]}},
                      {ADDR_B, {MAC_B[0], MAC_B[1], MAC_B[2], MAC_B[3], MAC_B[4], MAC_B[5]}}};
        s_arpRefusal = ARP_PIN_OK;
        savedCookie_ = EngineMagicCookie();
        SetEngineMagicCookie(COOKIE);
        // 0xFFFF0000 is 65,536 ms below the wrap. Any test that runs more than 65 passes crosses
        // zero: Passes(66) leaves s_now at 0x1D0. Ages are unsigned differences, so they must
        // survive the wrap.
        s_now = 0xFFFF0000u;   // just below the wrap: ages are unsigned differences
        s_sent.clear();
        s_arpSet.clear();
        s_arpRemoved.clear();
        // mkdtemp rewrites the XXXXXX in the template in place, so dir_ is copied from tmpl only
        // after the call succeeds.
        char tmpl[] = "/tmp/upgrade_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        UpgradeSettings s = GetUpgradeSettings();
        // Every firmware path a test gives lies inside this folder; the folder check refuses
        // anything outside it.
        s.firmwareDir = dir_;   // images are only read inside the firmware folder
        SetUpgradeSettings(s);
        // Clears any firmware settings left by an earlier test, so each test sets its own image
        // before starting.
        ForgetFirmwareSettings();
    }

    void TearDown() override
    {
        // The list is cleared while the fake io is still installed, so removals of pinned entries
        // reach FakeRemoveArp and not the real engine.
        ClearUpgradeList();
        SetUpgradeIo(savedIo_);
        SetEngineMagicCookie(savedCookie_);
        // savedSettings_ is taken when the fixture is constructed, before SetUp changes
        // firmwareDir, so this restores the settings as they were before the test.
        SetUpgradeSettings(savedSettings_);
        fs::remove_all(dir_);
    }

    // A firmware file whose byte i is (i * 7 + i / 512) & 0xFF.
    std::string WriteFirmware(size_t size, const char *name = "fw.bin")
    {
        std::string path = dir_ + "/" + name;
        std::ofstream f(path, std::ios::binary);
        for (size_t i = 0; i < size; i++)
            f.put((char)((i * 7 + i / 512) & 0xFF));
        return path;
    }

    Bytes FileBytes(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    void UseFirmware(size_t size, const char *type = "firmware", const char *key = "k3y")
    {
        path_ = WriteFirmware(size);
        // SetFirmwareSettings refuses a declared size of 0, so an empty image is declared as 1
        // byte. The size the transfer sends is the measured one, as the zero-size case of
        // TransferSizesAtBlockBoundaries shows.
        ASSERT_EQ(1, SetFirmwareSettings(path_.c_str(), type, key, (int32_t)(size ? size : 1)));
    }

    static AgentRecord Agent(const uint8_t mac[6], uint32_t addr, uint32_t rebootSec = 0, uint32_t eraseSec = 0)
    {
        AgentRecord rec;
        memset(&rec, 0, sizeof rec);
        memcpy(rec.macAddr, mac, 6);
        memcpy(rec.agentIpAddr, &addr, 4);
        const uint8_t mask[4] = {255, 255, 255, 0};
        memcpy(rec.agentNetmask, mask, 4);
        strcpy(rec.oldPassword, "admin");
        rec.upgradeRebootTime = rebootSec;
        rec.upgradeEreaseFlashTime = eraseSec;
        return rec;
    }

    // Returns the record at position index in list order, or nullptr when the list is shorter.
    static UpgradeRecord *Record(int index)
    {
        int i = 0;
        LIST_FOR_EACH(l, UpgradeListHead())
            if (i++ == index)
                return (UpgradeRecord *)l;
        return nullptr;
    }

    // One scheduler pass per second of the test's clock.
    static void Passes(int count)
    {
        // Each pass adds one second and then runs the scheduler once, so Passes(n) stands for n
        // seconds of the timer.
        for (int i = 0; i < count; i++) {
            s_now += 1000;
            UpgradeListProcess();
        }
    }

    // Builds an UPGRADE_RSP header for rec and hands it to HandleUpgradeReply. seqDelta makes it
    // answer another request, and a null rec returns -1 without sending anything.
    static int Reply(const UpgradeRecord *rec, uint16_t status, uint32_t age = 0, int seqDelta = 0,
                     uint32_t cookie = COOKIE)
    {
        if (!rec)
            return -1;
        uint8_t d[HEADER_LEN] = {0};
        PutBe16(d + OFF_PROTO_VER, 2);
        memcpy(d + OFF_AGENT_MAC, rec->mac, 6);
        PutBe16(d + OFF_PACKET_TYPE, UPGRADE_RSP);
        PutBe16(d + OFF_STATUS, status);
        PutBe32(d + OFF_MAGIC_COOKIE, cookie);
        PutBe16(d + OFF_SEQ_NO, (uint16_t)(rec->sequence + seqDelta));
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = rec->agentAddr;
        from.sin_port = htons(64515);
        ReceivedPacket *p = NewReceivedPacket(d, sizeof d, &from, false);
        // The receive tick is set relative to the record's last send, so age is the reply's delay.
        // An age of 2999 ms is accepted, while 3000 is ignored as late.
        p->recvTick = rec->last_send_time + age;
        int r = HandleUpgradeReply(p);
        free(p);
        return r;
    }

    static int Tftp(uint32_t addr, uint16_t port, uint16_t opcode, uint16_t block)
    {
        uint8_t d[8] = {0};
        PutBe16(d, opcode);
        PutBe16(d + 2, block);
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = addr;
        from.sin_port = htons(port);
        // An ERROR (opcode 5) gets 8 bytes: opcode, error code and four zero bytes, so its message
        // is empty. An ACK is the 4 bytes of opcode and block number.
        ReceivedPacket *p = NewReceivedPacket(d, opcode == 5 ? 8 : 4, &from, true);
        int r = HandleTftpPacket(p);
        free(p);
        return r;
    }

    // By default the ACK comes from agent A on its transfer port.
    static int Ack(uint16_t block, uint32_t addr = ADDR_A, uint16_t port = AGENT_PORT)
    {
        return Tftp(addr, port, 4, block);
    }

    static int Rediscovered(const uint8_t mac[6], uint16_t type = DISCOVER_RSP)
    {
        // The header is followed by one item: type 4, length 8 (which counts the item's own four
        // header bytes) and the address 192.168.5.10.
        uint8_t d[HEADER_LEN + 8] = {0};
        PutBe16(d + OFF_PROTO_VER, 2);
        memcpy(d + OFF_AGENT_MAC, mac, 6);
        PutBe16(d + OFF_PACKET_TYPE, type);
        PutBe32(d + OFF_MAGIC_COOKIE, COOKIE);
        const uint8_t item[8] = {0x00, 0x04, 0x00, 0x08, 192, 168, 5, 10};
        memcpy(d + HEADER_LEN, item, 8);
        ReceivedPacket *p = NewReceivedPacket(d, sizeof d, nullptr, false);
        int r = HandleRediscovery(p);
        free(p);
        return r;
    }

    // Queues one agent, starts it and has its request accepted.
    UpgradeRecord *Accepted(const AgentRecord &agent)
    {
        EXPECT_EQ(1, AddUpgradeRecord(agent));
        EXPECT_EQ(1, StartUpgrade());
        UpgradeRecord *rec = Record(0);
        EXPECT_EQ(1, Reply(rec, 0, 100));
        EXPECT_EQ(UPG_WRITE_REQUESTED, rec->state);
        return rec;
    }

    // Runs the transfer with prompt ACKs until the last block is acknowledged.
    void TransferAll(UpgradeRecord *rec)
    {
        // The ACK of block 0 answers the write request. After that, each ACK names blockCounter,
        // the last block sent, until the last block is out; one more ACK ends the transfer.
        ASSERT_EQ(1, Ack(0));
        while (rec->state != UPG_LAST_BLOCK_SENT) {
            ASSERT_TRUE(rec->state == UPG_ERASING || rec->state == UPG_TRANSFERRING) << rec->state;
            ASSERT_EQ(1, Ack((uint16_t)rec->blockCounter));
        }
        ASSERT_EQ(1, Ack((uint16_t)rec->blockCounter));
        ASSERT_EQ(UPG_REBOOTING, rec->state);
    }

    // Counts captured sends of one kind, such as TO_ALL requests.
    size_t CountSends(SendKind kind) const
    {
        size_t n = 0;
        for (const Sent &s : s_sent)
            n += s.kind == kind;
        return n;
    }

    UpgradeIo savedIo_;
    uint32_t savedCookie_;
    UpgradeSettings savedSettings_ = GetUpgradeSettings();
    std::string dir_;
    std::string path_;
};

// ---- Packets against bytes written out from the formats ----

TEST_F(Upgrade, UpgradeRequestBytes)
{
    // The header is proto_ver 2, MAC_A, packet type 0x000A, the cookie 0x12345678 and sequence
    // 0x0102 in bytes 26 and 27. Each item is its type, its length including the four item-header
    // bytes, and its value: "admin" gives length 4 + 5 = 9.
    uint8_t buf[MAX_DATAGRAM];
    const Bytes header = {0x00, 0x02, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x00,
                          0x00, 0x0A, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0,
                          0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes password = Cat({{0x00, 0x09, 0x00, 0x09}, Text("admin")});
    const Bytes path = Cat({{0x00, 0x22, 0x00, 0x0D}, Text("/fw/a.bin")});
    const Bytes size = {0x00, 0x23, 0x00, 0x08, 0x00, 0x01, 0x00, 0x02};

    // An empty type still sends item 0x20, with length 4 and no value. The key item 0x21 appears
    // only for "config".
    struct Case { const char *type; Bytes items; } cases[] = {
        // The key goes out only with a configuration file.
        {"firmware", Cat({password, {0x00, 0x20, 0x00, 0x0C}, Text("firmware"), path, size})},
        {"config", Cat({password, {0x00, 0x20, 0x00, 0x0A}, Text("config"), {0x00, 0x21, 0x00, 0x07},
                        Text("k3y"), path, size})},
        {"", Cat({password, {0x00, 0x20, 0x00, 0x04}, path, size})},
    };
    for (const Case &c : cases) {
        uint32_t len = BuildUpgradeRequest(buf, 0x0102, MAC_A, "admin", c.type, "k3y", "/fw/a.bin", 0x00010002);
        EXPECT_EQ(Cat({header, c.items}), Bytes(buf, buf + len)) << c.type;
    }
}

TEST_F(Upgrade, WriteRequestDataAndRediscoveryBytes)
{
    uint8_t buf[MAX_DATAGRAM];
    // A TFTP write request: opcode 2, the file name, NUL, the mode "octet" and NUL.
    uint32_t len = BuildWriteRequest(buf, "/fw/a.bin");
    EXPECT_EQ(Cat({{0x00, 0x02}, Text("/fw/a.bin"), {0x00}, Text("octet"), {0x00}}), Bytes(buf, buf + len));

    const uint8_t payload[3] = {0xDE, 0xAD, 0x01};
    // The block number is big-endian and uses all 16 bits (0xFFFF). A payload of 0 bytes gives
    // just the 4-byte header.
    len = BuildDataPacket(buf, 0xFFFF, payload, 3);
    EXPECT_EQ(Bytes({0x00, 0x03, 0xFF, 0xFF, 0xDE, 0xAD, 0x01}), Bytes(buf, buf + len));
    len = BuildDataPacket(buf, 0, payload, 0);
    EXPECT_EQ(Bytes({0x00, 0x03, 0x00, 0x00}), Bytes(buf, buf + len));

    len = BuildRediscoveryRequest(buf);
    // The discovery request has an all-zero MAC, packet type 1, the cookie and 0x0003 in the
    // sequence field.
    const Bytes discover = {0x00, 0x02, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x01,
                            0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0x00, 0x03,
                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(discover, Bytes(buf, buf + len));
}

// ---- Settings, start and queries ----

TEST_F(Upgrade, FirmwareSettingsStopAtTheFirstRefusedPart)
{
    std::string a = WriteFirmware(10, "a.bin");
    ASSERT_EQ(1, SetFirmwareSettings(a.c_str(), "configuration", "0123456789AB", 10));
    // The type is cut to 11 characters and the key to 9, and a text that is too long is still
    // accepted.
    EXPECT_STREQ("configurati", GetFirmwareSettings().upgradeType);   // 11 characters
    EXPECT_STREQ("012345678", GetFirmwareSettings().encryptKey);       // 9 characters
    // A missing file leaves everything as it was.
    EXPECT_EQ(0, SetFirmwareSettings((dir_ + "/none.bin").c_str(), "config", "x", 99));
    EXPECT_EQ(a, GetFirmwareSettings().path);
    EXPECT_STREQ("configurati", GetFirmwareSettings().upgradeType);
    EXPECT_EQ(10, GetFirmwareSettings().declaredSize);
    // A size of 0 is refused after path, type and key were taken.
    EXPECT_EQ(0, SetFirmwareSettings(a.c_str(), "config", "x", 0));
    EXPECT_STREQ("config", GetFirmwareSettings().upgradeType);
    EXPECT_EQ(10, GetFirmwareSettings().declaredSize);
    // A directory is not a firmware file.
    EXPECT_EQ(0, SetFirmwareSettings(dir_.c_str(), "", "", 1));
}

// One switch after another: a second start while one runs (another client
// pressing "Start upgrade") starts none more.
TEST_F(Upgrade, SecondStartAddsNoConcurrencyAtOneAtATime)
{
    // parallel 1 allows one agent in progress at a time.
    UpgradeSettings s = GetUpgradeSettings();
    s.parallel = 1;
    SetUpgradeSettings(s);
    UseFirmware(1000);
    const uint8_t macB[6] = {2, 0, 0, 0, 0, 0x0b};
    ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_A, ADDR_A, 200, 5)));
    ASSERT_EQ(1, AddUpgradeRecord(Agent(macB, Ip(10, 0, 0, 0x0b), 200, 5)));
    ASSERT_EQ(1, StartUpgrade());
    // The second start finds no free place and returns 0, while the second record stays waiting.
    EXPECT_EQ(0, StartUpgrade());
    EXPECT_EQ(UPG_REQUESTED, Record(0)->state);
    EXPECT_EQ(UPG_WAITING, Record(1)->state);
    EXPECT_EQ(1, UpgradeRunningCount());
}

TEST_F(Upgrade, StartSendsTheRequestAndPinsTheAgent)
{
    UseFirmware(1000, "config", "k3y");
    EXPECT_EQ(0, StartUpgrade());   // nothing queued
    ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_A, ADDR_A, 200, 5)));
    UpgradeRecord *rec = Record(0);
    EXPECT_EQ(UPG_WAITING, rec->state);
    // The agent reported 200 s, but a configuration upgrade uses 80 s whatever the switch reports.
    EXPECT_EQ(80, rec->rebootTime);   // a configuration file reboots faster
    ASSERT_EQ(1, StartUpgrade());
    EXPECT_EQ(UPG_REQUESTED, rec->state);
    EXPECT_EQ(1u, rec->active);
    EXPECT_EQ(1000, rec->fileSize);
    // The record's send stamp is the current tick, and stampedBefore confirms that it was set
    // before the request left.
    EXPECT_EQ(s_now, rec->last_send_time);
    ASSERT_EQ(1u, s_sent.size());
    EXPECT_EQ(TO_ALL, s_sent[0].kind);
    EXPECT_TRUE(s_sent[0].stampedBefore);
    uint8_t expect[MAX_DATAGRAM];
    // The expected request is built with the record's own sequence number, the configuration type,
    // the key and the firmware path.
    uint32_t len = BuildUpgradeRequest(expect, rec->sequence, MAC_A, "admin", "config", "k3y", path_.c_str(), 1000);
    EXPECT_EQ(Bytes(expect, expect + len), s_sent[0].bytes);
    // Pinned once the switch answers from its address, not before.
    EXPECT_TRUE(s_arpSet.empty());
    // The first accepted reply from ADDR_A pins MAC_A at ADDR_A once.
    ASSERT_EQ(1, Reply(rec, 0));
    ASSERT_EQ(1u, s_arpSet.size());
    EXPECT_EQ(ADDR_A, s_arpSet[0].first);
    EXPECT_EQ(0, memcmp(MAC_A, s_arpSet[0].second.data(), 6));

    uint8_t mac[6];
    uint32_t addr;
    // GetUpgradingAgent reports the agent in progress together with its address.
    ASSERT_EQ(1, GetUpgradingAgent(mac, &addr));
    EXPECT_EQ(0, memcmp(MAC_A, mac, 6));
    EXPECT_EQ(ADDR_A, addr);

    // The static entries go with the list.
    ClearUpgradeList();
    // Clearing the list removes each static entry it pinned; here that is exactly one, ADDR_A.
    EXPECT_EQ(std::vector<uint32_t>{ADDR_A}, s_arpRemoved);
    EXPECT_EQ(0, GetUpgradingAgent(mac, &addr));
}

// A reported pair is pinned only when the switch answers the upgrade
// request from that very address.
TEST_F(Upgrade, NoStaticArpEntryWhenTheAnswerComesFromAnotherAddress)
{
    UseFirmware(10);
    ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_A, ADDR_A)));
    ASSERT_EQ(1, StartUpgrade());
    UpgradeRecord *rec = Record(0);
    // An answer from ADDR_B is not the address the pair was reported at, so nothing is pinned.
    PinAnsweringAgent(rec, ADDR_B);
    EXPECT_EQ(0u, rec->arpSet);
    EXPECT_TRUE(s_arpSet.empty());
    // A later call with the right address still pins nothing: only the first answer to a request
    // may pin.
    PinAnsweringAgent(rec, ADDR_A);   // asked once, answered once
    EXPECT_TRUE(s_arpSet.empty());
}

// A pin only for a pair a switch reported itself, and only when the engine
// takes it; the upgrade goes on either way.
TEST_F(Upgrade, NoStaticArpEntryUnlessReportedAndAllowed)
{
    // Each case differs in one way: a MAC that was never reported, a reported MAC at the wrong
    // address, an address nobody reported, or the engine's refusal.
    const uint8_t zero[6] = {0};
    struct {
        const char *what;
        const uint8_t *mac;
        uint32_t addr;
        int refusal;
    } cases[] = {
        {"zero MAC", zero, ADDR_A, ARP_PIN_OK},
        {"a reported MAC at another address", MAC_A, ADDR_B, ARP_PIN_OK},
        {"a made-up address", MAC_A, Ip(192, 168, 5, 1), ARP_PIN_OK},
        {"refused by the engine (a gateway)", MAC_A, ADDR_A, ARP_REFUSED_GATEWAY},
    };
    UseFirmware(10);
    for (const auto &c : cases) {
        s_arpSet.clear();
        s_arpRemoved.clear();
        s_arpRefusal = c.refusal;
        // Each case starts from an empty list, so Record(0) is always this case's agent.
        ASSERT_EQ(1, AddUpgradeRecord(Agent(c.mac, c.addr)));
        ASSERT_EQ(1, StartUpgrade()) << c.what;
        EXPECT_EQ(UPG_REQUESTED, Record(0)->state) << c.what;
        Reply(Record(0), 0);
        EXPECT_EQ(0u, Record(0)->arpSet) << c.what;
        EXPECT_TRUE(s_arpSet.empty()) << c.what;
        ClearUpgradeList();
        // Nothing was pinned, so clearing the list removes nothing.
        EXPECT_TRUE(s_arpRemoved.empty()) << c.what;
    }
}

TEST_F(Upgrade, MissingFileFailsEveryAgentWithCode1)
{
    UseFirmware(10);
    ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_A, ADDR_A)));
    ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_B, ADDR_B)));
    // The image is deleted after it was set, so StartUpgrade finds it missing and returns 0. Every
    // queued record is failed with FAIL_FILE_MISSING and nothing is sent.
    fs::remove(path_);
    EXPECT_EQ(0, StartUpgrade());
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(UPG_FAILED, Record(i)->state);
        EXPECT_EQ(FAIL_FILE_MISSING, Record(i)->failedCode);
        EXPECT_EQ(0u, Record(i)->active);
    }
    EXPECT_TRUE(s_sent.empty());
}

TEST_F(Upgrade, StatusOfAMacQueuedTwiceIsTheLaterRecord)
{
    UseFirmware(10);
    ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_A, ADDR_A)));
    ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_A, ADDR_A)));
    // Only the first record starts. The status query for MAC_A answers with the later record,
    // which is still waiting with fileSize 0.
    ASSERT_EQ(1, StartUpgrade());
    UpgradeStatus st;
    ASSERT_EQ(1, GetUpgradeStatus(MAC_A, &st));
    EXPECT_EQ(UPG_WAITING, st.state);
    EXPECT_EQ(0, st.fileSize);
    EXPECT_EQ(0, GetUpgradeStatus(MAC_B, &st));
}

// ---- The budgets of the scheduler ----

TEST_F(Upgrade, NoReplyFailsWithCode3AfterEightSecondsAndTheNextAgentStarts)
{
    UseFirmware(10);
    ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_A, ADDR_A)));
    ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_B, ADDR_B)));
    ASSERT_EQ(1, StartUpgrade());
    UpgradeRecord *a = Record(0), *b = Record(1);
    EXPECT_EQ(UPG_WAITING, b->state);
    // Seven seconds: the request at 0 s and resends at 2, 4 and 6 s, with the retry count at 3.
    Passes(7);
    EXPECT_EQ(UPG_REQUESTED, a->state);
    EXPECT_EQ(3, a->retries);
    EXPECT_EQ(4u, s_sent.size());   // the request and three resends, 2 s apart
    for (const Sent &s : s_sent) {
        EXPECT_EQ(s_sent[0].bytes, s.bytes);
        EXPECT_TRUE(s.stampedBefore);
    }
    // The eighth second fails A with FAIL_NO_REPLY. In the same pass B's request goes out,
    // carrying MAC_B at OFF_AGENT_MAC.
    Passes(1);
    EXPECT_EQ(UPG_FAILED, a->state);
    EXPECT_EQ(FAIL_NO_REPLY, a->failedCode);
    EXPECT_EQ(UPG_REQUESTED, b->state);
    EXPECT_EQ(0, memcmp(MAC_B, s_sent.back().bytes.data() + OFF_AGENT_MAC, 6));
}

TEST_F(Upgrade, RepliesAcceptRefuseOrAreIgnored)
{
    struct Case {
        const char *name;
        uint16_t status;
        uint32_t age;
        int seqDelta;
        uint32_t cookie;
        int expectState;
        int expectCode;
    } cases[] = {
        {"accepted", 0, 2999, 0, COOKIE, UPG_WRITE_REQUESTED, 0},
        {"refused 2", 2, 0, 0, COOKIE, UPG_FAILED, FAIL_REFUSED},
        {"refused 10", 10, 0, 0, COOKIE, UPG_FAILED, FAIL_REFUSED_10},
        {"unknown status", 1, 0, 0, COOKIE, UPG_REQUESTED, 0},
        {"late", 0, 3000, 0, COOKIE, UPG_REQUESTED, 0},
        {"late refusal", 2, 3000, 0, COOKIE, UPG_REQUESTED, 0},
        {"other request", 0, 0, 1, COOKIE, UPG_REQUESTED, 0},
        {"wrong cookie", 0, 0, 0, COOKIE + 1, UPG_REQUESTED, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearUpgradeList();
        s_sent.clear();
        UseFirmware(10);
        ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_A, ADDR_A)));
        ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_B, ADDR_B)));
        ASSERT_EQ(1, StartUpgrade());
        UpgradeRecord *a = Record(0);
        Reply(a, c.status, c.age, c.seqDelta, c.cookie);
        EXPECT_EQ(c.expectState, a->state);
        EXPECT_EQ(c.expectCode, a->failedCode);
        // A refusal starts the next agent; anything else leaves it waiting.
        EXPECT_EQ(c.expectState == UPG_FAILED ? UPG_REQUESTED : UPG_WAITING, Record(1)->state);
        if (c.expectState == UPG_WRITE_REQUESTED) {
            ASSERT_EQ(2u, s_sent.size());
            EXPECT_EQ(TFTP, s_sent[1].kind);
            EXPECT_EQ(ADDR_A, s_sent[1].addr);
            // The write request goes to the TFTP server port 69 at the agent's address and carries
            // the firmware path.
            EXPECT_EQ(69, s_sent[1].port);
            uint8_t wrq[MAX_DATAGRAM];
            EXPECT_EQ(Bytes(wrq, wrq + BuildWriteRequest(wrq, path_.c_str())), s_sent[1].bytes);
            EXPECT_TRUE(s_sent[1].stampedBefore);
            // A second copy of the acceptance changes nothing.
            EXPECT_EQ(0, Reply(a, 0, 0));
            EXPECT_EQ(2u, s_sent.size());
        }
    }
}

TEST_F(Upgrade, WriteRequestBudgetFailsWithCode5)
{
    UseFirmware(10);
    UpgradeRecord *rec = Accepted(Agent(MAC_A, ADDR_A));
    size_t before = s_sent.size();
    // Resends of the write request come every 2 s, and each one goes to port 69.
    Passes(6);   // resends at 2, 4 and 6 s
    EXPECT_EQ(3u, s_sent.size() - before);
    for (size_t i = before; i < s_sent.size(); i++)
        EXPECT_EQ(69, s_sent[i].port);
    Passes(4);   // the spent budget adds a retry each second
    EXPECT_EQ(3, rec->retries);
    EXPECT_EQ(UPG_WRITE_REQUESTED, rec->state);
    // The eleventh second after acceptance fails the record with FAIL_NO_TRANSFER_START, without a
    // fourth resend.
    Passes(1);
    EXPECT_EQ(UPG_FAILED, rec->state);
    EXPECT_EQ(FAIL_NO_TRANSFER_START, rec->failedCode);
    EXPECT_EQ(3u, s_sent.size() - before);
}

TEST_F(Upgrade, RetriesAreSharedBetweenStates)
{
    UseFirmware(10);
    ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_A, ADDR_A)));
    ASSERT_EQ(1, StartUpgrade());
    UpgradeRecord *rec = Record(0);
    // Six seconds of silence use up the three retries of the request.
    Passes(6);
    ASSERT_EQ(3, rec->retries);
    Passes(1);
    // The acceptance comes 1000 ms after the last send and starts the write request with the
    // retries already at 3.
    ASSERT_EQ(1, Reply(rec, 0, 1000));
    Passes(6);   // the write request is still re-sent three times
    EXPECT_EQ(UPG_WRITE_REQUESTED, rec->state);
    // In this state the write request's first spent budget is final, because the retries are
    // already used up.
    Passes(2);   // but its first spent budget ends the agent
    EXPECT_EQ(UPG_FAILED, rec->state);
    EXPECT_EQ(FAIL_NO_TRANSFER_START, rec->failedCode);
}

TEST_F(Upgrade, EraseWaitOf300SecondsEnds)
{
    UseFirmware(2000);
    // The image is 2000 bytes, more than one block, and the switch reports an erase time of 300 s.
    UpgradeRecord *rec = Accepted(Agent(MAC_A, ADDR_A, 0, 300));
    // The ACK of block 0 sends block 1 and starts the erase wait.
    ASSERT_EQ(1, Ack(0));
    ASSERT_EQ(UPG_ERASING, rec->state);
    Bytes block1 = s_sent.back().bytes;
    size_t before = s_sent.size();
    // While the switch erases, block 1 is resent once a second, and each resend counts toward the
    // 300 allowed.
    Passes(300);   // one resend of block 1 a second, 300 of them
    EXPECT_EQ(300u, s_sent.size() - before);
    EXPECT_EQ(300u, rec->resends);
    for (size_t i = before; i < s_sent.size(); i++) {
        EXPECT_EQ(block1, s_sent[i].bytes);
        EXPECT_EQ(AGENT_PORT, s_sent[i].port);
    }
    // Three more seconds pass with no send and no failure. The fourth fails the record with
    // FAIL_NO_TRANSFER_START.
    Passes(3);
    EXPECT_EQ(UPG_ERASING, rec->state);
    Passes(1);
    EXPECT_EQ(UPG_FAILED, rec->state);
    EXPECT_EQ(FAIL_NO_TRANSFER_START, rec->failedCode);
    EXPECT_EQ(300u, s_sent.size() - before);
}

TEST_F(Upgrade, EraseEndsWithTheAckOfBlock1)
{
    UseFirmware(2000);
    UpgradeRecord *rec = Accepted(Agent(MAC_A, ADDR_A, 0, 20));
    ASSERT_EQ(1, Ack(0));
    Passes(15);
    ASSERT_EQ(UPG_ERASING, rec->state);
    // The ACK of block 1 ends the erase wait at once. It also clears the resend count and moves on
    // to block 2.
    ASSERT_EQ(1, Ack(1));
    EXPECT_EQ(UPG_TRANSFERRING, rec->state);
    EXPECT_EQ(0u, rec->resends);
    EXPECT_EQ(2u, rec->blockCounter);
}

TEST_F(Upgrade, UnacknowledgedBlockFailsWithCode7)
{
    // 2000 bytes make four blocks (3 × 512 + 464), and 600 bytes make two (512 + 88). After the
    // ACK of block 1 the first image is mid-transfer while the second has sent its last block.
    struct Case { size_t size; int state; } cases[] = {
        {2000, UPG_TRANSFERRING},   // block 2 of 4 waits
        {600, UPG_LAST_BLOCK_SENT},  // block 2 is the last one
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        ClearUpgradeList();
        UseFirmware(c.size);
        UpgradeRecord *rec = Accepted(Agent(MAC_A, ADDR_A));
        ASSERT_EQ(1, Ack(0));
        ASSERT_EQ(1, Ack(1));
        ASSERT_EQ(c.state, rec->state);
        size_t before = s_sent.size();
        // Ten seconds without an ACK give three resends, 2 s apart. The eleventh second fails the
        // record with FAIL_NO_ACK.
        Passes(10);
        EXPECT_EQ(3u, s_sent.size() - before);
        EXPECT_EQ(c.state, rec->state);
        Passes(1);
        EXPECT_EQ(UPG_FAILED, rec->state);
        EXPECT_EQ(FAIL_NO_ACK, rec->failedCode);
    }
}

TEST_F(Upgrade, ShortFileSkipsTheEraseWait)
{
    UseFirmware(100);
    UpgradeRecord *rec = Accepted(Agent(MAC_A, ADDR_A, 0, 30));
    // 100 bytes fit in one block, so the ACK of block 0 sends the last block and the reported 30 s
    // erase wait never applies.
    ASSERT_EQ(1, Ack(0));
    EXPECT_EQ(UPG_LAST_BLOCK_SENT, rec->state);
    Passes(11);
    EXPECT_EQ(FAIL_NO_ACK, rec->failedCode);
}

TEST_F(Upgrade, RebootWaits)
{
    // The wait is the reboot time plus 180 s. A firmware upgrade takes the switch's time, with 0
    // giving 110 s, so 0 waits 290 s and 30 waits 210 s. A configuration upgrade always uses 80 s,
    // giving 260 s.
    struct Case { const char *type; uint32_t rebootSec; uint32_t waitSec; } cases[] = {
        {"firmware", 0, 290},
        {"firmware", 30, 210},
        {"config", 0, 260},
        {"config", 500, 260},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.rebootSec));
        ClearUpgradeList();
        s_sent.clear();
        UseFirmware(10, c.type);
        UpgradeRecord *rec = Accepted(Agent(MAC_A, ADDR_A, c.rebootSec));
        TransferAll(rec);
        size_t before = s_sent.size();
        // Until one second before the end, the record keeps rebooting and nothing is sent.
        Passes((int)c.waitSec - 1);
        EXPECT_EQ(UPG_REBOOTING, rec->state);
        EXPECT_EQ(before, s_sent.size());
        Passes(1);
        EXPECT_EQ(UPG_REDISCOVERING, rec->state);
        ASSERT_EQ(before + 1, s_sent.size());
        uint8_t discover[HEADER_LEN];
        BuildRediscoveryRequest(discover);
        // Once the wait ends, exactly one discovery request is broadcast.
        EXPECT_EQ(Bytes(discover, discover + HEADER_LEN), s_sent.back().bytes);
    }
}

TEST_F(Upgrade, SilentAgentAfterRebootFailsWithCode8)
{
    UseFirmware(10);
    // A reported reboot time of 1 s makes the wait 181 s.
    UpgradeRecord *rec = Accepted(Agent(MAC_A, ADDR_A, 1));
    TransferAll(rec);
    Passes(181);
    ASSERT_EQ(UPG_REDISCOVERING, rec->state);
    size_t before = s_sent.size();
    // Rediscovery asks once a second for 60 seconds, then three seconds pass without a send.
    Passes(63);   // 60 more discovery requests, then three retries
    EXPECT_EQ(60u, s_sent.size() - before);
    EXPECT_EQ(UPG_REDISCOVERING, rec->state);
    // An agent answering in loader mode only is not taken for back.
    EXPECT_EQ(0, Rediscovered(MAC_A, LOADER_DISCOVER_RSP));
    Passes(1);
    // The sixty-fourth second fails the record with FAIL_NOT_BACK.
    EXPECT_EQ(UPG_FAILED, rec->state);
    EXPECT_EQ(FAIL_NOT_BACK, rec->failedCode);
}

TEST_F(Upgrade, RediscoveryCompletesTheRecordWaitingForIt)
{
    UseFirmware(10);
    // The same MAC twice: the first finishes, the second must still complete.
    ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_A, ADDR_A, 1)));
    ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_A, ADDR_A, 1)));
    ASSERT_EQ(1, StartUpgrade());
    for (int i = 0; i < 2; i++) {
        UpgradeRecord *rec = Record(i);
        ASSERT_EQ(UPG_REQUESTED, rec->state);
        // Each record is accepted only once the one before it is done, so both walk the same path
        // with the same MAC.
        ASSERT_EQ(1, Reply(rec, 0, 0));
        TransferAll(rec);
        // A discovery answer during the reboot wait returns 0 and does not finish the record.
        EXPECT_EQ(0, Rediscovered(MAC_A));   // not before the reboot wait
        Passes(181);
        ASSERT_EQ(UPG_REDISCOVERING, rec->state);
        ASSERT_EQ(1, Rediscovered(MAC_A));
        EXPECT_EQ(UPG_SUCCEEDED, rec->state);
        EXPECT_EQ(0u, rec->active);
    }
    UpgradeStatus st;
    ASSERT_EQ(1, GetUpgradeStatus(MAC_A, &st));
    EXPECT_EQ(UPG_SUCCEEDED, st.state);
    ASSERT_EQ(HEADER_LEN + 8, st.answerLen);
    // The stored answer is the whole discovery reply. Byte HEADER_LEN + 4 is the first byte of its
    // address item, 192.
    EXPECT_EQ(192, st.answer[HEADER_LEN + 4]);
}

TEST_F(Upgrade, TwoAgentsInListOrder)
{
    // 700 bytes make two blocks, 512 and 188, so ACKs 0, 1 and 2 make up B's whole transfer.
    UseFirmware(700);
    ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_A, ADDR_A, 1)));
    ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_B, ADDR_B, 1)));
    ASSERT_EQ(1, StartUpgrade());
    UpgradeRecord *a = Record(0), *b = Record(1);
    ASSERT_EQ(1, Reply(a, 0, 0));
    TransferAll(a);
    EXPECT_EQ(UPG_WAITING, b->state);
    // B's ACKs do not touch A, and B does not start before A is done.
    EXPECT_EQ(0, Ack((uint16_t)a->blockCounter, ADDR_B));
    Passes(181);
    ASSERT_EQ(1, Rediscovered(MAC_A));
    ASSERT_EQ(UPG_REQUESTED, b->state);
    ASSERT_EQ(1, Reply(b, 0, 0));
    // B's first ACK comes from port 50000, which becomes its transfer port; the ACKs that follow
    // must use it.
    ASSERT_EQ(1, Ack(0, ADDR_B, 50000));
    ASSERT_EQ(1, Ack(1, ADDR_B, 50000));
    ASSERT_EQ(1, Ack(2, ADDR_B, 50000));
    EXPECT_EQ(UPG_REBOOTING, b->state);
    EXPECT_EQ(700u, b->transmitted);
    uint8_t mac[6];
    uint32_t addr;
    ASSERT_EQ(1, GetUpgradingAgent(mac, &addr));
    EXPECT_EQ(ADDR_B, addr);
}

// ---- The transfer ----

TEST_F(Upgrade, TransferSizesAtBlockBoundaries)
{
    // A transfer ends with the first block shorter than 512 bytes. An image that is a multiple of
    // 512 (including 0) therefore gets one extra empty block, while 1025 ends with a block of 1
    // byte.
    struct Case { size_t size; std::vector<uint32_t> blocks; } cases[] = {
        {0, {0}},
        {1, {1}},
        {511, {511}},
        {512, {512, 0}},
        {1024, {512, 512, 0}},
        {1025, {512, 512, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        ClearUpgradeList();
        s_sent.clear();
        UseFirmware(c.size);
        Bytes image = FileBytes(path_);
        UpgradeRecord *rec = Accepted(Agent(MAC_A, ADDR_A));
        size_t before = s_sent.size();
        TransferAll(rec);
        ASSERT_EQ(c.blocks.size(), s_sent.size() - before);
        Bytes received;
        for (size_t i = 0; i < c.blocks.size(); i++) {
            const Sent &s = s_sent[before + i];
            EXPECT_EQ(TFTP, s.kind);
            EXPECT_EQ(ADDR_A, s.addr);
            EXPECT_EQ(AGENT_PORT, s.port);
            EXPECT_TRUE(s.stampedBefore);
            ASSERT_EQ(c.blocks[i] + 4, s.bytes.size());
            // The block number's low byte is i + 1, which is enough because no case has more than
            // three blocks.
            EXPECT_EQ(Bytes({0x00, 0x03, 0x00, (uint8_t)(i + 1)}), Bytes(s.bytes.begin(), s.bytes.begin() + 4));
            received.insert(received.end(), s.bytes.begin() + 4, s.bytes.end());
        }
        // Joined in order, the payloads must equal the file byte for byte; the per-block pattern
        // catches a block that was repeated or skipped.
        EXPECT_EQ(image, received);
        EXPECT_EQ(c.size, rec->transmitted);
        EXPECT_EQ((uint32_t)c.size, (uint32_t)rec->fileSize);
    }
}

TEST_F(Upgrade, DuplicateAndStrayAcksSendNothing)
{
    UseFirmware(2000);
    UpgradeRecord *rec = Accepted(Agent(MAC_A, ADDR_A));
    ASSERT_EQ(1, Ack(0));
    ASSERT_EQ(1, Ack(1));
    size_t before = s_sent.size();
    // After the ACK of block 1, blockCounter is 2. The only ACK that moves the transfer is the one
    // for block 2, from ADDR_A on AGENT_PORT.
    EXPECT_EQ(0, Ack(1));                       // duplicate of the previous ACK
    EXPECT_EQ(0, Ack(0));                       // stale
    EXPECT_EQ(0, Ack(2, ADDR_A, AGENT_PORT + 1));   // another transfer port
    EXPECT_EQ(0, Ack(2, ADDR_B));               // another address
    EXPECT_EQ(0, Tftp(ADDR_A, AGENT_PORT, 3, 2));   // not an ACK or ERROR
    EXPECT_EQ(before, s_sent.size());
    EXPECT_EQ(2u, rec->blockCounter);
    ASSERT_EQ(1, Ack(2));
    EXPECT_EQ(before + 1, s_sent.size());
}

TEST_F(Upgrade, FinalAckAndErrorOnlyFromTheTransferPort)
{
    UseFirmware(100);
    UpgradeRecord *rec = Accepted(Agent(MAC_A, ADDR_A));
    ASSERT_EQ(1, Ack(0));
    ASSERT_EQ(UPG_LAST_BLOCK_SENT, rec->state);
    // After the last block, an ACK or ERROR from the server port 69 is ignored. Only the learned
    // transfer port counts.
    EXPECT_EQ(0, Ack(1, ADDR_A, 69));
    EXPECT_EQ(0, Tftp(ADDR_A, 69, 5, 0));
    EXPECT_EQ(UPG_LAST_BLOCK_SENT, rec->state);
    ASSERT_EQ(1, Ack(1));
    EXPECT_EQ(UPG_REBOOTING, rec->state);
    // The final ACK stamps the record, and the reboot wait is measured from that stamp.
    EXPECT_EQ(s_now, rec->last_send_time);
}

TEST_F(Upgrade, TftpErrorFailsWithCode9AndTheListRests)
{
    struct Case { const char *name; int acks; } cases[] = {
        {"error answering the write request", 0},
        {"error during the transfer", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearUpgradeList();
        UseFirmware(2000);
        ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_A, ADDR_A)));
        ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_B, ADDR_B)));
        ASSERT_EQ(1, StartUpgrade());
        UpgradeRecord *a = Record(0);
        ASSERT_EQ(1, Reply(a, 0, 0));
        // With 0 ACKs the ERROR answers the write request; with 2 ACKs it arrives mid-transfer.
        for (int i = 0; i < c.acks; i++)
            ASSERT_EQ(1, Ack((uint16_t)i));
        ASSERT_EQ(1, Tftp(ADDR_A, AGENT_PORT, 5, 2));
        EXPECT_EQ(UPG_FAILED, a->state);
        EXPECT_EQ(FAIL_TFTP_ERROR, a->failedCode);
        // After a TFTP error nothing new starts. B stays waiting even after five more seconds.
        Passes(5);
        EXPECT_EQ(UPG_WAITING, Record(1)->state);
    }
}

TEST_F(Upgrade, FileDeletedDuringTheTransferFailsWithCode1AndTheListRests)
{
    UseFirmware(2000);
    ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_A, ADDR_A)));
    ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_B, ADDR_B)));
    ASSERT_EQ(1, StartUpgrade());
    UpgradeRecord *a = Record(0);
    ASSERT_EQ(1, Reply(a, 0, 0));
    ASSERT_EQ(1, Ack(0));
    // The file goes away between the ACKs. Reading block 2 then fails A with FAIL_FILE_MISSING,
    // and B is not started.
    fs::remove(path_);
    Ack(1);
    EXPECT_EQ(UPG_FAILED, a->state);
    EXPECT_EQ(FAIL_FILE_MISSING, a->failedCode);
    EXPECT_EQ(UPG_WAITING, Record(1)->state);
}

TEST_F(Upgrade, FileShrunkAfterStartFailsWithCode2)
{
    // Block 3 covers bytes 1024 to 1535. A file of 1100 or 1024 bytes leaves it short, or empty,
    // at the ACK of block 2. With 1536 bytes block 3 is whole and block 4 comes up empty at the
    // ACK of block 3.
    struct Case { uintmax_t newSize; } cases[] = {{1536}, {1100}, {1024}, {0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.newSize);
        ClearUpgradeList();
        s_sent.clear();
        UseFirmware(2000);
        ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_A, ADDR_A)));
        ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_B, ADDR_B)));
        ASSERT_EQ(1, StartUpgrade());
        UpgradeRecord *a = Record(0);
        ASSERT_EQ(1, Reply(a, 0, 0));
        ASSERT_EQ(1, Ack(0));
        ASSERT_EQ(1, Ack(1));
        fs::resize_file(path_, c.newSize);
        size_t before = s_sent.size();
        Ack(2);
        if (c.newSize >= 1536) {
            // Block 3 is whole; block 4 comes up short.
            ASSERT_EQ(UPG_TRANSFERRING, a->state);
            Ack(3);
        }
        EXPECT_EQ(UPG_FAILED, a->state);
        EXPECT_EQ(FAIL_FILE_READ, a->failedCode);
        // No short block went out to end the image early.
        for (size_t i = before; i < s_sent.size(); i++) {
            if (s_sent[i].kind == TFTP) {
                // 516 bytes is the 4-byte header plus a full block; any shorter DATA packet would
                // have ended the image on the switch.
                EXPECT_EQ(516u, s_sent[i].bytes.size());
            }
        }
        // Unlike a TFTP error, a read failure starts the next waiting agent.
        EXPECT_EQ(UPG_REQUESTED, Record(1)->state);
    }
}

TEST_F(Upgrade, GrownFileSendsTheMeasuredSize)
{
    UseFirmware(700);
    UpgradeRecord *rec = Accepted(Agent(MAC_A, ADDR_A));
    ASSERT_EQ(1, Ack(0));
    std::ofstream(path_, std::ios::binary | std::ios::app) << std::string(1000, 'x');
    // The 1000 appended bytes are never sent: the transfer stops at the 700 bytes measured when it
    // started, the second block holding 188.
    ASSERT_EQ(1, Ack(1));
    EXPECT_EQ(UPG_LAST_BLOCK_SENT, rec->state);
    EXPECT_EQ(700u, rec->transmitted);
}

TEST_F(Upgrade, ImagesOf32MiBAndMoreGoThrough)
{
    // 65536 * 512 + 1 bytes: block numbers wrap from 65535 to 0.
    const uintmax_t size = 65536u * 512u + 1;
    path_ = dir_ + "/big.bin";
    std::ofstream(path_, std::ios::binary).put('\x5A');
    // One byte is written and the file is then extended, so the rest reads as zeros without
    // writing 32 MiB.
    fs::resize_file(path_, size);
    ASSERT_EQ(1, SetFirmwareSettings(path_.c_str(), "firmware", "", (int32_t)size));
    UpgradeRecord *rec = Accepted(Agent(MAC_A, ADDR_A));
    ASSERT_EQ(1, Ack(0));
    // The wire counter is 16 bits, so its increment wraps from 65535 to 0 just as the block
    // numbers in the DATA packets do.
    uint16_t wire = 1;
    while (rec->state != UPG_LAST_BLOCK_SENT) {
        Bytes last = s_sent.back().bytes;
        ASSERT_EQ(wire, GetBe16(last.data() + 2));
        // Clearing the captured sends each round keeps only the newest block, so 65,537 blocks are
        // never held at once.
        s_sent.clear();
        ASSERT_EQ(1, Ack(wire));
        wire++;
    }
    EXPECT_EQ(65537u, rec->blockCounter);
    EXPECT_EQ(1u, GetBe16(s_sent.back().bytes.data() + 2));
    // The last packet is the 4-byte header plus the single remaining byte.
    EXPECT_EQ(5u, s_sent.back().bytes.size());
    ASSERT_EQ(1, Ack(1));
    EXPECT_EQ(UPG_REBOOTING, rec->state);
    EXPECT_EQ(size, rec->transmitted);
}

// ---- The timer ----

uint32_t RealNow() { return GetTick(); }

TEST_F(Upgrade, TimerThreadDrivesTheListAndEndsWithTheEngine)
{
    // A sped-up engine clock: 8 s of engine time pass in well under a second.
    SetTickSpeed(50);
    UpgradeIo io = CurrentUpgradeIo();
    // The scheduler's clock becomes the real sped-up tick, because the timer thread runs the
    // scheduler without going through Passes.
    io.now = RealNow;
    SetUpgradeIo(io);
    UseFirmware(10);
    ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_A, ADDR_A)));
    ThreadGroupReset(GROUP_ENGINE);
    WorkerThread *timer = nullptr;
    ASSERT_EQ(0, ThreadStart(&timer, UpgradeTimerThread, GROUP_ENGINE));
    ASSERT_EQ(1, StartUpgrade());
    UpgradeStatus st;
    // The status is polled every 50 ms of real time, for up to 10 s.
    for (int i = 0; i < 200; i++) {
        SleepRealMs(50);
        ASSERT_EQ(1, GetUpgradeStatus(MAC_A, &st));
        if (st.state == UPG_FAILED)
            break;
    }
    EXPECT_EQ(UPG_FAILED, st.state);
    EXPECT_EQ(FAIL_NO_REPLY, st.failedCode);
    // The request and three resends, the same count as with the test's own clock.
    EXPECT_EQ(4u, CountSends(TO_ALL));
    // Stopping the engine group ends the timer thread. The join leaves the handle null, and the
    // tick speed is put back for the tests that follow.
    ThreadGroupStop(GROUP_ENGINE);
    ThreadJoin(&timer);
    EXPECT_EQ(nullptr, timer);
    ThreadGroupReset(GROUP_ENGINE);
    SetTickSpeed(1);
}

}  // namespace

// The reboot wait always ends: the switch's reboot time counts as signed
// seconds (a report near 0xFFFFFFFF is a few seconds below zero) and at most
// an hour; 0 means 110 s. The wait is that plus 180 s, never below 0.
TEST_F(Upgrade, RebootWaitAlwaysEnds)
{
    // The reported time is read as signed seconds. 0xFFFFFFFF is -1 s, giving a 179 s wait, and
    // 0xFFFFFF38 is -200 s, which is clamped to a wait of 0. Values above 3600 count as 3600,
    // giving 3780 s.
    struct {
        uint32_t rebootSec;
        uint32_t waitMs;
    } cases[] = {
        {0, 290000},
        {30, 210000},
        {0xFFFFFFFFu, 179000},
        {0xFFFFFF38u, 0},                  // -200 s: looked for at once
        {0x80000000u, 0},
        {3600, 3780000},
        {3601, 3780000},                   // more than an hour is not believed
        {0x7FFFFFFFu, 3780000},
    };
    UseFirmware(10);
    for (const auto &c : cases) {
        ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_A, ADDR_A, c.rebootSec)));
        UpgradeRecord *rec = Record(0);
        EXPECT_EQ(c.waitMs, RebootWaitMs(rec)) << c.rebootSec;
        // On the scheduler's clock: still rebooting 1 ms before, looked for at the end.
        rec->active = 1;
        rec->state = UPG_REBOOTING;
        rec->last_send_time = s_now;
        if (c.waitMs > 0) {
            // The 3,780,000 ms cases carry s_now past the wrap, so this also checks the age as an
            // unsigned difference.
            s_now += c.waitMs - 1;
            UpgradeListProcess();
            EXPECT_EQ(UPG_REBOOTING, rec->state) << c.rebootSec;
            s_now += 1;
        }
        UpgradeListProcess();
        EXPECT_EQ(UPG_REDISCOVERING, rec->state) << c.rebootSec;
        ClearUpgradeList();
    }
}

// With upgrade_parallel N, up to N agents are in progress at once and each
// end starts the next waiting one; a TFTP error lets the others finish but
// starts nobody until the next StartUpgrade; the same switch never runs twice.
TEST_F(Upgrade, ParallelAgents)
{
    UpgradeSettings s = GetUpgradeSettings();
    s.parallel = 3;
    SetUpgradeSettings(s);   // TearDown puts the saved settings back
    UseFirmware(700);
    // The fourth MAC repeats the first, so that record is A's switch queued a second time.
    const uint8_t macs[6][6] = {{2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}, {2, 0, 0, 0, 0, 3},
                                {2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 5}, {2, 0, 0, 0, 0, 6}};
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(1, AddUpgradeRecord(Agent(macs[i], Ip(10, 0, 0, 1 + i), 1)));
    auto states = [&] {
        std::vector<int> out;
        for (int i = 0; i < 6; i++)
            out.push_back(Record(i)->state);
        return out;
    };
    ASSERT_EQ(1, StartUpgrade());
    // The first three records start and fill the three places. The other three keep their waiting
    // state.
    EXPECT_EQ(states(), (std::vector<int>{1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(0, StartUpgrade()) << "every place taken";
    uint8_t mac[6];
    uint32_t addr;
    ASSERT_EQ(1, GetUpgradingAgent(mac, &addr));
    // When several agents are in progress, GetUpgradingAgent reports the one that started first.
    EXPECT_EQ(Ip(10, 0, 0, 1), addr) << "the one that started first";

    // Two transfers at once, each answered on its own transfer port.
    UpgradeRecord *a = Record(0), *b = Record(1), *c = Record(2);
    ASSERT_EQ(1, Reply(a, 0, 0));
    ASSERT_EQ(1, Reply(b, 0, 0));
    // Each agent's first ACK fixes its own transfer port, 50001 for A and 50002 for B.
    ASSERT_EQ(1, Ack(0, a->agentAddr, 50001));
    ASSERT_EQ(1, Ack(0, b->agentAddr, 50002));
    EXPECT_EQ(0, Ack(1, a->agentAddr, 50002)) << "the other transfer's port";
    ASSERT_EQ(1, Ack(1, a->agentAddr, 50001));
    ASSERT_EQ(1, Ack(1, b->agentAddr, 50002));
    EXPECT_EQ(UPG_LAST_BLOCK_SENT, a->state);
    EXPECT_EQ(UPG_LAST_BLOCK_SENT, b->state);
    for (const Sent &s : s_sent) {
        if (s.kind == TFTP) {
            EXPECT_EQ(Ip(255, 255, 255, 0), s.agentMask) << "each switch's own mask";
        }
    }

    // C refuses: the next waiting agent starts, skipping the fourth record,
    // which is A's switch again while A is in progress.
    ASSERT_EQ(1, Reply(c, 2, 0));
    EXPECT_EQ(states(), (std::vector<int>{5, 5, 10, 0, 1, 0}));

    // A TFTP error on B: the list rests. A finishes and E, which never
    // answers, fails; nothing new starts.
    ASSERT_EQ(1, Tftp(b->agentAddr, 50002, 5, 0));
    EXPECT_EQ(FAIL_TFTP_ERROR, b->failedCode);
    ASSERT_EQ(1, Ack(2, a->agentAddr, 50001));
    // 182 seconds cover A's 181 s reboot wait. E, started after C's refusal, gets no reply and
    // fails inside this span.
    Passes(182);
    ASSERT_EQ(1, Rediscovered(macs[0]));
    EXPECT_EQ(states(), (std::vector<int>{9, 10, 10, 0, 10, 0}));
    EXPECT_EQ(FAIL_NO_REPLY, Record(4)->failedCode);

    // The next StartUpgrade fills the places again, A's switch included.
    ASSERT_EQ(1, StartUpgrade());
    // With A finished, its switch may run again. The fourth record and the sixth start, and the
    // fourth is now the earliest in progress.
    EXPECT_EQ(states(), (std::vector<int>{9, 10, 10, 1, 10, 1}));
    ASSERT_EQ(1, GetUpgradingAgent(mac, &addr));
    EXPECT_EQ(Ip(10, 0, 0, 4), addr);
}

// ---- The TFTP steps alone: one transfer record, datagrams written out by hand ----

namespace {

// Each test builds one UpgradeRecord by hand and calls the TFTP steps directly, with no list and
// no scheduler.
class TftpStepTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tftp_step_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        path_ = dir_ + "/fw.bin";
        std::ofstream f(path_, std::ios::binary);
        // Byte i of the image is i & 0xFF. Data rebuilds any slice of it from this rule.
        for (size_t i = 0; i < IMAGE; i++)
            f.put((char)(i & 0xFF));
    }
    void TearDown() override
    {
        // Closes the file of the last record built, if it is still open.
        BinaryFileClose(&rec_.file);
        fs::remove_all(dir_);
    }

    // A transfer of the 700-byte image in state, blocks already sent.
    UpgradeRecord *Transfer(int state, uint32_t blocksSent)
    {
        memset(&rec_, 0, sizeof rec_);
        rec_.file = BinaryFileOpenIn(dir_, path_.c_str(), 1 << 20);
        EXPECT_NE(nullptr, rec_.file);
        rec_.active = 1;
        rec_.state = state;
        rec_.fileSize = (int32_t)IMAGE;
        // No port has been learned before the first block. Once blocks were sent, the transfer
        // port is AGENT_PORT in network order.
        rec_.agentTftpPort = blocksSent ? htons(AGENT_PORT) : 0;
        rec_.blockCounter = blocksSent;
        // Capped at the image size: two blocks give min(1024, 700) = 700.
        rec_.transmitted = blocksSent * TFTP_BLOCK < IMAGE ? blocksSent * TFTP_BLOCK : IMAGE;
        // What was sent last, so that a step that sends nothing is seen to leave it.
        const uint8_t before[4] = {0x00, 0x03, 0xAB, 0xCD};
        memcpy(rec_.saved, before, 4);
        rec_.savedLen = 4;
        return &rec_;
    }

    // The image's bytes [from, from + n) behind a DATA header for block.
    static Bytes Data(uint16_t block, size_t from, size_t n)
    {
        Bytes b = {0x00, 0x03, (uint8_t)(block >> 8), (uint8_t)block};
        for (size_t i = from; i < from + n; i++)
            b.push_back((uint8_t)(i & 0xFF));
        return b;
    }

    // 700 bytes make a full block of 512 and a last block of 188.
    static constexpr size_t IMAGE = 700;
    std::string dir_, path_;
    UpgradeRecord rec_;
};

const uint16_t OTHER_PORT = 40002;

TEST_F(TftpStepTest, AnswersOfTheSwitch)
{
    const Bytes unchanged = {0x00, 0x03, 0xAB, 0xCD};
    struct Case {
        const char *what;
        int state;
        uint32_t blocksSent;
        Bytes datagram;
        uint16_t fromPort;
        TftpOutcomeKind kind;
        int code;
        bool lastBlock;
        Bytes saved;        // the saved packet afterwards
        uint32_t blocksAfter;
    } cases[] = {
        {"first ACK learns the port and gets block 1", UPG_WRITE_REQUESTED, 0, {0x00, 0x04, 0x00, 0x00},
         OTHER_PORT, TFTP_NEXT_BLOCK, 0, false, Data(1, 0, 512), 1},
        {"ACK of block 1 gets the short last block", UPG_TRANSFERRING, 1, {0x00, 0x04, 0x00, 0x01},
         AGENT_PORT, TFTP_NEXT_BLOCK, 0, true, Data(2, 512, 188), 2},
        {"ACK of the last block ends the transfer", UPG_LAST_BLOCK_SENT, 2, {0x00, 0x04, 0x00, 0x02},
         AGENT_PORT, TFTP_DONE, 0, false, unchanged, 2},
        {"duplicate ACK of the block before", UPG_LAST_BLOCK_SENT, 2, {0x00, 0x04, 0x00, 0x01},
         AGENT_PORT, TFTP_IGNORED, 0, false, unchanged, 2},
        {"ACK of a block never sent", UPG_TRANSFERRING, 1, {0x00, 0x04, 0x00, 0x07},
         AGENT_PORT, TFTP_IGNORED, 0, false, unchanged, 1},
        {"block number 1 in the high byte", UPG_TRANSFERRING, 1, {0x00, 0x04, 0x01, 0x00},
         AGENT_PORT, TFTP_IGNORED, 0, false, unchanged, 1},
        {"right ACK from another port", UPG_TRANSFERRING, 1, {0x00, 0x04, 0x00, 0x01},
         OTHER_PORT, TFTP_IGNORED, 0, false, unchanged, 1},
        {"ERROR \"Disk full\"", UPG_TRANSFERRING, 1,
         {0x00, 0x05, 0x00, 0x03, 'D', 'i', 's', 'k', ' ', 'f', 'u', 'l', 'l', 0x00},
         AGENT_PORT, TFTP_FAILED, FAIL_TFTP_ERROR, false, unchanged, 1},
        {"ERROR to the write request, from any port", UPG_WRITE_REQUESTED, 0, {0x00, 0x05, 0x00, 0x01, 0x00},
         OTHER_PORT, TFTP_FAILED, FAIL_TFTP_ERROR, false, unchanged, 0},
        {"ERROR from another port", UPG_TRANSFERRING, 1, {0x00, 0x05, 0x00, 0x00, 0x00},
         OTHER_PORT, TFTP_IGNORED, 0, false, unchanged, 1},
        {"ERROR after the last block", UPG_LAST_BLOCK_SENT, 2, {0x00, 0x05, 0x00, 0x00, 0x00},
         AGENT_PORT, TFTP_FAILED, FAIL_TFTP_ERROR, false, unchanged, 2},
        {"DATA from the switch", UPG_TRANSFERRING, 1, {0x00, 0x03, 0x00, 0x01, 0xFF},
         AGENT_PORT, TFTP_IGNORED, 0, false, unchanged, 1},
        {"a read request", UPG_TRANSFERRING, 1, {0x00, 0x01, 'x', 0x00, 'o', 'c', 't', 'e', 't', 0x00},
         AGENT_PORT, TFTP_IGNORED, 0, false, unchanged, 1},
        {"an ACK cut short", UPG_TRANSFERRING, 1, {0x00, 0x04, 0x00},
         AGENT_PORT, TFTP_IGNORED, 0, false, unchanged, 1},
    };
    for (const Case &c : cases) {
        UpgradeRecord *rec = Transfer(c.state, c.blocksSent);
        uint32_t sentBefore = rec->transmitted;
        TftpOutcome out = TftpAnswerStep(rec, c.datagram.data(), (uint32_t)c.datagram.size(), htons(c.fromPort),
                                         path_.c_str());
        EXPECT_EQ(c.kind, out.kind) << c.what;
        EXPECT_EQ(c.code, out.code) << c.what;
        EXPECT_EQ(c.lastBlock, out.lastBlock) << c.what;
        EXPECT_EQ(c.saved, Bytes(rec->saved, rec->saved + rec->savedLen)) << c.what;
        EXPECT_EQ(c.blocksAfter, rec->blockCounter) << c.what;
        EXPECT_EQ(c.state, rec->state) << c.what << ": a step never moves the state";
        if (out.kind == TFTP_NEXT_BLOCK) {
            // A new block adds its payload length, the saved packet minus its 4-byte header, to
            // what was transmitted.
            EXPECT_EQ(sentBefore + c.saved.size() - 4, rec->transmitted) << c.what;
            EXPECT_EQ(htons(c.fromPort), rec->agentTftpPort) << c.what;
        } else {
            EXPECT_EQ(sentBefore, rec->transmitted) << c.what;
        }
        BinaryFileClose(&rec->file);
    }
}

// The image behind the transfer: gone (its name and the path), or shorter
// than when it was measured.
TEST_F(TftpStepTest, ImageGoneOrShrunk)
{
    const Bytes ack1 = {0x00, 0x04, 0x00, 0x01};
    UpgradeRecord *rec = Transfer(UPG_TRANSFERRING, 1);
    // With the image deleted, the ACK of block 1 fails with FAIL_FILE_MISSING and the block
    // counter stays at 1.
    ASSERT_EQ(0, unlink(path_.c_str()));
    TftpOutcome out = TftpAnswerStep(rec, ack1.data(), 4, htons(AGENT_PORT), path_.c_str());
    EXPECT_EQ(TFTP_FAILED, out.kind);
    EXPECT_EQ(FAIL_FILE_MISSING, out.code);
    EXPECT_EQ(1u, rec->blockCounter);
    BinaryFileClose(&rec->file);

    std::ofstream(path_, std::ios::binary) << std::string(600, 'x');
    rec = Transfer(UPG_TRANSFERRING, 1);
    // The record still expects 700 bytes, so block 2 needs bytes 512 to 699 while only 8 remain.
    // The step fails with FAIL_FILE_READ, and transmitted stays at the 512 sent.
    fs::resize_file(path_, 520);
    out = TftpAnswerStep(rec, ack1.data(), 4, htons(AGENT_PORT), path_.c_str());
    EXPECT_EQ(TFTP_FAILED, out.kind);
    EXPECT_EQ(FAIL_FILE_READ, out.code);
    EXPECT_EQ(512u, rec->transmitted);
}

// What the time since the last send means in each state of the transfer.
TEST_F(TftpStepTest, TimeoutsAndResends)
{
    struct Case {
        int state;
        uint32_t elapsed;
        uint32_t resends;
        uint32_t eraseTime;
        TftpOutcomeKind kind;
        int code;
        uint16_t port;   // host order
    } cases[] = {
        {UPG_WRITE_REQUESTED, 1999, 0, 0, TFTP_IGNORED, 0, 0},
        {UPG_WRITE_REQUESTED, 2000, 0, 0, TFTP_RESEND, 0, 69},       // again to the server's port
        {UPG_WRITE_REQUESTED, 2000, 2, 0, TFTP_RESEND, 0, 69},
        {UPG_WRITE_REQUESTED, 2000, 3, 0, TFTP_SPENT, FAIL_NO_TRANSFER_START, 0},
        {UPG_ERASING, 999, 0, 5, TFTP_IGNORED, 0, 0},
        {UPG_ERASING, 1000, 4, 5, TFTP_RESEND, 0, AGENT_PORT},     // one a second while it erases
        {UPG_ERASING, 1000, 5, 5, TFTP_SPENT, FAIL_NO_TRANSFER_START, 0},
        {UPG_ERASING, 1000, 299, 300, TFTP_RESEND, 0, AGENT_PORT},  // an erase time past 255
        {UPG_TRANSFERRING, 1999, 0, 5, TFTP_IGNORED, 0, 0},
        {UPG_TRANSFERRING, 2000, 2, 5, TFTP_RESEND, 0, AGENT_PORT},
        {UPG_TRANSFERRING, 2000, 3, 5, TFTP_SPENT, FAIL_NO_ACK, 0},
        {UPG_LAST_BLOCK_SENT, 2000, 0, 0, TFTP_RESEND, 0, AGENT_PORT},
        {UPG_LAST_BLOCK_SENT, 0xFFFFFFFFu, 3, 0, TFTP_SPENT, FAIL_NO_ACK, 0},
        {UPG_REBOOTING, 0xFFFFFFFFu, 3, 0, TFTP_IGNORED, 0, 0},     // no longer a transfer
    };
    for (const Case &c : cases) {
        UpgradeRecord *rec = Transfer(c.state, 1);
        rec->resends = c.resends;
        rec->eraseTime = c.eraseTime;
        TftpOutcome out = TftpTimerStep(rec, c.elapsed);
        std::string what = "state " + std::to_string(c.state) + " after " + std::to_string(c.elapsed) + " ms, " +
                           std::to_string(c.resends) + " resends";
        EXPECT_EQ(c.kind, out.kind) << what;
        EXPECT_EQ(c.code, out.code) << what;
        if (out.kind == TFTP_RESEND) {
            // The outcome carries the port in network order, so it is converted before comparison.
            EXPECT_EQ(c.port, ntohs(out.port)) << what;
        }
        BinaryFileClose(&rec->file);
    }
}

}  // namespace

// The firmware settings are judged before they change: a refused path
// leaves all four parts as they were; a refused size keeps the earlier size
// while path, type and key (given before it) are taken.
TEST_F(Upgrade, FirmwareSettingsAreCheckedBeforeTheyChange)
{
    std::string a = WriteFirmware(10, "a.bin");
    std::string b = WriteFirmware(20, "b.bin");
    ASSERT_EQ(1, SetFirmwareSettings(a.c_str(), "firmware", "k1", 10));
    // A name of FW_PATH_MAX characters inside the folder makes the whole path too long, so it is
    // refused before any part changes.
    std::string tooLong = dir_ + "/" + std::string(FW_PATH_MAX, 'n');
    struct Case {
        const char *what;
        std::string path;
        int32_t size;
        int result;
        std::string pathAfter;
        const char *typeAfter;
        int32_t sizeAfter;
    } cases[] = {
        {"missing file", dir_ + "/none.bin", 30, 0, a, "firmware", 10},
        {"a folder", dir_, 30, 0, a, "firmware", 10},
        {"path too long", tooLong, 30, 0, a, "firmware", 10},
        {"size 0", b, 0, 0, b, "config", 10},
        {"negative size", b, -5, 0, b, "config", 10},
        {"all accepted", b, 20, 1, b, "config", 20},
    };
    for (const Case &c : cases) {
        // Each case starts again from image a, type "firmware", key "k1" and size 10, so every
        // case is judged against the same settings.
        ASSERT_EQ(1, SetFirmwareSettings(a.c_str(), "firmware", "k1", 10));
        EXPECT_EQ(c.result, SetFirmwareSettings(c.path.c_str(), "config", "k2", c.size)) << c.what;
        FirmwareSettings fw = GetFirmwareSettings();
        EXPECT_EQ(c.pathAfter, fw.path) << c.what;
        EXPECT_STREQ(c.typeAfter, fw.upgradeType) << c.what;
        EXPECT_EQ(c.sizeAfter, fw.declaredSize) << c.what;
    }
    // A switch queued takes the type and key of the settings at that moment.
    ASSERT_EQ(1, AddUpgradeRecord(Agent(MAC_A, ADDR_A, 30)));
    EXPECT_STREQ("config", Record(0)->upgradeType);
    EXPECT_STREQ("k2", Record(0)->encryptKey);
    EXPECT_EQ(80, Record(0)->rebootTime) << "a configuration file's reboot time";
}
