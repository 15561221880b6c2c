// The upgrade list: its records and lock, the firmware settings, the
// queries of the service and the upgrade request's bytes.
#include "upgrade/upgrade_list.h"
#include "engine/list.h"
#include "engine/wire.h"
#include "platform/sync.h"
#include "engine/arp.h"
#include "engine/send.h"
#include "platform/binfile.h"
#include "platform/files.h"
#include "platform/tick.h"
#include "upgrade/switch_reports.h"
#include "engine/text_forms.h"
#include "platform/folder.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

// Guards s_upgradeList and s_firmware; the rank passed here fixes where it may be taken relative
// to the other SyncMutex locks.
static SyncMutex s_listLock(RANK_UPGRADE_LIST, "s_listLock");
// UpgradeRecord; s_listLock.
static ListLink s_upgradeList = LIST_HEAD_INIT(s_upgradeList);
// s_listLock.
static FirmwareSettings s_firmware;

// Handed over by the host at start, before any thread reads them.
static UpgradeSettings s_settings;

// Starts as the engine's own send, ARP, tick and report functions. SetUpgradeIo replaces the whole
// table by assignment and takes no lock, so it must come before any thread reads s_io.
static UpgradeIo s_io = {SendToAll, SendTftp, SetStaticArpEntry, RemoveArpEntry, GetTick, SwitchReportedAt};

SyncMutex &UpgradeListLock() { return s_listLock; }
ListLink *UpgradeListHead() { return &s_upgradeList; }

// Plain assignment with no lock: it relies on the host calling it before FirmwareImagePath or
// UpgradeListHasRoom can run on another thread.
void SetUpgradeSettings(const UpgradeSettings &s) { s_settings = s; }
const UpgradeSettings &GetUpgradeSettings() { return s_settings; }

void SetUpgradeIo(const UpgradeIo &io) { s_io = io; }
const UpgradeIo &CurrentUpgradeIo() { return s_io; }

// Item tags written by BuildUpgradeRequest, one per field of the upgrade request.
static const uint16_t ITEM_PASSWORD = 9;
static const uint16_t ITEM_UPGRADE_TYPE = 32;
static const uint16_t ITEM_KEY = 33;
static const uint16_t ITEM_FILE_PATH = 34;
static const uint16_t ITEM_FILE_SIZE = 35;
// Seconds of reboot wait that replace the switch's own figure when the upgrade type is config.
static const int32_t CONFIG_REBOOT_SEC = 80;

// Copies at most cap - 1 bytes and always terminates, so cap must be at least 1; e.g. cap 12 and a
// 15-character source keep the first 11 characters.
static void CopyText(char *dst, size_t cap, const char *src)
{
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Exact, case-sensitive match; it decides both whether the key item is sent and whether the reboot
// wait is replaced.
static bool IsConfigType(const char *upgradeType)
{
    return strcmp(upgradeType, "config") == 0;
}

int SetFirmwareSettings(const char *path, const char *upgradeType, const char *encryptKey, int32_t declaredSize)
{
    // Every part is judged before the settings are touched: a reader never
    // sees a path without the type and key given with it.
    if (strlen(path) > (size_t)FW_PATH_MAX || !FileExists(path))
        return 0;
    // Zero or a negative size counts as refused; e.g. declaredSize 0 still writes path, type and
    // key below, but the call returns 0.
    bool sizeTaken = declaredSize > 0;
    std::lock_guard<SyncMutex> hold(s_listLock);
    // Type and key are never refused: CopyText cuts them to 11 and 9 characters.
    CopyText(s_firmware.path, sizeof s_firmware.path, path);
    CopyText(s_firmware.upgradeType, sizeof s_firmware.upgradeType, upgradeType);
    CopyText(s_firmware.encryptKey, sizeof s_firmware.encryptKey, encryptKey);
    // A refused size ends the setting after the parts before it: the earlier
    // size stays.
    if (sizeTaken)
        s_firmware.declaredSize = declaredSize;
    return sizeTaken ? 1 : 0;
}

FirmwareSettings GetFirmwareSettings()
{
    std::lock_guard<SyncMutex> hold(s_listLock);
    return s_firmware;
}

const FirmwareSettings &HeldFirmwareSettings() { return s_firmware; }

// Zeroing leaves every string empty and declaredSize 0, the same as a process that never set them.
void ForgetFirmwareSettings()
{
    std::lock_guard<SyncMutex> hold(s_listLock);
    memset(&s_firmware, 0, sizeof s_firmware);
}

int AddUpgradeRecord(const AgentRecord &agent)
{
    // calloc zeroes every field, so active, resends, the TFTP port, arpSet and startOrder start at
    // 0 and the file pointer is null; 0 is returned when the allocation fails.
    UpgradeRecord *rec = (UpgradeRecord *)calloc(1, sizeof(UpgradeRecord));
    if (!rec)
        return 0;
    rec->state = UPG_WAITING;
    rec->rebootTime = (int32_t)agent.upgradeRebootTime;
    rec->eraseTime = agent.upgradeEreaseFlashTime;
    // Raw byte copies keep address and mask in network order, as the record's fields declare.
    memcpy(&rec->agentAddr, agent.agentIpAddr, 4);
    memcpy(&rec->agentNetmask, agent.agentNetmask, 4);
    memcpy(rec->mac, agent.macAddr, 6);
    CopyText(rec->password, sizeof rec->password, agent.oldPassword);
    CopyText(rec->fwBefore, sizeof rec->fwBefore, agent.fwVersion);
    // The agent's own fields are copied before the lock; only the firmware settings and the append
    // need it.
    std::lock_guard<SyncMutex> hold(s_listLock);
    // Type and key are the ones set when the switch is queued.
    CopyText(rec->upgradeType, sizeof rec->upgradeType, s_firmware.upgradeType);
    CopyText(rec->encryptKey, sizeof rec->encryptKey, s_firmware.encryptKey);
    if (IsConfigType(rec->upgradeType))
        rec->rebootTime = CONFIG_REBOOT_SEC;
    // Appended at the tail with no check for the same MAC or for room, so a switch queued twice
    // gets a second record.
    ListAppend(&s_upgradeList, &rec->link);
    return 1;
}

std::vector<std::string> RemoveWaitingUpgradeRecords(const std::vector<std::string> &macs)
{
    std::vector<std::string> removed;
    std::lock_guard<SyncMutex> hold(s_listLock);
    // The safe form is needed because the current link is unlinked and freed inside the loop.
    LIST_FOR_EACH_SAFE(l, next, &s_upgradeList) {
        UpgradeRecord *rec = (UpgradeRecord *)l;
        // Matching compares text, so a MAC given in another case or with other separators than
        // MacToText writes never matches; a MAC with two waiting records is removed and reported
        // twice.
        std::string mac = MacToText(rec->mac);
        if (rec->state != UPG_WAITING || std::find(macs.begin(), macs.end(), mac) == macs.end())
            continue;
        // A waiting record holds no file and no ARP entry yet.
        ListUnlink(&rec->link);
        free(rec);
        removed.push_back(mac);
    }
    return removed;
}

bool FirmwareImagePath(const std::string &name, std::string *image)
{
    FolderError why;
    // The open only vets the name against the folder and the byte limit; its descriptor is closed
    // at once and only the path is returned.
    int fd = OpenFolderFile(s_settings.firmwareDir, name, s_settings.maxFirmwareBytes, &why);
    if (fd < 0)
        return false;
    close(fd);
    *image = FolderFilePath(s_settings.firmwareDir, name);
    return !image->empty();
}

bool UpgradeListHasRoom(size_t count)
{
    size_t n = 0;
    {
        std::lock_guard<SyncMutex> hold(s_listLock);
        LIST_FOR_EACH(pos, &s_upgradeList)
            n++;
    }
    // Checking count first keeps the subtraction from wrapping; e.g. with maxRecords 10000, 9998
    // records and count 3, the test 9998 <= 9997 fails.
    return count <= s_settings.maxRecords && n <= s_settings.maxRecords - count;
}

const char *UpgradeFailureText(int code)
{
    switch (code) {
    case FAIL_FILE_MISSING: return "the firmware file cannot be opened or is gone";
    case FAIL_FILE_READ: return "the firmware file cannot be read";
    case FAIL_NO_REPLY: return "no answer to the upgrade request";
    case FAIL_REFUSED: return "the switch refused the upgrade (status 2)";
    case FAIL_NO_TRANSFER_START: return "the switch did not start the transfer";
    case FAIL_FILE_SIZE: return "the size of the firmware file cannot be determined";
    case FAIL_NO_ACK: return "no acknowledgement of a DATA block";
    case FAIL_NOT_BACK: return "the switch did not answer after its reboot";
    case FAIL_TFTP_ERROR: return "the switch sent a TFTP error";
    case FAIL_REFUSED_10: return "the switch refused the upgrade (status 10)";
    default: return "unknown";
    }
}

uint32_t BuildUpgradeRequest(uint8_t *buf, uint16_t seq, const uint8_t mac[6], const char *password,
                             const char *upgradeType, const char *encryptKey, const char *path,
                             uint32_t declaredSize)
{
    // The whole datagram buffer is zeroed first, so buf must hold MAX_DATAGRAM bytes, not just the
    // length returned.
    memset(buf, 0, MAX_DATAGRAM);
    uint32_t len = BuildRequestHeader(UPGRADE_REQ, buf);
    PutBe16(buf + OFF_SEQ_NO, seq);
    memcpy(buf + OFF_AGENT_MAC, mac, 6);
    len += AppendTextItem(buf, len, ITEM_PASSWORD, password, 20);
    len += AppendTextItem(buf, len, ITEM_UPGRADE_TYPE, upgradeType, FW_TYPE_MAX);
    // The key item goes out only for a config upgrade; for other types the path item follows the
    // type directly.
    if (IsConfigType(upgradeType))
        len += AppendTextItem(buf, len, ITEM_KEY, encryptKey, FW_KEY_MAX);
    len += AppendTextItem(buf, len, ITEM_FILE_PATH, path, FW_PATH_MAX);
    len += Append32Item(buf, len, ITEM_FILE_SIZE, declaredSize);
    return len;
}

void FreeUpgradeRecords()
{
    // Takes records from the head until the list is empty, closing each one's image and, where
    // arpSet is set, removing its static ARP entry through s_io.
    while (ListLink *l = ListTakeFirst(&s_upgradeList)) {
        UpgradeRecord *rec = (UpgradeRecord *)l;
        BinaryFileClose(&rec->file);
        if (rec->arpSet)
            s_io.removeArp(rec->agentAddr);
        free(rec);
    }
}

UpgradeTally TallyUpgradeRecords()
{
    UpgradeTally t = {0, 0, 0};
    LIST_FOR_EACH(l, &s_upgradeList) {
        const UpgradeRecord *rec = (const UpgradeRecord *)l;
        t.total++;
        // Each comparison adds 0 or 1, so records in any other state count only toward total.
        t.succeeded += rec->state == UPG_SUCCEEDED;
        t.failed += rec->state == UPG_FAILED;
    }
    return t;
}

int GetUpgradingAgent(uint8_t mac[6], uint32_t *agentAddr)
{
    const UpgradeRecord *first = nullptr;
    std::lock_guard<SyncMutex> hold(s_listLock);
    LIST_FOR_EACH(l, &s_upgradeList) {
        const UpgradeRecord *rec = (const UpgradeRecord *)l;
        // The smallest startOrder wins; with equal values the earlier record in list order stays,
        // since the comparison is strict.
        if (rec->active && (!first || rec->startOrder < first->startOrder))
            first = rec;
    }
    // When no record is active, mac and agentAddr are left as the caller passed them and 0 is
    // returned.
    if (first) {
        memcpy(mac, first->mac, 6);
        *agentAddr = first->agentAddr;
    }
    return first ? 1 : 0;
}

int GetUpgradeStatus(const uint8_t mac[6], UpgradeStatus *out)
{
    const UpgradeRecord *last = nullptr;
    std::lock_guard<SyncMutex> hold(s_listLock);
    // The same MAC may be queued twice; the later record speaks for it.
    LIST_FOR_EACH(l, &s_upgradeList) {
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
        // Only a succeeded record's answer is copied; for every other state answerLen stays 0 and
        // answer is left as it was.
        if (last->state == UPG_SUCCEEDED) {
            memcpy(out->answer, last->answer, last->answerLen);
            out->answerLen = last->answerLen;
        }
    }
    return last ? 1 : 0;
}

int SnapshotUpgradeFigures(std::vector<UpgradeFigure> &out)
{
    int ok = 1;
    std::lock_guard<SyncMutex> hold(s_listLock);
    LIST_FOR_EACH(l, &s_upgradeList) {
        const UpgradeRecord *rec = (const UpgradeRecord *)l;
        UpgradeFigure f;
        memcpy(f.mac, rec->mac, 6);
        f.state = rec->state;
        f.failedCode = rec->failedCode;
        f.fileSize = rec->fileSize;
        f.transmitted = rec->transmitted;
        // The lock stays held while push_back allocates; a bad_alloc stops the walk and out keeps
        // the figures appended so far.
        try {
            out.push_back(f);
        } catch (...) {
            ok = 0;   // memory is short: the scrape shows fewer records
            break;
        }
    }
    return ok;
}
