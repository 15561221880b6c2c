// Service handlers (default responses until built).
#include "soapH.h"

int ns__SaveFile(struct soap *soap, std::wstring filepath, unsigned int &errorcode)
{
    return SOAP_OK;
}

int ns__SaveFileAs(struct soap *soap, int nUserID, std::string username, unsigned int &errorcode)
{
    return SOAP_OK;
}

int ns__LoadFile(struct soap *soap, std::wstring filepath, ns__MonitorList &result)
{
    return SOAP_OK;
}
