// The field table: every row read from an answer, shown, taken back and sent
// in a command; the tables held to the page's contract (web/contract.json,
// itself held to Device.h by tests/browser/contract.test.mjs); every settable
// row taken by SetDeviceCfgEx and listed in the contract's settings for the
// page (the CLI makes its options from the rows themselves);
// the readable values and changes a description's history records.
#include <gtest/gtest.h>
#include "test_bytes.h"
#include "test_files.h"
#include <nlohmann/json.hpp>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "devcfg/commands.h"
#include "engine/agent_fields.h"
#include "engine/agent_info.h"
#include "engine/wire.h"
#include "service/convert.h"
#include "service/switch_members.h"

namespace {

// Copies the field table, whose row count AgentFieldTable writes, into a vector so the tests can
// loop over it by range.
std::vector<AgentField> Rows()
{
    size_t count;
    const AgentField *t = AgentFieldTable(&count);
    return std::vector<AgentField>(t, t + count);
}

// Every byte is zeroed, padding included, so that records compared byte for byte or passed to
// ChangedFields differ only where a test writes.
AgentRecord Zeroed()
{
    AgentRecord r;
    memset(&r, 0, sizeof r);
    return r;
}

// Big-endian, as the answer items are: Be16(0x010A) gives {0x01, 0x0A}.
Bytes Be16(uint32_t v) { return {(uint8_t)(v >> 8), (uint8_t)v}; }
Bytes Be32(uint32_t v) { return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v}; }

// The item's length field counts its own 4-byte header: a Be16 value gives length 6.
Bytes Item(uint16_t type, const Bytes &value)
{
    return Cat({Be16(type), Be16((uint32_t)value.size() + 4), value});
}

// One sample answer item per row, written from the item forms: texts "t" and
// the item number, addresses 10.20.x.y, numbers 0x100 or 0x01020000 plus the
// item number. value: what the service should show for it.
struct Sample {
    Bytes item;
    std::string value;
};

// The item number goes into every sample, so no two rows share a value. Item 10 as a 16-bit number
// is 0x100 + 10 = 266. Item 27 as a 32-bit number is 0x01020000 + 27 = 16908315. Item 4 as an
// address is 10.20.0.4.
Sample SampleOf(const AgentField &f)
{
    uint16_t t = f.item;
    std::string text = "t" + std::to_string(t);
    switch (f.wire) {
    case WIRE_TEXT:
    case WIRE_TEXT_TRIM:
    case WIRE_SERIAL:
        return {Item(t, Str(text.c_str())), text};
    case WIRE_IP:
    case WIRE_IP_OR_ZERO:
        return {Item(t, {10, 20, (uint8_t)(t >> 8), (uint8_t)t}),
                "10.20." + std::to_string(t >> 8) + "." + std::to_string(t & 0xFF)};
    case WIRE_FIXED16:
    case WIRE_NUM16_OR_8:
    case WIRE_SMALL:
    case WIRE_BOOT_ID:
        return {Item(t, Be16(0x100u + t)), std::to_string(0x100u + t)};
    case WIRE_FIXED32:
    case WIRE_NUM32:
        return {Item(t, Be32(0x01020000u + t)), std::to_string(0x01020000u + t)};
    case WIRE_BITMAPS:
        // For the four bitmap numbers only the first is the row's own value; the other three are
        // checked through kNotItems.
        return {Item(t, Cat({Be32(0x11000000u), Be32(0x11000001u), Be32(0x11000002u), Be32(0x11000003u)})),
                std::to_string(0x11000000u)};
    default:
        // A row of any other wire form gets no item and an empty value.
        return {{}, ""};
    }
}

// Answer header: proto_ver 2, family 7, agent MAC 00-0A-1B-2C-3D-4E,
// interface_ver 2, a discovery answer (type 2, not the loader's).
Bytes AnswerHeader()
{
    return {0x00, 0x02, 0x00, 0x07, 0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x00, 0x02, 0x00, 0x02,
            0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// What the service shows for fields that are not answer items.
const std::map<std::string, std::string> kNotItems = {
    {"agentProtoVer", "2"},   {"agentFamilyType", "7"},   {"agentInterfaceVer", "2"},
    {"funBitmap1", std::to_string(0x11000001u)}, {"funBitmap2", std::to_string(0x11000002u)},
    {"funBitmap3", std::to_string(0x11000003u)}, {"macAddr", "00-0A-1B-2C-3D-4E"},
    {"isLoaderMode", "0"},    {"newPasseord", ""},
};

// Reads the member through its pointer-to-member. Numbers come back as decimal text, so they
// compare with the sample's value text.
std::string ShownText(const ns__SwitchInfo &info, const SwitchMember &m)
{
    switch (m.kind) {
    case MEMBER_TEXT: return info.*m.text;
    case MEMBER_WIDE: return std::string((info.*m.wide).begin(), (info.*m.wide).end());   // ASCII samples
    default: return std::to_string(MemberNumber(info, m));
    }
}

ns__SwitchInfo ToUi(const AgentRecord &rec)
{
    // Stdout is captured only to keep the conversion's printing out of the test output; the
    // captured text is dropped.
    testing::internal::CaptureStdout();
    ns__SwitchInfo info = SwitchInfoConvertToUIStruct(rec);
    testing::internal::GetCapturedStdout();
    return info;
}

// One answer with every row's sample item, parsed as the engine does.
AgentRecord ParsedSamples()
{
    // The samples follow the 40-byte header in table order, and rows without a wire form add
    // nothing. The record starts zeroed, so those rows hold only what the parser itself sets from
    // the header.
    Bytes packet = AnswerHeader();
    EXPECT_EQ(HEADER_LEN, packet.size());
    for (const AgentField &f : Rows())
        if (f.wire != WIRE_NONE)
            packet = Cat({packet, SampleOf(f).item});
    AgentRecord rec = Zeroed();
    testing::internal::CaptureStdout();
    ParseAgentInfo(packet.data(), (uint32_t)packet.size(), &rec);
    testing::internal::GetCapturedStdout();
    return rec;
}

Bytes FieldOf(const AgentRecord &rec, const AgentField &f)
{
    // FieldBytes gives the start of the row's bytes in the record; the copy is f.size bytes long.
    const uint8_t *p = FieldBytes(rec, f);
    return Bytes(p, p + f.size);
}

// One answer goes wire to record, record to the service's structure, and back. A row with no UI is
// not a member and is checked on the record alone. A taken row is shown empty, yet still parsed,
// and comes back zeroed. A shown row comes back zeroed. Any other row comes back with its parsed
// bytes unchanged.
TEST(AgentFields, EveryRowGoesFromTheWireToTheServiceAndBack)
{
    AgentRecord rec = ParsedSamples();
    ns__SwitchInfo info = ToUi(rec);
    AgentRecord back;
    // 0 is the conversion's success result; anything else fails the round trip before the rows are
    // checked.
    ASSERT_EQ(0, UIStructConvertToSwitchInfo(info, &back));

    for (const AgentField &f : Rows()) {
        SCOPED_TRACE(f.name);
        // at() throws for a name neither read from the wire nor listed in kNotItems, which fails
        // the test.
        std::string expected = f.wire != WIRE_NONE ? SampleOf(f).value : kNotItems.at(f.name);
        if (f.ui == UI_NONE) {
            EXPECT_EQ(nullptr, FindSwitchMember(f.name));
            EXPECT_EQ(expected, FieldRawText(rec, f));
            continue;
        }
        const SwitchMember *m = FindSwitchMember(f.name);
        ASSERT_NE(nullptr, m);
        if (f.ui == UI_TAKEN) {
            EXPECT_EQ("", ShownText(info, *m)) << "a secret is never shown";
            if (f.wire != WIRE_NONE) {
                EXPECT_EQ(expected, FieldRawText(rec, f)) << "still read from the answer";
            }
            EXPECT_EQ(Bytes(f.size, 0), FieldOf(back, f));
            continue;
        }
        EXPECT_EQ(expected, ShownText(info, *m));
        if (f.ui == UI_SHOWN) {
            EXPECT_EQ(Bytes(f.size, 0), FieldOf(back, f)) << "the agent's own report is never taken";
        } else {
            EXPECT_EQ(FieldOf(rec, f), FieldOf(back, f));
        }
    }
}

// The body of a configuration command for a request that went through the
// service: the round trip's values, the selection bits given, passwords as
// requested, mode and timer marked not sent unless the case sets them.
Bytes CommandBody(uint32_t selection, void (*change)(ns__SwitchInfo &))
{
    // Starts from the full sample round trip, so every field holds a distinct value and only the
    // selection bits and the case's change decide what is sent.
    ns__SwitchInfo info = ToUi(ParsedSamples());
    info.funBitmap0 = selection;
    // 3 for the mode and all ones for the timer are the values the command leaves out, so each
    // case that sends them sets them itself.
    info.dhcpMode = 3;
    info.groupTimer = 0xFFFFFFFFu;
    if (change)
        change(info);
    AgentRecord rec;
    EXPECT_EQ(0, UIStructConvertToSwitchInfo(info, &rec));
    // BuildCfgBody returns the body's length. The body starts after HEADER_LEN, and only that part
    // is compared.
    uint8_t buf[MAX_DATAGRAM] = {0};
    testing::internal::CaptureStdout();
    uint32_t n = BuildCfgBody(rec, false, buf);
    testing::internal::GetCapturedStdout();
    return Bytes(buf + HEADER_LEN, buf + HEADER_LEN + n);
}

// The sequences give the send order: old password first, then the selected names and addresses,
// the gateway, the new password, the mode and the group timer. The mode takes 2 bytes (length 6)
// unless the interface version is 1, where it takes 1 byte (length 5). Group timer 60 is 0x3C. An
// empty new password, the timer at all ones and SEL_NO_DHCP_MODE each send nothing.
TEST(AgentFields, SentRowsGoIntoCommandsAsWrittenByHand)
{
    // The gateway (item 6) goes in every command: 10.20.0.6 from the answer.
    const Bytes gw = {0x00, 0x06, 0x00, 0x08, 10, 20, 0, 6};
    const struct {
        const char *name;
        uint32_t selection;
        void (*change)(ns__SwitchInfo &);
        Bytes body;
    } cases[] = {
        {"nothing selected", 0, nullptr, gw},
        {"old password first", SEL_OLD_PASSWORD, [](ns__SwitchInfo &i) { i.oldPassword = "t9"; },
         Cat({{0x00, 0x09, 0x00, 0x06, 't', '9'}, gw})},
        {"product name", SEL_PRODUCT_NAME, nullptr, Cat({{0x00, 0x01, 0x00, 0x06, 't', '1'}, gw})},
        {"system name", SEL_SYSTEM_NAME, nullptr, Cat({{0x00, 0x02, 0x00, 0x06, 't', '2'}, gw})},
        {"location", SEL_LOCATION, nullptr, Cat({{0x00, 0x03, 0x00, 0x06, 't', '3'}, gw})},
        {"address", SEL_IP_ADDR, nullptr, Cat({{0x00, 0x04, 0x00, 0x08, 10, 20, 0, 4}, gw})},
        {"netmask", SEL_NETMASK, nullptr, Cat({{0x00, 0x05, 0x00, 0x08, 10, 20, 0, 5}, gw})},
        {"new password after the gateway", SEL_NEW_PASSWORD, [](ns__SwitchInfo &i) { i.newPasseord = "n8"; },
         Cat({gw, {0x00, 0x08, 0x00, 0x06, 'n', '8'}})},
        {"empty new password not sent", SEL_NEW_PASSWORD, nullptr, gw},
        {"mode, 16 bits", 0, [](ns__SwitchInfo &i) { i.dhcpMode = 1; }, Cat({gw, {0x00, 0x0A, 0x00, 0x06, 0x00, 0x01}})},
        {"mode, one byte to interface version 1", 0,
         [](ns__SwitchInfo &i) { i.dhcpMode = 1; i.agentInterfaceVer = 1; },
         Cat({gw, {0x00, 0x0A, 0x00, 0x05, 0x01}})},
        {"mode not selected", SEL_NO_DHCP_MODE, [](ns__SwitchInfo &i) { i.dhcpMode = 1; }, gw},
        {"group timer", SEL_GROUP_TIMER, [](ns__SwitchInfo &i) { i.groupTimer = 60; },
         Cat({gw, {0x00, 0x16, 0x00, 0x08, 0x00, 0x00, 0x00, 0x3C}})},
        {"group timer all ones", SEL_GROUP_TIMER, nullptr, gw},
        {"all in the table's order", SEL_OLD_PASSWORD | SEL_SYSTEM_NAME | SEL_IP_ADDR | SEL_GROUP_TIMER,
         [](ns__SwitchInfo &i) { i.oldPassword = "pw"; i.dhcpMode = 2; i.groupTimer = 1; },
         Cat({{0x00, 0x09, 0x00, 0x06, 'p', 'w'}, {0x00, 0x02, 0x00, 0x06, 't', '2'},
              {0x00, 0x04, 0x00, 0x08, 10, 20, 0, 4}, gw, {0x00, 0x0A, 0x00, 0x06, 0x00, 0x02},
              {0x00, 0x16, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01}})},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.body, CommandBody(c.selection, c.change)) << c.name;
}

TEST(AgentFields, RowsAreDistinctAndInsideTheRecord)
{
    // One flag per byte of the record, so that two rows overlapping by even one byte are caught.
    std::vector<bool> used(sizeof(AgentRecord), false);
    std::set<uint16_t> items;
    std::set<unsigned> orders;
    for (const AgentField &f : Rows()) {
        SCOPED_TRACE(f.name);
        // Asserted before the byte loop, so the loop never indexes past the end of used.
        ASSERT_LE((size_t)f.offset + f.size, sizeof(AgentRecord));
        for (size_t i = f.offset; i < f.offset + f.size; i++) {
            EXPECT_FALSE(used[i]) << "byte " << i << " in two rows";
            used[i] = true;
        }
        // Item 129 fills funBitmap0 and the three after it.
        if (f.wire == WIRE_BITMAPS) {
            // Three 4-byte numbers after funBitmap0 put funBitmap3 at its offset plus 12.
            EXPECT_EQ(FindAgentField("funBitmap3")->offset, f.offset + 12u);
        }
        if (f.wire != WIRE_NONE) {
            EXPECT_TRUE(items.insert(f.item).second) << "item " << f.item << " read into two rows";
        }
        // A sent row needs a real item number and a send position no other row has.
        if (f.send != SEND_NEVER) {
            EXPECT_NE(0, f.item);
            EXPECT_TRUE(orders.insert(f.sendOrder).second);
        }
        if (f.send == SEND_ADDRESS) {
            EXPECT_EQ(VALUE_IP, f.value);
        }
        // The fixed-size value kinds must fill exactly their row: 2 bytes for U16, 4 for U32 and
        // IP, and 6 for MAC.
        const std::map<ValueKind, unsigned> sizes = {{VALUE_U16, 2}, {VALUE_U32, 4}, {VALUE_IP, 4}, {VALUE_MAC, 6}};
        if (sizes.count(f.value)) {
            EXPECT_EQ(sizes.at(f.value), f.size);
        }
    }
    // Send positions run 1..n without a gap: FieldSentAt stops at the first gap.
    for (unsigned i = 1; i <= orders.size(); i++)
        EXPECT_NE(nullptr, FieldSentAt(i)) << i;
    // One past the last position gives null, so the positions are exactly 1 to n.
    EXPECT_EQ(nullptr, FieldSentAt((unsigned)orders.size() + 1));
}

TEST(AgentFields, TablesFollowTheContract)
{
    // Each SwitchInfo entry is "name:form", where s means text and n means a number. Members must
    // match these entries in count, order and form.
    nlohmann::json contract = nlohmann::json::parse(ReadAll(VANTA_SOURCE_DIR "/web/contract.json"));
    std::vector<std::string> names, forms;
    for (const std::string entry : contract["SwitchInfo"]) {
        names.push_back(entry.substr(0, entry.find(':')));
        forms.push_back(entry.substr(entry.find(':') + 1));
    }
    size_t count;
    const SwitchMember *members = SwitchMemberTable(&count);
    ASSERT_EQ(names.size(), count);
    for (size_t i = 0; i < count; i++) {
        EXPECT_EQ(names[i], members[i].name);
        bool text = members[i].kind == MEMBER_TEXT || members[i].kind == MEMBER_WIDE;
        EXPECT_EQ(text ? "s" : "n", forms[i]) << names[i];
    }

    // The field table's rows with a UI must list the members in the same order as the contract.
    std::vector<std::string> shown;
    for (const AgentField &f : Rows())
        if (f.ui != UI_NONE)
            shown.push_back(f.name);
    EXPECT_EQ(names, shown) << "the field table lists the members in the contract's order";
}

// Drops the ":form" part of each contract entry and keeps the name.
std::vector<std::string> Names(const nlohmann::json &entries)
{
    std::vector<std::string> names;
    for (const std::string entry : entries)
        names.push_back(entry.substr(0, entry.find(':')));
    return names;
}

TEST(AgentFields, SetDeviceCfgExTakesEveryRowItLaysOver)
{
    nlohmann::json contract = nlohmann::json::parse(ReadAll(VANTA_SOURCE_DIR "/web/contract.json"));
    size_t count;
    const char *const *args = SetDeviceCfgExArguments(&count);
    // The handler's argument list must equal the contract's SetDeviceCfgEx entries, in the same
    // order.
    EXPECT_EQ(Names(contract["operations"]["SetDeviceCfgEx"]), std::vector<std::string>(args, args + count))
        << "the argument list the handler and the CLI are written from follows Device.h";
    for (size_t i = 0; i < count; i++) {
        SCOPED_TRACE(args[i]);
        // An argument is taken exactly when it names a member. Arguments that are not members must
        // be refused.
        EXPECT_EQ(SetDeviceCfgExTakesMember(args[i]), FindSwitchMember(args[i]) != nullptr);
    }
    // A row laid over a stored record but not taken would lay an empty value over it.
    for (const AgentField &f : Rows()) {
        SCOPED_TRACE(f.name);
        if (f.lay != LAY_NEVER) {
            EXPECT_TRUE(SetDeviceCfgExTakesMember(f.name));
        }
    }
}

TEST(AgentFields, SettableRowsAreTakenSentAndListedForThePage)
{
    const std::map<SetForm, std::string> forms = {
        {SET_NAME, "name"}, {SET_ADDRESS, "address"}, {SET_MODE, "mode"}, {SET_NUMBER, "number"}};
    const std::map<SetForm, std::set<ValueKind>> values = {{SET_NAME, {VALUE_NAME, VALUE_TEXT}},
                                                           {SET_ADDRESS, {VALUE_IP}},
                                                           {SET_MODE, {VALUE_U16, VALUE_U32}},
                                                           {SET_NUMBER, {VALUE_U16, VALUE_U32}}};
    nlohmann::json expected = nlohmann::json::array();
    std::set<std::string> options;
    // Each settable row must be taken, laid over for any switch, shown both ways, sent, and of a
    // value kind its form allows. Its option must be unique and non-empty.
    for (const AgentField *f : SettableFields()) {
        SCOPED_TRACE(f->name);
        EXPECT_TRUE(SetDeviceCfgExTakesMember(f->name)) << "SetDeviceCfgEx copies it";
        EXPECT_EQ(LAY_ANY, f->lay) << "laid over for every switch";
        EXPECT_EQ(UI_BOTH, f->ui);
        EXPECT_NE(SEND_NEVER, f->send) << "a setting reaches the switch";
        EXPECT_TRUE(values.at(f->set).count(f->value));
        ASSERT_TRUE(f->option && *f->option && f->label && *f->label);
        EXPECT_TRUE(options.insert(f->option).second) << "one option, one field";
        nlohmann::json row = {{"field", f->name}, {"option", f->option}, {"form", forms.at(f->set)}, {"label", f->label}};
        // A name's max leaves room for the NUL: a 21-byte field allows 20 characters.
        if (f->set == SET_NAME)
            row["max"] = f->size - 1;
        uint32_t unsent;
        if (f->set == SET_NUMBER)
            row["max"] = FieldMaxNumber(*f);
        // keep is the number the command leaves unsent, and it is added only for numbers that have
        // one.
        if (f->set == SET_NUMBER && FieldUnsentNumber(*f, &unsent))
            row["keep"] = unsent;
        expected.push_back(row);
    }
    EXPECT_FALSE(options.empty());
    nlohmann::json contract = nlohmann::json::parse(ReadAll(VANTA_SOURCE_DIR "/web/contract.json"));
    // On a mismatch the message prints the expected array, ready to paste into the contract.
    EXPECT_EQ(expected, contract["settings"]) << "web/contract.json's \"settings\" should read:\n" << expected.dump();
}

TEST(AgentFields, ValuesAsTextAndWhatChanged)
{
    AgentRecord before = Zeroed(), after = Zeroed();
    const AgentField &name = *FindAgentField("systemName");
    // C3 9C: "Ü" in UTF-8, "Ãœ" in the legacy code page (Windows-1252).
    SetFieldRawText(&before, name, "Halle-\xC3\x9C");
    SetFieldRawText(&after, name, "Halle-\xC3\x9C");
    // Without the UTF-8 bit the name is read in the legacy code page. C3 becomes Ã (C3 83) and 9C
    // becomes œ (C5 93).
    EXPECT_EQ("Halle-\xC3\x83\xC5\x93", FieldValueText(before, name));

    const uint8_t ip[4] = {10, 0, 0, 7};
    memcpy(after.agentIpAddr, ip, 4);
    after.vlanID = 12;
    SetFieldRawText(&after, *FindAgentField("oldPassword"), "secret");
    SetFieldRawText(&after, *FindAgentField("newPasseord"), "secret2");
    // Both passwords were set in after, yet they read as empty text and do not appear among the
    // changes below.
    EXPECT_EQ("", FieldValueText(after, *FindAgentField("oldPassword")));
    EXPECT_EQ("00-00-00-00-00-00", FieldValueText(after, *FindAgentField("macAddr")));

    // systemName is the same in both records and the bitmap is zero in both, so only the address
    // and the VLAN differ, with their before and after texts.
    std::vector<FieldChange> changes = ChangedFields(before, after);
    ASSERT_EQ(2u, changes.size()) << "passwords are never listed";
    EXPECT_STREQ("agentIpAddr", changes[0].name);
    EXPECT_EQ("0.0.0.0", changes[0].before);
    EXPECT_EQ("10.0.0.7", changes[0].after);
    EXPECT_STREQ("vlanID", changes[1].name);
    EXPECT_EQ("0", changes[1].before);
    EXPECT_EQ("12", changes[1].after);

    // The UTF-8 bit changes how the names read, so the name changes with it.
    after = before;
    // Only the bitmap differs, yet systemName is listed, read as UTF-8 after the change, so its
    // text comes back unconverted.
    after.funBitmap0 = FUN_UTF8_NAMES;
    changes = ChangedFields(before, after);
    ASSERT_EQ(2u, changes.size());
    EXPECT_STREQ("systemName", changes[0].name);
    EXPECT_EQ("Halle-\xC3\x9C", changes[0].after);
    EXPECT_STREQ("funBitmap0", changes[1].name);
}

}  // namespace
