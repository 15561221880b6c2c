// save, load, templates, interval: files of the server's machine and the
// multicast report interval.
#include "cmd_files.h"
#include "http_json.h"
#include "switch_fields.h"
#include "switches.h"
#include "text.h"
#include <cstdio>
#include <cstdlib>

// The upper bound for the interval subcommand. The help text and the failure message of
// RunInterval repeat it as 9999.
static const unsigned long MAX_INTERVAL = 9999;

// Converts a command-line name to the wide string that SaveFile and LoadFile take. An empty name
// or invalid UTF-8 is a usage error, printed here so callers just return the status.
static int ServerPath(const std::string &name, std::wstring *path)
{
    if (!Utf8ToWide(name, path) || path->empty()) {
        fprintf(stderr, "vanta: the file name must be non-empty UTF-8\n");
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

// True when NAME, taken as the server takes it (relative to its lists
// folder, or absolute), points outside that folder by its text alone. A
// link that points out is found by the server only.
static bool LeavesFolder(const std::string &name, const std::string &folder)
{
    // An absolute name must start with the folder followed by '/', so that /srv/lists2/x does not
    // count as inside /srv/lists. What follows the prefix is then judged like a relative name.
    // With no known folder, every absolute name counts as leaving it.
    std::string rest = name;
    if (!name.empty() && name[0] == '/') {
        if (folder.empty() || name.compare(0, folder.size() + 1, folder + "/") != 0)
            return true;
        rest = name.substr(folder.size() + 1);
    }
    int depth = 0;
    // Walks the '/'-separated parts, including the last one after the final slash. For example,
    // a/../b gives depth 1, 0, 1 and stays inside, while ../x drops to -1 and leaves. Empty parts
    // from // or a trailing slash, and ".", leave the depth unchanged.
    for (size_t at = 0; at <= rest.size();) {
        size_t end = rest.find('/', at);
        if (end == std::string::npos)
            end = rest.size();
        std::string part = rest.substr(at, end - at);
        if (part == "..") {
            if (--depth < 0)
                return true;
        } else if (!part.empty() && part != ".") {
            depth++;
        }
        // Past the last part, end equals rest.size(), so at becomes rest.size() + 1 and the loop
        // stops.
        at = end + 1;
    }
    return false;
}

// Why the server refused NAME (errorcode 1): the name leaves its lists
// folder, or the file itself failed (what).
static void ExplainRefusal(Service *svc, const std::string &name, const char *what)
{
    nlohmann::json state;
    std::string folder;
    // When /state cannot be read or has no folders entry, folder stays empty. Then any absolute
    // name is blamed on leaving the folder, and a relative one is judged only by its .. parts.
    if (GetJson(svc, "/state", &state, true) == EXIT_OK && state.contains("folders"))
        folder = state["folders"].value("lists", "");
    if (LeavesFolder(name, folder))
        fprintf(stderr, "vanta: %s leaves the server's lists folder%s%s%s: give a name inside it\n",
                Printable(name).c_str(), folder.empty() ? "" : " (", Printable(folder).c_str(),
                folder.empty() ? "" : ")");
    else
        fprintf(stderr, "vanta: %s %s\n", Printable(name).c_str(), what);
}

static int RunSave(Service *svc, const Args &args)
{
    std::wstring path;
    unsigned int errorcode = 0;
    int st = ServerPath(args.operands[0], &path);
    if (st != EXIT_OK)
        return st;
    // A transport or SOAP failure is reported by ServiceError. errorcode is only looked at after a
    // call that succeeded.
    if (soap_call_ns__SaveFile(Call(svc), svc->url.c_str(), nullptr, path, errorcode) != SOAP_OK)
        return ServiceError(svc, "SaveFile");
    // Code 1 is the server refusing the file itself. ExplainRefusal decides whether the name or
    // the file is to blame, and any other nonzero code goes to RefusedWithCode.
    if (errorcode == 1) {
        ExplainRefusal(svc, args.operands[0],
                       "could not be written in the server's lists folder (a folder, link or special file of "
                       "that name, no room, or no permission)");
        return EXIT_FAILED;
    }
    if (errorcode != 0)
        return RefusedWithCode("saving " + Printable(args.operands[0]), errorcode);
    printf("Saved the watched list to %s on the server's machine.\n", Printable(args.operands[0]).c_str());
    return EXIT_OK;
}

static int RunLoad(Service *svc, const Args &args)
{
    std::wstring path;
    ns__MonitorList result;
    int st = ServerPath(args.operands[0], &path);
    if (st != EXIT_OK)
        return st;
    std::string what = "loading " + Printable(args.operands[0]);
    // A failed call is reported as the duplicate-address case. The help text says this case leaves
    // the watched list unchanged.
    if (soap_call_ns__LoadFile(Call(svc), svc->url.c_str(), nullptr, path, result) != SOAP_OK)
        return CallFailed(svc, what, "it lists one address twice (or the server is short of memory); the watched "
                                     "list is unchanged");
    // The list is built before the error code is checked, but it is printed only when the code is
    // 0.
    std::vector<ns__SwitchInfo> list;
    for (const ns__MonitorInfo &m : result.arrList)
        list.push_back(m.monitorInfo);
    if (result.nErrorCode == 1) {
        ExplainRefusal(svc, args.operands[0],
                       "could not be opened, is too large or is cut short; the watched list is unchanged");
        return EXIT_FAILED;
    }
    // This code gets NotStoredWords, which adds the service's reason for not storing to the
    // refusal.
    if (result.nErrorCode == (int)ERRORCODE_NOT_STORED)
        return RefusedWithCode(what, ERRORCODE_NOT_STORED, NotStoredWords(svc, "the watched list is unchanged"));
    if (result.nErrorCode != 0)
        return RefusedWithCode(what, (unsigned)result.nErrorCode);
    // list.size() goes where PrintList passes the watched count, since every loaded switch has
    // become a watched one.
    fputs(SwitchesInForm(list, list.size(), HasOption(args, "json"), HasOption(args, "csv"),
                         HasOption(args, "show-secrets"))
              .c_str(),
          stdout);
    NoteIfNotKept(svc);
    return EXIT_OK;
}

static int RunTemplates(Service *svc, const Args &args)
{
    if (!args.operands.empty()) {
        std::string content;
        // The template name is passed as typed, as a narrow string, unlike the wide paths of save
        // and load.
        if (soap_call_ns__GetReqXmlFile(Call(svc), svc->url.c_str(), nullptr, args.operands[0], content) != SOAP_OK)
            return CallFailed(svc, "the template " + Printable(args.operands[0]),
                              "no such template in the server's auto/ folder (names may not leave it)");
        fputs(content.c_str(), stdout);
        // Adds a final newline when the template lacks one. An empty template prints nothing at
        // all.
        if (!content.empty() && content.back() != '\n')
            putchar('\n');
        return EXIT_OK;
    }
    ns__ReqXmlList list;
    if (soap_call_ns__GetReqXmlList(Call(svc), svc->url.c_str(), nullptr, list) != SOAP_OK)
        return CallFailed(svc, "the list of templates", "the server has no request templates (auto/*.req.xml in its "
                                                        "folder)");
    for (const std::string &name : list.ReqXml)
        printf("%s\n", Printable(name).c_str());
    return EXIT_OK;
}

static int RunInterval(Service *svc, const Args &args)
{
    unsigned long v = 0;
    bool set = !args.operands.empty();
    const std::string text = set ? args.operands[0] : "";
    if (set) {
        char *end = nullptr;
        v = strtoul(text.c_str(), &end, 10);
        // Rejects an empty operand, trailing text such as 12x, a leading '-' (strtoul would wrap
        // -1 to a huge value), and anything above MAX_INTERVAL. The last check also catches an
        // overflowed strtoul result.
        if (text.empty() || *end || text[0] == '-' || v > MAX_INTERVAL) {
            fprintf(stderr, "vanta: the interval is a number of seconds from 0 to %lu: %s\n", MAX_INTERVAL,
                    Printable(text).c_str());
            return EXIT_USAGE;
        }
    }
    // The engine reads the interval from cfg/define.ecf when it starts:
    // before that there is none to read, and one set would be replaced.
    std::string state, why;
    // Only a known "not started" state stops here. When EngineState cannot tell, the call is still
    // made and the service answers for itself.
    if (EngineState(svc, &state, &why) && state == "not started") {
        fprintf(stderr, "vanta: the engine is %s%s%s: its interval is read from cfg/define.ecf when it starts "
                        "(start it with: vanta start)\n", state.c_str(), why.empty() ? "" : ": ", why.c_str());
        return EXIT_FAILED;
    }
    if (!set) {
        unsigned int value = 0;
        if (soap_call_ns__GetUtilityGroupInterval(Call(svc), svc->url.c_str(), nullptr, 0, "", value) != SOAP_OK)
            return ServiceError(svc, "GetUtilityGroupInterval");
        printf("%u\n", value);
        return EXIT_OK;
    }
    unsigned int errorcode = 0;
    // v is at most MAX_INTERVAL at this point, so the cast to unsigned int keeps its value.
    if (soap_call_ns__SetUtilityGroupInterval(Call(svc), svc->url.c_str(), nullptr, (unsigned int)v, errorcode) !=
        SOAP_OK)
        return CallFailed(svc, "the interval " + text, "it takes 0 to 9999 s");
    if (errorcode != 0)
        return RefusedWithCode("the interval " + text, errorcode);
    printf("Multicast report interval set to %lu s.\n", v);
    return EXIT_OK;
}

// The trailing 1, 1 match RunSave reading operands[0] without checking it exists.
const Command CMD_SAVE = {
    "save", "NAME", "save the watched list to a file on the server's machine",
    "Writes the watched switches to NAME (SaveFile) in the server's lists folder (lists_dir of\n"
    "cfg/server.conf, default lists/ of the installation). Passwords are not stored.\n",
    {}, RunSave, 1, 1};

const Command CMD_LOAD = {
    "load", "NAME [--json | --csv]", "replace the watched list with a saved one",
    "Reads NAME in the server's lists folder (LoadFile), makes its switches the watched list and prints\n"
    "them. A file that cannot be opened or is cut short, or that lists one address twice, leaves the\n"
    "watched list as it was (exit status 1).\n",
    {{"json", nullptr, "print the loaded switches as a JSON array"},
     {"csv", nullptr, "print the loaded switches as CSV"},
     {"show-secrets", nullptr, "show Wi-Fi keys and RADIUS secrets in --json and --csv (masked otherwise)"}},
    RunLoad, 1, 1};

// The trailing 0, 1 allow an optional NAME; RunTemplates checks for it before reading operands[0].
const Command CMD_TEMPLATES = {
    "templates", "[NAME]", "list the request templates, or print one",
    "Without NAME, lists the templates auto/*.req.xml of the server (GetReqXmlList); with NAME,\n"
    "prints that template (GetReqXmlFile).\n",
    {}, RunTemplates, 0, 1};

const Command CMD_INTERVAL = {
    "interval", "[SECONDS]", "read or set the multicast report interval",
    "Without SECONDS, prints the interval of the engine's multicast membership reports\n"
    "(GetUtilityGroupInterval); with SECONDS (0 to 9999, 0 stops the reports), sets it\n"
    "(SetUtilityGroupInterval).\n",
    {}, RunInterval, 0, 1};
