// Service handlers (default responses until built).
#include "soapH.h"

int ns__GetReqXmlList(struct soap *soap, ns__ReqXmlList &result)
{
    return SOAP_OK;
}

int ns__GetReqXmlFile(struct soap *soap, std::string strXmlName, std::string &strXmlContent)
{
    return SOAP_OK;
}
