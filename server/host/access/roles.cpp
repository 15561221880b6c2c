// The role table. Reading needs a viewer, acting on switches (discovery,
// the watched list, configuration, upgrades, device lists, taking traps) an
// operator, changing the server itself (intervals, the engine's stop and
// shut-down, the audit trail) an administrator.
#include "host/access/roles.h"
#include <cstring>
#include <strings.h>

static const char *const ROLE_NAMES[] = {"none", "viewer", "operator", "admin"};

const char *RoleName(Role role) { return ROLE_NAMES[role]; }

bool RoleFromName(const std::string &name, Role *role)
{
    for (int r = ROLE_VIEWER; r <= ROLE_ADMIN; r++)
        if (name == ROLE_NAMES[r]) {
            *role = (Role)r;
            return true;
        }
    return false;
}

const OperationRule OPERATION_RULES[] = {
    {"GetSwitchInfoList", ROLE_VIEWER, false},
    {"GetReqXmlList", ROLE_VIEWER, false},
    {"GetReqXmlFile", ROLE_VIEWER, false},
    {"GetUtilityGroupInterval", ROLE_VIEWER, false},
    {"GetRefreshTime", ROLE_VIEWER, false},
    {"GetRefreshTimeEx", ROLE_VIEWER, false},
    {"GetMonitorStatus", ROLE_VIEWER, false},
    {"GetUpgradeStatus", ROLE_VIEWER, false},
    {"GetUpgradingAgent", ROLE_VIEWER, false},
    {"GetOperateResult", ROLE_VIEWER, false},
    {"SetDiscoverToAgents", ROLE_OPERATOR, false},
    // Takes the traps from the list: the next caller no longer sees them.
    {"GetTrapList", ROLE_OPERATOR, false},
    {"SetTrapHwnd", ROLE_OPERATOR, false},
    {"AddMonitorAgent", ROLE_OPERATOR, true},
    {"DelMonitorAgent", ROLE_OPERATOR, true},
    {"SetDeviceCfg", ROLE_OPERATOR, true},
    {"SetDeviceCfgEx", ROLE_OPERATOR, true},
    {"SetFwFilePath", ROLE_OPERATOR, true},
    {"AddUpgradeAgent", ROLE_OPERATOR, true},
    {"AddUpgradeAgentEx", ROLE_OPERATOR, true},
    {"StartUpgrade", ROLE_OPERATOR, true},
    {"EndUpgrade", ROLE_OPERATOR, true},
    {"SaveFile", ROLE_OPERATOR, true},
    {"SaveFileAs", ROLE_OPERATOR, true},
    {"LoadFile", ROLE_OPERATOR, true},
    // Starting the engine is what acting on switches needs; stopping it is
    // the administrator's.
    {"EngineLayerStartup", ROLE_OPERATOR, true},
    {"SetUtilityGroupInterval", ROLE_ADMIN, true},
    {"SetRefreshTime", ROLE_ADMIN, true},
    {"GSoapClose", ROLE_ADMIN, true},
};
const size_t OPERATION_RULE_COUNT = sizeof OPERATION_RULES / sizeof OPERATION_RULES[0];

const OperationRule *FindOperationRule(const std::string &name)
{
    for (const OperationRule &r : OPERATION_RULES)
        if (name == r.name)
            return &r;
    return nullptr;
}

// One HTTP request kind: a method ("*" any), a path exactly or, ending in
// '/', every path below it; the first row that matches decides.
struct PathRule {
    const char *method;
    const char *path;
    Role least;
    bool soap;
};

static const PathRule PATH_RULES[] = {
    // The page and what it needs before anyone has logged in.
    {"GET", "/", ROLE_NONE, false},
    {"GET", "/tools/js_client/", ROLE_NONE, false},
    {"POST", "/login", ROLE_NONE, false},
    {"POST", "/logout", ROLE_NONE, false},
    {"GET", "/session", ROLE_NONE, false},
    // The service: the operation decides (see OPERATION_RULES).
    {"POST", "/", ROLE_VIEWER, true},
    {"POST", "/Device.cgi", ROLE_VIEWER, true},
    // The audit trail and its refusals are the administrator's.
    {"GET", "/history/audit", ROLE_ADMIN, false},
    {"GET", "/history/refusals", ROLE_ADMIN, false},
    {"GET", "/history/", ROLE_VIEWER, false},
    {"GET", "/state", ROLE_VIEWER, false},
    {"GET", "/events", ROLE_VIEWER, false},
    {"GET", "/metrics", ROLE_VIEWER, false},
    {"GET", "/files/", ROLE_VIEWER, false},
    {"GET", "/upgrade/settings", ROLE_VIEWER, false},
    {"PUT", "/files/firmware/", ROLE_OPERATOR, false},
    {"GET", "/switches", ROLE_VIEWER, false},
    {"GET", "/watched", ROLE_VIEWER, false},
    {"POST", "/watched", ROLE_OPERATOR, false},
    // A plan changes nothing; a job acts on switches.
    {"POST", "/plans", ROLE_VIEWER, false},
    {"GET", "/jobs", ROLE_VIEWER, false},
    {"GET", "/jobs/", ROLE_VIEWER, false},
    {"POST", "/jobs", ROLE_OPERATOR, false},
    {"POST", "/jobs/", ROLE_OPERATOR, false},
};

static bool PathMatches(const char *rule, const std::string &path)
{
    size_t n = strlen(rule);
    if (n > 1 && rule[n - 1] == '/')
        return path.compare(0, n, rule) == 0;
    return path == rule;
}

Role PathLeastRole(const std::string &method, const std::string &target, bool *soap, bool *changes)
{
    std::string path = target.substr(0, target.find('?'));
    bool reads = method == "GET" || method == "HEAD";
    *soap = false;
    *changes = !reads;
    for (const PathRule &r : PATH_RULES)
        if (!strcasecmp(r.method, reads ? "GET" : method.c_str()) && PathMatches(r.path, path)) {
            *soap = r.soap;
            return r.least;
        }
    return reads ? ROLE_VIEWER : ROLE_ADMIN;
}
