// Service handlers of the firmware upgrade.
#include "upgrade/scheduler.h"
#include "upgrade/upgrade_list.h"
#include "upgrade/upgrade_state.h"
#include "service/requester.h"
#include "engine/agent_info.h"
#include "service/convert.h"
#include "engine/text_forms.h"
#include "monitor/known_switch.h"
#include "platform/wallclock.h"
#include "platform/codepage.h"
#include "state/history.h"
#include "soapH.h"
#include "platform/log.h"
#include <cstdio>
#include <cstring>

// A client's text as the log shows it: control characters (a line break
// would forge a line of its own) become '?', and it is cut short.
static std::string Printable(const std::string &text)
{
    const size_t MAX_SHOWN = 300;
    std::string out = MakeValidUtf8(text.substr(0, MAX_SHOWN));
    for (char &c : out)
        if ((unsigned char)c < 0x20 || c == 0x7f)
            c = '?';
    return text.size() > MAX_SHOWN ? out + "..." : out;
}

// Who asked, for the administrator's log: the requester's label and the
// Basic credential's user when there is one.
static std::string Who(struct soap *soap)
{
    std::string who = RequesterLabel(soap);
    if (who.empty())
        who = soap->host[0] ? soap->host : "unknown";
    if (soap->userid && *soap->userid)
        who += ", user " + Printable(soap->userid);
    return Printable(who);
}

// The requester for the owner rule: a client is told from another by its
// label (or, without one, its address without the port) and its user.
static UpgradeActor ActorOf(struct soap *soap)
{
    const Requester *r = RequesterOf(soap);
    std::string client = r ? r->client : "";
    std::string peer = r ? r->peer : soap->host;
    std::string key = client.empty() ? "address " + peer.substr(0, peer.rfind(':')) : "client " + client;
    if (soap->userid && *soap->userid)
        key += "|user " + std::string(soap->userid);
    return {key, Who(soap), RequesterForces(soap)};
}

// A list discarded with switches in it ends an upgrade: logged with who.
static void LogDiscarded(const UpgradeTally &t, const std::string &who, const char *why)
{
    if (t.total)
        Log(LOG_INFO, "Upgrade list ended by %s (%s): %d switches, %d succeeded, %d failed, %d unfinished.",
            who.c_str(), why, t.total, t.succeeded, t.failed, t.total - t.succeeded - t.failed);
}

int ns__SetFwFilePath(struct soap *soap, std::wstring strFwFilePath, std::wstring strUpType, std::wstring strEncryptKey, int intFileSize, unsigned int &errorcode)
{
    std::string who = Who(soap);
    Log(LOG_DEBUG, "SetFwFilePath begin, from %s.", who.c_str());
    errorcode = 0;
    UpgradeActor actor = ActorOf(soap);
    if (!UpgradeActorMay(actor, "SetFwFilePath")) {
        errorcode = 1;
        return SOAP_OK;
    }
    // New settings discard the list. While a switch is being written that
    // would cut its transfer, leaving it with half an image: refused, and
    // nothing changes. EndUpgrade remains the explicit way to stop.
    UpgradeTally discarded;
    if (!ClearUpgradeListIfIdle(&discarded, "ended by " + who + " (new firmware settings)")) {
        Log(LOG_WARNING, "SetFwFilePath from %s refused: a switch is being written.", who.c_str());
        errorcode = 1;
        return SOAP_OK;
    }
    LogDiscarded(discarded, who, "new firmware settings");
    ForgetUpgradeOwners();
    if (discarded.total)
        NoteUpgradeEndedBy(who, "new firmware settings");
    UpgradeActorMay(actor, "SetFwFilePath");   // the new list is this client's
    NoteFirmwareSetBy(RequesterLabel(soap));
    // File names from the service are file-system names: UTF-8 on Linux.
    // The path is converted whole, so that a name too long is refused rather
    // than cut into another name; type and key are cut on a character.
    std::string path = WideToUtf8(strFwFilePath);
    std::string type = WideToUtf8(strUpType, FW_TYPE_MAX);
    std::string key = WideToUtf8(strEncryptKey, FW_KEY_MAX);
    // Only a regular file inside the firmware folder, within the size limit,
    // is ever sent to a switch; it is kept by its full path in that folder.
    std::string image;
    if (!FirmwareImagePath(path, &image) ||
        !SetFirmwareSettings(image.c_str(), type.c_str(), key.c_str(), intFileSize))
        errorcode = 1;
    if (errorcode)
        Log(LOG_WARNING, "SetFwFilePath from %s refused: firmware %s, type \"%s\", declared size %d.", who.c_str(),
            Printable(path).c_str(), Printable(type).c_str(), intFileSize);
    else
        Log(LOG_INFO, "Upgrade list set up by %s: firmware %s, type \"%s\", declared size %d.", who.c_str(),
            Printable(image).c_str(), Printable(type).c_str(), intFileSize);
    PostUpgradeChanged(true);
    return SOAP_OK;
}

static void LogQueued(const AgentRecord &rec, const std::string &who)
{
    Log(LOG_INFO, "Upgrade of %s (%s) queued by %s.", MacToText(rec.macAddr).c_str(), IpToText(rec.agentIpAddr).c_str(),
        who.c_str());
}

int ns__AddUpgradeAgent(struct soap *soap, std::vector<ns__SwitchInfo> vecSwitchInfo, unsigned int &errorcode)
{
    std::string who = Who(soap);
    Log(LOG_DEBUG, "AddUpgradeAgent begin, from %s.", who.c_str());
    if (!UpgradeActorMay(ActorOf(soap), "AddUpgradeAgent"))
        return -1;
    // All or nothing: a request that would take the list past its bound
    // adds none of its switches.
    if (!UpgradeListHasRoom(vecSwitchInfo.size())) {
        Log(LOG_WARNING, "AddUpgradeAgent from %s refused: the upgrade list is full.", who.c_str());
        return -1;
    }
    for (const ns__SwitchInfo &info : vecSwitchInfo) {
        AgentRecord rec;
        memset(&rec, 0, sizeof rec);
        // A malformed MAC or address leaves its field zero; the agent is
        // queued all the same.
        UIStructConvertToSwitchInfo(info, &rec);
        if (!AddUpgradeRecord(rec))
            return -1;
        LogQueued(rec, who);
    }
    PostUpgradeChanged(true);
    return SOAP_OK;
}

static int QueueWithPassword(AgentRecord rec, const std::string &password, const std::string &who)
{
    if (!UpgradeListHasRoom(1)) {
        Log(LOG_WARNING, "AddUpgradeAgentEx from %s refused: the upgrade list is full.", who.c_str());
        return -1;
    }
    memset(rec.oldPassword, 0, sizeof rec.oldPassword);
    strncpy(rec.oldPassword, password.c_str(), sizeof rec.oldPassword - 1);
    if (!AddUpgradeRecord(rec))
        return -1;
    LogQueued(rec, who);
    PostUpgradeChanged(true);
    return SOAP_OK;
}

int ns__AddUpgradeAgentEx(struct soap *soap, std::string macAddr, std::string password, std::string strUpType, std::string strEncryptKey, int intFileSize, unsigned int &errorcode)
{
    std::string who = Who(soap);
    Log(LOG_DEBUG, "AddUpgradeAgentEx begin, from %s.", who.c_str());
    if (!UpgradeActorMay(ActorOf(soap), "AddUpgradeAgentEx"))
        return -1;
    AgentRecord rec;
    bool watched;
    if (FindKnownSwitch(macAddr, &rec, &watched))
        return QueueWithPassword(rec, password, who);
    Log(LOG_WARNING, "AddUpgradeAgentEx from %s refused: no discovered or watched switch has MAC %s.", who.c_str(),
        Printable(macAddr).c_str());
    return -1;
}

int ns__StartUpgrade(struct soap *soap, int nUserID, std::string strUserName, unsigned int &errorcode)
{
    std::string who = Who(soap);
    Log(LOG_DEBUG, "StartUpgrade begin, from %s.", who.c_str());
    if (!UpgradeActorMay(ActorOf(soap), "StartUpgrade"))
        return -1;
    // Who starts it and with which image, for the history's upgrade rows.
    FirmwareSettings firmware = GetFirmwareSettings();
    std::string image = firmware.path;
    std::string file = !image.empty() && image[0] == '/' ? image : GetUpgradeSettings().firmwareDir + "/" + image;
    HistoryUpgradeSession(who, file, image);
    int started = StartUpgrade();
    // A start while switches run adds none beyond upgrade_parallel, and is
    // no failure.
    bool running = !started && UpgradeRunningCount() > 0;
    if (started || running) {
        NoteUpgradeStartedBy(RequesterLabel(soap));
        Log(LOG_INFO, "Upgrade started by %s: firmware %s%s.", who.c_str(), Printable(image).c_str(),
            running ? " (switches already under way; none more at once)" : "");
        started = 1;
    } else {
        Log(LOG_INFO, "Upgrade start by %s: no switch could be started.", who.c_str());
    }
    PostUpgradeChanged(true);
    return started ? SOAP_OK : -1;
}

int ns__EndUpgrade(struct soap *soap, int nUserID, std::string strUserName, unsigned int &errorcode)
{
    std::string who = Who(soap);
    Log(LOG_DEBUG, "EndUpgrade begin, from %s.", who.c_str());
    if (!UpgradeActorMay(ActorOf(soap), "EndUpgrade"))
        return -1;
    UpgradeTally discarded;
    ClearUpgradeList(&discarded, "ended by " + who + " (EndUpgrade)");
    if (discarded.total)
        LogDiscarded(discarded, who, "EndUpgrade");
    else
        Log(LOG_INFO, "Upgrade list ended by %s: it was empty.", who.c_str());
    ForgetUpgradeOwners();
    NoteUpgradeEndedBy(who, "EndUpgrade");
    PostUpgradeChanged(true);
    return SOAP_OK;
}

int ns__GetUpgradeStatus(struct soap *soap, std::string strMacAddr, ns__UpgradeInfo &result)
{
    uint8_t mac[6];
    if (TextToMac(strMacAddr, mac) != 0)
        return -1;
    UpgradeStatus status;
    if (!GetUpgradeStatus(mac, &status))
        return -1;
    result.isupgrading = (int)status.active;
    result.upgradeStatus = status.state;
    result.fwFileSize = status.fileSize;
    result.transmitedSize = (int)status.transmitted;
    result.failedCode = status.failedCode;
    char now[20];
    FormatNow(now, sizeof now);
    result.time = now;
    if (status.answerLen > 0) {
        AgentRecord rec;
        memset(&rec, 0, sizeof rec);
        ParseAgentInfo(status.answer, status.answerLen, &rec);
        result.agentInfo = SwitchInfoConvertToUIStruct(rec);
    }
    return SOAP_OK;
}

int ns__GetUpgradingAgent(struct soap *soap, int nUserID, std::string strUserName, ns__UpgradeAddr &result)
{
    uint8_t mac[6];
    uint32_t addr;
    if (GetUpgradingAgent(mac, &addr)) {
        uint8_t ip[4];
        memcpy(ip, &addr, 4);
        result.strMacAddr = MacToText(mac);
        result.strIpAddr = IpToText(ip);
    } else {
        result.strMacAddr = "0";
        result.strIpAddr = "0";
    }
    return SOAP_OK;
}
