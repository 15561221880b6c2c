// start, discover, list: the engine and the lists of switches.
#include "cmd_engine.h"
#include "http_json.h"
#include "switch_fields.h"
#include "switches.h"
#include <cstdio>

// The arguments go unused because start takes no operands or options. The status from StartEngine
// becomes the exit status unchanged.
static int RunStart(Service *svc, const Args &args)
{
    return StartEngine(svc, false);
}

// This serves as the list handler and as the last step of discover. ReadSwitches fills the list
// and the count of watched switches, and a failed read returns before anything is printed.
static int PrintList(Service *svc, const Args &args)
{
    std::vector<ns__SwitchInfo> list;
    int watched = 0;
    int st = ReadSwitches(svc, &list, &watched);
    if (st != EXIT_OK)
        return st;
    // An empty list from a stopped engine is not "no switches".
    if (list.empty() && (st = NothingBecauseEngineStopped(svc)) != EXIT_OK)
        return st;
    // The watched count from ReadSwitches and the three option flags go to SwitchesInForm. Its
    // whole text is built first and then written in one fputs.
    fputs(SwitchesInForm(list, (size_t)watched, HasOption(args, "json"), HasOption(args, "csv"),
                         HasOption(args, "show-secrets"))
              .c_str(),
          stdout);
    return EXIT_OK;
}

static int RunDiscover(Service *svc, const Args &args)
{
    double wait;
    // --wait is read in seconds, bounded to 0 through 600, with DISCOVERY_WAIT as the default. A
    // bad value ends with EXIT_USAGE before the service is asked anything.
    if (!SecondsOption(args, "wait", DISCOVERY_WAIT, 0, 600, &wait))
        return EXIT_USAGE;
    int st = Discover(svc, wait);
    // A failed discovery returns its own status. Otherwise the switches are printed by PrintList
    // with the same options, so discover and list print in one form.
    return st != EXIT_OK ? st : PrintList(svc, args);
}

// Shared by discover and list. CMD_DISCOVER copies these entries by index, so their order matters.
static const std::vector<Option> s_listOptions = {
    {"json", nullptr, "a JSON array of objects keyed by the service's field names"},
    {"csv", nullptr, "CSV: a heading of the service's field names, one row per switch"},
    {"show-secrets", nullptr, "show Wi-Fi keys and RADIUS secrets in --json and --csv (masked otherwise)"},
};

const Command CMD_START = {
    "start", "", "start the engine (EngineLayerStartup)",
    "Starts the engine of the service; a running engine is left as it is. When it does not start the\n"
    "reason is printed: 1, the settings file cfg/define.ecf is missing or damaged (write it again with\n"
    "vanta-ecf create); 2, the discovery port is held by another program. Exit status 1 then.\n",
    {}, RunStart, 0, 0};

const Command CMD_DISCOVER = {
    "discover", "[--json | --csv] [--wait SECONDS]", "find the switches and print them",
    "Starts the engine when needed, sends a discovery on every adapter, waits for the answers and\n"
    "prints the switches: watched ones first, then those discovered. The table shows MAC, address,\n"
    "name, location, product, firmware and state (watched, loader); --json and --csv give every field.\n",
    {s_listOptions[0], s_listOptions[1], s_listOptions[2],
     {"wait", "SECONDS", "wait this long for answers (default 3.5)"}},
    RunDiscover, 0, 0};

const Command CMD_LIST = {
    "list", "[--json | --csv]", "print the switches the service knows, without discovering",
    "Prints the watched switches, then those found by the last discovery, as discover does.\n",
    s_listOptions, PrintList, 0, 0};
