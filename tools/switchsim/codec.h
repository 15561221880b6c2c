// The agent protocol as a switch speaks it: a 40-byte big-endian header, then
// type-length-value items back to back, at most 1500 bytes in all. This is the
// simulator's own reading of the format, apart from the server's, so that the
// end-to-end tests hold the server against a second implementation.
#pragma once
#include <cstdint>

const uint32_t SIM_DATAGRAM_MAX = 1500;
const uint32_t SIM_HEADER_LEN = 40;

enum SimPacketType : uint16_t {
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

// The header's fields in host order; bytes 28 to 39 are reserved and zero.
struct SimHeader {
    uint16_t protoVer;          // offset 0
    uint16_t familyType;        // 2
    uint8_t agentMac[6];        // 4: the target of a command, the sender of an answer
    uint16_t interfaceVer;      // 10
    uint16_t packetType;        // 12
    uint16_t status;            // 14: an answer's result code
    uint32_t cookie;            // 16
    uint8_t senderMac[6];       // 20
    uint16_t seqNo;             // 26: echoed from the request
};

uint16_t SimGet16(const uint8_t *p);
uint32_t SimGet32(const uint8_t *p);
void SimPut16(uint8_t *p, uint16_t v);
void SimPut32(uint8_t *p, uint32_t v);

// Writes the 40 header bytes; returns 40.
uint32_t SimPutHeader(const SimHeader &h, uint8_t *buf);
// Reads the header; false when the datagram is shorter than one.
bool SimGetHeader(const uint8_t *data, uint32_t len, SimHeader *h);

// Item writers: one item at buf + pos, its length field counting its own four
// header bytes. Each returns the bytes written, 0 (and writes nothing) when the
// item would end beyond SIM_DATAGRAM_MAX.
uint32_t SimPutItem(uint8_t *buf, uint32_t pos, uint16_t type, const uint8_t *value, uint32_t n);
// A text without its terminator, cut to maxChars bytes.
uint32_t SimPutTextItem(uint8_t *buf, uint32_t pos, uint16_t type, const char *text, uint32_t maxChars);
uint32_t SimPut8Item(uint8_t *buf, uint32_t pos, uint16_t type, uint8_t v);
uint32_t SimPut16Item(uint8_t *buf, uint32_t pos, uint16_t type, uint16_t v);
uint32_t SimPut32Item(uint8_t *buf, uint32_t pos, uint16_t type, uint32_t v);

struct SimItem {
    uint16_t type;
    const uint8_t *value;       // valueLen bytes, all inside the datagram
    uint32_t valueLen;
};
// Item reader: *pos starts at SIM_HEADER_LEN and moves past each item by its
// length field. Returns false at the end of the datagram, and at an item whose
// length field is below 4 or reaches past the end: what follows cannot be found.
bool SimNextItem(const uint8_t *data, uint32_t len, uint32_t *pos, SimItem *item);
