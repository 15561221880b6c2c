// Configuration commands: one datagram per command, registered before it is
// sent so that a fast answer always finds its PendingAction. Never resent.
#include "devcfg/commands.h"
#include "engine/agent_fields.h"
#include "engine/send.h"
#include "engine/wire.h"
#include "platform/log.h"
#include <cstdio>
#include <cstring>

// Lifetime given to each command's PendingAction; it equals OPERATE_TIMEOUT_MS, the wait of the
// operation node.
static const uint32_t COMMAND_TIMEOUT_MS = 50000;
// A DHCP mode field holding 3 leaves the mode item out of the body.
static const uint16_t DHCP_MODE_NOT_SENT = 3;
// A group timer of all ones leaves that item out of the body.
static const uint32_t GROUP_TIMER_NOT_SENT = 0xFFFFFFFFu;

// Text limit of the password items, in bytes without terminator.
static const uint32_t MAX_PASSWORD = 20;

// Appends one field of the record as its row's send form says; 0 when it is not sent.
static uint32_t AppendField(const AgentRecord &rec, const AgentField &f, bool noAddress, uint8_t *buf, uint32_t pos)
{
    // Sent in place of an address field's bytes when noAddress is set.
    static const uint8_t zero[4] = {0, 0, 0, 0};
    // Bits of funBitmap0 decide, field by field, whether the item goes out.
    const uint32_t sel = rec.funBitmap0;
    const uint8_t *bytes = FieldBytes(rec, f);
    switch (f.send) {
    case SEND_TEXT:
        if (!(sel & f.sendBit))
            return 0;
        // The field size counts a terminator, so the text is limited to size - 1 bytes.
        return AppendTextItem(buf, pos, f.item, (const char *)bytes, f.size - 1u);
    case SEND_TEXT_IF_SET:
        // An empty text (first byte zero) is skipped even when its bit is set.
        if (!bytes[0] || !(sel & f.sendBit))
            return 0;
        return AppendTextItem(buf, pos, f.item, (const char *)bytes, f.size - 1u);
    case SEND_ADDRESS:
        // A row with sendBit 0 (the gateway, going by the log line) is sent whatever the bitmap
        // holds.
        if (f.sendBit && !(sel & f.sendBit))
            return 0;
        if (!f.sendBit)
            Log(LOG_DEBUG, "----gateway----");
        // With noAddress the item is still sent, carrying four zero bytes.
        return AppendBytesItem(buf, pos, f.item, noAddress ? zero : bytes, 4);
    case SEND_MODE: {
        uint16_t mode = (uint16_t)FieldNumber(rec, f);
        Log(LOG_DEBUG, "ip_mode:%d", mode);
        // Unlike every other kind, the mode goes out only while its bit is clear; mode 3 never
        // goes out.
        if (mode == DHCP_MODE_NOT_SENT || (sel & f.sendBit))
            return 0;
        // Agents of interface version 1 read the mode as a single byte.
        if (rec.agentInterfaceVer == 1)
            return Append8Item(buf, pos, f.item, (uint8_t)mode);
        return Append16Item(buf, pos, f.item, mode);
    }
    case SEND_NUM32: {
        uint32_t v = FieldNumber(rec, f);
        // The all-ones value or a clear bit leaves the item out.
        if (v == GROUP_TIMER_NOT_SENT || !(sel & f.sendBit))
            return 0;
        return Append32Item(buf, pos, f.item, v);
    }
    default:
        // Send forms without a case here add no bytes.
        return 0;
    }
}

// The items follow the field table's send order.
uint32_t BuildCfgBody(const AgentRecord &rec, bool noAddress, uint8_t *buf)
{
    // Items start right after the header; each append returns its own length, which moves pos on.
    uint32_t pos = HEADER_LEN;
    // Rows are numbered from 1; the loop stops at the first position with no row.
    for (unsigned i = 1; const AgentField *f = FieldSentAt(i); i++)
        pos += AppendField(rec, *f, noAddress, buf, pos);
    // Only the body length is returned, so the caller adds HEADER_LEN itself.
    return pos - HEADER_LEN;
}

uint32_t BuildPasswordBody(const char *oldPassword, const char *newPassword, uint8_t *buf)
{
    uint32_t pos = HEADER_LEN;
    // Old password as item 9, then new as item 8, each cut to at most 20 bytes.
    pos += AppendTextItem(buf, pos, 9, oldPassword, MAX_PASSWORD);
    pos += AppendTextItem(buf, pos, 8, newPassword, MAX_PASSWORD);
    return pos - HEADER_LEN;
}

static bool LoaderModeTypes(const AgentRecord &rec)
{
    // Loader mode alone is not enough: interface version 4 or the SEL_LOADER_TYPES bit must also
    // hold.
    return rec.isLoaderMode == 1 && (rec.agentInterfaceVer == 4 || (rec.funBitmap0 & SEL_LOADER_TYPES));
}

void CommandPacketTypes(const AgentRecord &rec, CommandKind kind, int unicast, uint16_t *request,
                        uint16_t *answer)
{
    // The loader-mode types override the others; the way of sending stays.
    if (LoaderModeTypes(rec)) {
        *request = LOADER_SET_REQ;
        *answer = LOADER_SET_RSP;
    } else if (kind == CMD_RESTORE_DEFAULT) {
        *request = RESTORE_REQ;
        *answer = RESTORE_RSP;
    } else if (unicast) {
        *request = SET_UNICAST_REQ;
        *answer = SET_UNICAST_RSP;
    } else {
        *request = SET_REQ;
        *answer = SET_RSP;
    }
}

uint32_t BuildCommandDatagram(const AgentRecord &rec, CommandKind kind, int unicast, uint16_t seq, uint8_t *buf)
{
    uint16_t request, answer;
    CommandPacketTypes(rec, kind, unicast, &request, &answer);
    // The whole buffer is zeroed so sender_mac and any unused bytes go out as zero; buf must hold
    // MAX_DATAGRAM bytes.
    memset(buf, 0, MAX_DATAGRAM);
    BuildRequestHeader(request, buf);
    // The sequence number is written big-endian at its header offset.
    PutBe16(buf + OFF_SEQ_NO, seq);
    memcpy(buf + OFF_AGENT_MAC, rec.macAddr, 6);

    uint32_t body;
    switch (kind) {
    case CMD_PASSWORD:
        body = BuildPasswordBody(rec.oldPassword, rec.newPasseord, buf);
        break;
    case CMD_CFG_NO_ADDRESS:
        body = BuildCfgBody(rec, true, buf);
        break;
    default:
        // A switch that takes its address by DHCP (mode 1) is sent zero addresses.
        body = BuildCfgBody(rec, rec.dhcpMode == 1, buf);
        break;
    }
    return HEADER_LEN + body;
}

// traceName: the routine whose send result goes to the console, or null.
static int SendCommand(const AgentRecord &rec, CommandKind kind, int unicast, ActionCallback cb,
                       uint32_t context, const uint8_t *unicastTo, const char *traceName)
{
    uint16_t request, answer;
    // Same inputs as in BuildCommandDatagram, so the types the action waits for match the request
    // sent.
    CommandPacketTypes(rec, kind, unicast, &request, &answer);
    uint8_t buf[MAX_DATAGRAM];
    // One fresh number serves both the datagram and the PendingAction.
    uint16_t seq = NextSequence();
    uint32_t len = BuildCommandDatagram(rec, kind, unicast, seq, buf);

    PendingAction *action = NewPendingAction(COMMAND_TIMEOUT_MS, request, answer, 0, seq, rec.macAddr, cb, context);
    if (!action)
        return 0;
    RegisterAction(action);

    int sent;
    if (unicast) {
        uint32_t to;
        // Copying the four bytes keeps them in network order; unicastTo, when given, wins over
        // agentIpAddr.
        memcpy(&to, unicastTo ? unicastTo : rec.agentIpAddr, 4);
        sent = SendToAgent(to, buf, len);
    } else {
        // Without unicast the command goes to every agent at once.
        sent = SendToAll(buf, len);
    }
    if (traceName)
        Log(LOG_DEBUG, "%s return = %d", traceName, sent);
    return sent;
}

int SetCfgToAgent(const AgentRecord &rec, int unicast, ActionCallback cb, uint32_t context, const uint8_t *unicastTo)
{
    return SendCommand(rec, CMD_CFG, unicast, cb, context, unicastTo, "SetCfgToAgent");
}

int SetPasswordToAgent(const AgentRecord &rec, int unicast, ActionCallback cb, uint32_t context,
                       const uint8_t *unicastTo)
{
    // Only the cfg and restore commands print their send result.
    return SendCommand(rec, CMD_PASSWORD, unicast, cb, context, unicastTo, nullptr);
}

int SetCfgNoAddressToAgent(const AgentRecord &rec, int unicast, ActionCallback cb, uint32_t context,
                           const uint8_t *unicastTo)
{
    return SendCommand(rec, CMD_CFG_NO_ADDRESS, unicast, cb, context, unicastTo, nullptr);
}

int SetRestoreDefaultToAgent(const AgentRecord &rec, int unicast, ActionCallback cb, uint32_t context,
                             const uint8_t *unicastTo)
{
    return SendCommand(rec, CMD_RESTORE_DEFAULT, unicast, cb, context, unicastTo, "SetRestoreDefaultToAgent");
}
