// Answers of the pages the server makes itself.
#include "host/http/http_answer.h"
#include "soapH.h"
#include <cstring>

int SendGeneratedPage(struct soap *soap, int status, const char *contentType, const std::string &body)
{
    soap->http_content = contentType;
    int err = soap_response(soap, status == 200 ? SOAP_FILE : SOAP_FILE + status);
    if (!err)
        err = soap_send_raw(soap, body.data(), body.size());
    if (!err)
        err = soap_end_send(soap);
    // SOAP answers on this context keep their own content type.
    soap->http_content = nullptr;
    return err ? soap_closesock(soap) : SOAP_OK;
}

int RequestPathIs(const char *path, const char *page)
{
    size_t n = strlen(page);
    return path && strncmp(path, page, n) == 0 && (path[n] == 0 || path[n] == '?');
}
