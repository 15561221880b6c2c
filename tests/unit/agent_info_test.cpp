// ParseAgentInfo against datagrams written out byte by byte, and the record's
// bytes read back at the layout's offsets (numbers little-endian).
#include <gtest/gtest.h>
#include "test_bytes.h"
#include "test_log.h"
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "engine/agent_info.h"
#include "engine/agent_record.h"

namespace {


// Answer header: proto_ver 3, family 0x0102, agent MAC 00-0A-1B-2C-3D-4E,
// interface_ver 0x0405, the given packet type, cookie C0FFEE01, seq_no 0x1234.
Bytes Header(uint8_t type)
{
    return {0x00, 0x03, 0x01, 0x02, 0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x04, 0x05, 0x00, type,
            0x00, 0x00, 0xC0, 0xFF, 0xEE, 0x01, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x12, 0x34,
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// Parses from a heap block of exactly the datagram's size, so that the
// sanitizer build catches any read past its end.
void Parse(const Bytes &d, AgentRecord *rec)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[d.size() ? d.size() : 1]);
    if (!d.empty())
        memcpy(copy.get(), d.data(), d.size());
    ASSERT_EQ(1, ParseAgentInfo(copy.get(), (uint32_t)d.size(), rec));
}

struct Rec {
    AgentRecord r;
    Rec() { memset(&r, 0, sizeof(r)); }
    uint8_t *raw() { return (uint8_t *)&r; }
    uint16_t le16(size_t off) { return (uint16_t)(raw()[off] | raw()[off + 1] << 8); }
    uint32_t le32(size_t off)
    {
        const uint8_t *b = raw() + off;
        return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    }
    Bytes bytes(size_t off, size_t n) { return Bytes(raw() + off, raw() + off + n); }
    // The text of a field; fails when the field has no NUL.
    std::string text(size_t off, size_t cap)
    {
        const char *p = (const char *)raw() + off;
        size_t n = strnlen(p, cap);
        EXPECT_LT(n, cap) << "field at " << off << " lost its terminator";
        return std::string(p, n);
    }
    void fill(size_t off, const Bytes &b) { memcpy(raw() + off, b.data(), b.size()); }
};

// Text fields of the layout: item type, offset, capacity.
struct TextField {
    uint16_t type;
    size_t off;
    size_t cap;
};
const TextField kTextFields[] = {
    {1, 0, 41},      {2, 41, 21},     {3, 62, 21},     {44, 83, 11},    {50, 94, 130},
    {52, 226, 17},   {53, 243, 41},   {55, 284, 18},   {9, 349, 21},    {11, 372, 18},
    {25, 402, 22},   {48, 450, 51},   {49, 501, 51},   {47, 554, 202},  {30, 772, 128},
    {31, 900, 256},  {101, 1170, 33}, {102, 1203, 65}, {103, 1268, 36}, {113, 1310, 66},
    {105, 1380, 18}, {118, 1404, 28}, {119, 1432, 12}, {131, 1448, 33}, {132, 1481, 65},
    {133, 1546, 34}, {142, 1586, 66}, {135, 1656, 18}, {147, 1680, 28}, {148, 1708, 12},
    {108, 1722, 17}, {161, 1739, 5},  {110, 1744, 101}, {139, 1845, 101}, {106, 1946, 9},
    {136, 1955, 9},
};

TEST(AgentInfo, HeaderFieldsAndDefaultsWithoutItems)
{
    Rec rec;
    Parse(Header(2), &rec.r);
    EXPECT_EQ(3, rec.le16(426));       // agentProtoVer
    EXPECT_EQ(0x0102, rec.le16(428));  // agentFamilyType
    EXPECT_EQ(0x0405, rec.le16(430));  // agentInterfaceVer
    EXPECT_EQ((Bytes{0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E}), rec.bytes(1156, 6));
    EXPECT_EQ(0u, rec.le32(1164));     // not loader mode
    EXPECT_EQ(2, rec.le16(370));       // dhcpMode
    EXPECT_EQ(2, rec.le16(400));       // lldpMode
    EXPECT_EQ(2, rec.le16(424));       // snmpMode

    // Nothing else is touched.
    Rec expect;
    expect.fill(426, {0x03, 0x00, 0x02, 0x01, 0x05, 0x04});
    expect.fill(1156, {0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E});
    expect.fill(370, {2, 0});
    expect.fill(400, {2, 0});
    expect.fill(424, {2, 0});
    EXPECT_EQ(0, memcmp(expect.raw(), rec.raw(), sizeof(AgentRecord)));
}

TEST(AgentInfo, LoaderModeFollowsThePacketType)
{
    const struct {
        uint8_t type;
        uint32_t loader;
    } cases[] = {{2, 0}, {4, 0}, {6, 0}, {8, 0}, {12, 1}, {15, 1}, {16, 0}, {18, 0}};
    for (const auto &c : cases) {
        Rec rec;
        Parse(Header(c.type), &rec.r);
        EXPECT_EQ(c.loader, rec.le32(1164)) << "type " << (int)c.type;
    }
}

TEST(AgentInfo, TypicalAnswerLandsAtTheLayoutOffsets)
{
    Bytes d = Cat({
        Header(2),
        {0x00, 0x01, 0x00, 0x0C}, Str("GS-108  "),                       // productName, blanks
        {0x00, 0x02, 0x00, 0x09}, Str("core1"),                          // systemName
        {0x00, 0x03, 0x00, 0x0A}, Str("rack 4"),                         // location
        {0x00, 0x04, 0x00, 0x08, 192, 168, 1, 10},                       // agentIpAddr
        {0x00, 0x05, 0x00, 0x08, 255, 255, 255, 0},                      // agentNetmask
        {0x00, 0x06, 0x00, 0x08, 192, 168, 1, 1},                        // agentGateway
        {0x00, 0x07, 0x00, 0x08, 192, 168, 1, 2},                        // trapIpAddr
        {0x00, 0x29, 0x00, 0x08, 8, 8, 8, 8},                            // agentDNS1 (41)
        {0x00, 0x2A, 0x00, 0x08, 1, 1, 1, 1},                            // agentDNS2 (42)
        {0x00, 0x0A, 0x00, 0x06, 0x00, 0x01},                            // dhcpMode
        {0x00, 0x0B, 0x00, 0x0A}, Str("1.0.17"),                         // fwVersion
        {0x00, 0x0C, 0x00, 0x06, 0x12, 0x34},                            // productType
        {0x00, 0x15, 0x00, 0x06, 0x1F, 0x90},                            // httpPort 8080
        {0x00, 0x16, 0x00, 0x08, 0x00, 0x01, 0xE2, 0x40},                // groupTimer 123456
        {0x00, 0x18, 0x00, 0x06, 0x00, 0x00},                            // lldpMode 0
        {0x00, 0x1A, 0x00, 0x06, 0x00, 0x01},                            // snmpMode 1
        {0x00, 0x1B, 0x00, 0x08, 0x00, 0x00, 0x75, 0x30},                // upgradeDelayTime
        {0x00, 0x1C, 0x00, 0x08, 0x00, 0x01, 0x5F, 0x90},                // upgradeRebootTime
        {0x00, 0x1D, 0x00, 0x08, 0x12, 0x34, 0x56, 0x78},                // upgradeEreaseFlashTime
        {0x00, 0x2B, 0x00, 0x06, 0x0F, 0xA0},                            // vlanID 4000
        {0x00, 0x81, 0x00, 0x14, 0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,
         0x00, 0x00, 0x00, 0x03, 0x80, 0x00, 0x00, 0x04},                // funBitmap0..3
        {0x00, 0x1F, 0x00, 0x0A}, Str("port 3"),                         // event text (31)
        {0x00, 0x09, 0x00, 0x07}, Str("old"),                            // oldPassword
        {0x00, 0x6F, 0x00, 0x08, 10, 0, 0, 5},                           // radiusIP (111)
        {0x00, 0x70, 0x00, 0x06, 0x07, 0x14},                            // radiusPort 1812 (112)
        {0x00, 0xA1, 0x00, 0x06}, Str("EU"),                             // fwDomain (161)
        {0x00, 0xA4, 0x00, 0x05, 0x01},                                  // wifiRoaming (164)
    });
    Rec rec;
    Parse(d, &rec.r);
    EXPECT_EQ("GS-108", rec.text(0, 41));
    EXPECT_EQ("core1", rec.text(41, 21));
    EXPECT_EQ("rack 4", rec.text(62, 21));
    EXPECT_EQ((Bytes{192, 168, 1, 10}), rec.bytes(304, 4));
    EXPECT_EQ((Bytes{255, 255, 255, 0}), rec.bytes(308, 4));
    EXPECT_EQ((Bytes{192, 168, 1, 1}), rec.bytes(312, 4));
    EXPECT_EQ((Bytes{8, 8, 8, 8}), rec.bytes(316, 4));
    EXPECT_EQ((Bytes{1, 1, 1, 1}), rec.bytes(320, 4));
    EXPECT_EQ((Bytes{192, 168, 1, 2}), rec.bytes(324, 4));
    EXPECT_EQ((Bytes{0x01, 0x00}), rec.bytes(370, 2));
    EXPECT_EQ("1.0.17", rec.text(372, 18));
    EXPECT_EQ((Bytes{0x34, 0x12}), rec.bytes(390, 2));
    EXPECT_EQ(8080, rec.le16(392));
    EXPECT_EQ((Bytes{0x40, 0xE2, 0x01, 0x00}), rec.bytes(396, 4));
    EXPECT_EQ(0, rec.le16(400));
    EXPECT_EQ(1, rec.le16(424));
    EXPECT_EQ(30000u, rec.le32(432));
    EXPECT_EQ(90000u, rec.le32(436));
    EXPECT_EQ((Bytes{0x78, 0x56, 0x34, 0x12}), rec.bytes(444, 4));
    EXPECT_EQ(4000, rec.le16(440));
    EXPECT_EQ(0x20000001u, rec.le32(756));
    EXPECT_EQ(2u, rec.le32(760));
    EXPECT_EQ(3u, rec.le32(764));
    EXPECT_EQ(0x80000004u, rec.le32(768));
    EXPECT_EQ("port 3", rec.text(900, 256));
    EXPECT_EQ("old", rec.text(349, 21));
    EXPECT_EQ((Bytes{10, 0, 0, 5}), rec.bytes(1304, 4));
    EXPECT_EQ(1812, rec.le16(1308));
    EXPECT_EQ("EU", rec.text(1739, 5));
    EXPECT_EQ(1, rec.le16(1966));
    // Reserved bytes stay zero.
    EXPECT_EQ((Bytes{0, 0}), rec.bytes(394, 2));
    EXPECT_EQ((Bytes{0, 0}), rec.bytes(442, 2));
    EXPECT_EQ((Bytes{0, 0}), rec.bytes(1162, 2));
}

TEST(AgentInfo, EveryTextItemReachesItsField)
{
    for (const TextField &f : kTextFields) {
        Bytes d = Cat({Header(2), {(uint8_t)(f.type >> 8), (uint8_t)f.type, 0x00, 0x07}, Str("abc")});
        Rec rec;
        Parse(d, &rec.r);
        EXPECT_EQ("abc", rec.text(f.off, f.cap)) << "item " << f.type;
    }
}

TEST(AgentInfo, LongTextsAreCutKeepingTheTerminator)
{
    // Every text item carries 300 'x': each field gets capacity - 1 of them and
    // its NUL, and no byte outside the field differs from a header-only parse.
    Rec base;
    memset(base.raw(), 0x5A, sizeof(AgentRecord));
    Parse(Header(2), &base.r);
    testing::internal::CaptureStdout();   // item 53 prints
    for (const TextField &f : kTextFields) {
        Bytes value(300, 'x');
        Bytes d = Cat({Header(2), {(uint8_t)(f.type >> 8), (uint8_t)f.type, 0x01, 0x30}, value});
        Rec rec;
        memset(rec.raw(), 0x5A, sizeof(AgentRecord));
        Parse(d, &rec.r);
        EXPECT_EQ(std::string(f.cap - 1, 'x'), rec.text(f.off, f.cap)) << "item " << f.type;
        for (size_t i = 0; i < sizeof(AgentRecord); i++) {
            if (i >= f.off && i < f.off + f.cap)
                continue;
            ASSERT_EQ(base.raw()[i], rec.raw()[i]) << "item " << f.type << " touched byte " << i;
        }
    }
    testing::internal::GetCapturedStdout();
}

TEST(AgentInfo, ProductNameLosesOnlyTrailingBlanks)
{
    const struct {
        const char *sent;
        const char *kept;
    } cases[] = {
        {"  Switch  X   ", "  Switch  X"},
        {"     ", ""},
        {"GS\t", "GS\t"},
        {"NoBlanks", "NoBlanks"},
    };
    for (const auto &c : cases) {
        Bytes d = Cat({Header(2), {0x00, 0x01, 0x00, (uint8_t)(strlen(c.sent) + 4)}, Str(c.sent)});
        Rec rec;
        Parse(d, &rec.r);
        EXPECT_EQ(c.kept, rec.text(0, 41)) << "'" << c.sent << "'";
    }
}

TEST(AgentInfo, FixedSizesAdvanceWhateverTheLengthField)
{
    // Item 4 claims 6 bytes: still a 4-byte address, and the next item starts 8
    // bytes on (a reader going by the length would land inside the address).
    Rec a;
    Parse(Cat({Header(2), {0x00, 0x04, 0x00, 0x06, 0xC0, 0xA8, 0x01, 0x0A},
               {0x00, 0x05, 0x00, 0x08, 0xFF, 0xFF, 0xFF, 0x00}}), &a.r);
    EXPECT_EQ((Bytes{0xC0, 0xA8, 0x01, 0x0A}), a.bytes(304, 4));
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0xFF, 0x00}), a.bytes(308, 4));

    // Item 12 claims 8 bytes: a 16-bit number, next item after 6 bytes.
    Rec b;
    Parse(Cat({Header(2), {0x00, 0x0C, 0x00, 0x08, 0x12, 0x34},
               {0x00, 0x15, 0x00, 0x06, 0x1F, 0x90}}), &b.r);
    EXPECT_EQ(0x1234, b.le16(390));
    EXPECT_EQ(8080, b.le16(392));

    // Item 27 claims 12 bytes: a 32-bit number, next item after 8 bytes.
    Rec c;
    Parse(Cat({Header(2), {0x00, 0x1B, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x0A},
               {0x00, 0x1C, 0x00, 0x08, 0x00, 0x00, 0x00, 0x14}}), &c.r);
    EXPECT_EQ(10u, c.le32(432));
    EXPECT_EQ(20u, c.le32(436));

    // Item 129 claims 24 bytes: four numbers, next item after 20 bytes.
    Rec d;
    Parse(Cat({Header(2), {0x00, 0x81, 0x00, 0x18, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4},
               {0x00, 0x0A, 0x00, 0x05, 0x01}}), &d.r);
    EXPECT_EQ(1u, d.le32(756));
    EXPECT_EQ(4u, d.le32(768));
    EXPECT_EQ(1, d.le16(370));

    // Item 22 is the exception: it advances by its length field.
    Rec e;
    Parse(Cat({Header(2), {0x00, 0x16, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x78, 0xEE, 0xEE},
               {0x00, 0x1A, 0x00, 0x06, 0x00, 0x01}}), &e.r);
    EXPECT_EQ(120u, e.le32(396));
    EXPECT_EQ(1, e.le16(424));
}

// Items read as 16-bit or one byte: type and offset.
struct NumField {
    uint16_t type;
    size_t off;
};
const NumField kNum16Or8[] = {
    {10, 370},   {43, 440},   {45, 448},   {46, 552},   {100, 1168}, {104, 1376}, {109, 1378},
    {107, 1398}, {116, 1400}, {117, 1402}, {120, 1444}, {130, 1446}, {134, 1652}, {138, 1654},
    {137, 1674}, {145, 1676}, {146, 1678}, {149, 1720}, {163, 1964}, {164, 1966}, {141, 1584},
    {51, 224},   {112, 1308},
};

TEST(AgentInfo, LengthFiveCarriesOneByte)
{
    for (const NumField &f : kNum16Or8) {
        uint8_t th = (uint8_t)(f.type >> 8), tl = (uint8_t)f.type;
        Rec one, two;
        Parse(Cat({Header(2), {th, tl, 0x00, 0x05, 0x07}}), &one.r);
        Parse(Cat({Header(2), {th, tl, 0x00, 0x06, 0x01, 0x02}}), &two.r);
        EXPECT_EQ(7, one.le16(f.off)) << "item " << f.type;
        EXPECT_EQ(0x0102, two.le16(f.off)) << "item " << f.type;
        // Both advance by the length: an item after them is read.
        Rec next;
        Parse(Cat({Header(2), {th, tl, 0x00, 0x05, 0x07}, {0x00, 0x04, 0x00, 0x08, 9, 9, 9, 9}}), &next.r);
        EXPECT_EQ((Bytes{9, 9, 9, 9}), next.bytes(304, 4)) << "after item " << f.type;
    }
}

TEST(AgentInfo, EmptyValues)
{
    // 51 and 112: length 4 gives 0. 141: length 4 leaves the field as it was.
    // The plain 16-bit-or-byte items also keep their field on an empty value.
    Rec rec;
    rec.fill(224, {0x34, 0x12});
    rec.fill(1308, {0x34, 0x12});
    rec.fill(1584, {0x34, 0x12});
    rec.fill(440, {0x34, 0x12});
    Parse(Cat({Header(2), {0x00, 0x33, 0x00, 0x04}, {0x00, 0x70, 0x00, 0x04},
               {0x00, 0x8D, 0x00, 0x04}, {0x00, 0x2B, 0x00, 0x04},
               {0x00, 0x0A, 0x00, 0x04}, {0x00, 0x04, 0x00, 0x08, 1, 2, 3, 4}}), &rec.r);
    EXPECT_EQ(0, rec.le16(224));
    EXPECT_EQ(0, rec.le16(1308));
    EXPECT_EQ(0x1234, rec.le16(1584));
    EXPECT_EQ(0x1234, rec.le16(440));
    EXPECT_EQ(2, rec.le16(370));   // dhcpMode keeps its default
    EXPECT_EQ((Bytes{1, 2, 3, 4}), rec.bytes(304, 4));
}

TEST(AgentInfo, BootupImageId)
{
    const struct {
        Bytes item;
        uint16_t value;
        const char *line;
    } cases[] = {
        {{0x00, 0x36, 0x00, 0x05, '3'}, 3, "bootup_image_id len = 1\n"},
        {{0x00, 0x36, 0x00, 0x06, 0x00, 0x03}, 3, "bootup_image_id len = 2\n"},
        {{0x00, 0x36, 0x00, 0x06, 0x01, 0x00}, 256, "bootup_image_id len = 2\n"},
    };
    for (const auto &c : cases) {
        Rec rec;
        DebugLogScope trace;
        testing::internal::CaptureStdout();
        Parse(Cat({Header(2), c.item}), &rec.r);
        std::string out = LogTexts(testing::internal::GetCapturedStdout());
        EXPECT_EQ(c.value, rec.le16(302));
        EXPECT_EQ(c.line, out);
    }
}

TEST(AgentInfo, SerialNumberIsEchoed)
{
    Rec rec;
    DebugLogScope trace;
    testing::internal::CaptureStdout();
    Parse(Cat({Header(2), {0x00, 0x35, 0x00, 0x0A}, Str("SN1234")}), &rec.r);
    EXPECT_EQ("serialnumber: SN1234\n", LogTexts(testing::internal::GetCapturedStdout()));
    EXPECT_EQ("SN1234", rec.text(243, 41));
}

TEST(AgentInfo, RadiusAddresses)
{
    // 111 and 140: an address only when the length is 8, otherwise 0.
    Rec rec;
    rec.fill(1304, {1, 2, 3, 4});
    rec.fill(1580, {5, 6, 7, 8});
    Parse(Cat({Header(2), {0x00, 0x8C, 0x00, 0x04}}), &rec.r);
    EXPECT_EQ((Bytes{0, 0, 0, 0}), rec.bytes(1580, 4));
    EXPECT_EQ((Bytes{1, 2, 3, 4}), rec.bytes(1304, 4));

    Rec b;
    b.fill(1304, {1, 2, 3, 4});
    Parse(Cat({Header(2), {0x00, 0x6F, 0x00, 0x06, 9, 9}, {0x00, 0x8C, 0x00, 0x08, 10, 1, 1, 9}}), &b.r);
    EXPECT_EQ((Bytes{0, 0, 0, 0}), b.bytes(1304, 4));
    EXPECT_EQ((Bytes{10, 1, 1, 9}), b.bytes(1580, 4));
}

TEST(AgentInfo, NewPasswordIsNeverReadAndUnknownItemsAreSkipped)
{
    Rec rec;
    Parse(Cat({Header(2), {0x00, 0x08, 0x00, 0x0A}, Str("secret"),
               {0x00, 0x63, 0x00, 0x07, 0xAA, 0xBB, 0xCC},
               {0x00, 0x20, 0x00, 0x08, 0, 0, 0, 1},       // 32: upgrade item, never in answers
               {0x00, 0x04, 0x00, 0x08, 172, 16, 0, 1}}), &rec.r);
    EXPECT_EQ(Bytes(21, 0), rec.bytes(328, 21));
    EXPECT_EQ((Bytes{172, 16, 0, 1}), rec.bytes(304, 4));
}

TEST(AgentInfo, MalformedItemsEndTheReading)
{
    const Bytes ip = {0x00, 0x04, 0x00, 0x08, 10, 0, 0, 1};
    const Bytes mask = {0x00, 0x05, 0x00, 0x08, 255, 0, 0, 0};
    const struct {
        const char *name;
        Bytes tail;   // between the address item and the mask item
    } cases[] = {
        {"length 0", {0x00, 0x02, 0x00, 0x00}},
        {"length 3", {0x00, 0x02, 0x00, 0x03}},
        {"length past the end", {0x00, 0x02, 0xFF, 0xFF}},
    };
    for (const auto &c : cases) {
        Rec rec;
        Parse(Cat({Header(2), ip, c.tail, mask}), &rec.r);
        EXPECT_EQ((Bytes{10, 0, 0, 1}), rec.bytes(304, 4)) << c.name;
        EXPECT_EQ((Bytes{0, 0, 0, 0}), rec.bytes(308, 4)) << c.name;
    }

    // A fixed-size item whose 8 bytes would pass the end is not read.
    Rec tail;
    Parse(Cat({Header(2), {0x00, 0x04, 0x00, 0x04, 0x00, 0x00}}), &tail.r);
    EXPECT_EQ((Bytes{0, 0, 0, 0}), tail.bytes(304, 4));
    Rec bitmaps;
    Parse(Cat({Header(2), {0x00, 0x81, 0x00, 0x08, 0, 0, 0, 1}}), &bitmaps.r);
    EXPECT_EQ(0u, bitmaps.le32(756));

    // Fewer than 4 bytes left: no item.
    Rec stub;
    Parse(Cat({Header(2), ip, {0x00, 0x05, 0x00}}), &stub.r);
    EXPECT_EQ((Bytes{10, 0, 0, 1}), stub.bytes(304, 4));
}

TEST(AgentInfo, ShortDatagramsReadMissingHeaderBytesAsZero)
{
    Bytes h = Header(12);
    // 14 bytes: up to and with the packet type.
    Rec rec;
    Parse(Bytes(h.begin(), h.begin() + 14), &rec.r);
    EXPECT_EQ(3, rec.le16(426));
    EXPECT_EQ(0x0405, rec.le16(430));
    EXPECT_EQ(1u, rec.le32(1164));
    // 7 bytes: half a MAC.
    Rec part;
    Parse(Bytes(h.begin(), h.begin() + 7), &part.r);
    EXPECT_EQ((Bytes{0x00, 0x0A, 0x1B, 0, 0, 0}), part.bytes(1156, 6));
    EXPECT_EQ(0, part.le16(430));
    EXPECT_EQ(0u, part.le32(1164));
    // Nothing at all: the defaults only.
    Rec none;
    Parse(Bytes(), &none.r);
    EXPECT_EQ(2, none.le16(370));
    EXPECT_EQ(0, none.le16(426));
}

// Random datagrams: lengths 0..1500, random item lengths 0..65535, mixed with
// well-formed items of every known type. The parser must stay inside the
// datagram and the record, and every text field must keep its NUL.
TEST(AgentInfo, RandomDatagramsStayInBounds)
{
    unsigned seed = 20240611;
    if (const char *s = getenv("VANTA_TEST_SEED"))
        seed = (unsigned)strtoul(s, nullptr, 0);
    std::mt19937 rng(seed);
    std::vector<uint16_t> known = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,  21,  22,  24,  25,
                                   26, 27, 28, 29, 30, 31, 41, 42, 43, 44, 45, 46,  47,  48,  49,  50,
                                   51, 52, 53, 54, 55, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110,
                                   111, 112, 113, 116, 117, 118, 119, 120, 129, 130, 131, 132, 133, 134, 135, 136,
                                   137, 138, 139, 140, 141, 142, 145, 146, 147, 148, 149, 161, 163, 164};
    testing::internal::CaptureStdout();   // items 53 and 54 print
    for (int i = 0; i < 4000; i++) {
        uint32_t len = rng() % 1501;
        Bytes d(len);
        for (auto &b : d)
            b = (uint8_t)rng();
        // Half the cases: a chain of plausible items, with a random tail.
        if (i % 2 && len > 40) {
            uint32_t pos = 40;
            while (pos + 4 <= len) {
                uint16_t type = known[rng() % known.size()];
                uint32_t itemLen = rng() % 8 == 0 ? rng() % 65536 : 4 + rng() % 40;
                d[pos] = (uint8_t)(type >> 8);
                d[pos + 1] = (uint8_t)type;
                d[pos + 2] = (uint8_t)(itemLen >> 8);
                d[pos + 3] = (uint8_t)itemLen;
                pos += itemLen < 4 ? 4 : itemLen;
            }
        }
        std::unique_ptr<AgentRecord> rec(new AgentRecord);
        memset(rec.get(), 0, sizeof(AgentRecord));
        std::unique_ptr<uint8_t[]> copy(new uint8_t[len ? len : 1]);
        if (len)
            memcpy(copy.get(), d.data(), len);
        ASSERT_EQ(1, ParseAgentInfo(copy.get(), len, rec.get()));
        const uint8_t *raw = (const uint8_t *)rec.get();
        for (const TextField &f : kTextFields)
            ASSERT_LT(strnlen((const char *)raw + f.off, f.cap), f.cap)
                << "seed " << seed << " case " << i << " field " << f.off;
        ASSERT_EQ(Bytes(21, 0), Bytes(raw + 328, raw + 349)) << "seed " << seed << " case " << i;
    }
    testing::internal::GetCapturedStdout();
}

}  // namespace
