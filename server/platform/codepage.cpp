// Code page conversions with iconv: legacy code page, UTF-8, wide text.
#include "platform/codepage.h"
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <vector>

static const char *FALLBACK_CODEPAGE = "WINDOWS-1252";
static const char UTF8_REPLACEMENT[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at p, 0 when none starts there.
static size_t Utf8SeqLen(const unsigned char *p, size_t n)
{
    unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;   // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0;                    // overlong
        else if (c == 0xED)
            hi = 0x9F;                    // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90;                    // overlong
        else if (c == 0xF4)
            hi = 0x8F;                    // above U+10FFFF
    } else {
        return 0;
    }
    if (n < len || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < len; i++)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return len;
}

bool IsValidUtf8(const char *p, size_t n)
{
    const unsigned char *u = (const unsigned char *)p;
    size_t i = 0;
    while (i < n) {
        size_t len = Utf8SeqLen(u + i, n - i);
        if (!len)
            return false;
        i += len;
    }
    return true;
}

// iconv descriptors are not safe to share between threads and costly to open,
// so each thread keeps its own, closed when the thread ends.
struct IconvCache {
    struct Entry {
        std::string to, from;
        iconv_t cd;
    };
    std::vector<Entry> entries;
    ~IconvCache()
    {
        for (Entry &e : entries)
            if (e.cd != (iconv_t)-1)
                iconv_close(e.cd);
    }
};

static iconv_t OpenIconv(const std::string &to, const std::string &from)
{
    thread_local IconvCache cache;
    for (IconvCache::Entry &e : cache.entries)
        if (e.to == to && e.from == from)
            return e.cd;
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    cache.entries.push_back({to, from, cd});
    return cd;
}

// Changed only by the host's start and by tests, before any conversion runs.
static std::string s_legacyCodePage = FALLBACK_CODEPAGE;

void SetLegacyCodePage(const std::string &name) { s_legacyCodePage = name; }
std::string LegacyCodePage() { return s_legacyCodePage; }

// The configured legacy code page, Windows-1252 when iconv does not know it.
static iconv_t OpenLegacy(bool toLegacy)
{
    const std::string cp = s_legacyCodePage;
    iconv_t cd = toLegacy ? OpenIconv(cp, "UTF-8") : OpenIconv("UTF-8", cp);
    if (cd == (iconv_t)-1)
        cd = toLegacy ? OpenIconv(FALLBACK_CODEPAGE, "UTF-8") : OpenIconv("UTF-8", FALLBACK_CODEPAGE);
    return cd;
}

typedef size_t (*SkipFn)(const char *p, size_t n);

static size_t SkipByte(const char *, size_t) { return 1; }
static size_t SkipWide(const char *, size_t n) { return n < sizeof(wchar_t) ? n : sizeof(wchar_t); }
static size_t SkipUtf8Char(const char *p, size_t n)
{
    size_t len = Utf8SeqLen((const unsigned char *)p, n);
    return len ? len : 1;
}

// Runs the conversion over all of in; at each spot it cannot convert, skips
// what skip says and writes repl instead.
static void RunIconv(iconv_t cd, const char *in, size_t n, std::string &out, const std::string &repl, SkipFn skip)
{
    char buf[512];
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *src = (char *)in;
    size_t left = n;
    while (left > 0) {
        char *dst = buf;
        size_t room = sizeof(buf);
        size_t rc = iconv(cd, &src, &left, &dst, &room);
        out.append(buf, (size_t)(dst - buf));
        if (rc == (size_t)-1 && errno != E2BIG) {
            size_t s = skip(src, left);
            src += s;
            left -= s;
            out += repl;
        }
    }
    char *dst = buf;
    size_t room = sizeof(buf);
    iconv(cd, nullptr, nullptr, &dst, &room);
    out.append(buf, (size_t)(dst - buf));
}

// Last resort when no legacy converter opens: the bytes as Latin-1.
static void AppendUtf8(std::string &out, uint32_t cp)
{
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | cp >> 6);
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xE0 | cp >> 12);
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

std::string LegacyToUtf8(const std::string &bytes)
{
    std::string out;
    iconv_t cd = OpenLegacy(false);
    if (cd == (iconv_t)-1) {
        for (unsigned char c : bytes)
            AppendUtf8(out, c);
        return out;
    }
    RunIconv(cd, bytes.data(), bytes.size(), out, UTF8_REPLACEMENT, SkipByte);
    return out;
}

std::string Utf8ToLegacy(const std::string &utf8)
{
    std::string in = IsValidUtf8(utf8) ? utf8 : MakeValidUtf8(utf8);
    std::string out;
    iconv_t cd = OpenLegacy(true);
    if (cd == (iconv_t)-1) {
        std::wstring w = Utf8ToWide(in);
        for (wchar_t c : w)
            out += (uint32_t)c < 0x100 ? (char)c : '?';
        return out;
    }
    RunIconv(cd, in.data(), in.size(), out, "?", SkipUtf8Char);
    return out;
}

std::string MakeValidUtf8(const std::string &bytes)
{
    if (IsValidUtf8(bytes))
        return bytes;
    const unsigned char *u = (const unsigned char *)bytes.data();
    size_t n = bytes.size();
    std::string out;
    size_t i = 0;
    while (i < n) {
        size_t len = Utf8SeqLen(u + i, n - i);
        if (len) {
            out.append(bytes, i, len);
            i += len;
            continue;
        }
        // Gather the run that is not UTF-8 and read it in the legacy code page
        // as a whole, so that a multi-byte code page keeps its pairs together.
        size_t start = i;
        while (i < n && !Utf8SeqLen(u + i, n - i))
            i++;
        std::string run = LegacyToUtf8(bytes.substr(start, i - start));
        out += IsValidUtf8(run) ? run : std::string(UTF8_REPLACEMENT);
    }
    return out;
}

static bool IsXmlChar(uint32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

std::string MakeXmlText(const std::string &bytes)
{
    std::string in = MakeValidUtf8(bytes);
    std::string out;
    out.reserve(in.size());
    const unsigned char *u = (const unsigned char *)in.data();
    size_t i = 0;
    while (i < in.size()) {
        // Only single bytes below 0x20 and EF BF BE / EF BF BF can be refused.
        if (u[i] < 0x20 && !IsXmlChar(u[i])) {
            out += UTF8_REPLACEMENT;
            i++;
            continue;
        }
        size_t len = Utf8SeqLen(u + i, in.size() - i);
        if (len == 3 && u[i] == 0xEF && u[i + 1] == 0xBF && u[i + 2] >= 0xBE)
            out += UTF8_REPLACEMENT;
        else
            out.append(in, i, len);
        i += len;
    }
    return out;
}

std::wstring MakeXmlText(const std::wstring &text)
{
    std::wstring out = text;
    for (wchar_t &c : out)
        if (!IsXmlChar((uint32_t)c))
            c = 0xFFFD;
    return out;
}

std::wstring Utf8ToWide(const std::string &utf8)
{
    std::string in = IsValidUtf8(utf8) ? utf8 : MakeValidUtf8(utf8);
    std::wstring w;
    iconv_t cd = OpenIconv("WCHAR_T", "UTF-8");
    if (cd == (iconv_t)-1)
        return w;
    std::string raw;
    const wchar_t repl = 0xFFFD;
    RunIconv(cd, in.data(), in.size(), raw, std::string((const char *)&repl, sizeof(repl)), SkipUtf8Char);
    w.resize(raw.size() / sizeof(wchar_t));
    if (!w.empty())
        memcpy(&w[0], raw.data(), w.size() * sizeof(wchar_t));
    return w;
}

std::wstring LegacyToWide(const std::string &bytes)
{
    return Utf8ToWide(LegacyToUtf8(bytes));
}

static std::string WideToUtf8All(const std::wstring &text)
{
    std::string out;
    iconv_t cd = OpenIconv("UTF-8", "WCHAR_T");
    if (cd == (iconv_t)-1)
        return out;
    RunIconv(cd, (const char *)text.data(), text.size() * sizeof(wchar_t), out, UTF8_REPLACEMENT, SkipWide);
    return out;
}

// Encodes one character at a time so that the cut falls between characters,
// whatever the target encoding's widths.
static std::string EncodeLimited(const std::wstring &text, size_t maxBytes, bool legacy)
{
    std::string out;
    for (wchar_t c : text) {
        std::string one = WideToUtf8All(std::wstring(1, c));
        if (legacy)
            one = Utf8ToLegacy(one);
        if (one.size() > maxBytes - out.size())
            break;
        out += one;
    }
    return out;
}

std::string WideToUtf8(const std::wstring &text, size_t maxBytes)
{
    if (maxBytes == NO_BYTE_LIMIT)
        return WideToUtf8All(text);
    return EncodeLimited(text, maxBytes, false);
}

std::string WideToLegacy(const std::wstring &text, size_t maxBytes)
{
    if (maxBytes == NO_BYTE_LIMIT)
        return Utf8ToLegacy(WideToUtf8All(text));
    return EncodeLimited(text, maxBytes, true);
}
