// Service handlers (default responses until built).
#include "soapH.h"

int ns__AddUpgradeAgent(struct soap *soap, std::vector<ns__SwitchInfo> vecSwitchInfo, unsigned int &errorcode)
{
    return SOAP_OK;
}

int ns__SetFwFilePath(struct soap *soap, std::wstring strFwFilePath, std::wstring strUpType, std::wstring strEncryptKey, int intFileSize, unsigned int &errorcode)
{
    return SOAP_OK;
}

int ns__StartUpgrade(struct soap *soap, int nUserID, std::string strUserName, unsigned int &errorcode)
{
    return SOAP_OK;
}

int ns__EndUpgrade(struct soap *soap, int nUserID, std::string strUserName, unsigned int &errorcode)
{
    return SOAP_OK;
}

int ns__GetUpgradeStatus(struct soap *soap, std::string strMacAddr, ns__UpgradeInfo &result)
{
    return SOAP_OK;
}

int ns__GetUpgradingAgent(struct soap *soap, int nUserID, std::string strUserName, ns__UpgradeAddr &result)
{
    return SOAP_OK;
}

int ns__AddUpgradeAgentEx(struct soap *soap, std::string macAddr, std::string password, std::string strUpType, std::string strEncryptKey, int intFileSize, unsigned int &errorcode)
{
    return SOAP_OK;
}
