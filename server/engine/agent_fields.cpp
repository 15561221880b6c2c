// The field table of AgentRecord: item, wire form, record place, service use,
// lay-over and command form of each field of a switch description.
#include "engine/agent_fields.h"
#include "engine/text_forms.h"
#include "platform/codepage.h"
#include <cstring>

// A row that is neither sent nor set: its send form is SEND_NEVER, position and bit are 0, its set
// form is SET_NEVER, and option and label are null. offsetof and sizeof of the named member fill
// offset and size, so a row follows its AgentRecord member when that member moves or changes
// width.
#define FIELD(name, item, wire, value, ui, lay) \
    { #name, item, wire, offsetof(AgentRecord, name), sizeof(((AgentRecord *)0)->name), value, ui, lay, SEND_NEVER, \
      0, 0, SET_NEVER, nullptr, nullptr }
// A row that a configuration command carries at its order and selection bit, but that a user never
// sets (SET_NEVER), so SettableFields leaves it out.
#define SENT(name, item, wire, value, ui, lay, send, order, bit) \
    { #name, item, wire, offsetof(AgentRecord, name), sizeof(((AgentRecord *)0)->name), value, ui, lay, send, order, \
      bit, SET_NEVER, nullptr, nullptr }
// A field a user sets: sent, and offered by the CLI and the page.
#define SETTABLE(name, item, wire, value, ui, lay, send, order, bit, set, option, label) \
    { #name, item, wire, offsetof(AgentRecord, name), sizeof(((AgentRecord *)0)->name), value, ui, lay, send, order, \
      bit, set, option, label }

// Item 0: the field does not travel as an item (header fields, and the three
// bitmaps item 129 fills after funBitmap0).
static const AgentField s_fields[] = {
    SENT(productName, 1, WIRE_TEXT_TRIM, VALUE_TEXT, UI_BOTH, LAY_NEVER, SEND_TEXT, 2, SEL_PRODUCT_NAME),
    SETTABLE(systemName, 2, WIRE_TEXT, VALUE_NAME, UI_BOTH, LAY_ANY, SEND_TEXT, 3, SEL_SYSTEM_NAME, SET_NAME, "name",
             "Name"),
    SETTABLE(location, 3, WIRE_TEXT, VALUE_NAME, UI_BOTH, LAY_ANY, SEND_TEXT, 4, SEL_LOCATION, SET_NAME, "location",
             "Location"),
    FIELD(systemTime, 44, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_WATCHED),
    FIELD(controllerIPURL, 50, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_WATCHED),
    FIELD(controlledByAC, 51, WIRE_SMALL, VALUE_U16, UI_BOTH, LAY_WATCHED),
    FIELD(loginUser, 52, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_WATCHED),
    FIELD(customerserialnumber, 53, WIRE_SERIAL, VALUE_TEXT, UI_BOTH, LAY_NEVER),
    FIELD(fwVersion2, 55, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_NEVER),
    FIELD(bootupimageid, 54, WIRE_BOOT_ID, VALUE_U16, UI_BOTH, LAY_NEVER),
    SETTABLE(agentIpAddr, 4, WIRE_IP, VALUE_IP, UI_BOTH, LAY_ANY, SEND_ADDRESS, 5, SEL_IP_ADDR, SET_ADDRESS, "ip",
             "IP address"),
    SETTABLE(agentNetmask, 5, WIRE_IP, VALUE_IP, UI_BOTH, LAY_ANY, SEND_ADDRESS, 6, SEL_NETMASK, SET_ADDRESS, "netmask",
             "Netmask"),
    SETTABLE(agentGateway, 6, WIRE_IP, VALUE_IP, UI_BOTH, LAY_ANY, SEND_ADDRESS, 7, 0, SET_ADDRESS, "gateway", "Gateway"),
    FIELD(agentDNS1, 41, WIRE_IP, VALUE_IP, UI_BOTH, LAY_WATCHED),
    FIELD(agentDNS2, 42, WIRE_IP, VALUE_IP, UI_BOTH, LAY_WATCHED),
    FIELD(trapIpAddr, 7, WIRE_IP, VALUE_IP, UI_BOTH, LAY_WATCHED),
    // The new password is only ever sent, never taken from an answer.
    SENT(newPasseord, 8, WIRE_NONE, VALUE_TEXT, UI_TAKEN, LAY_ANY, SEND_TEXT_IF_SET, 8, SEL_NEW_PASSWORD),
    SENT(oldPassword, 9, WIRE_TEXT, VALUE_TEXT, UI_TAKEN, LAY_ANY, SEND_TEXT, 1, SEL_OLD_PASSWORD),
    SETTABLE(dhcpMode, 10, WIRE_NUM16_OR_8, VALUE_U16, UI_BOTH, LAY_ANY, SEND_MODE, 9, SEL_NO_DHCP_MODE, SET_MODE, "dhcp",
             "Address mode"),
    FIELD(fwVersion, 11, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_NEVER),
    FIELD(productType, 12, WIRE_FIXED16, VALUE_U16, UI_BOTH, LAY_NEVER),
    FIELD(httpPort, 21, WIRE_FIXED16, VALUE_U16, UI_BOTH, LAY_NEVER),
    SETTABLE(groupTimer, 22, WIRE_NUM32, VALUE_U32, UI_BOTH, LAY_ANY, SEND_NUM32, 10, SEL_GROUP_TIMER, SET_NUMBER,
             "group-timer", "Group timer"),
    FIELD(lldpMode, 24, WIRE_FIXED16, VALUE_U16, UI_BOTH, LAY_NEVER),
    FIELD(lldpAuthenkey, 25, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_NEVER),
    FIELD(snmpMode, 26, WIRE_FIXED16, VALUE_U16, UI_BOTH, LAY_WATCHED),
    FIELD(agentProtoVer, 0, WIRE_NONE, VALUE_U16, UI_BOTH, LAY_NEVER),
    FIELD(agentFamilyType, 0, WIRE_NONE, VALUE_U16, UI_BOTH, LAY_NEVER),
    FIELD(agentInterfaceVer, 0, WIRE_NONE, VALUE_U16, UI_BOTH, LAY_NEVER),
    FIELD(upgradeDelayTime, 27, WIRE_FIXED32, VALUE_U32, UI_BOTH, LAY_NEVER),
    FIELD(upgradeRebootTime, 28, WIRE_FIXED32, VALUE_U32, UI_BOTH, LAY_NEVER),
    FIELD(upgradeEreaseFlashTime, 29, WIRE_FIXED32, VALUE_U32, UI_BOTH, LAY_NEVER),
    FIELD(vlanID, 43, WIRE_NUM16_OR_8, VALUE_U16, UI_BOTH, LAY_WATCHED),
    FIELD(deviceMode, 45, WIRE_NUM16_OR_8, VALUE_U16, UI_SHOWN, LAY_NEVER),
    FIELD(remotesNum, 46, WIRE_NUM16_OR_8, VALUE_U16, UI_SHOWN, LAY_NEVER),
    FIELD(remoteMacAddr, 47, WIRE_TEXT, VALUE_TEXT, UI_SHOWN, LAY_NEVER),
    FIELD(txOfRemoteDevice, 48, WIRE_TEXT, VALUE_TEXT, UI_SHOWN, LAY_NEVER),
    FIELD(rxOfRemoteDevice, 49, WIRE_TEXT, VALUE_TEXT, UI_SHOWN, LAY_NEVER),
    FIELD(funBitmap0, 129, WIRE_BITMAPS, VALUE_U32, UI_BOTH, LAY_NEVER),
    FIELD(funBitmap1, 0, WIRE_NONE, VALUE_U32, UI_BOTH, LAY_NEVER),
    FIELD(funBitmap2, 0, WIRE_NONE, VALUE_U32, UI_BOTH, LAY_NEVER),
    FIELD(funBitmap3, 0, WIRE_NONE, VALUE_U32, UI_BOTH, LAY_NEVER),
    FIELD(errString, 30, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_NEVER),
    FIELD(macAddr, 0, WIRE_NONE, VALUE_MAC, UI_BOTH, LAY_ANY),
    FIELD(isLoaderMode, 0, WIRE_NONE, VALUE_U32, UI_BOTH, LAY_NEVER),
    FIELD(wifiEnable, 100, WIRE_NUM16_OR_8, VALUE_U16, UI_BOTH, LAY_WATCHED),
    FIELD(wifiSSID, 101, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_WATCHED),
    FIELD(wifiKey, 102, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_WATCHED),
    FIELD(wifiBand, 108, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_WATCHED),
    FIELD(wifiChannel, 104, WIRE_NUM16_OR_8, VALUE_U16, UI_BOTH, LAY_WATCHED),
    FIELD(wifiCurrentChannel, 109, WIRE_NUM16_OR_8, VALUE_U16, UI_BOTH, LAY_WATCHED),
    FIELD(wifiSecurity, 103, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_WATCHED),
    FIELD(radiusIP, 111, WIRE_IP_OR_ZERO, VALUE_IP, UI_BOTH, LAY_WATCHED),
    FIELD(radiusPort, 112, WIRE_SMALL, VALUE_U16, UI_BOTH, LAY_WATCHED),
    FIELD(radiusSecret, 113, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_WATCHED),
    FIELD(wifi80211Mode, 105, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_WATCHED),
    FIELD(wifiVisible, 107, WIRE_NUM16_OR_8, VALUE_U16, UI_BOTH, LAY_WATCHED),
    FIELD(wifiSupportChannel, 110, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_WATCHED),
    FIELD(wifiChannelWidth, 106, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_WATCHED),
    FIELD(wifiSSIDIsolution, 116, WIRE_NUM16_OR_8, VALUE_U16, UI_BOTH, LAY_WATCHED),
    FIELD(wifiVlanID, 117, WIRE_NUM16_OR_8, VALUE_U16, UI_BOTH, LAY_WATCHED),
    // Bandwidth, scanner and transmit power (both bands) are accepted and never laid over.
    FIELD(bandwidthControl, 118, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_NEVER),
    FIELD(rssiScanner, 119, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_NEVER),
    FIELD(txPowerLevel, 120, WIRE_NUM16_OR_8, VALUE_U16, UI_BOTH, LAY_NEVER),
    FIELD(wifiEnable5G, 130, WIRE_NUM16_OR_8, VALUE_U16, UI_BOTH, LAY_WATCHED),
    FIELD(wifiSSID5G, 131, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_WATCHED),
    FIELD(wifiKey5G, 132, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_WATCHED),
    FIELD(wifiChannel5G, 134, WIRE_NUM16_OR_8, VALUE_U16, UI_BOTH, LAY_WATCHED),
    FIELD(wifiCurrentChannel5G, 138, WIRE_NUM16_OR_8, VALUE_U16, UI_BOTH, LAY_WATCHED),
    FIELD(wifiSecurity5G, 133, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_WATCHED),
    FIELD(radiusIP5G, 140, WIRE_IP_OR_ZERO, VALUE_IP, UI_BOTH, LAY_WATCHED),
    // Length 4 leaves radiusPort5G as it was: WIRE_NUM16_OR_8 does exactly that.
    FIELD(radiusPort5G, 141, WIRE_NUM16_OR_8, VALUE_U16, UI_BOTH, LAY_WATCHED),
    FIELD(radiusSecret5G, 142, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_WATCHED),
    FIELD(wifi80211Mode5G, 135, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_WATCHED),
    FIELD(wifiVisible5G, 137, WIRE_NUM16_OR_8, VALUE_U16, UI_BOTH, LAY_WATCHED),
    FIELD(wifiSupportChannel5G, 139, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_WATCHED),
    FIELD(wifiChannelWidth5G, 136, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_WATCHED),
    FIELD(wifiSSIDIsolution5G, 145, WIRE_NUM16_OR_8, VALUE_U16, UI_BOTH, LAY_WATCHED),
    FIELD(wifiVlanID5G, 146, WIRE_NUM16_OR_8, VALUE_U16, UI_BOTH, LAY_WATCHED),
    FIELD(bandwidthControl5G, 147, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_NEVER),
    FIELD(rssiScanner5G, 148, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_NEVER),
    FIELD(txPowerLevel5G, 149, WIRE_NUM16_OR_8, VALUE_U16, UI_BOTH, LAY_NEVER),
    FIELD(fwDomain, 161, WIRE_TEXT, VALUE_TEXT, UI_BOTH, LAY_WATCHED),
    FIELD(wifiBandSteering, 163, WIRE_NUM16_OR_8, VALUE_U16, UI_BOTH, LAY_WATCHED),
    FIELD(wifiRoaming, 164, WIRE_NUM16_OR_8, VALUE_U16, UI_BOTH, LAY_WATCHED),
    // The event text has no SwitchInfo member.
    FIELD(eventText, 31, WIRE_TEXT, VALUE_TEXT, UI_NONE, LAY_NEVER),
};

// The count is fixed at compile time from the array, so a row added to s_fields is counted without
// any other change.
const AgentField *AgentFieldTable(size_t *count)
{
    *count = sizeof(s_fields) / sizeof(s_fields[0]);
    return s_fields;
}

// Linear search in table order by the record's member name; the name must not be null, and a name
// no row has gives null.
const AgentField *FindAgentField(const char *name)
{
    for (const AgentField &f : s_fields)
        if (strcmp(f.name, name) == 0)
            return &f;
    return nullptr;
}

const AgentField *FindAnsweredField(uint16_t item)
{
    // Many rows (header fields and funBitmap1..3) have item 0, so type 0 is turned away before the
    // scan could return one of them.
    if (item == 0)
        return nullptr;
    // WIRE_NONE rows are skipped even when they have an item: newPasseord has item 8 but is never
    // read, so an answer's item 8 finds no row and ReadItem steps over it by its length.
    for (const AgentField &f : s_fields)
        if (f.item == item && f.wire != WIRE_NONE)
            return &f;
    return nullptr;
}

// Goes by sendOrder, not table order: position 1 gives oldPassword though productName comes first
// in the table. The sent rows hold positions 1 to 10, so position 0 and position 11 both give
// null, and a caller counting up from 1 stops at 11.
const AgentField *FieldSentAt(unsigned position)
{
    for (const AgentField &f : s_fields)
        if (f.send != SEND_NEVER && f.sendOrder == position)
            return &f;
    return nullptr;
}

// Seven rows qualify, in table order: systemName, location, agentIpAddr, agentNetmask,
// agentGateway, dhcpMode and groupTimer.
std::vector<const AgentField *> SettableFields()
{
    std::vector<const AgentField *> rows;
    for (const AgentField &f : s_fields)
        if (f.set != SET_NEVER)
            rows.push_back(&f);
    return rows;
}

// Any kind other than VALUE_U16 gets the 32-bit limit: groupTimer (VALUE_U32) gives 4294967295,
// dhcpMode (VALUE_U16) gives 65535.
uint32_t FieldMaxNumber(const AgentField &f) { return f.value == VALUE_U16 ? 0xFFFFu : 0xFFFFFFFFu; }

bool FieldUnsentNumber(const AgentField &f, uint32_t *value)
{
    // Only a SEND_NUM32 row with a 32-bit value qualifies, which in this table is groupTimer
    // alone; every other row, address mode included, reports that it is always sent.
    if (f.send != SEND_NUM32 || f.value != VALUE_U32)
        return false;
    *value = 0xFFFFFFFFu;
    // All ones is exactly the value SEND_NUM32 leaves out, so storing it in the record keeps the
    // item out of the command.
    return true;
}

std::string FieldRawText(const AgentRecord &rec, const AgentField &f)
{
    const char *p = (const char *)FieldBytes(rec, f);
    // strnlen stops at f.size, so a field whose bytes lack a NUL, as files may give, yields
    // exactly f.size bytes and never reads into the next member.
    return std::string(p, strnlen(p, f.size));
}

void SetFieldRawText(AgentRecord *rec, const AgentField &f, const std::string &bytes)
{
    uint8_t *field = FieldBytes(rec, f);
    // Keeps room for the NUL: with a 64-byte field and a 100-byte string, 63 bytes are copied and
    // the NUL lands at index 63. The field's size must be at least 1 for this subtraction.
    size_t n = bytes.size() < (size_t)f.size - 1 ? bytes.size() : (size_t)f.size - 1;
    memcpy(field, bytes.data(), n);
    // Bytes after the NUL keep their old contents; FieldRawText never reads past the NUL, so they
    // do not show in the text.
    field[n] = 0;
}

uint32_t FieldNumber(const AgentRecord &rec, const AgentField &f)
{
    // memcpy reads the member whatever its alignment. Any kind other than VALUE_U16 is read as 4
    // bytes, so only number rows belong here.
    if (f.value == VALUE_U16) {
        uint16_t v;
        memcpy(&v, FieldBytes(rec, f), 2);
        return v;
    }
    uint32_t v;
    memcpy(&v, FieldBytes(rec, f), 4);
    return v;
}

void SetFieldNumber(AgentRecord *rec, const AgentField &f, uint32_t value)
{
    if (f.value == VALUE_U16) {
        // The cast keeps the low 16 bits: 70000 is stored as 4464 (70000 − 65536).
        uint16_t v = (uint16_t)value;
        memcpy(FieldBytes(rec, f), &v, 2);
    } else {
        memcpy(FieldBytes(rec, f), &value, 4);
    }
}

std::string FieldValueText(const AgentRecord &rec, const AgentField &f)
{
    // This check comes before the kind, so both passwords give "" whatever their bytes hold.
    if (f.ui == UI_TAKEN)
        return "";
    switch (f.value) {
    case VALUE_TEXT:
        return MakeValidUtf8(FieldRawText(rec, f));
    case VALUE_NAME:
        // The decoding depends on the same record's funBitmap0, so identical name bytes can give
        // different text in two records whose FUN_UTF8_NAMES bit differs.
        return (rec.funBitmap0 & FUN_UTF8_NAMES) ? MakeValidUtf8(FieldRawText(rec, f))
                                                 : LegacyToUtf8(FieldRawText(rec, f));
    case VALUE_IP:
        return IpToText(FieldBytes(rec, f));
    case VALUE_MAC:
        return MacToText(FieldBytes(rec, f));
    case VALUE_U16:
    case VALUE_U32:
        return std::to_string(FieldNumber(rec, f));
    }
    // Reached only by a value outside the six kinds handled above.
    return "";
}

std::vector<FieldChange> ChangedFields(const AgentRecord &before, const AgentRecord &after)
{
    std::vector<FieldChange> changes;
    // Compares the text forms, not the raw bytes: secrets are "" on both sides and never listed,
    // bytes after a text field's NUL are not seen, and UI_NONE rows such as eventText are still
    // compared.
    for (const AgentField &f : s_fields) {
        std::string was = FieldValueText(before, f), now = FieldValueText(after, f);
        if (was != now)
            changes.push_back({f.name, was, now});
    }
    return changes;
}
