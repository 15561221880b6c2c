// GET /switches and POST /watched (see switches_http.h).
#include "host/http/switches_http.h"
#include "host/http/http_answer.h"
#include "host/listener.h"
#include "engine/agent_table.h"
#include "engine/events.h"
#include "engine/switch_changes.h"
#include "engine/text_forms.h"
#include "monitor/monitor.h"
#include "platform/codepage.h"
#include "platform/settings.h"
#include "platform/wallclock.h"
#include "service/convert.h"
#include "service/monitor_ops.h"
#include "service/requester.h"
#include "service/switch_members.h"
#include "state/history.h"
#include "soapH.h"
#include <nlohmann/json.hpp>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using nlohmann::json;

static const char JSON_TYPE[] = "application/json; charset=utf-8";

static int SendJson(struct soap *soap, int status, const json &body)
{
    // Serialises compactly; with the replace error handler, text that is not valid UTF-8 is
    // written with replacement characters instead of making dump throw.
    return SendGeneratedPage(soap, status, JSON_TYPE, body.dump(-1, ' ', false, json::error_handler_t::replace));
}

int IsSwitchesPath(const char *path)
{
    return RequestPathIs(path, "/switches");
}

int IsWatchedPath(const char *path)
{
    return RequestPathIs(path, "/watched");
}

// One row: the SwitchInfo members by their contract names, and "watched".
static json RowJson(const AgentRecord &rec, bool watched)
{
    // The member table decides the keys and their order, so a member added to the table shows up
    // here with no change to this function.
    ns__SwitchInfo info = SwitchInfoConvertToUIStruct(rec);
    size_t n;
    const SwitchMember *members = SwitchMemberTable(&n);
    json row = json::object();
    // Each member is read through its pointer-to-member by kind: narrow text as is, wide text
    // converted to UTF-8, 32-bit integers directly, and any other kind through MemberNumber.
    for (size_t i = 0; i < n; i++) {
        const SwitchMember &m = members[i];
        if (m.kind == MEMBER_TEXT)
            row[m.name] = info.*m.text;
        else if (m.kind == MEMBER_WIDE)
            row[m.name] = WideToUtf8(info.*m.wide);
        else if (m.kind == MEMBER_I32)
            row[m.name] = info.*m.i32;
        else
            row[m.name] = MemberNumber(info, m);
    }
    row["watched"] = watched;
    return row;
}

// ?since=N; false when absent or malformed.
static bool SinceOf(const char *path, uint64_t *since)
{
    // Only the first "since=" counts, and it must start a parameter: "?asince=3&since=4" finds the
    // match after 'a' and is refused as a whole.
    const char *q = path ? strstr(path, "since=") : nullptr;
    if (!q || (q[-1] != '?' && q[-1] != '&'))
        return false;
    std::string n(q + 6, strcspn(q + 6, "&"));
    // At most 19 digits keeps strtoull inside the uint64_t range; "?since=12" gives 12, while
    // "?since=" or "?since=1x" give false.
    if (n.empty() || n.size() > 19 || n.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *since = strtoull(n.c_str(), nullptr, 10);
    return true;
}

int ServeSwitches(struct soap *soap)
{
    uint64_t since = 0, seq = 0;
    std::unordered_map<uint64_t, uint64_t> changed;
    // An incremental answer needs both a readable since and a change log that still reaches back
    // to it; otherwise the whole list is sent with the current change number.
    bool partial = SinceOf(soap->path, &since) && SwitchChangesSince(since, &changed, &seq);
    if (!partial)
        seq = SwitchChangeSeq();
    // Watched first, as GetSwitchInfoList lists them; a MAC once.
    std::unordered_set<uint64_t> listed;
    json rows = json::array();
    // A MAC both watched and discovered is listed once, as watched, because the watched entries
    // are added first.
    auto add = [&](const AgentRecord &rec, bool watched) {
        uint64_t key = SwitchMacKey(rec.macAddr);
        if (!listed.insert(key).second)
            return;
        // Unchanged rows are skipped in a partial answer but still enter listed, so they are not
        // reported as removed below.
        if (!partial || changed.count(key))
            rows.push_back(RowJson(rec, watched));
    };
    MonitorSnapshot snap;
    for (int i = 0; ReadMonitorEntry(i, &snap); i++)
        add(snap.agent, true);
    std::vector<AgentRecord> discovered;
    DiscoverSnapshot(discovered);
    for (const AgentRecord &rec : discovered)
        add(rec, false);
    json body = {{"seq", seq}, {"switches", std::move(rows)}};
    if (partial) {
        json removed = json::array();
        // Changed keys that match no current switch are the ones gone; each key is unpacked as six
        // big-endian bytes, so 0x001122334455 gives the bytes 00 11 22 33 44 55.
        for (const auto &c : changed)
            if (!listed.count(c.first)) {
                uint8_t mac[6];
                for (int i = 0; i < 6; i++)
                    mac[i] = (uint8_t)(c.first >> (8 * (5 - i)));
                removed.push_back(MacToText(mac));
            }
        body["removed"] = std::move(removed);
    } else {
        // Marks a full list, so the client replaces what it holds rather than merging.
        body["whole"] = true;
    }
    return SendJson(soap, 200, body);
}

int ServeWatched(struct soap *soap)
{
    char now[20];
    // One timestamp, read before the loop, is shared by every row of this answer.
    FormatNow(now, sizeof now);
    json rows = json::array();
    MonitorSnapshot snap;
    for (int i = 0; ReadMonitorEntry(i, &snap); i++) {
        json row = RowJson(snap.agent, true);
        row["isAlive"] = snap.alive;
        row["recvFlag"] = snap.answered;
        row["time"] = now;
        rows.push_back(std::move(row));
    }
    size_t count = rows.size();
    return SendJson(soap, 200, {{"count", count}, {"watched", std::move(rows)}});
}

bool PublishSwitchesChanged()
{
    // It starts at zero, so a change number of 0 is never published.
    static uint64_t s_published;   // the dispatcher's thread alone
    std::string why;
    uint64_t seq = SwitchChangeSeq(&why);
    if (seq == s_published)
        return false;
    s_published = seq;
    // Counted by MAC alone: the records themselves are not copied.
    std::vector<uint64_t> keys;
    DiscoverMacKeys(keys);
    std::unordered_set<uint64_t> macs(keys.begin(), keys.end());
    MonitorSnapshot snap;
    for (int i = 0; ReadMonitorEntry(i, &snap); i++)
        macs.insert(SwitchMacKey(snap.agent.macAddr));
    PostEvent("switches", json{{"seq", seq}, {"count", macs.size()}, {"why", why}}.dump());
    return true;
}

// A member's text; "" when the item is no object or the member no text
// (the item is then refused as any other bad address).
static std::string TextMember(const json &item, const char *name)
{
    return item.is_object() && item.contains(name) && item[name].is_string() ? item[name].get<std::string>() : "";
}

// POST /watched {"add":[{"macAddr","ipAddr"},...]} or {"remove":[ip,...]}.
static int ServeWatchedPost(struct soap *soap)
{
    size_t len = 0;
    const char *text = soap_http_get_body(soap, &len);
    // Parsing without exceptions turns malformed JSON into a discarded value, and a missing body
    // into null; both fail the object test and get 400.
    json req = text ? json::parse(text, text + len, nullptr, false) : json();
    if (!req.is_object() || (req.contains("add") && !req["add"].is_array()) ||
        (req.contains("remove") && !req["remove"].is_array()))
        return SendJson(soap, 400, {{"error", "a JSON object with an \"add\" or \"remove\" array"}});
    json add = req.value("add", json::array()), remove = req.value("remove", json::array());
    // The limit covers both arrays together: with max_list_records at 100, 60 adds and 50 removes
    // get 413 before anything changes.
    if (add.size() + remove.size() > HostSettingsInForce().maxListRecords)
        return SendJson(soap, 413, {{"error", "more switches than max_list_records"}});
    json added = json::array(), removed = json::array(), refused = json::array();
    std::vector<std::string> macs;
    for (const json &item : add) {
        std::string ip = TextMember(item, "ipAddr"), mac = TextMember(item, "macAddr");
        unsigned int errorcode = 0;
        std::string took, why;
        // added lists the MACs the monitor took, while removed lists the IP addresses as sent.
        if (WatchSwitch(soap, ip, mac, &errorcode, &took, &why)) {
            added.push_back(took);
            macs.push_back(took);
        } else {
            refused.push_back({{"macAddr", mac}, {"ipAddr", ip}, {"why", why}});
        }
    }
    for (const json &item : remove) {
        std::string ip = item.is_string() ? item.get<std::string>() : "";
        unsigned int errorcode = 0;
        std::string gone;
        // A negative result means the text is no IPv4 address, zero means nothing was removed (a
        // non-zero errorcode then blames the database), and a positive result gives the removed
        // MAC in gone.
        int taken = UnwatchSwitch(soap, ip, &errorcode, &gone);
        if (taken > 0) {
            removed.push_back(ip);
            macs.push_back(gone);
        } else {
            refused.push_back({{"ipAddr", ip},
                               {"why", taken < 0 ? "not an IPv4 address"
                                       : errorcode ? "the state database did not take it" : "not watched"}});
        }
    }
    // One event covers the whole request: "added" when only additions succeeded, "removed" when
    // only removals did, "changed" when both did.
    if (!macs.empty())
        PostWatchedChanged(added.empty() ? "removed" : removed.empty() ? "added" : "changed", macs);
    std::string all;
    for (const std::string &m : macs)
        all += (all.empty() ? "" : ",") + m;
    // With no requester attached, the audit row gets empty client, user and peer fields.
    const Requester *r = RequesterOf(soap);
    HistoryRecordAudit(r ? r->client : "", r ? r->user : "", "Watched", all,
                       refused.empty() ? "ok" : std::to_string(refused.size()) + " refused", r ? r->peer : "");
    return SendJson(soap, 200, {{"added", added}, {"removed", removed}, {"refused", refused}, {"count", MonitorCount()}});
}

// The runtime's own header parser, which every header still goes through.
static int (*s_parseHeader)(struct soap *, const char *, const char *);

static int ParseHeader(struct soap *soap, const char *key, const char *val)
{
    // The runtime has read the request line (msgbuf) but sets the method
    // and path only after the headers: a POST to /watched is a form.
    static const char LINE[] = "POST /watched";
    size_t n = sizeof LINE - 1;
    // The character after the path must be a space or '?', so "POST /watchedx" is not taken; this
    // runs for every header, and setting the same handler again does no harm.
    if (!strncmp(soap->msgbuf, LINE, n) && (soap->msgbuf[n] == ' ' || soap->msgbuf[n] == '?'))
        soap->fform = ServeWatchedPost;
    return s_parseHeader(soap, key, val);
}

void InstallWatchedPost(struct soap *soap)
{
    // The check stops a second install from saving ParseHeader as the runtime parser, which would
    // make it call itself without end.
    if (soap->fparsehdr != ParseHeader) {
        s_parseHeader = soap->fparsehdr;
        soap->fparsehdr = ParseHeader;
    }
}
