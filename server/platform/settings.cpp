// The server's settings file and its environment overrides.
#include "platform/settings.h"
#include "platform/log.h"
#include "platform/loopback.h"
#include "platform/tick.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

static HostSettings s_hostSettings = DefaultHostSettings();

const HostSettings &HostSettingsInForce() { return s_hostSettings; }
const char *const DEFAULT_SETTINGS_FILE = "cfg/server.conf";

HostSettings DefaultHostSettings()
{
    HostSettings s;
    s.listenAddress = "127.0.0.1";
    s.listsDir = "lists";
    s.firmwareDir = "firmware";
    // An AddUpgradeAgent naming 2,000 switches, every field filled, is 8 MiB
    // (bench/listener_bench.py measures it).
    s.maxRequestBytes = 8u << 20;
    s.maxHeaders = 64;
    s.requestTimeoutSec = 5;
    // Each open connection has a reader thread; 50 idle clients leave room.
    s.maxConnections = 64;
    s.maxEventStreams = 100;
    // One LAN host cannot take every reader; programs on this machine share
    // the loopback address and are not counted.
    s.maxClientConnections = 16;
    s.headTimeoutSec = 3;
    s.firmwareQuotaMib = 4096;
    s.maxListRecords = 10000;
    s.maxFirmwareBytes = 64u << 20;
    s.legacyCodePage = "WINDOWS-1252";
    s.ioTimeoutSec = 10;
    s.upgradeParallel = 1;
    // state_dir empty keeps nothing; with autostart off as well the server
    // behaves as one that keeps no state. The shipped cfg/server.conf turns
    // autostart on.
    s.stateDir = "state";
    s.autostart = false;
    s.dialogTimeoutSec = 120;
    s.tickOffset = 0;
    s.tickSpeed = 1;
    s.usersFile = "cfg/users";
    // Once there are accounts, a request from this machine logs in too: a
    // colleague on the machine is not the administrator (docs/security.md).
    s.localTrust = false;
    s.sessionIdleSec = 900;
    s.auditRefusalWindowSec = 60;
    s.historyDays = 90;
    s.historyMaxRows = 1000000;
    // An export of the whole history is bulk work: at this pace the
    // operations beside it keep their speed on a two-processor machine
    // (bench/history_load_bench.py); a page of up to 2 MiB still goes at once.
    s.historySendMib = 8;
    // The system's own events, not the trace of every request (log.h).
    s.logLevel = "info";
    return s;
}

// One row a key: which field of the record it sets and which values it takes.
// Exactly one of the field pointers is set.
struct SettingRule {
    const char *key;
    std::string HostSettings::*text;
    std::vector<std::string> HostSettings::*list;
    int HostSettings::*number;
    uint32_t HostSettings::*unumber;
    long long min, max;
    const char *choices = nullptr;   // a text's allowed values, space-separated
    bool HostSettings::*flag = nullptr;   // yes or no
};

static bool IsChoice(const char *choices, const std::string &v)
{
    std::istringstream in(choices);
    std::string c;
    while (in >> c)
        if (c == v)
            return true;
    return false;
}

static const SettingRule RULES[] = {
    {"listen", &HostSettings::listenAddress, nullptr, nullptr, nullptr, 0, 0},
    {"allowed_hosts", nullptr, &HostSettings::allowedHosts, nullptr, nullptr, 0, 0},
    {"lists_dir", &HostSettings::listsDir, nullptr, nullptr, nullptr, 0, 0},
    {"firmware_dir", &HostSettings::firmwareDir, nullptr, nullptr, nullptr, 0, 0},
    {"tls_cert", &HostSettings::tlsCert, nullptr, nullptr, nullptr, 0, 0},
    {"tls_key", &HostSettings::tlsKey, nullptr, nullptr, nullptr, 0, 0},
    {"auth_user", &HostSettings::authUser, nullptr, nullptr, nullptr, 0, 0},
    {"auth_hash", &HostSettings::authHash, nullptr, nullptr, nullptr, 0, 0},
    {"users_file", &HostSettings::usersFile, nullptr, nullptr, nullptr, 0, 0},
    {"local_trust", nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, &HostSettings::localTrust},
    {"session_idle", nullptr, nullptr, &HostSettings::sessionIdleSec, nullptr, 10, 86400},
    {"audit_refusal_window", nullptr, nullptr, &HostSettings::auditRefusalWindowSec, nullptr, 1, 3600},
    {"max_request_bytes", nullptr, nullptr, nullptr, &HostSettings::maxRequestBytes, 4096, 1ll << 30},
    {"max_headers", nullptr, nullptr, nullptr, &HostSettings::maxHeaders, 8, 1000},
    {"request_timeout", nullptr, nullptr, &HostSettings::requestTimeoutSec, nullptr, 1, 600},
    {"max_connections", nullptr, nullptr, &HostSettings::maxConnections, nullptr, 1, 1024},
    {"max_event_streams", nullptr, nullptr, &HostSettings::maxEventStreams, nullptr, 0, 1024},
    {"max_client_connections", nullptr, nullptr, &HostSettings::maxClientConnections, nullptr, 1, 1024},
    {"head_timeout", nullptr, nullptr, &HostSettings::headTimeoutSec, nullptr, 1, 600},
    {"max_list_records", nullptr, nullptr, nullptr, &HostSettings::maxListRecords, 1, 1000000},
    {"max_firmware_bytes", nullptr, nullptr, nullptr, &HostSettings::maxFirmwareBytes, 1024, 1ll << 30},
    {"firmware_quota_mib", nullptr, nullptr, nullptr, &HostSettings::firmwareQuotaMib, 1, 1ll << 22},
    {"codepage", &HostSettings::legacyCodePage, nullptr, nullptr, nullptr, 0, 0},
    {"io_timeout", nullptr, nullptr, &HostSettings::ioTimeoutSec, nullptr, 1, 600},
    {"upgrade_parallel", nullptr, nullptr, &HostSettings::upgradeParallel, nullptr, 1, 64},
    {"state_dir", &HostSettings::stateDir, nullptr, nullptr, nullptr, 0, 0},
    {"state_group", &HostSettings::stateGroup, nullptr, nullptr, nullptr, 0, 0},
    {"autostart", nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, &HostSettings::autostart},
    {"dialog_timeout", nullptr, nullptr, &HostSettings::dialogTimeoutSec, nullptr, 1, 3600},
    {"tick_offset", nullptr, nullptr, nullptr, &HostSettings::tickOffset, 0, 0xFFFFFFFFll},
    {"tick_speed", nullptr, nullptr, nullptr, &HostSettings::tickSpeed, 1, 1000},
    {"history_days", nullptr, nullptr, nullptr, &HostSettings::historyDays, 1, 36500},
    {"history_max_rows", nullptr, nullptr, nullptr, &HostSettings::historyMaxRows, 1000, 100000000},
    {"history_send_rate", nullptr, nullptr, nullptr, &HostSettings::historySendMib, 0, 100000},
    {"log_level", &HostSettings::logLevel, nullptr, nullptr, nullptr, 0, 0, "error warning info debug"},
};

static std::string Trim(const std::string &t)
{
    size_t b = t.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = t.find_last_not_of(" \t\r");
    return t.substr(b, e - b + 1);
}

// Stores one value by its rule; false with the reason when it is not valid.
static bool Apply(const SettingRule &r, const std::string &value, HostSettings *s, std::string *why)
{
    if (r.text) {
        if (r.choices && !IsChoice(r.choices, value)) {
            *why = "'" + value + "' is not one of: " + r.choices;
            return false;
        }
        s->*r.text = value;
        return true;
    }
    if (r.flag) {
        if (value != "yes" && value != "no") {
            *why = "'" + value + "' is neither yes nor no";
            return false;
        }
        s->*r.flag = value == "yes";
        return true;
    }
    if (r.list) {
        std::vector<std::string> &list = s->*r.list;
        list.clear();
        std::string item;
        std::istringstream in(value);
        while (std::getline(in, item, ','))
            if (!(item = Trim(item)).empty())
                list.push_back(item);
        return true;
    }
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(value.c_str(), &end, 10);
    if (value.empty() || errno || *end) {
        *why = "'" + value + "' is not a whole number";
        return false;
    }
    if (v < r.min || v > r.max) {
        *why = value + " is out of range " + std::to_string(r.min) + ".." + std::to_string(r.max);
        return false;
    }
    if (r.number)
        s->*r.number = (int)v;
    else
        s->*r.unumber = (uint32_t)v;
    return true;
}

static const SettingRule *FindRule(const std::string &key)
{
    for (const SettingRule &r : RULES)
        if (key == r.key)
            return &r;
    return nullptr;
}

bool ParseHostSettings(const std::string &text, const char *name, HostSettings *s, std::string *error)
{
    std::istringstream in(text);
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
        std::string where = std::string(name) + ":" + std::to_string(n) + ": ";
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        line = Trim(line);
        if (line.empty())
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            *error = where + "expected key = value";
            return false;
        }
        std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        const SettingRule *r = FindRule(key);
        if (!r) {
            *error = where + "unknown key '" + key + "'";
            return false;
        }
        std::string why;
        if (!Apply(*r, value, s, &why)) {
            *error = where + key + ": " + why;
            return false;
        }
    }
    return true;
}

static bool ApplyEnvironment(HostSettings *s, std::string *error)
{
    for (const SettingRule &r : RULES) {
        std::string var = "VANTA_";
        for (const char *c = r.key; *c; c++)
            var += (char)toupper((unsigned char)*c);
        const char *v = getenv(var.c_str());
        if (!v || !*v)
            continue;
        std::string why;
        if (!Apply(r, Trim(v), s, &why)) {
            *error = var + ": " + why;
            return false;
        }
    }
    return true;
}

bool LoadHostSettings(const char *path, std::string *error)
{
    HostSettings s = DefaultHostSettings();
    std::ifstream f(path, std::ios::binary);
    if (f) {
        std::ostringstream text;
        text << f.rdbuf();
        if (!ParseHostSettings(text.str(), path, &s, error))
            return false;
    } else if (errno != ENOENT) {
        *error = std::string(path) + ": " + strerror(errno);
        return false;
    }
    if (!ApplyEnvironment(&s, error))
        return false;
    s_hostSettings = s;
    SetTickOffset(s.tickOffset);
    SetTickSpeed(s.tickSpeed);
    LogLevel level;
    if (ParseLogLevel(s.logLevel, &level))
        SetLogLevel(level);
    return true;
}

bool ListenIsLoopback(const std::string &a)
{
    return ResolvesToLoopback(a);
}
