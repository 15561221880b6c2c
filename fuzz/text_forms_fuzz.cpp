// Fuzz target: address texts and code page conversions over any input text.
// An accepted address must print back to a text that reads as the same bytes;
// every conversion to UTF-8 must give valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "engine/agent_table.h"
#include "engine/text_forms.h"
#include "platform/codepage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);

    uint8_t ip[4] = {1, 2, 3, 4};
    if (TextToIp(text, ip) == 0) {
        uint8_t again[4];
        if (TextToIp(IpToText(ip), again) != 0 || memcmp(ip, again, 4) != 0)
            abort();
    } else if (memcmp(ip, "\x01\x02\x03\x04", 4) != 0) {
        abort();   // a refused text must leave the destination alone
    }

    // The lenient reading takes every text the strict one takes, to the same
    // bytes; what it takes prints back to a strict text of the same bytes.
    uint8_t loose[4] = {1, 2, 3, 4};
    if (TextToIpLenient(text, loose) == 0) {
        uint8_t again[4];
        if (TextToIp(IpToText(loose), again) != 0 || memcmp(loose, again, 4) != 0)
            abort();
        if (TextToIp(text, ip) == 0 && memcmp(ip, loose, 4) != 0)
            abort();
    } else if (TextToIp(text, ip) == 0 || memcmp(loose, "\x01\x02\x03\x04", 4) != 0) {
        abort();
    }

    uint8_t mac[6] = {0};
    if (TextToMac(text, mac) == 0) {
        std::string canon = MacToText(mac);
        if (canon.size() != 17 || strncasecmp(canon.c_str(), text.c_str(), 17) != 0)
            abort();
    }

    std::string valid = MakeValidUtf8(text);
    if (!IsValidUtf8(valid))
        abort();
    if (IsValidUtf8(text) && valid != text)
        abort();
    std::string xml = MakeXmlText(text);
    if (!IsValidUtf8(xml))
        abort();
    for (unsigned char c : xml)
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            abort();
    std::wstring wide = Utf8ToWide(text);
    if (IsValidUtf8(text) && WideToUtf8(wide) != text)
        abort();
    std::string cut = WideToUtf8(wide, 20);
    if (cut.size() > 20 || !IsValidUtf8(cut))
        abort();
    std::string legacy = WideToLegacy(wide, 20);
    if (legacy.size() > 20)
        abort();
    if (!IsValidUtf8(LegacyToUtf8(text)))
        abort();
    return 0;
}
