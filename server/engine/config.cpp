// The engine's settings file: key=value lines, every character scrambled, line
// ends CR LF, two checksum bytes at the end. The bytes on disk are those the
// Windows program reads and writes in text mode, so one file serves both.
#include "engine/config.h"
#include "engine/text_forms.h"
#include "platform/file_replace.h"
#include "platform/files.h"
#include "platform/udp_probe.h"
#include "platform/log.h"
#include <atomic>
#include <cstdio>
#include <cstring>

// The settings in force. Atomic: written while no engine thread runs (and
// the intervals by SetRefreshTime under running threads), read anywhere.
static std::atomic<uint32_t> s_magicCookie;
static std::atomic<uint16_t> s_basePort;
static std::atomic<uint16_t> s_cmdPort;
static std::atomic<uint16_t> s_agentPort;
static std::atomic<uint16_t> s_multicastPort;
static std::atomic<uint32_t> s_groupAddr;
static std::atomic<uint32_t> s_pollingIntervalMs;
static std::atomic<uint32_t> s_igmpIntervalMs;

uint32_t EngineMagicCookie() { return s_magicCookie; }
uint16_t EngineBasePort() { return s_basePort; }
uint16_t EngineCmdPort() { return s_cmdPort; }
uint16_t EngineAgentPort() { return s_agentPort; }
uint16_t EngineMulticastPort() { return s_multicastPort; }
uint32_t EngineGroupAddr() { return s_groupAddr; }
uint32_t EnginePollingIntervalMs() { return s_pollingIntervalMs; }
uint32_t EngineIgmpIntervalMs() { return s_igmpIntervalMs; }

void SetEngineSettings(const EngineSettings &s)
{
    s_magicCookie = s.magicCookie;
    s_basePort = s.basePort;
    s_cmdPort = (uint16_t)(s.basePort + 1);
    s_agentPort = (uint16_t)(s.basePort + 2);
    s_multicastPort = (uint16_t)(s.basePort + 6);
    s_groupAddr = s.groupAddr;
    s_pollingIntervalMs = s.pollingIntervalMs;
    s_igmpIntervalMs = s.igmpIntervalMs;
}

void SetEngineMagicCookie(uint32_t cookie) { s_magicCookie = cookie; }
void SetEngineAgentPort(uint16_t port) { s_agentPort = port; }
void SetPollingIntervalMs(uint32_t ms) { s_pollingIntervalMs = ms; }

static const char kRelativePath[] = "cfg/define.ecf";

static const char kCookieKey[] = "magic_cookie=";
static const char kPortKey[] = "udp_discovery_port=";
static const char kGroupKey[] = "multicast_group=";
static const char kPollKey[] = "monitor_polling_interval=";
static const char kIgmpKey[] = "igmp_report_interval=";

static const uint16_t kDefaultPort = 0xFC01;
static const uint8_t kDefaultGroup[4] = {239, 255, 255, 100};
static const uint32_t kDefaultPollingMs = 15000;
static const uint32_t kDefaultIgmpMs = 120000;

// Affine substitution over the characters 32..127. Provisioned files are read
// with 89, the coefficient the extended Euclidean algorithm gives for the
// historical multiplier 68; 68 shares the factor 4 with 96, so scrambling with
// it could not be undone. We scramble with 41, the true inverse of 89.
static const int kScrambleMul = 41;
static const int kUnscrambleMul = 89;
static const int kScrambleAdd = 90;
static_assert(kScrambleMul * kUnscrambleMul % 96 == 1, "scramble and unscramble must be inverse");

static char Scramble(char c)
{
    int x = (unsigned char)c;
    if (x < 32 || x > 127)
        return c;
    return (char)(((x - 32) * kScrambleMul + kScrambleAdd) % 96 + 32);
}

static char Unscramble(char c)
{
    int y = (unsigned char)c;
    if (y < 32 || y > 127)
        return c;
    int d = ((y - 32 - kScrambleAdd) % 96 + 96) % 96;
    return (char)(d * kUnscrambleMul % 96 + 32);
}

// 16-bit sum of the bytes, folded twice into one byte.
static unsigned FoldedSum(const std::string &s)
{
    uint16_t acc = 0;
    for (unsigned char b : s)
        acc = (uint16_t)(acc + b);
    unsigned folded = (acc & 0xFFu) + (acc >> 8);
    return (folded & 0xFFu) + (folded >> 8);
}

// Turns the bytes of the file into the text the Windows program holds after
// its text-mode read (CR LF read as LF, every LF then stored as CR LF) and the
// two checksum bytes. The checksum is taken by position, never by value: 0,
// 10 and 26 are checksum bytes like any other (a text-mode write stores 10 as
// CR LF, so that pair is read back as one byte here).
static int SplitFile(const std::string &disk, std::string *text, unsigned char check[2])
{
    if (disk.size() > kEngineConfigMaxBytes)
        return 0;
    std::string lf;
    for (size_t i = 0; i < disk.size(); i++) {
        if (disk[i] == '\r' && i + 1 < disk.size() && disk[i + 1] == '\n')
            continue;
        lf += disk[i];
    }
    if (lf.size() < 2)
        return 0;
    check[0] = (unsigned char)lf[lf.size() - 2];
    check[1] = (unsigned char)lf[lf.size() - 1];
    text->clear();
    for (size_t i = 0; i + 2 < lf.size(); i++) {
        if (lf[i] == '\n')
            *text += '\r';
        *text += lf[i];
    }
    return text->size() + 2 <= kEngineConfigMaxBytes;
}

static bool Intact(const std::string &text, const unsigned char check[2])
{
    std::string all = text;
    all += (char)check[0];
    all += (char)check[1];
    return FoldedSum(all) == 255;
}

// The value after the first occurrence of the key, up to NUL, CR or maxLen
// characters. The checksum bytes are not part of the text, so a short last
// value never takes one in as a further digit.
static bool FindValue(const std::string &plain, const char *key, size_t maxLen, std::string *value)
{
    size_t at = plain.find(key);
    if (at == std::string::npos)
        return false;
    value->clear();
    for (size_t p = at + strlen(key); p < plain.size() && value->size() < maxLen; p++) {
        if (plain[p] == '\0' || plain[p] == '\r')
            break;
        *value += plain[p];
    }
    return true;
}

// Pairs of hex digits, high nibble first, read as a big-endian number of n
// bytes. An odd last digit is ignored, missing low bytes are 0, and any
// character that is not a hex digit makes the whole value 0.
static uint32_t HexValue(const std::string &v, size_t n)
{
    for (char c : v)
        if (HexDigit(c) < 0)
            return 0;
    uint32_t value = 0;
    for (size_t i = 0; i < n; i++) {
        uint32_t byte = 0;
        if (2 * i + 1 < v.size())
            byte = (uint32_t)(HexDigit(v[2 * i]) << 4 | HexDigit(v[2 * i + 1]));
        value = value << 8 | byte;
    }
    return value;
}

// Leading blanks, an optional sign and leading digits, as the C library's
// decimal conversion reads them. The value has at most four characters, so
// it cannot overflow; a negative interval means nothing and reads as 0.
static uint32_t DecimalValue(const std::string &v)
{
    size_t p = 0;
    while (p < v.size() && (v[p] == ' ' || v[p] == '\t'))
        p++;
    bool negative = false;
    if (p < v.size() && (v[p] == '+' || v[p] == '-'))
        negative = v[p++] == '-';
    uint32_t n = 0;
    while (p < v.size() && v[p] >= '0' && v[p] <= '9' && n <= kMaxIntervalSec)
        n = n * 10 + (uint32_t)(v[p++] - '0');
    return negative ? 0 : n;
}

static uint32_t AddrFromBytes(const uint8_t b[4])
{
    uint32_t a;
    memcpy(&a, b, 4);
    return a;
}

// One number of a dotted address in C notation: 0x hex, leading 0 octal,
// else decimal. Stops at the first character that is no digit of its base.
static bool DottedPart(const std::string &t, size_t *p, uint64_t *out)
{
    if (*p >= t.size() || t[*p] < '0' || t[*p] > '9')
        return false;
    unsigned base = 10;
    if (t[*p] == '0') {
        base = 8;
        (*p)++;
        if (*p < t.size() && (t[*p] == 'x' || t[*p] == 'X')) {
            base = 16;
            (*p)++;
        }
    }
    uint64_t n = 0;
    for (; *p < t.size(); (*p)++) {
        int d = HexDigit(t[*p]);
        if (d < 0 || (unsigned)d >= base)
            break;
        n = n * base + (unsigned)d;
        if (n > 0xFFFFFFFFu)
            return false;
    }
    *out = n;
    return true;
}

uint32_t DottedToGroupAddr(const std::string &text)
{
    const uint32_t none = 0xFFFFFFFFu;
    uint64_t part[4];
    size_t count = 0, p = 0;
    for (;;) {
        if (count == 4 || !DottedPart(text, &p, &part[count]))
            return none;
        count++;
        if (p < text.size() && text[p] == '.') {
            p++;
            continue;
        }
        break;
    }
    // Only blanks may follow the address.
    for (; p < text.size(); p++)
        if (text[p] != ' ' && text[p] != '\t')
            return none;
    // The last part fills the bytes the others leave, as a.b.c.d, a.b.c,
    // a.b and a are read.
    uint64_t limit = count == 4 ? 0xFF : count == 3 ? 0xFFFF : count == 2 ? 0xFFFFFF : 0xFFFFFFFFu;
    for (size_t i = 0; i + 1 < count; i++)
        if (part[i] > 0xFF)
            return none;
    if (part[count - 1] > limit)
        return none;
    uint32_t host = (uint32_t)part[count - 1];
    for (size_t i = 0; i + 1 < count; i++)
        host |= (uint32_t)part[i] << (24 - 8 * i);
    uint8_t b[4] = {(uint8_t)(host >> 24), (uint8_t)(host >> 16), (uint8_t)(host >> 8), (uint8_t)host};
    return AddrFromBytes(b);
}

int ParseEngineConfigBytes(const std::string &bytes, EngineSettings *out)
{
    std::string text;
    unsigned char check[2];
    if (!SplitFile(bytes, &text, check) || !Intact(text, check))
        return 0;
    for (char &c : text)
        c = Unscramble(c);

    EngineSettings s;
    std::string v;
    s.magicCookie = FindValue(text, kCookieKey, 8, &v) ? HexValue(v, 4) : 0;
    s.basePort = FindValue(text, kPortKey, 4, &v) ? (uint16_t)HexValue(v, 2) : kDefaultPort;
    s.groupAddr = FindValue(text, kGroupKey, 15, &v) ? DottedToGroupAddr(v) : AddrFromBytes(kDefaultGroup);
    s.pollingIntervalMs = FindValue(text, kPollKey, 4, &v) ? DecimalValue(v) * 1000 : kDefaultPollingMs;
    s.igmpIntervalMs = FindValue(text, kIgmpKey, 4, &v) ? DecimalValue(v) * 1000 : kDefaultIgmpMs;
    *out = s;
    return 1;
}

// A file the Windows program reads correctly: its text-mode read loses a first
// checksum byte of 0 (end of string), 10 (read as a line end) or 26 (end of
// file), and its reader takes the first checksum byte as a further digit of
// an IGMP interval shorter than four digits.
static bool LoadsOnWindows(unsigned char check0, size_t igmpDigits)
{
    if (check0 == 0 || check0 == 10 || check0 == 26)
        return false;
    char c = Unscramble((char)check0);
    return igmpDigits >= 4 || c < '0' || c > '9';
}

// Completes a plain text that ends with the polling key and returns the bytes
// of the file. The two intervals are written as "%u\r\n" and "%u"; when that
// gives a checksum the Windows program would misread, blanks after the polling
// value and leading zeros of the IGMP value (both read back as the same
// numbers there and here) change the checksum until it is safe. With the
// IGMP value four digits long, one of four blank counts is always safe for a
// text of printable characters: each blank moves the folded sum by the same
// step, coprime with 255, so the four give four different first checksum
// bytes, and at most three values are unsafe.
static std::string FinishFile(const std::string &plainHead, uint32_t pollSec, uint32_t igmpSec)
{
    if (pollSec > kMaxIntervalSec)
        pollSec = kMaxIntervalSec;
    if (igmpSec > kMaxIntervalSec)
        igmpSec = kMaxIntervalSec;
    std::string text;
    unsigned char check[2] = {0, 255};
    for (int form = 0; form < 8; form++) {
        char igmp[16], tail[96];
        snprintf(igmp, sizeof(igmp), (form & 1) ? "%04u" : "%u", (unsigned)igmpSec);
        snprintf(tail, sizeof(tail), "%u%*s\r\n%s%s", (unsigned)pollSec, form >> 1, "", kIgmpKey, igmp);
        text = plainHead + tail;
        for (char &c : text)
            c = Scramble(c);
        check[0] = (unsigned char)(255 - FoldedSum(text));
        if (LoadsOnWindows(check[0], strlen(igmp)))
            break;
    }
    // Text mode stores the line ends as CR LF; the text already holds them
    // that way. A checksum byte 10 is stored as CR LF too.
    std::string disk = text;
    if (check[0] == '\n')
        disk += '\r';
    disk += (char)check[0];
    disk += (char)check[1];
    return disk;
}

std::string BuildEngineConfigBytes(const EngineSettings &s)
{
    uint8_t g[4];
    memcpy(g, &s.groupAddr, 4);
    char head[160];
    snprintf(head, sizeof(head), "%s%08x\r\n%s%04x\r\n%s%u.%u.%u.%u\r\n%s", kCookieKey, (unsigned)s.magicCookie,
             kPortKey, (unsigned)s.basePort, kGroupKey, g[0], g[1], g[2], g[3], kPollKey);
    return FinishFile(head, s.pollingIntervalMs / 1000, s.igmpIntervalMs / 1000);
}

std::string EngineConfigPath()
{
    std::string dir = CurrentDirectory();
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir + kRelativePath;
}

// The whole file, or 0. A file longer than the bound is read only one byte
// past it, enough for the parser to reject it.
static int ReadFileBytes(const std::string &path, std::string *out)
{
    return ReadBinaryFile(path, kEngineConfigMaxBytes + 1, out) ? 1 : 0;
}

EngineConfigResult ReadEngineConfig()
{
    std::string path = EngineConfigPath();
    Log(LOG_INFO, "filepath = %s", path.c_str());
    std::string bytes;
    EngineSettings s;
    if (!ReadFileBytes(path, &bytes) || !ParseEngineConfigBytes(bytes, &s))
        return CONFIG_UNUSABLE;

    SetEngineSettings(s);

    int error = 0;
    int probe = UdpProbePort(s.basePort, &error);
    if (probe < 0)
        return CONFIG_UNUSABLE;
    if (probe == 0) {
        Log(LOG_ERROR, "check socket WSAGetLastError() = %d", error);
        return CONFIG_PORT_BUSY;
    }
    return CONFIG_READ;
}

int WriteEngineConfig()
{
    std::string bytes, text;
    unsigned char check[2];
    if (!ReadFileBytes(kRelativePath, &bytes) || !SplitFile(bytes, &text, check))
        return 0;
    // A damaged file stays as it is: a fresh checksum would make the engine
    // take whatever the damage left at its next start.
    if (!Intact(text, check))
        return 0;
    for (char &c : text)
        c = Unscramble(c);
    size_t at = text.find(kPollKey);
    if (at == std::string::npos)
        return 1;
    // Nothing but the IGMP key may follow the polling key: both are rewritten.
    text.resize(at + strlen(kPollKey));
    std::string out = FinishFile(text, GetPollingInterval(), GetIgmpInterval());
    // Never replace a readable file by one the reader would reject (too long).
    EngineSettings s;
    if (!ParseEngineConfigBytes(out, &s))
        return 0;
    // Replaced as a whole: a cut file would leave the engine on no settings.
    return ReplaceFileBytes(kRelativePath, out) ? 1 : 0;
}

uint32_t GetPollingInterval() { return s_pollingIntervalMs / 1000; }

void SetPollingInterval(uint32_t sec)
{
    s_pollingIntervalMs = (sec > kMaxIntervalSec ? kMaxIntervalSec : sec) * 1000;
    WriteEngineConfig();
}

uint32_t GetIgmpInterval() { return s_igmpIntervalMs / 1000; }

void SetIgmpInterval(uint32_t sec) { s_igmpIntervalMs = (sec > kMaxIntervalSec ? kMaxIntervalSec : sec) * 1000; }
