// Text conversions and checks for output and arguments.
#include "text.h"
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>

static void PutUtf8(std::string *out, unsigned long c)
{
    // Values past U+10FFFF and surrogates, such as a lone one in a wide string, become U+FFFD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD;
    if (c < 0x80) {
        out->push_back((char)c);
    } else if (c < 0x800) {
        // Bits are split into 6-bit groups: U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
        out->push_back((char)(0xC0 | (c >> 6)));
        out->push_back((char)(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back((char)(0xE0 | (c >> 12)));
        out->push_back((char)(0x80 | ((c >> 6) & 0x3F)));
        out->push_back((char)(0x80 | (c & 0x3F)));
    } else {
        out->push_back((char)(0xF0 | (c >> 18)));
        out->push_back((char)(0x80 | ((c >> 12) & 0x3F)));
        out->push_back((char)(0x80 | ((c >> 6) & 0x3F)));
        out->push_back((char)(0x80 | (c & 0x3F)));
    }
}

// Next code point of text at *pos; -1 (and one byte skipped) for a byte
// that does not start a valid, shortest-form sequence.
static long NextChar(const std::string &text, size_t *pos)
{
    const unsigned char *s = (const unsigned char *)text.data();
    size_t n = text.size(), i = *pos;
    unsigned char b = s[i];
    // The lead byte gives the sequence length; a stray continuation byte, or 0xF8 and above, gives
    // 0.
    int len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > n) {
        *pos = i + 1;
        return -1;
    }
    // The mask 0x7F >> len keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    unsigned long c = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; k++) {
        if ((s[i + k] & 0xC0) != 0x80) {
            *pos = i + 1;
            return -1;
        }
        c = (c << 6) | (s[i + k] & 0x3F);
    }
    static const unsigned long minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // Overlong forms are rejected here: C0 80 decodes to 0, which is below the two-byte minimum of
    // 0x80.
    if (c < minimum[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        *pos = i + 1;
        return -1;
    }
    *pos = i + len;
    return (long)c;
}

std::string WideToUtf8(const std::wstring &w)
{
    std::string out;
    for (wchar_t c : w)
        PutUtf8(&out, (unsigned long)c);
    return out;
}

bool Utf8ToWide(const std::string &text, std::wstring *w)
{
    w->clear();
    for (size_t pos = 0; pos < text.size();) {
        long c = NextChar(text, &pos);
        // On the first invalid byte, w holds only the valid prefix.
        if (c < 0)
            return false;
        w->push_back((wchar_t)c);
    }
    return true;
}

std::string Printable(const std::string &text)
{
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        long c = NextChar(text, &pos);
        // NextChar's -1 is below 0x20, so each invalid byte also becomes one U+FFFD.
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
            c = 0xFFFD;
        PutUtf8(&out, (unsigned long)c);
    }
    return out;
}

static bool IsWide(long c)
{
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
           (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

static bool IsCombining(long c)
{
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x20D0 && c <= 0x20FF) ||
           (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200B || c == 0x200D;
}

size_t DisplayWidth(const std::string &text)
{
    size_t width = 0;
    for (size_t pos = 0; pos < text.size();) {
        long c = NextChar(text, &pos);
        // An invalid byte (-1) counts one column, matching the U+FFFD that Printable puts in its
        // place.
        width += IsCombining(c) ? 0 : IsWide(c) ? 2 : 1;
    }
    return width;
}

std::string PadRight(const std::string &text, size_t width)
{
    size_t w = DisplayWidth(text);
    // Longer text is returned as is, never cut.
    return w >= width ? text : text + std::string(width - w, ' ');
}

std::string CsvField(const std::string &text)
{
    // Quoting is used only for a comma, quote, CR or LF; a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

std::string ServiceMac(const std::string &text)
{
    // A MAC is six hex pairs and five separators, found where i % 3 == 2; ':' and '-' may be
    // mixed.
    if (text.size() != 17)
        return "";
    std::string out;
    for (size_t i = 0; i < 17; i++) {
        char c = text[i];
        if (i % 3 == 2) {
            if (c != ':' && c != '-')
                return "";
            out += '-';
        } else {
            if (!isxdigit((unsigned char)c))
                return "";
            out += (char)toupper((unsigned char)c);
        }
    }
    return out;
}

bool IsIpv4(const std::string &text)
{
    struct in_addr a;
    // inet_pton with AF_INET accepts only the four-part dotted-decimal form.
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

std::string TableText(const std::vector<std::vector<std::string>> &rows)
{
    std::vector<size_t> widths;
    for (const auto &row : rows)
        for (size_t i = 0; i < row.size(); i++) {
            // Rows may differ in length; there are as many widths as the longest row has cells.
            if (widths.size() <= i)
                widths.push_back(0);
            // Widths are measured on the Printable form, because that is what is printed.
            size_t w = DisplayWidth(Printable(row[i]));
            if (w > widths[i])
                widths[i] = w;
        }
    std::string out;
    for (const auto &row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); i++)
            line += i + 1 < row.size() ? PadRight(Printable(row[i]), widths[i] + 2) : Printable(row[i]);
        out += line + "\n";
    }
    return out;
}
