// Agent-info payload: the items of an agent's answer read into an AgentRecord.
#include "engine/agent_info.h"
#include "engine/agent_fields.h"
#include "engine/wire.h"
#include "platform/log.h"
#include <cstdio>
#include <cstring>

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
static uint32_t FixedSize(WireForm form)
{
    switch (form) {
    case WIRE_IP:
    case WIRE_FIXED32:
        return 8;
    case WIRE_FIXED16:
        return 6;
    case WIRE_BITMAPS:
        return 20;
    default:
        return 0;
    }
}

// Reads one item into the record. Returns the number of bytes to advance, or
// 0 when a fixed form would read past the end of the datagram.
static uint32_t ReadItem(const ItemReader *r, const Item *item, AgentRecord *record)
{
    // Items without a field (unknown types, item 8) are skipped by their length.
    const AgentField *rule = FindAnsweredField(item->type);
    if (!rule)
        return item->length;
    uint8_t *field = FieldBytes(record, *rule);
    const uint8_t *v = item->value;
    uint32_t n = item->valueLen;

    uint32_t fixed = FixedSize(rule->wire);
    if (fixed) {
        // Fixed forms ignore the length field, but never the datagram's end.
        if (fixed > r->len - r->pos)
            return 0;
        switch (rule->wire) {
        case WIRE_IP:
            memcpy(field, v, 4);
            break;
        case WIRE_FIXED16:
            Store16(field, GetBe16(v));
            break;
        case WIRE_FIXED32:
            Store32(field, GetBe32(v));
            break;
        case WIRE_BITMAPS:
            for (int i = 0; i < 4; i++)
                Store32(field + 4 * i, GetBe32(v + 4 * i));
            break;
        default:
            break;
        }
        return fixed;
    }

    switch (rule->wire) {
    case WIRE_TEXT:
        StoreText(field, rule->size, v, n);
        break;
    case WIRE_TEXT_TRIM: {
        StoreText(field, rule->size, v, n);
        size_t len = strlen((char *)field);
        while (len > 0 && field[len - 1] == ' ')
            field[--len] = 0;
        break;
    }
    case WIRE_SERIAL:
        StoreText(field, rule->size, v, n);
        Log(LOG_DEBUG, "serialnumber: %s", (char *)field);
        break;
    case WIRE_NUM32:
        // Advances by its length; a value shorter than 4 bytes carries no number.
        if (n >= 4)
            Store32(field, GetBe32(v));
        break;
    case WIRE_NUM16_OR_8:
        // An empty value carries nothing; the field keeps what it had.
        if (n == 1)
            Store16(field, v[0]);
        else if (n >= 2)
            Store16(field, GetBe16(v));
        break;
    case WIRE_SMALL:
        if (n == 0)
            Store16(field, 0);
        else if (n == 1)
            Store16(field, v[0]);
        else
            Store16(field, GetBe16(v));
        break;
    case WIRE_BOOT_ID:
        Log(LOG_DEBUG, "bootup_image_id len = %d", (int)n);
        if (n == 1)
            Store16(field, (uint16_t)(v[0] - '0'));
        else if (n >= 2)
            Store16(field, GetBe16(v));
        break;
    case WIRE_IP_OR_ZERO:
        if (n == 4)
            memcpy(field, v, 4);
        else
            memset(field, 0, 4);
        break;
    default:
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
