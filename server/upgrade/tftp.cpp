// TFTP write of the firmware image into the switch (RFC 1350, "octet",
// 512-byte blocks): the packet builders and the steps of one transfer.
#include "upgrade/tftp.h"
#include "platform/binfile.h"
#include "platform/files.h"
#include <netinet/in.h>
#include <cstring>

static const uint16_t OP_WRQ = 2;
static const uint16_t OP_DATA = 3;
static const uint16_t OP_ACK = 4;
static const uint16_t OP_ERROR = 5;

static const uint32_t RESEND_MS = 2000;
static const uint32_t ERASE_RESEND_MS = 1000;
static const uint32_t MAX_RESENDS = 3;

uint32_t BuildWriteRequest(uint8_t *buf, const char *path)
{
    size_t n = strnlen(path, FW_PATH_MAX);
    PutBe16(buf, OP_WRQ);
    memcpy(buf + 2, path, n);
    buf[2 + n] = 0;
    memcpy(buf + 3 + n, "octet", 6);
    return (uint32_t)n + 9;
}

uint32_t BuildDataPacket(uint8_t *buf, uint16_t block, const uint8_t *bytes, uint32_t n)
{
    if (n > TFTP_BLOCK)
        n = TFTP_BLOCK;
    PutBe16(buf, OP_DATA);
    PutBe16(buf + 2, block);
    if (n)
        memcpy(buf + 4, bytes, n);
    return n + 4;
}

bool ReadTftpAnswer(const uint8_t *data, uint32_t len, uint16_t *opcode, uint16_t *block)
{
    if (len < 4)
        return false;
    *opcode = GetBe16(data);
    *block = GetBe16(data + 2);
    return *opcode == OP_ACK || *opcode == OP_ERROR;
}

static TftpOutcome Outcome(TftpOutcomeKind kind, int code = 0, uint16_t port = 0)
{
    return {kind, code, port, false};
}

// The block after the one just acknowledged, read from the open image into
// the saved packet.
static TftpOutcome NextBlock(UpgradeRecord *rec, const char *firmwarePath)
{
    uint64_t offset = (uint64_t)rec->blockCounter * TFTP_BLOCK;
    // Exactly the size measured at start: a block short of it would tell the
    // switch that the image ends there.
    uint64_t size = (uint64_t)rec->fileSize;
    uint32_t want = offset < size ? (uint32_t)(size - offset < TFTP_BLOCK ? size - offset : TFTP_BLOCK) : 0;
    // The firmware path must still name a file. While the open file keeps
    // its name that holds, and the path is only looked up once it lost it.
    bool linked;
    uint64_t sizeNow;
    bool looked = BinaryFileLook(rec->file, &linked, &sizeNow);
    if (!linked && !FileExists(firmwarePath))
        return Outcome(TFTP_FAILED, FAIL_FILE_MISSING);
    // A file that shrank since it was measured no longer holds the block
    // whole (the read may come from a chunk read before), or a failed read.
    uint8_t block[TFTP_BLOCK];
    int n = looked && sizeNow < offset + want ? -1 : BinaryFileReadAt(rec->file, offset, block, want);
    if (n < 0 || (uint32_t)n != want)
        return Outcome(TFTP_FAILED, FAIL_FILE_READ);
    // Block numbers are 16 bits on the wire and wrap from 65535 to 0.
    rec->savedLen = BuildDataPacket(rec->saved, (uint16_t)(rec->blockCounter + 1), block, want);
    rec->blockCounter++;
    rec->transmitted += want;
    TftpOutcome out = Outcome(TFTP_NEXT_BLOCK);
    out.lastBlock = want < TFTP_BLOCK;
    return out;
}

TftpOutcome TftpAnswerStep(UpgradeRecord *rec, const uint8_t *data, uint32_t len, uint16_t srcPort,
                           const char *firmwarePath)
{
    uint16_t opcode, block;
    if (!ReadTftpAnswer(data, len, &opcode, &block))
        return Outcome(TFTP_IGNORED);
    bool firstAnswer = rec->state == UPG_WRITE_REQUESTED;
    // Once the switch's transfer port is known, nothing from another port
    // speaks for the transfer (RFC 1350 transfer identifiers).
    if (!firstAnswer && srcPort != rec->agentTftpPort)
        return Outcome(TFTP_IGNORED);
    if (opcode == OP_ERROR)
        return Outcome(TFTP_FAILED, FAIL_TFTP_ERROR);
    // Compared as 16 bits: the counter goes on past 65535, the wire wraps.
    // A duplicate ACK of the block before falls here and sends nothing.
    if (block != (uint16_t)rec->blockCounter)
        return Outcome(TFTP_IGNORED);
    if (rec->state == UPG_LAST_BLOCK_SENT)
        return Outcome(TFTP_DONE);
    if (firstAnswer)
        rec->agentTftpPort = srcPort;
    return NextBlock(rec, firmwarePath);
}

TftpOutcome TftpTimerStep(const UpgradeRecord *rec, uint32_t elapsed)
{
    switch (rec->state) {
    case UPG_WRITE_REQUESTED:
        if (elapsed < RESEND_MS)
            return Outcome(TFTP_IGNORED);
        if (rec->resends < MAX_RESENDS)
            return Outcome(TFTP_RESEND, 0, htons(TFTP_SERVER_PORT));
        return Outcome(TFTP_SPENT, FAIL_NO_TRANSFER_START);
    case UPG_ERASING:
        // The switch erases its flash before it acknowledges block 1: one
        // resend a second for as many seconds as it said the erase takes.
        if (elapsed < ERASE_RESEND_MS)
            return Outcome(TFTP_IGNORED);
        if (rec->resends < rec->eraseTime)
            return Outcome(TFTP_RESEND, 0, rec->agentTftpPort);
        return Outcome(TFTP_SPENT, FAIL_NO_TRANSFER_START);
    case UPG_TRANSFERRING:
    case UPG_LAST_BLOCK_SENT:
        if (elapsed < RESEND_MS)
            return Outcome(TFTP_IGNORED);
        if (rec->resends < MAX_RESENDS)
            return Outcome(TFTP_RESEND, 0, rec->agentTftpPort);
        return Outcome(TFTP_SPENT, FAIL_NO_ACK);
    default:
        return Outcome(TFTP_IGNORED);
    }
}
