// Wire format of the agent protocol: request header, cookie test, item writers
// and the bounded item reader.
#include "engine/wire.h"
#include "engine/config.h"
#include "platform/sync.h"
#include "platform/tick.h"
#include <cstdlib>
#include <cstring>

uint32_t BuildRequestHeader(uint16_t packetType, uint8_t *buf)
{
    memset(buf, 0, HEADER_LEN);
    PutBe16(buf + OFF_PROTO_VER, 2);
    PutBe16(buf + OFF_FAMILY_TYPE, 0);
    PutBe16(buf + OFF_PACKET_TYPE, packetType);
    PutBe32(buf + OFF_MAGIC_COOKIE, EngineMagicCookie());
    return HEADER_LEN;
}

bool CookieMatches(const uint8_t *data, uint32_t len)
{
    // A datagram too short to carry the cookie never matches, even cookie 0.
    if (len < (uint32_t)OFF_MAGIC_COOKIE + 4)
        return false;
    return GetBe32(data + OFF_MAGIC_COOKIE) == EngineMagicCookie();
}

// Writes the 4-byte item header; the caller has checked the room.
static void PutItemHeader(uint8_t *p, uint16_t type, uint32_t valueLen)
{
    PutBe16(p, type);
    PutBe16(p + 2, (uint16_t)(valueLen + 4));
}

static bool ItemFits(uint32_t pos, uint32_t valueLen)
{
    return pos <= MAX_DATAGRAM && valueLen + 4 <= MAX_DATAGRAM - pos;
}

uint32_t AppendTextItem(uint8_t *buf, uint32_t pos, uint16_t type, const char *text, uint32_t maxChars)
{
    uint32_t n = (uint32_t)strnlen(text, maxChars);
    return AppendBytesItem(buf, pos, type, (const uint8_t *)text, n);
}

uint32_t AppendBytesItem(uint8_t *buf, uint32_t pos, uint16_t type, const uint8_t *bytes, uint32_t n)
{
    if (!ItemFits(pos, n))
        return 0;
    PutItemHeader(buf + pos, type, n);
    if (n)
        memcpy(buf + pos + 4, bytes, n);
    return n + 4;
}

uint32_t Append32Item(uint8_t *buf, uint32_t pos, uint16_t type, uint32_t value)
{
    if (!ItemFits(pos, 4))
        return 0;
    PutItemHeader(buf + pos, type, 4);
    PutBe32(buf + pos + 4, value);
    return 8;
}

uint32_t Append16Item(uint8_t *buf, uint32_t pos, uint16_t type, uint16_t value)
{
    if (!ItemFits(pos, 2))
        return 0;
    PutItemHeader(buf + pos, type, 2);
    PutBe16(buf + pos + 4, value);
    return 6;
}

uint32_t Append8Item(uint8_t *buf, uint32_t pos, uint16_t type, uint8_t value)
{
    if (!ItemFits(pos, 1))
        return 0;
    PutItemHeader(buf + pos, type, 1);
    buf[pos + 4] = value;
    return 5;
}

void ItemReaderInit(ItemReader *r, const uint8_t *data, uint32_t len)
{
    r->data = data;
    r->len = len;
    // A datagram without a full header carries no items.
    r->pos = len < HEADER_LEN ? len : HEADER_LEN;
}

bool ItemNext(ItemReader *r, Item *item)
{
    if (r->pos >= r->len || r->len - r->pos < 4)
        return false;
    const uint8_t *p = r->data + r->pos;
    uint16_t length = GetBe16(p + 2);
    // A length below 4 would not move the reader; one past the end would read
    // beyond the datagram. Either ends the packet.
    if (length < 4 || length > r->len - r->pos) {
        r->pos = r->len;
        return false;
    }
    item->type = GetBe16(p);
    item->length = length;
    item->value = p + 4;
    item->valueLen = (uint32_t)length - 4;
    return true;
}

void ItemAdvance(ItemReader *r, uint32_t n)
{
    if (n > r->len - r->pos)
        r->pos = r->len;
    else
        r->pos += n;
}

ReceivedPacket *NewReceivedPacket(const uint8_t *data, uint32_t len, const struct sockaddr_in *from, bool tftp)
{
    ReceivedPacket *p = (ReceivedPacket *)calloc(1, sizeof(ReceivedPacket));
    if (!p)
        return nullptr;
    p->recvTick = GetTick();
    p->link.next = p->link.prev = &p->link;
    if (len > MAX_DATAGRAM)
        len = MAX_DATAGRAM;
    if (len)
        memcpy(p->data, data, len);
    p->length = len;
    if (from) {
        p->from = *from;
        p->fromLen = sizeof(*from);
    }
    p->isTftp = tftp ? 1 : 0;
    if (!tftp) {
        // The rest of data is zero, so a short datagram reads its missing
        // header bytes as zero.
        p->packetType = GetBe16(p->data + OFF_PACKET_TYPE);
        p->seqNo = GetBe16(p->data + OFF_SEQ_NO);
        memcpy(p->agentMac, p->data + OFF_AGENT_MAC, 6);
    }
    return p;
}

// Request numbers are shared by every sender of every thread.
static SyncMutex s_seqMutex(RANK_SEQUENCE, "s_seqMutex");
static uint16_t s_sequence = 1;

uint16_t NextSequence()
{
    MutexLock(&s_seqMutex);
    if (s_sequence == 0)
        s_sequence = 1;
    uint16_t seq = s_sequence++;
    MutexUnlock(&s_seqMutex);
    return seq;
}
