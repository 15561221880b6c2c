// Settings changes a switch reports: the fields of two descriptions compared
// one by one. Only settings a person changes are listed; secrets never are.
#include "state/history.h"
#include "engine/agent_record.h"
#include <cstddef>
#include <cstdio>
#include <cstring>

enum FieldForm { F_TEXT, F_IP, F_U16, F_U32 };

struct DescribedField {
    const char *name;
    FieldForm form;
    size_t offset, size;
};

#define FIELD(form, field) { #field, form, offsetof(AgentRecord, field), sizeof(((AgentRecord *)0)->field) }

// Passwords (oldPassword, newPasseord), keys and secrets (lldpAuthenkey,
// wifiKey, radiusSecret and their 5 GHz twins) are left out on purpose, and
// so are systemTime, eventText and errString, which change on their own.
static const DescribedField FIELDS[] = {
    FIELD(F_TEXT, productName), FIELD(F_TEXT, systemName), FIELD(F_TEXT, location),
    FIELD(F_TEXT, controllerIPURL), FIELD(F_U16, controlledByAC), FIELD(F_TEXT, loginUser),
    FIELD(F_TEXT, customerserialnumber), FIELD(F_TEXT, fwVersion), FIELD(F_TEXT, fwVersion2),
    FIELD(F_U16, bootupimageid), FIELD(F_IP, agentIpAddr), FIELD(F_IP, agentNetmask),
    FIELD(F_IP, agentGateway), FIELD(F_IP, agentDNS1), FIELD(F_IP, agentDNS2), FIELD(F_IP, trapIpAddr),
    FIELD(F_U16, dhcpMode), FIELD(F_U16, httpPort), FIELD(F_U32, groupTimer), FIELD(F_U16, lldpMode),
    FIELD(F_U16, snmpMode), FIELD(F_U16, vlanID), FIELD(F_U16, deviceMode), FIELD(F_U16, wifiEnable),
    FIELD(F_TEXT, wifiSSID), FIELD(F_TEXT, wifiSecurity), FIELD(F_IP, radiusIP), FIELD(F_U16, radiusPort),
    FIELD(F_U16, wifiChannel), FIELD(F_TEXT, wifi80211Mode), FIELD(F_U16, wifiVisible),
    FIELD(F_U16, wifiSSIDIsolution), FIELD(F_U16, wifiVlanID), FIELD(F_U16, txPowerLevel),
    FIELD(F_U16, wifiEnable5G), FIELD(F_TEXT, wifiSSID5G), FIELD(F_TEXT, wifiSecurity5G),
    FIELD(F_IP, radiusIP5G), FIELD(F_U16, radiusPort5G), FIELD(F_U16, wifiChannel5G),
    FIELD(F_TEXT, wifi80211Mode5G), FIELD(F_U16, wifiVisible5G), FIELD(F_U16, wifiVlanID5G),
    FIELD(F_U16, txPowerLevel5G), FIELD(F_TEXT, wifiBand), FIELD(F_TEXT, wifiChannelWidth),
    FIELD(F_TEXT, wifiChannelWidth5G), FIELD(F_U16, wifiBandSteering), FIELD(F_U16, wifiRoaming),
};

static std::string FieldText(const AgentRecord &rec, const DescribedField &f)
{
    const char *p = (const char *)&rec + f.offset;
    switch (f.form) {
    case F_TEXT:
        return std::string(p, strnlen(p, f.size));
    case F_IP:
        return HistoryIpText((const uint8_t *)p);
    case F_U16: {
        uint16_t v;
        memcpy(&v, p, 2);
        return std::to_string(v);
    }
    default: {
        uint32_t v;
        memcpy(&v, p, 4);
        return std::to_string(v);
    }
    }
}

void HistoryDescriptionChanges(const AgentRecord &before, const AgentRecord &after, const char *source)
{
    if (!HistoryOn())
        return;
    for (const DescribedField &f : FIELDS) {
        // Bytes first: most answers change nothing, and this runs under the
        // watched list's lock.
        if (memcmp((const char *)&before + f.offset, (const char *)&after + f.offset, f.size) == 0)
            continue;
        std::string a = FieldText(before, f), b = FieldText(after, f);
        if (a != b)
            HistoryRecordChange(after.macAddr, after.agentIpAddr, source, f.name, a, b);
    }
}
