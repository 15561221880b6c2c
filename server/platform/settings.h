// The server's own options (the engine's are in define.ecf): read once at
// start from cfg/server.conf, `key = value` lines with `#` comments, each key
// overridable by the environment variable VANTA_<KEY> (upper case). An
// unknown key or a bad value stops the start. Every key, its default and
// its range is in the rule table in settings.cpp and in the README.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct HostSettings {
    std::string listenAddress;              // listen
    std::vector<std::string> allowedHosts;  // allowed_hosts, besides loopback names
    std::string listsDir;                   // lists_dir: saved device lists
    std::string firmwareDir;                // firmware_dir: firmware images
    std::string tlsCert;                    // tls_cert: PEM certificate chain
    std::string tlsKey;                     // tls_key: PEM private key
    std::string authUser;                   // auth_user: HTTP Basic user name
    std::string authHash;                   // auth_hash: crypt(3) hash of its password
    std::string usersFile;                  // users_file: the accounts, name:role:hash a line
    bool localTrust;                        // local_trust: loopback without credentials is the local admin
    int sessionIdleSec;                     // session_idle: a page's login ends after this long unused
    int auditRefusalWindowSec;              // audit_refusal_window: refusals counted per address this long
    uint32_t maxRequestBytes;               // max_request_bytes: whole HTTP request
    uint32_t maxHeaders;                    // max_headers: header lines per request
    int requestTimeoutSec;                  // request_timeout: whole request, from the connection
    int maxConnections;                     // max_connections: connections open at once
    int maxEventStreams;                    // max_event_streams: GET /events streams open at once
    int maxClientConnections;               // max_client_connections: from one address (loopback aside)
    int headTimeoutSec;                     // head_timeout: TLS handshake and request head
    uint32_t maxListRecords;                // max_list_records: records a device list may hold
    uint32_t maxFirmwareBytes;              // max_firmware_bytes: size of a firmware image
    uint32_t firmwareQuotaMib;              // firmware_quota_mib: all images of the firmware folder
    std::string legacyCodePage;             // codepage: legacy code page of switch texts
    int ioTimeoutSec;                       // io_timeout: a connection's silence while answering
    int upgradeParallel;                    // upgrade_parallel: switches upgraded at once
    std::string stateDir;                   // state_dir: the state database's folder; empty keeps nothing
    std::string stateGroup;                 // state_group: a group that may read vanta.db (0640); empty: 0600
    bool autostart;                         // autostart: the server starts the engine by itself
    int dialogTimeoutSec;                   // dialog_timeout: SaveFileAs's dialog, then it is killed
    uint32_t tickOffset;                    // tick_offset: test only, engine clock start (ms)
    uint32_t tickSpeed;                     // tick_speed: test only, engine clock speed-up
    uint32_t historyDays;                   // history_days: days the history keeps
    uint32_t historyMaxRows;                // history_max_rows: rows per history table at most
    uint32_t historySendMib;                // history_send_rate: MiB/s of history pages sent in all; 0: no cap
    std::string logLevel;                   // log_level: error, warning, info or debug
};

// The settings in force: set by LoadHostSettings alone (at start, before
// any thread but the caller's runs), read by the host's modules.
const HostSettings &HostSettingsInForce();

// The file read when VANTA_CONFIG names none.
extern const char *const DEFAULT_SETTINGS_FILE;

// Reads the settings file (a missing file leaves the defaults) and then the
// environment, and applies the clock settings. On a bad line or variable it
// returns false and error says which ("cfg/server.conf:12: unknown key 'x'").
bool LoadHostSettings(const char *path, std::string *error);
// Parses one settings text into s, without the environment; for tests.
bool ParseHostSettings(const std::string &text, const char *name, HostSettings *s, std::string *error);
// The defaults, as a fresh record.
HostSettings DefaultHostSettings();
// True when the listener is reachable from loopback only: the address, or
// every address its name resolves to, is a loopback address.
bool ListenIsLoopback(const std::string &listenAddress);
