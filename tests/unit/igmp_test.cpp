// IGMP version 1 membership report and the Internet checksum, against bytes
// worked out by hand (RFC 1071: one's complement of the one's complement sum
// of the big-endian 16-bit words).
#include "engine/igmp.h"
#include <gtest/gtest.h>
#include <cstring>

static uint32_t Group(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    uint8_t bytes[4] = {a, b, c, d};
    uint32_t v;
    memcpy(&v, bytes, 4);   // network order, as stored by the engine
    return v;
}

struct ReportCase {
    const char *name;
    uint32_t group;
    uint8_t expected[8];
};

TEST(IgmpReport, BytesMatchHandWorkedVectors)
{
    const ReportCase cases[] = {
        // 0x1200 + 0xEFFF + 0xFF64 = 0x20163 -> 0x0165 -> ~ = 0xFE9A
        {"default group", Group(239, 255, 255, 100), {0x12, 0x00, 0xFE, 0x9A, 0xEF, 0xFF, 0xFF, 0x64}},
        // 0x1200 + 0xE000 + 0x0001 = 0xF201 -> ~ = 0x0DFE
        {"all hosts", Group(224, 0, 0, 1), {0x12, 0x00, 0x0D, 0xFE, 0xE0, 0x00, 0x00, 0x01}},
        // 0x1200 + 0xFFFF + 0xFFFF = 0x211FE -> 0x1200 -> ~ = 0xEDFF (two carries)
        {"all ones", Group(255, 255, 255, 255), {0x12, 0x00, 0xED, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        // 0x1200 + 0xEDFF + 0x0000 = 0xFFFF -> ~ = 0x0000: the sum that folds to all ones
        {"zero checksum", Group(237, 255, 0, 0), {0x12, 0x00, 0x00, 0x00, 0xED, 0xFF, 0x00, 0x00}},
    };
    for (const ReportCase &c : cases) {
        uint8_t report[IGMP_REPORT_LEN];
        memset(report, 0xAA, sizeof(report));
        BuildIgmpReport(c.group, report);
        for (uint32_t i = 0; i < IGMP_REPORT_LEN; i++)
            EXPECT_EQ(report[i], c.expected[i]) << c.name << ", byte " << i;
        // A receiver's check over the whole message, checksum included, gives 0.
        EXPECT_EQ(InternetChecksum(report, IGMP_REPORT_LEN), 0) << c.name;
    }
}

TEST(InternetChecksum, OddLengthAndEmpty)
{
    // The last odd byte is the high half of a word padded with zero.
    const uint8_t one[] = {0x01};
    EXPECT_EQ(InternetChecksum(one, 1), 0xFEFF);
    const uint8_t three[] = {0x12, 0x34, 0x56};
    EXPECT_EQ(InternetChecksum(three, 3), (uint16_t)~(0x1234 + 0x5600));
    EXPECT_EQ(InternetChecksum(nullptr, 0), 0xFFFF);
}
