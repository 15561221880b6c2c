// Conversions between the engine's AgentRecord and the service type SwitchInfo.
#include "service/convert.h"
#include "engine/agent_table.h"
#include "engine/text_forms.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include <cstdio>
#include <cstring>

// A field's text up to its NUL, never beyond the field (records loaded from
// files may lack the NUL).
template <size_t N>
static std::string FieldText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// Cut to the field's capacity; the field keeps its terminating NUL.
template <size_t N>
static void SetFieldText(char (&field)[N], const std::string &text)
{
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    memcpy(field, text.data(), n);
    field[n] = 0;
}

// Agents' texts go out in SOAP responses: they must be valid UTF-8 without the
// control characters XML refuses, or one odd switch breaks the whole list.
template <size_t N>
static std::string AgentText(const char (&field)[N])
{
    return MakeXmlText(FieldText(field));
}

// systemName and location: UTF-8 when the agent says so, else its legacy code page.
template <size_t N>
static std::wstring NameToWide(const char (&field)[N], bool utf8)
{
    std::string bytes = FieldText(field);
    std::wstring w = utf8 ? Utf8ToWide(bytes) : LegacyToWide(bytes);
    size_t maxChars = utf8 ? N - 1 : N;
    if (w.size() > maxChars)
        w.resize(maxChars);
    return MakeXmlText(w);
}

// At most N - 1 bytes, cut between characters, so the NUL always fits.
template <size_t N>
static void SetFieldName(char (&field)[N], const std::wstring &text, bool utf8)
{
    std::string bytes = utf8 ? WideToUtf8(text, N - 1) : WideToLegacy(text, N - 1);
    SetFieldText(field, bytes);
}

ns__SwitchInfo SwitchInfoConvertToUIStruct(const AgentRecord &rec)
{
    Log(LOG_DEBUG, "SwitchInfoConvertToUIStruct begin.-------");
    ns__SwitchInfo info;
    bool utf8 = (rec.funBitmap0 & FUN_UTF8_NAMES) != 0;

    info.productName = AgentText(rec.productName);
    info.systemName = NameToWide(rec.systemName, utf8);
    info.location = NameToWide(rec.location, utf8);
    info.systemTime = AgentText(rec.systemTime);
    info.controllerIPURL = AgentText(rec.controllerIPURL);
    info.controlledByAC = rec.controlledByAC;
    info.loginUser = AgentText(rec.loginUser);
    info.customerserialnumber = AgentText(rec.customerserialnumber);
    info.fwVersion2 = AgentText(rec.fwVersion2);
    info.bootupimageid = rec.bootupimageid;
    info.agentIpAddr = IpToText(rec.agentIpAddr);
    info.agentNetmask = IpToText(rec.agentNetmask);
    info.agentGateway = IpToText(rec.agentGateway);
    info.agentDNS1 = IpToText(rec.agentDNS1);
    info.agentDNS2 = IpToText(rec.agentDNS2);
    info.trapIpAddr = IpToText(rec.trapIpAddr);
    // Switch passwords are secrets: no response carries them, so newPasseord
    // and oldPassword stay empty.
    info.dhcpMode = rec.dhcpMode;
    info.fwVersion = AgentText(rec.fwVersion);
    info.productType = rec.productType;
    info.httpPort = rec.httpPort;
    info.groupTimer = rec.groupTimer;
    info.lldpMode = rec.lldpMode;
    info.lldpAuthenkey = AgentText(rec.lldpAuthenkey);
    info.snmpMode = rec.snmpMode;
    info.agentProtoVer = rec.agentProtoVer;
    info.agentFamilyType = rec.agentFamilyType;
    info.agentInterfaceVer = rec.agentInterfaceVer;
    info.upgradeDelayTime = rec.upgradeDelayTime;
    info.upgradeRebootTime = rec.upgradeRebootTime;
    info.upgradeEreaseFlashTime = rec.upgradeEreaseFlashTime;
    info.vlanID = rec.vlanID;
    info.deviceMode = rec.deviceMode;
    info.remotesNum = rec.remotesNum;
    info.remoteMacAddr = AgentText(rec.remoteMacAddr);
    info.txOfRemoteDevice = AgentText(rec.txOfRemoteDevice);
    info.rxOfRemoteDevice = AgentText(rec.rxOfRemoteDevice);
    info.funBitmap0 = rec.funBitmap0;
    info.funBitmap1 = rec.funBitmap1;
    info.funBitmap2 = rec.funBitmap2;
    info.funBitmap3 = rec.funBitmap3;
    info.errString = AgentText(rec.errString);
    info.macAddr = MacToText(rec.macAddr);
    info.isLoaderMode = (int)rec.isLoaderMode;
    info.wifiEnable = rec.wifiEnable;
    info.wifiSSID = AgentText(rec.wifiSSID);
    info.wifiKey = AgentText(rec.wifiKey);
    info.wifiBand = AgentText(rec.wifiBand);
    info.wifiChannel = rec.wifiChannel;
    info.wifiCurrentChannel = rec.wifiCurrentChannel;
    info.wifiSecurity = AgentText(rec.wifiSecurity);
    info.radiusIP = IpToText(rec.radiusIP);
    info.radiusPort = rec.radiusPort;
    info.radiusSecret = AgentText(rec.radiusSecret);
    info.wifi80211Mode = AgentText(rec.wifi80211Mode);
    info.wifiVisible = rec.wifiVisible;
    info.wifiSupportChannel = AgentText(rec.wifiSupportChannel);
    info.wifiChannelWidth = AgentText(rec.wifiChannelWidth);
    info.wifiSSIDIsolution = rec.wifiSSIDIsolution;
    info.wifiVlanID = rec.wifiVlanID;
    info.bandwidthControl = AgentText(rec.bandwidthControl);
    info.rssiScanner = AgentText(rec.rssiScanner);
    info.txPowerLevel = rec.txPowerLevel;
    info.wifiEnable5G = rec.wifiEnable5G;
    info.wifiSSID5G = AgentText(rec.wifiSSID5G);
    info.wifiKey5G = AgentText(rec.wifiKey5G);
    info.wifiChannel5G = rec.wifiChannel5G;
    info.wifiCurrentChannel5G = rec.wifiCurrentChannel5G;
    info.wifiSecurity5G = AgentText(rec.wifiSecurity5G);
    info.radiusIP5G = IpToText(rec.radiusIP5G);
    info.radiusPort5G = rec.radiusPort5G;
    info.radiusSecret5G = AgentText(rec.radiusSecret5G);
    info.wifi80211Mode5G = AgentText(rec.wifi80211Mode5G);
    info.wifiVisible5G = rec.wifiVisible5G;
    info.wifiSupportChannel5G = AgentText(rec.wifiSupportChannel5G);
    info.wifiChannelWidth5G = AgentText(rec.wifiChannelWidth5G);
    info.wifiSSIDIsolution5G = rec.wifiSSIDIsolution5G;
    info.wifiVlanID5G = rec.wifiVlanID5G;
    info.bandwidthControl5G = AgentText(rec.bandwidthControl5G);
    info.rssiScanner5G = AgentText(rec.rssiScanner5G);
    info.txPowerLevel5G = rec.txPowerLevel5G;
    info.fwDomain = AgentText(rec.fwDomain);
    info.wifiBandSteering = rec.wifiBandSteering;
    info.wifiRoaming = rec.wifiRoaming;
    // The event text (item 31) has no SwitchInfo member.
    return info;
}

int UIStructConvertToSwitchInfo(const ns__SwitchInfo &info, AgentRecord *rec)
{
    memset(rec, 0, sizeof(*rec));
    bool utf8 = (info.funBitmap0 & FUN_UTF8_NAMES) != 0;
    int rc = 0;

    SetFieldText(rec->productName, info.productName);
    SetFieldName(rec->systemName, info.systemName, utf8);
    SetFieldName(rec->location, info.location, utf8);
    SetFieldText(rec->systemTime, info.systemTime);
    SetFieldText(rec->controllerIPURL, info.controllerIPURL);
    rec->controlledByAC = info.controlledByAC;
    SetFieldText(rec->loginUser, info.loginUser);
    SetFieldText(rec->customerserialnumber, info.customerserialnumber);
    SetFieldText(rec->fwVersion2, info.fwVersion2);
    rec->bootupimageid = info.bootupimageid;

    // A malformed address must never reach a switch: the caller answers with a
    // fault and sends nothing. Only the first three travel in a command; the
    // others are read leniently ("0", "10.0.0"), as front ends write them.
    const struct {
        const std::string *text;
        uint8_t *ip;
        bool sent;
    } addresses[] = {
        {&info.agentIpAddr, rec->agentIpAddr, true}, {&info.agentNetmask, rec->agentNetmask, true},
        {&info.agentGateway, rec->agentGateway, true}, {&info.agentDNS1, rec->agentDNS1, false},
        {&info.agentDNS2, rec->agentDNS2, false}, {&info.trapIpAddr, rec->trapIpAddr, false},
        {&info.radiusIP, rec->radiusIP, false}, {&info.radiusIP5G, rec->radiusIP5G, false},
    };
    for (const auto &a : addresses)
        if ((a.sent ? TextToIp(*a.text, a.ip) : TextToIpLenient(*a.text, a.ip)) != 0)
            rc = -1;

    SetFieldText(rec->newPasseord, info.newPasseord);
    SetFieldText(rec->oldPassword, info.oldPassword);
    rec->dhcpMode = info.dhcpMode;
    SetFieldText(rec->fwVersion, info.fwVersion);
    rec->productType = info.productType;
    rec->httpPort = info.httpPort;
    rec->groupTimer = info.groupTimer;
    rec->lldpMode = info.lldpMode;
    SetFieldText(rec->lldpAuthenkey, info.lldpAuthenkey);
    rec->snmpMode = info.snmpMode;
    rec->agentProtoVer = info.agentProtoVer;
    rec->agentFamilyType = info.agentFamilyType;
    rec->agentInterfaceVer = info.agentInterfaceVer;
    rec->upgradeDelayTime = info.upgradeDelayTime;
    rec->upgradeRebootTime = info.upgradeRebootTime;
    rec->upgradeEreaseFlashTime = info.upgradeEreaseFlashTime;
    rec->vlanID = info.vlanID;
    // deviceMode, remotesNum, remoteMacAddr, txOfRemoteDevice and
    // rxOfRemoteDevice are the agent's own reports: never taken from the user.
    rec->funBitmap0 = info.funBitmap0;
    rec->funBitmap1 = info.funBitmap1;
    rec->funBitmap2 = info.funBitmap2;
    rec->funBitmap3 = info.funBitmap3;
    SetFieldText(rec->errString, info.errString);
    TextToMac(info.macAddr, rec->macAddr);   // malformed: the MAC stays zero
    rec->isLoaderMode = (uint32_t)info.isLoaderMode;
    rec->wifiEnable = info.wifiEnable;
    SetFieldText(rec->wifiSSID, info.wifiSSID);
    SetFieldText(rec->wifiKey, info.wifiKey);
    SetFieldText(rec->wifiBand, info.wifiBand);
    rec->wifiChannel = info.wifiChannel;
    rec->wifiCurrentChannel = info.wifiCurrentChannel;
    SetFieldText(rec->wifiSecurity, info.wifiSecurity);
    rec->radiusPort = (uint16_t)info.radiusPort;
    SetFieldText(rec->radiusSecret, info.radiusSecret);
    SetFieldText(rec->wifi80211Mode, info.wifi80211Mode);
    rec->wifiVisible = info.wifiVisible;
    SetFieldText(rec->wifiSupportChannel, info.wifiSupportChannel);
    SetFieldText(rec->wifiChannelWidth, info.wifiChannelWidth);
    rec->wifiSSIDIsolution = info.wifiSSIDIsolution;
    rec->wifiVlanID = info.wifiVlanID;
    SetFieldText(rec->bandwidthControl, info.bandwidthControl);
    SetFieldText(rec->rssiScanner, info.rssiScanner);
    rec->txPowerLevel = (uint16_t)info.txPowerLevel;
    rec->wifiEnable5G = info.wifiEnable5G;
    SetFieldText(rec->wifiSSID5G, info.wifiSSID5G);
    SetFieldText(rec->wifiKey5G, info.wifiKey5G);
    rec->wifiChannel5G = info.wifiChannel5G;
    rec->wifiCurrentChannel5G = info.wifiCurrentChannel5G;
    SetFieldText(rec->wifiSecurity5G, info.wifiSecurity5G);
    rec->radiusPort5G = (uint16_t)info.radiusPort5G;
    SetFieldText(rec->radiusSecret5G, info.radiusSecret5G);
    SetFieldText(rec->wifi80211Mode5G, info.wifi80211Mode5G);
    rec->wifiVisible5G = info.wifiVisible5G;
    SetFieldText(rec->wifiSupportChannel5G, info.wifiSupportChannel5G);
    SetFieldText(rec->wifiChannelWidth5G, info.wifiChannelWidth5G);
    rec->wifiSSIDIsolution5G = info.wifiSSIDIsolution5G;
    rec->wifiVlanID5G = info.wifiVlanID5G;
    SetFieldText(rec->bandwidthControl5G, info.bandwidthControl5G);
    SetFieldText(rec->rssiScanner5G, info.rssiScanner5G);
    rec->txPowerLevel5G = (uint16_t)info.txPowerLevel5G;
    SetFieldText(rec->fwDomain, info.fwDomain);
    rec->wifiBandSteering = info.wifiBandSteering;
    rec->wifiRoaming = info.wifiRoaming;
    return rc;
}
