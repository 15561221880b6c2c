// Text forms of IPv4 and MAC addresses as the service shows and takes them.
#include "engine/text_forms.h"
#include <cstdio>
#include <cstring>

std::string IpToText(const uint8_t ip[4])
{
    char buf[16];
    snprintf(buf, sizeof(buf), "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    return buf;
}

std::string MacToText(const uint8_t mac[6])
{
    char buf[18];
    snprintf(buf, sizeof(buf), "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return buf;
}

// Up to four dot-separated decimal numbers of 0..255 into out; the count read,
// or -1 for anything else. Keeping only the low bits would send
// 192.168.1.300 to a switch as 192.168.1.44.
static int ReadDottedNumbers(const std::string &text, uint8_t out[4])
{
    size_t i = 0;
    int part = 0;
    for (; part < 4 && i < text.size(); part++) {
        if (part > 0) {
            if (text[i] != '.')
                return -1;
            i++;
        }
        if (i >= text.size() || text[i] < '0' || text[i] > '9')
            return -1;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + (unsigned)(text[i] - '0');
            if (value > 255)
                return -1;
            i++;
        }
        out[part] = (uint8_t)value;
    }
    return i == text.size() ? part : -1;
}

int TextToIp(const std::string &text, uint8_t ip[4])
{
    uint8_t out[4] = {0, 0, 0, 0};
    int n = ReadDottedNumbers(text, out);
    // Strictly four numbers; an empty text stands for 0.0.0.0.
    if (n != 4 && !(n == 0 && text.empty()))
        return -1;
    memcpy(ip, out, 4);
    return 0;
}

int TextToIpLenient(const std::string &text, uint8_t ip[4])
{
    uint8_t out[4] = {0, 0, 0, 0};
    if (ReadDottedNumbers(text, out) < 0)
        return -1;
    memcpy(ip, out, 4);
    return 0;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int TextToMac(const std::string &text, uint8_t mac[6])
{
    if (text.size() != 17)
        return -1;
    uint8_t out[6];
    for (int b = 0; b < 6; b++) {
        if (b > 0 && text[3 * b - 1] != '-')
            return -1;
        int hi = HexDigit(text[3 * b]);
        int lo = HexDigit(text[3 * b + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        out[b] = (uint8_t)(hi << 4 | lo);
    }
    memcpy(mac, out, 6);
    return 0;
}
