// watch add|del|status: the switches the service polls.
#include "cmd_watch.h"
#include "http_json.h"
#include "switch_fields.h"
#include "switches.h"
#include "text.h"
#include <cstdio>

// The address and MAC of a switch named by MAC or address: a MAC must be
// listed; an address that is not listed is taken alone (its first answer
// gives the MAC).
static int Target(Service *svc, const std::string &operand, std::string *ip, std::string *mac)
{
    // ServiceMac yields an empty string for text it does not take as a MAC, so an operand must be
    // one of the two forms.
    std::string asMac = ServiceMac(operand);
    if (asMac.empty() && !IsIpv4(operand)) {
        fprintf(stderr, "vanta: not a MAC or IPv4 address: %s\n", Printable(operand).c_str());
        return EXIT_USAGE;
    }
    std::vector<ns__SwitchInfo> list;
    int watched = 0;
    int st;
    // A MAC must be known to the service; FindSwitches fails otherwise. Its address comes from the
    // first record found.
    if (!asMac.empty()) {
        if ((st = FindSwitches(svc, {asMac}, &list)) != EXIT_OK)
            return st;
        *ip = list[0].agentIpAddr;
        *mac = asMac;
        return EXIT_OK;
    }
    *ip = operand;
    mac->clear();
    if ((st = ReadSwitches(svc, &list, &watched)) != EXIT_OK)
        return st;
    for (const ns__SwitchInfo &s : list)
        if (s.agentIpAddr == operand)
            *mac = s.macAddr;
    return EXIT_OK;
}

// The watched entry named by a MAC or an address: its address and MAC;
// false when none is watched.
static bool FindWatched(const ns__MonitorList &list, const std::string &operand, std::string *ip, std::string *mac)
{
    std::string asMac = ServiceMac(operand);
    // A MAC operand is compared with each entry's MAC, any other operand with its address; the
    // first match is returned.
    for (const ns__MonitorInfo &m : list.arrList)
        if (asMac.empty() ? m.monitorInfo.agentIpAddr == operand : m.monitorInfo.macAddr == asMac) {
            *ip = m.monitorInfo.agentIpAddr;
            *mac = m.monitorInfo.macAddr;
            return true;
        }
    return false;
}

static int Add(Service *svc, const std::string &operand)
{
    std::string ip, mac;
    int st = Target(svc, operand, &ip, &mac);
    if (st != EXIT_OK)
        return st;
    std::string what = "watching " + ip;
    unsigned int errorcode = 0;
    // A fault alone does not say why the request was refused, so the watched list is read again to
    // tell a duplicate address from a full list.
    if (soap_call_ns__AddMonitorAgent(Call(svc), svc->url.c_str(), nullptr, ip, mac, errorcode) != SOAP_OK) {
        if (!Faulted(svc))
            return ServiceError(svc, "AddMonitorAgent");
        // The service refuses an address already watched, and any switch
        // once the list holds max_list_records.
        ns__MonitorList list;
        std::string watchedIp, watchedMac;
        // Looked up by the resolved address, the key the service refuses duplicates on.
        bool already = ReadWatched(svc, &list) == EXIT_OK && FindWatched(list, ip, &watchedIp, &watchedMac);
        if (already)
            return Refusal(what, ip + " is already watched" + (watchedMac.empty() ? "" : " (" + watchedMac + ")"));
        return Refusal(what, "the watched list is full (max_list_records of the server's cfg/server.conf) or the "
                             "server is short of memory");
    }
    // A "not stored" code gets the server's storage reason added; other codes are reported bare.
    if (errorcode != 0)
        return RefusedWithCode(what, errorcode,
                               errorcode == ERRORCODE_NOT_STORED ? NotStoredWords(svc, "nothing changed") : "");
    printf("Watching %s%s%s.\n", ip.c_str(), mac.empty() ? "" : " ", mac.c_str());
    // Success is printed first; a server that keeps no state then adds a warning that the change
    // will not outlast a restart.
    NoteIfNotKept(svc);
    return EXIT_OK;
}

static int Del(Service *svc, const std::string &operand)
{
    if (ServiceMac(operand).empty() && !IsIpv4(operand)) {
        fprintf(stderr, "vanta: not a MAC or IPv4 address: %s\n", Printable(operand).c_str());
        return EXIT_USAGE;
    }
    // The service answers success for an address it does not watch, and
    // changes nothing: only a watched switch can be taken off watch.
    ns__MonitorList list;
    std::string ip, mac;
    int st = ReadWatched(svc, &list);
    if (st != EXIT_OK)
        return st;
    if (!FindWatched(list, operand, &ip, &mac)) {
        // The error names the normalized MAC when the operand was a MAC.
        std::string named = ServiceMac(operand).empty() ? operand : ServiceMac(operand);
        fprintf(stderr, "vanta: %s is not watched\n", Printable(named).c_str());
        return EXIT_FAILED;
    }
    std::string what = "taking " + ip + " off watch";
    unsigned int errorcode = 0;
    // The address sent is the watched entry's own, even when the operand was a MAC.
    if (soap_call_ns__DelMonitorAgent(Call(svc), svc->url.c_str(), nullptr, ip, errorcode) != SOAP_OK)
        return CallFailed(svc, what, "the address is not one it takes");
    if (errorcode != 0)
        return RefusedWithCode(what, errorcode,
                               errorcode == ERRORCODE_NOT_STORED ? NotStoredWords(svc, "nothing changed") : "");
    printf("No longer watching %s%s%s.\n", ip.c_str(), mac.empty() ? "" : " ", mac.c_str());
    NoteIfNotKept(svc);
    return EXIT_OK;
}

static int Status(Service *svc, bool json, bool showSecrets)
{
    ns__MonitorList list;
    int st = ReadWatched(svc, &list);
    if (st != EXIT_OK)
        return st;
    // An empty list from a stopped engine is reported as an error instead of an empty table.
    if (list.arrList.empty() && (st = NothingBecauseEngineStopped(svc)) != EXIT_OK)
        return st;
    if (json) {
        // ordered_json keeps the fields in the order written here.
        std::vector<nlohmann::ordered_json> items;
        for (const ns__MonitorInfo &m : list.arrList)
            // The description nests under its contract name.
            items.push_back({{"isAlive", m.isAlive}, {"recvFlag", m.recvFlag}, {"time", m.time},
                             {"monitorInfo", SwitchJson(m.monitorInfo, showSecrets)}});
        fputs(JsonLines(items).c_str(), stdout);
        return EXIT_OK;
    }
    // The header row fixes the column order that each data row below follows.
    std::vector<std::vector<std::string>> rows = {{"MAC", "IP", "NAME", "REACHABLE", "ANSWERED", "TIME"}};
    for (const ns__MonitorInfo &m : list.arrList)
        rows.push_back({m.monitorInfo.macAddr, m.monitorInfo.agentIpAddr, WideToUtf8(m.monitorInfo.systemName),
                        m.isAlive ? "yes" : "no", m.recvFlag ? "yes" : "no", m.time});
    fputs(TableText(rows).c_str(), stdout);
    return EXIT_OK;
}

static int RunWatch(Service *svc, const Args &args)
{
    const std::vector<std::string> &o = args.operands;
    // Dispatch goes by the verb and the operand count; any other shape prints the usage and
    // returns EXIT_USAGE.
    if (o[0] == "status" && o.size() == 1)
        return Status(svc, HasOption(args, "json"), HasOption(args, "show-secrets"));
    if (o[0] == "add" && o.size() == 2)
        return Add(svc, o[1]);
    if (o[0] == "del" && o.size() == 2)
        return Del(svc, o[1]);
    fprintf(stderr, "vanta: watch add MAC|IP, watch del MAC|IP or watch status\n");
    return EXIT_USAGE;
}

const Command CMD_WATCH = {
    "watch", "add MAC|IP | del MAC|IP | status [--json]", "watch switches and read their reachability",
    "add: the service polls the switch from now on (a switch not discovered yet is looked for; one\n"
    "that was never discovered can be added by its address alone). del: it stops; the switch goes\n"
    "back to the discovered list. status: every watched switch with REACHABLE (no after three\n"
    "polls in a row without an answer) and ANSWERED (an answer since the last poll); --json gives\n"
    "objects with monitorInfo, isAlive, recvFlag and time. Exit status 1 when the server refuses\n"
    "(already watched, the list full, the change not stored) or the switch to del is not watched.\n",
    {{"json", nullptr, "status as a JSON array"},
     {"show-secrets", nullptr, "show Wi-Fi keys and RADIUS secrets in --json (masked otherwise)"}},
    RunWatch, 1, 2};
