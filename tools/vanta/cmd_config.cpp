// set MAC, password MAC: configuration operations on one switch, each
// started with SetDeviceCfgEx and ended by its entry in the operation list.
#include "cmd_config.h"
#include "engine/agent_fields.h"
#include "service/switch_members.h"
#include "http_json.h"
#include "secret.h"
#include "switch_fields.h"
#include "switches.h"
#include "text.h"
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>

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
    // The arguments in Device.h's order, from the list the server's handler
    // is written from; operate is the one that is not a member.
#define CFG_EX_ARGUMENT(name) s.name,
#define CFG_EX_OTHER_ARGUMENT(type, name) name,
    int rc = soap_call_ns__SetDeviceCfgEx(Call(svc), svc->url.c_str(), nullptr,
                                          SET_DEVICE_CFG_EX_ARGUMENTS(CFG_EX_ARGUMENT, CFG_EX_OTHER_ARGUMENT) errorcode);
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

// A member of the description from the feed's JSON form of it.
static void MemberFromJson(const nlohmann::json &info, const SwitchMember &m, ns__SwitchInfo *to)
{
    switch (m.kind) {
    case MEMBER_TEXT: to->*m.text = info.value(m.name, ""); break;
    case MEMBER_WIDE: Utf8ToWide(info.value(m.name, ""), &(to->*m.wide)); break;
    default: SetMemberNumber(to, m, info.value(m.name, (uint32_t)0)); break;
    }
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
            for (const AgentField *f : SettableFields())
                MemberFromJson(info, *FindSwitchMember(f->name), answer);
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

// A setting's value as the user gave it: names as UTF-8, the mode as on or off.
static std::string SettingText(const ns__SwitchInfo &info, const AgentField &f)
{
    const SwitchMember &m = *FindSwitchMember(f.name);
    if (f.set == SET_MODE)
        return MemberNumber(info, m) ? "on" : "off";
    switch (m.kind) {
    case MEMBER_TEXT: return info.*m.text;
    case MEMBER_WIDE: return WideToUtf8(info.*m.wide);
    default: return std::to_string(MemberNumber(info, m));
    }
}

// The label as words inside a sentence: "Name" -> "name", "IP address" kept.
static std::string LabelInText(const char *label)
{
    std::string w = label;
    if (w.size() > 1 && isupper((unsigned char)w[0]) && islower((unsigned char)w[1]))
        w[0] = (char)tolower((unsigned char)w[0]);
    return w;
}

// Whether the request leaves the addresses to DHCP.
static bool AsksForDhcp(const ns__SwitchInfo &asked)
{
    for (const AgentField *f : SettableFields())
        if (f->set == SET_MODE && MemberNumber(asked, *FindSwitchMember(f->name)) != 0)
            return true;
    return false;
}

// The settings asked for that the switch's answer does not show: it took
// the change (status 0) but not all of it, e.g. a setting it does not have
// or a name longer than it keeps. One line each on stderr; false if any.
static bool TookAll(const ns__SwitchInfo &asked, const ns__SwitchInfo &answer, const Args &args)
{
    bool all = true;
    for (const AgentField *f : SettableFields()) {
        // With DHCP the addresses are the DHCP server's to give.
        if (!HasOption(args, f->option) || (f->set == SET_ADDRESS && AsksForDhcp(asked)))
            continue;
        std::string want = SettingText(asked, *f), got = SettingText(answer, *f), what = LabelInText(f->label);
        if (want == got)
            continue;
        all = false;
        bool cut = f->set == SET_NAME && !got.empty() && want.compare(0, got.size(), got) == 0;
        std::string kept = cut ? "only " + std::to_string(got.size()) + " bytes of its " + what : "its " + what;
        fprintf(stderr, "vanta: %s answered but kept %s \"%s\" (asked for \"%s\"): %s\n", asked.macAddr.c_str(),
                kept.c_str(), Printable(got).c_str(), Printable(want).c_str(),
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

// Reads the option of one settable field into the description; a message
// and EXIT_USAGE when its value is not one the field takes.
static int TakeSetting(const Args &args, const AgentField &f, ns__SwitchInfo *to)
{
    const SwitchMember &m = *FindSwitchMember(f.name);
    std::string v = OptionValue(args, f.option);
    switch (f.set) {
    case SET_NAME: {
        std::wstring wide;
        if (!Utf8ToWide(v, &wide)) {
            fprintf(stderr, "vanta: --%s is not valid UTF-8\n", f.option);
            return EXIT_USAGE;
        }
        if (m.kind == MEMBER_WIDE)
            to->*m.wide = wide;
        else
            to->*m.text = v;
        return EXIT_OK;
    }
    case SET_ADDRESS:
        if (!IsIpv4(v)) {
            fprintf(stderr, "vanta: --%s is not an IPv4 address: %s\n", f.option, Printable(v).c_str());
            return EXIT_USAGE;
        }
        to->*m.text = v;
        return EXIT_OK;
    case SET_MODE:
        if (v != "on" && v != "off") {
            fprintf(stderr, "vanta: --%s takes on or off\n", f.option);
            return EXIT_USAGE;
        }
        SetMemberNumber(to, m, v == "on" ? 1 : 0);
        return EXIT_OK;
    case SET_NUMBER: {
        char *end = nullptr;
        unsigned long long n = v.empty() || v[0] == '-' ? 0 : strtoull(v.c_str(), &end, 10);
        if (!end || *end || n > FieldMaxNumber(f)) {
            fprintf(stderr, "vanta: --%s takes a whole number from 0 to %u\n", f.option, FieldMaxNumber(f));
            return EXIT_USAGE;
        }
        SetMemberNumber(to, m, (uint32_t)n);
        return EXIT_OK;
    }
    case SET_NEVER:
        break;
    }
    return EXIT_OK;
}

static int RunSet(Service *svc, const Args &args)
{
    // The command line is checked whole before anything is sent.
    ns__SwitchInfo changes;
    std::string options;
    bool any = false;
    for (const AgentField *f : SettableFields()) {
        options += (options.empty() ? "--" : ", --") + std::string(f->option);
        any = any || HasOption(args, f->option);
    }
    if (!any) {
        fprintf(stderr, "vanta: nothing to set: give %s\n", options.c_str());
        return EXIT_USAGE;
    }
    for (const AgentField *f : SettableFields()) {
        int st = HasOption(args, f->option) ? TakeSetting(args, *f, &changes) : EXIT_OK;
        if (st != EXIT_OK)
            return st;
    }

    ns__SwitchInfo s;
    int st = SwitchAndPassword(svc, args, &s);
    if (st != EXIT_OK)
        return st;
    for (const AgentField *f : SettableFields())
        if (HasOption(args, f->option))
            CopyMember(changes, &s, *FindSwitchMember(f->name));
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

// The option of each settable field of the field table, then the password file.
static std::vector<Option> SetOptions()
{
    // Option keeps pointers: the texts made here live as long as the program.
    static std::deque<std::string> texts;
    std::vector<Option> options;
    for (const AgentField *f : SettableFields()) {
        std::string what = LabelInText(f->label);
        const char *value = "ADDRESS";
        switch (f->set) {
        case SET_NAME:
            value = "TEXT";
            texts.push_back("new " + what + " (UTF-8; the switch keeps " + std::to_string(f->size - 1) + " bytes)");
            break;
        case SET_MODE:
            value = "on|off";
            texts.push_back(what + ": on takes the address by DHCP, off uses the fixed one");
            break;
        case SET_NUMBER: {
            value = "N";
            uint32_t unsent;
            texts.push_back("new " + what + ", 0 to " + std::to_string(FieldMaxNumber(*f)) +
                            (FieldUnsentNumber(*f, &unsent) ? " (" + std::to_string(unsent) + " leaves it unchanged)"
                                                            : std::string()));
            break;
        }
        default:
            texts.push_back("new " + what + " (IPv4)");
            break;
        }
        options.push_back({f->option, value, texts.back().c_str()});
    }
    options.push_back(s_passwordFile);
    return options;
}

static const std::vector<Option> s_setOptions = SetOptions();

static const char *SetSynopsis()
{
    static std::string synopsis = "MAC";
    for (const Option &o : s_setOptions)
        if (o.name != s_passwordFile.name)
            synopsis += std::string(" [--") + o.name + " " + o.value + "]";
    return synopsis.c_str();
}

const Command CMD_SET = {
    "set", SetSynopsis(),
    "change a switch's settings and wait for its answer",
    "Sends the switch its description with the given changes (SetDeviceCfgEx, operate 0) and waits\n"
    "for the result in the operation list: exit status 0 when the switch took it, 1 when it refused\n"
    "(a wrong password gives the switch's own status), did not answer within 50 s, or answered\n"
    "without taking all of it (a setting it does not have, a name longer than it keeps). A switch not\n"
    "listed yet is discovered first. The switch's current password is asked for, or read from\n"
    "--switch-password-file; it is never taken from the command line.\n",
    s_setOptions,
    RunSet, 1, 1};

const Command CMD_PASSWORD = {
    "password", "MAC", "change a switch's password",
    "Asks for the switch's current password and the new one (twice), or reads them from files, and\n"
    "changes it (SetDeviceCfgEx, operate 1); exit status as for set.\n",
    {s_passwordFile, {"new-password-file", "FILE", "the new password, first line of FILE (else asked twice)"}},
    RunPassword, 1, 1};
