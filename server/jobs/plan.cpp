// Computing a plan: each row against the switch's present description, the
// field table saying what a configuration command can set.
#include "jobs/plan.h"
#include "engine/agent_fields.h"
#include "engine/text_forms.h"
#include "platform/codepage.h"
#include <arpa/inet.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

// True only for a field the table marks as shown and editable, laid out and sent by the
// configuration command. macAddr is refused even if the table would allow it, because ComputePlan
// finds each row's switch by that MAC.
bool PlanFieldSettable(const char *name)
{
    const AgentField *f = FindAgentField(name);
    return f && f->ui == UI_BOTH && f->lay != LAY_NEVER && f->send != SEND_NEVER && strcmp(name, "macAddr") != 0;
}

// An empty plan with no problems counts as applicable. A problem on the plan itself or on any one
// entry makes the whole plan inapplicable.
bool Plan::Applicable() const
{
    if (!problems.empty())
        return false;
    for (const PlanEntry &e : entries)
        if (!e.problems.empty())
            return false;
    return true;
}

// Counts only settable changes; values listed under notSettable are not included.
size_t Plan::ChangeCount() const
{
    size_t n = 0;
    for (const PlanEntry &e : entries)
        n += e.changes.size();
    return n;
}

// A MAC in any of the usual forms, as MacToText writes it; "" when malformed.
static std::string MacKey(const std::string &text)
{
    uint8_t mac[6];
    // Colons become dashes before parsing, so that colon and dash spellings both reach TextToMac.
    // MacToText then writes one canonical key, which is what byMac and seen are indexed by.
    std::string t = text;
    for (char &c : t)
        if (c == ':')
            c = '-';
    if (TextToMac(t, mac) != 0)
        return "";
    return MacToText(mac);
}

// Copies the four bytes as they lie, so the value stays in network order; masks compared with it
// must be in the same order.
static uint32_t IpOf(const uint8_t ip[4])
{
    uint32_t v;
    memcpy(&v, ip, 4);
    return v;
}

// The wanted text in the field's own form, or why it cannot be one.
static bool Normalise(const AgentRecord &rec, const AgentField &f, const std::string &text, std::string *out,
                      std::string *why)
{
    // Each value kind is rewritten to the same text form FieldValueText gives, so ComputePlan can
    // compare before and after as plain strings.
    switch (f.value) {
    case VALUE_IP: {
        uint8_t ip[4];
        if (TextToIp(text, ip) != 0) {
            *why = f.name + std::string(": \"") + text + "\" is not an IPv4 address";
            return false;
        }
        *out = IpToText(ip);
        return true;
    }
    case VALUE_U16:
    case VALUE_U32: {
        char *end = nullptr;
        // strtoull skips leading spaces and accepts '+', so " +0080" normalises to "80"; a leading
        // '-' is refused explicitly.
        unsigned long long v = strtoull(text.c_str(), &end, 10);
        unsigned long long max = f.value == VALUE_U16 ? 0xFFFFull : 0xFFFFFFFFull;
        if (text.empty() || *end || v > max || text[0] == '-') {
            *why = f.name + std::string(": \"") + text + "\" is not a number from 0 to " + std::to_string(max);
            return false;
        }
        *out = std::to_string(v);
        return true;
    }
    case VALUE_NAME:
    case VALUE_TEXT: {
        if (!IsValidUtf8(text)) {
            *why = f.name + std::string(": not UTF-8 text");
            return false;
        }
        // Names count as UTF-8 only when the switch reports FUN_UTF8_NAMES; otherwise the length
        // checked is the length after conversion to the legacy code page.
        bool utf8 = f.value == VALUE_TEXT || (rec.funBitmap0 & FUN_UTF8_NAMES);
        size_t bytes = utf8 ? text.size() : Utf8ToLegacy(text).size();
        // f.size includes the terminating byte: with a size of 33, at most 32 bytes pass.
        if (bytes > f.size - 1u) {
            *why = f.name + std::string(": \"") + text + "\" is too long for the wire (" + std::to_string(bytes) +
                   " bytes, at most " + std::to_string(f.size - 1u) + ")";
            return false;
        }
        *out = text;
        return true;
    }
    // Other kinds pass through unchanged, so they compare with the present value textually.
    default:
        *out = text;
        return true;
    }
}

// The substring match is case-sensitive: "Key" and "Secret" match, lower-case spellings do not.
static bool IsSecretField(const AgentField &f)
{
    std::string n = f.name;
    return f.ui == UI_TAKEN || n.find("Key") != std::string::npos || n.find("Secret") != std::string::npos;
}

// Tells apart fields the switch only reports from fields the page can edit but the configuration
// command does not carry.
static const char *NotSetWhy(const AgentField &f)
{
    if (f.ui == UI_SHOWN || f.lay == LAY_NEVER)
        return "reported by the switch: no configuration command sets it";
    return "not carried by the configuration command (the page's settings of a watched switch)";
}

// Each row yields exactly one entry, in row order, even when it is rejected early. An entry's
// index therefore equals its row's index, which seen and plannedAddr rely on. Address collisions
// are checked only after all rows, because they need every entry's changes.
Plan ComputePlan(const std::vector<PlanRow> &rows, const std::vector<PlanSwitch> &known,
                 const std::vector<PlanSubnet> &subnets)
{
    Plan plan;
    std::unordered_map<std::string, const PlanSwitch *> byMac;
    // If two known switches share a MAC, emplace keeps the first.
    for (const PlanSwitch &s : known)
        byMac.emplace(MacToText(s.rec.macAddr), &s);

    // Who ends up with which address: those not in the plan keep theirs.
    std::vector<std::string> macs(rows.size());
    for (size_t i = 0; i < rows.size(); i++)
        macs[i] = MacKey(rows[i].mac);

    std::unordered_map<std::string, size_t> seen;
    std::vector<std::string> ignored;
    std::unordered_map<uint32_t, std::vector<size_t>> plannedAddr;   // new address -> entries
    for (size_t i = 0; i < rows.size(); i++) {
        const PlanRow &row = rows[i];
        PlanEntry e;
        e.mac = macs[i].empty() ? row.mac : macs[i];
        // A malformed MAC gets this single problem and no switch lookup.
        if (macs[i].empty()) {
            e.problems.push_back("\"" + row.mac + "\" is not a MAC address");
            plan.entries.push_back(e);
            continue;
        }
        // Later duplicates are flagged, but seen keeps the first row's index, so the collision
        // pass only reads the first entry's changes.
        if (!seen.emplace(e.mac, i).second)
            e.problems.push_back("listed twice in the plan");
        auto it = byMac.find(e.mac);
        const PlanSwitch *sw = it == byMac.end() ? nullptr : it->second;
        if (!sw) {
            e.problems.push_back("unknown MAC: no discovered or watched switch has it");
            plan.entries.push_back(e);
            continue;
        }
        e.known = true;
        e.watched = sw->watched;
        e.ip = IpToText(sw->rec.agentIpAddr);
        const AgentField *nameField = FindAgentField("systemName");
        e.name = FieldValueText(sw->rec, *nameField);
        // These problems do not stop the row: its changes are still computed so that they can be
        // shown.
        if (sw->watched && !sw->reachable)
            e.problems.push_back("unreachable: the watched switch does not answer");
        if (!sw->complete)
            e.problems.push_back("not heard since the server started: its keys, which the server never stores, are "
                                 "not known yet");
        for (const auto &fv : row.fields) {
            const AgentField *f = FindAgentField(fv.first.c_str());
            // Unknown columns and UI_NONE fields are collected per row and reported once, after
            // sorting.
            if (!f || f->ui == UI_NONE) {
                ignored.push_back(fv.first);
                continue;
            }
            if (!strcmp(f->name, "macAddr"))
                continue;
            // Passwords, keys and secrets: a list shows them masked, and no
            // configuration command sets them (vanta password does).
            if (IsSecretField(*f))
                continue;
            std::string before = FieldValueText(sw->rec, *f);
            std::string after, why;
            bool settable = PlanFieldSettable(f->name);
            // A bad value for a settable field blocks the plan. For an unsettable field it is only
            // noted, and only when the raw text differs from the present value. A CSV written by
            // list and sent back unchanged therefore passes quietly.
            if (!Normalise(sw->rec, *f, fv.second, &after, &why)) {
                if (settable)
                    e.problems.push_back(why);
                else if (fv.second != before)
                    e.notSettable.push_back({f->name, before, fv.second}), e.notes.push_back(NotSetWhy(*f));
                continue;
            }
            // The comparison uses normalised text: "0080" against a present "80" is no change.
            if (after == before)
                continue;
            if (!settable) {
                e.notSettable.push_back({f->name, before, after});
                e.notes.push_back(NotSetWhy(*f));
                continue;
            }
            e.changes.push_back({f->name, before, after});
            if (!strcmp(f->name, "agentIpAddr")) {
                uint8_t ip[4];
                // The result is not tested because after has already passed Normalise as an IP
                // address.
                TextToIp(after, ip);
                uint32_t now = IpOf(sw->rec.agentIpAddr), want = IpOf(ip);
                bool onAdapter = false, inSubnet = false;
                for (const PlanSubnet &s : subnets)
                    if ((now & s.mask) == (s.addr & s.mask)) {
                        onAdapter = true;
                        inSubnet = inSubnet || (want & s.mask) == (s.addr & s.mask);
                    }
                if (onAdapter && !inSubnet)
                    e.problems.push_back("agentIpAddr: " + after + " is outside the subnet of the adapter the switch is on");
                // The entry is not pushed yet, so its future index is entries.size().
                plannedAddr[want].push_back(plan.entries.size());
            }
        }
        plan.entries.push_back(e);
    }

    // An address taken twice: two new ones alike, or a new one that another
    // switch keeps (it is not in the plan, or keeps its address there).
    std::unordered_map<uint32_t, std::string> kept;
    // A switch keeps its address if it is not in the plan or its entry has no agentIpAddr change.
    // With two switches on one address, the first one is recorded.
    for (const PlanSwitch &s : known) {
        std::string mac = MacToText(s.rec.macAddr);
        auto r = seen.find(mac);
        bool moves = false;
        if (r != seen.end())
            for (const PlanChange &c : plan.entries[r->second].changes)
                moves = moves || c.field == "agentIpAddr";
        if (!moves)
            kept.emplace(IpOf(s.rec.agentIpAddr), mac);
    }
    for (const auto &pa : plannedAddr) {
        uint8_t ip[4];
        memcpy(ip, &pa.first, 4);
        std::string text = IpToText(ip);
        if (pa.second.size() > 1)
            for (size_t idx : pa.second)
                plan.entries[idx].problems.push_back("agentIpAddr: " + text + " is planned for " +
                                                     std::to_string(pa.second.size()) + " switches");
        auto k = kept.find(pa.first);
        if (k != kept.end())
            for (size_t idx : pa.second)
                if (plan.entries[idx].mac != k->second)
                    plan.entries[idx].problems.push_back("agentIpAddr: " + text + " is in use by " + k->second);
    }
    std::sort(ignored.begin(), ignored.end());
    ignored.erase(std::unique(ignored.begin(), ignored.end()), ignored.end());
    for (const std::string &c : ignored)
        plan.notes.push_back("column \"" + c + "\" is no field of a switch: ignored");
    return plan;
}

// ---- input forms

static std::vector<std::vector<std::string>> ParseCsv(const std::string &text)
{
    // Quotes may open anywhere in a cell, and a doubled quote inside quotes gives one quote.
    // Commas and line breaks inside quotes stay in the cell.
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> row;
    std::string cell;
    bool quoted = false, any = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                cell += '"', i++;
            else if (c == '"')
                quoted = false;
            else
                cell += c;
        } else if (c == '"') {
            quoted = true;
            any = true;
        } else if (c == ',') {
            row.push_back(cell), cell.clear(), any = true;
        } else if (c == '\n' || c == '\r') {
            // CRLF is consumed as a single line end.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                i++;
            // A line yields a row only if it held a character, comma or quote. Blank lines are
            // dropped, but a line holding just "" gives one empty cell.
            if (any || !cell.empty())
                row.push_back(cell), out.push_back(row);
            row.clear(), cell.clear(), any = false;
        } else {
            cell += c;
            any = true;
        }
    }
    if (any || !cell.empty())
        row.push_back(cell), out.push_back(row);
    return out;
}

// The first row is the heading. With repeated macAddr headings, the last one is used. Cells beyond
// the heading are dropped, and missing trailing cells are simply absent rather than empty.
std::vector<PlanRow> PlanRowsFromCsv(const std::string &csv, std::vector<std::string> *problems)
{
    std::vector<PlanRow> rows;
    std::vector<std::vector<std::string>> cells = ParseCsv(csv);
    if (cells.empty()) {
        problems->push_back("the file holds no heading");
        return rows;
    }
    std::vector<std::string> head = cells[0];
    // A UTF-8 byte-order mark before the first heading is removed so that the heading can still
    // match "macAddr".
    if (!head.empty() && head[0].compare(0, 3, "\xEF\xBB\xBF") == 0)
        head[0].erase(0, 3);
    int macCol = -1;
    for (size_t i = 0; i < head.size(); i++)
        if (head[i] == "macAddr")
            macCol = (int)i;
    if (macCol < 0) {
        problems->push_back("the heading has no macAddr column (write the file with vanta list --csv)");
        return rows;
    }
    for (size_t r = 1; r < cells.size(); r++) {
        PlanRow row;
        const std::vector<std::string> &c = cells[r];
        // A row too short to reach the MAC column gets "", which ComputePlan reports as not a MAC
        // address.
        row.mac = (size_t)macCol < c.size() ? c[macCol] : "";
        for (size_t i = 0; i < head.size() && i < c.size(); i++)
            if ((int)i != macCol && !head[i].empty())
                row.fields.emplace_back(head[i], c[i]);
        rows.push_back(row);
    }
    return rows;
}

// In each pattern, {n} is the switch's 1-based position in macs, {name} means systemName, and
// {field} is that field's present value. Unknown fields, UI_TAKEN fields and unknown MACs leave
// the placeholder as written. For example, "sw-{n}-{name}" for the second MAC, named core, gives
// "sw-2-core".
std::vector<PlanRow> PlanRowsFromPattern(const std::vector<std::string> &macs,
                                         const std::vector<std::pair<std::string, std::string>> &patterns,
                                         const std::vector<PlanSwitch> &known)
{
    std::unordered_map<std::string, const PlanSwitch *> byMac;
    for (const PlanSwitch &s : known)
        byMac.emplace(MacToText(s.rec.macAddr), &s);
    std::vector<PlanRow> rows;
    for (size_t i = 0; i < macs.size(); i++) {
        PlanRow row;
        row.mac = macs[i];
        auto it = byMac.find(MacKey(macs[i]));
        for (const auto &p : patterns) {
            std::string out;
            const std::string &pat = p.second;
            for (size_t k = 0; k < pat.size(); k++) {
                // A '{' without a later '}' is copied as an ordinary character.
                size_t close = pat[k] == '{' ? pat.find('}', k) : std::string::npos;
                if (close == std::string::npos) {
                    out += pat[k];
                    continue;
                }
                std::string key = pat.substr(k + 1, close - k - 1);
                const AgentField *f = FindAgentField(key == "name" ? "systemName" : key.c_str());
                if (key == "n")
                    out += std::to_string(i + 1);
                else if (f && f->ui != UI_TAKEN && it != byMac.end())
                    out += FieldValueText(it->second->rec, *f);
                else
                    out += pat.substr(k, close - k + 1);
                k = close;
            }
            row.fields.emplace_back(p.first, out);
        }
        rows.push_back(row);
    }
    return rows;
}

nlohmann::json PlanChangesJson(const std::vector<PlanChange> &cs)
{
    nlohmann::json a = nlohmann::json::array();
    for (const PlanChange &c : cs)
        a.push_back({{"field", c.field}, {"old", c.before}, {"new", c.after}});
    return a;
}

nlohmann::json PlanJson(const Plan &plan)
{
    nlohmann::json list = nlohmann::json::array();
    for (const PlanEntry &e : plan.entries) {
        // notSettable and notes are pushed in pairs in ComputePlan, so notes[i] is the reason for
        // notSettable[i]; they must stay paired.
        nlohmann::json ns = PlanChangesJson(e.notSettable);
        for (size_t i = 0; i < ns.size(); i++)
            ns[i]["why"] = e.notes[i];
        list.push_back({{"macAddr", e.mac}, {"known", e.known}, {"watched", e.watched}, {"ip", e.ip},
                        {"systemName", e.name}, {"changes", PlanChangesJson(e.changes)}, {"notSettable", ns},
                        {"problems", e.problems}});
    }
    return {{"applicable", plan.Applicable()}, {"changes", plan.ChangeCount()}, {"switches", list},
            {"problems", plan.problems}, {"notes", plan.notes}};
}

// Quotes only cells holding a comma, quote, CR or LF, doubling inner quotes the way ParseCsv
// undoes them.
static std::string CsvCell(const std::string &s)
{
    if (s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    std::string out = "\"";
    for (char c : s)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Columns appear in order of first use across all rows, and a row lacking a column gets an empty
// cell. macAddr comes first so that PlanRowsFromCsv can find it.
std::string PlanRowsCsv(const std::vector<PlanRow> &rows)
{
    std::vector<std::string> cols;
    for (const PlanRow &r : rows)
        for (const auto &f : r.fields)
            if (std::find(cols.begin(), cols.end(), f.first) == cols.end())
                cols.push_back(f.first);
    std::string out = "macAddr";
    for (const std::string &c : cols)
        out += "," + CsvCell(c);
    out += "\n";
    for (const PlanRow &r : rows) {
        out += CsvCell(r.mac);
        for (const std::string &c : cols) {
            out += ",";
            for (const auto &f : r.fields)
                if (f.first == c)
                    out += CsvCell(f.second);
        }
        out += "\n";
    }
    return out;
}
