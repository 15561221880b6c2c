// Text forms of IPv4 and MAC addresses.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "engine/agent_table.h"
#include "engine/text_forms.h"

namespace {

TEST(TextForms, IpToText)
{
    // Each case pairs the four address bytes in wire order with the exact text expected.
    const struct {
        uint8_t ip[4];
        const char *text;
    } cases[] = {
        {{192, 168, 0, 1}, "192.168.0.1"},
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{255, 255, 255, 255}, "255.255.255.255"},
        {{10, 0, 100, 7}, "10.0.100.7"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.text, IpToText(c.ip));
}

// Each byte becomes two upper-case hex digits and bytes are joined by hyphens, so 0x0A prints as
// "0A", never as "a" or "A".
TEST(TextForms, MacToText)
{
    const struct {
        uint8_t mac[6];
        const char *text;
    } cases[] = {
        {{0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E}, "00-0A-1B-2C-3D-4E"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "FF-FF-FF-FF-FF-FF"},
        {{0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45}, "AB-CD-EF-01-23-45"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.text, MacToText(c.mac));
}

// One reading of a text: the return code expected and, only when that code is 0, the four bytes it
// must give.
struct IpCase {
    const char *text;
    int rc;
    uint8_t ip[4];   // when rc is 0
};

// A reading either fills the address or leaves it untouched.
template <size_t N>
void ExpectIpCases(int (*read)(const std::string &, uint8_t *), const IpCase (&cases)[N])
{
    const uint8_t untouched[4] = {9, 9, 9, 9};
    for (const auto &c : cases) {
        uint8_t ip[4];
        memcpy(ip, untouched, 4);
        EXPECT_EQ(c.rc, read(c.text, ip)) << "'" << c.text << "'";
        // A refused text (rc -1) must leave the sentinel in place, so both outcomes are checked
        // with the same memcmp.
        const uint8_t *expect = c.rc == 0 ? c.ip : untouched;
        EXPECT_EQ(0, memcmp(expect, ip, 4)) << "'" << c.text << "'";
    }
    // An embedded NUL does not end the text early.
    uint8_t ip[4] = {9, 9, 9, 9};
    EXPECT_EQ(-1, read(std::string("1.2.3.4\0junk", 12), ip));
    EXPECT_EQ(0, memcmp(untouched, ip, 4));
}

TEST(TextForms, TextToIp)
{
    // Every refused case must return -1 and leave the address untouched; only the first five write
    // it.
    const IpCase cases[] = {
        {"192.168.1.10", 0, {192, 168, 1, 10}},
        {"0.0.0.0", 0, {0, 0, 0, 0}},
        {"255.255.255.255", 0, {255, 255, 255, 255}},
        {"010.001.000.099", 0, {10, 1, 0, 99}},   // leading zeros are decimal, not octal
        {"", 0, {0, 0, 0, 0}},                      // empty means 0.0.0.0
        // Refused: a number above 255 would otherwise reach the switch cut to 8 bits.
        {"192.168.1.300", -1, {}},
        {"256.0.0.1", -1, {}},
        {"1.2.3.99999999999", -1, {}},
        // Refused: not four dot-separated decimal numbers.
        {"1.2.3", -1, {}},
        {"1.2.3.4.5", -1, {}},
        {"1.2.3.", -1, {}},
        {".1.2.3", -1, {}},
        {"1..2.3", -1, {}},
        {"1.2.3.-4", -1, {}},
        {"+1.2.3.4", -1, {}},
        {" 1.2.3.4", -1, {}},
        {"1.2.3.4 ", -1, {}},
        {"1.2.3.4\n", -1, {}},
        {"0x1.2.3.4", -1, {}},
        {"a.b.c.d", -1, {}},
        {"localhost", -1, {}},
        {".", -1, {}},
        {" ", -1, {}},
    };
    // The template takes the reader as a function pointer, so the strict and lenient readers share
    // the same untouched-buffer and embedded-NUL checks.
    ExpectIpCases(TextToIp, cases);
}

// The reading of address fields that no command carries: missing numbers
// count as 0, anything else is refused as strictly as by TextToIp.
TEST(TextForms, TextToIpLenient)
{
    // Trailing numbers that are left out read as 0: "172.16" gives 172.16.0.0. A trailing dot, an
    // empty part, a sign, a space or a number above 255 is still refused.
    const IpCase cases[] = {
        {"192.168.1.10", 0, {192, 168, 1, 10}},
        {"", 0, {0, 0, 0, 0}},
        {"0", 0, {0, 0, 0, 0}},
        {"10.0.0", 0, {10, 0, 0, 0}},
        {"172.16", 0, {172, 16, 0, 0}},
        {"255", 0, {255, 0, 0, 0}},
        {"300", -1, {}},
        {"10.0.256", -1, {}},
        {"1.2.3.4.5", -1, {}},
        {"10.", -1, {}},
        {"1..2", -1, {}},
        {".1", -1, {}},
        {" 1", -1, {}},
        {"1.2.3.-4", -1, {}},
        {"dns.example", -1, {}},
    };
    ExpectIpCases(TextToIpLenient, cases);
}

TEST(TextForms, TextToMac)
{
    // A sentinel MAC that no accepted case produces, so a partial write by a refused text shows
    // up.
    const uint8_t untouched[6] = {1, 2, 3, 4, 5, 6};
    const struct {
        const char *text;
        int rc;
        uint8_t mac[6];
    } cases[] = {
        {"00-0A-1B-2C-3D-4E", 0, {0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E}},
        {"00-0a-1b-2c-3d-4e", 0, {0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E}},
        {"Ff-fF-00-99-aB-Cd", 0, {0xFF, 0xFF, 0x00, 0x99, 0xAB, 0xCD}},
        {"00:0A:1B:2C:3D:4E", -1, {}},
        {"00-0A-1B-2C-3D-4", -1, {}},      // 16 characters
        {"00-0A-1B-2C-3D-4E-", -1, {}},    // 18 characters
        {"00-0A-1B-2C-3D-4G", -1, {}},
        {"000A1B2C3D4E", -1, {}},
        {"00-0A-1B-2C-3D 4E", -1, {}},
        {"0-00A-1B-2C-3D-4E", -1, {}},     // separator out of place
        {" 0-0A-1B-2C-3D-4E", -1, {}},
        {"", -1, {}},
    };
    // The text must be exactly 17 characters in the form hh-hh-hh-hh-hh-hh; hex digits may be in
    // either case, but any other separator or length gives -1.
    for (const auto &c : cases) {
        uint8_t mac[6];
        memcpy(mac, untouched, 6);
        EXPECT_EQ(c.rc, TextToMac(c.text, mac)) << "'" << c.text << "'";
        const uint8_t *expect = c.rc == 0 ? c.mac : untouched;
        EXPECT_EQ(0, memcmp(expect, mac, 6)) << "'" << c.text << "'";
    }
}

// Text written by IpToText and MacToText must read back through TextToIp and TextToMac to the same
// bytes.
TEST(TextForms, RoundTrips)
{
    // The address mixes octets of three, two and one digits.
    const uint8_t ip[4] = {172, 16, 254, 3};
    uint8_t ipBack[4] = {0};
    EXPECT_EQ(0, TextToIp(IpToText(ip), ipBack));
    EXPECT_EQ(0, memcmp(ip, ipBack, 4));
    const uint8_t mac[6] = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01};
    uint8_t macBack[6] = {0};
    EXPECT_EQ(0, TextToMac(MacToText(mac), macBack));
    EXPECT_EQ(0, memcmp(mac, macBack, 6));
}

}  // namespace
