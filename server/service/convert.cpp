// Conversions between the engine's AgentRecord and the service type SwitchInfo,
// field by field as the engine's field table and the member accessors give them.
#include "service/convert.h"
#include "engine/agent_fields.h"
#include "engine/text_forms.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "service/switch_members.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Whether a member can hold a field of this kind.
static bool MemberFits(const AgentField &f, const SwitchMember &m)
{
    switch (f.value) {
    case VALUE_TEXT:
    case VALUE_IP:
    case VALUE_MAC:
        return m.kind == MEMBER_TEXT;
    case VALUE_NAME:
        return m.kind == MEMBER_WIDE;
    default:
        return m.kind == MEMBER_U16 || m.kind == MEMBER_U32 || m.kind == MEMBER_I32;
    }
}

// The member of each row of the field table (null for UI_NONE rows), joined
// once by name. A row without its member is a programming error.
static std::vector<const SwitchMember *> JoinMembers()
{
    size_t count;
    const AgentField *fields = AgentFieldTable(&count);
    std::vector<const SwitchMember *> members(count, nullptr);
    for (size_t i = 0; i < count; i++) {
        if (fields[i].ui == UI_NONE)
            continue;
        members[i] = FindSwitchMember(fields[i].name);
        if (!members[i] || !MemberFits(fields[i], *members[i])) {
            Log(LOG_ERROR, "field %s has no SwitchInfo member of its kind", fields[i].name);
            abort();
        }
    }
    return members;
}

static const std::vector<const SwitchMember *> &MembersOfFields()
{
    static const std::vector<const SwitchMember *> members = JoinMembers();
    return members;
}

// systemName and location: UTF-8 when the agent says so, else its legacy code page.
static std::wstring NameToWide(const std::string &bytes, size_t size, bool utf8)
{
    std::wstring w = utf8 ? Utf8ToWide(bytes) : LegacyToWide(bytes);
    size_t maxChars = utf8 ? size - 1 : size;
    if (w.size() > maxChars)
        w.resize(maxChars);
    return MakeXmlText(w);
}

ns__SwitchInfo SwitchInfoConvertToUIStruct(const AgentRecord &rec)
{
    Log(LOG_DEBUG, "SwitchInfoConvertToUIStruct begin.-------");
    ns__SwitchInfo info;
    bool utf8 = (rec.funBitmap0 & FUN_UTF8_NAMES) != 0;
    size_t count;
    const AgentField *fields = AgentFieldTable(&count);
    const std::vector<const SwitchMember *> &members = MembersOfFields();
    for (size_t i = 0; i < count; i++) {
        const AgentField &f = fields[i];
        const SwitchMember *m = members[i];
        // Switch passwords are secrets: no response carries them.
        if (!m || f.ui == UI_TAKEN)
            continue;
        switch (f.value) {
        case VALUE_TEXT:
            // Agents' texts go out in SOAP responses: they must be valid UTF-8
            // without the control characters XML refuses, or one odd switch
            // breaks the whole list.
            info.*m->text = MakeXmlText(FieldRawText(rec, f));
            break;
        case VALUE_NAME:
            info.*m->wide = NameToWide(FieldRawText(rec, f), f.size, utf8);
            break;
        case VALUE_IP:
            info.*m->text = IpToText(FieldBytes(rec, f));
            break;
        case VALUE_MAC:
            info.*m->text = MacToText(FieldBytes(rec, f));
            break;
        case VALUE_U16:
        case VALUE_U32:
            SetMemberNumber(&info, *m, FieldNumber(rec, f));
            break;
        }
    }
    return info;
}

int UIStructConvertToSwitchInfo(const ns__SwitchInfo &info, AgentRecord *rec)
{
    memset(rec, 0, sizeof(*rec));
    bool utf8 = (info.funBitmap0 & FUN_UTF8_NAMES) != 0;
    int rc = 0;
    size_t count;
    const AgentField *fields = AgentFieldTable(&count);
    const std::vector<const SwitchMember *> &members = MembersOfFields();
    for (size_t i = 0; i < count; i++) {
        const AgentField &f = fields[i];
        const SwitchMember *m = members[i];
        // The agent's own reports are never taken from the user.
        if (!m || f.ui == UI_SHOWN)
            continue;
        switch (f.value) {
        case VALUE_TEXT:
            SetFieldRawText(rec, f, info.*m->text);
            break;
        case VALUE_NAME:
            // At most size - 1 bytes, cut between characters, so the NUL always fits.
            SetFieldRawText(rec, f, utf8 ? WideToUtf8(info.*m->wide, f.size - 1)
                                         : WideToLegacy(info.*m->wide, f.size - 1));
            break;
        case VALUE_IP: {
            // A malformed address must never reach a switch: the caller answers
            // with a fault and sends nothing. Those a command carries are read
            // strictly; the others leniently ("0", "10.0.0"), as front ends write them.
            uint8_t *ip = FieldBytes(rec, f);
            const std::string &text = info.*m->text;
            if ((f.send == SEND_ADDRESS ? TextToIp(text, ip) : TextToIpLenient(text, ip)) != 0)
                rc = -1;
            break;
        }
        case VALUE_MAC:
            TextToMac(info.*m->text, FieldBytes(rec, f));   // malformed: the MAC stays zero
            break;
        case VALUE_U16:
        case VALUE_U32:
            SetFieldNumber(rec, f, MemberNumber(info, *m));
            break;
        }
    }
    return rc;
}
