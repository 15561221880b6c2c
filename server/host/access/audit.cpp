// The audit trail: which served requests change something, and what they name.
#include "host/access/audit.h"
#include "state/history.h"
#include <cctype>
#include <cstring>
#include <set>

// The operations that change a switch, the watched list, the files, the
// upgrade or the engine; the others only read.
static const char *const CHANGING[] = {
    "SetDeviceCfg", "SetDeviceCfgEx", "SaveFile", "SaveFileAs", "LoadFile", "EngineLayerStartup",
    "GSoapClose", "SetUtilityGroupInterval", "SetRefreshTime", "AddMonitorAgent", "DelMonitorAgent",
    "SetFwFilePath", "AddUpgradeAgent", "AddUpgradeAgentEx", "StartUpgrade", "EndUpgrade",
};

// The firmware upload is recognized by this exact, case-sensitive start of the request line.
// sizeof less one drops the terminating NUL, so 20 characters are compared.
static const char UPLOAD_LINE[] = "PUT /files/firmware/";

// This stops a name at a space, '/', '?' or any other character. For example, "PUT
// /files/firmware/fw_2.bin HTTP/1.1" gives "UploadFirmware fw_2.bin".
static bool IsNameChar(char c) { return isalnum((unsigned char)c) || c == '_' || c == '-' || c == '.'; }

std::string AuditedOperation(const std::string &request)
{
    if (request.compare(0, sizeof UPLOAD_LINE - 1, UPLOAD_LINE) == 0) {
        size_t b = sizeof UPLOAD_LINE - 1, e = b;
        while (e < request.size() && IsNameChar(request[e]))
            e++;
        return "UploadFirmware " + request.substr(b, e - b);
    }
    // Any method other than POST gives an empty name, so the request is not audited.
    if (request.compare(0, 5, "POST ") != 0)
        return "";
    // The first element after the Body's start tag, without its prefix.
    size_t body = request.find("Body");
    // The first "Body" anywhere in the text is used, then the first '<' after it. For example,
    // "<soap:Body><ns:SetDeviceCfg>" reads "ns:SetDeviceCfg", and the prefix is cut at the last
    // ':'.
    size_t lt = body == std::string::npos ? body : request.find('<', body);
    if (lt == std::string::npos)
        return "";
    size_t b = lt + 1, e = b;
    while (e < request.size() && (IsNameChar(request[e]) || request[e] == ':'))
        e++;
    std::string name = request.substr(b, e - b);
    size_t colon = name.rfind(':');
    if (colon != std::string::npos)
        name = name.substr(colon + 1);
    // Only an exact, case-sensitive match in CHANGING is audited.
    for (const char *op : CHANGING)
        if (name == op)
            return name;
    return "";
}

static int HexValue(char c)
{
    return isxdigit((unsigned char)c) ? (isdigit((unsigned char)c) ? c - '0' : tolower(c) - 'a' + 10) : -1;
}

std::string AuditedSwitches(const std::string &request)
{
    std::set<std::string> seen;
    std::string out;
    // add keeps names in first-seen order, joined by commas, and skips empty names and repeats.
    auto add = [&](const std::string &s) {
        if (!s.empty() && seen.insert(s).second)
            out += (out.empty() ? "" : ",") + s;
    };
    // The scan starts at the blank line that ends the head, or at the start of the text when there
    // is none.
    size_t start = request.find("\r\n\r\n");
    // MAC addresses: six pairs of hex digits joined by ':' or '-', standing alone.
    for (size_t i = start == std::string::npos ? 0 : start; i + 17 <= request.size(); i++) {
        if (i > 0 && (isxdigit((unsigned char)request[i - 1]) || request[i - 1] == ':' || request[i - 1] == '-'))
            continue;
        bool ok = true;
        // The third character sets the separator, and all five separators must equal it, so
        // "aa:bb-cc:..." is not taken.
        char sep = request[i + 2];
        if (sep != ':' && sep != '-')
            continue;
        std::string mac;
        for (int k = 0; k < 6 && ok; k++) {
            int h = HexValue(request[i + 3 * k]), l = HexValue(request[i + 3 * k + 1]);
            ok = h >= 0 && l >= 0 && (k == 5 || request[i + 3 * k + 2] == sep);
            if (ok)
                mac += std::string(k ? ":" : "") + (char)tolower(request[i + 3 * k]) +
                       (char)tolower(request[i + 3 * k + 1]);
        }
        // At the end of the text, the following character counts as a space, so a MAC address that
        // ends the request still counts.
        char after = i + 17 < request.size() ? request[i + 17] : ' ';
        if (ok && !isxdigit((unsigned char)after) && after != ':' && after != '-') {
            add(mac);
            // Together with the loop's own i++, this moves past all 17 characters of the match.
            i += 16;
        }
    }
    // The watched list's operations name a switch by its address.
    for (size_t p = request.find("strIpAddress>"); p != std::string::npos; p = request.find("strIpAddress>", p + 1)) {
        size_t b = p + 13, e = b;
        while (e < request.size() && e - b < 15 && (isdigit((unsigned char)request[e]) || request[e] == '.'))
            e++;
        // The unprefixed start tag "<strIpAddress>" passes. The closing tag "</strIpAddress>" does
        // not.
        if (request[p - 1] == '<' || request[p - 2] == ':')
            add(request.substr(b, e - b));
    }
    return out;
}

void AuditServedRequest(const std::string &client, const char *user, const std::string &request, int soapError)
{
    // With history off, nothing is parsed.
    if (!HistoryOn())
        return;
    std::string op = AuditedOperation(request);
    if (op.empty())
        return;
    // The result is "ok" for soapError 0, otherwise "fault " followed by the number, for example
    // "fault 12".
    HistoryRecordAudit(client, user ? user : "", op, AuditedSwitches(request),
                       soapError == 0 ? "ok" : "fault " + std::to_string(soapError));
}
