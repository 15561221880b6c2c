// The settings of the one SOAP runtime context.
#include "host/service_context.h"
#include "host/http/http_get.h"
#include "host/http/files_http.h"
#include "host/http/switches_http.h"
#include "platform/codepage.h"
#include "platform/settings.h"
#include "soapH.h"
#include <cstdio>
#include <cstring>
#include <string>

// The listener has read the request whole; the runtime's own limits are
// lifted for the answer: with them set it takes a handler's -1 for a lost
// connection and sends no fault. The answer goes into memory; the
// connection's own thread sends it against its deadline.
static int RequestRead(struct soap *soap)
{
    soap->recv_timeout = soap->send_timeout = 0;
    return SOAP_OK;
}

// A handler that fails returns -1, which the runtime would describe as a lost
// connection; the client gets "Error -1" from the Client side instead.
static void HandlerFaultText(struct soap *soap, const char **code, const char **text)
{
    // The runtime's own fault texts quote the element it stopped at byte for
    // byte: a name that is not UTF-8 would make the fault unreadable XML.
    std::string tag = MakeXmlText(std::string(soap->tag));
    size_t n = tag.size() < sizeof soap->tag ? tag.size() : sizeof soap->tag - 1;
    while (n > 0 && n < tag.size() && ((unsigned char)tag[n] & 0xC0) == 0x80)
        n--;   // never cut inside a character
    memcpy(soap->tag, tag.data(), n);
    soap->tag[n] = 0;
    static char buf[32];
    if (soap->error != SOAP_EOF)
        return;
    snprintf(buf, sizeof buf, "Error %d", soap->error);
    *code = "SOAP-ENV:Client";
    *text = buf;
}

void InitServiceContext(struct soap *soap)
{
    soap->mode |= SOAP_C_UTFSTRING;
    soap->imode |= SOAP_C_UTFSTRING;
    soap->omode |= SOAP_C_UTFSTRING;
    soap->fget = HttpGetHandler;
    InstallFileUpload(soap);
    InstallWatchedPost(soap);
    soap->fpreparefinalrecv = RequestRead;
    soap->fseterror = HandlerFaultText;
    // No repeated element of a request (switches, names, fields) may come
    // more often than a device list may hold records; more is a fault
    // before any handler runs.
    soap->maxoccurs = HostSettingsInForce().maxListRecords;
}
