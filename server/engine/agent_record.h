// AgentRecord: the engine's fixed-layout description of one switch. Its bytes
// are also the records of device-list files, so the layout is a file format:
// numbers little-endian (host order on x86), IPv4 addresses in network order,
// texts NUL-terminated inside their fields.
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
// Packing to one byte stops the compiler from adding padding, so each field starts where the one
// before it ends (productName's 41 bytes put systemName at 41). The reserved arrays take the
// places that alignment would otherwise leave, which keeps the offsets the same on every compiler.
// A text field holds at most its size less one characters plus the NUL. For example,
// systemName[21] holds 20 characters.
struct AgentRecord {
    // Filled from the agent's answer by ParseAgentInfo. Any bytes the answer does not supply stay
    // zero, because the record is zeroed first.
    char productName[41];          // 0
    char systemName[21];           // 41
    char location[21];             // 62
    char systemTime[11];           // 83
    char controllerIPURL[130];     // 94
    // A two-byte number at an even offset. Like every multi-byte number here, it is read straight
    // from memory, so the bytes in the file are in host order.
    uint16_t controlledByAC;       // 224
    char loginUser[17];            // 226
    char customerserialnumber[41]; // 243
    char fwVersion2[18];           // 284
    uint16_t bootupimageid;        // 302
    // Each IPv4 field holds the four octets in the order they are written. agentIpAddr[0] is the
    // first number of the dotted form, which DiscoveryCallback prints as [0].[1].[2].[3].
    uint8_t agentIpAddr[4];        // 304
    uint8_t agentNetmask[4];       // 308
    uint8_t agentGateway[4];       // 312
    uint8_t agentDNS1[4];          // 316
    uint8_t agentDNS2[4];          // 320
    uint8_t trapIpAddr[4];         // 324
    // 21 bytes: up to 20 characters and the terminating NUL, like the other 21-byte texts.
    char newPasseord[21];          // 328
    char oldPassword[21];          // 349
    uint16_t dhcpMode;             // 370
    char fwVersion[18];            // 372
    uint16_t productType;          // 390
    uint16_t httpPort;             // 392
    // Two unused bytes that put groupTimer, a four-byte number, at 396, a multiple of four.
    uint8_t reserved394[2];        // 394
    uint32_t groupTimer;           // 396
    uint16_t lldpMode;             // 400
    char lldpAuthenkey[22];        // 402
    uint16_t snmpMode;             // 424
    uint16_t agentProtoVer;        // 426
    uint16_t agentFamilyType;      // 428
    uint16_t agentInterfaceVer;    // 430
    uint32_t upgradeDelayTime;     // 432
    uint32_t upgradeRebootTime;    // 436
    uint16_t vlanID;               // 440
    // Two unused bytes that move upgradeEreaseFlashTime from 442 to 444, a multiple of four.
    uint8_t reserved442[2];        // 442
    uint32_t upgradeEreaseFlashTime; // 444
    uint16_t deviceMode;           // 448
    // The 51 bytes here and in rxOfRemoteDevice make rxOfRemoteDevice start at 501 and remotesNum
    // at 552 (450 + 51 + 51).
    char txOfRemoteDevice[51];     // 450
    char rxOfRemoteDevice[51];     // 501
    uint16_t remotesNum;           // 552
    // 202 bytes of text. Nothing in these files reads remotesNum to limit how much of this field
    // is used.
    char remoteMacAddr[202];       // 554
    // This word carries answer flags such as FUN_UTF8_NAMES in an agent's answer, and the SEL_
    // bits in a record built for a command. Which meaning applies depends on the kind of record,
    // not on the bits themselves.
    uint32_t funBitmap0;           // 756
    uint32_t funBitmap1;           // 760
    uint32_t funBitmap2;           // 764
    uint32_t funBitmap3;           // 768
    char errString[128];           // 772
    char eventText[256];           // 900
    // The key the discovered-agent table uses. UpdateAgentTableEntry and DiscoverRemove compare
    // these six bytes with memcmp, and SwitchMacKey turns them into a 64-bit key.
    uint8_t macAddr[6];            // 1156
    // Two unused bytes that bring isLoaderMode from 1162 to 1164, a multiple of four.
    uint8_t reserved1162[2];       // 1162
    uint32_t isLoaderMode;         // 1164
    uint16_t wifiEnable;           // 1168
    char wifiSSID[33];             // 1170
    char wifiKey[65];              // 1203
    char wifiSecurity[36];         // 1268
    uint8_t radiusIP[4];           // 1304
    uint16_t radiusPort;           // 1308
    char radiusSecret[66];         // 1310
    uint16_t wifiChannel;          // 1376
    uint16_t wifiCurrentChannel;   // 1378
    char wifi80211Mode[18];        // 1380
    uint16_t wifiVisible;          // 1398
    uint16_t wifiSSIDIsolution;    // 1400
    uint16_t wifiVlanID;           // 1402
    char bandwidthControl[28];     // 1404
    char rssiScanner[12];          // 1432
    uint16_t txPowerLevel;         // 1444
    uint16_t wifiEnable5G;         // 1446
    char wifiSSID5G[33];           // 1448
    char wifiKey5G[65];            // 1481
    char wifiSecurity5G[34];       // 1546
    uint8_t radiusIP5G[4];         // 1580
    uint16_t radiusPort5G;         // 1584
    char radiusSecret5G[66];       // 1586
    uint16_t wifiChannel5G;        // 1652
    uint16_t wifiCurrentChannel5G; // 1654
    char wifi80211Mode5G[18];      // 1656
    uint16_t wifiVisible5G;        // 1674
    uint16_t wifiSSIDIsolution5G;  // 1676
    uint16_t wifiVlanID5G;         // 1678
    char bandwidthControl5G[28];   // 1680
    char rssiScanner5G[12];        // 1708
    uint16_t txPowerLevel5G;       // 1720
    // wifiBand[17] ends at 1739 and fwDomain[5] ends at 1744, so wifiSupportChannel starts at
    // 1744.
    char wifiBand[17];             // 1722
    char fwDomain[5];              // 1739
    char wifiSupportChannel[101];  // 1744
    char wifiSupportChannel5G[101]; // 1845
    char wifiChannelWidth[9];      // 1946
    char wifiChannelWidth5G[9];    // 1955
    uint16_t wifiBandSteering;     // 1964
    // The last field. It ends at 1966 + 2 = 1968, the size checked below.
    uint16_t wifiRoaming;          // 1966
};
#pragma pack(pop)

// Any change to a field's size or order changes the record length and breaks the build here. A
// device-list file written with one layout would not read correctly with another.
static_assert(sizeof(AgentRecord) == 1968, "AgentRecord is a file format");
// Each offset check pins one field to its byte position in the file. A field resized earlier in
// the struct fails at the first check after it, which shows where the layout moved.
static_assert(offsetof(AgentRecord, systemName) == 41, "layout");
static_assert(offsetof(AgentRecord, location) == 62, "layout");
static_assert(offsetof(AgentRecord, systemTime) == 83, "layout");
static_assert(offsetof(AgentRecord, controllerIPURL) == 94, "layout");
static_assert(offsetof(AgentRecord, controlledByAC) == 224, "layout");
static_assert(offsetof(AgentRecord, loginUser) == 226, "layout");
static_assert(offsetof(AgentRecord, customerserialnumber) == 243, "layout");
static_assert(offsetof(AgentRecord, fwVersion2) == 284, "layout");
static_assert(offsetof(AgentRecord, bootupimageid) == 302, "layout");
static_assert(offsetof(AgentRecord, agentIpAddr) == 304, "layout");
static_assert(offsetof(AgentRecord, agentNetmask) == 308, "layout");
static_assert(offsetof(AgentRecord, agentGateway) == 312, "layout");
static_assert(offsetof(AgentRecord, agentDNS1) == 316, "layout");
static_assert(offsetof(AgentRecord, agentDNS2) == 320, "layout");
static_assert(offsetof(AgentRecord, trapIpAddr) == 324, "layout");
static_assert(offsetof(AgentRecord, newPasseord) == 328, "layout");
static_assert(offsetof(AgentRecord, oldPassword) == 349, "layout");
static_assert(offsetof(AgentRecord, dhcpMode) == 370, "layout");
static_assert(offsetof(AgentRecord, fwVersion) == 372, "layout");
static_assert(offsetof(AgentRecord, productType) == 390, "layout");
static_assert(offsetof(AgentRecord, httpPort) == 392, "layout");
static_assert(offsetof(AgentRecord, groupTimer) == 396, "layout");
static_assert(offsetof(AgentRecord, lldpMode) == 400, "layout");
static_assert(offsetof(AgentRecord, lldpAuthenkey) == 402, "layout");
static_assert(offsetof(AgentRecord, snmpMode) == 424, "layout");
static_assert(offsetof(AgentRecord, agentProtoVer) == 426, "layout");
static_assert(offsetof(AgentRecord, agentFamilyType) == 428, "layout");
static_assert(offsetof(AgentRecord, agentInterfaceVer) == 430, "layout");
static_assert(offsetof(AgentRecord, upgradeDelayTime) == 432, "layout");
static_assert(offsetof(AgentRecord, upgradeRebootTime) == 436, "layout");
static_assert(offsetof(AgentRecord, vlanID) == 440, "layout");
static_assert(offsetof(AgentRecord, upgradeEreaseFlashTime) == 444, "layout");
static_assert(offsetof(AgentRecord, deviceMode) == 448, "layout");
static_assert(offsetof(AgentRecord, txOfRemoteDevice) == 450, "layout");
static_assert(offsetof(AgentRecord, rxOfRemoteDevice) == 501, "layout");
static_assert(offsetof(AgentRecord, remotesNum) == 552, "layout");
static_assert(offsetof(AgentRecord, remoteMacAddr) == 554, "layout");
static_assert(offsetof(AgentRecord, funBitmap0) == 756, "layout");
static_assert(offsetof(AgentRecord, funBitmap3) == 768, "layout");
static_assert(offsetof(AgentRecord, errString) == 772, "layout");
static_assert(offsetof(AgentRecord, eventText) == 900, "layout");
static_assert(offsetof(AgentRecord, macAddr) == 1156, "layout");
static_assert(offsetof(AgentRecord, isLoaderMode) == 1164, "layout");
static_assert(offsetof(AgentRecord, wifiEnable) == 1168, "layout");
static_assert(offsetof(AgentRecord, wifiSSID) == 1170, "layout");
static_assert(offsetof(AgentRecord, wifiKey) == 1203, "layout");
static_assert(offsetof(AgentRecord, wifiSecurity) == 1268, "layout");
static_assert(offsetof(AgentRecord, radiusIP) == 1304, "layout");
static_assert(offsetof(AgentRecord, radiusPort) == 1308, "layout");
static_assert(offsetof(AgentRecord, radiusSecret) == 1310, "layout");
static_assert(offsetof(AgentRecord, wifiChannel) == 1376, "layout");
static_assert(offsetof(AgentRecord, wifiCurrentChannel) == 1378, "layout");
static_assert(offsetof(AgentRecord, wifi80211Mode) == 1380, "layout");
static_assert(offsetof(AgentRecord, wifiVisible) == 1398, "layout");
static_assert(offsetof(AgentRecord, wifiSSIDIsolution) == 1400, "layout");
static_assert(offsetof(AgentRecord, wifiVlanID) == 1402, "layout");
static_assert(offsetof(AgentRecord, bandwidthControl) == 1404, "layout");
static_assert(offsetof(AgentRecord, rssiScanner) == 1432, "layout");
static_assert(offsetof(AgentRecord, txPowerLevel) == 1444, "layout");
static_assert(offsetof(AgentRecord, wifiEnable5G) == 1446, "layout");
static_assert(offsetof(AgentRecord, wifiSSID5G) == 1448, "layout");
static_assert(offsetof(AgentRecord, wifiKey5G) == 1481, "layout");
static_assert(offsetof(AgentRecord, wifiSecurity5G) == 1546, "layout");
static_assert(offsetof(AgentRecord, radiusIP5G) == 1580, "layout");
static_assert(offsetof(AgentRecord, radiusPort5G) == 1584, "layout");
static_assert(offsetof(AgentRecord, radiusSecret5G) == 1586, "layout");
static_assert(offsetof(AgentRecord, wifiChannel5G) == 1652, "layout");
static_assert(offsetof(AgentRecord, wifiCurrentChannel5G) == 1654, "layout");
static_assert(offsetof(AgentRecord, wifi80211Mode5G) == 1656, "layout");
static_assert(offsetof(AgentRecord, wifiVisible5G) == 1674, "layout");
static_assert(offsetof(AgentRecord, wifiSSIDIsolution5G) == 1676, "layout");
static_assert(offsetof(AgentRecord, wifiVlanID5G) == 1678, "layout");
static_assert(offsetof(AgentRecord, bandwidthControl5G) == 1680, "layout");
static_assert(offsetof(AgentRecord, rssiScanner5G) == 1708, "layout");
static_assert(offsetof(AgentRecord, txPowerLevel5G) == 1720, "layout");
static_assert(offsetof(AgentRecord, wifiBand) == 1722, "layout");
static_assert(offsetof(AgentRecord, fwDomain) == 1739, "layout");
static_assert(offsetof(AgentRecord, wifiSupportChannel) == 1744, "layout");
static_assert(offsetof(AgentRecord, wifiSupportChannel5G) == 1845, "layout");
static_assert(offsetof(AgentRecord, wifiChannelWidth) == 1946, "layout");
static_assert(offsetof(AgentRecord, wifiChannelWidth5G) == 1955, "layout");
static_assert(offsetof(AgentRecord, wifiBandSteering) == 1964, "layout");
static_assert(offsetof(AgentRecord, wifiRoaming) == 1966, "layout");

// Bit 29 of funBitmap0: systemName and location are UTF-8, else legacy code page.
const uint32_t FUN_UTF8_NAMES = 0x20000000u;

// Selection bits of funBitmap0 in a record built for a command.
const uint32_t SEL_PRODUCT_NAME = 0x00000001u;
// Each selection constant is a single bit, so they combine with OR. For example, SEL_IP_ADDR |
// SEL_NETMASK is 0x18.
const uint32_t SEL_SYSTEM_NAME = 0x00000002u;
const uint32_t SEL_LOCATION = 0x00000004u;
const uint32_t SEL_IP_ADDR = 0x00000008u;
const uint32_t SEL_NETMASK = 0x00000010u;
// The values skip 0x20 and 0x40. The bits are not consecutive.
const uint32_t SEL_NEW_PASSWORD = 0x00000080u;
const uint32_t SEL_OLD_PASSWORD = 0x00000100u;
const uint32_t SEL_NO_DHCP_MODE = 0x00000200u;
// Bit 21 of funBitmap0.
const uint32_t SEL_GROUP_TIMER = 0x00200000u;
// Bit 31, the top bit of funBitmap0.
const uint32_t SEL_LOADER_TYPES = 0x80000000u;
