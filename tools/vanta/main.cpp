// vanta: the command-line client of the switch-management service.
#include "cmd_config.h"
#include "cmd_engine.h"
#include "cmd_files.h"
#include "cmd_status.h"
#include "cmd_history.h"
#include "cmd_plan.h"
#include "cmd_traps.h"
#include "cmd_upgrade.h"
#include "cmd_watch.h"
#include "service.h"
#include "soapH.h"
#include "Device.nsmap"
#include <cctype>
#include <cstdio>
#include <cstring>

// The commands in the order that MainHelp and --list-commands print them. main compares the
// command word with every name here, and when several names match, the last one wins.
static const Command *const s_commands[] = {
    &CMD_START, &CMD_DISCOVER, &CMD_LIST, &CMD_WATCH, &CMD_TRAPS, &CMD_SET, &CMD_PASSWORD,
    &CMD_UPGRADE, &CMD_SAVE, &CMD_LOAD, &CMD_TEMPLATES, &CMD_INTERVAL, &CMD_STATUS, &CMD_HISTORY,
    &CMD_PLAN, &CMD_APPLY, &CMD_JOBS, &CMD_JOB, &CMD_UNDO,
};

static const char EXIT_HELP[] =
    "Exit status:\n"
    "  0    success\n"
    "  1    the service or a switch refused, the result is short of what was asked, or no\n"
    "       result came in time (the reason is on standard error)\n"
    "  2    bad command line, or a local file (password, firmware) that cannot be read\n"
    "  3    the service could not be reached, refused the login, or ended\n"
    "  64+  upgrade: one bit per failed switch (see vanta upgrade --help)\n";

static const char ENV_HELP[] =
    "Environment:\n"
    "  VANTA_SERVER         the service's URL (default http://127.0.0.1:64567)\n"
    "  VANTA_CACERT         certificates to trust for https\n"
    "  VANTA_USER           login user\n"
    "  VANTA_PASSWORD_FILE  file holding the login password\n";

static void MainHelp()
{
    printf("Usage: vanta [OPTION]... COMMAND [ARGUMENT]...\n"
           "Drives the Vanta switch manager (VantaServer) from the command line: discovers switches,\n"
           "watches them, prints their traps, changes their settings and upgrades their firmware.\n"
           "Passwords are asked for on the terminal or read from files, never taken from the\n"
           "command line. Output is UTF-8; errors go to standard error.\n\nCommands:\n");
    for (const Command *c : s_commands)
        printf("  %-11s%s\n", c->name, c->summary);
    printf("\nRun \"vanta COMMAND --help\" for a command's options.\n\n%s"
           "  --version                 print the version\n\n%s\n%s",
           CommonOptionHelp().c_str(), ENV_HELP, EXIT_HELP);
}

static void CommandHelp(const Command &c)
{
    std::string summary = c.summary;
    // The summary is printed as it is in the command list. Here its first letter is raised for a
    // sentence of its own, and the format adds the full stop: "prints its traps" becomes "Prints
    // its traps.".
    summary[0] = (char)toupper((unsigned char)summary[0]);
    printf("Usage: vanta %s%s%s\n%s.\n\n%s\n%s", c.name, *c.synopsis ? " " : "", c.synopsis, summary.c_str(),
           c.details, OptionHelp(c.options).c_str());
}

// Compares what follows the two dashes with each common option. The check on the next character
// stops a prefix from matching: with an option "user", "--username" fails because 'n' is neither
// the end nor '='.
static const Option *CommonOption(const char *arg)
{
    for (const Option &o : g_commonOptions)
        if (strncmp(arg + 2, o.name, strlen(o.name)) == 0 &&
            (arg[2 + strlen(o.name)] == 0 || arg[2 + strlen(o.name)] == '='))
            return &o;
    return nullptr;
}

int main(int argc, char **argv)
{
    // The command is the first word that is neither an option nor an option's value.
    int at = 1;
    // Only words that start with "--" are scanned here. A lone "--", or a word with a single dash,
    // ends the scan and is then taken as the command word.
    while (at < argc && strncmp(argv[at], "--", 2) == 0 && strcmp(argv[at], "--") != 0) {
        if (!strcmp(argv[at], "--version")) {
            printf("vanta %s\n", VANTA_VERSION);
            return EXIT_OK;
        }
        if (!strcmp(argv[at], "--list-commands")) {
            for (const Command *c : s_commands)
                printf("%s\n", c->name);
            return EXIT_OK;
        }
        const Option *o = CommonOption(argv[at]);
        if (o && !strcmp(o->name, "help")) {
            MainHelp();
            return EXIT_OK;
        }
        if (!o) {
            fprintf(stderr, "vanta: unknown option %s (see vanta --help)\n", argv[at]);
            return EXIT_USAGE;
        }
        // Steps over the option's value too when the option takes one and it was not written with
        // '=': "--server URL" uses two words, "--server=URL" one. The value itself is read later
        // by ParseArgs.
        at += (o->value && !strchr(argv[at], '=')) ? 2 : 1;
    }
    if (at >= argc) {
        fprintf(stderr, "vanta: no command given (see vanta --help)\n");
        return EXIT_USAGE;
    }
    const Command *cmd = nullptr;
    for (const Command *c : s_commands)
        if (!strcmp(c->name, argv[at]))
            cmd = c;
    if (!cmd) {
        fprintf(stderr, "vanta: unknown command %s (see vanta --help)\n", argv[at]);
        return EXIT_USAGE;
    }

    Args args;
    std::string err;
    // Common options may come before the command or after it.
    int bad = ParseArgs(at, argv, 1, cmd->options, &args, &err);
    // The first pass read the words before the command. This second pass reads the words after it
    // into the same args, and runs only when the first pass found nothing wrong.
    if (!bad)
        bad = ParseArgs(argc, argv, at + 1, cmd->options, &args, &err);
    if (!bad && HasOption(args, "help")) {
        CommandHelp(*cmd);
        return EXIT_OK;
    }
    // The operand count is checked only after --help, so "vanta set --help" prints the help even
    // without operands.
    if (!bad && (args.operands.size() < cmd->minOperands || args.operands.size() > cmd->maxOperands))
        err = "wrong number of arguments", bad = 1;
    if (!bad && HasOption(args, "json") && HasOption(args, "csv"))
        err = "--json and --csv exclude each other", bad = 1;
    // Every command-line error ends here with the command's synopsis and EXIT_USAGE, before any
    // connection is attempted.
    if (bad) {
        fprintf(stderr, "vanta %s: %s\nUsage: vanta %s %s (see vanta %s --help)\n", cmd->name, err.c_str(),
                cmd->name, cmd->synopsis, cmd->name);
        return EXIT_USAGE;
    }

    Service svc;
    int st = ServiceOpen(args, &svc);
    if (st == EXIT_OK)
        st = cmd->run(&svc, args);
    // Runs even when ServiceOpen failed. It returns at once when no soap context exists, including
    // after ServiceOpen closed one itself on a TLS failure.
    ServiceClose(&svc);
    // The command's own status becomes the process's exit status, with the meanings listed in
    // EXIT_HELP.
    return st;
}
