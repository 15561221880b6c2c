// The pure pieces of the limits against abuse: the password failure budget,
// the loopback decision, client text in log lines, the owner of a loopback
// socket in the kernel's table, and name servers of resolv.conf.
#include "host/access/auth_budget.h"
#include "platform/log_text.h"
#include "platform/loopback.h"
#include "platform/route_hops.h"
#include "platform/socket_owner.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>

TEST(FailureBudget, TenFailuresAMinuteThenNothingUntilTheMinuteIsOver)
{
    // Up to 10 failures per address in a 60000 ms window, with room for 4 addresses in the table.
    FailureBudget b = {10, 60000, 4, {}};
    for (int i = 0; i < 10; i++) {
        // Each BudgetTake reserves a place, and BudgetSettle with true records that place as a
        // failure.
        ASSERT_TRUE(BudgetTake(&b, "a", 1000 + i)) << i;
        BudgetSettle(&b, "a", 1000 + i, true);
    }
    // The window began at the first failure at 1000 ms, so it lasts until 61000. That is why 60999
    // is still refused and 61000 opens a new minute.
    EXPECT_FALSE(BudgetTake(&b, "a", 2000));
    EXPECT_FALSE(BudgetTake(&b, "a", 60999));
    EXPECT_TRUE(BudgetTake(&b, "b", 2000)) << "another address has its own budget";
    EXPECT_TRUE(BudgetTake(&b, "a", 61000)) << "a new minute";
}

// What BudgetSpent says, beside what BudgetTake does, at each point of a window.
TEST(FailureBudget, SpentWhereTakeWouldRefuseAndCountsNothing)
{
    // A limit of 2, so one settled failure plus one check still in flight already spend it.
    FailureBudget b = {2, 60000, 4, {}};
    EXPECT_FALSE(BudgetSpent(&b, "a", 0)) << "an address never seen";
    ASSERT_TRUE(BudgetTake(&b, "a", 0));
    BudgetSettle(&b, "a", 0, true);
    EXPECT_FALSE(BudgetSpent(&b, "a", 1)) << "one failure of two";
    ASSERT_TRUE(BudgetTake(&b, "a", 1));
    EXPECT_TRUE(BudgetSpent(&b, "a", 2)) << "a check in flight counts";
    BudgetSettle(&b, "a", 2, true);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(BudgetSpent(&b, "a", 3)) << "asking counts nothing, and stays spent";
    EXPECT_FALSE(BudgetTake(&b, "a", 59999));
    EXPECT_FALSE(BudgetSpent(&b, "b", 3)) << "another address";
    // The window opened at 0 and is over at 60000, so the address is no longer spent.
    EXPECT_FALSE(BudgetSpent(&b, "a", 60000)) << "a new minute";
    EXPECT_TRUE(BudgetTake(&b, "a", 60000));
}

TEST(FailureBudget, ChecksInFlightCountSoThatManyAtOnceCannotPassTogether)
{
    // All three places are taken at the same millisecond before any check settles. A fourth
    // concurrent check is refused even though no failure has been recorded yet.
    FailureBudget b = {3, 60000, 4, {}};
    EXPECT_TRUE(BudgetTake(&b, "a", 0));
    EXPECT_TRUE(BudgetTake(&b, "a", 0));
    EXPECT_TRUE(BudgetTake(&b, "a", 0));
    EXPECT_FALSE(BudgetTake(&b, "a", 0));
    // A success frees its place and leaves no record behind once all settle.
    BudgetSettle(&b, "a", 1, false);
    BudgetSettle(&b, "a", 1, false);
    BudgetSettle(&b, "a", 1, false);
    EXPECT_TRUE(b.counts.empty());
}

TEST(FailureBudget, TheTableStaysBounded)
{
    // The limit is 1 and the table holds 2 addresses. "a" and "b" each spend their budget at time
    // 0 and fill the table.
    FailureBudget b = {1, 60000, 2, {}};
    for (const char *a : {"a", "b"}) {
        ASSERT_TRUE(BudgetTake(&b, a, 0));
        BudgetSettle(&b, a, 0, true);
    }
    EXPECT_TRUE(BudgetTake(&b, "c", 10));   // not recorded: the table is full
    EXPECT_EQ(2u, b.counts.size());
    // At 60000 the windows of "a" and "b", opened at 0, have ended. They are dropped, and "d"
    // takes one slot, leaving a single record.
    EXPECT_TRUE(BudgetTake(&b, "d", 60000));   // the old windows are over and make room
    EXPECT_EQ(1u, b.counts.size());
}

TEST(FailureBudget, AnIpv6HostIsOneKeyForItsWholeSlash64)
{
    // The key of an IPv6 address is its first 64 bits, written as a /64 prefix. IPv4 addresses,
    // including the IPv4-mapped IPv6 form, are kept whole.
    EXPECT_EQ("2001:db8:1:2::/64", BudgetKey("2001:db8:1:2:aaaa:bbbb:cccc:dddd"));
    EXPECT_EQ(BudgetKey("2001:db8:1:2::1"), BudgetKey("2001:db8:1:2::2"));
    EXPECT_EQ("10.0.0.1", BudgetKey("10.0.0.1"));
    EXPECT_EQ("::ffff:10.0.0.1", BudgetKey("::ffff:10.0.0.1"));
}

TEST(Loopback, DecidedOnTheNumbers)
{
    const struct { const char *text; bool loopback; } cases[] = {
        {"127.0.0.1", true}, {"127.255.0.9", true}, {"::1", true}, {"::ffff:127.0.0.1", true},
        {"128.0.0.1", false}, {"0.0.0.0", false}, {"::", false}, {"10.0.0.1", false},
        {"127.0.0.1.example.net", false}, {"localhost", false}, {"", false}, {"127.1", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.loopback, AddressIsLoopback(c.text)) << c.text;
    EXPECT_TRUE(ResolvesToLoopback("localhost"));
    EXPECT_TRUE(ResolvesToLoopback("127.0.0.1"));
    EXPECT_FALSE(ResolvesToLoopback("127.0.0.1.example.invalid"));
    EXPECT_FALSE(ResolvesToLoopback("localhost.example.invalid"));
    EXPECT_FALSE(ResolvesToLoopback("0.0.0.0"));
}

TEST(LogSafeText, CutAndEscaped)
{
    // Printable ASCII passes unchanged. A backslash is doubled, and control bytes and bytes from
    // 0x80 up become \x with two lowercase hex digits.
    EXPECT_EQ("site.cfg", LogSafeText("site.cfg"));
    EXPECT_EQ("a\\x0aForged line\\x0d\\x1b[31m", LogSafeText("a\nForged line\r\x1b[31m"));
    EXPECT_EQ("back\\\\slash \\xc3\\xa9", LogSafeText("back\\slash \xc3\xa9"));
    EXPECT_EQ(std::string("nul\\x00byte"), LogSafeText(std::string_view("nul\0byte", 8)));
    std::string big(100000, 'A');
    // By default the text is cut to its first 200 bytes, followed by the full original length.
    EXPECT_EQ(std::string(200, 'A') + "...(100000 bytes)", LogSafeText(big));
    // The second argument sets the cut, here after 3 bytes.
    EXPECT_EQ("abc...(6 bytes)", LogSafeText("abcdef", 3));
}

// Two lines of /proc/net/tcp as the kernel writes them: the listener, and a
// client's socket (uid 1000) connected to it from port 41234.
static const char PROC_TCP[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:FC08 00000000:0000 0A 00000000:00000000 00:00000000 00000000   998        0 100 1 0 100 0 0 10 0\n"
    "   1: 0100007F:A112 0100007F:FC08 01 00000000:00000000 00:00000000 00000000  1000        0 101 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:FC08 0100007F:A112 01 00000000:00000000 00:00000000 00000000   998        0 102 1 0 20 4 30 10 -1\n";

TEST(SocketOwner, ThePeersOwnSocketLine)
{
    // Addresses and ports are passed in network order. 41234 is 0xA112 and 64520 is 0xFC08, as
    // they appear in the hex of the table.
    uint32_t lo = htonl(0x7F000001);
    uid_t uid = 0;
    // The arguments are the local address and port, then the remote ones. Client to listener
    // matches the client's line, owned by uid 1000.
    ASSERT_TRUE(FindTcpSocketOwner(PROC_TCP, lo, htons(41234), lo, htons(64520), &uid));
    EXPECT_EQ(1000u, uid);
    // The reverse direction matches the server's accepted socket, owned by 998, not the listener,
    // whose remote address is zero.
    ASSERT_TRUE(FindTcpSocketOwner(PROC_TCP, lo, htons(64520), lo, htons(41234), &uid));
    EXPECT_EQ(998u, uid);
    // No line has local port 41235, and text that does not parse matches nothing; both return
    // false.
    EXPECT_FALSE(FindTcpSocketOwner(PROC_TCP, lo, htons(41235), lo, htons(64520), &uid));
    EXPECT_FALSE(FindTcpSocketOwner("garbage\nmore garbage\n", lo, htons(1), lo, htons(2), &uid));
}

TEST(Resolvers, NameserverLinesOnly)
{
    std::vector<uint32_t> out;
    // Only "nameserver" lines with an IPv4 address count. The commented line, the IPv6 "::1" and
    // other keywords are skipped, and extra spaces around the address are accepted.
    ResolverAddresses("# nameserver 9.9.9.9\nsearch lab\nnameserver 10.77.1.53\nnameserver ::1\n"
                      "nameserver  192.0.2.1 \noptions edns0\n",
                      &out);
    ASSERT_EQ(2u, out.size());
    // Addresses come out in file order and in network order, as inet_addr gives them.
    EXPECT_EQ(inet_addr("10.77.1.53"), out[0]);
    EXPECT_EQ(inet_addr("192.0.2.1"), out[1]);
}
