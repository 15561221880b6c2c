// set MAC, password MAC: configuration operations on one switch, each
// started with SetDeviceCfgEx and ended by its entry in the operation list.
#include "cmd_config.h"
#include "http_json.h"
#include "secret.h"
#include "switch_fields.h"
#include "switches.h"
#include "text.h"
#include <cstdio>
#include <ctime>

enum Operate { OPERATE_SETTINGS = 0, OPERATE_PASSWORD = 1 };
// The service gives an operation up after 50 s with result -2; waiting a
// little longer lets that answer arrive.
static const double RESULT_WAIT = 60.0;
static const double RESULT_POLL = 0.5;
static const int RESULT_TIMEOUT = -2;

// Sends the whole description: SetDeviceCfgEx counts a field left out as
// empty, and a watched switch takes every field.
static int StartOperation(Service *svc, const ns__SwitchInfo &s, unsigned int operate)
{
    unsigned int errorcode = 0;
    int rc = soap_call_ns__SetDeviceCfgEx(
        Call(svc), svc->url.c_str(), nullptr, s.systemName, s.location, s.systemTime, s.controllerIPURL,
        s.controlledByAC, s.loginUser, s.agentIpAddr, s.agentNetmask, s.agentGateway, s.agentDNS1, s.agentDNS2,
        s.trapIpAddr, s.newPasseord, s.oldPassword, s.dhcpMode, s.groupTimer, s.snmpMode, s.macAddr, s.vlanID,
        s.wifiEnable, s.wifiSSID, s.wifiKey, s.wifiBand, s.wifiChannel, s.wifiCurrentChannel, s.wifiSecurity,
        s.radiusIP, s.radiusPort, s.radiusSecret, s.wifi80211Mode, s.wifiVisible, s.wifiSupportChannel,
        s.wifiChannelWidth, s.wifiSSIDIsolution, s.wifiVlanID, s.bandwidthControl, s.rssiScanner, s.txPowerLevel,
        s.wifiEnable5G, s.wifiSSID5G, s.wifiKey5G, s.wifiChannel5G, s.wifiCurrentChannel5G, s.wifiSecurity5G,
        s.radiusIP5G, s.radiusPort5G, s.radiusSecret5G, s.wifi80211Mode5G, s.wifiVisible5G, s.wifiSupportChannel5G,
        s.wifiChannelWidth5G, s.wifiSSIDIsolution5G, s.wifiVlanID5G, s.bandwidthControl5G, s.rssiScanner5G,
        s.txPowerLevel5G, operate, s.fwDomain, s.wifiBandSteering, s.wifiRoaming, errorcode);
    std::string what = "the change of " + s.macAddr;
    if (rc != SOAP_OK) {
        if (!Faulted(svc))
            return ServiceError(svc, "SetDeviceCfgEx");
        // Its faults: the engine not started, a switch neither list holds
        // (gone since it was looked up), an address it cannot read.
        std::string state, why;
        if (EngineState(svc, &state, &why) && state != "running")
            return Refusal(what, "the engine is " + state + (why.empty() ? "" : ": " + why) +
                                     " (start it with: vanta start)");
        return Refusal(what, "the switch is neither discovered nor watched any more, or an address is not one "
                             "it takes");
    }
    return errorcode == 0 ? EXIT_OK : RefusedWithCode(what, errorcode);
}

// The result as the switch gave it: 0 done, else a message and EXIT_FAILED.
static int ResultStatus(const std::string &mac, int result)
{
    if (result == 0)
        return EXIT_OK;
    if (result == RESULT_TIMEOUT)
        fprintf(stderr, "vanta: %s did not answer within 50 s; nothing is known to have changed\n", mac.c_str());
    else
        fprintf(stderr, "vanta: %s refused the change with status %d (a wrong password?)\n", mac.c_str(), result);
    return EXIT_FAILED;
}

// Follows the server's operation feed (GET /operations, read without taking
// anything) for the result of the operation this run sent on this switch:
// pages and other clients polling at the same time get theirs too.
static int WaitInFeed(Service *svc, uint64_t after, const std::string &mac, unsigned int operate,
                      ns__SwitchInfo *answer)
{
    std::string mine = svc->clientName + " (";
    for (double waited = 0; waited < RESULT_WAIT; waited += RESULT_POLL) {
        SleepSeconds(RESULT_POLL);
        nlohmann::json feed;
        int st = GetJson(svc, "/operations?after=" + std::to_string(after), &feed);
        if (st != EXIT_OK)
            return st;
        for (const nlohmann::json &op : feed["operations"]) {
            after = std::max<uint64_t>(after, op.value("seq", (uint64_t)0));
            const nlohmann::json &info = op["agentInfo"];
            if (op.value("sender", "").compare(0, mine.size(), mine) != 0 || info.value("macAddr", "") != mac ||
                op.value("operate", -1) != (int)operate)
                continue;
            answer->agentIpAddr = info.value("agentIpAddr", "");
            answer->agentNetmask = info.value("agentNetmask", "");
            answer->agentGateway = info.value("agentGateway", "");
            answer->dhcpMode = (unsigned short)info.value("dhcpMode", 0);
            Utf8ToWide(info.value("systemName", ""), &answer->systemName);
            Utf8ToWide(info.value("location", ""), &answer->location);
            return ResultStatus(mac, op.value("result", RESULT_TIMEOUT));
        }
    }
    fprintf(stderr, "vanta: no result for %s within %.0f s\n", mac.c_str(), RESULT_WAIT);
    return EXIT_FAILED;
}

// Polls the operation list for the result of this switch's operation, for
// a server without the feed. The list hands each result out once: results
// of other switches fetched here are lost to other clients.
static int WaitForResult(Service *svc, const std::string &mac, unsigned int operate, ns__SwitchInfo *answer)
{
    for (double waited = 0; waited < RESULT_WAIT; waited += RESULT_POLL) {
        SleepSeconds(RESULT_POLL);
        ns__OperateList list;
        if (soap_call_ns__GetOperateResult(Call(svc), svc->url.c_str(), nullptr, 0, "", list) != SOAP_OK)
            return ServiceError(svc, "GetOperateResult");
        for (const ns__OperateInfo &op : list.arrList) {
            if (op.agentInfo.macAddr != mac || op.operate != (int)operate)
                continue;
            *answer = op.agentInfo;
            return ResultStatus(mac, op.result);
        }
    }
    fprintf(stderr, "vanta: no result for %s within %.0f s\n", mac.c_str(), RESULT_WAIT);
    return EXIT_FAILED;
}

// The settings asked for that the switch's answer does not show: it took
// the change (status 0) but not all of it, e.g. a setting it does not have
// or a name longer than it keeps. One line each on stderr; false if any.
static bool TookAll(const ns__SwitchInfo &asked, const ns__SwitchInfo &answer, const Args &args)
{
    struct Setting {
        const char *option, *what;
        std::string want, got;
    };
    std::vector<Setting> settings = {
        {"name", "name", WideToUtf8(asked.systemName), WideToUtf8(answer.systemName)},
        {"location", "location", WideToUtf8(asked.location), WideToUtf8(answer.location)},
        {"dhcp", "DHCP", asked.dhcpMode ? "on" : "off", answer.dhcpMode ? "on" : "off"},
    };
    // With DHCP the addresses are the DHCP server's to give.
    if (!asked.dhcpMode) {
        settings.push_back({"ip", "address", asked.agentIpAddr, answer.agentIpAddr});
        settings.push_back({"netmask", "netmask", asked.agentNetmask, answer.agentNetmask});
        settings.push_back({"gateway", "gateway", asked.agentGateway, answer.agentGateway});
    }
    bool all = true;
    for (const Setting &s : settings) {
        if (!HasOption(args, s.option) || s.want == s.got)
            continue;
        all = false;
        bool cut = !s.got.empty() && s.want.compare(0, s.got.size(), s.got) == 0;
        std::string kept = cut ? "only " + std::to_string(s.got.size()) + " bytes of its " + s.what
                               : std::string("its ") + s.what;
        fprintf(stderr, "vanta: %s answered but kept %s \"%s\" (asked for \"%s\"): %s\n", asked.macAddr.c_str(),
                kept.c_str(), Printable(s.got).c_str(), Printable(s.want).c_str(),
                cut ? "the switch keeps no more" : "the switch does not take that setting");
    }
    return all;
}

static int Operate(Service *svc, const ns__SwitchInfo &request, unsigned int operate, const Args &args)
{
    ns__SwitchInfo answer;
    // Where the feed stands before the request: its result comes later.
    nlohmann::json state;
    bool feed = GetJson(svc, "/state", &state, true) == EXIT_OK;
    uint64_t after = feed ? state["feeds"].value("lastOperation", (uint64_t)0) : 0;
    int st = StartOperation(svc, request, operate);
    if (st == EXIT_OK)
        st = feed ? WaitInFeed(svc, after, request.macAddr, operate, &answer)
                  : WaitForResult(svc, request.macAddr, operate, &answer);
    if (st == EXIT_OK && !TookAll(request, answer, args))
        st = EXIT_FAILED;
    if (st == EXIT_OK)
        printf("%s: done (now %s, \"%s\").\n", request.macAddr.c_str(), answer.agentIpAddr.c_str(),
               Printable(WideToUtf8(answer.systemName)).c_str());
    return st;
}

// The switch of the MAC operand, with its current password from a file or the terminal.
static int SwitchAndPassword(Service *svc, const Args &args, ns__SwitchInfo *s)
{
    std::vector<std::string> macs;
    std::vector<ns__SwitchInfo> found;
    int st = MacOperands(args.operands, &macs);
    if (st == EXIT_OK)
        st = FindSwitches(svc, macs, &found);
    if (st != EXIT_OK)
        return st;
    *s = found[0];
    return ReadSecret(OptionValue(args, "switch-password-file"), "Password of switch " + s->macAddr + ": ",
                      &s->oldPassword);
}

static int TextOption(const Args &args, const char *name, std::wstring *field)
{
    if (!HasOption(args, name))
        return EXIT_OK;
    if (!Utf8ToWide(OptionValue(args, name), field)) {
        fprintf(stderr, "vanta: --%s is not valid UTF-8\n", name);
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

static int AddressOption(const Args &args, const char *name, std::string *field)
{
    if (!HasOption(args, name))
        return EXIT_OK;
    std::string v = OptionValue(args, name);
    if (!IsIpv4(v)) {
        fprintf(stderr, "vanta: --%s is not an IPv4 address: %s\n", name, Printable(v).c_str());
        return EXIT_USAGE;
    }
    *field = v;
    return EXIT_OK;
}

static int RunSet(Service *svc, const Args &args)
{
    // The command line is checked whole before anything is sent.
    ns__SwitchInfo changes;
    int st = EXIT_OK;
    const char *dhcp = nullptr;
    if (HasOption(args, "dhcp")) {
        std::string v = OptionValue(args, "dhcp");
        dhcp = v == "on" ? "on" : v == "off" ? "off" : nullptr;
        if (!dhcp) {
            fprintf(stderr, "vanta: --dhcp takes on or off\n");
            return EXIT_USAGE;
        }
    }
    static const char *const settings[] = {"name", "location", "ip", "netmask", "gateway", "dhcp"};
    bool any = false;
    for (const char *name : settings)
        any = any || HasOption(args, name);
    if (!any) {
        fprintf(stderr, "vanta: nothing to set: give --name, --location, --ip, --netmask, --gateway or --dhcp\n");
        return EXIT_USAGE;
    }
    if ((st = TextOption(args, "name", &changes.systemName)) != EXIT_OK ||
        (st = TextOption(args, "location", &changes.location)) != EXIT_OK ||
        (st = AddressOption(args, "ip", &changes.agentIpAddr)) != EXIT_OK ||
        (st = AddressOption(args, "netmask", &changes.agentNetmask)) != EXIT_OK ||
        (st = AddressOption(args, "gateway", &changes.agentGateway)) != EXIT_OK)
        return st;

    ns__SwitchInfo s;
    if ((st = SwitchAndPassword(svc, args, &s)) != EXIT_OK)
        return st;
    if (HasOption(args, "name"))
        s.systemName = changes.systemName;
    if (HasOption(args, "location"))
        s.location = changes.location;
    if (HasOption(args, "ip"))
        s.agentIpAddr = changes.agentIpAddr;
    if (HasOption(args, "netmask"))
        s.agentNetmask = changes.agentNetmask;
    if (HasOption(args, "gateway"))
        s.agentGateway = changes.agentGateway;
    if (dhcp)
        s.dhcpMode = std::string(dhcp) == "on" ? 1 : 0;
    // The password stays as it is: the new one is the current one.
    s.newPasseord = s.oldPassword;
    return Operate(svc, s, OPERATE_SETTINGS, args);
}

static int RunPassword(Service *svc, const Args &args)
{
    ns__SwitchInfo s;
    int st = SwitchAndPassword(svc, args, &s);
    if (st == EXIT_OK)
        st = ReadNewSecret(OptionValue(args, "new-password-file"), "New password: ", &s.newPasseord);
    if (st != EXIT_OK)
        return st;
    // The switch keeps at most 20 bytes; a longer password would be cut
    // silently and then never match what was typed.
    if (s.newPasseord.empty() || s.newPasseord.size() > 20) {
        fprintf(stderr, "vanta: the new password must have 1 to 20 bytes\n");
        return EXIT_USAGE;
    }
    return Operate(svc, s, OPERATE_PASSWORD, args);
}

static const Option s_passwordFile = {"switch-password-file", "FILE",
                                      "the switch's current password, first line of FILE (else asked)"};

const Command CMD_SET = {
    "set", "MAC [--name TEXT] [--location TEXT] [--ip A] [--netmask M] [--gateway G] [--dhcp on|off]",
    "change a switch's settings and wait for its answer",
    "Sends the switch its description with the given changes (SetDeviceCfgEx, operate 0) and waits\n"
    "for the result in the operation list: exit status 0 when the switch took it, 1 when it refused\n"
    "(a wrong password gives the switch's own status), did not answer within 50 s, or answered\n"
    "without taking all of it (a setting it does not have, a name longer than it keeps). A switch not\n"
    "listed yet is discovered first. The switch's current password is asked for, or read from\n"
    "--switch-password-file; it is never taken from the command line.\n",
    {{"name", "TEXT", "new system name (UTF-8; the switch keeps 20 bytes)"},
     {"location", "TEXT", "new location (UTF-8; the switch keeps 20 bytes)"},
     {"ip", "ADDRESS", "new IPv4 address"},
     {"netmask", "MASK", "new netmask"},
     {"gateway", "ADDRESS", "new gateway"},
     {"dhcp", "on|off", "take the address by DHCP, or use the fixed one"},
     s_passwordFile},
    RunSet, 1, 1};

const Command CMD_PASSWORD = {
    "password", "MAC", "change a switch's password",
    "Asks for the switch's current password and the new one (twice), or reads them from files, and\n"
    "changes it (SetDeviceCfgEx, operate 1); exit status as for set.\n",
    {s_passwordFile, {"new-password-file", "FILE", "the new password, first line of FILE (else asked twice)"}},
    RunPassword, 1, 1};
