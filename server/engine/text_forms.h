// Text forms of IPv4 and MAC addresses as the service shows and takes them.
#pragma once
#include <cstdint>
#include <string>

std::string IpToText(const uint8_t ip[4]);
std::string MacToText(const uint8_t mac[6]);
// 0 on success; -1 for a text that is not four numbers of 0..255 (the
// destination is then left unchanged). An empty text gives 0.0.0.0.
int TextToIp(const std::string &text, uint8_t ip[4]);
// Like TextToIp, but missing numbers count as 0 ("10.0.0" is 10.0.0.0, "0"
// is 0.0.0.0); still -1 for a number over 255 or any other character.
int TextToIpLenient(const std::string &text, uint8_t ip[4]);
int TextToMac(const std::string &text, uint8_t mac[6]);
// The value of one hexadecimal digit, either case; -1 for any other character.
int HexDigit(char c);
