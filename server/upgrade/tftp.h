// The TFTP write of the firmware image into a switch (RFC 1350, "octet",
// 512-byte blocks) as steps of one transfer: what a datagram from the switch,
// or the time since the last send, means for it. A step reads the record's
// state and changes only the transfer's own fields (the switch's transfer
// port, the block counter, the bytes sent, the saved packet); it returns an
// outcome, and the scheduler moves the switch between states, stamps the
// time and sends.
#pragma once
#include <cstdint>
#include "upgrade/upgrade_list.h"

enum TftpOutcomeKind {
    TFTP_IGNORED,      // not for this transfer now (stale or duplicate ACK, another port), or nothing due
    TFTP_NEXT_BLOCK,   // the next DATA block is the saved packet, for the switch's transfer port
    TFTP_DONE,         // the switch acknowledged the last block
    TFTP_FAILED,       // the transfer ends with code
    TFTP_RESEND,       // the saved packet is due again, to port
    TFTP_SPENT,        // its resends are spent: the record's shared retries decide, with code
};

struct TftpOutcome {
    TftpOutcomeKind kind;
    int code;          // TFTP_FAILED, TFTP_SPENT: an UpgradeFailure
    uint16_t port;     // TFTP_RESEND: network order
    bool lastBlock;    // TFTP_NEXT_BLOCK: shorter than 512 bytes, the image ends with it
};

const uint16_t TFTP_SERVER_PORT = 69;

// An ACK (opcode 4) or ERROR (opcode 5) and its block number; false for any
// other datagram, which is dropped.
bool ReadTftpAnswer(const uint8_t *data, uint32_t len, uint16_t *opcode, uint16_t *block);
// A datagram from the switch of rec (in states 2 to 5) from srcPort (network
// order). firmwarePath: the path set now, looked up only when the open image
// lost its name.
TftpOutcome TftpAnswerStep(UpgradeRecord *rec, const uint8_t *data, uint32_t len, uint16_t srcPort,
                           const char *firmwarePath);
// The transfer of rec (in states 2 to 5) elapsed engine milliseconds after
// its last send: nothing yet, a resend, or its resends spent.
TftpOutcome TftpTimerStep(const UpgradeRecord *rec, uint32_t elapsed);

// Packet builders; each returns the length written.
// buf holds at least strlen(path) + 9 bytes (the path is cut at FW_PATH_MAX).
uint32_t BuildWriteRequest(uint8_t *buf, const char *path);
// buf holds at least n + 4 bytes; n is at most 512.
uint32_t BuildDataPacket(uint8_t *buf, uint16_t block, const uint8_t *bytes, uint32_t n);
