// Origin and Host checks. The service has no login and changes switches, so
// only the server's own page (same origin) may call it from a browser; with
// the listener on loopback the Host must name this machine.
#include "host/request_guard.h"
#include "soapH.h"
#include <cstring>
#include <string>
#include <strings.h>

static int (*s_defaultParse)(struct soap *);
static int (*s_defaultParseHdr)(struct soap *, const char *, const char *);
static std::string s_host, s_origin;
static bool s_hostSeen, s_originSeen;
static bool s_loopbackOnly;

// Host name without its port (and without brackets of an IPv6 literal).
static std::string HostName(const std::string &host)
{
    if (!host.empty() && host[0] == '[') {
        size_t end = host.find(']');
        return host.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    size_t colon = host.rfind(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

int RequestAllowed(const char *host, const char *origin, bool loopbackOnly)
{
    if (loopbackOnly && host) {
        std::string name = HostName(host);
        if (strcasecmp(name.c_str(), "localhost") != 0 && name != "127.0.0.1")
            return 0;
    }
    if (origin) {
        // Same origin only: the page is served by this server.
        if (!host || strcasecmp(origin, (std::string("http://") + host).c_str()) != 0)
            return 0;
    }
    return 1;
}

static int GuardParseHdr(struct soap *soap, const char *key, const char *val)
{
    if (!strcasecmp(key, "Host")) {
        s_host = val ? val : "";
        s_hostSeen = true;
    } else if (!strcasecmp(key, "Origin")) {
        s_origin = val ? val : "";
        s_originSeen = true;
    }
    return s_defaultParseHdr(soap, key, val);
}

static int GuardParse(struct soap *soap)
{
    s_hostSeen = s_originSeen = false;
    int err = s_defaultParse(soap);
    if (err)
        return err;
    if (!RequestAllowed(s_hostSeen ? s_host.c_str() : nullptr, s_originSeen ? s_origin.c_str() : nullptr,
                        s_loopbackOnly))
        return 403;
    return SOAP_OK;
}

void InstallRequestGuard(struct soap *soap, const char *listenAddress)
{
    s_loopbackOnly = strncmp(listenAddress, "127.", 4) == 0;
    s_defaultParse = soap->fparse;
    s_defaultParseHdr = soap->fparsehdr;
    soap->fparse = GuardParse;
    soap->fparsehdr = GuardParseHdr;
}
