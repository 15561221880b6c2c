// The members of ns__SwitchInfo by their contract names: one accessor per
// member, in the contract's order. Needs only the generated soapH.h, so the
// command-line client uses it too.
#pragma once
#include "soapH.h"
#include <cstddef>
#include <cstdint>
#include <string>

enum MemberKind { MEMBER_TEXT, MEMBER_WIDE, MEMBER_U16, MEMBER_U32, MEMBER_I32 };

// One member: the pointer of its kind is set, the others are null.
struct SwitchMember {
    const char *name;
    MemberKind kind;
    std::string ns__SwitchInfo::*text;
    std::wstring ns__SwitchInfo::*wide;
    unsigned short ns__SwitchInfo::*u16;
    unsigned int ns__SwitchInfo::*u32;
    int ns__SwitchInfo::*i32;
};

const SwitchMember *SwitchMemberTable(size_t *count);
const SwitchMember *FindSwitchMember(const char *name);

// A number member's value, and its setting (cut to the member's type).
uint32_t MemberNumber(const ns__SwitchInfo &info, const SwitchMember &m);
void SetMemberNumber(ns__SwitchInfo *info, const SwitchMember &m, uint32_t value);
// Copies one member from a description to another.
void CopyMember(const ns__SwitchInfo &from, ns__SwitchInfo *to, const SwitchMember &m);

// The arguments of SetDeviceCfgEx in Device.h's order: MEMBER(name) for one
// that is the ns__SwitchInfo member of that name (and type), OTHER(type, name)
// for the rest. The handler's parameter list and its copy into a description,
// and the CLI's call, are written out from it, so a new argument is one entry
// here. A parameter type that differs from Device.h leaves the handler
// undefined at the link; the names and order are held to the contract by
// tests/unit/agent_fields_test.cpp.
#define SET_DEVICE_CFG_EX_ARGUMENTS(MEMBER, OTHER)                                                             \
    MEMBER(systemName) MEMBER(location) MEMBER(systemTime) MEMBER(controllerIPURL) MEMBER(controlledByAC)      \
    MEMBER(loginUser) MEMBER(agentIpAddr) MEMBER(agentNetmask) MEMBER(agentGateway) MEMBER(agentDNS1)          \
    MEMBER(agentDNS2) MEMBER(trapIpAddr) MEMBER(newPasseord) MEMBER(oldPassword) MEMBER(dhcpMode)              \
    MEMBER(groupTimer) MEMBER(snmpMode) MEMBER(macAddr) MEMBER(vlanID) MEMBER(wifiEnable) MEMBER(wifiSSID)     \
    MEMBER(wifiKey) MEMBER(wifiBand) MEMBER(wifiChannel) MEMBER(wifiCurrentChannel) MEMBER(wifiSecurity)       \
    MEMBER(radiusIP) MEMBER(radiusPort) MEMBER(radiusSecret) MEMBER(wifi80211Mode) MEMBER(wifiVisible)         \
    MEMBER(wifiSupportChannel) MEMBER(wifiChannelWidth) MEMBER(wifiSSIDIsolution) MEMBER(wifiVlanID)           \
    MEMBER(bandwidthControl) MEMBER(rssiScanner) MEMBER(txPowerLevel) MEMBER(wifiEnable5G) MEMBER(wifiSSID5G)  \
    MEMBER(wifiKey5G) MEMBER(wifiChannel5G) MEMBER(wifiCurrentChannel5G) MEMBER(wifiSecurity5G)                \
    MEMBER(radiusIP5G) MEMBER(radiusPort5G) MEMBER(radiusSecret5G) MEMBER(wifi80211Mode5G)                     \
    MEMBER(wifiVisible5G) MEMBER(wifiSupportChannel5G) MEMBER(wifiChannelWidth5G) MEMBER(wifiSSIDIsolution5G)  \
    MEMBER(wifiVlanID5G) MEMBER(bandwidthControl5G) MEMBER(rssiScanner5G) MEMBER(txPowerLevel5G)               \
    OTHER(unsigned int, operate) MEMBER(fwDomain) MEMBER(wifiBandSteering) MEMBER(wifiRoaming)

// The argument names of SetDeviceCfgEx in order, from the list above.
const char *const *SetDeviceCfgExArguments(size_t *count);
// Whether the argument of that name is a member of ns__SwitchInfo.
bool SetDeviceCfgExTakesMember(const char *name);
