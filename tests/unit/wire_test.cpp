// Request header, cookie test, item writers and the bounded item reader,
// against bytes written out from the header and item tables.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>
#include "engine/config.h"
#include "engine/wire.h"
#include "platform/tick.h"

namespace {

typedef std::vector<uint8_t> Bytes;

class Wire : public testing::Test {
protected:
    // The cookie is a process-wide engine setting. Each test sets a fixed one so that the expected
    // header bytes hold, and TearDown puts the earlier value back so that later tests do not see
    // this one.
    void SetUp() override { saved_ = EngineMagicCookie(); SetEngineMagicCookie(0xC0FFEE01); }
    void TearDown() override { SetEngineMagicCookie(saved_); }
    uint32_t saved_;
};

TEST_F(Wire, RequestHeader)
{
    uint8_t buf[HEADER_LEN];
    memset(buf, 0xAA, sizeof(buf));
    // The header is 40 bytes, and each item starts after it. The 0xAA fill shows that every header
    // byte is written, with zero where a field has no value.
    EXPECT_EQ(40u, BuildRequestHeader(SET_UNICAST_REQ, buf));
    const Bytes expect = {0x00, 0x02, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x07,
                          0x00, 0x00, 0xC0, 0xFF, 0xEE, 0x01, 0, 0, 0, 0, 0, 0, 0x00, 0x00,
                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(expect, Bytes(buf, buf + HEADER_LEN));
}

TEST_F(Wire, Cookie)
{
    uint8_t buf[HEADER_LEN];
    BuildRequestHeader(DISCOVER_RSP, buf);
    EXPECT_TRUE(CookieMatches(buf, HEADER_LEN));
    // The cookie sits in bytes 16 to 19, so 20 bytes are enough to compare it and 19 are not.
    EXPECT_TRUE(CookieMatches(buf, 20));
    EXPECT_FALSE(CookieMatches(buf, 19));   // the cookie is not all there
    // Changing the last cookie byte alone is enough to make the comparison fail.
    buf[19] = 0x02;
    EXPECT_FALSE(CookieMatches(buf, HEADER_LEN));
    // Cookie 0 (the default of a missing setting) still needs the bytes.
    SetEngineMagicCookie(0);
    // With cookie 0, an all-zero header matches only when its length covers the cookie bytes, so a
    // short datagram never passes on zeros it does not have.
    uint8_t zero[HEADER_LEN] = {0};
    EXPECT_TRUE(CookieMatches(zero, HEADER_LEN));
    EXPECT_FALSE(CookieMatches(zero, 4));
    EXPECT_FALSE(CookieMatches(zero, 0));
}

TEST_F(Wire, ItemWriters)
{
    uint8_t buf[MAX_DATAGRAM];
    memset(buf, 0xEE, sizeof(buf));
    // Items are written after the 40-byte header. Each writer returns the bytes it used, which
    // moves pos to the next item.
    uint32_t pos = 40;
    pos += AppendTextItem(buf, pos, 2, "core-sw-1", 20);
    pos += AppendTextItem(buf, pos, 9, "abcdefgh", 3);   // cut to maxChars
    pos += Append32Item(buf, pos, 22, 120);
    pos += Append16Item(buf, pos, 43, 4000);
    pos += Append8Item(buf, pos, 10, 1);
    const uint8_t ip[4] = {192, 168, 1, 10};
    pos += AppendBytesItem(buf, pos, 4, ip, 4);
    pos += AppendTextItem(buf, pos, 3, "", 20);
    const Bytes expect = {
        0x00, 0x02, 0x00, 0x0D, 'c', 'o', 'r', 'e', '-', 's', 'w', '-', '1',
        0x00, 0x09, 0x00, 0x07, 'a', 'b', 'c',
        0x00, 0x16, 0x00, 0x08, 0x00, 0x00, 0x00, 0x78,
        0x00, 0x2B, 0x00, 0x06, 0x0F, 0xA0,
        0x00, 0x0A, 0x00, 0x05, 0x01,
        0x00, 0x04, 0x00, 0x08, 192, 168, 1, 10,
        0x00, 0x03, 0x00, 0x04,
    };
    // Each item is a 2-byte type, then a 2-byte length that counts those 4 header bytes, then the
    // value. For example, "core-sw-1" has 9 characters, so its length is 13 (0x0D). The value cut
    // to 3 characters gives 7, the 32-bit item gives 8, the 16-bit item 6, the 8-bit item 5, the 4
    // address bytes 8, and empty text 4.
    ASSERT_EQ(40 + expect.size(), pos);
    EXPECT_EQ(expect, Bytes(buf + 40, buf + pos));
    // The byte after the last item keeps its fill, so no writer writes past what it reports.
    EXPECT_EQ(0xEE, buf[pos]);
}

TEST_F(Wire, ItemWritersNeverPassTheDatagram)
{
    // There are 8 guard bytes past MAX_DATAGRAM. The last check proves that a refused writer left
    // them untouched.
    uint8_t buf[MAX_DATAGRAM + 8];
    memset(buf, 0xEE, sizeof(buf));
    // A 32-bit item needs 8 bytes. Seven bytes before the end it is refused with 0, while eight
    // bytes before the end it fits exactly.
    EXPECT_EQ(0u, Append32Item(buf, MAX_DATAGRAM - 7, 1, 1));
    EXPECT_EQ(8u, Append32Item(buf, MAX_DATAGRAM - 8, 1, 1));
    EXPECT_EQ(0u, Append16Item(buf, MAX_DATAGRAM - 5, 1, 1));
    EXPECT_EQ(0u, Append8Item(buf, MAX_DATAGRAM - 4, 1, 1));
    EXPECT_EQ(5u, Append8Item(buf, MAX_DATAGRAM - 5, 1, 1));
    // "abc" needs 4 + 3 = 7 bytes, and only 6 are left. A start position already past the end is
    // refused even for empty text.
    EXPECT_EQ(0u, AppendTextItem(buf, MAX_DATAGRAM - 6, 1, "abc", 10));
    EXPECT_EQ(0u, AppendTextItem(buf, MAX_DATAGRAM + 2, 1, "", 10));
    std::vector<uint8_t> big(2000, 'x');
    // A 2000-byte value cannot fit in any datagram, whatever the start position.
    EXPECT_EQ(0u, AppendBytesItem(buf, 40, 1, big.data(), (uint32_t)big.size()));
    EXPECT_EQ(Bytes(8, 0xEE), Bytes(buf + MAX_DATAGRAM, buf + MAX_DATAGRAM + 8));
}

// This reads items the way a caller does, advancing by each item's own length until ItemNext
// refuses.
std::vector<Item> ReadAll(const Bytes &d)
{
    ItemReader r;
    Item item;
    std::vector<Item> out;
    ItemReaderInit(&r, d.data(), (uint32_t)d.size());
    while (ItemNext(&r, &item)) {
        out.push_back(item);
        ItemAdvance(&r, item.length);
    }
    return out;
}

TEST_F(Wire, ItemReader)
{
    // The first 40 bytes are header, and the reader starts its items after them.
    Bytes d(40, 0);
    Bytes items = {0x00, 0x01, 0x00, 0x07, 'a', 'b', 'c', 0x00, 0x0A, 0x00, 0x05, 0x02, 0x00, 0x03, 0x00, 0x04};
    d.insert(d.end(), items.begin(), items.end());
    std::vector<Item> got = ReadAll(d);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(1, got[0].type);
    EXPECT_EQ(7, got[0].length);
    EXPECT_EQ(3u, got[0].valueLen);
    EXPECT_EQ(0, memcmp(got[0].value, "abc", 3));
    EXPECT_EQ(10, got[1].type);
    EXPECT_EQ(2, got[1].value[0]);
    EXPECT_EQ(0u, got[2].valueLen);

    // Malformed lengths end the reading; earlier items stand.
    const struct {
        const char *name;
        Bytes tail;
    } bad[] = {
        {"length 0", {0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04}},
        {"length 2", {0x00, 0x02, 0x00, 0x02, 0x00, 0x01, 0x00, 0x04}},
        {"past the end", {0x00, 0x02, 0x00, 0x09, 'a', 'b', 'c', 'd'}},
        {"65535", {0x00, 0x02, 0xFF, 0xFF, 'a'}},
        {"three bytes left", {0x00, 0x02, 0x00}},
    };
    for (const auto &b : bad) {
        // Each bad tail follows one good 5-byte item ("z"). So exactly one item must come back
        // whatever is wrong with the next one.
        Bytes m(40, 0);
        m.insert(m.end(), {0x00, 0x01, 0x00, 0x05, 'z'});
        m.insert(m.end(), b.tail.begin(), b.tail.end());
        EXPECT_EQ(1u, ReadAll(m).size()) << b.name;
    }

    // A short datagram has no items; an advance past the end stops the reader.
    EXPECT_TRUE(ReadAll(Bytes(39, 0xFF)).empty());
    EXPECT_TRUE(ReadAll(Bytes()).empty());
    // A single item at byte 40 with type 4 and length 8 fills the 48 bytes exactly.
    Bytes one(48, 0);
    one[41] = 4;
    one[43] = 8;
    ItemReader r;
    Item item;
    ItemReaderInit(&r, one.data(), (uint32_t)one.size());
    ASSERT_TRUE(ItemNext(&r, &item));
    // An advance of 20 from byte 40 would pass the 48-byte end, so the position is held at the end
    // and nothing more is read.
    ItemAdvance(&r, 20);
    EXPECT_EQ(48u, r.pos);
    EXPECT_FALSE(ItemNext(&r, &item));
}

TEST_F(Wire, ItemReaderStaysInsideRandomDatagrams)
{
    // The seed is fixed, so each run checks the same 3000 datagrams, with lengths from 0 to 1500.
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; i++) {
        uint32_t len = rng() % 1501;
        // new[] of zero elements is avoided by allocating one byte. The reader is still told the
        // length is 0.
        std::unique_ptr<uint8_t[]> d(new uint8_t[len ? len : 1]);
        for (uint32_t k = 0; k < len; k++)
            d[k] = (uint8_t)rng();
        ItemReader r;
        Item item;
        ItemReaderInit(&r, d.get(), len);
        uint32_t sum = 0;
        while (ItemNext(&r, &item)) {
            ASSERT_GE(item.value, d.get());
            ASSERT_LE(item.value + item.valueLen, d.get() + len);
            // Every value byte is read, so a value that points outside the buffer would be touched
            // here, as well as failing the bounds checks above.
            for (uint32_t k = 0; k < item.valueLen; k++)
                sum += item.value[k];
            // The reader is advanced either by the item's length or by a random 0 to 29 bytes.
            // This lands it inside items and headers, and it must still stay within the datagram.
            ItemAdvance(&r, rng() % 2 ? item.length : rng() % 30);
            ASSERT_LE(r.pos, len);
        }
        (void)sum;
    }
}

TEST_F(Wire, ReceivedPacket)
{
    const Bytes d = {0x00, 0x02, 0x00, 0x00, 0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x00, 0x00, 0x00, 0x02,
                     0x00, 0x00, 0xC0, 0xFF, 0xEE, 0x01, 0, 0, 0, 0, 0, 0, 0xBE, 0xEF,
                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x05, 'x'};
    struct sockaddr_in from;
    memset(&from, 0, sizeof(from));
    from.sin_family = AF_INET;
    from.sin_port = htons(64515);
    from.sin_addr.s_addr = htonl(0xC0A8010A);
    uint32_t before = GetTick();
    ReceivedPacket *p = NewReceivedPacket(d.data(), (uint32_t)d.size(), &from, false);
    ASSERT_NE(nullptr, p);
    // The packet type is taken from bytes 12 and 13, the sequence number from bytes 26 and 27, and
    // the agent MAC from bytes 4 to 9.
    EXPECT_EQ(2, p->packetType);
    EXPECT_EQ(0xBEEF, p->seqNo);
    EXPECT_EQ((Bytes{0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E}), Bytes(p->agentMac, p->agentMac + 6));
    EXPECT_EQ(d.size(), p->length);
    EXPECT_EQ(d, Bytes(p->data, p->data + d.size()));
    // The whole MAX_DATAGRAM buffer is filled, and past the received bytes it is zero.
    EXPECT_EQ(Bytes(MAX_DATAGRAM - d.size(), 0), Bytes(p->data + d.size(), p->data + MAX_DATAGRAM));
    EXPECT_EQ(0, memcmp(&from, &p->from, sizeof(from)));
    EXPECT_EQ(sizeof(from), p->fromLen);
    EXPECT_EQ(0u, p->isTftp);
    // The receive tick is taken at creation. Unsigned subtraction keeps this check true across a
    // counter wrap.
    EXPECT_LE(p->recvTick - before, 1000u);
    free(p);

    // From a TFTP socket: no header fields.
    p = NewReceivedPacket(d.data(), (uint32_t)d.size(), &from, true);
    ASSERT_NE(nullptr, p);
    // Only the raw bytes are kept; the header fields stay zero.
    EXPECT_EQ(1u, p->isTftp);
    EXPECT_EQ(0, p->packetType);
    EXPECT_EQ(0, p->seqNo);
    EXPECT_EQ(Bytes(6, 0), Bytes(p->agentMac, p->agentMac + 6));
    free(p);

    // Shorter than the header: the missing bytes read as zero.
    Bytes shortDg(d.begin(), d.begin() + 13);
    // Byte 12 is present and byte 13 is not. So the type is 0x01 in its high byte and 0 in its low
    // byte.
    shortDg[12] = 0x01;
    p = NewReceivedPacket(shortDg.data(), 13, &from, false);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0x0100, p->packetType);   // only the high byte of the type was there
    EXPECT_EQ(0, p->seqNo);
    EXPECT_EQ(13u, p->length);
    free(p);
}

}  // namespace
