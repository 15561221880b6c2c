// Wire format of the agent protocol: a 40-byte big-endian header followed by
// type-length-value items. One datagram carries at most 1500 bytes.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include "engine/list.h"

const uint32_t MAX_DATAGRAM = 1500;
const uint32_t HEADER_LEN = 40;

// Header offsets.
const int OFF_PROTO_VER = 0;
const int OFF_FAMILY_TYPE = 2;
const int OFF_AGENT_MAC = 4;
const int OFF_INTERFACE_VER = 10;
const int OFF_PACKET_TYPE = 12;
const int OFF_STATUS = 14;
const int OFF_MAGIC_COOKIE = 16;
const int OFF_SENDER_MAC = 20;
const int OFF_SEQ_NO = 26;

enum PacketType {
    DISCOVER_REQ = 1,
    DISCOVER_RSP = 2,
    SET_REQ = 3,
    SET_RSP = 4,
    MONITOR_REQ = 5,
    MONITOR_RSP = 6,
    SET_UNICAST_REQ = 7,
    SET_UNICAST_RSP = 8,
    TRAP = 9,
    UPGRADE_REQ = 10,
    UPGRADE_RSP = 11,
    LOADER_DISCOVER_RSP = 12,
    LOADER_SET_REQ = 14,
    LOADER_SET_RSP = 15,
    TRAP_EX = 16,
    RESTORE_REQ = 17,
    RESTORE_RSP = 18,
};

const uint16_t TFTP_LOCAL_PORT = 64517;

// One received datagram; owned by the queue it sits in, freed by its consumer.
struct ReceivedPacket {
    ListLink link;
    uint32_t recvTick;
    uint16_t packetType;          // host order
    uint16_t seqNo;               // host order
    uint8_t agentMac[6];
    uint8_t data[MAX_DATAGRAM];   // as received, the rest zero
    uint32_t length;
    struct sockaddr_in from;
    uint32_t fromLen;
    uint32_t isTftp;              // came in on a TFTP socket: no header fields
};

// Big-endian helpers.
inline uint16_t GetBe16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
inline uint32_t GetBe32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
inline void PutBe16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)(v >> 8); p[1] = (uint8_t)v; }
inline void PutBe32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24); p[1] = (uint8_t)(v >> 16); p[2] = (uint8_t)(v >> 8); p[3] = (uint8_t)v;
}

// Zeroes 40 bytes and writes proto_ver 2, family 0, the type and the cookie.
// seq_no and agent_mac stay zero. Returns 40.
uint32_t BuildRequestHeader(uint16_t packetType, uint8_t *buf);
// True when the big-endian cookie at offset 16 equals the configured one.
bool CookieMatches(const uint8_t *data, uint32_t len);

// Item writers append at buf + pos, never beyond MAX_DATAGRAM; they return the
// number of bytes appended (0 when it does not fit).
uint32_t AppendTextItem(uint8_t *buf, uint32_t pos, uint16_t type, const char *text, uint32_t maxChars);
uint32_t AppendBytesItem(uint8_t *buf, uint32_t pos, uint16_t type, const uint8_t *bytes, uint32_t n);
uint32_t Append32Item(uint8_t *buf, uint32_t pos, uint16_t type, uint32_t value);
uint32_t Append16Item(uint8_t *buf, uint32_t pos, uint16_t type, uint16_t value);
uint32_t Append8Item(uint8_t *buf, uint32_t pos, uint16_t type, uint8_t value);

// Item reader: walks the items of a datagram, stopping at the end or at an item
// whose length field is below 4 or reaches past the end of the datagram.
struct ItemReader {
    const uint8_t *data;
    uint32_t len;
    uint32_t pos;
};
struct Item {
    uint16_t type;
    uint16_t length;        // as on the wire, header included
    const uint8_t *value;   // length - 4 bytes, all within the datagram
    uint32_t valueLen;
};
void ItemReaderInit(ItemReader *r, const uint8_t *data, uint32_t len);
// Returns true and fills item while a well-formed item is left.
bool ItemNext(ItemReader *r, Item *item);
// Moves on by n bytes from the current item's start (fixed-size forms advance
// by their fixed size whatever the length field says).
void ItemAdvance(ItemReader *r, uint32_t n);

// Fills a freshly allocated ReceivedPacket from a datagram (header fields only
// when not from a TFTP socket). Returns null when memory is short.
ReceivedPacket *NewReceivedPacket(const uint8_t *data, uint32_t len, const struct sockaddr_in *from, bool tftp);

// 16-bit request numbers, never 0; any thread.
uint16_t NextSequence();
