// Output forms of switch descriptions. The server's member table follows the
// contract's order, so JSON keys and CSV columns are its names.
#include "switch_fields.h"
#include "service/switch_members.h"
#include <cstring>
#include "output.h"
#include "text.h"

// The field's value as text; *number tells whether it is a number.
static std::string FieldText(const ns__SwitchInfo &info, const SwitchMember &f, bool *number)
{
    *number = f.kind != MEMBER_TEXT && f.kind != MEMBER_WIDE;
    // Each kind reads its value through a different member pointer of the table entry
    // (info.*f.text and so on), so only the pointer matching f.kind is used; the two string kinds
    // give text and the three integer kinds give decimal digits.
    switch (f.kind) {
    case MEMBER_TEXT: return info.*f.text;
    case MEMBER_WIDE: return WideToUtf8(info.*f.wide);
    case MEMBER_U16: return std::to_string(info.*f.u16);
    case MEMBER_U32: return std::to_string(info.*f.u32);
    case MEMBER_I32: return std::to_string(info.*f.i32);
    }
    return "";
}

// Wi-Fi keys and RADIUS secrets: shown as MASK (when set) unless asked for.
static bool IsSecret(const char *name)
{
    // Names are compared exactly and case-sensitively with strcmp against the table's contract
    // names, so a secret under any other spelling is shown in clear.
    static const char *const SECRETS[] = {"wifiKey", "wifiKey5G", "radiusSecret", "radiusSecret5G",
                                          "oldPassword", "newPasseord"};
    for (const char *s : SECRETS)
        if (!strcmp(name, s))
            return true;
    return false;
}
static const char MASK[] = "********";

static std::string ShownText(const ns__SwitchInfo &info, const SwitchMember &f, bool showSecrets, bool *number)
{
    std::string v = FieldText(info, f, number);
    // An empty secret stays empty so that output still tells an unset key from a set one: wifiKey
    // "abc" shows as "********", while wifiKey "" shows as "".
    return !showSecrets && IsSecret(f.name) && !v.empty() ? MASK : v;
}

nlohmann::ordered_json SwitchJson(const ns__SwitchInfo &info, bool showSecrets)
{
    // The ordered_json object keeps insertion order, so the keys follow the member table; starting
    // from object() makes an empty table give {} rather than null.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    size_t count;
    const SwitchMember *fields = SwitchMemberTable(&count);
    for (size_t i = 0; i < count; i++) {
        bool number;
        std::string v = ShownText(info, fields[i], showSecrets, &number);
        // Number fields become JSON integers by parsing the to_string text back; a U32 value such
        // as 4000000000 still fits in long long.
        if (number)
            out[fields[i].name] = std::stoll(v);
        else
            out[fields[i].name] = v;
    }
    return out;
}

std::string JsonLines(const std::vector<nlohmann::ordered_json> &items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); i++)
        out += (i ? ",\n " : "") + JsonShown(items[i]);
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
    size_t count;
    const SwitchMember *fields = SwitchMemberTable(&count);
    // The heading row comes from the same table as the cells below it, so columns and values
    // always stay in step.
    for (size_t i = 0; i < count; i++)
        out += (i ? "," : "") + std::string(fields[i].name);
    out += "\r\n";
    for (const ns__SwitchInfo &info : list) {
        for (size_t i = 0; i < count; i++) {
            bool number;
            std::string v = ShownText(info, fields[i], showSecrets, &number);
            // Numbers are written bare; only text cells go through CsvCell.
            out += (i ? "," : "") + (number ? v : CsvCell(v));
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
        // Entries below watchedCount are marked watched, since the list puts watched switches
        // first; with watchedCount 2, only entries 0 and 1 are marked.
        std::string state = i < watchedCount ? "watched" : "";
        // Gives "loader" alone or "watched,loader".
        if (s.isLoaderMode)
            state += state.empty() ? "loader" : ",loader";
        // The wide name and location are turned into UTF-8 first; TableText later also runs every
        // cell through Printable.
        rows.push_back({s.macAddr, s.agentIpAddr, ShownControls(WideToUtf8(s.systemName)),
                        ShownControls(WideToUtf8(s.location)), ShownControls(s.productName), ShownControls(s.fwVersion),
                        state});
    }
    return TableText(rows);
}

std::string SwitchesInForm(const std::vector<ns__SwitchInfo> &list, size_t watchedCount, bool json, bool csv,
                           bool showSecrets)
{
    // JSON is chosen over CSV when both flags are set.
    return json ? SwitchesJson(list, showSecrets) : csv ? SwitchesCsv(list, showSecrets)
                                                  : SwitchesTable(list, watchedCount);
}
