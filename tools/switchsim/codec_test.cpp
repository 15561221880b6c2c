// The simulator's codec against bytes written out by hand: the header both
// ways, the item writers, and the item reader's stops on malformed lengths.
#include "codec.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

typedef std::vector<uint8_t> Bytes;

static Bytes Header(uint16_t type, uint16_t seq)
{
    Bytes b(40, 0);
    b[1] = 2;                                   // proto_ver
    b[12] = (uint8_t)(type >> 8), b[13] = (uint8_t)type;
    b[16] = 0x1A, b[17] = 0x2B, b[18] = 0x3C, b[19] = 0x4D;
    b[26] = (uint8_t)(seq >> 8), b[27] = (uint8_t)seq;
    return b;
}

TEST(SimCodec, HeaderBothWays)
{
    SimHeader h = SimHeader();
    h.protoVer = 0x0102;
    h.familyType = 0x0304;
    memcpy(h.agentMac, "\x02\x00\x00\x00\x00\x07", 6);
    h.interfaceVer = 0x0506;
    h.packetType = MONITOR_RSP;
    h.status = 0x0A0B;
    h.cookie = 0x1A2B3C4D;
    memcpy(h.senderMac, "\x02\x00\x00\x00\x00\x08", 6);
    h.seqNo = 0xBEEF;
    uint8_t buf[40];
    memset(buf, 0xFF, sizeof(buf));
    ASSERT_EQ(SimPutHeader(h, buf), 40u);
    const Bytes want = {0x01, 0x02, 0x03, 0x04, 0x02, 0, 0, 0, 0, 0x07, 0x05, 0x06, 0x00, 0x06, 0x0A, 0x0B,
                        0x1A, 0x2B, 0x3C, 0x4D, 0x02, 0, 0, 0, 0, 0x08, 0xBE, 0xEF, 0, 0, 0, 0,
                        0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(buf, buf + 40), want);

    SimHeader back;
    ASSERT_TRUE(SimGetHeader(want.data(), 40, &back));
    EXPECT_EQ(back.packetType, MONITOR_RSP);
    EXPECT_EQ(back.seqNo, 0xBEEF);
    EXPECT_EQ(back.cookie, 0x1A2B3C4Du);
    EXPECT_EQ(memcmp(back.agentMac, h.agentMac, 6), 0);
    // A datagram shorter than a header is not one.
    EXPECT_FALSE(SimGetHeader(want.data(), 39, &back));
}

TEST(SimCodec, ItemWriters)
{
    uint8_t buf[SIM_DATAGRAM_MAX];
    uint32_t pos = 40;
    pos += SimPutTextItem(buf, pos, 2, "switch-0001", 5);       // cut to 5 bytes, no terminator
    pos += SimPut8Item(buf, pos, 10, 1);
    pos += SimPut16Item(buf, pos, 12, 0x2408);
    pos += SimPut32Item(buf, pos, 22, 120);
    const Bytes want = {0, 2, 0, 9, 's', 'w', 'i', 't', 'c', 0, 10, 0, 5, 1, 0, 12, 0, 6, 0x24, 0x08,
                        0, 22, 0, 8, 0, 0, 0, 120};
    EXPECT_EQ(Bytes(buf + 40, buf + pos), want);

    // An item that would end past the datagram's limit is not written at all.
    memset(buf, 0xEE, sizeof(buf));
    EXPECT_EQ(SimPut32Item(buf, SIM_DATAGRAM_MAX - 7, 22, 1), 0u);
    EXPECT_EQ(buf[SIM_DATAGRAM_MAX - 7], 0xEE);
    EXPECT_EQ(SimPut32Item(buf, SIM_DATAGRAM_MAX - 8, 22, 1), 8u);
    EXPECT_EQ(SimPutItem(buf, SIM_DATAGRAM_MAX + 1, 1, nullptr, 0), 0u);
}

// Items as (type, value) pairs until the reader stops.
static std::vector<std::pair<int, std::string>> ReadAll(const Bytes &d)
{
    std::vector<std::pair<int, std::string>> out;
    uint32_t pos = SIM_HEADER_LEN;
    SimItem it;
    while (SimNextItem(d.data(), (uint32_t)d.size(), &pos, &it))
        out.push_back({it.type, std::string((const char *)it.value, it.valueLen)});
    return out;
}

TEST(SimCodec, ItemReaderStopsAtMalformedLengths)
{
    typedef std::vector<std::pair<int, std::string>> Items;
    struct Case {
        const char *what;
        Bytes items;
        Items want;
    } cases[] = {
        {"two items, one of them empty", {0, 9, 0, 6, 'p', 'w', 0, 8, 0, 4}, {{9, "pw"}, {8, ""}}},
        {"a length below 4 ends the reading", {0, 9, 0, 5, 'x', 0, 2, 0, 3, 'y', 0, 3, 0, 5, 'z'}, {{9, "x"}}},
        {"a length past the end ends it", {0, 2, 0, 5, 'a', 0, 3, 0, 9, 'b', 'c'}, {{2, "a"}}},
        {"fewer than 4 bytes left are no item", {0, 2, 0, 5, 'a', 0, 3, 0}, {{2, "a"}}},
        {"no items", {}, {}},
    };
    for (const Case &c : cases) {
        Bytes d = Header(SET_REQ, 1);
        d.insert(d.end(), c.items.begin(), c.items.end());
        EXPECT_EQ(ReadAll(d), c.want) << c.what;
    }
    // A datagram cut inside its header carries no items.
    Bytes cut = Header(SET_REQ, 1);
    cut.resize(30);
    EXPECT_TRUE(ReadAll(cut).empty());
}
