// Client text in log lines: bounded and without control characters.
#include "platform/log_text.h"
#include <cstdio>

std::string LogSafeText(std::string_view text, size_t max)
{
    std::string out;
    // Only the first max bytes are escaped; each escaped byte grows to four characters, so the
    // result can reach about four times max plus the suffix.
    size_t n = text.size() < max ? text.size() : max;
    out.reserve(n + 16);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7F) {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += (char)c;
        }
    }
    // The suffix gives the original length: a 500-byte text cut at 200 ends with "...(500 bytes)".
    if (n < text.size())
        out += "...(" + std::to_string(text.size()) + " bytes)";
    return out;
}
