// Service handlers (default responses until built).
#include "soapH.h"

int ns__SetRefreshTime(struct soap *soap, unsigned int monitorPollingInterval, unsigned int &errorcode)
{
    return SOAP_OK;
}

int ns__GetRefreshTime(struct soap *soap, int nUserID, std::string strUserName, unsigned int &monitorPollingInterval)
{
    return SOAP_OK;
}

int ns__GetRefreshTimeEx(struct soap *soap, int nUserID, std::string strUserName, unsigned int &monitorPollingInterval)
{
    return SOAP_OK;
}

int ns__SetTrapHwnd(struct soap *soap, int nUserID, std::string strUserName, unsigned int &errorcode)
{
    return SOAP_OK;
}

int ns__GetTrapList(struct soap *soap, int nUserID, std::string strUserName, ns__TrapList &result)
{
    return SOAP_OK;
}

int ns__AddMonitorAgent(struct soap *soap, std::string strIpAddress, std::string strMacAddr, unsigned int &errorcode)
{
    return SOAP_OK;
}

int ns__DelMonitorAgent(struct soap *soap, std::string strIpAddress, unsigned int &errorcode)
{
    return SOAP_OK;
}

int ns__GetMonitorStatus(struct soap *soap, int monitorNum, ns__MonitorList &result)
{
    return SOAP_OK;
}
