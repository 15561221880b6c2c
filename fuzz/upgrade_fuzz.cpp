// Fuzz target: the upgrade reply, rediscovery and TFTP handlers and the
// scheduler, driven through whole upgrades. The input sets up a firmware file
// and a few queued agents with the upgrade code's own functions, then is read
// as a script of steps: well-formed replies and ACKs for the agents (so that
// the handlers get past their lookups into every state), raw datagrams, clock
// jumps with scheduler passes, and a firmware file that vanishes or shrinks.
// After every step each record must hold together: a known state, active
// exactly in states 1 to 7, a failure code only in state 10, the file open
// only while active, no more bytes sent than the file holds. Every DATA block
// must carry the file's bytes at its block's position.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <arpa/inet.h>
#include "engine/agent_record.h"
#include "engine/config.h"
#include "engine/wire.h"
#include "upgrade/upgrade_list.h"
#include "upgrade/scheduler.h"
#include "upgrade/tftp.h"
#include "upgrade/upgrade_list.h"
#include "upgrade/upgrade_thread.h"

// The input, taken from the front; zero once it runs out.
struct Script {
    const uint8_t *data;
    size_t left;
    uint8_t Byte()
    {
        if (!left)
            return 0;
        left--;
        return *data++;
    }
    uint16_t Be16() { return (uint16_t)(Byte() << 8 | Byte()); }
};

static uint32_t s_now;
static std::string s_path;
static std::string s_content;     // what the firmware file holds
static bool s_contentKnown;       // false once the file was changed under a transfer
// UPGRADE_FUZZ_TRACE=1 prints each record's state after every step, to see
// how far a seed gets.
static bool s_trace;

static uint32_t FakeNow() { return s_now; }
static int FakeArp(uint32_t, const uint8_t *, int *) { return 1; }
static int FakeReported(const uint8_t *, uint32_t) { return 1; }
static int FakeRemoveArp(uint32_t) { return 1; }

static int FakeSendToAll(uint8_t *bytes, uint32_t len)
{
    if (len < HEADER_LEN || len > MAX_DATAGRAM || GetBe32(bytes + OFF_MAGIC_COOKIE) != EngineMagicCookie())
        abort();
    return 1;
}

static int FakeSendTftp(uint32_t addr, uint32_t agentMask, uint16_t port, const uint8_t *bytes, uint32_t len)
{
    if (len < 4 || len > UPGRADE_SAVED_MAX)
        abort();
    uint16_t op = GetBe16(bytes);
    if (op == 2) {
        // Write request: path, zero, "octet", zero.
        if (bytes[len - 1] != 0 || memcmp(bytes + len - 6, "octet", 5) != 0)
            abort();
    } else if (op == 3) {
        uint32_t n = len - 4;
        if (n > TFTP_BLOCK)
            abort();
        uint16_t block = GetBe16(bytes + 2);
        size_t off = (size_t)(uint16_t)(block - 1) * TFTP_BLOCK;
        if (s_contentKnown && (off + n > s_content.size() || memcmp(s_content.data() + off, bytes + 4, n) != 0))
            abort();
    } else {
        abort();   // the engine sends nothing else
    }
    return 1;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The scheduler prints the reboot wait.
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    // The file is rewritten for every input: on a disk file system each
    // rewrite may wait for the disk, in memory it does not.
    std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "";
    s_path = dir + "upgrade_fuzz_" + std::to_string(getpid()) + ".bin";
    UpgradeSettings settings;
    settings.firmwareDir = dir.empty() ? "." : dir;   // images are only read inside it
    SetUpgradeSettings(settings);
    SetUpgradeIo({FakeSendToAll, FakeSendTftp, FakeArp, FakeRemoveArp, FakeNow, FakeReported});
    s_trace = getenv("UPGRADE_FUZZ_TRACE") != nullptr;
    atexit([] { unlink(s_path.c_str()); });
    return 0;
}

static void WriteFirmware(size_t size)
{
    s_content.resize(size);
    for (size_t i = 0; i < size; i++)
        s_content[i] = (char)(i * 7 + i / 512);
    FILE *f = fopen(s_path.c_str(), "wb");
    if (!f)
        abort();
    fwrite(s_content.data(), 1, size, f);
    fclose(f);
}

static const size_t kSizes[] = {0, 1, 100, 511, 512, 513, 1024, 1500, 2048, 5000};
static const int kMaxRecords = 6;

static UpgradeRecord *Nth(int n)
{
    int i = 0;
    LIST_FOR_EACH(l, UpgradeListHead()) {
        if (i++ == n)
            return (UpgradeRecord *)l;
    }
    return nullptr;
}

static int CountRecords()
{
    int n = 0;
    LIST_FOR_EACH(l, UpgradeListHead()) n++;
    return n;
}

static void AddAgent(Script &s, int index)
{
    AgentRecord a;
    memset(&a, 0, sizeof a);
    uint8_t mac[6] = {0x02, 0, 0, 0, 0, (uint8_t)(index + 1)};
    memcpy(a.macAddr, mac, 6);
    uint8_t ip[4] = {10, 0, 0, (uint8_t)(index + 1)};
    memcpy(a.agentIpAddr, ip, 4);
    uint8_t mask[4] = {255, 255, 255, 0};
    memcpy(a.agentNetmask, mask, 4);
    a.upgradeEreaseFlashTime = s.Byte() % 8;
    a.upgradeRebootTime = s.Byte() % 4;
    memset(a.oldPassword, 'p', 20);
    if (!AddUpgradeRecord(a))
        abort();
}

static void Check()
{
    if (s_trace) {
        LIST_FOR_EACH(l, UpgradeListHead()) fprintf(stderr, " %d", ((const UpgradeRecord *)l)->state);
        fprintf(stderr, "\n");
    }
    LIST_FOR_EACH(l, UpgradeListHead()) {
        const UpgradeRecord *r = (const UpgradeRecord *)l;
        bool known = (r->state >= UPG_WAITING && r->state <= UPG_REDISCOVERING) || r->state == UPG_SUCCEEDED ||
                     r->state == UPG_FAILED;
        bool active = r->state >= UPG_REQUESTED && r->state <= UPG_REDISCOVERING;
        if (!known || r->active != (active ? 1u : 0u))
            abort();
        if ((r->state == UPG_FAILED) != (r->failedCode != 0) || r->failedCode < 0 || r->failedCode > 10)
            abort();
        if ((r->file != nullptr) != active)
            abort();
        if (r->savedLen > UPGRADE_SAVED_MAX || r->answerLen > MAX_DATAGRAM)
            abort();
        if (r->answerLen && r->state != UPG_SUCCEEDED)
            abort();
        if (r->transmitted > (uint32_t)r->fileSize || r->transmitted > (uint64_t)r->blockCounter * TFTP_BLOCK)
            abort();
    }
}

static ReceivedPacket *Packet(const uint8_t *bytes, uint32_t len, uint32_t fromAddr, uint16_t fromPort, bool tftp)
{
    struct sockaddr_in from;
    memset(&from, 0, sizeof from);
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = fromAddr;
    from.sin_port = fromPort;
    ReceivedPacket *p = NewReceivedPacket(bytes, len, &from, tftp);
    if (!p)
        abort();
    p->recvTick = s_now;
    return p;
}

static uint32_t AddrOf(int index)
{
    uint8_t ip[4] = {10, 0, 0, (uint8_t)(index + 1)};
    uint32_t a;
    memcpy(&a, ip, 4);
    return a;
}

static void StepReply(Script &s)
{
    uint8_t status = s.Byte();
    int target = s.Byte() % kMaxRecords;
    uint8_t age = s.Byte();
    uint8_t flags = s.Byte();
    UpgradeRecord *r = Nth(target);
    uint8_t buf[HEADER_LEN];
    BuildRequestHeader(UPGRADE_RSP, buf);
    static const uint16_t kStatus[] = {0, 0, 2, 10};
    PutBe16(buf + OFF_STATUS, status < 4 ? kStatus[status] : status);
    uint8_t mac[6] = {0x02, 0, 0, 0, 0, (uint8_t)(target + 1)};
    memcpy(buf + OFF_AGENT_MAC, mac, 6);
    PutBe16(buf + OFF_SEQ_NO, (uint16_t)((r ? r->sequence : 0) + (flags & 1)));
    if (flags & 2)
        buf[OFF_MAGIC_COOKIE] ^= 0x5A;
    ReceivedPacket *p = Packet(buf, (flags & 4) ? HEADER_LEN - (flags >> 4) : HEADER_LEN, 0, 0, false);
    // Read some time after the request went out, or just before a re-send.
    p->recvTick = (r ? r->last_send_time : s_now) + (uint32_t)age * 20 - 100;
    HandleUpgradeReply(p);
    free(p);
}

static void StepAck(Script &s, bool error)
{
    int target = s.Byte() % kMaxRecords;
    uint8_t port = s.Byte();
    int8_t delta = (int8_t)s.Byte();
    UpgradeRecord *r = Nth(target);
    uint8_t buf[4];
    PutBe16(buf, error ? 5 : 4);
    PutBe16(buf + 2, (uint16_t)((r ? r->blockCounter : 0) + (error ? 0 : delta % 3)));
    uint16_t fromPort = port < 200 && r && r->agentTftpPort ? r->agentTftpPort : htons((uint16_t)(1024 + port));
    ReceivedPacket *p = Packet(buf, 4, AddrOf(target), fromPort, true);
    HandleTftpPacket(p);
    free(p);
}

static void StepRawTftp(Script &s)
{
    uint8_t buf[MAX_DATAGRAM];
    uint32_t len = s.Byte() % 64;
    for (uint32_t i = 0; i < len; i++)
        buf[i] = s.Byte();
    int target = s.Byte() % (kMaxRecords + 1);
    UpgradeRecord *r = Nth(target);
    uint16_t port = r && r->agentTftpPort ? r->agentTftpPort : htons(69);
    ReceivedPacket *p = Packet(buf, len, target < kMaxRecords ? AddrOf(target) : 0x0100007F, port, true);
    HandleTftpPacket(p);
    free(p);
}

static void StepRawAnswer(Script &s, bool rediscovery)
{
    uint8_t buf[MAX_DATAGRAM] = {0};
    uint32_t len = (uint32_t)s.Byte() * 6;
    if (len > MAX_DATAGRAM)
        len = MAX_DATAGRAM;
    uint8_t flags = s.Byte();
    for (uint32_t i = 0; i < len && s.left; i++)
        buf[i] = s.Byte();
    if (flags & 1) {
        // Header fields that reach the lookups: cookie, type, a queued MAC.
        int target = (flags >> 2) % kMaxRecords;
        UpgradeRecord *r = Nth(target);
        PutBe32(buf + OFF_MAGIC_COOKIE, EngineMagicCookie());
        PutBe16(buf + OFF_PACKET_TYPE, rediscovery ? ((flags & 2) ? LOADER_DISCOVER_RSP : DISCOVER_RSP) : UPGRADE_RSP);
        uint8_t mac[6] = {0x02, 0, 0, 0, 0, (uint8_t)(target + 1)};
        memcpy(buf + OFF_AGENT_MAC, mac, 6);
        if (r)
            PutBe16(buf + OFF_SEQ_NO, rediscovery ? 3 : r->sequence);
        if (len < HEADER_LEN)
            len = HEADER_LEN;
    }
    ReceivedPacket *p = Packet(buf, len, 0, 0, false);
    if (rediscovery)
        HandleRediscovery(p);
    else
        HandleUpgradeReply(p);
    free(p);
}

static void StepTick(Script &s)
{
    int passes = 1 + s.Byte() % 16;
    uint32_t step = (uint32_t)s.Be16() * 20;
    for (int i = 0; i < passes; i++) {
        s_now += step;
        UpgradeListProcess();
        Check();
    }
}

static void StepFile(Script &s)
{
    switch (s.Byte() % 3) {
    case 0:
        unlink(s_path.c_str());
        break;
    case 1:
        if (truncate(s_path.c_str(), (off_t)(s_content.size() / 2)) == 0)
            s_contentKnown = false;
        break;
    default:
        WriteFirmware(s_content.size());
        break;
    }
}

static void StepQuery(Script &s)
{
    int target = s.Byte() % (kMaxRecords + 1);
    uint8_t mac[6] = {0x02, 0, 0, 0, 0, (uint8_t)(target + 1)};
    UpgradeStatus st;
    if (GetUpgradeStatus(mac, &st) && st.answerLen > MAX_DATAGRAM)
        abort();
    uint32_t addr;
    GetUpgradingAgent(mac, &addr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Script s{data, size};
    uint8_t setup = s.Byte();
    WriteFirmware(kSizes[(setup & 15) % (sizeof kSizes / sizeof kSizes[0])]);
    s_contentKnown = true;
    // Near the wrap of the 32-bit tick, or not.
    s_now = (setup & 0x80) ? 0xFFFFF000u : 5000;
    SetFirmwareSettings(s_path.c_str(), (setup & 0x10) ? "config" : "firmware", "key", 4096);
    int records = 1 + (setup >> 5) % 3;
    for (int i = 0; i < records; i++)
        AddAgent(s, i);
    MutexLock(&UpgradeListLock());
    StartNextUpgrade();
    MutexUnlock(&UpgradeListLock());
    Check();

    while (s.left) {
        switch (s.Byte() % 12) {
        case 0: StepReply(s); break;
        case 1: StepAck(s, false); break;
        case 2: StepAck(s, true); break;
        case 3: StepRawTftp(s); break;
        case 4: StepRawAnswer(s, false); break;
        case 5: StepRawAnswer(s, true); break;
        case 6: StepTick(s); break;
        case 7:
            MutexLock(&UpgradeListLock());
            StartNextUpgrade();
            MutexUnlock(&UpgradeListLock());
            break;
        case 8: StepFile(s); break;
        case 9: StepQuery(s); break;
        case 10:
            if (CountRecords() < kMaxRecords)
                AddAgent(s, CountRecords());
            break;
        default: {
            // A well-formed rediscovery answer from one of the agents.
            int target = s.Byte() % kMaxRecords;
            uint8_t buf[HEADER_LEN];
            BuildRequestHeader(DISCOVER_RSP, buf);
            uint8_t mac[6] = {0x02, 0, 0, 0, 0, (uint8_t)(target + 1)};
            memcpy(buf + OFF_AGENT_MAC, mac, 6);
            PutBe16(buf + OFF_SEQ_NO, 3);
            ReceivedPacket *p = Packet(buf, HEADER_LEN, 0, 0, false);
            HandleRediscovery(p);
            free(p);
            break;
        }
        }
        Check();
    }
    ClearUpgradeList();
    return 0;
}
