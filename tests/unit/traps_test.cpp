// Trap reception against TRAP and TRAP_EX datagrams written out byte by byte:
// the records they give, bounds of the texts, the cookie and callback gates,
// arrival order and hand-over, the local time stamp.
#include <gtest/gtest.h>
#include "test_bytes.h"
#include <cstdint>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>
#include "engine/config.h"
#include "engine/wire.h"
#include "monitor/traps.h"
#include "platform/wallclock.h"

namespace {


// Header of an agent's datagram: proto_ver 2, family 0, agent MAC
// 00-0A-1B-2C-3D-4E, interface_ver 0, the type, status 0, cookie C0FFEE01,
// sender_mac zero, seq_no 0, reserved zero.
Bytes Header(uint8_t type, uint8_t cookieLow = 0x01)
{
    return {0x00, 0x02, 0x00, 0x00, 0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x00, 0x00, 0x00, type,
            0x00, 0x00, 0xC0, 0xFF, 0xEE, cookieLow, 0, 0, 0, 0, 0, 0, 0x00, 0x00,
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

const uint32_t kCookie = 0xC0FFEE01u;

struct Taken {
    std::string time, ip, location, text;
};

// Hands the datagram over from a heap block of exactly its size, so that the
// sanitizer build catches any read past its end.
void Handle(const Bytes &d)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[d.size() ? d.size() : 1]);
    if (!d.empty())
        memcpy(copy.get(), d.data(), d.size());
    EXPECT_EQ(1, TrapHandler(copy.get(), (uint32_t)d.size(), 0));
}

// A field's text; fails when the field lost its terminator.
std::string FieldText(const char *f, size_t cap)
{
    size_t n = strnlen(f, cap);
    EXPECT_LT(n, cap);
    return std::string(f, n);
}

std::vector<Taken> Take()
{
    std::vector<TrapRecord> recs;
    EXPECT_EQ(1, TakeTraps(recs));
    std::vector<Taken> out;
    for (const TrapRecord &r : recs) {
        out.push_back({FieldText(r.time, sizeof r.time), FieldText(r.ip, sizeof r.ip),
                       FieldText(r.location, sizeof r.location), FieldText(r.eventText, sizeof r.eventText)});
        // Zero-filled after each text.
        for (size_t i = strlen(r.location); i < sizeof r.location; i++)
            EXPECT_EQ(0, r.location[i]);
        for (size_t i = strlen(r.eventText); i < sizeof r.eventText; i++)
            EXPECT_EQ(0, r.eventText[i]);
    }
    return out;
}

const std::regex kTimeForm("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");

class Traps : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetEngineMagicCookie(kCookie);
        SetTrapCallback(TrapHandler, 0);
        Take();
    }
};

struct ShortTrapCase {
    const char *name;
    Bytes datagram;
    std::string ip;
    std::string text;
};

TEST_F(Traps, ShortTrapGivesAddressTextAndTime)
{
    const std::string s255(255, 'x');
    Bytes over = Cat({Header(9), {10, 0, 0, 9}, Bytes(300, 'x'), {0x00}});
    Bytes unterminated = Cat({Header(9), {192, 168, 0, 5}, Str("no end")});
    const ShortTrapCase cases[] = {
        {"address and short text", Cat({Header(9), {192, 168, 0, 5}, Str("Port 3 link down"), {0x00}}),
         "192.168.0.5", "Port 3 link down"},
        // The text ends at its zero byte, not at the datagram's end.
        {"bytes after the terminator", Cat({Header(9), {172, 16, 1, 2}, Str("up"), {0x00}, Str("junk")}),
         "172.16.1.2", "up"},
        {"text ended by the datagram", unterminated, "192.168.0.5", "no end"},
        {"text of 300 characters", over, "10.0.0.9", s255},
        {"text of exactly 255", Cat({Header(9), {10, 0, 0, 9}, Bytes(255, 'x')}), "10.0.0.9", s255},
        {"empty text", Cat({Header(9), {1, 2, 3, 4}, {0x00}}), "1.2.3.4", ""},
        {"header and address only", Cat({Header(9), {1, 2, 3, 4}}), "1.2.3.4", ""},
        // Shorter than 44: the missing bytes read as zero.
        {"address cut after two bytes", Cat({Header(9), {10, 1}}), "10.1.0.0", ""},
        {"header only", Header(9), "0.0.0.0", ""},
    };
    for (const ShortTrapCase &c : cases) {
        SCOPED_TRACE(c.name);
        Handle(c.datagram);
        std::vector<Taken> got = Take();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(c.ip, got[0].ip);
        EXPECT_EQ(c.text, got[0].text);
        EXPECT_EQ("", got[0].location);
        EXPECT_TRUE(std::regex_match(got[0].time, kTimeForm)) << got[0].time;
    }
}

TEST_F(Traps, ExtendedTrapTakesItsItems)
{
    // Items: 4 address 10.0.0.7; 3 location "Rack 4" with a Latin-1 byte;
    // 31 event text; 2 system name (not used by the trap).
    Bytes withAll = Cat({Header(16),
                         {0x00, 0x04, 0x00, 0x08, 10, 0, 0, 7},
                         {0x00, 0x03, 0x00, 0x0B}, Str("Rack 4"), {0xE9},
                         {0x00, 0x1F, 0x00, 0x0F}, Str("fan failure"),
                         {0x00, 0x02, 0x00, 0x07}, Str("sw1")});
    Handle(withAll);
    // Without an address item the ip text is 0.0.0.0.
    Handle(Cat({Header(16), {0x00, 0x1F, 0x00, 0x08}, Str("cold")}));
    // An event text longer than its field is cut to 255 characters.
    Handle(Cat({Header(16), {0x00, 0x1F, 0x01, 0x30}, Bytes(300, 'y')}));   // length 304

    std::vector<Taken> got = Take();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ("10.0.0.7", got[0].ip);
    EXPECT_EQ(std::string("Rack 4\xE9"), got[0].location);   // passed through unconverted
    EXPECT_EQ("fan failure", got[0].text);
    EXPECT_EQ("0.0.0.0", got[1].ip);
    EXPECT_EQ("", got[1].location);
    EXPECT_EQ("cold", got[1].text);
    EXPECT_EQ(std::string(255, 'y'), got[2].text);
    for (const Taken &t : got)
        EXPECT_TRUE(std::regex_match(t.time, kTimeForm)) << t.time;
}

TEST_F(Traps, ArrivalOrderCountAndHandOver)
{
    uint32_t before = GetTrapCount();
    Handle(Cat({Header(9), {10, 0, 0, 1}, Str("first"), {0}}));
    Handle(Cat({Header(16), {0x00, 0x1F, 0x00, 0x0A}, Str("second")}));
    Handle(Cat({Header(9), {10, 0, 0, 3}, Str("third"), {0}}));
    EXPECT_EQ(before + 3, GetTrapCount());

    std::vector<Taken> got = Take();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ("first", got[0].text);
    EXPECT_EQ("second", got[1].text);
    EXPECT_EQ("third", got[2].text);
    // Each trap is handed over once.
    EXPECT_TRUE(Take().empty());
    // The count only grows.
    EXPECT_EQ(before + 3, GetTrapCount());

    // TakeTraps appends to what the caller already holds.
    Handle(Cat({Header(9), {10, 0, 0, 4}, Str("fourth"), {0}}));
    std::vector<TrapRecord> held(1);
    memset(&held[0], 0, sizeof held[0]);
    strcpy(held[0].eventText, "kept");
    TakeTraps(held);
    ASSERT_EQ(2u, held.size());
    EXPECT_STREQ("kept", held[0].eventText);
    EXPECT_STREQ("fourth", held[1].eventText);
}

// A front end that never fetches: the list stays bounded and keeps the
// newest traps in order; 10,000 unfetched traps (ten seconds at 1,000 a
// second) are all still there.
TEST_F(Traps, UnfetchedListKeepsTheNewest)
{
    auto trap = [](int i) { return Cat({Header(9), {10, 0, 0, 1}, Str(("t" + std::to_string(i)).c_str()), {0}}); };
    for (int i = 0; i < 10000; i++)
        Handle(trap(i));
    std::vector<Taken> got = Take();
    ASSERT_EQ(10000u, got.size());
    EXPECT_EQ("t0", got.front().text);
    for (int i = 0; i < 25000; i++)
        Handle(trap(i));
    got = Take();
    ASSERT_LE(got.size(), 10000u);
    ASSERT_GE(got.size(), 9000u);
    EXPECT_EQ("t24999", got.back().text);
    for (size_t i = 1; i < got.size(); i++)
        ASSERT_EQ("t" + std::to_string(25000 - got.size() + i), got[i].text);
}

TEST_F(Traps, OtherPacketTypesStoreNothing)
{
    uint32_t before = GetTrapCount();
    Handle(Cat({Header(6), {10, 0, 0, 1}, Str("not a trap"), {0}}));
    Handle(Bytes{0x00, 0x02, 0x00});   // too short to carry a type
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(before, GetTrapCount());
}

ReceivedPacket *Packet(const Bytes &d)
{
    return NewReceivedPacket(d.data(), (uint32_t)d.size(), nullptr, false);
}

TEST_F(Traps, CookieAndCallbackGateThePacket)
{
    uint32_t before = GetTrapCount();
    Bytes good = Cat({Header(9), {10, 0, 0, 1}, Str("ok"), {0}});
    Bytes wrong = Cat({Header(9, 0x02), {10, 0, 0, 1}, Str("forged"), {0}});

    std::unique_ptr<ReceivedPacket, void (*)(void *)> w(Packet(wrong), free);
    EXPECT_EQ(0, HandleTrapPacket(w.get()));
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(before, GetTrapCount());

    // No callback registered: dropped.
    SetTrapCallback(nullptr, 0);
    std::unique_ptr<ReceivedPacket, void (*)(void *)> g(Packet(good), free);
    EXPECT_EQ(0, HandleTrapPacket(g.get()));
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(before, GetTrapCount());

    SetTrapCallback(TrapHandler, 0);
    EXPECT_EQ(1, HandleTrapPacket(g.get()));
    std::vector<Taken> got = Take();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("ok", got[0].text);
    EXPECT_EQ(before + 1, GetTrapCount());
}

TEST(FormatNow, LocalTimeInItsField)
{
    char buf[20];
    memset(buf, 'Z', sizeof buf);
    FormatNow(buf, sizeof buf);
    ASSERT_EQ(19u, strnlen(buf, sizeof buf));
    EXPECT_TRUE(std::regex_match(std::string(buf), kTimeForm)) << buf;

    // A shorter buffer gets a cut text, terminated inside it.
    char small[8];
    memset(small, 'Z', sizeof small);
    FormatNow(small, 5);
    EXPECT_EQ(std::string(buf, 4), std::string(small));
    EXPECT_EQ('Z', small[5]);
}

}  // namespace
