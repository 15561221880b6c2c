// The requester of a request, as the host recorded it.
#include "service/requester.h"
#include "soapH.h"

const Requester *RequesterOf(const struct soap *soap)
{
    return soap ? static_cast<const Requester *>(soap->user) : nullptr;
}

std::string RequesterLabel(const struct soap *soap)
{
    const Requester *r = RequesterOf(soap);
    if (!r)
        return "";
    if (r->client.empty())
        return r->peer;
    return r->client + " (" + r->peer + ")";
}
