// Service declaration of the switch-management SOAP service.
// soapcpp2 turns this file into the serialisers, the skeletons, the dispatcher
// and "Device.wsdl". Element names and their order are the contract with the
// front end: keep them exactly as they are (including "newPasseord",
// "upgradeEreaseFlashTime" and "transmitedSize").

//gsoap ns service name: Device
//gsoap ns service style: rpc
//gsoap ns service encoding: encoded
//gsoap ns service namespace: urn:Ferno
//gsoap ns service location: http://localhost:64567
//gsoap ns schema namespace: urn:Ferno

#import "stlvector.h"


// soapcpp2 serialises the public members as child elements, in declaration order, under the ns
// prefix that the directives bind to urn:Ferno. convert.cpp joins engine fields to these members
// by name and aborts at the first conversion when a member is missing or of the wrong kind.
// Renaming or retyping a member therefore breaks the engine as well as the front end.
class ns__SwitchInfo
{
public:
    std::string productName;
    // systemName and location are the only wide members. MemberFits lets name fields use only wide
    // members, and gSOAP carries them as UTF-8 text on the wire.
    std::wstring systemName;
    std::wstring location;
    std::string systemTime;
    std::string controllerIPURL;
    unsigned short controlledByAC;
    std::string loginUser;
    std::string customerserialnumber;
    std::string fwVersion2;
    unsigned short bootupimageid;
    std::string agentIpAddr;
    std::string agentNetmask;
    std::string agentGateway;
    std::string agentDNS1;
    std::string agentDNS2;
    std::string trapIpAddr;
    std::string newPasseord;
    std::string oldPassword;
    unsigned short dhcpMode;
    std::string fwVersion;
    unsigned short productType;
    unsigned short httpPort;
    unsigned int groupTimer;
    unsigned short lldpMode;
    std::string lldpAuthenkey;
    unsigned short snmpMode;
    unsigned short agentProtoVer;
    unsigned short agentFamilyType;
    unsigned short agentInterfaceVer;
    unsigned int upgradeDelayTime;
    unsigned int upgradeRebootTime;
    unsigned int upgradeEreaseFlashTime;
    unsigned short vlanID;
    unsigned short deviceMode;
    unsigned short remotesNum;
    std::string remoteMacAddr;
    std::string txOfRemoteDevice;
    std::string rxOfRemoteDevice;
    // Its FUN_UTF8_NAMES bit decides whether the wide names are converted as UTF-8 or in the
    // legacy code page. The bit is read from the record for responses and from this member for
    // requests.
    unsigned int funBitmap0;
    unsigned int funBitmap1;
    unsigned int funBitmap2;
    unsigned int funBitmap3;
    std::string errString;
    std::string macAddr;
    // The only signed number in the struct; MemberFits accepts it for numeric fields just like the
    // unsigned ones.
    int isLoaderMode;
    unsigned short wifiEnable;
    std::string wifiSSID;
    std::string wifiKey;
    std::string wifiBand;
    unsigned short wifiChannel;
    unsigned short wifiCurrentChannel;
    std::string wifiSecurity;
    std::string radiusIP;
    unsigned int radiusPort;
    std::string radiusSecret;
    std::string wifi80211Mode;
    unsigned short wifiVisible;
    std::string wifiSupportChannel;
    std::string wifiChannelWidth;
    unsigned short wifiSSIDIsolution;
    unsigned short wifiVlanID;
    std::string bandwidthControl;
    std::string rssiScanner;
    unsigned int txPowerLevel;
    unsigned short wifiEnable5G;
    std::string wifiSSID5G;
    std::string wifiKey5G;
    unsigned short wifiChannel5G;
    unsigned short wifiCurrentChannel5G;
    std::string wifiSecurity5G;
    std::string radiusIP5G;
    unsigned int radiusPort5G;
    std::string radiusSecret5G;
    std::string wifi80211Mode5G;
    unsigned short wifiVisible5G;
    std::string wifiSupportChannel5G;
    std::string wifiChannelWidth5G;
    unsigned short wifiSSIDIsolution5G;
    unsigned short wifiVlanID5G;
    std::string bandwidthControl5G;
    std::string rssiScanner5G;
    unsigned int txPowerLevel5G;
    std::string fwDomain;
    unsigned short wifiBandSteering;
    unsigned short wifiRoaming;
};

class ns__SwitchInfoList
{
public:
    // The error code and the count are sent as their own elements beside the list; nothing in the
    // declaration ties nSwitchNum to the list's length.
    int nErrorCode;
    int nSwitchNum;
    // The trailing 0 sets minOccurs to 0, so an empty list is sent as no arrList element at all
    // and still validates.
    std::vector<ns__SwitchInfo> arrList 0;
};

class ns__TrapInfo
{
public:
    std::string time;
    std::string ip;
    std::string string;
    std::string location;
};

class ns__TrapList
{
public:
    int nErrorCode;
    int nTrapNum;
    std::vector<ns__TrapInfo> arrList 0;
};

class ns__MonitorInfo
{
public:
    // Embeds a whole SwitchInfo, so every member added there also appears in each monitor entry,
    // including those LoadFile returns.
    ns__SwitchInfo monitorInfo;
    int isAlive;
    int recvFlag;
    std::string time;
};

class ns__MonitorList
{
public:
    int nErrorCode;
    int nMonitorNum;
    std::vector<ns__MonitorInfo> arrList 0;
};

class ns__UpgradeInfo
{
public:
    int isupgrading;
    int upgradeStatus;
    int fwFileSize;
    int transmitedSize;
    int failedCode;
    std::string time;
    ns__SwitchInfo agentInfo;
};

class ns__UpgradeAddr
{
public:
    std::string strMacAddr;
    std::string strIpAddr;
};

class ns__OperateInfo
{
public:
    ns__SwitchInfo agentInfo;
    int operate;
    int result;
};

class ns__OperateList
{
public:
    // Unlike the other lists, it has no nErrorCode element.
    int nOperateNum;
    std::vector<ns__OperateInfo> arrList 0;
};

class ns__ReqXmlList
{
public:
    int nErrorCode;
    int nNum;
    // Each string is sent as its own ReqXml element, and minOccurs 0 again allows none.
    std::vector<std::string> ReqXml 0;
};

// The 29 operations, in the order the dispatcher tests them.
int ns__GetSwitchInfoList(int monitorNum, ns__SwitchInfoList &result);
// In each operation, the parameters before the last become the request's elements, and the last
// one, a reference, is the response. The int return is SOAP_OK or a gSOAP error code that the
// dispatcher turns into a fault.
int ns__SetDiscoverToAgents(int nUserID, std::string strUserName, unsigned int &errorcode);
int ns__GetReqXmlList(ns__ReqXmlList &result);
int ns__GetReqXmlFile(std::string strXmlName, std::string &strXmlContent);
int ns__SetUtilityGroupInterval(unsigned int groupInterval, unsigned int &errorcode);
int ns__GetUtilityGroupInterval(int nUserID, std::string strUserName, unsigned int &groupInterval);
int ns__SetRefreshTime(unsigned int monitorPollingInterval, unsigned int &errorcode);
int ns__GetRefreshTime(int nUserID, std::string strUserName, unsigned int &monitorPollingInterval);
int ns__GetRefreshTimeEx(int nUserID, std::string strUserName, unsigned int &monitorPollingInterval);
int ns__SetTrapHwnd(int nUserID, std::string strUserName, unsigned int &errorcode);
int ns__GetTrapList(int nUserID, std::string strUserName, ns__TrapList &result);
int ns__AddMonitorAgent(std::string strIpAddress, std::string strMacAddr, unsigned int &errorcode);
int ns__DelMonitorAgent(std::string strIpAddress, unsigned int &errorcode);
int ns__GetMonitorStatus(int monitorNum, ns__MonitorList &result);
// Takes a list of whole SwitchInfo records, deserialised as repeated vecSwitchInfo elements.
int ns__AddUpgradeAgent(std::vector<ns__SwitchInfo> vecSwitchInfo, unsigned int &errorcode);
// Wide parameters are decoded from the request's UTF-8 into wchar_t, so non-ASCII paths arrive as
// wide characters.
int ns__SetFwFilePath(std::wstring strFwFilePath, std::wstring strUpType, std::wstring strEncryptKey, int intFileSize, unsigned int &errorcode);
int ns__StartUpgrade(int nUserID, std::string strUserName, unsigned int &errorcode);
int ns__EndUpgrade(int nUserID, std::string strUserName, unsigned int &errorcode);
int ns__GetUpgradeStatus(std::string strMacAddr, ns__UpgradeInfo &result);
int ns__GetUpgradingAgent(int nUserID, std::string strUserName, ns__UpgradeAddr &result);
// operate is passed beside the struct rather than inside it, and in SetDeviceCfgEx it is one of
// the flat parameters.
int ns__SetDeviceCfg(ns__SwitchInfo switchInfo, unsigned int operate, unsigned int &errorcode);
int ns__GetOperateResult(int nUserID, std::string strUserName, ns__OperateList &result);
int ns__EngineLayerStartup(int nUserID, std::string strUserName, unsigned int &errorcode);
int ns__SaveFile(std::wstring filepath, unsigned int &errorcode);
int ns__SaveFileAs(int nUserID, std::string username, unsigned int &errorcode);
int ns__LoadFile(std::wstring filepath, ns__MonitorList &result);
int ns__AddUpgradeAgentEx(std::string macAddr, std::string password, std::string strUpType, std::string strEncryptKey, int intFileSize, unsigned int &errorcode);
// Carries SwitchInfo's members flattened into separate parameters, with operate among them. Each
// parameter name becomes a request element, so the struct's spelling rules apply here too.
int ns__SetDeviceCfgEx(
    std::wstring systemName, std::wstring location, std::string systemTime, std::string controllerIPURL,
    unsigned short controlledByAC, std::string loginUser, std::string agentIpAddr, std::string agentNetmask,
    std::string agentGateway, std::string agentDNS1, std::string agentDNS2, std::string trapIpAddr,
    std::string newPasseord, std::string oldPassword, unsigned short dhcpMode, unsigned int groupTimer,
    unsigned short snmpMode, std::string macAddr, unsigned short vlanID, unsigned short wifiEnable,
    std::string wifiSSID, std::string wifiKey, std::string wifiBand, unsigned short wifiChannel,
    unsigned short wifiCurrentChannel, std::string wifiSecurity, std::string radiusIP, unsigned int radiusPort,
    std::string radiusSecret, std::string wifi80211Mode, unsigned short wifiVisible, std::string wifiSupportChannel,
    std::string wifiChannelWidth, unsigned short wifiSSIDIsolution, unsigned short wifiVlanID,
    std::string bandwidthControl, std::string rssiScanner, unsigned int txPowerLevel, unsigned short wifiEnable5G,
    std::string wifiSSID5G, std::string wifiKey5G, unsigned short wifiChannel5G, unsigned short wifiCurrentChannel5G,
    std::string wifiSecurity5G, std::string radiusIP5G, unsigned int radiusPort5G, std::string radiusSecret5G,
    std::string wifi80211Mode5G, unsigned short wifiVisible5G, std::string wifiSupportChannel5G,
    std::string wifiChannelWidth5G, unsigned short wifiSSIDIsolution5G, unsigned short wifiVlanID5G,
    std::string bandwidthControl5G, std::string rssiScanner5G, unsigned int txPowerLevel5G, unsigned int operate,
    std::string fwDomain, unsigned short wifiBandSteering, unsigned short wifiRoaming, unsigned int &errorcode);
// The user name element here is username, as in SaveFileAs; the other operations that take a user
// name call it strUserName.
int ns__GSoapClose(int nUserID, std::string username, unsigned int &errorcode);
