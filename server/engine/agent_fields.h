// The fields of a switch description: one row per AgentRecord field, from which
// agents' answers are read, the service form is made and taken, and
// configuration commands are filled, and from which a user's settings are
// offered (the vanta CLI's set, the page's configuration dialog). A new field
// is a row here, a member in AgentRecord, Device.h and web/contract.json, and
// an accessor in service/switch_members.cpp (see docs/architecture.md).
#pragma once
#include "engine/agent_record.h"
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How an item of an agent's answer is read into the field (agent_info.cpp).
enum WireForm : uint8_t {
    WIRE_NONE,          // never read from an answer item
    WIRE_TEXT,          // cut to the field, NUL kept
    WIRE_TEXT_TRIM,     // text without trailing spaces
    WIRE_SERIAL,        // text, echoed to the console
    WIRE_IP,            // fixed: 4 bytes, advance 8
    WIRE_FIXED16,       // fixed: 16-bit, advance 6
    WIRE_FIXED32,       // fixed: 32-bit, advance 8
    WIRE_NUM32,         // 32-bit, advance by the length
    WIRE_NUM16_OR_8,    // length 5: one byte, else 16-bit; empty keeps the field
    WIRE_SMALL,         // length 4: 0, length 5: one byte, else 16-bit
    WIRE_BOOT_ID,       // length 5: one ASCII digit, else 16-bit
    WIRE_IP_OR_ZERO,    // 4 bytes when the length is 8, else 0
    WIRE_BITMAPS,       // four 32-bit numbers into this field and the next three, advance 20
};

// What the record's bytes hold.
enum ValueKind : uint8_t {
    VALUE_TEXT,   // NUL-terminated inside the field (files may lack the NUL)
    VALUE_NAME,   // text in UTF-8 when funBitmap0 has FUN_UTF8_NAMES, else the legacy code page
    VALUE_IP,     // 4 bytes, network order
    VALUE_MAC,    // 6 bytes
    VALUE_U16,    // host order
    VALUE_U32,    // host order
};

// Which way the field crosses the service (ns:SwitchInfo).
enum UiUse : uint8_t {
    UI_BOTH,    // shown in answers and taken from requests
    UI_SHOWN,   // the agent's own report: never taken from a user
    UI_TAKEN,   // a secret: taken from requests, never shown
    UI_NONE,    // no SwitchInfo member
};

// Which configuration requests lay the field over the stored record.
enum LayOver : uint8_t {
    LAY_NEVER,
    LAY_ANY,       // every switch, found by discovery or watched
    LAY_WATCHED,   // watched switches only (their command goes to the switch alone)
};

// How a configuration command carries the field (devcfg/commands.cpp).
enum SendForm : uint8_t {
    SEND_NEVER,
    SEND_TEXT,          // when its selection bit is set; at most the field's size less the NUL
    SEND_TEXT_IF_SET,   // as SEND_TEXT, and only when not empty
    SEND_ADDRESS,       // 4 bytes, zero when the command carries no addresses; no bit: always
    SEND_MODE,          // 8 bits to interface version 1, else 16; not when 3 or when its bit is set
    SEND_NUM32,         // when its bit is set and it is not all ones
};

// How a user sets the field: the vanta CLI's options of `set` and the page's
// configuration dialog are made from the rows that have a form (the page reads
// them from web/contract.json's "settings", which a unit test holds to them).
enum SetForm : uint8_t {
    SET_NEVER,
    SET_NAME,      // text in the switch's character set, at most the field's size less the NUL
    SET_ADDRESS,   // an IPv4 address; left to DHCP when the address mode says so
    SET_MODE,      // the address mode: 0 fixed, 1 DHCP (3 on the page: not sent)
    SET_NUMBER,    // a whole number of the field's width
};

struct AgentField {
    const char *name;    // the element name of ns:SwitchInfo (the record's member name)
    uint16_t item;       // item type in answers and commands; 0: none
    WireForm wire;
    uint16_t offset;     // in AgentRecord
    uint16_t size;
    ValueKind value;
    UiUse ui;
    LayOver lay;
    SendForm send;
    uint8_t sendOrder;   // position among a configuration command's items, from 1
    uint32_t sendBit;    // its selection bit of funBitmap0
    SetForm set;
    const char *option;  // SET_*: the CLI's option (--option) and the page's input (#cfg-option)
    const char *label;   // SET_*: its words in the page's dialog and the CLI's help
};

// Every field, in the order of ns:SwitchInfo; fields without a member last.
const AgentField *AgentFieldTable(size_t *count);
const AgentField *FindAgentField(const char *name);
// The field an answer item of this type is read into, or null.
const AgentField *FindAnsweredField(uint16_t item);
// The field sent at this position of a configuration command (from 1), or null past the last.
const AgentField *FieldSentAt(unsigned position);
// The rows a user sets (set != SET_NEVER), in table order.
std::vector<const AgentField *> SettableFields();
// The largest value a SET_NUMBER field holds.
uint32_t FieldMaxNumber(const AgentField &f);
// The value of a number field that a command leaves out, so that the switch
// keeps its own (all ones of a SEND_NUM32 field); false when every value is sent.
bool FieldUnsentNumber(const AgentField &f, uint32_t *value);

// Raw access by the row.
inline uint8_t *FieldBytes(AgentRecord *rec, const AgentField &f) { return (uint8_t *)rec + f.offset; }
inline const uint8_t *FieldBytes(const AgentRecord &rec, const AgentField &f)
{
    return (const uint8_t *)&rec + f.offset;
}
// A text field's bytes up to its NUL, never beyond the field.
std::string FieldRawText(const AgentRecord &rec, const AgentField &f);
// Cut to the field's size less one; the field keeps its terminating NUL.
void SetFieldRawText(AgentRecord *rec, const AgentField &f, const std::string &bytes);
// A VALUE_U16 or VALUE_U32 field; a 16-bit field keeps the low 16 bits.
uint32_t FieldNumber(const AgentRecord &rec, const AgentField &f);
void SetFieldNumber(AgentRecord *rec, const AgentField &f, uint32_t value);

// The field's value as readable text: UTF-8 (names decoded by their character
// set), dotted addresses, MAC as the service writes it, decimal numbers. A
// UI_TAKEN field (a password) always gives "": secrets never become text.
std::string FieldValueText(const AgentRecord &rec, const AgentField &f);

struct FieldChange {
    const char *name;
    std::string before;
    std::string after;
};
// The fields whose text differs between two descriptions of one switch, in
// table order, as FieldValueText gives them (secrets never listed).
std::vector<FieldChange> ChangedFields(const AgentRecord &before, const AgentRecord &after);
