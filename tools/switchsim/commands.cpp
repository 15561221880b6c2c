// Configuration commands addressed to one agent: SET_REQ, SET_UNICAST_REQ,
// LOADER_SET_REQ and RESTORE_REQ. The old password is checked, the items are
// applied, and the agent answers with its status and new description.
#include "sim.h"
#include "codec.h"
#include <cstring>
#include <string>

// Handles the configuration commands sent to one agent. SimHandleCommand gathers the datagram's
// items into a CommandItems through ReadItems. It then picks one of three paths: replay the status
// of a recent identical command, refuse on a wrong old password, or apply the items (Apply, or a
// factory restore for RESTORE_REQ). The last command's sequence number, type, status and time are
// kept on the agent, so a copy that comes again within ten seconds gets the same answer without
// being applied twice. Every path ends with an answer of the matching type that carries the
// agent's description.
struct CommandItems {
    bool hasOld, hasNew, hasProduct, hasName, hasLocation, hasDhcp, hasTimer;
    std::string oldPassword, newPassword, product, name, location;
    // The four value bytes are copied as they arrive, with no byte-order conversion. Zero means
    // the item was absent or held zero, and Apply then leaves the agent's own value.
    uint32_t ip, mask, gateway;
    uint16_t dhcp;
    uint32_t timer;
};

static std::string Text(const SimItem &it) { return std::string((const char *)it.value, it.valueLen); }

static void ReadItems(const uint8_t *data, uint32_t len, CommandItems *c)
{
    SimItem it;
    uint32_t pos = SIM_HEADER_LEN;
    while (SimNextItem(data, len, &pos, &it)) {
        // Items of an unknown type fall to default and are skipped. When a type repeats, the later
        // item overwrites the earlier one.
        switch (it.type) {
        case 9: c->hasOld = true; c->oldPassword = Text(it); break;
        case 8: c->hasNew = true; c->newPassword = Text(it); break;
        case 1: c->hasProduct = true; c->product = Text(it); break;
        case 2: c->hasName = true; c->name = Text(it); break;
        case 3: c->hasLocation = true; c->location = Text(it); break;
        // An address item shorter than four bytes is ignored. A longer one uses only its first
        // four bytes.
        case 4: if (it.valueLen >= 4) memcpy(&c->ip, it.value, 4); break;
        case 5: if (it.valueLen >= 4) memcpy(&c->mask, it.value, 4); break;
        case 6: if (it.valueLen >= 4) memcpy(&c->gateway, it.value, 4); break;
        case 10:
            // The DHCP mode may come as one byte or as a big-endian 16-bit value, and an empty
            // value sets nothing. For example, a single byte 01 and the two bytes 00 01 both give
            // 1.
            if (it.valueLen == 1) {
                c->hasDhcp = true;
                c->dhcp = it.value[0];
            } else if (it.valueLen >= 2) {
                c->hasDhcp = true;
                c->dhcp = SimGet16(it.value);
            }
            break;
        case 22:
            if (it.valueLen >= 4) {
                c->hasTimer = true;
                c->timer = SimGet32(it.value);
            }
            break;
        default:
            break;
        }
    }
}

static void PutField(char *field, size_t size, const std::string &bytes)
{
    memset(field, 0, size);
    // Copies at most size - 1 bytes and zero-fills the rest, so the field always ends in a zero
    // byte. For example, a 40-character name put into a 32-byte field keeps 31 characters. size
    // must be at least 1.
    memcpy(field, bytes.data(), bytes.size() < size - 1 ? bytes.size() : size - 1);
}

// Zero addresses (the no-address form, or DHCP) leave the agent's own.
static void Apply(int idx, const CommandItems &c)
{
    SimAgent &a = g_simAgents[idx];
    SimRecord &r = a.desc;
    if (c.hasProduct)
        PutField(r.productName, sizeof(r.productName), c.product);
    if (c.hasName)
        PutField(r.systemName, sizeof(r.systemName), c.name);
    if (c.hasLocation)
        PutField(r.location, sizeof(r.location), c.location);
    if (c.mask)
        SimPutRecIp(r.agentNetmask, c.mask);
    if (c.gateway)
        SimPutRecIp(r.agentGateway, c.gateway);
    if (c.hasDhcp)
        r.dhcpMode = c.dhcp;
    if (c.hasTimer)
        r.groupTimer = c.timer;
    // The new password is cut to its first 20 bytes.
    if (c.hasNew)
        a.password = c.newPassword.substr(0, 20);
    // The address change runs after every other field has been written. SimMoveAgent may hand back
    // a note, which is logged with the agent's MAC.
    if (c.ip) {
        std::string note;
        SimMoveAgent(idx, c.ip, &note);
        if (!note.empty())
            SimLog("switchsim: %s: %s", SimMacText(r.macAddr).c_str(), note.c_str());
    }
}

static uint16_t AnswerType(uint16_t request)
{
    // Any other request type, RESTORE_REQ included, is answered with RESTORE_RSP.
    switch (request) {
    case SET_REQ: return SET_RSP;
    case SET_UNICAST_REQ: return SET_UNICAST_RSP;
    case LOADER_SET_REQ: return LOADER_SET_RSP;
    default: return RESTORE_RSP;
    }
}

void SimHandleCommand(int idx, const SimHeader &h, const uint8_t *data, uint32_t len, const sockaddr_in &from)
{
    SimAgent &a = g_simAgents[idx];
    uint16_t type = h.packetType;
    uint16_t seq = h.seqNo;
    CommandItems c = CommandItems();
    ReadItems(data, len, &c);

    uint16_t status = 0;
    uint64_t now = SimNowMs();
    // A copy counts as a repeat only when it arrives within 10000 ms of the last command with the
    // same sequence number and packet type; a lastCmdMs of 0 means no command yet. For example,
    // seq 7 SET_REQ at t=1000 and again at t=8000 is a repeat, while the same copy at t=12000 is
    // applied anew.
    bool repeat = a.lastCmdMs && now - a.lastCmdMs < 10000 && a.lastCmdSeq == seq && a.lastCmdType == type;
    if (repeat) {
        // Another copy of the command just applied: a password it changed
        // must not turn this copy into a refusal.
        status = a.lastCmdStatus;
    } else if (c.hasOld && c.oldPassword != a.password) {
        // The password is checked only when the command carries an old-password item; without one,
        // the command is applied. The refusal status is the agent's configured behaviour value,
        // cut to 16 bits.
        status = (uint16_t)a.beh.wrongPasswordStatus;
        a.commandsRefused++;
        g_simStats.commandsRefused++;
        SimLog("switchsim: %s: wrong password, command %u refused", SimMacText(a.desc.macAddr).c_str(), type);
    } else {
        // RESTORE_REQ ignores the items and resets the agent to its factory state.
        if (type == RESTORE_REQ)
            SimRestoreFactory(idx);
        else
            Apply(idx, c);
        a.commandsApplied++;
        g_simStats.commandsApplied++;
    }
    // A repeat does not refresh the record, so the ten-second window counts from the first copy.
    if (!repeat) {
        a.lastCmdSeq = seq;
        a.lastCmdType = type;
        a.lastCmdStatus = status;
        a.lastCmdMs = now;
    }
    // The answer leaves from the address the agent has now.
    uint8_t buf[SIM_DATAGRAM_MAX];
    // The answer echoes the request's sequence number and carries the status chosen above. It is
    // followed by the agent's current description, which already reflects any change just applied.
    uint32_t n = SimBuildHeader(a, AnswerType(type), seq, status, buf);
    n = SimAppendDescription(a, buf, n, nullptr);
    SimSendAnswer(idx, buf, n, from);
}
