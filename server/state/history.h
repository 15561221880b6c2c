// The history: traps, reachability changes, settings changes, upgrades and the
// audit trail, kept in the state database. Callers on the busy paths (trap
// intake, polling, SOAP handlers) only queue a row in memory; the history's
// own writer thread stores the queue in batches, one transaction each, and
// prunes old rows in the background.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct HistorySettings {
    uint32_t days;        // history_days: rows older than this are pruned
    uint32_t maxRows;     // history_max_rows: rows kept per table at most
    uint32_t queueMax;    // rows waiting in memory at most; beyond, a row is dropped and counted
};

// Starts the writer thread once the state database is open; a server without
// one keeps no history (the Record calls then do nothing). Rows of upgrades
// that were under way when the process ended are marked as cut short.
void HistoryStart(const HistorySettings &settings);
// Stores what is queued and ends the writer thread.
void HistoryStop();
bool HistoryOn();

// Six bytes as "00:11:22:33:44:55"; four as "192.168.1.2".
std::string HistoryMacText(const uint8_t mac[6]);
std::string HistoryIpText(const uint8_t ip[4]);

// A trap as received: form "short" or "extended"; location empty for a short one.
void HistoryRecordTrap(const uint8_t mac[6], const std::string &ip, bool extended,
                       const std::string &location, const std::string &text);
// A watched switch was declared unreachable (reachable false) or answered
// again. Engine ms, measured by the monitor: detectionMs from its last answer
// to the declaration; outageMs (on reachable; -1 otherwise) from its last
// answer before the outage to its first answer after it.
void HistoryRecordReachability(const uint8_t mac[6], const uint8_t ip[4], const std::string &name,
                               bool reachable, long long outageMs, long long detectionMs);
// One field of a switch's description changed (never a secret: see
// HistoryDescriptionChanges).
void HistoryRecordChange(const uint8_t mac[6], const uint8_t ip[4], const std::string &source,
                         const std::string &field, const std::string &before, const std::string &after);
// The audit trail: a changing request, or a refused credential (op "refused
// credential", result "401"). macs: the switches it names, comma-separated.
void HistoryRecordAudit(const std::string &client, const std::string &user, const std::string &op,
                        const std::string &macs, const std::string &result);

// Who started the upgrades and with which image, for the rows of the
// switches that start from now on (set by StartUpgrade): the image's name as
// given and its file, whose size and SHA-256 are taken here.
void HistoryUpgradeSession(const std::string &startedBy, const std::string &imageFile, const std::string &imageName);
// One switch's upgrade began; ended with its final state and failure code.
void HistoryUpgradeBegan(const uint8_t mac[6], uint32_t addr);
void HistoryUpgradeEnded(const uint8_t mac[6], bool succeeded, int failedCode);
// One switch's upgrade was cut before its end: cause says by whom or what
// ("ended by CLIENT (EndUpgrade)", "cut short by the server's stop").
void HistoryUpgradeEndedBy(const uint8_t mac[6], const std::string &cause);

// The query of one table for GET /history/...: newest first.
struct HistoryQuery {
    long long sinceMs = 0;        // unix time in ms, inclusive; 0: no bound
    long long untilMs = 0;        // inclusive; 0: no bound
    std::string mac;              // "00:11:22:33:44:55", or empty
    uint32_t limit = 1000;
};
// The tables by name: traps, events, changes, upgrades, audit.
bool HistoryTableKnown(const std::string &table);
// The rows as a JSON array text; false when the database is closed.
bool HistoryQueryJson(const std::string &table, const HistoryQuery &q, std::string *json);
// Parses "2026-12-13T07:00:00Z", "2026-12-13T07:00:00.5+01:00" or seconds
// since 1970 ("1765609200", "1765609200.25") into ms; false otherwise.
bool HistoryParseTime(const std::string &text, long long *ms);

// Stores everything queued now (tests and the bench).
void HistoryFlush();
// Rows dropped because the queue was full, and rows stored, since the start.
uint64_t HistoryDropped();
uint64_t HistoryStored();

struct AgentRecord;
// Compares two descriptions of one switch field by field and records each
// difference (source: "monitor" or "discovery"). Passwords, keys and secrets
// are never compared nor stored, and neither are the fields that change on
// their own (the switch's clock, its last event and error texts).
void HistoryDescriptionChanges(const AgentRecord &before, const AgentRecord &after, const char *source);
// A discovery answer's description: compared with the same switch's previous
// discovery answer (HistoryStart installs it as the engine's hook).
void HistoryDiscoveryAnswer(const AgentRecord &rec);
