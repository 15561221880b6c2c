// Header and items of the agent protocol, for the simulated switches.
#include "codec.h"
#include <cstring>

// Big-endian: the bytes 0x12 0x34 give 0x1234.
uint16_t SimGet16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

uint32_t SimGet32(const uint8_t *p) { return (uint32_t)SimGet16(p) << 16 | SimGet16(p + 2); }

void SimPut16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

void SimPut32(uint8_t *p, uint32_t v)
{
    SimPut16(p, (uint16_t)(v >> 16));
    SimPut16(p + 2, (uint16_t)v);
}

uint32_t SimPutHeader(const SimHeader &h, uint8_t *buf)
{
    // The whole header is zeroed first, so any header bytes not written below go out as zero.
    memset(buf, 0, SIM_HEADER_LEN);
    SimPut16(buf, h.protoVer);
    SimPut16(buf + 2, h.familyType);
    memcpy(buf + 4, h.agentMac, 6);
    SimPut16(buf + 10, h.interfaceVer);
    SimPut16(buf + 12, h.packetType);
    SimPut16(buf + 14, h.status);
    SimPut32(buf + 16, h.cookie);
    memcpy(buf + 20, h.senderMac, 6);
    SimPut16(buf + 26, h.seqNo);
    return SIM_HEADER_LEN;
}

bool SimGetHeader(const uint8_t *data, uint32_t len, SimHeader *h)
{
    // When the data is too short, false is returned and *h is left unchanged.
    if (len < SIM_HEADER_LEN)
        return false;
    h->protoVer = SimGet16(data);
    h->familyType = SimGet16(data + 2);
    memcpy(h->agentMac, data + 4, 6);
    h->interfaceVer = SimGet16(data + 10);
    h->packetType = SimGet16(data + 12);
    h->status = SimGet16(data + 14);
    h->cookie = SimGet32(data + 16);
    memcpy(h->senderMac, data + 20, 6);
    h->seqNo = SimGet16(data + 26);
    return true;
}

uint32_t SimPutItem(uint8_t *buf, uint32_t pos, uint16_t type, const uint8_t *value, uint32_t n)
{
    // pos is checked first, so SIM_DATAGRAM_MAX - pos cannot wrap. On success the return value is
    // the number of bytes written, which the caller adds to pos. No room returns 0 and writes
    // nothing.
    if (pos > SIM_DATAGRAM_MAX || n + 4 > SIM_DATAGRAM_MAX - pos)
        return 0;
    SimPut16(buf + pos, type);
    // The length field includes the 4-byte type and length prefix, so a 6-byte value is stored as
    // 10.
    SimPut16(buf + pos + 2, (uint16_t)(n + 4));
    if (n)
        memcpy(buf + pos + 4, value, n);
    return n + 4;
}

uint32_t SimPutTextItem(uint8_t *buf, uint32_t pos, uint16_t type, const char *text, uint32_t maxChars)
{
    // The text is cut at maxChars, and no terminating zero is written.
    return SimPutItem(buf, pos, type, (const uint8_t *)text, (uint32_t)strnlen(text, maxChars));
}

uint32_t SimPut8Item(uint8_t *buf, uint32_t pos, uint16_t type, uint8_t v)
{
    return SimPutItem(buf, pos, type, &v, 1);
}

uint32_t SimPut16Item(uint8_t *buf, uint32_t pos, uint16_t type, uint16_t v)
{
    uint8_t b[2];
    SimPut16(b, v);
    return SimPutItem(buf, pos, type, b, 2);
}

uint32_t SimPut32Item(uint8_t *buf, uint32_t pos, uint16_t type, uint32_t v)
{
    uint8_t b[4];
    SimPut32(b, v);
    return SimPutItem(buf, pos, type, b, 4);
}

bool SimNextItem(const uint8_t *data, uint32_t len, uint32_t *pos, SimItem *item)
{
    // With fewer than 4 bytes left, iteration ends and pos is left unchanged.
    if (*pos >= len || len - *pos < 4)
        return false;
    const uint8_t *p = data + *pos;
    uint32_t length = SimGet16(p + 2);
    // A length below 4, or one running past the end, moves pos to len so that later calls also
    // stop. For example, with len 40 and pos 30, a length of 12 exceeds the 10 bytes left.
    if (length < 4 || length > len - *pos) {
        *pos = len;
        return false;
    }
    item->type = SimGet16(p);
    // value points into data and is not copied, so it is only valid while data is.
    item->value = p + 4;
    item->valueLen = length - 4;
    *pos += length;
    return true;
}
