// Service handlers of device configuration: SetDeviceCfg, SetDeviceCfgEx and
// GetOperateResult.
#include "devcfg/operations.h"
#include "engine/agent_fields.h"
#include "engine/agent_table.h"
#include "service/convert.h"
#include "service/requester.h"
#include "service/switch_members.h"
#include "engine/text_forms.h"
#include "monitor/monitor.h"
#include "soapH.h"
#include "platform/log.h"
#include "platform/log_text.h"
#include <cstdio>
#include <cstring>

static const char *OperateName(unsigned int operate)
{
    switch (operate) {
    case OPERATE_SET_CFG: return "settings";
    case OPERATE_SET_PASSWORD: return "password";
    case OPERATE_SET_CFG_NO_ADDRESS: return "settings without addresses";
    case OPERATE_RESTORE_DEFAULT: return "factory defaults";
    default: return "unknown operation";
    }
}

// What a configuration request changes, for the log: each field the table
// lays over, old -> new; keys and secrets only said to change.
static std::string ChangesText(const AgentRecord &before, const AgentRecord &after)
{
    std::string out;
    for (const FieldChange &c : ChangedFields(before, after)) {
        std::string n = c.name;
        bool secret = n.find("Key") != std::string::npos || n.find("key") != std::string::npos ||
                      n.find("Secret") != std::string::npos;
        out += (out.empty() ? "" : ", ") + n +
               (secret ? " changed" : " " + LogSafeText(c.before, 64) + " -> " + LogSafeText(c.after, 64));
    }
    return out.empty() ? "no field changed" : out;
}

// One line for the administrator's record: the operation sent (or refused),
// the switch, what it changes, who asked.
static int LogConfigure(struct soap *soap, const AgentRecord *stored, const AgentRecord &rec, unsigned int operate,
                        bool sent)
{
    std::string what = operate == OPERATE_SET_CFG || operate == OPERATE_SET_CFG_NO_ADDRESS
                           ? (stored ? ChangesText(*stored, rec) : std::string("fields as given"))
                           : std::string();
    LogRequest(soap, "Configure %s %s (%s)%s%s: %s", MacToText(rec.macAddr).c_str(), IpToText(rec.agentIpAddr).c_str(),
               OperateName(operate), what.empty() ? "" : ": ", what.c_str(),
               sent ? "sent" : "refused, nothing sent (engine stopped, or the command could not go out)");
    return sent ? SOAP_OK : -1;
}

int ns__SetDeviceCfg(struct soap *soap, ns__SwitchInfo switchInfo, unsigned int operate, unsigned int &errorcode)
{
    // Before a successful engine start nothing could be sent and nothing would
    // time out: refuse without recording an operation.
    if (!OperationsAvailable())
        return -1;
    AgentRecord rec;
    // A malformed address must never reach a switch: fault, nothing recorded.
    if (UIStructConvertToSwitchInfo(switchInfo, &rec) != 0)
        return -1;
    if (LogConfigure(soap, nullptr, rec, operate, ExecOperate(rec, operate, 0, nullptr, RequesterLabel(soap))) != SOAP_OK)
        return -1;
    errorcode = 0;
    return SOAP_OK;
}

// The request's fields the table lays over a stored record: those of every
// switch, and for a watched switch (whose command goes to it alone) its own too.
static void LayFields(AgentRecord &to, const AgentRecord &req, bool watched)
{
    size_t count;
    const AgentField *fields = AgentFieldTable(&count);
    for (size_t i = 0; i < count; i++) {
        const AgentField &f = fields[i];
        if (f.lay == LAY_ANY || (watched && f.lay == LAY_WATCHED))
            memcpy(FieldBytes(&to, f), FieldBytes(req, f), f.size);
    }
}

// The request's fields are laid over a copy of the stored record, never over
// its SOAP form: every field not laid over (productName among them, which
// item 1 carries) goes back to the switch with the very bytes it reported.
// -1 when an address text of the request is malformed.
static int LayRequest(ns__SwitchInfo &req, const AgentRecord &stored, bool watched, AgentRecord *rec)
{
    req.funBitmap0 = stored.funBitmap0;   // names in the switch's own character set
    AgentRecord asked;
    if (UIStructConvertToSwitchInfo(req, &asked) != 0)
        return -1;
    *rec = stored;
    LayFields(*rec, asked, watched);
    return 0;
}

// Finds the switch by its MAC text (exact, as MacToText writes it), lays the
// request over its stored record and starts the operation. -1 when the switch
// is unknown, an address text is malformed, or nothing was sent.
static int ConfigureKnownSwitch(struct soap *soap, ns__SwitchInfo &req, unsigned int operate)
{
    std::string sender = RequesterLabel(soap);
    std::vector<AgentRecord> discovered;
    DiscoverSnapshot(discovered);
    for (const AgentRecord &stored : discovered) {
        if (MacToText(stored.macAddr) != req.macAddr)
            continue;
        AgentRecord rec;
        if (LayRequest(req, stored, false, &rec) != 0) {
            LogRequest(soap, "Configure %s refused: a malformed address", LogSafeText(req.macAddr, 40).c_str());
            return -1;
        }
        return LogConfigure(soap, &stored, rec, operate, ExecOperate(rec, operate, 0, nullptr, sender));
    }

    MonitorSnapshot snap;
    for (int i = 0; ReadMonitorEntry(i, &snap); i++) {
        if (MacToText(snap.agent.macAddr) != req.macAddr)
            continue;
        if (operate != OPERATE_RESTORE_DEFAULT && !MonitorDescriptionComplete(snap.agent.macAddr)) {
            LogRequest(soap, "Configure %s refused: not heard since the server started (its stored description "
                             "lacks the keys the server never stores); try again once it answers",
                       MacToText(snap.agent.macAddr).c_str());
            return -1;
        }
        AgentRecord rec;
        if (LayRequest(req, snap.agent, true, &rec) != 0) {
            LogRequest(soap, "Configure %s refused: a malformed address", LogSafeText(req.macAddr, 40).c_str());
            return -1;
        }
        // The switch still listens at the address it has now; the new address
        // travels in item 4. Sending to the new one would never be answered.
        uint8_t current[4];
        memcpy(current, snap.agent.agentIpAddr, 4);
        return LogConfigure(soap, &snap.agent, rec, operate, ExecOperate(rec, operate, 1, current, sender));
    }
    LogRequest(soap, "Configure %s refused: no such switch discovered or watched", LogSafeText(req.macAddr, 40).c_str());
    return -1;
}

// The parameter list is written out from the argument list of
// service/switch_members.h; each argument that is a description's member is
// copied into the request, and the field table's lay-over column decides
// which of them reach the stored record.
#define CFG_EX_PARAMETER(name) decltype(ns__SwitchInfo::name) name,
#define CFG_EX_OTHER_PARAMETER(type, name) type name,
#define CFG_EX_TAKE(name) req.name = name;
#define CFG_EX_NOT_A_MEMBER(type, name)
int ns__SetDeviceCfgEx(struct soap *soap, SET_DEVICE_CFG_EX_ARGUMENTS(CFG_EX_PARAMETER, CFG_EX_OTHER_PARAMETER)
                       unsigned int &errorcode)
{
    if (!OperationsAvailable())
        return -1;
    ns__SwitchInfo req;
    SET_DEVICE_CFG_EX_ARGUMENTS(CFG_EX_TAKE, CFG_EX_NOT_A_MEMBER)
    // errorcode keeps the response's default of 0.
    return ConfigureKnownSwitch(soap, req, operate);
}

int ns__GetOperateResult(struct soap *soap, int nUserID, std::string strUserName, ns__OperateList &result)
{
    std::vector<OperateNode> finished;
    GetOperateResult(finished);
    result.nOperateNum = (int)finished.size();
    result.arrList.reserve(finished.size());
    for (const OperateNode &node : finished) {
        ns__OperateInfo info;
        info.agentInfo = SwitchInfoConvertToUIStruct(node.agent);
        info.operate = node.operate;
        info.result = node.result;
        result.arrList.push_back(info);
    }
    return SOAP_OK;
}
