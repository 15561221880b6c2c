// The upgrade list: the queued agents, their states and the firmware
// settings; the network and the clock the upgrade code uses (UpgradeIo).
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "engine/agent_record.h"
#include "engine/list.h"
#include "engine/wire.h"

struct BinaryFile;

// Firmware settings given by SetFwFilePath; one set per process, no lock.
const int FW_PATH_MAX = 260;
const int FW_TYPE_MAX = 11;
const int FW_KEY_MAX = 9;
struct FirmwareSettings {
    char path[FW_PATH_MAX + 1];
    char upgradeType[FW_TYPE_MAX + 1];
    char encryptKey[FW_KEY_MAX + 1];
    int32_t declaredSize;
};
extern FirmwareSettings g_firmwareSettings;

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

extern ListLink g_upgradeList;   // UpgradeRecord; g_upgradeListMutex

// Firmware settings in the order path, type, key, size; the first refused
// part ends the setting. 1 when every part was accepted.
int SetFirmwareSettings(const char *path, const char *upgradeType, const char *encryptKey, int32_t declaredSize);
int AddUpgradeRecord(const AgentRecord &rec);
// True when count more records fit in the upgrade list (max_list_records).
bool UpgradeListHasRoom(size_t count);
// Arms the timer and starts the first waiting agent.
int StartUpgrade();
// Caller holds g_upgradeListMutex. With upgrade_parallel 1 starts the first
// waiting agent; with N > 1 starts waiting agents until N are in progress,
// unless the list rests.
int StartNextUpgrade();
// After a TFTP error or a firmware file gone during a transfer: no waiting
// agent starts until the next StartUpgrade; those in progress finish.
// Caller holds g_upgradeListMutex.
void RestUpgradeList();
int StartAgentUpgrade(UpgradeRecord *rec);
void FailUpgrade(UpgradeRecord *rec, int code);
// The switch accepted the upgrade request in a datagram from fromAddr
// (network order): its address is pinned now, when it answered from the
// address it reported a moment ago, never from an old discovery alone.
void PinAnsweringAgent(UpgradeRecord *rec, uint32_t fromAddr);
int ClearUpgradeList();
// ClearUpgradeList unless a switch is being written (states 1 to 5), in
// which case nothing changes: 0. Checked and cleared under one hold of the
// list's lock, so that no switch starts in between.
int ClearUpgradeListIfIdle();
// The agent in progress that started first: its MAC and address (network
// order). With one agent at a time, the one in progress.
int GetUpgradingAgent(uint8_t mac[6], uint32_t *agentAddr);
int GetUpgradeStatus(const uint8_t mac[6], UpgradeStatus *out);

// The upgrade request of one agent; returns the length written.
uint32_t BuildUpgradeRequest(uint8_t *buf, uint16_t seq, const uint8_t mac[6], const char *password,
                             const char *upgradeType, const char *encryptKey, const char *path,
                             uint32_t declaredSize);

// The network and the clock as the upgrade code sees them. Tests replace them
// to drive the scheduler without sockets and with a tick of their own.
struct UpgradeIo {
    int (*sendToAll)(uint8_t *bytes, uint32_t len);
    int (*sendTftp)(uint32_t addr, uint32_t agentMask, uint16_t port, const uint8_t *bytes, uint32_t len);
    int (*setArp)(uint32_t agentAddr, const uint8_t mac[6], int *why);
    int (*removeArp)(uint32_t agentAddr);
    uint32_t (*now)();
    // Whether a discovered or watched switch reported this MAC at this address.
    int (*reported)(const uint8_t mac[6], uint32_t agentAddr);
};
extern UpgradeIo g_upgradeIo;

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
