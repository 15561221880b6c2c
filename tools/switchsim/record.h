// SimRecord: one simulated switch's description, the values its answers carry
// as items. Texts are NUL-terminated within capacities that follow the longest
// value each item may carry; numbers are in host order; IPv4 addresses are their
// four bytes in network order. Only the simulator keeps it: no file or peer sees
// this layout.
#pragma once
#include <cstdint>

struct SimRecord {
    // Identity.
    char productName[41], systemName[21], location[21], systemTime[11], customerserialnumber[41];
    char fwVersion[18], fwVersion2[18], errString[128];
    uint8_t macAddr[6];
    uint16_t productType, bootupimageid;
    uint32_t isLoaderMode;
    // Header fields of every answer.
    uint16_t agentProtoVer, agentFamilyType, agentInterfaceVer;
    // Addresses and management.
    uint8_t agentIpAddr[4], agentNetmask[4], agentGateway[4], agentDNS1[4], agentDNS2[4], trapIpAddr[4];
    char controllerIPURL[130], loginUser[17], lldpAuthenkey[22];
    char newPasseord[21], oldPassword[21];
    uint16_t dhcpMode, httpPort, controlledByAC, lldpMode, snmpMode, vlanID, deviceMode;
    uint32_t groupTimer;
    // Neighbours.
    char txOfRemoteDevice[51], rxOfRemoteDevice[51], remoteMacAddr[202];
    uint16_t remotesNum;
    // Upgrade timing, in seconds.
    uint32_t upgradeDelayTime, upgradeRebootTime, upgradeEreaseFlashTime;
    // What the switch can do; bit 29 of the first: names and location in UTF-8.
    uint32_t funBitmap0, funBitmap1, funBitmap2, funBitmap3;
    // Wi-Fi, 2.4 GHz.
    char wifiSSID[33], wifiKey[65], wifiSecurity[36], radiusSecret[66], wifi80211Mode[18];
    char bandwidthControl[28], rssiScanner[12], wifiBand[17], fwDomain[5], wifiSupportChannel[101];
    char wifiChannelWidth[9];
    uint8_t radiusIP[4];
    uint16_t wifiEnable, radiusPort, wifiChannel, wifiCurrentChannel, wifiVisible, wifiSSIDIsolution;
    uint16_t wifiVlanID, txPowerLevel, wifiBandSteering, wifiRoaming;
    // Wi-Fi, 5 GHz.
    char wifiSSID5G[33], wifiKey5G[65], wifiSecurity5G[34], radiusSecret5G[66], wifi80211Mode5G[18];
    char bandwidthControl5G[28], rssiScanner5G[12], wifiSupportChannel5G[101], wifiChannelWidth5G[9];
    uint8_t radiusIP5G[4];
    uint16_t wifiEnable5G, radiusPort5G, wifiChannel5G, wifiCurrentChannel5G, wifiVisible5G;
    uint16_t wifiSSIDIsolution5G, wifiVlanID5G, txPowerLevel5G;
};

// funBitmap0: systemName and location are UTF-8, else the legacy code page.
const uint32_t FUN_UTF8_NAMES = 0x20000000u;
