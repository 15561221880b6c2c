// The accessor table of ns__SwitchInfo: one row per member, in the order of
// Device.h (the contract's order, which the unit tests hold it to).
#include "service/switch_members.h"
#include <cstring>

// Each macro sets only the pointer of its kind and leaves the other four null, and #f makes the
// row's name the member's own identifier, so a name that is not a member of ns__SwitchInfo fails
// to compile instead of giving a row a wrong name.
#define MEMBER_TEXT(f) {#f, MEMBER_TEXT, &ns__SwitchInfo::f, nullptr, nullptr, nullptr, nullptr}
#define MEMBER_WIDE(f) {#f, MEMBER_WIDE, nullptr, &ns__SwitchInfo::f, nullptr, nullptr, nullptr}
#define MEMBER_U16(f) {#f, MEMBER_U16, nullptr, nullptr, &ns__SwitchInfo::f, nullptr, nullptr}
#define MEMBER_U32(f) {#f, MEMBER_U32, nullptr, nullptr, nullptr, &ns__SwitchInfo::f, nullptr}
#define MEMBER_I32(f) {#f, MEMBER_I32, nullptr, nullptr, nullptr, nullptr, &ns__SwitchInfo::f}

// SwitchMemberTable hands callers the rows in this order, so adding or moving a row changes the
// order they walk the members in.
static const SwitchMember s_members[] = {
    MEMBER_TEXT(productName),
    MEMBER_WIDE(systemName),
    MEMBER_WIDE(location),
    MEMBER_TEXT(systemTime),
    MEMBER_TEXT(controllerIPURL),
    MEMBER_U16(controlledByAC),
    MEMBER_TEXT(loginUser),
    MEMBER_TEXT(customerserialnumber),
    MEMBER_TEXT(fwVersion2),
    MEMBER_U16(bootupimageid),
    MEMBER_TEXT(agentIpAddr),
    MEMBER_TEXT(agentNetmask),
    MEMBER_TEXT(agentGateway),
    MEMBER_TEXT(agentDNS1),
    MEMBER_TEXT(agentDNS2),
    MEMBER_TEXT(trapIpAddr),
    MEMBER_TEXT(newPasseord),
    MEMBER_TEXT(oldPassword),
    MEMBER_U16(dhcpMode),
    MEMBER_TEXT(fwVersion),
    MEMBER_U16(productType),
    MEMBER_U16(httpPort),
    MEMBER_U32(groupTimer),
    MEMBER_U16(lldpMode),
    MEMBER_TEXT(lldpAuthenkey),
    MEMBER_U16(snmpMode),
    MEMBER_U16(agentProtoVer),
    MEMBER_U16(agentFamilyType),
    MEMBER_U16(agentInterfaceVer),
    MEMBER_U32(upgradeDelayTime),
    MEMBER_U32(upgradeRebootTime),
    MEMBER_U32(upgradeEreaseFlashTime),
    MEMBER_U16(vlanID),
    MEMBER_U16(deviceMode),
    MEMBER_U16(remotesNum),
    MEMBER_TEXT(remoteMacAddr),
    MEMBER_TEXT(txOfRemoteDevice),
    MEMBER_TEXT(rxOfRemoteDevice),
    MEMBER_U32(funBitmap0),
    MEMBER_U32(funBitmap1),
    MEMBER_U32(funBitmap2),
    MEMBER_U32(funBitmap3),
    MEMBER_TEXT(errString),
    MEMBER_TEXT(macAddr),
    MEMBER_I32(isLoaderMode),
    MEMBER_U16(wifiEnable),
    MEMBER_TEXT(wifiSSID),
    MEMBER_TEXT(wifiKey),
    MEMBER_TEXT(wifiBand),
    MEMBER_U16(wifiChannel),
    MEMBER_U16(wifiCurrentChannel),
    MEMBER_TEXT(wifiSecurity),
    MEMBER_TEXT(radiusIP),
    MEMBER_U32(radiusPort),
    MEMBER_TEXT(radiusSecret),
    MEMBER_TEXT(wifi80211Mode),
    MEMBER_U16(wifiVisible),
    MEMBER_TEXT(wifiSupportChannel),
    MEMBER_TEXT(wifiChannelWidth),
    MEMBER_U16(wifiSSIDIsolution),
    MEMBER_U16(wifiVlanID),
    MEMBER_TEXT(bandwidthControl),
    MEMBER_TEXT(rssiScanner),
    MEMBER_U32(txPowerLevel),
    MEMBER_U16(wifiEnable5G),
    MEMBER_TEXT(wifiSSID5G),
    MEMBER_TEXT(wifiKey5G),
    MEMBER_U16(wifiChannel5G),
    MEMBER_U16(wifiCurrentChannel5G),
    MEMBER_TEXT(wifiSecurity5G),
    MEMBER_TEXT(radiusIP5G),
    MEMBER_U32(radiusPort5G),
    MEMBER_TEXT(radiusSecret5G),
    MEMBER_TEXT(wifi80211Mode5G),
    MEMBER_U16(wifiVisible5G),
    MEMBER_TEXT(wifiSupportChannel5G),
    MEMBER_TEXT(wifiChannelWidth5G),
    MEMBER_U16(wifiSSIDIsolution5G),
    MEMBER_U16(wifiVlanID5G),
    MEMBER_TEXT(bandwidthControl5G),
    MEMBER_TEXT(rssiScanner5G),
    MEMBER_U32(txPowerLevel5G),
    MEMBER_TEXT(fwDomain),
    MEMBER_U16(wifiBandSteering),
    MEMBER_U16(wifiRoaming),
};

// The table is static, so the returned pointer stays valid for the whole run; *count is its row
// count, not a byte size.
const SwitchMember *SwitchMemberTable(size_t *count)
{
    *count = sizeof(s_members) / sizeof(s_members[0]);
    return s_members;
}

// A linear, case-sensitive search by exact name that returns the first matching row, or null when
// no row has that name.
const SwitchMember *FindSwitchMember(const char *name)
{
    for (const SwitchMember &m : s_members)
        if (strcmp(m.name, name) == 0)
            return &m;
    return nullptr;
}

// Text and wide members give 0. An I32 member is cast, so -1 comes back as 4294967295, and
// SetMemberNumber casts it back to -1.
uint32_t MemberNumber(const ns__SwitchInfo &info, const SwitchMember &m)
{
    switch (m.kind) {
    case MEMBER_U16: return info.*m.u16;
    case MEMBER_U32: return info.*m.u32;
    case MEMBER_I32: return (uint32_t)(info.*m.i32);
    default: return 0;
    }
}

// A U16 keeps only the low 16 bits: 70000 is stored as 70000 - 65536 = 4464. A text or wide member
// is left unchanged.
void SetMemberNumber(ns__SwitchInfo *info, const SwitchMember &m, uint32_t value)
{
    switch (m.kind) {
    case MEMBER_U16: info->*m.u16 = (unsigned short)value; break;
    case MEMBER_U32: info->*m.u32 = value; break;
    case MEMBER_I32: info->*m.i32 = (int)value; break;
    default: break;
    }
}

// Strings are copied through their member pointer. A number makes a round trip through uint32_t,
// which keeps its value for each of the three number kinds.
void CopyMember(const ns__SwitchInfo &from, ns__SwitchInfo *to, const SwitchMember &m)
{
    switch (m.kind) {
    case MEMBER_TEXT: to->*m.text = from.*m.text; break;
    case MEMBER_WIDE: to->*m.wide = from.*m.wide; break;
    default: SetMemberNumber(to, m, MemberNumber(from, m)); break;
    }
}

// Both names stringify here, so this array holds every argument in order, operate included. A
// trailing comma is allowed in an array initializer.
#define ARGUMENT_NAME(name) #name,
#define OTHER_NAME(type, name) #name,
static const char *const s_cfgExArguments[] = {SET_DEVICE_CFG_EX_ARGUMENTS(ARGUMENT_NAME, OTHER_NAME)};
// NO_NAME expands to nothing, so the OTHER entries drop out and this array holds only the
// arguments that are ns__SwitchInfo members.
#define MEMBER_NAME(name) #name,
#define NO_NAME(type, name)
static const char *const s_cfgExMembers[] = {SET_DEVICE_CFG_EX_ARGUMENTS(MEMBER_NAME, NO_NAME)};

const char *const *SetDeviceCfgExArguments(size_t *count)
{
    *count = sizeof(s_cfgExArguments) / sizeof(s_cfgExArguments[0]);
    return s_cfgExArguments;
}

// operate is in s_cfgExArguments but not in s_cfgExMembers, so it gives false here, as does any
// name not in the argument list.
bool SetDeviceCfgExTakesMember(const char *name)
{
    for (const char *m : s_cfgExMembers)
        if (strcmp(m, name) == 0)
            return true;
    return false;
}
