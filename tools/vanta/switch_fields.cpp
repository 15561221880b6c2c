// Output forms of switch descriptions. The field table follows the
// contract's member order, so JSON keys and CSV columns are its names.
#include "switch_fields.h"
#include <cstring>
#include "text.h"

enum FieldKind { KIND_TEXT, KIND_WIDE, KIND_U16, KIND_U32, KIND_I32 };

struct SwitchField {
    const char *name;
    FieldKind kind;
    std::string ns__SwitchInfo::*text;
    std::wstring ns__SwitchInfo::*wide;
    unsigned short ns__SwitchInfo::*u16;
    unsigned int ns__SwitchInfo::*u32;
    int ns__SwitchInfo::*i32;
};

#define FIELD_TEXT(f) {#f, KIND_TEXT, &ns__SwitchInfo::f, nullptr, nullptr, nullptr, nullptr}
#define FIELD_WIDE(f) {#f, KIND_WIDE, nullptr, &ns__SwitchInfo::f, nullptr, nullptr, nullptr}
#define FIELD_U16(f) {#f, KIND_U16, nullptr, nullptr, &ns__SwitchInfo::f, nullptr, nullptr}
#define FIELD_U32(f) {#f, KIND_U32, nullptr, nullptr, nullptr, &ns__SwitchInfo::f, nullptr}
#define FIELD_I32(f) {#f, KIND_I32, nullptr, nullptr, nullptr, nullptr, &ns__SwitchInfo::f}

static const SwitchField s_fields[] = {
    FIELD_TEXT(productName),
    FIELD_WIDE(systemName),
    FIELD_WIDE(location),
    FIELD_TEXT(systemTime),
    FIELD_TEXT(controllerIPURL),
    FIELD_U16(controlledByAC),
    FIELD_TEXT(loginUser),
    FIELD_TEXT(customerserialnumber),
    FIELD_TEXT(fwVersion2),
    FIELD_U16(bootupimageid),
    FIELD_TEXT(agentIpAddr),
    FIELD_TEXT(agentNetmask),
    FIELD_TEXT(agentGateway),
    FIELD_TEXT(agentDNS1),
    FIELD_TEXT(agentDNS2),
    FIELD_TEXT(trapIpAddr),
    FIELD_TEXT(newPasseord),
    FIELD_TEXT(oldPassword),
    FIELD_U16(dhcpMode),
    FIELD_TEXT(fwVersion),
    FIELD_U16(productType),
    FIELD_U16(httpPort),
    FIELD_U32(groupTimer),
    FIELD_U16(lldpMode),
    FIELD_TEXT(lldpAuthenkey),
    FIELD_U16(snmpMode),
    FIELD_U16(agentProtoVer),
    FIELD_U16(agentFamilyType),
    FIELD_U16(agentInterfaceVer),
    FIELD_U32(upgradeDelayTime),
    FIELD_U32(upgradeRebootTime),
    FIELD_U32(upgradeEreaseFlashTime),
    FIELD_U16(vlanID),
    FIELD_U16(deviceMode),
    FIELD_U16(remotesNum),
    FIELD_TEXT(remoteMacAddr),
    FIELD_TEXT(txOfRemoteDevice),
    FIELD_TEXT(rxOfRemoteDevice),
    FIELD_U32(funBitmap0),
    FIELD_U32(funBitmap1),
    FIELD_U32(funBitmap2),
    FIELD_U32(funBitmap3),
    FIELD_TEXT(errString),
    FIELD_TEXT(macAddr),
    FIELD_I32(isLoaderMode),
    FIELD_U16(wifiEnable),
    FIELD_TEXT(wifiSSID),
    FIELD_TEXT(wifiKey),
    FIELD_TEXT(wifiBand),
    FIELD_U16(wifiChannel),
    FIELD_U16(wifiCurrentChannel),
    FIELD_TEXT(wifiSecurity),
    FIELD_TEXT(radiusIP),
    FIELD_U32(radiusPort),
    FIELD_TEXT(radiusSecret),
    FIELD_TEXT(wifi80211Mode),
    FIELD_U16(wifiVisible),
    FIELD_TEXT(wifiSupportChannel),
    FIELD_TEXT(wifiChannelWidth),
    FIELD_U16(wifiSSIDIsolution),
    FIELD_U16(wifiVlanID),
    FIELD_TEXT(bandwidthControl),
    FIELD_TEXT(rssiScanner),
    FIELD_U32(txPowerLevel),
    FIELD_U16(wifiEnable5G),
    FIELD_TEXT(wifiSSID5G),
    FIELD_TEXT(wifiKey5G),
    FIELD_U16(wifiChannel5G),
    FIELD_U16(wifiCurrentChannel5G),
    FIELD_TEXT(wifiSecurity5G),
    FIELD_TEXT(radiusIP5G),
    FIELD_U32(radiusPort5G),
    FIELD_TEXT(radiusSecret5G),
    FIELD_TEXT(wifi80211Mode5G),
    FIELD_U16(wifiVisible5G),
    FIELD_TEXT(wifiSupportChannel5G),
    FIELD_TEXT(wifiChannelWidth5G),
    FIELD_U16(wifiSSIDIsolution5G),
    FIELD_U16(wifiVlanID5G),
    FIELD_TEXT(bandwidthControl5G),
    FIELD_TEXT(rssiScanner5G),
    FIELD_U32(txPowerLevel5G),
    FIELD_TEXT(fwDomain),
    FIELD_U16(wifiBandSteering),
    FIELD_U16(wifiRoaming),
};

// The field's value as text; *number tells whether it is a number.
static std::string FieldText(const ns__SwitchInfo &info, const SwitchField &f, bool *number)
{
    *number = f.kind != KIND_TEXT && f.kind != KIND_WIDE;
    switch (f.kind) {
    case KIND_TEXT: return info.*f.text;
    case KIND_WIDE: return WideToUtf8(info.*f.wide);
    case KIND_U16: return std::to_string(info.*f.u16);
    case KIND_U32: return std::to_string(info.*f.u32);
    case KIND_I32: return std::to_string(info.*f.i32);
    }
    return "";
}

// Wi-Fi keys and RADIUS secrets: shown as MASK (when set) unless asked for.
static bool IsSecret(const char *name)
{
    static const char *const SECRETS[] = {"wifiKey", "wifiKey5G", "radiusSecret", "radiusSecret5G",
                                          "oldPassword", "newPasseord"};
    for (const char *s : SECRETS)
        if (!strcmp(name, s))
            return true;
    return false;
}
static const char MASK[] = "********";

static std::string ShownText(const ns__SwitchInfo &info, const SwitchField &f, bool showSecrets, bool *number)
{
    std::string v = FieldText(info, f, number);
    return !showSecrets && IsSecret(f.name) && !v.empty() ? MASK : v;
}

nlohmann::ordered_json SwitchJson(const ns__SwitchInfo &info, bool showSecrets)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const SwitchField &f : s_fields) {
        bool number;
        std::string v = ShownText(info, f, showSecrets, &number);
        if (number)
            out[f.name] = std::stoll(v);
        else
            out[f.name] = v;
    }
    return out;
}

std::string JsonLines(const std::vector<nlohmann::ordered_json> &items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); i++)
        out += (i ? ",\n " : "") + items[i].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return out + "]\n";
}

std::string SwitchesJson(const std::vector<ns__SwitchInfo> &list, bool showSecrets)
{
    std::vector<nlohmann::ordered_json> items;
    for (const ns__SwitchInfo &s : list)
        items.push_back(SwitchJson(s, showSecrets));
    return JsonLines(items);
}

std::string SwitchesCsv(const std::vector<ns__SwitchInfo> &list, bool showSecrets)
{
    std::string out;
    for (const SwitchField &f : s_fields)
        out += (&f == s_fields ? "" : ",") + std::string(f.name);
    out += "\r\n";
    for (const ns__SwitchInfo &info : list) {
        for (const SwitchField &f : s_fields) {
            bool number;
            out += (&f == s_fields ? "" : ",") + CsvField(ShownText(info, f, showSecrets, &number));
        }
        out += "\r\n";
    }
    return out;
}

std::string SwitchesTable(const std::vector<ns__SwitchInfo> &list, size_t watchedCount)
{
    std::vector<std::vector<std::string>> rows = {
        {"MAC", "IP", "NAME", "LOCATION", "PRODUCT", "FIRMWARE", "STATE"}};
    for (size_t i = 0; i < list.size(); i++) {
        const ns__SwitchInfo &s = list[i];
        std::string state = i < watchedCount ? "watched" : "";
        if (s.isLoaderMode)
            state += state.empty() ? "loader" : ",loader";
        rows.push_back({s.macAddr, s.agentIpAddr, WideToUtf8(s.systemName), WideToUtf8(s.location),
                        s.productName, s.fwVersion, state});
    }
    return TableText(rows);
}

std::string SwitchesInForm(const std::vector<ns__SwitchInfo> &list, size_t watchedCount, bool json, bool csv,
                           bool showSecrets)
{
    return json ? SwitchesJson(list, showSecrets) : csv ? SwitchesCsv(list, showSecrets) : SwitchesTable(list, watchedCount);
}
