// TFTP write of the firmware image into the agent (RFC 1350, "octet",
// 512-byte blocks): the packet builders and the handling of ACK and ERROR.
#include "upgrade/tftp.h"
#include "platform/sync.h"
#include "upgrade/upgrade_thread.h"
#include "platform/binfile.h"
#include "platform/files.h"
#include <cstring>

static const uint16_t OP_WRQ = 2;
static const uint16_t OP_DATA = 3;
static const uint16_t OP_ACK = 4;
static const uint16_t OP_ERROR = 5;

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

static UpgradeRecord *FindActiveByAddr(uint32_t addr)
{
    LIST_FOR_EACH(l, &g_upgradeList) {
        UpgradeRecord *rec = (UpgradeRecord *)l;
        if (rec->active && rec->agentAddr == addr)
            return rec;
    }
    return nullptr;
}

static bool InTransfer(const UpgradeRecord *rec)
{
    return rec->state >= UPG_WRITE_REQUESTED && rec->state <= UPG_LAST_BLOCK_SENT;
}

// Answers the ACK of the last block sent with the next one. Caller holds the list.
static void SendNextBlock(UpgradeRecord *rec)
{
    uint64_t offset = (uint64_t)rec->blockCounter * TFTP_BLOCK;
    // Exactly the size measured at start: a block short of it would tell the
    // agent that the image ends there.
    uint64_t size = (uint64_t)rec->fileSize;
    uint32_t want = offset < size ? (uint32_t)(size - offset < TFTP_BLOCK ? size - offset : TFTP_BLOCK) : 0;
    // The firmware path must still name a file. While the open file keeps
    // its name that holds, and the path is only looked up once it lost it.
    bool linked;
    uint64_t sizeNow;
    bool looked = BinaryFileLook(rec->file, &linked, &sizeNow);
    if (!linked && !FileExists(g_firmwareSettings.path)) {
        FailUpgrade(rec, FAIL_FILE_MISSING);
        RestUpgradeList();
        return;
    }
    // A file that shrank since it was measured no longer holds the block
    // whole (the read may come from a chunk read before), or a failed read.
    uint8_t block[TFTP_BLOCK];
    int n = looked && sizeNow < offset + want ? -1 : BinaryFileReadAt(rec->file, offset, block, want);
    if (n < 0 || (uint32_t)n != want) {
        FailUpgrade(rec, FAIL_FILE_READ);
        StartNextUpgrade();
        return;
    }
    // Block numbers are 16 bits on the wire and wrap from 65535 to 0.
    rec->savedLen = BuildDataPacket(rec->saved, (uint16_t)(rec->blockCounter + 1), block, want);
    if (rec->state == UPG_WRITE_REQUESTED)
        rec->state = rec->eraseTime ? UPG_ERASING : UPG_TRANSFERRING;
    else if (rec->state == UPG_ERASING)
        rec->state = UPG_TRANSFERRING;
    if (want < TFTP_BLOCK)
        rec->state = UPG_LAST_BLOCK_SENT;
    rec->blockCounter++;
    rec->transmitted += want;
    rec->resends = 0;
    rec->last_send_time = g_upgradeIo.now();
    g_upgradeIo.sendTftp(rec->agentAddr, rec->agentNetmask, rec->agentTftpPort, rec->saved, rec->savedLen);
}

int HandleTftpPacket(ReceivedPacket *p)
{
    if (p->length < 4)
        return 0;
    uint16_t opcode = GetBe16(p->data);
    uint16_t block = GetBe16(p->data + 2);
    if (opcode != OP_ACK && opcode != OP_ERROR)
        return 0;
    uint16_t srcPort = p->from.sin_port;

    int handled = 0;
    MutexLock(&g_upgradeListMutex);
    UpgradeRecord *rec = FindActiveByAddr(p->from.sin_addr.s_addr);
    if (!rec || !InTransfer(rec))
        goto out;
    // Once the agent's transfer port is known, nothing from another port
    // speaks for the transfer (RFC 1350 transfer identifiers).
    if (rec->state != UPG_WRITE_REQUESTED && srcPort != rec->agentTftpPort)
        goto out;
    if (opcode == OP_ERROR) {
        // The list rests: the next agent would most likely meet the same fault.
        FailUpgrade(rec, FAIL_TFTP_ERROR);
        RestUpgradeList();
        handled = 1;
        goto out;
    }
    // Compared as 16 bits: the counter goes on past 65535, the wire wraps.
    if (block != (uint16_t)rec->blockCounter)
        goto out;
    handled = 1;
    if (rec->state == UPG_LAST_BLOCK_SENT) {
        rec->state = UPG_REBOOTING;
        rec->last_send_time = g_upgradeIo.now();
        goto out;
    }
    if (rec->state == UPG_WRITE_REQUESTED)
        rec->agentTftpPort = srcPort;
    SendNextBlock(rec);
out:
    MutexUnlock(&g_upgradeListMutex);
    return handled;
}
