// Service handlers (default responses until built).
#include "soapH.h"

// Reports SOAP_OK for every call; switchInfo and operate are not read and errorcode is not
// written.
int ns__SetDeviceCfg(struct soap *soap, ns__SwitchInfo switchInfo, unsigned int operate, unsigned int &errorcode)
{
    return SOAP_OK;
}

// Returns SOAP_OK without touching result, so the reply holds whatever result held on entry;
// nUserID and strUserName are not read.
int ns__GetOperateResult(struct soap *soap, int nUserID, std::string strUserName, ns__OperateList &result)
{
    return SOAP_OK;
}

// Takes every switch, wireless and operate field as a separate argument yet reads none of them;
// the call always returns SOAP_OK and never writes errorcode.
int ns__SetDeviceCfgEx(struct soap *soap, std::wstring systemName, std::wstring location, std::string systemTime, std::string controllerIPURL, unsigned short controlledByAC, std::string loginUser, std::string agentIpAddr, std::string agentNetmask, std::string agentGateway, std::string agentDNS1, std::string agentDNS2, std::string trapIpAddr, std::string newPasseord, std::string oldPassword, unsigned short dhcpMode, unsigned int groupTimer, unsigned short snmpMode, std::string macAddr, unsigned short vlanID, unsigned short wifiEnable, std::string wifiSSID, std::string wifiKey, std::string wifiBand, unsigned short wifiChannel, unsigned short wifiCurrentChannel, std::string wifiSecurity, std::string radiusIP, unsigned int radiusPort, std::string radiusSecret, std::string wifi80211Mode, unsigned short wifiVisible, std::string wifiSupportChannel, std::string wifiChannelWidth, unsigned short wifiSSIDIsolution, unsigned short wifiVlanID, std::string bandwidthControl, std::string rssiScanner, unsigned int txPowerLevel, unsigned short wifiEnable5G, std::string wifiSSID5G, std::string wifiKey5G, unsigned short wifiChannel5G, unsigned short wifiCurrentChannel5G, std::string wifiSecurity5G, std::string radiusIP5G, unsigned int radiusPort5G, std::string radiusSecret5G, std::string wifi80211Mode5G, unsigned short wifiVisible5G, std::string wifiSupportChannel5G, std::string wifiChannelWidth5G, unsigned short wifiSSIDIsolution5G, unsigned short wifiVlanID5G, std::string bandwidthControl5G, std::string rssiScanner5G, unsigned int txPowerLevel5G, unsigned int operate, std::string fwDomain, unsigned short wifiBandSteering, unsigned short wifiRoaming, unsigned int &errorcode)
{
    return SOAP_OK;
}
