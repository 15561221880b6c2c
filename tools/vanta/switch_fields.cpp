// Output forms of switch descriptions. The server's member table follows the
// contract's order, so JSON keys and CSV columns are its names.
#include "switch_fields.h"
#include "service/switch_members.h"
#include "text.h"

// The field's value as text; *number tells whether it is a number.
static std::string FieldText(const ns__SwitchInfo &info, const SwitchMember &f, bool *number)
{
    *number = f.kind != MEMBER_TEXT && f.kind != MEMBER_WIDE;
    switch (f.kind) {
    case MEMBER_TEXT: return info.*f.text;
    case MEMBER_WIDE: return WideToUtf8(info.*f.wide);
    case MEMBER_U16: return std::to_string(info.*f.u16);
    case MEMBER_U32: return std::to_string(info.*f.u32);
    case MEMBER_I32: return std::to_string(info.*f.i32);
    }
    return "";
}

std::string SwitchJson(const ns__SwitchInfo &info, const std::string &extra)
{
    std::string out = "{" + extra;
    bool first = extra.empty();
    size_t count;
    const SwitchMember *fields = SwitchMemberTable(&count);
    for (size_t i = 0; i < count; i++) {
        const SwitchMember &f = fields[i];
        bool number;
        std::string v = FieldText(info, f, &number);
        out += (first ? "" : ",") + JsonString(f.name) + ":" + (number ? v : JsonString(v));
        first = false;
    }
    return out + "}";
}

std::string SwitchesJson(const std::vector<ns__SwitchInfo> &list)
{
    std::string out = "[";
    for (size_t i = 0; i < list.size(); i++)
        out += (i ? ",\n " : "") + SwitchJson(list[i]);
    return out + "]\n";
}

std::string SwitchesCsv(const std::vector<ns__SwitchInfo> &list)
{
    std::string out;
    size_t count;
    const SwitchMember *fields = SwitchMemberTable(&count);
    for (size_t i = 0; i < count; i++)
        out += (i ? "," : "") + std::string(fields[i].name);
    out += "\r\n";
    for (const ns__SwitchInfo &info : list) {
        for (size_t i = 0; i < count; i++) {
            bool number;
            out += (i ? "," : "") + CsvField(FieldText(info, fields[i], &number));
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

std::string SwitchesInForm(const std::vector<ns__SwitchInfo> &list, size_t watchedCount, bool json, bool csv)
{
    return json ? SwitchesJson(list) : csv ? SwitchesCsv(list) : SwitchesTable(list, watchedCount);
}
