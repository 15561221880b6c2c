// The escapes of vanta's output: what a switch sent is shown, not obeyed.
#include "output.h"
#include "text.h"
#include <cstdio>

// The length of the valid UTF-8 sequence at p (1 to 4), or 0.
static size_t Utf8Length(const std::string &t, size_t p)
{
    unsigned char c = (unsigned char)t[p];
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4.
    // Continuation bytes (10xxxxxx) and bytes 0xF8 and above give 0.
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // Rejects a sequence cut off by the end of the text, the overlong leads 0xC0 and 0xC1, and
    // leads above 0xF4, which would go past U+10FFFF.
    if (!n || p + n > t.size() || (n == 2 && c < 0xC2) || (n == 4 && c > 0xF4))
        return 0;
    for (size_t i = 1; i < n; i++)
        if (((unsigned char)t[p + i] & 0xC0) != 0x80)
            return 0;
    unsigned char d = (unsigned char)t[p + 1];
    // Limits on the second byte: after E0 it must be A0 or more (else overlong), after ED below A0
    // (else a surrogate), after F0 90 or more, and after F4 below 90.
    if ((n == 3 && c == 0xE0 && d < 0xA0) || (n == 3 && c == 0xED && d >= 0xA0) || (n == 4 && c == 0xF0 && d < 0x90) ||
        (n == 4 && c == 0xF4 && d >= 0x90))
        return 0;
    return n;
}

static void Hex(std::string *out, const char *form, unsigned v)
{
    char e[8];
    snprintf(e, sizeof e, form, v);
    *out += e;
}

std::string ShownControls(const std::string &text)
{
    std::string out;
    for (size_t p = 0; p < text.size();) {
        unsigned char c = (unsigned char)text[p];
        size_t n = Utf8Length(text, p);
        // Only one byte is consumed, so the next byte is tried as a fresh start: "\xC3(" comes out
        // as \xc3 followed by "(".
        if (!n || c < 0x20 || c == 0x7F) {
            Hex(&out, "\\x%02x", c);
            p++;
        } else if (n == 2 && c == 0xC2 && (unsigned char)text[p + 1] < 0xA0) {
            Hex(&out, "\\u%04x", (unsigned char)text[p + 1]);   // C1: U+0080 to U+009F
            p += 2;
        } else {
            out.append(text, p, n);
            p += n;
        }
    }
    return out;
}

std::string CsvCell(const std::string &text)
{
    std::string shown = ShownControls(text);
    // Runs after ShownControls, so a leading tab is already "\x09" and gets no quote. "-5" becomes
    // "'-5".
    if (!shown.empty() && (shown[0] == '=' || shown[0] == '+' || shown[0] == '-' || shown[0] == '@'))
        shown = "'" + shown;
    return CsvField(shown);
}

// The dump is already valid UTF-8 with C0 escaped, so only DEL and C1 remain. Byte 0x7F never
// occurs inside a multibyte sequence, so scanning byte by byte is enough.
static std::string EscapeRest(const std::string &dumped)
{
    std::string out;
    for (size_t p = 0; p < dumped.size(); p++) {
        unsigned char c = (unsigned char)dumped[p];
        if (c == 0x7F) {
            out += "\\u007f";
        } else if (c == 0xC2 && p + 1 < dumped.size() && (unsigned char)dumped[p + 1] >= 0x80 &&
                   (unsigned char)dumped[p + 1] < 0xA0) {
            Hex(&out, "\\u%04x", (unsigned char)dumped[++p]);
        } else {
            out += (char)c;
        }
    }
    return out;
}

std::string JsonShown(const nlohmann::json &j, int indent)
{
    // ensure_ascii false keeps non-ASCII text as UTF-8. The replace handler turns invalid UTF-8
    // into U+FFFD instead of throwing.
    return EscapeRest(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string JsonShown(const nlohmann::ordered_json &j, int indent)
{
    return EscapeRest(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}
