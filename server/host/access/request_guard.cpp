// Origin and Host checks. The service changes switches, so a browser may call
// it only from the server's own page, and only under a name the machine owns:
// a web page whose DNS name was rebound to this machine's address sends its
// own name in Host and Origin, whatever address the listener binds.
#include "host/access/request_guard.h"
#include <cstring>
#include <strings.h>

static const char *const LOOPBACK_NAMES[] = {"localhost", "127.0.0.1", "::1"};

// Host name without its port, and without the brackets of an IPv6 literal;
// empty when the text is not "name[:port]" or "[literal][:port]".
static std::string HostName(const std::string &host)
{
    std::string name, port;
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close == std::string::npos)
            return "";
        name = host.substr(1, close - 1);
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':')
                return "";
            port = host.substr(close + 2);
        }
    } else {
        size_t colon = host.find(':');
        name = host.substr(0, colon);
        if (colon != std::string::npos)
            port = host.substr(colon + 1);
    }
    if (port.find_first_not_of("0123456789") != std::string::npos)
        return "";
    return name;
}

static bool NameAllowed(const std::string &name, const std::vector<std::string> &allowed)
{
    if (name.empty())
        return false;
    for (const char *n : LOOPBACK_NAMES)
        if (!strcasecmp(name.c_str(), n))
            return true;
    for (const std::string &a : allowed)
        if (!strcasecmp(name.c_str(), HostName(a).c_str()))
            return true;
    return false;
}

int RequestAllowed(const char *host, const char *origin, const std::vector<std::string> &allowed)
{
    if (host && !NameAllowed(HostName(host), allowed))
        return 0;
    if (origin) {
        // "scheme://host[:port]"; "null" (a sandboxed or file page) names nothing.
        const char *sep = strstr(origin, "://");
        if (!sep)
            return 0;
        std::string scheme(origin, (size_t)(sep - origin));
        if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0)
            return 0;
        if (!NameAllowed(HostName(sep + 3), allowed))
            return 0;
    }
    return 1;
}
