// The requester of a request, as the host recorded it.
#include "service/requester.h"
#include "platform/log.h"
#include "soapH.h"
#include <cstdarg>
#include <cstdio>

const char LOCAL_USER[] = "local";

const Requester *RequesterOf(const struct soap *soap)
{
    // soap->user carries the Requester the host attached; a null soap gives null.
    return soap ? static_cast<const Requester *>(soap->user) : nullptr;
}

std::string RequesterLabel(const struct soap *soap)
{
    const Requester *r = RequesterOf(soap);
    if (!r)
        return "";
    std::string label = r->client.empty() ? r->peer : r->client + " (" + r->peer + ")";
    if (!r->user.empty() && r->user != LOCAL_USER)
        label += ", user " + r->user;
    return label;
}

bool RequesterForces(const struct soap *soap)
{
    const Requester *r = RequesterOf(soap);
    return r && r->force;
}

void LogRequest(const struct soap *soap, const char *fmt, ...)
{
    // Formatting is skipped when info logging is off. vsnprintf cuts longer texts to 1023
    // characters.
    if (!LogEnabled(LOG_INFO))
        return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::string who = RequesterLabel(soap);
    Log(LOG_INFO, "%s, asked by %s", text, who.empty() ? "this server" : who.c_str());
}
