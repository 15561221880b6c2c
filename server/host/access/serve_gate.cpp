// The dispatch gate and the audit of what was served.
#include "host/access/serve_gate.h"
#include "host/access/refusals.h"
#include "host/access/roles.h"
#include "host/http/jobs_http.h"
#include "host/http/login_http.h"
#include "host/listener.h"
#include "platform/log.h"
#include "platform/log_text.h"
#include "service/requester.h"
#include "state/history.h"
#include "soapH.h"
#include <cctype>
#include <cstring>
#include <set>

// The local name of the element the runtime peeked at, when it is one of
// the table's operations in the service's namespace; else the tag as is.
static std::string DispatchedName(struct soap *soap)
{
    // Tries each table operation, qualified with the ns prefix, against the tag the runtime peeked
    // at. soap_match_tag returns zero on a match, so the first matching row's bare name is
    // returned.
    for (size_t i = 0; i < OPERATION_RULE_COUNT; i++) {
        std::string qualified = std::string("ns:") + OPERATION_RULES[i].name;
        if (!soap_match_tag(soap, soap->tag, qualified.c_str()))
            return OPERATION_RULES[i].name;
    }
    // When no row matched, the raw tag is returned. FindOperationRule does not find it, so the
    // caller requires an administrator.
    return soap->tag;
}

// Escapes only '<', '>' and '&', which is all that text inside the faultstring element needs.
static std::string XmlEscaped(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
    return out;
}

// 403 with a SOAP fault that says which role the operation needs.
static void SendForbidden(struct soap *soap, const std::string &text)
{
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                       "<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode><faultstring>" +
                       XmlEscaped(text) + "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
    // The answer goes out through fsend, so the status line and headers are built here.
    // Content-Length is the byte size of body, and the connection closes after it.
    std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    soap->fsend(soap, answer.data(), answer.size());
}

// "00:11:22:33:44:55" from either separator; other text as it came, made printable.
static std::string SwitchText(const std::string &s)
{
    // A MAC has exactly 17 characters: hex digits, plus a separator at every third position that
    // must equal the one at index 2. Mixed ':' and '-' is therefore not a MAC. For example,
    // "AA-BB-CC-DD-EE-0F" becomes "aa:bb:cc:dd:ee:0f".
    bool mac = s.size() == 17;
    for (size_t i = 0; mac && i < 17; i++)
        mac = i % 3 == 2 ? (s[i] == ':' || s[i] == '-') && s[i] == s[2] : isxdigit((unsigned char)s[i]) != 0;
    if (!mac)
        return LogSafeText(s, 40);
    std::string out = s;
    for (size_t i = 0; i < 17; i++)
        out[i] = i % 3 == 2 ? ':' : (char)tolower((unsigned char)s[i]);
    return out;
}

struct ReplaySource {
    const std::string *bytes;
    size_t at;
};

// at never exceeds bytes->size(), so each read copies what remains, up to n, and returns 0 once
// every byte has been handed out.
static size_t ReadReplay(struct soap *soap, char *buf, size_t n)
{
    ReplaySource *r = static_cast<ReplaySource *>(soap->user);
    size_t k = std::min(n, r->bytes->size() - r->at);
    memcpy(buf, r->bytes->data() + r->at, k);
    r->at += k;
    return k;
}

// Discards whatever the replay context would send, so the second decode never writes to the
// client.
static int SendNothing(struct soap *, const char *, size_t) { return SOAP_OK; }

std::string DecodedSwitches(const std::string &op, const std::string &request, int maxOccurs)
{
    // seen removes duplicates: one MAC named twice, even once with '-' and once with ':', is
    // listed once. Empty fields are skipped.
    std::set<std::string> seen;
    std::string out;
    auto add = [&](const std::string &s) {
        std::string t = SwitchText(s);
        if (!t.empty() && seen.insert(t).second)
            out += (out.empty() ? "" : ",") + t;
    };
    // If the context cannot be allocated, no switches are named; the audit row is still written.
    struct soap *t = soap_new1(SOAP_C_UTFSTRING);
    if (!t)
        return "";
    ReplaySource src{&request, 0};
    t->user = &src;
    t->frecv = ReadReplay;
    t->fsend = SendNothing;
    // Uses the serving context's maxoccurs, so the replay accepts the same array sizes as the
    // first decode.
    t->maxoccurs = maxOccurs;
    // begin_serve parses the replayed headers and envelope, and peek_element finds the operation
    // element. Only the six operations below name switches; any other yields empty text.
    if (soap_begin_serve(t) == SOAP_OK && soap_peek_element(t) == SOAP_OK) {
        if (op == "AddMonitorAgent") {
            struct ns__AddMonitorAgent r;
            soap_default_ns__AddMonitorAgent(t, &r);
            if (soap_get_ns__AddMonitorAgent(t, &r, "ns:AddMonitorAgent", nullptr)) {
                add(r.strMacAddr);
                add(r.strIpAddress);
            }
        } else if (op == "DelMonitorAgent") {
            struct ns__DelMonitorAgent r;
            soap_default_ns__DelMonitorAgent(t, &r);
            if (soap_get_ns__DelMonitorAgent(t, &r, "ns:DelMonitorAgent", nullptr))
                add(r.strIpAddress);
        } else if (op == "SetDeviceCfg") {
            struct ns__SetDeviceCfg r;
            soap_default_ns__SetDeviceCfg(t, &r);
            if (soap_get_ns__SetDeviceCfg(t, &r, "ns:SetDeviceCfg", nullptr))
                add(r.switchInfo.macAddr);
        } else if (op == "SetDeviceCfgEx") {
            struct ns__SetDeviceCfgEx r;
            soap_default_ns__SetDeviceCfgEx(t, &r);
            if (soap_get_ns__SetDeviceCfgEx(t, &r, "ns:SetDeviceCfgEx", nullptr))
                add(r.macAddr);
        } else if (op == "AddUpgradeAgent") {
            struct ns__AddUpgradeAgent r;
            soap_default_ns__AddUpgradeAgent(t, &r);
            if (soap_get_ns__AddUpgradeAgent(t, &r, "ns:AddUpgradeAgent", nullptr))
                for (const ns__SwitchInfo &s : r.vecSwitchInfo)
                    add(s.macAddr);
        } else if (op == "AddUpgradeAgentEx") {
            struct ns__AddUpgradeAgentEx r;
            soap_default_ns__AddUpgradeAgentEx(t, &r);
            if (soap_get_ns__AddUpgradeAgentEx(t, &r, "ns:AddUpgradeAgentEx", nullptr))
                add(r.macAddr);
        }
    }
    soap_destroy(t);
    soap_end(t);
    soap_free(t);
    return out;
}

static void Audit(struct soap *soap, const std::string &op, const std::string &switches, const std::string &result)
{
    const Requester *r = RequesterOf(soap);
    HistoryRecordAudit(r->client, r->user, op, switches, result, r->peer);
}

// The runtime's own serve loop for one request, with the gate between the
// body's first element and its dispatch.
static void ServeSoap(struct soap *soap)
{
    const Requester *r = RequesterOf(soap);
    if (soap_begin_serve(soap))
        return;   // the runtime answered (a fault, or an HTTP page of its own)
    // The runtime's own idea of the user (from the Authorization header) is
    // replaced by the one the listener verified; the local one is nobody's.
    soap->userid = r->user.empty() || r->user == LOCAL_USER ? nullptr : soap_strdup(soap, r->user.c_str());
    soap->passwd = nullptr;
    // Peeking sets soap->tag to the body's first element without consuming it. The gate therefore
    // knows the operation before soap_serve_request dispatches it.
    soap_peek_element(soap);
    std::string op = DispatchedName(soap);
    const OperationRule *rule = FindOperationRule(op);
    // An operation missing from the table needs ROLE_ADMIN, so a new operation stays closed until
    // it gets a row.
    Role needed = rule ? rule->least : ROLE_ADMIN;
    if (r->role < needed) {
        std::string text = "Forbidden: " + LogSafeText(op, 64) + " needs the " + RoleName(needed) + " role";
        SendForbidden(soap, text);
        LogRequest(soap, "%s refused: needs the %s role", LogSafeText(op, 64).c_str(), RoleName(needed));
        RecordRefusal(r->peer, 403, r->user);
        return;
    }
    // Switches are decoded from the received bytes before dispatch. With history off, or for an
    // operation that changes nothing, nothing is decoded.
    bool audited = rule && rule->changes && HistoryOn();
    std::string switches = audited ? DecodedSwitches(op, ListenerRequestBytes(soap), soap->maxoccurs) : "";
    // Follows the runtime's serve loop. When dispatch or the fserveloop hook fails, a fault is
    // sent unless error is zero or at least SOAP_STOP.
    if ((soap_serve_request(soap) || (soap->fserveloop && soap->fserveloop(soap))) && soap->error &&
        soap->error < SOAP_STOP)
        soap_send_fault(soap);
    if (audited)
        Audit(soap, op, switches, soap->error == 0 ? "ok" : "fault " + std::to_string(soap->error));
}

static bool IsUploadName(char c) { return isalnum((unsigned char)c) || c == '_' || c == '-' || c == '.'; }

void ServeRequest(struct soap *soap)
{
    const std::string &method = ListenerRequestMethod(soap);
    const std::string &target = ListenerRequestTarget(soap);
    std::string path = target.substr(0, target.find('?'));
    if (ServeLoginPaths(soap, method, path))
        return;
    // Plans and jobs are JSON requests of their own; the runner audits what
    // a job does, in its own rows.
    if (ServeJobsRequest(soap, ListenerRequestBytes(soap)))
        return;
    // Requests the listener classed as the service's endpoint, and every POST, pass the role gate.
    // Other requests fall to the runtime's HTTP handling below.
    if (ListenerRequestAccess(soap).soap || method == "POST") {
        ServeSoap(soap);
        return;
    }
    // HTTP page serving gets no user or password from the runtime's parse of the Authorization
    // header.
    soap->userid = nullptr;
    soap->passwd = nullptr;
    soap_serve(soap);
    // An image upload changes the firmware folder.
    static const char UPLOAD[] = "/files/firmware/";
    // sizeof UPLOAD - 1 is the prefix's 16 characters without the terminator. The audit runs after
    // soap_serve, whatever it returned.
    if (method == "PUT" && path.compare(0, sizeof UPLOAD - 1, UPLOAD) == 0 && HistoryOn()) {
        std::string name = path.substr(sizeof UPLOAD - 1);
        size_t e = 0;
        // The name keeps only its leading run of letters, digits, '_', '-' and '.'. For example,
        // "img-1.2.bin" stays whole and "a b" becomes "a".
        while (e < name.size() && IsUploadName(name[e]))
            e++;
        Audit(soap, "UploadFirmware " + name.substr(0, e), "",
              soap->error == 0 ? "ok" : "fault " + std::to_string(soap->error));
    }
}
