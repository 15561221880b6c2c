// The history's queue and writer thread: rows wait in memory (bounded) and
// are stored in batches, one transaction per batch, so that a trap or a poll
// never waits for the disk; old rows are pruned by the same thread.
#include "state/history.h"
#include "platform/sync.h"
#include "state/state_db.h"
#include "engine/agent_table.h"
#include <sqlite3.h>
#include <openssl/evp.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>

enum RowKind { ROW_TRAP, ROW_EVENT, ROW_CHANGE, ROW_AUDIT, ROW_UPGRADE_BEGAN, ROW_UPGRADE_ENDED, ROW_REFUSALS };

// One queued row; which texts and numbers it uses depends on its kind.
struct HistoryRow {
    RowKind kind;
    long long t;
    std::string s[7];
    long long n[2];
};

static SyncMutex s_lock(RANK_HISTORY, "history s_lock");                // guards everything below
static std::condition_variable_any s_wake;    // the writer: rows waiting, or stop
static std::condition_variable_any s_written; // HistoryFlush: a batch is stored
static std::deque<HistoryRow> s_queue;
static HistorySettings s_settings;
static bool s_on = false, s_stop = false, s_flushWanted = false;
static uint64_t s_taken = 0, s_done = 0;  // batches taken by the writer and stored
static std::thread s_writer;
static std::string s_upgradeBy, s_upgradeImage, s_upgradeSha;
static long long s_upgradeSize = -1;
static std::atomic<uint64_t> s_dropped{0}, s_stored{0}, s_failed{0};
// s_on as the busy paths read it without the lock (every trap asks).
static std::atomic<bool> s_onSeen{false};

// A batch is stored once this many rows wait, or after this long.
static const size_t BATCH_ROWS = 2000;
static const auto BATCH_WAIT = std::chrono::milliseconds(200);
static const long long PRUNE_EVERY_MS = 60000;
static const int PRUNE_CHUNK = 20000;

static long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
}

// Called for every trap on the intake's path: no formatted printing.
std::string HistoryMacText(const uint8_t mac[6])
{
    static const char HEX[] = "0123456789abcdef";
    std::string t(17, ':');
    for (int i = 0; i < 6; i++) {
        t[i * 3] = HEX[mac[i] >> 4];
        t[i * 3 + 1] = HEX[mac[i] & 15];
    }
    return t;
}

std::string HistoryIpText(const uint8_t ip[4])
{
    char t[16];
    snprintf(t, sizeof t, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return t;
}

static void Queue(HistoryRow &&row)
{
    std::lock_guard<SyncMutex> g(s_lock);
    if (!s_on)
        return;
    if (s_queue.size() >= s_settings.queueMax) {
        s_dropped++;
        return;
    }
    s_queue.push_back(std::move(row));
    if (s_queue.size() == BATCH_ROWS)
        s_wake.notify_one();
}

bool HistoryOn() { return s_onSeen.load(std::memory_order_relaxed); }

void HistoryRecordTrap(const uint8_t mac[6], const std::string &ip, bool extended,
                       const std::string &location, const std::string &text)
{
    HistoryRow r{ROW_TRAP, NowMs(), {HistoryMacText(mac), ip, extended ? "extended" : "short", location, text},
                 {0, 0}};
    Queue(std::move(r));
}

void HistoryRecordReachability(const uint8_t mac[6], const uint8_t ip[4], const std::string &name, bool reachable,
                               long long outageMs, long long detectionMs)
{
    HistoryRow r{ROW_EVENT, NowMs(), {HistoryMacText(mac), HistoryIpText(ip), reachable ? "reachable" : "unreachable",
                                      name},
                 {reachable ? outageMs : -1, detectionMs}};
    Queue(std::move(r));
}

void HistoryRecordChange(const uint8_t mac[6], const uint8_t ip[4], const std::string &source,
                         const std::string &field, const std::string &before, const std::string &after)
{
    HistoryRow r{ROW_CHANGE, NowMs(), {HistoryMacText(mac), HistoryIpText(ip), source, field, before, after}, {0, 0}};
    Queue(std::move(r));
}

void HistoryRecordAudit(const std::string &client, const std::string &user, const std::string &op,
                        const std::string &macs, const std::string &result, const std::string &peer)
{
    HistoryRow r{ROW_AUDIT, NowMs(), {client, user, op, macs, result, peer}, {0, 0}};
    Queue(std::move(r));
}

void HistoryRecordRefusals(long long tMs, const std::string &peer, const std::string &statuses, long long count,
                           const std::string &names)
{
    HistoryRow r{ROW_REFUSALS, tMs, {peer, statuses, names}, {count, 0}};
    Queue(std::move(r));
}

// SHA-256 of a file as hex, empty when it cannot be read.
static std::string FileSha256(const std::string &path, long long *size)
{
    FILE *f = fopen(path.c_str(), "rb");
    *size = -1;
    if (!f)
        return "";
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    char buf[65536];
    size_t n;
    long long total = 0;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        EVP_DigestUpdate(ctx, buf, n);
        total += (long long)n;
    }
    bool ok = !ferror(f);
    fclose(f);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return "";
    *size = total;
    std::string hex;
    char h[3];
    for (unsigned int i = 0; i < len; i++) {
        snprintf(h, sizeof h, "%02x", md[i]);
        hex += h;
    }
    return hex;
}

void HistoryUpgradeSession(const std::string &startedBy, const std::string &imageFile, const std::string &imageName)
{
    if (!HistoryOn())
        return;
    long long size;
    std::string sha = FileSha256(imageFile, &size);
    std::lock_guard<SyncMutex> g(s_lock);
    s_upgradeBy = startedBy;
    s_upgradeImage = imageName;
    s_upgradeSha = sha;
    s_upgradeSize = size;
}

void HistoryUpgradeBegan(const uint8_t mac[6], uint32_t addr)
{
    uint8_t ip[4];
    memcpy(ip, &addr, 4);
    HistoryRow r{ROW_UPGRADE_BEGAN, NowMs(), {HistoryMacText(mac), HistoryIpText(ip)}, {0, 0}};
    {
        std::lock_guard<SyncMutex> g(s_lock);
        r.s[2] = s_upgradeImage;
        r.s[3] = s_upgradeSha;
        r.s[4] = s_upgradeBy;
        r.n[0] = s_upgradeSize;
    }
    Queue(std::move(r));
}

void HistoryUpgradeEnded(const uint8_t mac[6], bool succeeded, int failedCode)
{
    HistoryRow r{ROW_UPGRADE_ENDED, NowMs(), {HistoryMacText(mac), succeeded ? "succeeded" : "failed"},
                 {succeeded ? 0 : failedCode, 0}};
    Queue(std::move(r));
}

void HistoryUpgradeEndedBy(const uint8_t mac[6], const std::string &cause)
{
    HistoryRow r{ROW_UPGRADE_ENDED, NowMs(), {HistoryMacText(mac), cause}, {0, 0}};
    Queue(std::move(r));
}

// One prepared statement per kind, made for each batch (a batch is large
// enough that preparing costs nothing next to it).
static const char *const INSERT_SQL[] = {
    "INSERT INTO history_traps (t, mac, ip, form, location, text) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
    "INSERT INTO history_events (t, mac, ip, kind, name, outage_ms, detection_ms) "
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
    "INSERT INTO history_changes (t, mac, ip, source, field, old, new) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
    "INSERT INTO history_audit (t, client, user, op, macs, result, peer) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
    "INSERT INTO history_upgrades (t, mac, ip, image, sha256, started_by, size) "
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
    "UPDATE history_upgrades SET end_t = ?1, result = ?3, code = ?7 WHERE id = "
    " (SELECT max(id) FROM history_upgrades WHERE mac = ?2 AND end_t IS NULL)",
    "INSERT INTO history_refusals (t, peer, status, names, count) VALUES (?1, ?2, ?3, ?4, ?5)",
};
static const int TEXTS_USED[] = {5, 4, 6, 6, 5, 2, 3};
static const int KINDS = sizeof TEXTS_USED / sizeof TEXTS_USED[0];

static bool StoreBatch(sqlite3 *db, const std::deque<HistoryRow> &rows)
{
    sqlite3_stmt *st[KINDS] = {};
    bool ok = true;
    for (int k = 0; k < KINDS && ok; k++)
        ok = sqlite3_prepare_v2(db, INSERT_SQL[k], -1, &st[k], nullptr) == SQLITE_OK;
    for (const HistoryRow &r : rows) {
        if (!ok)
            break;
        sqlite3_stmt *s = st[r.kind];
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, r.t);
        for (int i = 0; i < TEXTS_USED[r.kind]; i++)
            sqlite3_bind_text(s, i + 2, r.s[i].data(), (int)r.s[i].size(), SQLITE_STATIC);
        // Numbers: the upgrades' size or code at ?7; an event's outage and
        // detection delay at ?6 and ?7. Negative: none.
        auto number = [s](int at, long long v) {
            if (v < 0)
                sqlite3_bind_null(s, at);
            else
                sqlite3_bind_int64(s, at, v);
        };
        if (r.kind == ROW_UPGRADE_BEGAN || r.kind == ROW_UPGRADE_ENDED)
            number(7, r.n[0]);
        if (r.kind == ROW_REFUSALS)
            number(5, r.n[0]);
        if (r.kind == ROW_EVENT) {
            number(6, r.n[0]);
            number(7, r.n[1]);
        }
        ok = sqlite3_step(s) == SQLITE_DONE;
    }
    for (sqlite3_stmt *s : st)
        sqlite3_finalize(s);
    return ok;
}

static const char *const TABLES[] = {"history_traps", "history_events", "history_changes", "history_audit",
                                     "history_upgrades", "history_refusals"};

// Rows older than history_days, then the oldest beyond history_max_rows; in
// chunks, each its own transaction, so that no other writer waits long. Two
// statements, each on an index (time, row id): one with an OR would read the
// whole table every minute.
static void PruneBy(const std::string &sql, long long bound)
{
    for (int round = 0; round < 1000; round++) {
        int changed = 0;
        bool ok = StateWrite([&](sqlite3 *db) {
            sqlite3_stmt *st = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
                return false;
            sqlite3_bind_int64(st, 1, bound);
            bool done = sqlite3_step(st) == SQLITE_DONE;
            sqlite3_finalize(st);
            changed = sqlite3_changes(db);
            return done;
        });
        if (!ok || changed < PRUNE_CHUNK)
            return;
    }
}

static void Prune()
{
    long long cutoff = NowMs() - (long long)s_settings.days * 86400000LL;
    std::string chunk = std::to_string(PRUNE_CHUNK);
    for (const char *table : TABLES) {
        std::string t = table;
        PruneBy("DELETE FROM " + t + " WHERE id IN (SELECT id FROM " + t + " WHERE t < ?1 ORDER BY t LIMIT " +
                    chunk + ")",
                cutoff);
        PruneBy("DELETE FROM " + t + " WHERE id IN (SELECT id FROM " + t + " WHERE id <= (SELECT max(id) FROM " + t +
                    ") - ?1 ORDER BY id LIMIT " + chunk + ")",
                s_settings.maxRows);
    }
}

static void WriterThread()
{
    // Named, so that its time can be told apart from the engine's.
    pthread_setname_np(pthread_self(), "vanta-history");
    long long lastPrune = 0;
    std::unique_lock<SyncMutex> g(s_lock);
    for (;;) {
        s_wake.wait_for(g, BATCH_WAIT, [] { return s_stop || s_queue.size() >= BATCH_ROWS || s_flushWanted; });
        s_flushWanted = false;
        std::deque<HistoryRow> batch;
        batch.swap(s_queue);
        uint64_t taken = ++s_taken;
        bool stopping = s_stop;
        g.unlock();
        if (!batch.empty()) {
            // A failed batch is counted, its cause logged once by StateWrite:
            // a full disk fails every batch.
            if (StateWrite([&](sqlite3 *db) { return StoreBatch(db, batch); }))
                s_stored += batch.size();
            else
                s_failed += batch.size();
        }
        // The log's copy into the file, off the answers' path (state_db.cpp).
        StateCheckpoint();
        long long now = NowMs();
        if (now - lastPrune >= PRUNE_EVERY_MS && !stopping) {
            lastPrune = now;
            Prune();
        }
        g.lock();
        s_done = taken;
        s_written.notify_all();
        if (stopping && s_queue.empty())
            return;
    }
}

void HistoryStart(const HistorySettings &settings)
{
    if (!StateIsOpen())
        return;
    // An upgrade row without an end was under way when the process ended
    // without stopping (a stop ends its rows itself): its end is not known,
    // and it is found now.
    StateWrite([](sqlite3 *db) {
        std::string sql = "UPDATE history_upgrades SET result = 'cut short: the server ended without stopping it', "
                          "end_t = " + std::to_string(NowMs()) + " WHERE end_t IS NULL";
        return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    });
    std::lock_guard<SyncMutex> g(s_lock);
    if (s_on)
        return;
    s_settings = settings;
    s_on = true;
    s_onSeen = true;
    s_stop = false;
    s_writer = std::thread(WriterThread);
    SetDiscoveryAnswerHook(HistoryDiscoveryAnswer);
}

void HistoryStop()
{
    {
        std::lock_guard<SyncMutex> g(s_lock);
        if (!s_on)
            return;
        s_stop = true;
        s_on = false;
        s_onSeen = false;
    }
    SetDiscoveryAnswerHook(nullptr);
    s_wake.notify_one();
    s_writer.join();
}

void HistoryFlush()
{
    std::unique_lock<SyncMutex> g(s_lock);
    if (!s_on)
        return;
    // A batch taken after this call began holds every row queued before it.
    uint64_t want = s_taken + 1;
    s_flushWanted = true;
    s_wake.notify_one();
    s_written.wait(g, [&] { return s_done >= want || !s_on; });
}

uint64_t HistoryDropped() { return s_dropped.load(); }
uint64_t HistoryStored() { return s_stored.load(); }
uint64_t HistoryFailed() { return s_failed.load(); }
