// The settings file cfg/define.ecf: bytes built here from the format (each
// character scrambled with multiplier 41 and offset 90, CR LF line ends, the
// folded checksum), read and written through the engine's functions.
#include "engine/config.h"
#include <gtest/gtest.h>
#include "test_log.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// ---- The format, written out independently of the engine ----

static unsigned char Scr(unsigned char x)
{
    return (x >= 32 && x <= 127) ? (unsigned char)(((x - 32) * 41 + 90) % 96 + 32) : x;
}

static unsigned char Unscr(unsigned char y)
{
    return (y >= 32 && y <= 127) ? (unsigned char)((((y - 32 - 90) % 96 + 96) * 89) % 96 + 32) : y;
}

static unsigned Fold(const std::string &bytes)
{
    unsigned acc = 0;
    for (unsigned char b : bytes)
        acc = (acc + b) & 0xFFFF;
    unsigned s = (acc & 0xFF) + (acc >> 8);
    return (s & 0xFF) + (s >> 8);
}

// Scrambled lines joined by CR LF, then 255 - F and 255; a first checksum
// byte 10 is stored as CR LF, as a text-mode write stores it.
static std::string HandFile(const std::vector<std::string> &lines, unsigned char *check0 = nullptr)
{
    std::string text;
    for (size_t i = 0; i < lines.size(); i++) {
        if (i)
            text += "\r\n";
        for (unsigned char c : lines[i])
            text += (char)Scr(c);
    }
    unsigned char c0 = (unsigned char)(255 - Fold(text));
    if (check0)
        *check0 = c0;
    if (c0 == 10)
        text += '\r';
    text += (char)c0;
    text += (char)255;
    return text;
}

static uint32_t Ip(const char *dotted)
{
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1);
    return a.s_addr;
}

struct Five {
    uint32_t cookie;
    uint16_t port;
    uint32_t group;
    uint32_t pollMs;
    uint32_t igmpMs;
    bool operator==(const Five &o) const
    {
        return cookie == o.cookie && port == o.port && group == o.group && pollMs == o.pollMs && igmpMs == o.igmpMs;
    }
};

static std::ostream &operator<<(std::ostream &os, const Five &f)
{
    return os << std::hex << "{cookie " << f.cookie << ", port " << f.port << ", group " << f.group << std::dec
              << ", poll " << f.pollMs << ", igmp " << f.igmpMs << "}";
}

static Five FromSettings(const EngineSettings &s)
{
    return {s.magicCookie, s.basePort, s.groupAddr, s.pollingIntervalMs, s.igmpIntervalMs};
}

static Five FromGlobals()
{
    return {EngineMagicCookie(), EngineBasePort(), EngineGroupAddr(), EnginePollingIntervalMs(), EngineIgmpIntervalMs()};
}

// The Windows program's reading as its rules give it: text-mode read (CR LF
// as LF, 0x1A ends the file), the text held as a C string (NUL ends it), each
// LF stored back as CR LF, the checksum over the whole string, then each
// value found in the unscrambled string, checksum bytes included. Used to
// check that files written here load there.
static bool WindowsReads(const std::string &disk, Five *out)
{
    std::string mem;
    for (size_t i = 0; i < disk.size(); i++) {
        char c = disk[i];
        if (c == 0x1A)
            break;
        if (c == '\r' && i + 1 < disk.size() && disk[i + 1] == '\n')
            continue;
        if (c == '\0')
            break;
        if (c == '\n')
            mem += '\r';
        mem += c;
    }
    if (Fold(mem) != 255)
        return false;
    std::string plain;
    for (unsigned char c : mem)
        plain += (char)Unscr(c);
    auto value = [&](const char *key, size_t max, bool *found) {
        size_t at = plain.find(key);
        *found = at != std::string::npos;
        std::string v;
        if (*found)
            for (size_t p = at + strlen(key); p < plain.size() && v.size() < max && plain[p] != '\r'; p++)
                v += plain[p];
        return v;
    };
    auto hex = [](const std::string &v, int bytes) -> uint32_t {
        if (v.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return 0;
        uint32_t r = 0;
        for (int i = 0; i < bytes; i++)
            r = r << 8 | ((size_t)(2 * i + 1) < v.size() ? (uint32_t)std::stoul(v.substr(2 * i, 2), nullptr, 16) : 0);
        return r;
    };
    bool f;
    std::string v = value("magic_cookie=", 8, &f);
    out->cookie = f ? hex(v, 4) : 0;
    v = value("udp_discovery_port=", 4, &f);
    out->port = f ? (uint16_t)hex(v, 2) : 0xFC01;
    v = value("multicast_group=", 15, &f);
    in_addr a;
    out->group = f ? (inet_aton(v.c_str(), &a) ? a.s_addr : 0xFFFFFFFFu) : Ip("239.255.255.100");
    v = value("monitor_polling_interval=", 4, &f);
    out->pollMs = f ? (uint32_t)atoi(v.c_str()) * 1000 : 15000;
    v = value("igmp_report_interval=", 4, &f);
    out->igmpMs = f ? (uint32_t)atoi(v.c_str()) * 1000 : 120000;
    return true;
}

// A UDP port free at this moment, so that parallel runs do not collide.
static uint16_t FreePort()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    bind(fd, (sockaddr *)&sa, sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, (sockaddr *)&sa, &len);
    close(fd);
    return ntohs(sa.sin_port);
}

static std::vector<std::string> Lines(uint16_t port, const char *cookie = "00000000", const char *group = "239.255.255.100",
                                      const char *poll = "15", const char *igmp = "120")
{
    char p[8];
    snprintf(p, sizeof(p), "%04x", port);
    return {std::string("magic_cookie=") + cookie, std::string("udp_discovery_port=") + p,
            std::string("multicast_group=") + group, std::string("monitor_polling_interval=") + poll,
            std::string("igmp_report_interval=") + igmp};
}

static std::string Unscrambled(const std::string &disk)
{
    std::string s;
    for (unsigned char c : disk)
        s += (char)Unscr(c);
    return s;
}

// Each test runs in its own directory with a cfg folder; the engine reads
// ./cfg/define.ecf below the current directory.
class ConfigFile : public ::testing::Test {
protected:
    fs::path oldCwd, dir;
    void SetUp() override
    {
        oldCwd = fs::current_path();
        char tmpl[] = "/tmp/vanta_config_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::create_directory(dir / "cfg");
        fs::current_path(dir);
        SetGlobals({0x11111111, 0x2222, 0x33333333, 4444, 5555});
    }
    void TearDown() override
    {
        fs::current_path(oldCwd);
        fs::remove_all(dir);
    }
    static void SetGlobals(const Five &f)
    {
        SetEngineSettings({f.cookie, f.port, f.group, f.pollMs, f.igmpMs});
    }
    static void Put(const std::string &bytes)
    {
        std::ofstream("cfg/define.ecf", std::ios::binary | std::ios::trunc) << bytes;
    }
    static std::string Get()
    {
        std::ifstream in("cfg/define.ecf", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // ReadEngineConfig with its console output.
    static EngineConfigResult Read(std::string *console = nullptr)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();   // errors are logged there
        EngineConfigResult r = ReadEngineConfig();
        std::string out = testing::internal::GetCapturedStdout();
        out += testing::internal::GetCapturedStderr();
        if (console)
            *console = LogTexts(out);
        return r;
    }
};

// ---- Reading ----

// The default settings file, its bytes written out in full: every character
// scrambled with 41/90, CR LF, folded checksum 0x53 and 0xFF.
static const unsigned char kDefaultFile[] = {
    0x6f, 0x63, 0x39, 0x2b, 0x55, 0x71, 0x55, 0x61, 0x61, 0x7d, 0x2b, 0x47, 0x3f, 0x6a, 0x6a, 0x6a, 0x6a, 0x6a, 0x6a,
    0x6a, 0x6a, 0x0d, 0x0a, 0x37, 0x7e, 0x2a, 0x71, 0x7e, 0x2b, 0x45, 0x55, 0x61, 0x60, 0x47, 0x7c, 0x7b, 0x71, 0x2a,
    0x61, 0x7c, 0x6e, 0x3f, 0x70, 0x55, 0x6a, 0x33, 0x0d, 0x0a, 0x6f, 0x37, 0x46, 0x6e, 0x2b, 0x55, 0x63, 0x45, 0x6e,
    0x71, 0x39, 0x7c, 0x61, 0x37, 0x2a, 0x3f, 0x5c, 0x25, 0x5b, 0x78, 0x5c, 0x77, 0x77, 0x78, 0x5c, 0x77, 0x77, 0x78,
    0x33, 0x6a, 0x6a, 0x0d, 0x0a, 0x6f, 0x61, 0x38, 0x2b, 0x6e, 0x61, 0x7c, 0x71, 0x2a, 0x61, 0x46, 0x46, 0x2b, 0x38,
    0x39, 0x71, 0x2b, 0x38, 0x6e, 0x47, 0x7c, 0x60, 0x63, 0x46, 0x3f, 0x33, 0x77, 0x0d, 0x0a, 0x2b, 0x39, 0x6f, 0x2a,
    0x71, 0x7c, 0x47, 0x2a, 0x61, 0x7c, 0x6e, 0x71, 0x2b, 0x38, 0x6e, 0x47, 0x7c, 0x60, 0x63, 0x46, 0x3f, 0x33, 0x5c,
    0x6a, 0x53, 0xff};

TEST_F(ConfigFile, DefaultFileBytesReadAndAreWhatWeBuild)
{
    std::string disk((const char *)kDefaultFile, sizeof(kDefaultFile));
    EXPECT_EQ(disk, HandFile(Lines(0xFC01)));
    EngineSettings s;
    ASSERT_EQ(ParseEngineConfigBytes(disk, &s), 1);
    Five want{0, 0xFC01, Ip("239.255.255.100"), 15000, 120000};
    EXPECT_EQ(FromSettings(s), want);
    EXPECT_EQ(BuildEngineConfigBytes(s), disk);
}

TEST_F(ConfigFile, HandBuiltFileSetsEverySetting)
{
    uint16_t port = FreePort();
    Put(HandFile(Lines(port, "a1B2c3D4", "239.1.2.3", "30", "90")));
    std::string console;
    ASSERT_EQ(Read(&console), 1);
    EXPECT_EQ(console, "filepath = " + (fs::current_path() / "cfg/define.ecf").string() + "\n");
    EXPECT_EQ(FromGlobals(), (Five{0xa1b2c3d4, port, Ip("239.1.2.3"), 30000, 90000}));
    EXPECT_EQ(EngineCmdPort(), (uint16_t)(port + 1));
    EXPECT_EQ(EngineAgentPort(), (uint16_t)(port + 2));
    EXPECT_EQ(EngineMulticastPort(), (uint16_t)(port + 6));
    EXPECT_EQ(GetPollingInterval(), 30u);
    EXPECT_EQ(GetIgmpInterval(), 90u);
}

TEST_F(ConfigFile, DefaultPortGivesDerivedPorts)
{
    for (const char *text : {"fc01", "FC01"}) {
        SCOPED_TRACE(text);
        std::vector<std::string> lines = Lines(0);
        lines[1] = std::string("udp_discovery_port=") + text;
        Put(HandFile(lines));
        Read();  // the result depends on whether 64513 is free on this machine
        EXPECT_EQ(EngineBasePort(), 64513);
        EXPECT_EQ(EngineCmdPort(), 64514);
        EXPECT_EQ(EngineAgentPort(), 64515);
        EXPECT_EQ(EngineMulticastPort(), 64519);
    }
}

TEST_F(ConfigFile, DamagedFileChangesNoSetting)
{
    std::string good = HandFile(Lines(FreePort(), "12345678", "239.1.1.1", "30", "60"));
    const Five before = FromGlobals();
    // Every single edited byte, a missing checksum, a line end after the
    // checksum: the whole file is rejected, valid lines included.
    std::vector<std::string> bad;
    for (size_t i = 0; i < good.size(); i++) {
        std::string b = good;
        b[i] ^= 1;
        bad.push_back(b);
    }
    bad.push_back(good.substr(0, good.size() - 2));
    bad.push_back(good + "\r\n");
    bad.push_back("");
    bad.push_back(std::string(1, (char)255));
    for (size_t i = 0; i < bad.size(); i++) {
        SCOPED_TRACE(i);
        Put(bad[i]);
        EXPECT_EQ(Read(), 0);
        EXPECT_EQ(FromGlobals(), before);
        EngineSettings s;
        EXPECT_EQ(ParseEngineConfigBytes(bad[i], &s), 0);
    }
}

TEST_F(ConfigFile, MissingFileChangesNoSetting)
{
    const Five before = FromGlobals();
    std::string console;
    EXPECT_EQ(Read(&console), 0);
    EXPECT_EQ(FromGlobals(), before);
    EXPECT_EQ(console.rfind("filepath = ", 0), 0u);
}

TEST_F(ConfigFile, OverlongFileIsRejected)
{
    std::vector<std::string> lines = Lines(0xFC01);
    lines.insert(lines.begin(), "note=" + std::string(600, 'x'));
    EngineSettings s;
    EXPECT_EQ(ParseEngineConfigBytes(HandFile(lines), &s), 0);
    Put(HandFile(lines));
    const Five before = FromGlobals();
    EXPECT_EQ(Read(), 0);
    EXPECT_EQ(FromGlobals(), before);
}

struct ValueCase {
    int line;           // which of the five lines is replaced
    const char *text;   // by this
    Five want;
};

TEST_F(ConfigFile, ValueConversions)
{
    const uint32_t grp = Ip("239.255.255.100"), none = 0xFFFFFFFFu;
    const ValueCase cases[] = {
        {0, "magic_cookie=1a2b", {0x1a2b0000, 0xFC01, grp, 15000, 120000}},
        {0, "magic_cookie=1a2b3c", {0x1a2b3c00, 0xFC01, grp, 15000, 120000}},
        {0, "magic_cookie=123", {0x12000000, 0xFC01, grp, 15000, 120000}},
        {0, "magic_cookie=DEADbeef99", {0xdeadbeef, 0xFC01, grp, 15000, 120000}},
        {0, "magic_cookie=zz", {0, 0xFC01, grp, 15000, 120000}},
        {0, "magic_cookie=1a2g", {0, 0xFC01, grp, 15000, 120000}},
        {0, "magic_cookie=", {0, 0xFC01, grp, 15000, 120000}},
        {1, "udp_discovery_port=fc0", {0, 0xFC00, grp, 15000, 120000}},
        {1, "udp_discovery_port=xyz", {0, 0, grp, 15000, 120000}},
        {1, "udp_discovery_port=", {0, 0, grp, 15000, 120000}},
        {2, "multicast_group=10.1.2.3", {0, 0xFC01, Ip("10.1.2.3"), 15000, 120000}},
        {2, "multicast_group=300.1.2.3", {0, 0xFC01, none, 15000, 120000}},
        {2, "multicast_group=abc", {0, 0xFC01, none, 15000, 120000}},
        {2, "multicast_group=", {0, 0xFC01, none, 15000, 120000}},
        {2, "multicast_group=239.255.255.1009", {0, 0xFC01, grp, 15000, 120000}},  // 15 characters
        {3, "monitor_polling_interval=12345", {0, 0xFC01, grp, 1234000, 120000}},
        {3, "monitor_polling_interval=0", {0, 0xFC01, grp, 0, 120000}},
        {3, "monitor_polling_interval=7x", {0, 0xFC01, grp, 7000, 120000}},
        {3, "monitor_polling_interval=-5", {0, 0xFC01, grp, 0, 120000}},
        {3, "monitor_polling_interval=", {0, 0xFC01, grp, 0, 120000}},
        {4, "igmp_report_interval=0", {0, 0xFC01, grp, 15000, 0}},
        {4, "igmp_report_interval=99999", {0, 0xFC01, grp, 15000, 9999000}},
        // Keys are found anywhere in the text, in any order.
        {0, "xxigmp_report_interval=7 magic_cookie=0102", {0x01020000, 0xFC01, grp, 15000, 7000}},
    };
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> lines = Lines(0xFC01);
        lines[c.line] = c.text;
        if (strstr(c.text, "xxigmp"))
            lines.pop_back();
        EngineSettings s;
        ASSERT_EQ(ParseEngineConfigBytes(HandFile(lines), &s), 1);
        EXPECT_EQ(FromSettings(s), c.want);
    }
}

TEST_F(ConfigFile, AbsentKeysGiveDefaults)
{
    const Five defaults{0, 0xFC01, Ip("239.255.255.100"), 15000, 120000};
    EngineSettings s;
    for (const std::vector<std::string> &lines :
         {std::vector<std::string>{}, {"comment=nothing here"}, {"MAGIC_COOKIE=12345678", "Udp_discovery_port=1234"}}) {
        ASSERT_EQ(ParseEngineConfigBytes(HandFile(lines), &s), 1);
        EXPECT_EQ(FromSettings(s), defaults);
    }
    ASSERT_EQ(ParseEngineConfigBytes(HandFile({"igmp_report_interval=60"}), &s), 1);
    EXPECT_EQ(FromSettings(s), (Five{0, 0xFC01, Ip("239.255.255.100"), 15000, 60000}));
}

// A cookie value chosen so that the file's first checksum byte meets the test.
static std::string CookieFor(const std::vector<std::string> &base, bool (*want)(unsigned char))
{
    for (uint32_t c = 0; c < 0x10000; c++) {
        char cookie[16];
        snprintf(cookie, sizeof(cookie), "%08x", c * 0x9E3779B1u);  // every digit varies
        std::vector<std::string> lines = base;
        lines[0] = std::string("magic_cookie=") + cookie;
        unsigned char c0;
        HandFile(lines, &c0);
        if (want(c0))
            return cookie;
    }
    ADD_FAILURE() << "no cookie found";
    return "00000000";
}

TEST_F(ConfigFile, ChecksumBytesZeroTenTwentySixAreRead)
{
    static unsigned char target;
    for (unsigned char t : {0, 10, 26}) {
        SCOPED_TRACE((int)t);
        target = t;
        uint16_t port = FreePort();
        std::vector<std::string> lines = Lines(port, "", "239.2.2.2", "15", "120");
        std::string cookie = CookieFor(lines, [](unsigned char c) { return c == target; });
        lines[0] = "magic_cookie=" + cookie;
        std::string disk = HandFile(lines);
        Put(disk);
        ASSERT_EQ(Read(), 1);
        EXPECT_EQ(FromGlobals(), (Five{(uint32_t)strtoul(cookie.c_str(), nullptr, 16), port, Ip("239.2.2.2"), 15000, 120000}));
        // A file whose line ends were turned into plain LF loads too, as it
        // does through a text-mode read.
        std::string lf;
        for (size_t i = 0; i < disk.size(); i++)
            if (!(disk[i] == '\r' && i + 1 < disk.size() && disk[i + 1] == '\n'))
                lf += disk[i];
        EngineSettings s;
        ASSERT_EQ(ParseEngineConfigBytes(lf, &s), 1);
        EXPECT_EQ(FromSettings(s), FromGlobals());
    }
}

TEST_F(ConfigFile, ChecksumIsNeverADigitOfTheLastValue)
{
    // The first checksum byte unscrambles to a digit right after "120".
    std::vector<std::string> lines = Lines(0xFC01, "", "239.255.255.100", "15", "120");
    std::string cookie = CookieFor(lines, [](unsigned char c) { return Unscr(c) >= '0' && Unscr(c) <= '9'; });
    lines[0] = "magic_cookie=" + cookie;
    EngineSettings s;
    ASSERT_EQ(ParseEngineConfigBytes(HandFile(lines), &s), 1);
    EXPECT_EQ(s.igmpIntervalMs, 120000u);
}

TEST_F(ConfigFile, BusyBasePortIsSaidInTheResult)
{
    // Held without address reuse, as another program would hold it.
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    ASSERT_EQ(bind(holder, (sockaddr *)&sa, sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    getsockname(holder, (sockaddr *)&sa, &len);
    uint16_t port = ntohs(sa.sin_port);

    Put(HandFile(Lines(port, "01020304")));
    std::string console;
    EXPECT_EQ(Read(&console), CONFIG_PORT_BUSY);
    EXPECT_NE(console.find("check socket WSAGetLastError() = 98\n"), std::string::npos) << console;
    // The settings were taken all the same.
    EXPECT_EQ(EngineBasePort(), port);
    EXPECT_EQ(EngineMagicCookie(), 0x01020304u);

    close(holder);
    EXPECT_EQ(Read(), CONFIG_READ);
}

// ---- Writing ----

// A first checksum byte the rewrite test can compare byte for byte: not one
// of the bytes a text-mode read treats specially, not a digit once unscrambled.
static bool PlainChecksum(unsigned char c)
{
    return c != 0 && c != 10 && c != 26 && !(Unscr(c) >= '0' && Unscr(c) <= '9');
}

TEST_F(ConfigFile, IntervalsAreWrittenTogetherAndTheRestKept)
{
    uint16_t port = FreePort();
    std::vector<std::string> lines = Lines(port, "CAFE", "239.9.9.9", "15", "120");
    lines.insert(lines.begin() + 3, "");
    std::vector<std::string> want = lines;
    want[4] = "monitor_polling_interval=20";
    want[5] = "igmp_report_interval=300";
    // The port is whatever is free; the kept line is chosen so that the file
    // as rewritten ends in a plain checksum byte, whatever the port.
    for (int n = 0; n < 256; n++) {
        want[3] = "note=kept as it stands " + std::to_string(n);
        unsigned char c0;
        HandFile(want, &c0);
        if (PlainChecksum(c0))
            break;
    }
    lines[3] = want[3];
    std::string original = HandFile(lines);
    Put(original);
    ASSERT_EQ(Read(), 1);

    // The IGMP interval alone does not touch the file.
    SetIgmpInterval(300);
    EXPECT_EQ(Get(), original);
    EXPECT_EQ(GetIgmpInterval(), 300u);

    SetPollingInterval(20);
    unsigned char c0;
    std::string expected = HandFile(want, &c0);
    ASSERT_TRUE(PlainChecksum(c0));
    std::string written = Get();
    EXPECT_EQ(written, expected);
    // Byte for byte the same up to the end of the polling key.
    size_t keep = Unscrambled(original).find("monitor_polling_interval=") + strlen("monitor_polling_interval=");
    EXPECT_EQ(written.substr(0, keep), original.substr(0, keep));

    SetGlobals({0, 0, 0, 0, 0});
    ASSERT_EQ(Read(), 1);
    EXPECT_EQ(FromGlobals(), (Five{0xCAFE0000, port, Ip("239.9.9.9"), 20000, 300000}));
}

TEST_F(ConfigFile, WrittenFileHasTextModeShape)
{
    Put(HandFile(Lines(0xFC01)));
    for (uint32_t poll : {0u, 7u, 60u, 999u, 9999u}) {
        SetPollingInterval(poll);
        std::string w = Get();
        ASSERT_GE(w.size(), 4u);
        EXPECT_EQ((unsigned char)w.back(), 255);
        for (size_t i = 0; i < w.size(); i++) {
            if (w[i] == '\n') {
                EXPECT_EQ(w[i - 1], '\r') << "LF without CR at " << i;
            }
        }
        // No line end between the last value and the checksum.
        EXPECT_NE(w[w.size() - 3], '\n');
        std::string plain = Unscrambled(w.substr(0, w.size() - 2));
        EXPECT_EQ(plain.rfind("\r\nigmp_report_interval="), plain.find("\r\nigmp_report_interval="));
        EXPECT_NE(plain.find("monitor_polling_interval=" + std::to_string(poll)), std::string::npos);
    }
}

TEST_F(ConfigFile, WriteLeavesFilesItCannotRewrite)
{
    // No file: nothing is created.
    EXPECT_EQ(WriteEngineConfig(), 0);
    EXPECT_FALSE(fs::exists("cfg/define.ecf"));

    // No polling key: unchanged, and that counts as success.
    std::string noPoll = HandFile({"magic_cookie=01020304", "igmp_report_interval=5"});
    Put(noPoll);
    EXPECT_EQ(WriteEngineConfig(), 1);
    EXPECT_EQ(Get(), noPoll);

    // A damaged file is not given a fresh checksum.
    std::string damaged = HandFile(Lines(0xFC01));
    damaged[3] ^= 4;
    Put(damaged);
    EXPECT_EQ(WriteEngineConfig(), 0);
    EXPECT_EQ(Get(), damaged);
}

TEST_F(ConfigFile, WriteThenReadGivesTheSameSettings)
{
    // Besides plain values: cookies and polling values whose plain "%d" form
    // gives a first checksum byte of 0, 10 or 26, or one that the Windows
    // reader would take as a fourth digit of the IGMP value 120. Each must
    // come back unchanged here and load there.
    struct Case { std::string cookie; uint32_t poll; };
    std::vector<Case> cases = {{"89abcdef", 0}, {"89abcdef", 1}, {"89abcdef", 15}, {"89abcdef", 9999}};
    uint16_t port = FreePort();
    bool seen[4] = {};
    for (unsigned c = 0; c < 64 && !(seen[0] && seen[1] && seen[2] && seen[3]); c++) {
        char cookie[16];
        snprintf(cookie, sizeof(cookie), "%08x", 0x89abcd00 + c);
        for (uint32_t p = 0; p <= kMaxIntervalSec && !(seen[0] && seen[1] && seen[2] && seen[3]); p++) {
            unsigned char c0;
            HandFile(Lines(port, cookie, "239.255.255.100", std::to_string(p).c_str(), "120"), &c0);
            int kind = c0 == 0 ? 0 : c0 == 10 ? 1 : c0 == 26 ? 2 : (Unscr(c0) >= '0' && Unscr(c0) <= '9') ? 3 : -1;
            if (kind >= 0 && !seen[kind]) {
                seen[kind] = true;
                cases.push_back({cookie, p});
            }
        }
    }
    ASSERT_TRUE(seen[0] && seen[1] && seen[2] && seen[3]);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.cookie + " " + std::to_string(c.poll));
        Put(HandFile(Lines(port, c.cookie.c_str(), "239.255.255.100", "15", "120")));
        SetGlobals({0, 0, 0, 0, 120000});
        SetPollingInterval(c.poll);
        std::string written = Get();
        Five want{(uint32_t)strtoul(c.cookie.c_str(), nullptr, 16), port, Ip("239.255.255.100"), c.poll * 1000, 120000};
        SetGlobals({0, 0, 0, 0, 0});
        ASSERT_EQ(Read(), 1);
        EXPECT_EQ(FromGlobals(), want);
        Five there;
        ASSERT_TRUE(WindowsReads(written, &there));
        EXPECT_EQ(there, want);
    }
}

TEST_F(ConfigFile, BuiltFilesReadBack)
{
    const EngineSettings cases[] = {
        {0, 0xFC01, Ip("239.255.255.100"), 15000, 120000},
        {0xFFFFFFFF, 1, Ip("224.0.0.1"), 0, 0},
        {0x01000000, 0xFFFF, Ip("255.255.255.255"), 9999000, 9999000},
        {0x89ABCDEF, 0x1234, Ip("0.0.0.0"), 1000, 7000},
    };
    for (const EngineSettings &c : cases) {
        std::string bytes = BuildEngineConfigBytes(c);
        EngineSettings back;
        ASSERT_EQ(ParseEngineConfigBytes(bytes, &back), 1);
        EXPECT_EQ(FromSettings(back), FromSettings(c));
        Five there;
        ASSERT_TRUE(WindowsReads(bytes, &there));
        EXPECT_EQ(there, FromSettings(c));
    }
}

TEST_F(ConfigFile, IntervalSettersDoNotOverflow)
{
    SetIgmpInterval(UINT32_MAX);
    EXPECT_EQ(GetIgmpInterval(), kMaxIntervalSec);
    SetPollingInterval(4294968);  // × 1000 would wrap to 704
    EXPECT_EQ(GetPollingInterval(), kMaxIntervalSec);
    SetPollingInterval(0);
    EXPECT_EQ(GetPollingInterval(), 0u);
    EXPECT_EQ(EnginePollingIntervalMs(), 0u);
}
