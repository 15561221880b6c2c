// The upgrade list: firmware settings, queued agents, the start of each
// agent's upgrade and the queries of the service.
#include "upgrade/upgrade_list.h"
#include "upgrade/scheduler.h"
#include "state/history.h"
#include "engine/wire.h"
#include "engine/list.h"
#include "platform/sync.h"
#include "engine/text_forms.h"
#include "upgrade/upgrade_thread.h"
#include "engine/agent_table.h"
#include "engine/arp.h"
#include "engine/send.h"
#include "platform/binfile.h"
#include "platform/files.h"
#include "platform/tick.h"
#include "upgrade/switch_reports.h"
#include "platform/log.h"
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

FirmwareSettings g_firmwareSettings;
ListLink g_upgradeList = LIST_HEAD_INIT(g_upgradeList);

static UpgradeSettings s_settings;

void SetUpgradeSettings(const UpgradeSettings &s) { s_settings = s; }
const UpgradeSettings &GetUpgradeSettings() { return s_settings; }

UpgradeIo g_upgradeIo = {SendToAll, SendTftp, SetStaticArpEntry, RemoveArpEntry, GetTick, SwitchReportedAt};

static const uint16_t ITEM_PASSWORD = 9;
static const uint16_t ITEM_UPGRADE_TYPE = 32;
static const uint16_t ITEM_KEY = 33;
static const uint16_t ITEM_FILE_PATH = 34;
static const uint16_t ITEM_FILE_SIZE = 35;
static const int32_t CONFIG_REBOOT_SEC = 80;

static void CopyText(char *dst, size_t cap, const char *src)
{
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

static bool IsConfigType(const char *upgradeType)
{
    return strcmp(upgradeType, "config") == 0;
}

int SetFirmwareSettings(const char *path, const char *upgradeType, const char *encryptKey, int32_t declaredSize)
{
    if (strlen(path) > (size_t)FW_PATH_MAX || !FileExists(path))
        return 0;
    CopyText(g_firmwareSettings.path, sizeof g_firmwareSettings.path, path);
    CopyText(g_firmwareSettings.upgradeType, sizeof g_firmwareSettings.upgradeType, upgradeType);
    CopyText(g_firmwareSettings.encryptKey, sizeof g_firmwareSettings.encryptKey, encryptKey);
    if (declaredSize <= 0)
        return 0;
    g_firmwareSettings.declaredSize = declaredSize;
    return 1;
}

int AddUpgradeRecord(const AgentRecord &agent)
{
    UpgradeRecord *rec = (UpgradeRecord *)calloc(1, sizeof(UpgradeRecord));
    if (!rec)
        return 0;
    rec->state = UPG_WAITING;
    CopyText(rec->upgradeType, sizeof rec->upgradeType, g_firmwareSettings.upgradeType);
    CopyText(rec->encryptKey, sizeof rec->encryptKey, g_firmwareSettings.encryptKey);
    rec->rebootTime = IsConfigType(rec->upgradeType) ? CONFIG_REBOOT_SEC : (int32_t)agent.upgradeRebootTime;
    rec->eraseTime = agent.upgradeEreaseFlashTime;
    memcpy(&rec->agentAddr, agent.agentIpAddr, 4);
    memcpy(&rec->agentNetmask, agent.agentNetmask, 4);
    memcpy(rec->mac, agent.macAddr, 6);
    CopyText(rec->password, sizeof rec->password, agent.oldPassword);
    CopyText(rec->fwBefore, sizeof rec->fwBefore, agent.fwVersion);
    MutexLock(&g_upgradeListMutex);
    ListAppend(&g_upgradeList, &rec->link);
    MutexUnlock(&g_upgradeListMutex);
    return 1;
}

bool UpgradeListHasRoom(size_t count)
{
    size_t n = 0;
    MutexLock(&g_upgradeListMutex);
    LIST_FOR_EACH(pos, &g_upgradeList)
        n++;
    MutexUnlock(&g_upgradeListMutex);
    return count <= s_settings.maxRecords && n <= s_settings.maxRecords - count;
}

void FailUpgrade(UpgradeRecord *rec, int code)
{
    rec->state = UPG_FAILED;
    rec->active = 0;
    rec->failedCode = code;
    BinaryFileClose(&rec->file);
    HistoryUpgradeEnded(rec->mac, false, code);
}

uint32_t BuildUpgradeRequest(uint8_t *buf, uint16_t seq, const uint8_t mac[6], const char *password,
                             const char *upgradeType, const char *encryptKey, const char *path,
                             uint32_t declaredSize)
{
    memset(buf, 0, MAX_DATAGRAM);
    uint32_t len = BuildRequestHeader(UPGRADE_REQ, buf);
    PutBe16(buf + OFF_SEQ_NO, seq);
    memcpy(buf + OFF_AGENT_MAC, mac, 6);
    len += AppendTextItem(buf, len, ITEM_PASSWORD, password, 20);
    len += AppendTextItem(buf, len, ITEM_UPGRADE_TYPE, upgradeType, FW_TYPE_MAX);
    if (IsConfigType(upgradeType))
        len += AppendTextItem(buf, len, ITEM_KEY, encryptKey, FW_KEY_MAX);
    len += AppendTextItem(buf, len, ITEM_FILE_PATH, path, FW_PATH_MAX);
    len += Append32Item(buf, len, ITEM_FILE_SIZE, declaredSize);
    return len;
}

// Pins the switch's address to its MAC for the transfer, so that it does not
// depend on the switch answering ARP while it erases or reboots. A pin
// overrides the network's own answer for that address, so only a pair the
// switch reported itself is pinned, only once it has just answered the
// upgrade request from that address, and the engine refuses addresses this
// PC depends on; otherwise the upgrade goes on without one. At the start
// only the report is checked; the pin waits for the answer.
static void PinAgent(UpgradeRecord *rec)
{
    std::string mac = MacToText(rec->mac);
    uint8_t ip[4];
    memcpy(ip, &rec->agentAddr, 4);
    std::string addr = IpToText(ip);
    if (!g_upgradeIo.reported(rec->mac, rec->agentAddr)) {
        Log(LOG_WARNING, "Upgrade %s: no static ARP entry for %s: no discovered or watched switch reports this MAC at "
            "this address", mac.c_str(), addr.c_str());
        return;
    }
    rec->pinWanted = 1;
}

void PinAnsweringAgent(UpgradeRecord *rec, uint32_t fromAddr)
{
    if (!rec->pinWanted || rec->arpSet)
        return;
    rec->pinWanted = 0;
    std::string mac = MacToText(rec->mac);
    uint8_t ip[4];
    memcpy(ip, &rec->agentAddr, 4);
    std::string addr = IpToText(ip);
    if (fromAddr != rec->agentAddr) {
        Log(LOG_WARNING, "Upgrade %s: no static ARP entry for %s: the switch answered from another address", mac.c_str(),
               addr.c_str());
        return;
    }
    int why = ARP_NOT_SET;
    if (g_upgradeIo.setArp(rec->agentAddr, rec->mac, &why)) {
        rec->arpSet = 1;
        Log(LOG_INFO, "Upgrade %s: static ARP entry %s -> %s", mac.c_str(), addr.c_str(), mac.c_str());
    } else {
        Log(LOG_WARNING, "Upgrade %s: no static ARP entry for %s: %s", mac.c_str(), addr.c_str(), ArpRefusalText(why));
    }
}

int StartAgentUpgrade(UpgradeRecord *rec)
{
    HistoryUpgradeBegan(rec->mac, rec->agentAddr);
    rec->file = BinaryFileOpenIn(s_settings.firmwareDir, g_firmwareSettings.path, s_settings.maxFirmwareBytes);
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
                                        rec->encryptKey, g_firmwareSettings.path,
                                        (uint32_t)g_firmwareSettings.declaredSize);
    PinAgent(rec);
    rec->sequence = seq;
    rec->fileSize = (int32_t)size;
    rec->transmitted = 0;
    rec->active = 1;
    rec->state = UPG_REQUESTED;
    // Stamped before the send, so that a fast answer is never older than it.
    rec->last_send_time = g_upgradeIo.now();
    g_upgradeIo.sendToAll(rec->saved, rec->savedLen);
    return 1;
}

// Set by RestUpgradeList, cleared by StartUpgrade and ClearUpgradeList;
// g_upgradeListMutex.
static bool s_listResting;
static uint32_t s_startCounter;

void RestUpgradeList()
{
    s_listResting = true;
}

static int ParallelLimit()
{
    return s_settings.parallel > 1 ? s_settings.parallel : 1;
}

// Two upgrades of one switch at once would answer each other's packets: a
// switch queued twice, or two records with one address, wait their turn.
static bool SwitchBusy(const UpgradeRecord *rec)
{
    LIST_FOR_EACH(l, &g_upgradeList) {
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
        // One after another: each end starts the next waiting agent.
        LIST_FOR_EACH(l, &g_upgradeList) {
            UpgradeRecord *rec = (UpgradeRecord *)l;
            if (rec->state == UPG_WAITING && StartOne(rec))
                return 1;
        }
        return 0;
    }
    if (s_listResting)
        return 0;
    int running = 0;
    LIST_FOR_EACH(l, &g_upgradeList)
        running += ((UpgradeRecord *)l)->active ? 1 : 0;
    int started = 0;
    LIST_FOR_EACH(l, &g_upgradeList) {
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
    MutexLock(&g_upgradeListMutex);
    s_listResting = false;
    int started = StartNextUpgrade();
    MutexUnlock(&g_upgradeListMutex);
    return started;
}

// Caller holds g_upgradeListMutex.
static void FreeUpgradeRecords()
{
    while (ListLink *l = ListTakeFirst(&g_upgradeList)) {
        UpgradeRecord *rec = (UpgradeRecord *)l;
        BinaryFileClose(&rec->file);
        if (rec->arpSet)
            g_upgradeIo.removeArp(rec->agentAddr);
        free(rec);
    }
    s_listResting = false;
}

int ClearUpgradeList()
{
    CancelUpgradeTimer();
    MutexLock(&g_upgradeListMutex);
    FreeUpgradeRecords();
    MutexUnlock(&g_upgradeListMutex);
    return 1;
}

int ClearUpgradeListIfIdle()
{
    MutexLock(&g_upgradeListMutex);
    LIST_FOR_EACH(l, &g_upgradeList) {
        const UpgradeRecord *rec = (const UpgradeRecord *)l;
        if (rec->state >= UPG_REQUESTED && rec->state <= UPG_LAST_BLOCK_SENT) {
            MutexUnlock(&g_upgradeListMutex);
            return 0;
        }
    }
    // Emptied before the timer is cancelled: a pass that runs in between
    // finds nothing to do.
    FreeUpgradeRecords();
    MutexUnlock(&g_upgradeListMutex);
    CancelUpgradeTimer();
    return 1;
}

int GetUpgradingAgent(uint8_t mac[6], uint32_t *agentAddr)
{
    const UpgradeRecord *first = nullptr;
    MutexLock(&g_upgradeListMutex);
    LIST_FOR_EACH(l, &g_upgradeList) {
        const UpgradeRecord *rec = (const UpgradeRecord *)l;
        if (rec->active && (!first || rec->startOrder < first->startOrder))
            first = rec;
    }
    if (first) {
        memcpy(mac, first->mac, 6);
        *agentAddr = first->agentAddr;
    }
    MutexUnlock(&g_upgradeListMutex);
    return first ? 1 : 0;
}

int GetUpgradeStatus(const uint8_t mac[6], UpgradeStatus *out)
{
    const UpgradeRecord *last = nullptr;
    MutexLock(&g_upgradeListMutex);
    // The same MAC may be queued twice; the later record speaks for it.
    LIST_FOR_EACH(l, &g_upgradeList) {
        const UpgradeRecord *rec = (const UpgradeRecord *)l;
        if (memcmp(rec->mac, mac, 6) == 0)
            last = rec;
    }
    if (last) {
        out->active = last->active;
        out->state = last->state;
        out->retries = last->retries;
        out->resends = last->resends;
        out->waits = last->waits;
        out->blockCounter = last->blockCounter;
        out->fileSize = last->fileSize;
        out->transmitted = last->transmitted;
        out->failedCode = last->failedCode;
        out->answerLen = 0;
        if (last->state == UPG_SUCCEEDED) {
            memcpy(out->answer, last->answer, last->answerLen);
            out->answerLen = last->answerLen;
        }
    }
    MutexUnlock(&g_upgradeListMutex);
    return last ? 1 : 0;
}

int SnapshotUpgradeFigures(std::vector<UpgradeFigure> &out)
{
    int ok = 1;
    MutexLock(&g_upgradeListMutex);
    LIST_FOR_EACH(l, &g_upgradeList) {
        const UpgradeRecord *rec = (const UpgradeRecord *)l;
        UpgradeFigure f;
        memcpy(f.mac, rec->mac, 6);
        f.state = rec->state;
        f.failedCode = rec->failedCode;
        f.fileSize = rec->fileSize;
        f.transmitted = rec->transmitted;
        try {
            out.push_back(f);
        } catch (...) {
            ok = 0;   // memory is short: the scrape shows fewer records
            break;
        }
    }
    MutexUnlock(&g_upgradeListMutex);
    return ok;
}
