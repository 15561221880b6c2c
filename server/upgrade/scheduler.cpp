// The upgrade scheduler: the start, failure and success of each switch, the
// once-a-second pass over the list, the upgrade timer, and the switches'
// answers. Every change of a record's state is made here, under the list's
// lock; the TFTP steps only say what a datagram or a wait means.
#include "upgrade/scheduler.h"
#include "upgrade/pins.h"
#include "upgrade/tftp.h"
#include "state/history.h"
#include "engine/agent_info.h"
#include "engine/config.h"
#include "engine/text_forms.h"
#include "engine/wire.h"
#include "platform/binfile.h"
#include "platform/tick.h"
#include "platform/timer.h"
#include "platform/log.h"
#include <netinet/in.h>
#include <climits>
#include <cstring>
#include <mutex>

static PeriodicTimer *s_upgradeTimer;

// Set by a TFTP error or an image gone during a transfer, cleared by
// StartUpgrade and by clearing the list; UpgradeListLock().
static bool s_listResting;
// Counts the starts over the list's life; UpgradeListLock().
static uint32_t s_startCounter;

static const uint32_t UPGRADE_PERIOD_MS = 1000;
static const uint32_t RESEND_MS = 2000;
static const uint32_t REDISCOVER_MS = 1000;
static const uint32_t REPLY_MAX_AGE_MS = 3000;
static const uint8_t MAX_RETRIES = 3;
static const uint8_t MAX_WAITS = 60;
static const uint32_t DEFAULT_REBOOT_MS = 110000;
static const uint32_t REBOOT_EXTRA_MS = 180000;
static const uint16_t REDISCOVERY_SEQ = 3;

int CreateUpgradeTimer()
{
    return TimerCreate(&s_upgradeTimer) == 0 ? 1 : 0;
}

void CloseUpgradeTimer()
{
    TimerClose(&s_upgradeTimer);
}

int ArmUpgradeTimer()
{
    // The period is engine time: a sped-up test clock shortens it.
    uint32_t period = TicksToRealMs(UPGRADE_PERIOD_MS);
    return s_upgradeTimer && TimerArm(s_upgradeTimer, period, period) == 0 ? 1 : 0;
}

void CancelUpgradeTimer()
{
    if (s_upgradeTimer)
        TimerCancel(s_upgradeTimer);
}

int WaitUpgradeTimer(uint32_t ms)
{
    return TimerWait(s_upgradeTimer, ms);
}

uint32_t BuildRediscoveryRequest(uint8_t *buf)
{
    uint32_t len = BuildRequestHeader(DISCOVER_REQ, buf);
    PutBe16(buf + OFF_SEQ_NO, REDISCOVERY_SEQ);
    return len;
}

// "00:11:22:33:44:55 (192.168.5.10)", as the log names a switch.
static std::string SwitchName(const UpgradeRecord *rec)
{
    uint8_t ip[4];
    memcpy(ip, &rec->agentAddr, 4);
    return MacToText(rec->mac) + " (" + IpToText(ip) + ")";
}

static void FailUpgrade(UpgradeRecord *rec, int code)
{
    rec->state = UPG_FAILED;
    rec->active = 0;
    rec->failedCode = code;
    BinaryFileClose(&rec->file);
    HistoryUpgradeEnded(rec->mac, false, code);
    Log(LOG_INFO, "Upgrade of %s failed: code %d, %s.", SwitchName(rec).c_str(), code, UpgradeFailureText(code));
}

// The switch answered a rediscovery after its reboot: the answer is kept for
// the status queries.
static void SucceedUpgrade(UpgradeRecord *rec, const uint8_t *answer, uint32_t len)
{
    rec->state = UPG_SUCCEEDED;
    rec->active = 0;
    HistoryUpgradeEnded(rec->mac, true, 0);
    uint32_t n = len <= MAX_DATAGRAM ? len : MAX_DATAGRAM;
    memcpy(rec->answer, answer, n);
    rec->answerLen = n;
    BinaryFileClose(&rec->file);
    AgentRecord back;
    memset(&back, 0, sizeof back);
    ParseAgentInfo(rec->answer, rec->answerLen, &back);
    std::string version(back.fwVersion, strnlen(back.fwVersion, sizeof back.fwVersion));
    Log(LOG_INFO, "Upgrade of %s succeeded: firmware %s.", SwitchName(rec).c_str(),
        version.empty() ? "not reported" : version.c_str());
}

static int StartAgentUpgrade(UpgradeRecord *rec)
{
    HistoryUpgradeBegan(rec->mac, rec->agentAddr);
    const UpgradeSettings &settings = GetUpgradeSettings();
    const FirmwareSettings &firmware = HeldFirmwareSettings();
    rec->file = BinaryFileOpenIn(settings.firmwareDir, firmware.path, settings.maxFirmwareBytes);
    if (!rec->file) {
        FailUpgrade(rec, FAIL_FILE_MISSING);
        return 0;
    }
    // The size travels as a signed 32-bit number to the service.
    int64_t size = BinaryFileSize(rec->file);
    if (size < 0 || size > INT32_MAX) {
        FailUpgrade(rec, FAIL_FILE_SIZE);
        return 0;
    }
    uint16_t seq = NextSequence();
    rec->savedLen = BuildUpgradeRequest(rec->saved, seq, rec->mac, rec->password, rec->upgradeType,
                                        rec->encryptKey, firmware.path, (uint32_t)firmware.declaredSize);
    PinAgent(rec);
    rec->sequence = seq;
    rec->fileSize = (int32_t)size;
    rec->transmitted = 0;
    rec->active = 1;
    rec->state = UPG_REQUESTED;
    // Stamped before the send, so that a fast answer is never older than it.
    rec->last_send_time = CurrentUpgradeIo().now();
    CurrentUpgradeIo().sendToAll(rec->saved, rec->savedLen);
    if (LogEnabled(LOG_DEBUG))
        Log(LOG_DEBUG, "Upgrade of %s: upgrade request %u sent, %lld bytes to write.", SwitchName(rec).c_str(),
            (unsigned)seq, (long long)size);
    return 1;
}

static int ParallelLimit()
{
    int parallel = GetUpgradeSettings().parallel;
    return parallel > 1 ? parallel : 1;
}

// Two upgrades of one switch at once would answer each other's packets: a
// switch queued twice, or two records with one address, wait their turn.
static bool SwitchBusy(const UpgradeRecord *rec)
{
    LIST_FOR_EACH(l, UpgradeListHead()) {
        const UpgradeRecord *r = (const UpgradeRecord *)l;
        if (r->active && (memcmp(r->mac, rec->mac, 6) == 0 || r->agentAddr == rec->agentAddr))
            return true;
    }
    return false;
}

static int StartOne(UpgradeRecord *rec)
{
    if (!StartAgentUpgrade(rec))
        return 0;
    rec->startOrder = ++s_startCounter;
    return 1;
}

int StartNextUpgrade()
{
    int limit = ParallelLimit();
    if (limit == 1) {
        // One after another: each end starts the next waiting switch, and
        // a start asked for while one runs starts nothing more.
        LIST_FOR_EACH(l, UpgradeListHead())
            if (((UpgradeRecord *)l)->active)
                return 0;
        LIST_FOR_EACH(l, UpgradeListHead()) {
            UpgradeRecord *rec = (UpgradeRecord *)l;
            if (rec->state == UPG_WAITING && StartOne(rec))
                return 1;
        }
        return 0;
    }
    if (s_listResting)
        return 0;
    int running = 0;
    LIST_FOR_EACH(l, UpgradeListHead())
        running += ((UpgradeRecord *)l)->active ? 1 : 0;
    int started = 0;
    LIST_FOR_EACH(l, UpgradeListHead()) {
        if (running >= limit)
            break;
        UpgradeRecord *rec = (UpgradeRecord *)l;
        if (rec->state == UPG_WAITING && !SwitchBusy(rec) && StartOne(rec)) {
            running++;
            started = 1;
        }
    }
    return started;
}

int StartUpgrade()
{
    // The timer is left in place when arming fails: its thread may be
    // waiting on it.
    if (!ArmUpgradeTimer())
        return 0;
    std::lock_guard<SyncMutex> hold(UpgradeListLock());
    s_listResting = false;
    return StartNextUpgrade();
}

int UpgradeRunningCount()
{
    std::lock_guard<SyncMutex> hold(UpgradeListLock());
    int n = 0;
    LIST_FOR_EACH(l, UpgradeListHead())
        n += ((UpgradeRecord *)l)->active ? 1 : 0;
    return n;
}

// Caller holds the list's lock. A switch whose upgrade began and has not
// ended gets its history row ended with the cause.
static void DiscardRecords(UpgradeTally *discarded, const std::string &cause)
{
    if (discarded)
        *discarded = TallyUpgradeRecords();
    LIST_FOR_EACH(l, UpgradeListHead()) {
        const UpgradeRecord *rec = (const UpgradeRecord *)l;
        if (rec->startOrder && rec->state != UPG_SUCCEEDED && rec->state != UPG_FAILED)
            HistoryUpgradeEndedBy(rec->mac, cause);
    }
    FreeUpgradeRecords();
    s_listResting = false;
}

int ClearUpgradeList(UpgradeTally *discarded, const std::string &cause)
{
    CancelUpgradeTimer();
    std::lock_guard<SyncMutex> hold(UpgradeListLock());
    DiscardRecords(discarded, cause);
    return 1;
}

static bool Writing()
{
    LIST_FOR_EACH(l, UpgradeListHead()) {
        const UpgradeRecord *rec = (const UpgradeRecord *)l;
        if (rec->state >= UPG_REQUESTED && rec->state <= UPG_LAST_BLOCK_SENT)
            return true;
    }
    return false;
}

int ClearUpgradeListIfIdle(UpgradeTally *discarded, const std::string &cause)
{
    {
        std::lock_guard<SyncMutex> hold(UpgradeListLock());
        if (Writing())
            return 0;
        // Emptied before the timer is cancelled: a pass that runs in between
        // finds nothing to do.
        DiscardRecords(discarded, cause);
    }
    CancelUpgradeTimer();
    return 1;
}

// After a TFTP error or an image gone during a transfer the next switch
// would most likely meet the same fault: no waiting switch starts until the
// next StartUpgrade; those in progress finish.
static void EndTransfer(UpgradeRecord *rec, int code)
{
    FailUpgrade(rec, code);
    if (code == FAIL_TFTP_ERROR || code == FAIL_FILE_MISSING)
        s_listResting = true;
    else
        StartNextUpgrade();
}

// A spent budget: last_send_time stays put, so every later pass adds a retry
// until the shared counter reaches its limit and the switch fails.
static void BudgetSpent(UpgradeRecord *rec, int code)
{
    if (rec->retries >= MAX_RETRIES) {
        FailUpgrade(rec, code);
        StartNextUpgrade();
    } else {
        rec->retries++;
    }
}

static void ResendAll(UpgradeRecord *rec, uint32_t now)
{
    rec->last_send_time = now;
    CurrentUpgradeIo().sendToAll(rec->saved, rec->savedLen);
}

static void ResendTftp(UpgradeRecord *rec, uint16_t port, uint32_t now)
{
    rec->last_send_time = now;
    rec->resends++;
    if (LogEnabled(LOG_DEBUG))
        Log(LOG_DEBUG, "Upgrade of %s: TFTP packet resent (state %d, resend %u).", SwitchName(rec).c_str(),
            (int)rec->state, (unsigned)rec->resends);
    CurrentUpgradeIo().sendTftp(rec->agentAddr, rec->agentNetmask, port, rec->saved, rec->savedLen);
}

// The switch's reboot time is a signed number of seconds: a report near
// 0xFFFFFFFF is a small negative time (-1 s waits 179 s in all), not 136
// years that would hold the list for good. A longer wait than an hour plus
// the fixed part is not believed either.
static const int64_t REBOOT_MAX_MS = 3600 * 1000;

static int64_t RebootTimeMs(const UpgradeRecord *rec)
{
    int64_t ms = rec->rebootTime ? (int64_t)rec->rebootTime * 1000 : DEFAULT_REBOOT_MS;
    return ms > REBOOT_MAX_MS ? REBOOT_MAX_MS : ms;
}

uint32_t RebootWaitMs(const UpgradeRecord *rec)
{
    int64_t ms = RebootTimeMs(rec) + REBOOT_EXTRA_MS;
    return ms < 0 ? 0 : (uint32_t)ms;
}

static void StartRediscovery(UpgradeRecord *rec, uint32_t now)
{
    Log(LOG_DEBUG, "UpgradeListProcess,upgrade_pos->last_send_time:%d", (int)rec->last_send_time);
    Log(LOG_DEBUG, "UpgradeListProcess,reboot_time: %lld", (long long)RebootTimeMs(rec));
    rec->savedLen = BuildRediscoveryRequest(rec->saved);
    rec->state = UPG_REDISCOVERING;
    rec->last_send_time = now;
    CurrentUpgradeIo().sendToAll(rec->saved, rec->savedLen);
}

static void ProcessRecord(UpgradeRecord *rec)
{
    uint32_t now = CurrentUpgradeIo().now();
    uint32_t elapsed = now - rec->last_send_time;
    switch (rec->state) {
    case UPG_REQUESTED:
        if (elapsed < RESEND_MS)
            break;
        if (rec->retries >= MAX_RETRIES) {
            FailUpgrade(rec, FAIL_NO_REPLY);
            StartNextUpgrade();
        } else {
            rec->retries++;
            ResendAll(rec, now);
        }
        break;
    case UPG_WRITE_REQUESTED:
    case UPG_ERASING:
    case UPG_TRANSFERRING:
    case UPG_LAST_BLOCK_SENT: {
        TftpOutcome out = TftpTimerStep(rec, elapsed);
        if (out.kind == TFTP_RESEND)
            ResendTftp(rec, out.port, now);
        else if (out.kind == TFTP_SPENT)
            BudgetSpent(rec, out.code);
        break;
    }
    case UPG_REBOOTING:
        if (elapsed >= RebootWaitMs(rec))
            StartRediscovery(rec, now);
        break;
    case UPG_REDISCOVERING:
        if (elapsed < REDISCOVER_MS)
            break;
        if (rec->waits < MAX_WAITS) {
            rec->waits++;
            ResendAll(rec, now);
        } else {
            BudgetSpent(rec, FAIL_NOT_BACK);
        }
        break;
    default:
        break;
    }
}

void UpgradeListProcess()
{
    std::lock_guard<SyncMutex> hold(UpgradeListLock());
    LIST_FOR_EACH(l, UpgradeListHead()) {
        UpgradeRecord *rec = (UpgradeRecord *)l;
        if (rec->active)
            ProcessRecord(rec);
    }
}

static UpgradeRecord *FindActiveByMac(const uint8_t mac[6])
{
    LIST_FOR_EACH(l, UpgradeListHead()) {
        UpgradeRecord *rec = (UpgradeRecord *)l;
        if (rec->active && memcmp(rec->mac, mac, 6) == 0)
            return rec;
    }
    return nullptr;
}

static UpgradeRecord *FindActiveByAddr(uint32_t addr)
{
    LIST_FOR_EACH(l, UpgradeListHead()) {
        UpgradeRecord *rec = (UpgradeRecord *)l;
        if (rec->active && rec->agentAddr == addr)
            return rec;
    }
    return nullptr;
}

int HandleUpgradeReply(ReceivedPacket *p)
{
    if (p->length < HEADER_LEN || !CookieMatches(p->data, p->length))
        return 0;
    uint16_t status = GetBe16(p->data + OFF_STATUS);
    int refusal;
    if (status == 0)
        refusal = 0;
    else if (status == 2)
        refusal = FAIL_REFUSED;
    else if (status == 10)
        refusal = FAIL_REFUSED_10;
    else
        return 0;

    std::lock_guard<SyncMutex> hold(UpgradeListLock());
    UpgradeRecord *rec = FindActiveByMac(p->agentMac);
    // An answer read just before a re-send of the request answers the earlier
    // copy: its age is negative, not huge.
    if (!rec || rec->state != UPG_REQUESTED || rec->sequence != p->seqNo ||
        (int32_t)(p->recvTick - rec->last_send_time) >= (int32_t)REPLY_MAX_AGE_MS)
        return 0;
    if (refusal) {
        FailUpgrade(rec, refusal);
        StartNextUpgrade();
        return 1;
    }
    PinAnsweringAgent(rec, p->from.sin_addr.s_addr);
    rec->savedLen = BuildWriteRequest(rec->saved, HeldFirmwareSettings().path);
    rec->state = UPG_WRITE_REQUESTED;
    rec->resends = 0;
    rec->last_send_time = CurrentUpgradeIo().now();
    CurrentUpgradeIo().sendTftp(rec->agentAddr, rec->agentNetmask, htons(TFTP_SERVER_PORT), rec->saved,
                                rec->savedLen);
    if (LogEnabled(LOG_DEBUG))
        Log(LOG_DEBUG, "Upgrade of %s: request accepted, TFTP write request sent.", SwitchName(rec).c_str());
    return 1;
}

// A DATA block went out: the states follow the blocks. Caller holds the list.
static void BlockSent(UpgradeRecord *rec, bool lastBlock)
{
    if (rec->state == UPG_WRITE_REQUESTED)
        rec->state = rec->eraseTime ? UPG_ERASING : UPG_TRANSFERRING;
    else if (rec->state == UPG_ERASING)
        rec->state = UPG_TRANSFERRING;
    if (lastBlock)
        rec->state = UPG_LAST_BLOCK_SENT;
    rec->resends = 0;
    rec->last_send_time = CurrentUpgradeIo().now();
    CurrentUpgradeIo().sendTftp(rec->agentAddr, rec->agentNetmask, rec->agentTftpPort, rec->saved, rec->savedLen);
    if (LogEnabled(LOG_DEBUG))
        Log(LOG_DEBUG, "Upgrade of %s: DATA block %u sent, %u bytes.", SwitchName(rec).c_str(),
            (unsigned)rec->blockCounter, (unsigned)(rec->savedLen - 4));
}

int HandleTftpPacket(ReceivedPacket *p)
{
    uint16_t opcode, block;
    if (!ReadTftpAnswer(p->data, p->length, &opcode, &block))
        return 0;
    std::lock_guard<SyncMutex> hold(UpgradeListLock());
    UpgradeRecord *rec = FindActiveByAddr(p->from.sin_addr.s_addr);
    if (!rec || rec->state < UPG_WRITE_REQUESTED || rec->state > UPG_LAST_BLOCK_SENT)
        return 0;
    TftpOutcome out = TftpAnswerStep(rec, p->data, p->length, p->from.sin_port, HeldFirmwareSettings().path);
    switch (out.kind) {
    case TFTP_NEXT_BLOCK:
        BlockSent(rec, out.lastBlock);
        return 1;
    case TFTP_DONE:
        rec->state = UPG_REBOOTING;
        rec->last_send_time = CurrentUpgradeIo().now();
        if (LogEnabled(LOG_DEBUG))
            Log(LOG_DEBUG, "Upgrade of %s: last block acknowledged, the switch restarts.", SwitchName(rec).c_str());
        return 1;
    case TFTP_FAILED:
        EndTransfer(rec, out.code);
        return 1;
    default:
        return 0;
    }
}

int HandleRediscovery(ReceivedPacket *p)
{
    // A switch still in its loader (type 12) has not come back upgraded.
    if (p->packetType != DISCOVER_RSP || !CookieMatches(p->data, p->length))
        return 0;
    std::lock_guard<SyncMutex> hold(UpgradeListLock());
    // Only a record waiting for its switch: the same MAC may be queued again
    // behind a finished record.
    LIST_FOR_EACH(l, UpgradeListHead()) {
        UpgradeRecord *rec = (UpgradeRecord *)l;
        if (rec->state != UPG_REDISCOVERING || memcmp(rec->mac, p->agentMac, 6) != 0)
            continue;
        SucceedUpgrade(rec, p->data, p->length);
        StartNextUpgrade();
        return 1;
    }
    return 0;
}
