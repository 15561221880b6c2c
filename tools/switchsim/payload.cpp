// The answers' header and the agent-info items that describe an agent.
#include "sim.h"
#include "codec.h"
#include <cstring>

// Fills the header from the agent's current description and writes it with SimPutHeader. Its
// return value is the position where the items start, and SimAppendDescription and the traps'
// payloads continue from it. The agent's MAC goes into the header twice, as agentMac and as
// senderMac.
uint32_t SimBuildHeader(const SimAgent &a, uint16_t type, uint16_t seq, uint16_t status, uint8_t *buf)
{
    SimHeader h = SimHeader();
    h.protoVer = a.desc.agentProtoVer;
    h.familyType = a.desc.agentFamilyType;
    memcpy(h.agentMac, a.desc.macAddr, 6);
    h.interfaceVer = a.desc.agentInterfaceVer;
    h.packetType = type;
    h.status = status;
    // Inverting every bit guarantees a cookie that differs from the configured one, whatever that
    // value is.
    h.cookie = a.beh.wrongCookie ? ~g_simConfig.cookie : g_simConfig.cookie;
    memcpy(h.senderMac, a.desc.macAddr, 6);
    h.seqNo = seq;
    return SimPutHeader(h, buf);
}

// Reads through memcpy at the field's byte offset, so a member that is not aligned for uint16_t
// can still be read. The value comes out in host order.
static uint32_t Get16(const SimRecord &r, const SimField &f)
{
    uint16_t v;
    memcpy(&v, (const uint8_t *)&r + f.offset, 2);
    return v;
}

static uint32_t Get32(const SimRecord &r, const SimField &f)
{
    uint32_t v;
    memcpy(&v, (const uint8_t *)&r + f.offset, 4);
    return v;
}

// One item of the description; 0 when it does not fit.
static uint32_t AppendField(const SimAgent &a, const SimField &f, uint8_t *buf, uint32_t pos)
{
    const SimRecord &r = a.desc;
    const uint8_t *p = (const uint8_t *)&r + f.offset;
    bool shortForm = a.beh.shortItems != 0;
    switch (f.kind) {
    case K_TEXT:
        return SimPutTextItem(buf, pos, f.item, (const char *)p, f.size - 1u);
    case K_IP:
        return SimPutItem(buf, pos, f.item, p, 4);
    case K_U16:
        return SimPut16Item(buf, pos, f.item, (uint16_t)Get16(r, f));
    case K_U16B: {
        uint32_t v = Get16(r, f);
        // Interface version 1 agents carry the DHCP mode in one byte, as the
        // commands sent to them do.
        bool oneByte = (shortForm || (f.item == 10 && r.agentInterfaceVer == 1)) && v <= 255;
        return oneByte ? SimPut8Item(buf, pos, f.item, (uint8_t)v) : SimPut16Item(buf, pos, f.item, (uint16_t)v);
    }
    case K_BOOTID: {
        uint32_t v = Get16(r, f);
        // With short items, a boot id of 3 is sent as the one character '3'. A boot id of 10 or
        // more stays a 16-bit item.
        if (shortForm && v <= 9)
            return SimPut8Item(buf, pos, f.item, (uint8_t)('0' + v));
        return SimPut16Item(buf, pos, f.item, (uint16_t)v);
    }
    case K_U32:
        return SimPut32Item(buf, pos, f.item, Get32(r, f));
    case K_FUN: {
        // The rows for funBitmap1..3 carry item 0 and write nothing. Returning 1 keeps the caller
        // from treating them as an overflow, and the caller does not advance pos for them.
        if (f.item == 0)
            return 1;   // carried by funBitmap0's item
        // The four bitmaps are packed into one 16-byte value in order 0 to 3, each one through
        // SimPut32.
        uint8_t v[16];
        SimPut32(v, r.funBitmap0);
        SimPut32(v + 4, r.funBitmap1);
        SimPut32(v + 8, r.funBitmap2);
        SimPut32(v + 12, r.funBitmap3);
        return SimPutItem(buf, pos, f.item, v, 16);
    }
    default:
        return 1;
    }
}

uint32_t SimAppendDescription(const SimAgent &a, uint8_t *buf, uint32_t pos, const char *eventText)
{
    // The event text of an extended trap goes first: a long description must
    // not push it out of the datagram.
    if (eventText) {
        uint32_t n = SimPutTextItem(buf, pos, 31, eventText, 255);
        pos += n;
    }
    for (size_t i = 0; i < g_simFieldCount; i++) {
        const SimField &f = g_simFields[i];
        if (f.kind == K_HDR)
            continue;
        // A wifi setting of 1 keeps the 2.4 GHz items, and 2 also keeps the 5 GHz ones.
        if ((f.group == G_WIFI && a.beh.wifi < 1) || (f.group == G_WIFI5 && a.beh.wifi < 2))
            continue;
        // An optional text whose first byte is NUL is left out completely.
        if (f.group == G_NONEMPTY && ((const char *)&a.desc + f.offset)[0] == 0)
            continue;
        uint32_t n = AppendField(a, f, buf, pos);
        // The first item that does not fit stops the loop. Everything appended before it stays,
        // and pos still points just past the last complete item.
        if (n == 0) {
            // The warning is printed once per process, across all agents.
            static bool warned;
            if (!warned)
                SimLog("switchsim: %s: description longer than a datagram, items from %s on left out",
                       SimMacText(a.desc.macAddr).c_str(), f.name);
            warned = true;
            break;
        }
        if (f.kind != K_FUN || f.item)
            pos += n;
        // When sendPassword is set, the password follows item 7 directly as item 9.
        if (f.item == 7 && a.beh.sendPassword) {
            n = SimPutTextItem(buf, pos, 9, a.password.c_str(), 20);
            if (n == 0)
                break;
            pos += n;
        }
    }
    return pos;
}
