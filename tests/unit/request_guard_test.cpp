// The listener's pure checks: Host and Origin against the names the machine
// owns, HTTP Basic credentials against a crypt(3) hash, and where a request
// ends in bytes written out by hand.
#include "host/access/basic_auth.h"
#include "host/http/http_request.h"
#include "host/access/request_guard.h"
#include <gtest/gtest.h>

// Loopback names and addresses pass with any port and in any letter case, and configured entries
// match too. A name that only begins or ends like an allowed one is refused. An Origin, when sent,
// must name an allowed host as well, and it is checked even when Host is absent.
TEST(RequestGuard, HostAndOriginMustNameThisMachine)
{
    const std::vector<std::string> allowed = {"vanta.example.org", "10.0.0.5:8443", "[fe80::1]"};
    // Expected is 1 for allowed and 0 for refused. An Origin must be a scheme, an allowed host and
    // an optional port and nothing more: a trailing slash, "null" and the file scheme are all
    // refused.
    const struct { const char *host, *origin; int expected; } cases[] = {
        {nullptr, nullptr, 1},                        // neither sent: not a browser
        {"localhost", nullptr, 1},
        {"LOCALHOST:64567", nullptr, 1},
        {"127.0.0.1:64567", nullptr, 1},
        {"[::1]:64567", nullptr, 1},
        {"[::1]", nullptr, 1},
        {"vanta.example.org:64567", nullptr, 1},      // configured name, any port
        {"10.0.0.5", nullptr, 1},
        {"[fe80::1]:64567", nullptr, 1},
        {"rebind.attacker.example", nullptr, 0},      // a rebound DNS name
        {"rebind.attacker.example:64567", "http://rebind.attacker.example:64567", 0},
        {"127.0.0.1.attacker.example", nullptr, 0},
        {"localhost.attacker.example", nullptr, 0},
        {"vanta.example.org.evil", nullptr, 0},
        {"127.0.0.2", nullptr, 0},
        {"::1", nullptr, 0},                          // a bare IPv6 literal is no Host
        {"localhost:64567x", nullptr, 0},
        {"[::1]x", nullptr, 0},
        {"", nullptr, 0},
        {"localhost:64567", "http://localhost:64567", 1},
        {"localhost:64567", "https://vanta.example.org", 1},
        {"localhost:64567", "http://127.0.0.1:8080", 1},
        {"localhost:64567", "http://evil.example", 0},
        {"localhost:64567", "null", 0},
        {"localhost:64567", "file://localhost", 0},
        {"localhost:64567", "http://localhost:64567/", 0},
        {nullptr, "http://evil.example", 0},          // Origin checked without Host too
    };
    // A null pointer means the header was not sent; the message prints "(none)" because streaming
    // a null char pointer is undefined.
    for (const auto &c : cases)
        EXPECT_EQ(RequestAllowed(c.host, c.origin, allowed), c.expected)
            << (c.host ? c.host : "(none)") << " / " << (c.origin ? c.origin : "(none)");
}

// openssl passwd -6 -salt abcdefgh 's3cret pass'
static const char HASH[] =
    "$6$abcdefgh$JkUs2M4cQMIF3fzb8rSPdrGis9kyxOr8G//eP6mEBQv4DyD/cfcCAqUX6.8VAMaqE9BpPh.U5Cfz9mU/DZcFL1";

// The scheme word is matched without regard to case and may be followed by several spaces. The
// decoded pair must split at a colon, name the given user and give a password whose crypt(3)
// result equals the stored hash.
TEST(BasicAuth, ChecksUserAndPasswordAgainstTheHash)
{
    const struct { const char *header; bool expected; } cases[] = {
        {"Basic YWRtaW46czNjcmV0IHBhc3M=", true},     // admin:s3cret pass
        {"basic   YWRtaW46czNjcmV0IHBhc3M=", true},
        {"Basic YWRtaW46czNjcmV0IHBhc3Q=", false},    // admin:s3cret past
        {"Basic cm9vdDpzM2NyZXQgcGFzcw==", false},    // root:s3cret pass
        {"Basic YWRtaW4=", false},                    // admin, no colon
        {"Basic YWRtaW46", false},                    // admin: (empty password)
        {"Basic !!!!", false},
        {"Bearer YWRtaW46czNjcmV0IHBhc3M=", false},
        {"", false},
        {nullptr, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CredentialMatches(c.header, "admin", HASH), c.expected) << (c.header ? c.header : "(none)");
}

// Both the SHA-512 ($6$) and the MD5 ($1$) crypt forms are accepted; plain text, a bare prefix
// with no salt or digest, and an empty string are refused.
TEST(BasicAuth, RecognisesUsableHashes)
{
    EXPECT_TRUE(AuthHashUsable(HASH));
    EXPECT_TRUE(AuthHashUsable("$1$xy$SMG/cEFx2It/CyjrHZzZm1"));
    EXPECT_FALSE(AuthHashUsable("s3cret pass"));   // a clear password is no hash
    EXPECT_FALSE(AuthHashUsable("$6$"));
    EXPECT_FALSE(AuthHashUsable(""));
}

// The first value caps the whole request, head included: "Content-Length: 4039" after the 58-byte
// head makes 4097 bytes, one over 4096, so it is refused with 413 before any body arrives. The
// second value caps header lines, and the nine in "too many header lines" exceed it.
static const RequestLimits LIMITS = {4096, 8};

struct ScanCase {
    const char *name;
    std::string bytes;
    // Set when no more bytes can come. A body with neither a length nor chunks runs to the end of
    // input, so the same bytes give SCAN_MORE before the end and SCAN_DONE after it.
    bool atEof;
    ScanResult result;
    size_t after;    // SCAN_DONE: bytes left behind the request's end
    int status;      // SCAN_REFUSE: the answer
};

TEST(HttpRequest, FindsTheEndOrRefuses)
{
    // The head stops short of the blank line, so each case adds its own framing headers and the
    // empty line that ends the head.
    const std::string head = "POST / HTTP/1.1\r\nHost: localhost\r\n";
    // Broken framing or an overflowing number answers 400, a body over the cap 413 and an
    // oversized head 431. In "chunks adding up over the cap", 2124 bytes are in hand when the
    // second 0x800 size is read, and 2048 more would pass 4096, so that size alone is refused.
    const ScanCase cases[] = {
        {"length", head + "Content-Length: 5\r\n\r\nhello", false, SCAN_DONE, 0, 0},
        {"length, a second request behind", head + "Content-Length: 5\r\n\r\nhelloPOST", false, SCAN_DONE, 4, 0},
        {"length, body short", head + "Content-Length: 6\r\n\r\nhello", false, SCAN_MORE, 0, 0},
        {"length, bare LF lines", "POST / HTTP/1.1\nContent-Length: 2\n\nab", false, SCAN_DONE, 0, 0},
        {"GET has no body", "GET /x HTTP/1.0\r\n\r\n", false, SCAN_DONE, 0, 0},
        {"POST to the end", head + "\r\nabc", false, SCAN_MORE, 0, 0},
        {"POST to the end, ended", head + "\r\nabc", true, SCAN_DONE, 0, 0},
        {"chunks", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, SCAN_DONE, 0, 0},
        {"chunks with extension and trailer",
         head + "Transfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n0\r\nT: v\r\n\r\n", false, SCAN_DONE, 0, 0},
        {"chunks, last one missing", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false, SCAN_MORE, 0, 0},
        {"head incomplete", head, false, SCAN_MORE, 0, 0},
        {"no request line", "<SOAP-ENV:Envelope>", false, SCAN_REFUSE, 0, 400},
        {"binary", std::string("\x16\x03\x01\x02", 4), false, SCAN_REFUSE, 0, 400},
        {"method only", "POST\r\n\r\n", false, SCAN_REFUSE, 0, 400},
        {"no version", "POST /\r\n\r\n", false, SCAN_REFUSE, 0, 400},
        {"HTTP/2 line", "POST / HTTP/2.0\r\n\r\n", false, SCAN_REFUSE, 0, 400},
        {"header without colon", head + "No colon\r\n\r\n", false, SCAN_REFUSE, 0, 400},
        {"folded header", head + " folded\r\n\r\n", false, SCAN_REFUSE, 0, 400},
        {"negative length", head + "Content-Length: -1\r\n\r\n", false, SCAN_REFUSE, 0, 400},
        {"length with letters", head + "Content-Length: 12abc\r\n\r\n", false, SCAN_REFUSE, 0, 400},
        {"two Host lines", head + "Host: rebind.attacker.example\r\n\r\n", false, SCAN_REFUSE, 0, 400},
        {"two Origin lines", head + "Origin: http://localhost\r\norigin: http://evil.example\r\n\r\n", false,
         SCAN_REFUSE, 0, 400},
        {"two lengths", head + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", false, SCAN_REFUSE, 0, 400},
        {"length and chunks", head + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", false,
         SCAN_REFUSE, 0, 400},
        {"other transfer coding", head + "Transfer-Encoding: gzip\r\n\r\n", false, SCAN_REFUSE, 0, 400},
        {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzzzz\r\n", false, SCAN_REFUSE, 0, 400},
        {"length over the cap, refused before the body", head + "Content-Length: 4039\r\n\r\n", false,
         SCAN_REFUSE, 0, 413},
        {"length of 20 digits", head + "Content-Length: 99999999999999999999\r\n\r\n", false, SCAN_REFUSE, 0, 400},
        {"chunk over the cap", head + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n", false,
         SCAN_REFUSE, 0, 413},
        {"chunks adding up over the cap",
         head + "Transfer-Encoding: chunked\r\n\r\n" + "800\r\n" + std::string(2048, 'a') + "\r\n800\r\n", false,
         SCAN_REFUSE, 0, 413},
        {"unframed body over the cap", head + "\r\n" + std::string(4100, 'a'), false, SCAN_REFUSE, 0, 413},
        {"too many header lines", "GET / HTTP/1.1\r\nA: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\nE: 1\r\nF: 1\r\nG: 1\r\nH: 1\r\nI: 1\r\n\r\n",
         false, SCAN_REFUSE, 0, 431},
        {"endless header line", head + "X: " + std::string(70000, 'h'), false, SCAN_REFUSE, 0, 431},
    };
    // The scan keeps state between calls, so each case gets a fresh one.
    for (const auto &c : cases) {
        RequestScan scan;
        size_t end = 0;
        int status = 0;
        EXPECT_EQ(ScanRequest(&scan, c.bytes, c.atEof, LIMITS, &end, &status), c.result) << c.name;
        if (c.result == SCAN_DONE) {
            // With "helloPOST" and after 4, end is the offset just past "hello": bytes behind the
            // declared length are left for the next request.
            EXPECT_EQ(end, c.bytes.size() - c.after) << c.name;
        }
        if (c.result == SCAN_REFUSE) {
            EXPECT_EQ(status, c.status) << c.name;
        }
    }
}

// The whole buffer received so far is passed again, one byte longer each time, with the same
// RequestScan. Every prefix must give SCAN_MORE, and only the last byte completes the request.
TEST(HttpRequest, ResumesAcrossPiecesAsTheyArrive)
{
    const std::string whole = "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n";
    RequestScan scan;
    std::string bytes;
    size_t end = 0;
    int status = 0;
    for (size_t i = 0; i < whole.size() - 1; i++) {
        bytes += whole[i];
        ASSERT_EQ(ScanRequest(&scan, bytes, false, LIMITS, &end, &status), SCAN_MORE) << i;
    }
    bytes += whole.back();
    ASSERT_EQ(ScanRequest(&scan, bytes, false, LIMITS, &end, &status), SCAN_DONE);
    EXPECT_EQ(end, whole.size());
    // Header lookup ignores the case of the name, and a header that was never sent gives a null
    // pointer.
    EXPECT_STREQ(RequestHeader(scan, "transfer-encoding"), "chunked");
    EXPECT_EQ(RequestHeader(scan, "Origin"), nullptr);
}

// Every line of the named header is removed whatever its case, here both Expect lines, 33 bytes in
// all. end and scan.headEnd move back by the same amount, so the body stays framed.
TEST(HttpRequest, DropsAHeaderAndKeepsTheFraming)
{
    std::string bytes = "POST / HTTP/1.1\r\nExpect: 100-continue\r\nHost: h\r\nexpect: x\r\nContent-Length: 2\r\n\r\nab";
    RequestScan scan;
    size_t end = 0;
    int status = 0;
    ASSERT_EQ(ScanRequest(&scan, bytes, false, LIMITS, &end, &status), SCAN_DONE);
    DropRequestHeader(&bytes, &scan, "Expect", &end);
    EXPECT_EQ(bytes, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab");
    EXPECT_EQ(end, bytes.size());
    // headEnd is the offset where the body starts, just after the blank line, so here it sits two
    // bytes before the end.
    EXPECT_EQ(scan.headEnd, bytes.size() - 2);
}
