// GET /state, /operations and /traps: what the server holds, read without
// changing it, so that any number of clients see the same thing.
#include "host/http/state_http.h"
#include "host/autostart.h"
#include "host/events/event_stream.h"
#include "host/http/http_answer.h"
#include "host/events/push.h"
#include "devcfg/operations.h"
#include "engine/agent_table.h"
#include "engine/config.h"
#include "engine/switch_changes.h"
#include "engine/text_forms.h"
#include "monitor/monitor.h"
#include "monitor/traps.h"
#include "platform/codepage.h"
#include "platform/net_if.h"
#include "platform/settings.h"
#include "platform/tick.h"
#include "service/convert.h"
#include "service/engine_state.h"
#include "state/state_db.h"
#include "upgrade/upgrade_state.h"
#include "jobs/job_runner.h"
#include "soapH.h"
#include <nlohmann/json.hpp>
#include <cstdlib>
#include <cstring>
#include <string>

using nlohmann::json;

static const char JSON_TYPE[] = "application/json; charset=utf-8";
// Traps handed out by one GET /traps at most; the client asks again.
static const size_t TRAPS_PER_ANSWER = 1000;

static int SendJson(struct soap *soap, int status, const json &body)
{
    return SendGeneratedPage(soap, status, JSON_TYPE, body.dump(-1, ' ', false, json::error_handler_t::replace));
}

// ?after=N of the request's path; 0 when absent. false when malformed.
static bool AfterOf(const char *path, uint64_t *after)
{
    *after = 0;
    const char *q = path ? strchr(path, '?') : nullptr;
    if (!q)
        return true;
    for (const char *p = q + 1; *p;) {
        const char *end = strchr(p, '&');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len > 6 && strncmp(p, "after=", 6) == 0) {
            std::string n(p + 6, len - 6);
            if (n.size() > 19 || n.find_first_not_of("0123456789") != std::string::npos)
                return false;
            *after = strtoull(n.c_str(), nullptr, 10);
        }
        p += len + (end ? 1 : 0);
    }
    return true;
}

// A data folder as the clients name files in it (absolute names must lie
// inside it).
static std::string FullPath(const std::string &dir)
{
    char *real = realpath(dir.c_str(), nullptr);
    std::string out = real ? real : dir;
    free(real);
    return out;
}

// This PC's adapters and their networks, so that a page can group the
// switches by the LAN they are on.
static json AdaptersJson()
{
    std::vector<NetAdapter> adapters;
    json list = json::array();
    if (!NetListAdapters(&adapters))
        return list;
    for (const NetAdapter &a : adapters)
        for (const NetAdapterAddr &n : a.addrs) {
            uint8_t addr[4], mask[4];
            memcpy(addr, &n.addr, 4);
            memcpy(mask, &n.mask, 4);
            list.push_back({{"name", a.name}, {"address", IpToText(addr)}, {"netmask", IpToText(mask)}});
        }
    return list;
}

// Whether what clients change outlives a restart, and why not: the banner
// of every page and `vanta status` say it from here.
// A database that was opened but whose writes fail now (a full disk) keeps
// nothing either: said as such, so that the page's banner and `vanta status`
// show it with SQLite's cause.
static json StorageJson()
{
    StartFacts f = CurrentStartFacts();
    StateWriteHealth h = StateHealth();
    bool failing = f.stateKept && h.failing;
    return {{"kept", f.stateKept && !failing},
            {"state", failing ? "failing" : f.state},
            {"path", f.statePath},
            {"why", failing ? "writes to " + f.statePath + " fail: " + h.cause : f.stateWhy},
            {"writable", f.stateKept && !failing},
            {"failedWrites", h.failedWrites},
            {"lastError", StateLastError()}};
}

static int ServeStateNow(struct soap *soap)
{
    std::vector<MonitorFigure> watched;
    SnapshotMonitorFigures(watched, GetTick());
    size_t reachable = 0;
    for (const MonitorFigure &f : watched)
        reachable += f.alive ? 1 : 0;
    uint64_t lastOperation = 0, lastTrap = 0;
    std::vector<OperateFeedEntry> none;
    ReadOperateFeed(UINT64_MAX, none, &lastOperation);
    std::vector<TrapFeedEntry> noTraps;
    ReadTrapFeed(UINT64_MAX, 0, noTraps, &lastTrap);
    OperateCounts ops = GetOperateCounts();
    json body = {
        {"engine", json::parse(EngineStateJson())},
        {"boot", ServerBootId()},
        {"switches",
         {{"discovered", DiscoverCount()}, {"watched", watched.size()}, {"reachable", reachable}, {"seq", SwitchChangeSeq()}}},
        {"pollingInterval", GetPollingInterval()},
        {"upgrade", json::parse(UpgradeStateJson())},
        {"clients", {{"streams", json::parse(EventStreamClientsJson())}, {"pushChannel", PushClientConnected()}}},
        {"counts",
         {{"traps", GetTrapCount()},
          {"trapIntakeNs", GetTrapIntakeNs()},
          {"operationsCompleted", ops.completed},
          {"operationsFailed", ops.failed},
          {"operationsTimedOut", ops.timedOut}}},
        {"feeds", {{"lastEvent", EventStreamLastId()}, {"lastOperation", lastOperation}, {"lastTrap", lastTrap}}},
        {"adapters", AdaptersJson()},
        {"storage", StorageJson()},
        {"jobs", JobsJson(false)},
        {"folders", {{"lists", FullPath(HostSettingsInForce().listsDir)}, {"firmware", FullPath(HostSettingsInForce().firmwareDir)}}},
    };
    return SendJson(soap, 200, body);
}

// The switch as the operation left it (its answer, or what was sent when
// it timed out): the fields a front end shows; passwords never.
static json SwitchJson(const AgentRecord &rec)
{
    ns__SwitchInfo s = SwitchInfoConvertToUIStruct(rec);
    return {{"macAddr", s.macAddr},        {"agentIpAddr", s.agentIpAddr}, {"agentNetmask", s.agentNetmask},
            {"agentGateway", s.agentGateway}, {"systemName", WideToUtf8(s.systemName)},
            {"location", WideToUtf8(s.location)}, {"productName", s.productName}, {"fwVersion", s.fwVersion},
            {"dhcpMode", s.dhcpMode}};
}

static int ServeOperations(struct soap *soap)
{
    uint64_t after;
    if (!AfterOf(soap->path, &after))
        return SendJson(soap, 400, {{"error", "after must be a number"}});
    std::vector<OperateFeedEntry> feed;
    uint64_t last;
    ReadOperateFeed(after, feed, &last);
    json list = json::array();
    for (const OperateFeedEntry &e : feed)
        list.push_back({{"seq", e.seq},
                        {"sender", e.node.sender},
                        {"operate", e.node.operate},
                        {"result", e.node.result},
                        {"time", e.time},
                        {"agentInfo", SwitchJson(e.node.agent)}});
    // first: the oldest still kept; a client that asks after an older one
    // has missed some.
    uint64_t first = feed.empty() ? last + 1 : feed.front().seq;
    return SendJson(soap, 200, {{"last", last}, {"first", first}, {"operations", list}});
}

static int ServeTraps(struct soap *soap)
{
    uint64_t after;
    if (!AfterOf(soap->path, &after))
        return SendJson(soap, 400, {{"error", "after must be a number"}});
    std::vector<TrapFeedEntry> feed;
    uint64_t last;
    ReadTrapFeed(after, TRAPS_PER_ANSWER, feed, &last);
    json list = json::array();
    for (const TrapFeedEntry &e : feed)
        list.push_back(json::parse(TrapFeedJson(e)));
    uint64_t first = feed.empty() ? last + 1 : feed.front().seq;
    return SendJson(soap, 200, {{"last", last}, {"first", first}, {"traps", list}});
}

static const struct {
    const char *path;
    int (*serve)(struct soap *soap);
} s_pages[] = {
    {"/state", ServeStateNow},
    {"/operations", ServeOperations},
    {"/traps", ServeTraps},
};

int IsStatePath(const char *path)
{
    for (const auto &p : s_pages)
        if (RequestPathIs(path, p.path))
            return 1;
    return 0;
}

int ServeState(struct soap *soap)
{
    for (const auto &p : s_pages)
        if (RequestPathIs(soap->path, p.path))
            return p.serve(soap);
    return SendJson(soap, 404, {{"error", "no such page"}});
}

// The words the native front end knows; the others are the stream's alone.
static bool IsPushWord(const char *word)
{
    return !strcmp(word, "trap") || !strcmp(word, "device_set") || !strcmp(word, "app_exit");
}

int HostEventSink(const char *word, const std::string &data)
{
    EventStreamPublish(word, data);
    return IsPushWord(word) ? PushSend(word) : 0;
}
