// Configuration commands: one datagram per command, registered before it is
// sent so that a fast answer always finds its PendingAction. Never resent.
#include "devcfg/commands.h"
#include "engine/engine.h"
#include "engine/send.h"
#include "engine/wire.h"
#include "platform/log.h"
#include <cstdio>
#include <cstring>

static const uint32_t COMMAND_TIMEOUT_MS = 50000;
static const uint16_t DHCP_MODE_NOT_SENT = 3;
static const uint32_t GROUP_TIMER_NOT_SENT = 0xFFFFFFFFu;

// Text limits of the items, in characters (bytes) without terminator.
static const uint32_t MAX_PASSWORD = 20;
static const uint32_t MAX_PRODUCT_NAME = 40;
static const uint32_t MAX_NAME = 20;

uint32_t BuildCfgBody(const AgentRecord &rec, bool noAddress, uint8_t *buf)
{
    static const uint8_t zero[4] = {0, 0, 0, 0};
    const uint32_t sel = rec.funBitmap0;
    uint32_t pos = HEADER_LEN;

    if (sel & SEL_OLD_PASSWORD)
        pos += AppendTextItem(buf, pos, 9, rec.oldPassword, MAX_PASSWORD);
    if (sel & SEL_PRODUCT_NAME)
        pos += AppendTextItem(buf, pos, 1, rec.productName, MAX_PRODUCT_NAME);
    if (sel & SEL_SYSTEM_NAME)
        pos += AppendTextItem(buf, pos, 2, rec.systemName, MAX_NAME);
    if (sel & SEL_LOCATION)
        pos += AppendTextItem(buf, pos, 3, rec.location, MAX_NAME);
    if (sel & SEL_IP_ADDR)
        pos += AppendBytesItem(buf, pos, 4, noAddress ? zero : rec.agentIpAddr, 4);
    if (sel & SEL_NETMASK)
        pos += AppendBytesItem(buf, pos, 5, noAddress ? zero : rec.agentNetmask, 4);
    Log(LOG_DEBUG, "----gateway----");
    pos += AppendBytesItem(buf, pos, 6, noAddress ? zero : rec.agentGateway, 4);
    if (rec.newPasseord[0] && (sel & SEL_NEW_PASSWORD))
        pos += AppendTextItem(buf, pos, 8, rec.newPasseord, MAX_PASSWORD);
    Log(LOG_DEBUG, "ip_mode:%d", rec.dhcpMode);
    if (rec.dhcpMode != DHCP_MODE_NOT_SENT && !(sel & SEL_NO_DHCP_MODE)) {
        // Agents of interface version 1 read the mode as a single byte.
        if (rec.agentInterfaceVer == 1)
            pos += Append8Item(buf, pos, 10, (uint8_t)rec.dhcpMode);
        else
            pos += Append16Item(buf, pos, 10, rec.dhcpMode);
    }
    if (rec.groupTimer != GROUP_TIMER_NOT_SENT && (sel & SEL_GROUP_TIMER))
        pos += Append32Item(buf, pos, 22, rec.groupTimer);
    return pos - HEADER_LEN;
}

uint32_t BuildPasswordBody(const char *oldPassword, const char *newPassword, uint8_t *buf)
{
    uint32_t pos = HEADER_LEN;
    pos += AppendTextItem(buf, pos, 9, oldPassword, MAX_PASSWORD);
    pos += AppendTextItem(buf, pos, 8, newPassword, MAX_PASSWORD);
    return pos - HEADER_LEN;
}

static bool LoaderModeTypes(const AgentRecord &rec)
{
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
    memset(buf, 0, MAX_DATAGRAM);
    BuildRequestHeader(request, buf);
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
    CommandPacketTypes(rec, kind, unicast, &request, &answer);
    uint8_t buf[MAX_DATAGRAM];
    uint16_t seq = NextSequence();
    uint32_t len = BuildCommandDatagram(rec, kind, unicast, seq, buf);

    PendingAction *action = NewPendingAction(COMMAND_TIMEOUT_MS, request, answer, 0, seq, rec.macAddr, cb, context);
    if (!action)
        return 0;
    RegisterAction(action);

    int sent;
    if (unicast) {
        uint32_t to;
        memcpy(&to, unicastTo ? unicastTo : rec.agentIpAddr, 4);
        sent = SendToAgent(to, buf, len);
    } else {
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
