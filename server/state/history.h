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
// The audit trail: a changing request. client: the name it gave itself (a
// label); user: the account the listener verified; peer: its address; op:
// the operation as dispatched; macs: the switches its decoded request
// names, comma-separated.
void HistoryRecordAudit(const std::string &client, const std::string &user, const std::string &op,
                        const std::string &macs, const std::string &result, const std::string &peer);
// The refusals of one address in one window (tMs its start): their
// statuses and names tried, comma-separated, and their count. A table of
// its own, so that no flood of refusals pushes a change's row out.
void HistoryRecordRefusals(long long tMs, const std::string &peer, const std::string &statuses, long long count,
                           const std::string &names);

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

// The query of one table for GET /history/...: newest first, or oldest
// first from a cursor given by afterId. A page holds at most limit rows and
// about HISTORY_PAGE_BYTES of JSON; the next page starts at its last row.
struct HistoryQuery {
    long long sinceMs = 0;        // unix time in ms, inclusive; 0: no bound
    long long untilMs = 0;        // inclusive; 0: no bound
    std::string mac;              // "00:11:22:33:44:55", or empty
    uint32_t limit = 1000;
    long long beforeId = 0;       // rows older than the row of this id (0: from the newest)
    bool oldestFirst = false;     // from the oldest row on, or after afterId
    long long afterId = 0;        // with oldestFirst: rows newer than the row of this id (0: all)
};
const size_t HISTORY_PAGE_BYTES = 2u << 20;
// A query that runs longer is cut: its page ends at the rows it had.
const int HISTORY_QUERY_MS = 5000;
// How long a query waits for a reader and for room in the answers' budget.
const int HISTORY_WAIT_MS = 10000;

enum HistoryPageResult {
    HISTORY_PAGE_OK,
    HISTORY_PAGE_CLOSED,    // no state database
    HISTORY_PAGE_BUSY,      // no reader nor room came free in time
    HISTORY_PAGE_TIMEOUT,   // not one row within HISTORY_QUERY_MS
    HISTORY_PAGE_FAILED,    // the database answered an error
};
struct HistoryPage {
    std::string json;       // the rows as a JSON array, each with its id
    size_t rows = 0;
    long long nextId = 0;   // the cursor of the next page (its last row); 0: no more rows
    size_t reserved = 0;    // bytes of the answers' budget held: give back with HistoryPageDone
};
// The tables by name: traps, events, changes, upgrades, audit.
bool HistoryTableKnown(const std::string &table);
// Reads one page on a reader of its own (never under the state lock).
HistoryPageResult HistoryQueryPage(const std::string &table, const HistoryQuery &q, HistoryPage *page);
// The page is sent: its bytes leave the answers' budget.
void HistoryPageDone(HistoryPage *page);
// One page's rows as a JSON array text; false when it could not be read.
bool HistoryQueryJson(const std::string &table, const HistoryQuery &q, std::string *json);
// Parses "2026-12-13T07:00:00Z", "2026-12-13T07:00:00.5+01:00" or seconds
// since 1970 ("1765609200", "1765609200.25") into ms; false otherwise.
bool HistoryParseTime(const std::string &text, long long *ms);

// Stores everything queued now (tests and the bench).
void HistoryFlush();
// Since the start: rows dropped because the queue was full, rows stored, and
// rows the database did not take (a full or failing disk).
uint64_t HistoryDropped();
uint64_t HistoryStored();
uint64_t HistoryFailed();

struct AgentRecord;
// Compares two descriptions of one switch field by field and records each
// difference (source: "monitor" or "discovery"). Passwords, keys and secrets
// are never compared nor stored, and neither are the fields that change on
// their own (the switch's clock, its last event and error texts).
void HistoryDescriptionChanges(const AgentRecord &before, const AgentRecord &after, const char *source);
// A discovery answer's description: compared with the same switch's previous
// discovery answer (HistoryStart installs it as the engine's hook).
void HistoryDiscoveryAnswer(const AgentRecord &rec);
