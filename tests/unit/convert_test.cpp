// AgentRecord <-> SwitchInfo: names in UTF-8 and in the legacy code page,
// field capacities, secrets, address texts.
#include <gtest/gtest.h>
#include "test_log.h"
#include <cstring>
#include <string>
#include <vector>
#include "service/convert.h"
#include "platform/codepage.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const uint32_t UTF8_NAMES = 0x20000000u;   // bit 29 of funBitmap0

uint8_t *Raw(AgentRecord &r) { return (uint8_t *)&r; }
Bytes BytesAt(AgentRecord &r, size_t off, size_t n) { return Bytes(Raw(r) + off, Raw(r) + off + n); }
void Put(AgentRecord &r, size_t off, const Bytes &b) { memcpy(Raw(r) + off, b.data(), b.size()); }
void PutText(AgentRecord &r, size_t off, const char *s) { memcpy(Raw(r) + off, s, strlen(s) + 1); }

AgentRecord Zeroed()
{
    AgentRecord r;
    memset(&r, 0, sizeof(r));
    return r;
}

ns__SwitchInfo ToUi(const AgentRecord &r)
{
    DebugLogScope trace;
    testing::internal::CaptureStdout();
    ns__SwitchInfo info = SwitchInfoConvertToUIStruct(r);
    EXPECT_EQ("SwitchInfoConvertToUIStruct begin.-------\n", LogTexts(testing::internal::GetCapturedStdout()));
    return info;
}

class LegacyCodePage : public testing::Test {
protected:
    void SetUp() override { saved_ = ::LegacyCodePage(); SetLegacyCodePage("WINDOWS-1252"); }
    void TearDown() override { SetLegacyCodePage(saved_); }
    std::string saved_;
};

typedef LegacyCodePage Convert;

TEST_F(Convert, Utf8NamesRoundTrip)
{
    ns__SwitchInfo info;
    info.funBitmap0 = UTF8_NAMES;
    info.systemName = L"Zentrale-\u00DC\u6771\u4EAC";   // Zentrale-Ü東京, 17 bytes
    info.location = L"Gang 2";
    AgentRecord rec;
    ASSERT_EQ(0, UIStructConvertToSwitchInfo(info, &rec));
    EXPECT_EQ((Bytes{'Z', 'e', 'n', 't', 'r', 'a', 'l', 'e', '-', 0xC3, 0x9C, 0xE6, 0x9D, 0xB1, 0xE4, 0xBA, 0xAC, 0}),
              BytesAt(rec, 41, 18));
    EXPECT_EQ((Bytes{'G', 'a', 'n', 'g', ' ', '2', 0}), BytesAt(rec, 62, 7));

    ns__SwitchInfo back = ToUi(rec);
    EXPECT_EQ(info.systemName, back.systemName);
    EXPECT_EQ(info.location, back.location);
}

TEST_F(Convert, Utf8NamesAreCutOnACharacterBoundary)
{
    const struct {
        std::wstring name;
        Bytes stored;   // the field's bytes up to and with the NUL
    } cases[] = {
        // Schaltzentrale-Ü東京 is 23 bytes: 東 ends at byte 20, 京 does not fit.
        {L"Schaltzentrale-\u00DC\u6771\u4EAC",
         {'S', 'c', 'h', 'a', 'l', 't', 'z', 'e', 'n', 't', 'r', 'a', 'l', 'e', '-', 0xC3, 0x9C, 0xE6, 0x9D, 0xB1, 0}},
        // 19 ASCII + Ü is 21 bytes: the Ü cannot be split, 19 bytes remain.
        {L"abcdefghijklmnopqrs\u00DC",
         {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 0}},
        // 21 ASCII: 20 remain, never all 21.
        {L"abcdefghijklmnopqrstu",
         {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 0}},
        // A 4-byte character at bytes 18..21 does not fit.
        {L"abcdefghijklmnopq\U0001F600", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n',
                                         'o', 'p', 'q', 0}},
    };
    for (const auto &c : cases) {
        ns__SwitchInfo info;
        info.funBitmap0 = UTF8_NAMES;
        info.systemName = c.name;
        info.location = c.name;
        AgentRecord rec;
        ASSERT_EQ(0, UIStructConvertToSwitchInfo(info, &rec));
        EXPECT_EQ(c.stored, BytesAt(rec, 41, c.stored.size()));
        EXPECT_EQ(c.stored, BytesAt(rec, 62, c.stored.size()));
        EXPECT_EQ(0, Raw(rec)[61]);
        EXPECT_EQ(0, Raw(rec)[82]);
        // The cut name reads back as a prefix of the given one.
        ns__SwitchInfo back = ToUi(rec);
        EXPECT_EQ(0u, c.name.find(back.systemName));
        EXPECT_LT(back.systemName.size(), c.name.size());
    }
}

TEST_F(Convert, LegacyNames)
{
    // Bit 29 clear: the record's bytes are Windows-1252.
    AgentRecord rec = Zeroed();
    Put(rec, 41, {0xDC, 'b', 'e', 'r', 'g', 'a', 'n', 'g', 0});
    Put(rec, 62, {'C', 'a', 'f', 0xE9, ' ', 0x80, '5', 0});
    ns__SwitchInfo info = ToUi(rec);
    EXPECT_EQ(L"\u00DCbergang", info.systemName);
    EXPECT_EQ(L"Caf\u00E9 \u20AC5", info.location);

    AgentRecord back;
    ASSERT_EQ(0, UIStructConvertToSwitchInfo(info, &back));
    EXPECT_EQ(BytesAt(rec, 41, 42), BytesAt(back, 41, 42));

    // A character the code page lacks becomes '?'; the cut keeps the NUL.
    ns__SwitchInfo wide;
    wide.systemName = L"\u00DC\u6771\u4EAC";
    wide.location = L"\u00FCbcdefghijklmnopqrstuvw";
    ASSERT_EQ(0, UIStructConvertToSwitchInfo(wide, &back));
    EXPECT_EQ((Bytes{0xDC, '?', '?', 0}), BytesAt(back, 41, 4));
    EXPECT_EQ((Bytes{0xFC, 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's',
                     't', 0}),
              BytesAt(back, 62, 21));
}

TEST_F(Convert, ConfiguredLegacyCodePage)
{
    AgentRecord rec = Zeroed();
    Put(rec, 41, {0xCC, 0xEE, 0xF1, 0xEA, 0xE2, 0xE0, 0});   // Москва in Windows-1251
    SetLegacyCodePage("WINDOWS-1251");
    ns__SwitchInfo info = ToUi(rec);
    EXPECT_EQ(L"\u041C\u043E\u0441\u043A\u0432\u0430", info.systemName);
    AgentRecord back;
    ASSERT_EQ(0, UIStructConvertToSwitchInfo(info, &back));
    EXPECT_EQ(BytesAt(rec, 41, 7), BytesAt(back, 41, 7));

    // A name iconv does not know falls back to Windows-1252.
    SetLegacyCodePage("NO-SUCH-CODEPAGE");
    EXPECT_EQ(L"\u00CC\u00EE\u00F1\u00EA\u00E2\u00E0", ToUi(rec).systemName);
}

TEST_F(Convert, DamagedNamesStayReadable)
{
    // A UTF-8 name cut inside a character by the agent: the valid part is kept.
    AgentRecord rec = Zeroed();
    rec.funBitmap0 = UTF8_NAMES;
    Put(rec, 41, {'Z', 'e', 'n', 't', 'r', 'a', 'l', 'e', '-', 0xE6, 0x9D, 0});
    std::wstring name = ToUi(rec).systemName;
    EXPECT_EQ(0u, name.find(L"Zentrale-"));
    EXPECT_GT(name.size(), 9u);
    for (wchar_t c : name)
        EXPECT_TRUE(c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF));

    // A field without its NUL (a damaged device-list file) is read within the field.
    AgentRecord full = Zeroed();
    memset(Raw(full) + 41, 'A', 21);
    memset(Raw(full) + 62, 'B', 21);
    EXPECT_EQ(std::wstring(21, L'A'), ToUi(full).systemName);
    full.funBitmap0 = UTF8_NAMES;
    EXPECT_EQ(std::wstring(20, L'A'), ToUi(full).systemName);
    memset(Raw(full), 'P', 41);
    EXPECT_EQ(std::string(41, 'P'), ToUi(full).productName);
}

TEST_F(Convert, AgentTextsAreFitForXml)
{
    // Whatever bytes an agent sends, the members are valid UTF-8 without the
    // control characters XML refuses.
    AgentRecord rec = Zeroed();
    Put(rec, 0, {'a', 0x01, 'b', 0x1F, 'c', '\t', 0});
    Put(rec, 1170, {0xE9, 't', 0xE9, 0});        // a legacy-coded SSID
    Put(rec, 1722, {'2', '.', '4', 0xEF, 0xBF, 0xBF, 0});
    Put(rec, 41, {'s', 0x02, 'w', 0});
    ns__SwitchInfo info = ToUi(rec);
    EXPECT_EQ("a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\t", info.productName);
    EXPECT_EQ("\xC3\xA9t\xC3\xA9", info.wifiSSID);
    EXPECT_EQ("2.4\xEF\xBF\xBD", info.wifiBand);
    EXPECT_EQ(L"s\uFFFDw", info.systemName);
}

TEST_F(Convert, PasswordsAreNeverReturned)
{
    AgentRecord rec = Zeroed();
    PutText(rec, 328, "newsecret");
    PutText(rec, 349, "oldsecret");
    ns__SwitchInfo info = ToUi(rec);
    EXPECT_EQ("", info.newPasseord);
    EXPECT_EQ("", info.oldPassword);

    // The other way they are taken over, cut to the field: commands carry them.
    info.newPasseord = "n";
    info.oldPassword = std::string(30, 'o');
    AgentRecord back;
    ASSERT_EQ(0, UIStructConvertToSwitchInfo(info, &back));
    EXPECT_EQ((Bytes{'n', 0}), BytesAt(back, 328, 2));
    Bytes old(20, 'o');
    old.push_back(0);
    EXPECT_EQ(old, BytesAt(back, 349, 21));
}

TEST_F(Convert, MalformedAddressTextsAreRefused)
{
    // The three that a command carries are four numbers or nothing; the others
    // take "0" or "10.0.0" as front ends write them. No number over 255 anywhere.
    const struct {
        std::string ns__SwitchInfo::*member;
        size_t offset;
        bool sent;
    } fields[] = {
        {&ns__SwitchInfo::agentIpAddr, 304, true}, {&ns__SwitchInfo::agentNetmask, 308, true},
        {&ns__SwitchInfo::agentGateway, 312, true}, {&ns__SwitchInfo::agentDNS1, 316, false},
        {&ns__SwitchInfo::agentDNS2, 320, false},   {&ns__SwitchInfo::trapIpAddr, 324, false},
        {&ns__SwitchInfo::radiusIP, 1304, false},   {&ns__SwitchInfo::radiusIP5G, 1580, false},
    };
    for (const auto &f : fields) {
        for (const char *bad : {"192.168.1.300", "300", "host", "1.2.3.4.5", "10."}) {
            ns__SwitchInfo info;
            info.*f.member = bad;
            AgentRecord rec;
            EXPECT_EQ(-1, UIStructConvertToSwitchInfo(info, &rec)) << f.offset << " " << bad;
        }
        const struct {
            const char *text;
            Bytes ip;
        } shortForms[] = {{"10.20.30", {10, 20, 30, 0}}, {"0", {0, 0, 0, 0}}};
        for (const auto &c : shortForms) {
            ns__SwitchInfo info;
            info.*f.member = c.text;
            AgentRecord rec;
            EXPECT_EQ(f.sent ? -1 : 0, UIStructConvertToSwitchInfo(info, &rec)) << f.offset << " " << c.text;
            if (!f.sent) {
                EXPECT_EQ(c.ip, BytesAt(rec, f.offset, 4)) << c.text;
            }
        }
        ns__SwitchInfo good;
        good.*f.member = "10.20.30.40";
        AgentRecord rec;
        ASSERT_EQ(0, UIStructConvertToSwitchInfo(good, &rec)) << f.offset;
        EXPECT_EQ((Bytes{10, 20, 30, 40}), BytesAt(rec, f.offset, 4));
    }
    // A malformed MAC leaves the MAC zero and is no failure.
    ns__SwitchInfo info;
    info.macAddr = "00:0A:1B:2C:3D:4E";
    AgentRecord rec;
    EXPECT_EQ(0, UIStructConvertToSwitchInfo(info, &rec));
    EXPECT_EQ(Bytes(6, 0), BytesAt(rec, 1156, 6));
}

// Text fields (offset, capacity) other than the two names.
const struct {
    size_t off, cap;
} kTexts[] = {
    {0, 41},     {83, 11},    {94, 130},   {226, 17},   {243, 41},   {284, 18},   {328, 21},
    {349, 21},   {372, 18},   {402, 22},   {450, 51},   {501, 51},   {554, 202},  {772, 128},
    {900, 256},  {1170, 33},  {1203, 65},  {1268, 36},  {1310, 66},  {1380, 18},  {1404, 28},
    {1432, 12},  {1448, 33},  {1481, 65},  {1546, 34},  {1586, 66},  {1656, 18},  {1680, 28},
    {1708, 12},  {1722, 17},  {1739, 5},   {1744, 101}, {1845, 101}, {1946, 9},   {1955, 9},
};
const size_t k16[] = {224,  302,  370,  390,  392,  400,  424,  426,  428,  430,  440,
                      448,  552,  1168, 1308, 1376, 1378, 1398, 1400, 1402, 1444, 1446,
                      1584, 1652, 1654, 1674, 1676, 1678, 1720, 1964, 1966};
const size_t k32[] = {396, 432, 436, 444, 756, 760, 764, 768, 1164};
const size_t kIps[] = {304, 308, 312, 316, 320, 324, 1304, 1580};

// Every field set to a value of its own, so a member wired to the wrong field shows.
AgentRecord FullRecord()
{
    AgentRecord r = Zeroed();
    for (const auto &t : kTexts) {
        std::string s = "t" + std::to_string(t.off) + std::string(300, 'x');
        memcpy(Raw(r) + t.off, s.data(), t.cap - 1);
    }
    PutText(r, 41, "Name-\xC3\x9C");   // UTF-8, bit 29 set below
    PutText(r, 62, "Ort");
    for (size_t off : k16)
        Put(r, off, {(uint8_t)(off & 0xFF), (uint8_t)(off >> 8)});
    for (size_t off : k32)
        Put(r, off, {(uint8_t)(off & 0xFF), (uint8_t)(off >> 8), 0x5A, 0x01});
    for (size_t i = 0; i < 8; i++)
        Put(r, kIps[i], {10, (uint8_t)i, 200, (uint8_t)(i + 1)});
    Put(r, 1156, {0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E});
    r.funBitmap0 |= UTF8_NAMES;
    return r;
}

TEST_F(Convert, EveryFieldRoundTrips)
{
    AgentRecord rec = FullRecord();
    ns__SwitchInfo info = ToUi(rec);
    EXPECT_EQ(L"Name-\u00DC", info.systemName);
    EXPECT_EQ("10.0.200.1", info.agentIpAddr);
    EXPECT_EQ("10.7.200.8", info.radiusIP5G);
    EXPECT_EQ("00-0A-1B-2C-3D-4E", info.macAddr);
    EXPECT_EQ(1308u, info.radiusPort);            // 16-bit field zero-extended
    EXPECT_EQ(0x015A0000u | 1164u, (uint32_t)info.isLoaderMode);
    EXPECT_EQ("t173", info.fwDomain);   // 5-byte field: 4 characters and the NUL

    AgentRecord back;
    ASSERT_EQ(0, UIStructConvertToSwitchInfo(info, &back));
    // Differences allowed only where the conversion drops data on purpose:
    // passwords (never returned), the agent's own remote reports, the event text.
    const struct {
        size_t from, to;
    } dropped[] = {{328, 370}, {448, 450}, {450, 552}, {552, 554}, {554, 756}, {900, 1156}};
    for (size_t i = 0; i < sizeof(AgentRecord); i++) {
        bool isDropped = false;
        for (const auto &d : dropped)
            isDropped = isDropped || (i >= d.from && i < d.to);
        if (isDropped)
            ASSERT_EQ(0, Raw(back)[i]) << "byte " << i;
        else
            ASSERT_EQ(Raw(rec)[i], Raw(back)[i]) << "byte " << i;
    }
}

TEST_F(Convert, WideMembersAreCutTo16Bits)
{
    ns__SwitchInfo info;
    info.radiusPort = 0x12345;
    info.txPowerLevel = 0x10011;
    info.radiusPort5G = 0xFFFF0001;
    info.txPowerLevel5G = 0x20;
    info.isLoaderMode = 1;
    info.deviceMode = 7;
    info.remotesNum = 3;
    info.remoteMacAddr = "AA";
    AgentRecord rec;
    ASSERT_EQ(0, UIStructConvertToSwitchInfo(info, &rec));
    EXPECT_EQ((Bytes{0x45, 0x23}), BytesAt(rec, 1308, 2));
    EXPECT_EQ((Bytes{0x11, 0x00}), BytesAt(rec, 1444, 2));
    EXPECT_EQ((Bytes{0x01, 0x00}), BytesAt(rec, 1584, 2));
    EXPECT_EQ((Bytes{0x20, 0x00}), BytesAt(rec, 1720, 2));
    EXPECT_EQ((Bytes{1, 0, 0, 0}), BytesAt(rec, 1164, 4));
    EXPECT_EQ((Bytes{0, 0}), BytesAt(rec, 448, 2));
    EXPECT_EQ((Bytes{0, 0}), BytesAt(rec, 552, 2));
    EXPECT_EQ(0, Raw(rec)[554]);
}

}  // namespace
