// Upgrades: the UPGRADE_REQ answer, the agents' TFTP server (RFC 1350 write
// requests, octet mode, a new port as each transfer's identifier), the
// storing of the image and the reboot that follows it.
#include "sim.h"
#include "codec.h"
#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <list>
#include <strings.h>

// Simulated agents accept or refuse an upgrade request, then take a firmware image by TFTP write
// and go through a timed reboot. SimHandleUpgradeRequest records the request's items and answers
// with a status. SimHandleTftpRequest opens a transfer with its own socket in s_transfers, and
// TransferPacket appends its in-order blocks until a short block hands the image to ImageComplete.
// SimRunUpgradeTimers drops idle and finished transfers and ends reboots listed in s_rebooting.
// The caller polls the sockets from SimTransferSockets and sleeps as long as SimNextUpgradeMs
// says.
enum { TFTP_RRQ = 1, TFTP_WRQ = 2, TFTP_DATA = 3, TFTP_ACK = 4, TFTP_ERROR = 5 };
// A DATA packet carrying fewer bytes than this, zero included, is the last one of the image.
const uint32_t TFTP_BLOCK = 512;
const uint64_t TRANSFER_IDLE_MS = 30000;   // a writer silent this long has gone
const uint64_t DALLY_MS = 10000;           // re-acknowledge a repeated last block

// One write, kept while it runs and while it dallies after completion; only datagrams from the
// client's address and port count for it.
struct Transfer {
    int agent;
    int sock;
    sockaddr_in client;
    uint16_t expected;          // next block number, wraps from 65535 to 0
    // Zero before any block, so a repeated block 0 gets the same ACK 0 that answered the write
    // request.
    uint16_t lastAcked;
    uint64_t blocks;            // blocks received
    std::vector<uint8_t> data;
    uint64_t lastActivity;
    uint64_t eraseStart;        // first arrival of block 1, 0 before
    bool complete;
    // Meaningful only once complete is set.
    uint64_t dallyUntil;
};

// A list, so erasing one transfer leaves iterators to the others valid, which the loops over it
// rely on.
static std::list<Transfer> s_transfers;
// Agents whose reboot is pending; an entry whose agent has left UPG_REBOOTING is removed by the
// timers without effect.
static std::vector<int> s_rebooting;

// ---- UPGRADE_REQ

void SimHandleUpgradeRequest(int idx, const SimHeader &h, const uint8_t *data, uint32_t len, const sockaddr_in &from)
{
    SimAgent &a = g_simAgents[idx];
    bool hasPassword = false;
    std::string password;
    SimItem it;
    uint32_t pos = SIM_HEADER_LEN;
    // Items of types not handled here are skipped, and a repeated item overwrites the earlier one.
    while (SimNextItem(data, len, &pos, &it)) {
        std::string text((const char *)it.value, it.valueLen);
        switch (it.type) {
        case 9: hasPassword = true; password = text; break;
        case 32: a.upgType = text; break;
        case 33: a.upgKey = text; break;
        case 34: a.upgPath = text; break;
        // A size item shorter than 4 bytes leaves the previous declared size in place.
        case 35: if (it.valueLen >= 4) a.upgDeclaredSize = SimGet32(it.value); break;
        default: break;
        }
    }
    a.upgRequests++;
    g_simStats.upgradeRequests++;
    // The password check overrides the configured status. For example, upgradeAccept 0 with the
    // check on and no type 9 item gives status 2; an empty password item still counts as present.
    uint16_t status = (uint16_t)a.beh.upgradeAccept;
    if (a.beh.upgradeCheckPassword && (!hasPassword || password != a.password))
        status = 2;
    // Any nonzero status is a refusal.
    a.upgState = status == 0 ? UPG_ACCEPTED : UPG_REFUSED;
    uint8_t buf[SIM_HEADER_LEN];
    uint32_t n = SimBuildHeader(a, UPGRADE_RSP, h.seqNo, status, buf);
    SimSendAnswer(idx, buf, n, from);
}

// ---- TFTP packets

static void SendAck(int sock, const sockaddr_in &to, uint16_t block)
{
    uint8_t p[4];
    SimPut16(p, TFTP_ACK);
    SimPut16(p + 2, block);
    SimNetSendTo(sock, &to, p, 4);
}

static void SendError(int sock, const sockaddr_in &to, uint16_t code, const char *text)
{
    uint8_t p[128];
    SimPut16(p, TFTP_ERROR);
    SimPut16(p + 2, code);
    // The text is cut to 123 bytes, so the 4-byte header, the text and its terminating zero fit
    // the 128-byte packet.
    size_t n = strnlen(text, sizeof(p) - 5);
    memcpy(p + 4, text, n);
    p[4 + n] = 0;
    SimNetSendTo(sock, &to, p, (uint32_t)(5 + n));
    g_simStats.tftpErrorsSent++;
}

// An error answered from a port of its own, as a refused transfer would be.
static void RefuseFrom(uint32_t agentIp, const sockaddr_in &to, uint16_t code, const char *text)
{
    // When no socket can be opened, the client gets no answer at all.
    int s = SimNetOpenTransferSocket(agentIp);
    if (s < 0)
        return;
    SendError(s, to, code, text);
    SimNetClose(s);
}

// A zero-terminated string at *pos, within len; false when there is none.
static bool TakeString(const uint8_t *data, uint32_t len, uint32_t *pos, std::string *out)
{
    // The search covers only the bytes from *pos to len, and a pos equal to len finds nothing; on
    // success pos moves past the zero.
    const uint8_t *end = (const uint8_t *)memchr(data + *pos, 0, len - *pos);
    if (!end)
        return false;
    out->assign((const char *)data + *pos, (size_t)(end - (data + *pos)));
    *pos = (uint32_t)(end - data) + 1;
    return true;
}

// The iterator and every reference to the transfer are invalid after this call.
static void DropTransfer(std::list<Transfer>::iterator t)
{
    SimNetClose(t->sock);
    s_transfers.erase(t);
}

void SimHandleTftpRequest(const uint8_t *data, uint32_t len, const sockaddr_in &from, uint32_t dst)
{
    // A datagram with fewer than 4 bytes is ignored without an answer.
    if (len < 4)
        return;
    std::vector<int> targets;
    bool all;
    SimTargets(dst, &targets, &all);
    if (all || targets.empty())
        return;     // a TFTP server answers its own address only
    // Only the first target is served.
    int idx = targets[0];
    SimAgent &a = g_simAgents[idx];
    uint32_t agentIp = SimRecIp(a.desc.agentIpAddr);
    if (SimSilent(a, SimNowMs()))
        return;
    uint16_t op = SimGet16(data);
    if (op == TFTP_RRQ) {
        RefuseFrom(agentIp, from, 2, "reading is not supported");
        return;
    }
    if (op != TFTP_WRQ) {
        RefuseFrom(agentIp, from, 4, "illegal TFTP operation");
        return;
    }
    uint32_t pos = 2;
    std::string file, mode;
    // Anything after the mode string, such as options, is ignored.
    if (!TakeString(data, len, &pos, &file) || !TakeString(data, len, &pos, &mode)) {
        RefuseFrom(agentIp, from, 4, "malformed write request");
        return;
    }
    if (strcasecmp(mode.c_str(), "octet") != 0) {
        RefuseFrom(agentIp, from, 0, "only octet transfers");
        return;
    }
    // The same request again (our ACK was lost): answer from the same port.
    for (auto &t : s_transfers) {
        // Only a transfer with no block received yet matches; a repeated request after data has
        // arrived starts the write over, below.
        if (t.agent == idx && !t.complete && t.blocks == 0 && t.client.sin_addr.s_addr == from.sin_addr.s_addr &&
            t.client.sin_port == from.sin_port) {
            SendAck(t.sock, t.client, 0);
            return;
        }
    }
    // The file name and the counter are updated even when the configured error refuses the write.
    a.tftpFileName = file;
    g_simStats.tftpWrites++;
    if (a.beh.tftpError) {
        a.upgState = UPG_TFTP_ERROR;
        RefuseFrom(agentIp, from, 2, "access violation");
        return;
    }
    // A new write replaces an unfinished one of the same agent.
    for (auto t = s_transfers.begin(); t != s_transfers.end();) {
        auto next = std::next(t);
        if (t->agent == idx && !t->complete)
            DropTransfer(t);
        t = next;
    }
    // Value-initialized, so blocks, eraseStart and complete start at zero.
    Transfer t = Transfer();
    t.agent = idx;
    t.sock = SimNetOpenTransferSocket(agentIp);
    // The earlier transfer is already dropped here; the client gets no answer and upgState is left
    // as it was.
    if (t.sock < 0) {
        SimLog("switchsim: %s: no transfer socket", SimMacText(a.desc.macAddr).c_str());
        return;
    }
    t.client = from;
    t.expected = 1;
    t.lastAcked = 0;
    t.lastActivity = SimNowMs();
    s_transfers.push_back(std::move(t));
    a.upgState = UPG_RECEIVING;
    // Sent from the new socket: its port is the transfer's identifier, where the client must send
    // its data.
    SendAck(s_transfers.back().sock, from, 0);
}

void SimTransferSockets(std::vector<int> *fds)
{
    for (auto &t : s_transfers)
        fds->push_back(t.sock);
}

// Called directly when rebootSeconds is not positive, else from the timers once rebootUntilMs has
// passed.
static void EndReboot(int idx)
{
    SimAgent &a = g_simAgents[idx];
    a.rebootUntilMs = 0;
    a.upgState = UPG_DONE;
    if (a.beh.rebootLoader)
        a.desc.isLoaderMode = 1;
    if (!a.beh.upgradeFwVersion.empty()) {
        memset(a.desc.fwVersion, 0, sizeof(a.desc.fwVersion));
        // At most size minus one bytes are copied, so the memset leaves the version
        // zero-terminated.
        memcpy(a.desc.fwVersion, a.beh.upgradeFwVersion.data(),
               std::min(a.beh.upgradeFwVersion.size(), sizeof(a.desc.fwVersion) - 1));
    }
}

static void ImageComplete(Transfer &t, uint64_t now)
{
    SimAgent &a = g_simAgents[t.agent];
    a.imageSize = t.data.size();
    a.imageSha256 = Sha256Hex(t.data.data(), t.data.size());
    a.imageFile.clear();
    if (!g_simConfig.storeDir.empty()) {
        std::string path = g_simConfig.storeDir + "/" + SimMacText(a.desc.macAddr) + ".bin";
        // When the write fails, imageFile stays empty and the in-memory image is cleared all the
        // same, while size and hash are kept.
        if (SimWriteFile(path, t.data))
            a.imageFile = path;
        else
            SimLog("switchsim: cannot write %s", path.c_str());
        a.image.clear();
    } else {
        a.image = t.data;
    }
    // The buffer is released; the transfer is kept only to answer a repeated last block.
    t.data.clear();
    t.data.shrink_to_fit();
    g_simStats.imagesStored++;
    t.complete = true;
    t.dallyUntil = now + DALLY_MS;
    a.reboots++;
    if (a.beh.rebootSeconds > 0) {
        a.upgState = UPG_REBOOTING;
        // Fractional seconds are allowed: 2.5 gives 2500 ms.
        a.rebootUntilMs = now + (uint64_t)(a.beh.rebootSeconds * 1000.0);
        s_rebooting.push_back(t.agent);
    } else {
        EndReboot(t.agent);
    }
    SimLog("switchsim: %s: image of %llu bytes stored", SimMacText(a.desc.macAddr).c_str(),
           (unsigned long long)a.imageSize);
}

static void TransferPacket(std::list<Transfer>::iterator t, const uint8_t *p, uint32_t len, const sockaddr_in &from)
{
    uint64_t now = SimNowMs();
    // A stranger gets an error, and the transfer itself is left as it was.
    if (from.sin_addr.s_addr != t->client.sin_addr.s_addr || from.sin_port != t->client.sin_port) {
        SendError(t->sock, from, 5, "unknown transfer ID");
        return;
    }
    if (len < 4)
        return;
    uint16_t op = SimGet16(p);
    uint16_t block = SimGet16(p + 2);
    SimAgent &a = g_simAgents[t->agent];
    // An error from the client drops the transfer; a completed upgrade keeps its state.
    if (op == TFTP_ERROR) {
        if (!t->complete)
            a.upgState = UPG_ABORTED;
        DropTransfer(t);
        return;
    }
    // len is at least 4 here, so len - 4 cannot wrap. Any opcode other than DATA, an ACK or a WRQ
    // included, ends the transfer.
    if (op != TFTP_DATA || len - 4 > TFTP_BLOCK) {
        SendError(t->sock, t->client, 4, "illegal TFTP operation");
        if (!t->complete)
            a.upgState = UPG_ABORTED;
        DropTransfer(t);
        return;
    }
    // Updated for repeated blocks too, so a client that keeps retransmitting is not timed out.
    t->lastActivity = now;
    // After completion every DATA lands here, and only the last block is acknowledged again. An
    // out-of-order block is dropped until the expected one is resent.
    if (t->complete || block != t->expected) {
        // A repeated block: our ACK was lost, say it again.
        if (block == t->lastAcked)
            SendAck(t->sock, t->client, block);
        return;
    }
    if (t->blocks == 0 && a.beh.eraseSeconds > 0) {
        // Erasing the flash: the first block stays unacknowledged for a while.
        if (t->eraseStart == 0)
            t->eraseStart = now;
        // With eraseSeconds 3 and block 1 first seen at 1000 ms, its copies are dropped
        // unacknowledged until one arrives at or after 4000 ms.
        if (now - t->eraseStart < (uint64_t)(a.beh.eraseSeconds * 1000.0))
            return;
    }
    t->data.insert(t->data.end(), p + 4, p + len);
    t->blocks++;
    g_simStats.tftpBlocks++;
    t->lastAcked = block;
    // Block 65535 is followed by block 0.
    t->expected = (uint16_t)(block + 1);
    SendAck(t->sock, t->client, block);
    // A 1200-byte image comes as 512, 512 and 176 bytes, and the third completes it; an exact
    // multiple of 512 ends with an empty block.
    if (len - 4 < TFTP_BLOCK)
        ImageComplete(*t, now);
}

void SimHandleTransferSocket(int fd)
{
    for (auto t = s_transfers.begin(); t != s_transfers.end(); ++t) {
        if (t->sock != fd)
            continue;
        uint8_t buf[1600];
        uint32_t len, dst;
        sockaddr_in from;
        // A bounded batch, so one busy transfer cannot hold up the rest.
        for (int i = 0; i < 64; i++) {
            // A result of 0 ends the batch, and a negative one skips to the next read while still
            // counting against the 64.
            int r = SimNetRecv(fd, buf, sizeof(buf), &len, &from, &dst);
            if (r == 0)
                return;
            if (r < 0)
                continue;
            // TransferPacket never adds transfers, so a change of size means t was erased and must
            // not be touched again.
            size_t before = s_transfers.size();
            TransferPacket(t, buf, len, from);
            if (s_transfers.size() != before)
                return;     // the transfer ended and is gone
        }
        return;
    }
}

void SimRunUpgradeTimers(uint64_t now)
{
    for (auto t = s_transfers.begin(); t != s_transfers.end();) {
        auto next = std::next(t);
        if (t->complete && now >= t->dallyUntil) {
            DropTransfer(t);
        } else if (!t->complete && now - t->lastActivity >= TRANSFER_IDLE_MS) {
            g_simAgents[t->agent].upgState = UPG_ABORTED;
            DropTransfer(t);
        }
        t = next;
    }
    // i is not advanced after an erase, since the next entry has moved into its place.
    for (size_t i = 0; i < s_rebooting.size();) {
        SimAgent &a = g_simAgents[s_rebooting[i]];
        if (a.upgState != UPG_REBOOTING) {
            s_rebooting.erase(s_rebooting.begin() + (long)i);
        } else if (now >= a.rebootUntilMs) {
            EndReboot(s_rebooting[i]);
            s_rebooting.erase(s_rebooting.begin() + (long)i);
        } else {
            i++;
        }
    }
}

// For example, with lastActivity 1000 and now 20000 it returns 11000; it returns -1 when nothing
// is pending and 0 when something is overdue.
int64_t SimNextUpgradeMs(uint64_t now)
{
    uint64_t next = UINT64_MAX;
    for (auto &t : s_transfers)
        next = std::min(next, t.complete ? t.dallyUntil : t.lastActivity + TRANSFER_IDLE_MS);
    for (int idx : s_rebooting)
        next = std::min(next, g_simAgents[idx].rebootUntilMs);
    if (next == UINT64_MAX)
        return -1;
    return next <= now ? 0 : (int64_t)(next - now);
}

// s_rebooting and the agents' states are left as they are.
void SimCloseTransfers()
{
    for (auto &t : s_transfers)
        SimNetClose(t.sock);
    s_transfers.clear();
}
