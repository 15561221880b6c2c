// Agent-info payload: the items of an agent's answer read into an AgentRecord.
#include "engine/agent_info.h"
#include "engine/wire.h"
#include "platform/log.h"
#include <cstdio>
#include <cstring>

enum ItemForm {
    FORM_TEXT,          // cut to the field, NUL kept
    FORM_TEXT_TRIM,     // text without trailing spaces (item 1)
    FORM_SERIAL,        // text, echoed to the console (item 53)
    FORM_IP,            // fixed: 4 bytes, advance 8
    FORM_FIXED16,       // fixed: 16-bit, advance 6
    FORM_FIXED32,       // fixed: 32-bit, advance 8
    FORM_NUM32,         // 32-bit, advance by the length (item 22)
    FORM_NUM16_OR_8,    // length 5: one byte, else 16-bit
    FORM_SMALL,         // length 4: 0, length 5: one byte, else 16-bit
    FORM_BOOT_ID,       // length 5: one ASCII digit, else 16-bit (item 54)
    FORM_IP_OR_ZERO,    // 4 bytes when the length is 8, else 0
    FORM_BITMAPS,       // four 32-bit numbers, advance 20 (item 129)
};

struct ItemRule {
    uint16_t type;
    uint8_t form;
    uint16_t offset;
    uint16_t size;
};

#define RULE(type, form, field) { type, form, offsetof(AgentRecord, field), sizeof(((AgentRecord *)0)->field) }

// Item 8 (new password) is only ever sent, never taken from an answer.
static const ItemRule s_rules[] = {
    RULE(1, FORM_TEXT_TRIM, productName),
    RULE(2, FORM_TEXT, systemName),
    RULE(3, FORM_TEXT, location),
    RULE(4, FORM_IP, agentIpAddr),
    RULE(5, FORM_IP, agentNetmask),
    RULE(6, FORM_IP, agentGateway),
    RULE(7, FORM_IP, trapIpAddr),
    RULE(9, FORM_TEXT, oldPassword),
    RULE(10, FORM_NUM16_OR_8, dhcpMode),
    RULE(11, FORM_TEXT, fwVersion),
    RULE(12, FORM_FIXED16, productType),
    RULE(21, FORM_FIXED16, httpPort),
    RULE(22, FORM_NUM32, groupTimer),
    RULE(24, FORM_FIXED16, lldpMode),
    RULE(25, FORM_TEXT, lldpAuthenkey),
    RULE(26, FORM_FIXED16, snmpMode),
    RULE(27, FORM_FIXED32, upgradeDelayTime),
    RULE(28, FORM_FIXED32, upgradeRebootTime),
    RULE(29, FORM_FIXED32, upgradeEreaseFlashTime),
    RULE(30, FORM_TEXT, errString),
    RULE(31, FORM_TEXT, eventText),
    RULE(41, FORM_IP, agentDNS1),
    RULE(42, FORM_IP, agentDNS2),
    RULE(43, FORM_NUM16_OR_8, vlanID),
    RULE(44, FORM_TEXT, systemTime),
    RULE(45, FORM_NUM16_OR_8, deviceMode),
    RULE(46, FORM_NUM16_OR_8, remotesNum),
    RULE(47, FORM_TEXT, remoteMacAddr),
    RULE(48, FORM_TEXT, txOfRemoteDevice),
    RULE(49, FORM_TEXT, rxOfRemoteDevice),
    RULE(50, FORM_TEXT, controllerIPURL),
    RULE(51, FORM_SMALL, controlledByAC),
    RULE(52, FORM_TEXT, loginUser),
    RULE(53, FORM_SERIAL, customerserialnumber),
    RULE(54, FORM_BOOT_ID, bootupimageid),
    RULE(55, FORM_TEXT, fwVersion2),
    RULE(100, FORM_NUM16_OR_8, wifiEnable),
    RULE(101, FORM_TEXT, wifiSSID),
    RULE(102, FORM_TEXT, wifiKey),
    RULE(103, FORM_TEXT, wifiSecurity),
    RULE(104, FORM_NUM16_OR_8, wifiChannel),
    RULE(105, FORM_TEXT, wifi80211Mode),
    RULE(106, FORM_TEXT, wifiChannelWidth),
    RULE(107, FORM_NUM16_OR_8, wifiVisible),
    RULE(108, FORM_TEXT, wifiBand),
    RULE(109, FORM_NUM16_OR_8, wifiCurrentChannel),
    RULE(110, FORM_TEXT, wifiSupportChannel),
    RULE(111, FORM_IP_OR_ZERO, radiusIP),
    RULE(112, FORM_SMALL, radiusPort),
    RULE(113, FORM_TEXT, radiusSecret),
    RULE(116, FORM_NUM16_OR_8, wifiSSIDIsolution),
    RULE(117, FORM_NUM16_OR_8, wifiVlanID),
    RULE(118, FORM_TEXT, bandwidthControl),
    RULE(119, FORM_TEXT, rssiScanner),
    RULE(120, FORM_NUM16_OR_8, txPowerLevel),
    RULE(129, FORM_BITMAPS, funBitmap0),
    RULE(130, FORM_NUM16_OR_8, wifiEnable5G),
    RULE(131, FORM_TEXT, wifiSSID5G),
    RULE(132, FORM_TEXT, wifiKey5G),
    RULE(133, FORM_TEXT, wifiSecurity5G),
    RULE(134, FORM_NUM16_OR_8, wifiChannel5G),
    RULE(135, FORM_TEXT, wifi80211Mode5G),
    RULE(136, FORM_TEXT, wifiChannelWidth5G),
    RULE(137, FORM_NUM16_OR_8, wifiVisible5G),
    RULE(138, FORM_NUM16_OR_8, wifiCurrentChannel5G),
    RULE(139, FORM_TEXT, wifiSupportChannel5G),
    RULE(140, FORM_IP_OR_ZERO, radiusIP5G),
    // Length 4 leaves radiusPort5G as it was: FORM_NUM16_OR_8 does exactly that.
    RULE(141, FORM_NUM16_OR_8, radiusPort5G),
    RULE(142, FORM_TEXT, radiusSecret5G),
    RULE(145, FORM_NUM16_OR_8, wifiSSIDIsolution5G),
    RULE(146, FORM_NUM16_OR_8, wifiVlanID5G),
    RULE(147, FORM_TEXT, bandwidthControl5G),
    RULE(148, FORM_TEXT, rssiScanner5G),
    RULE(149, FORM_NUM16_OR_8, txPowerLevel5G),
    RULE(161, FORM_TEXT, fwDomain),
    RULE(163, FORM_NUM16_OR_8, wifiBandSteering),
    RULE(164, FORM_NUM16_OR_8, wifiRoaming),
};

static const ItemRule *FindRule(uint16_t type)
{
    for (const ItemRule &r : s_rules)
        if (r.type == type)
            return &r;
    return nullptr;
}

// Numbers in the record are host order (little-endian, the device-list file order).
static void Store16(uint8_t *field, uint16_t v) { memcpy(field, &v, 2); }
static void Store32(uint8_t *field, uint32_t v) { memcpy(field, &v, 4); }

static void StoreText(uint8_t *field, uint32_t capacity, const uint8_t *value, uint32_t n)
{
    if (n > capacity - 1)
        n = capacity - 1;
    memcpy(field, value, n);
    field[n] = 0;
}

// Bytes a fixed form reads from the item's start, header included; 0 when the
// form goes by the length field.
static uint32_t FixedSize(uint8_t form)
{
    switch (form) {
    case FORM_IP:
    case FORM_FIXED32:
        return 8;
    case FORM_FIXED16:
        return 6;
    case FORM_BITMAPS:
        return 20;
    default:
        return 0;
    }
}

// Reads one item into the record. Returns the number of bytes to advance, or
// 0 when a fixed form would read past the end of the datagram.
static uint32_t ReadItem(const ItemReader *r, const Item *item, AgentRecord *record)
{
    const ItemRule *rule = FindRule(item->type);
    if (!rule)
        return item->length;
    uint8_t *field = (uint8_t *)record + rule->offset;
    const uint8_t *v = item->value;
    uint32_t n = item->valueLen;

    uint32_t fixed = FixedSize(rule->form);
    if (fixed) {
        // Fixed forms ignore the length field, but never the datagram's end.
        if (fixed > r->len - r->pos)
            return 0;
        switch (rule->form) {
        case FORM_IP:
            memcpy(field, v, 4);
            break;
        case FORM_FIXED16:
            Store16(field, GetBe16(v));
            break;
        case FORM_FIXED32:
            Store32(field, GetBe32(v));
            break;
        case FORM_BITMAPS:
            for (int i = 0; i < 4; i++)
                Store32(field + 4 * i, GetBe32(v + 4 * i));
            break;
        }
        return fixed;
    }

    switch (rule->form) {
    case FORM_TEXT:
        StoreText(field, rule->size, v, n);
        break;
    case FORM_TEXT_TRIM: {
        StoreText(field, rule->size, v, n);
        size_t len = strlen((char *)field);
        while (len > 0 && field[len - 1] == ' ')
            field[--len] = 0;
        break;
    }
    case FORM_SERIAL:
        StoreText(field, rule->size, v, n);
        Log(LOG_DEBUG, "serialnumber: %s", (char *)field);
        break;
    case FORM_NUM32:
        // Advances by its length; a value shorter than 4 bytes carries no number.
        if (n >= 4)
            Store32(field, GetBe32(v));
        break;
    case FORM_NUM16_OR_8:
        // An empty value carries nothing; the field keeps what it had.
        if (n == 1)
            Store16(field, v[0]);
        else if (n >= 2)
            Store16(field, GetBe16(v));
        break;
    case FORM_SMALL:
        if (n == 0)
            Store16(field, 0);
        else if (n == 1)
            Store16(field, v[0]);
        else
            Store16(field, GetBe16(v));
        break;
    case FORM_BOOT_ID:
        Log(LOG_DEBUG, "bootup_image_id len = %d", (int)n);
        if (n == 1)
            Store16(field, (uint16_t)(v[0] - '0'));
        else if (n >= 2)
            Store16(field, GetBe16(v));
        break;
    case FORM_IP_OR_ZERO:
        if (n == 4)
            memcpy(field, v, 4);
        else
            memset(field, 0, 4);
        break;
    }
    return item->length;
}

int ParseAgentInfo(const uint8_t *packet, uint32_t len, AgentRecord *record)
{
    record->dhcpMode = 2;
    record->lldpMode = 2;
    record->snmpMode = 2;

    // A datagram shorter than the header reads its missing bytes as zero.
    uint8_t header[HEADER_LEN] = {0};
    if (len)
        memcpy(header, packet, len < HEADER_LEN ? len : HEADER_LEN);
    record->agentProtoVer = GetBe16(header + OFF_PROTO_VER);
    record->agentInterfaceVer = GetBe16(header + OFF_INTERFACE_VER);
    record->agentFamilyType = GetBe16(header + OFF_FAMILY_TYPE);
    memcpy(record->macAddr, header + OFF_AGENT_MAC, 6);
    uint16_t type = GetBe16(header + OFF_PACKET_TYPE);
    record->isLoaderMode = (type == LOADER_DISCOVER_RSP || type == LOADER_SET_RSP) ? 1 : 0;

    ItemReader r;
    Item item;
    ItemReaderInit(&r, packet, len);
    while (ItemNext(&r, &item)) {
        uint32_t advance = ReadItem(&r, &item, record);
        if (!advance)
            break;
        ItemAdvance(&r, advance);
    }
    return 1;
}
