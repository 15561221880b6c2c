// Option parsing: "--name value", "--name=value" and flags; "--" ends options.
#include "args.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Parses a subcommand's arguments against its own option table and the common one below into an
// Args of option values and operands; options exist only in the long form. The option lookups give
// the parsed values back, SecondsOption checks a numeric one, and OptionLines lays a table out for
// help in two columns.
const std::vector<Option> g_commonOptions = {
    {"server", "URL", "the service (default $VANTA_SERVER, else http://127.0.0.1:64567)"},
    {"cacert", "FILE", "trust the certificates in FILE for https (default $VANTA_CACERT, else the system's)"},
    {"insecure", nullptr, "accept any certificate for https (a self-signed test server)"},
    {"user", "NAME", "log in as NAME (default $VANTA_USER); the password is asked for"},
    {"password-file", "FILE", "read the login password from the first line of FILE (default $VANTA_PASSWORD_FILE)"},
    {"help", nullptr, "print this help"},
};

// The subcommand's table is searched first, so its entry wins over a common option of the same
// name.
static const Option *FindOption(const std::vector<Option> &options, const std::string &name)
{
    for (const Option &o : options)
        if (name == o.name)
            return &o;
    for (const Option &o : g_commonOptions)
        if (name == o.name)
            return &o;
    return nullptr;
}

int ParseArgs(int argc, char **argv, int first, const std::vector<Option> &options, Args *args, std::string *err)
{
    bool optionsEnd = false;
    for (int i = first; i < argc; i++) {
        std::string a = argv[i];
        if (optionsEnd || a.size() < 2 || a.compare(0, 2, "--") != 0) {
            // A single dash is an operand ("-" is nobody's name); "-x" is not an option here.
            if (!optionsEnd && a.size() > 1 && a[0] == '-' && a != "-") {
                *err = "unknown option " + a;
                return 1;
            }
            args->operands.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnd = true;
            continue;
        }
        // The split is at the first '=', so "--user=a=b" gives the value "a=b", and "--user=" an
        // empty one.
        std::string name = a.substr(2), value;
        size_t eq = name.find('=');
        bool inlineValue = eq != std::string::npos;
        if (inlineValue) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const Option *o = FindOption(options, name);
        if (!o) {
            *err = "unknown option --" + name;
            return 1;
        }
        // The next argument is taken as the value even when it starts with "--": "--user --help"
        // sets user to "--help".
        if (o->value && !inlineValue) {
            if (i + 1 >= argc) {
                *err = "--" + name + " needs a value (" + o->value + ")";
                return 1;
            }
            value = argv[++i];
        } else if (!o->value && inlineValue) {
            *err = "--" + name + " takes no value";
            return 1;
        }
        // A repeated option keeps its last value.
        args->values[name] = value;
    }
    return 0;
}

bool SecondsOption(const Args &args, const char *name, double fallback, double min, double max, double *seconds)
{
    *seconds = fallback;
    if (!HasOption(args, name))
        return true;
    std::string text = OptionValue(args, name);
    char *end = nullptr;
    *seconds = strtod(text.c_str(), &end);
    // The negated range test also rejects NaN; "1.5s" fails on *end, and an empty text fails
    // although strtod would give 0. On failure *seconds holds the parsed value, not the fallback.
    if (text.empty() || *end || !(*seconds >= min && *seconds <= max)) {
        fprintf(stderr, "vanta: --%s takes seconds from %g to %g: %s\n", name, min, max, text.c_str());
        return false;
    }
    return true;
}

bool HasOption(const Args &args, const char *name)
{
    return args.values.count(name) != 0;
}

std::string OptionValue(const Args &args, const char *name, const std::string &fallback)
{
    auto it = args.values.find(name);
    return it == args.values.end() ? fallback : it->second;
}

// One line per option, the help text in a column of its own.
static std::string OptionLines(const std::vector<Option> &options)
{
    std::string out;
    if (options.empty())
        out += "  (none)\n";
    for (const Option &o : options) {
        std::string left = std::string("  --") + o.name + (o.value ? std::string(" ") + o.value : "");
        // Column 28: "  --password-file FILE" has 22 characters and is padded, while a longer left
        // part puts the help on the next line, indented to the column.
        if (left.size() < 28)
            left.resize(28, ' ');
        else
            left += "\n" + std::string(28, ' ');
        out += left + o.help + "\n";
    }
    return out;
}

std::string CommonOptionHelp()
{
    return "Common options:\n" + OptionLines(g_commonOptions);
}

std::string OptionHelp(const std::vector<Option> &options)
{
    // The common options are told once, in vanta --help.
    std::string own = options.empty() ? "" : "Options:\n" + OptionLines(options) + "\n";
    return own + "Common options (server, TLS, login): see vanta --help.\n";
}
