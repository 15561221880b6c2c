// The upgrade list: the queued agents and their records, the list's lock,
// the firmware settings; the network and the clock the upgrade code uses
// (UpgradeIo). Only the scheduler (scheduler.h) moves a record between
// states; this file keeps the records and answers the queries.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "engine/agent_record.h"
#include "engine/list.h"
#include "engine/wire.h"
#include "platform/sync.h"

struct BinaryFile;

// Firmware settings given by SetFwFilePath; one set per process, guarded by
// the list's lock.
const int FW_PATH_MAX = 260;
const int FW_TYPE_MAX = 11;
const int FW_KEY_MAX = 9;
struct FirmwareSettings {
    char path[FW_PATH_MAX + 1];
    char upgradeType[FW_TYPE_MAX + 1];
    char encryptKey[FW_KEY_MAX + 1];
    int32_t declaredSize;
};

// The upgrade's own settings (firmware_dir, max_firmware_bytes,
// upgrade_parallel, max_list_records), handed over by the host at start.
struct UpgradeSettings {
    std::string firmwareDir = "firmware";
    uint32_t maxFirmwareBytes = 64u << 20;
    int parallel = 1;   // switches upgraded at once
    uint32_t maxRecords = 10000;   // max_list_records: switches the list may hold
};
void SetUpgradeSettings(const UpgradeSettings &s);
const UpgradeSettings &GetUpgradeSettings();

enum UpgradeState {
    UPG_WAITING = 0,
    UPG_REQUESTED = 1,
    UPG_WRITE_REQUESTED = 2,
    UPG_ERASING = 3,
    UPG_TRANSFERRING = 4,
    UPG_LAST_BLOCK_SENT = 5,
    UPG_REBOOTING = 6,
    UPG_REDISCOVERING = 7,
    UPG_SUCCEEDED = 9,
    UPG_FAILED = 10,
};

enum UpgradeFailure {
    FAIL_FILE_MISSING = 1,
    FAIL_FILE_READ = 2,
    FAIL_NO_REPLY = 3,
    FAIL_REFUSED = 4,
    FAIL_NO_TRANSFER_START = 5,
    FAIL_FILE_SIZE = 6,
    FAIL_NO_ACK = 7,
    FAIL_NOT_BACK = 8,
    FAIL_TFTP_ERROR = 9,
    FAIL_REFUSED_10 = 10,
};

const uint32_t UPGRADE_SAVED_MAX = 1502;
const uint32_t TFTP_BLOCK = 512;

// One queued agent; a heap block owned by the upgrade list.
struct UpgradeRecord {
    ListLink link;
    uint32_t active;          // 1 in states 1 to 7
    int32_t state;
    uint8_t retries;          // shared by every state, never reset
    // Resends of the current packet. Wider than the other counters: the erase
    // wait counts up to the agent's upgradeEreaseFlashTime, which may pass 255.
    uint32_t resends;
    uint8_t waits;            // discovery requests sent in state 7
    uint32_t last_send_time;
    int32_t rebootTime;       // seconds
    uint32_t eraseTime;       // one-second resends of DATA block 1
    uint16_t agentTftpPort;   // network order; 0 until the first ACK
    uint32_t agentAddr;       // network order
    uint32_t agentNetmask;    // network order
    BinaryFile *file;
    uint16_t sequence;
    uint8_t saved[UPGRADE_SAVED_MAX];
    uint32_t savedLen;
    uint32_t blockCounter;    // DATA blocks sent = number of the last one
    uint8_t answer[MAX_DATAGRAM];
    uint32_t answerLen;
    int32_t fileSize;
    uint32_t transmitted;
    uint8_t mac[6];
    char password[21];
    char upgradeType[FW_TYPE_MAX + 1];
    char encryptKey[FW_KEY_MAX + 1];
    int32_t failedCode;
    uint32_t arpSet;          // a static ARP entry was set for agentAddr
    uint32_t pinWanted;       // reported by the switch: pinned when it answers from agentAddr
    uint32_t startOrder;      // when it left state 0, counted over the list's life
    char fwBefore[18];        // the firmware version it reported when queued
};

// What a status query returns of one record.
struct UpgradeStatus {
    uint32_t active;
    int32_t state;
    uint8_t retries;
    uint32_t resends;
    uint8_t waits;
    uint32_t blockCounter;
    int32_t fileSize;
    uint32_t transmitted;
    int32_t failedCode;
    uint8_t answer[MAX_DATAGRAM];
    uint32_t answerLen;       // 0 unless state 9
};

// The list's lock (its place in the order: platform/lock_order.h). It is
// held for a whole scheduler pass, a whole packet handler and every query;
// the start of a switch looks up what it reported (g_discoverMutex,
// g_monitorMutex) and sends and changes ARP entries (g_adapterMutex) under it.
SyncMutex &UpgradeListLock();
// The records (UpgradeRecord) in list order. Caller holds UpgradeListLock().
ListLink *UpgradeListHead();
// Unlinks and frees every record, taking back the static ARP entries the
// records set. Caller holds UpgradeListLock().
void FreeUpgradeRecords();

// What the records of the list came to, counted under the list's lock.
struct UpgradeTally {
    int total;
    int succeeded;
    int failed;
};
// Caller holds UpgradeListLock().
UpgradeTally TallyUpgradeRecords();

// Firmware settings in the order path, type, key, size; the first refused
// part ends the setting (those before it stay set). Every part is checked
// before anything changes, and what was accepted is written under the
// list's lock in one go. 1 when every part was accepted.
int SetFirmwareSettings(const char *path, const char *upgradeType, const char *encryptKey, int32_t declaredSize);
// A copy of the firmware settings, taken under the list's lock.
FirmwareSettings GetFirmwareSettings();
// The settings for a caller that holds UpgradeListLock() already (the start
// of a switch, the write request, the state's reader).
const FirmwareSettings &HeldFirmwareSettings();
// Forgets the firmware settings (all empty, size 0); for tests.
void ForgetFirmwareSettings();

int AddUpgradeRecord(const AgentRecord &rec);
// Takes the named switches (MACs as MacToText writes them) out of the list
// while they still wait to start: a job's window that ended, a job stopped.
// Those already started stay and finish. The MACs taken out.
std::vector<std::string> RemoveWaitingUpgradeRecords(const std::vector<std::string> &macs);
// The full path of a regular file named in the firmware folder, within
// max_firmware_bytes: the only files ever sent to a switch. False when
// there is none.
bool FirmwareImagePath(const std::string &name, std::string *image);
// True when count more records fit in the upgrade list (max_list_records).
bool UpgradeListHasRoom(size_t count);
// The failure codes in words, for the log: "no acknowledgement of a DATA
// block" for FAIL_NO_ACK; "unknown" for a code without a meaning.
const char *UpgradeFailureText(int code);
// The agent in progress that started first: its MAC and address (network
// order). With one agent at a time, the one in progress.
int GetUpgradingAgent(uint8_t mac[6], uint32_t *agentAddr);
int GetUpgradeStatus(const uint8_t mac[6], UpgradeStatus *out);

// The upgrade request of one agent; returns the length written.
uint32_t BuildUpgradeRequest(uint8_t *buf, uint16_t seq, const uint8_t mac[6], const char *password,
                             const char *upgradeType, const char *encryptKey, const char *path,
                             uint32_t declaredSize);

// The network and the clock as the upgrade code sees them. Tests replace them
// (SetUpgradeIo) to drive the scheduler without sockets and with a tick of
// their own; the server keeps the engine's.
struct UpgradeIo {
    int (*sendToAll)(uint8_t *bytes, uint32_t len);
    int (*sendTftp)(uint32_t addr, uint32_t agentMask, uint16_t port, const uint8_t *bytes, uint32_t len);
    int (*setArp)(uint32_t agentAddr, const uint8_t mac[6], int *why);
    int (*removeArp)(uint32_t agentAddr);
    uint32_t (*now)();
    // Whether a discovered or watched switch reported this MAC at this address.
    int (*reported)(const uint8_t mac[6], uint32_t agentAddr);
};
// Set before the engine's threads run (a test's SetUp), never while they do.
void SetUpgradeIo(const UpgradeIo &io);
const UpgradeIo &CurrentUpgradeIo();

// What a scrape of the metrics needs of one queued agent.
struct UpgradeFigure {
    uint8_t mac[6];
    int32_t state;
    int32_t failedCode;
    int32_t fileSize;
    uint32_t transmitted;
};
// Appends one figure per record in list order (a MAC queued twice appears
// twice; the later record speaks for it). 1, or 0 when memory is short.
int SnapshotUpgradeFigures(std::vector<UpgradeFigure> &out);
