// Command-line options of vanta: each subcommand describes its options in a
// table, from which both the parser and the help are made.
#pragma once
#include <map>
#include <string>
#include <vector>

struct Option {
    const char *name;       // without the leading "--"
    const char *value;      // name of its value in the help; nullptr for a flag
    const char *help;
};

struct Args {
    std::map<std::string, std::string> values;  // option name -> value ("" for a flag)
    std::vector<std::string> operands;
};

// Options every subcommand takes (server, TLS, login, --help).
extern const std::vector<Option> g_commonOptions;

// Reads argv[first..argc) against the subcommand's options and the common
// ones. Returns 0 and fills *args, or writes the reason to *err.
int ParseArgs(int argc, char **argv, int first, const std::vector<Option> &options, Args *args, std::string *err);

bool HasOption(const Args &args, const char *name);
std::string OptionValue(const Args &args, const char *name, const std::string &fallback = "");
// A number of seconds within [min, max], fallback when the option is
// absent; false after a message on stderr.
bool SecondsOption(const Args &args, const char *name, double fallback, double min, double max, double *seconds);

// The option block of a command's help: its own, and where the common ones are.
std::string OptionHelp(const std::vector<Option> &options);
std::string CommonOptionHelp();

struct Service;

// A subcommand: its help is made from these texts and its option table.
struct Command {
    const char *name;
    const char *synopsis;   // operands after the name
    const char *summary;    // one line
    const char *details;    // paragraphs after the synopsis
    std::vector<Option> options;
    int (*run)(Service *svc, const Args &args);
    size_t minOperands, maxOperands;
};
