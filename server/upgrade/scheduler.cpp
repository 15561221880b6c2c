// The once-a-second upgrade scheduler, its timer, and the handlers of the
// agent's upgrade reply and of its rediscovery after the reboot.
#include "upgrade/scheduler.h"
#include "upgrade/tftp.h"
#include "upgrade/upgrade_state.h"
#include "state/history.h"
#include "upgrade/upgrade_thread.h"
#include "platform/binfile.h"
#include "platform/sync.h"
#include "platform/tick.h"
#include "platform/timer.h"
#include "platform/log.h"
#include <netinet/in.h>
#include <cstdio>
#include <cstring>

static PeriodicTimer *s_upgradeTimer;

static const uint32_t UPGRADE_PERIOD_MS = 1000;
static const uint32_t RESEND_MS = 2000;
static const uint32_t ERASE_RESEND_MS = 1000;
static const uint32_t REDISCOVER_MS = 1000;
static const uint32_t REPLY_MAX_AGE_MS = 3000;
static const uint8_t MAX_RETRIES = 3;
static const uint32_t MAX_RESENDS = 3;
static const uint8_t MAX_WAITS = 60;
static const uint32_t DEFAULT_REBOOT_MS = 110000;
static const uint32_t REBOOT_EXTRA_MS = 180000;
static const uint16_t REDISCOVERY_SEQ = 3;
static const uint16_t TFTP_SERVER_PORT = 69;
// Slices of the timer wait, so that the engine stop is noticed.
static const uint32_t STOP_CHECK_MS = 100;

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

void UpgradeTimerThread()
{
    for (;;) {
        int r = TimerWait(s_upgradeTimer, STOP_CHECK_MS);
        if (r < 0 || ThreadStopping())
            return;
        if (r == 1) {
            UpgradeListProcess();
            // The front ends follow the list through the event stream.
            PostUpgradeChanged(false);
        }
    }
}

uint32_t BuildRediscoveryRequest(uint8_t *buf)
{
    uint32_t len = BuildRequestHeader(DISCOVER_REQ, buf);
    PutBe16(buf + OFF_SEQ_NO, REDISCOVERY_SEQ);
    return len;
}

// A spent budget: last_send_time stays put, so every later pass adds a retry
// until the shared counter reaches its limit and the agent fails.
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
    g_upgradeIo.sendToAll(rec->saved, rec->savedLen);
}

static void ResendTftp(UpgradeRecord *rec, uint16_t port, uint32_t now)
{
    rec->last_send_time = now;
    rec->resends++;
    g_upgradeIo.sendTftp(rec->agentAddr, rec->agentNetmask, port, rec->saved, rec->savedLen);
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
    g_upgradeIo.sendToAll(rec->saved, rec->savedLen);
}

static void ProcessRecord(UpgradeRecord *rec)
{
    uint32_t now = g_upgradeIo.now();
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
        if (elapsed < RESEND_MS)
            break;
        if (rec->resends < MAX_RESENDS)
            ResendTftp(rec, htons(TFTP_SERVER_PORT), now);
        else
            BudgetSpent(rec, FAIL_NO_TRANSFER_START);
        break;
    case UPG_ERASING:
        if (elapsed < ERASE_RESEND_MS)
            break;
        if (rec->resends < rec->eraseTime)
            ResendTftp(rec, rec->agentTftpPort, now);
        else
            BudgetSpent(rec, FAIL_NO_TRANSFER_START);
        break;
    case UPG_TRANSFERRING:
    case UPG_LAST_BLOCK_SENT:
        if (elapsed < RESEND_MS)
            break;
        if (rec->resends < MAX_RESENDS)
            ResendTftp(rec, rec->agentTftpPort, now);
        else
            BudgetSpent(rec, FAIL_NO_ACK);
        break;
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
    MutexLock(&g_upgradeListMutex);
    LIST_FOR_EACH(l, &g_upgradeList) {
        UpgradeRecord *rec = (UpgradeRecord *)l;
        if (rec->active)
            ProcessRecord(rec);
    }
    MutexUnlock(&g_upgradeListMutex);
}

static UpgradeRecord *FindActiveByMac(const uint8_t mac[6])
{
    LIST_FOR_EACH(l, &g_upgradeList) {
        UpgradeRecord *rec = (UpgradeRecord *)l;
        if (rec->active && memcmp(rec->mac, mac, 6) == 0)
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

    int handled = 0;
    MutexLock(&g_upgradeListMutex);
    UpgradeRecord *rec = FindActiveByMac(p->agentMac);
    // An answer read just before a re-send of the request answers the earlier
    // copy: its age is negative, not huge.
    if (rec && rec->state == UPG_REQUESTED && rec->sequence == p->seqNo &&
        (int32_t)(p->recvTick - rec->last_send_time) < (int32_t)REPLY_MAX_AGE_MS) {
        handled = 1;
        if (refusal) {
            FailUpgrade(rec, refusal);
            StartNextUpgrade();
        } else {
            PinAnsweringAgent(rec, p->from.sin_addr.s_addr);
            rec->savedLen = BuildWriteRequest(rec->saved, g_firmwareSettings.path);
            rec->state = UPG_WRITE_REQUESTED;
            rec->resends = 0;
            rec->last_send_time = g_upgradeIo.now();
            g_upgradeIo.sendTftp(rec->agentAddr, rec->agentNetmask, htons(TFTP_SERVER_PORT), rec->saved,
                                 rec->savedLen);
        }
    }
    MutexUnlock(&g_upgradeListMutex);
    return handled;
}

int HandleRediscovery(ReceivedPacket *p)
{
    // An agent still in its loader (type 12) has not come back upgraded.
    if (p->packetType != DISCOVER_RSP || !CookieMatches(p->data, p->length))
        return 0;
    int handled = 0;
    MutexLock(&g_upgradeListMutex);
    // Only a record waiting for its agent: the same MAC may be queued again
    // behind a finished record.
    LIST_FOR_EACH(l, &g_upgradeList) {
        UpgradeRecord *rec = (UpgradeRecord *)l;
        if (rec->state != UPG_REDISCOVERING || memcmp(rec->mac, p->agentMac, 6) != 0)
            continue;
        rec->state = UPG_SUCCEEDED;
        rec->active = 0;
        HistoryUpgradeEnded(rec->mac, true, 0);
        uint32_t n = p->length <= MAX_DATAGRAM ? p->length : MAX_DATAGRAM;
        memcpy(rec->answer, p->data, n);
        rec->answerLen = n;
        BinaryFileClose(&rec->file);
        StartNextUpgrade();
        handled = 1;
        break;
    }
    MutexUnlock(&g_upgradeListMutex);
    return handled;
}
