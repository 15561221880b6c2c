// Reading the history: one table's rows, filtered and newest first, a page
// at a time, as JSON, on a reader connection of its own.
#include "state/history.h"
#include "state/state_db.h"
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

// One table as the page and the CLI see it: its name in the path, its SQL
// table, the columns handed out (the first is always t), and how a MAC filter
// applies (the audit trail names switches in a list).
struct HistoryTable {
    const char *name;
    const char *sqlTable;
    const char *columns;
    const char *macFilter;
};

static const HistoryTable TABLES[] = {
    {"traps", "history_traps", "t, mac, ip, form, location, text", "mac = ?3"},
    {"events", "history_events", "t, mac, ip, kind, name, outage_ms, detection_ms", "mac = ?3"},
    {"changes", "history_changes", "t, mac, ip, source, field, old, new", "mac = ?3"},
    {"upgrades", "history_upgrades", "t, end_t, mac, ip, image, size, sha256, started_by, result, code", "mac = ?3"},
    {"audit", "history_audit", "t, user, client, peer, op, macs, result", "instr(macs, ?3) > 0"},
    {"refusals", "history_refusals", "t, peer, status, count, names", "0"},
};

static const HistoryTable *FindTable(const std::string &name)
{
    for (const HistoryTable &t : TABLES)
        if (name == t.name)
            return &t;
    return nullptr;
}

bool HistoryTableKnown(const std::string &table) { return FindTable(table) != nullptr; }

// "2026-12-13T07:00:00.123Z", UTC.
static std::string IsoTime(long long ms)
{
    time_t s = (time_t)(ms / 1000);
    struct tm tmv;
    gmtime_r(&s, &tmv);
    char t[64];
    snprintf(t, sizeof t, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
             tmv.tm_hour, tmv.tm_min, tmv.tm_sec, (int)(ms % 1000));
    return t;
}

bool HistoryParseTime(const std::string &text, long long *ms)
{
    if (text.empty())
        return false;
    const char *p = text.c_str();
    char *end = nullptr;
    if (text.find('-') == std::string::npos) {
        errno = 0;
        double v = strtod(p, &end);
        if (errno || *end || !std::isfinite(v) || v < 0 || v > 1e13)
            return false;
        *ms = (long long)llround(v * 1000);
        return true;
    }
    // YYYY-MM-DD[Thh:mm[:ss[.fff]]][Z|+hh:mm|-hh:mm]; without a zone: UTC.
    struct tm tmv;
    memset(&tmv, 0, sizeof tmv);
    int n = 0;
    if (sscanf(p, "%4d-%2d-%2d%n", &tmv.tm_year, &tmv.tm_mon, &tmv.tm_mday, &n) != 3 || n != 10)
        return false;
    p += n;
    double frac = 0;
    if (*p == 'T' || *p == ' ') {
        int m = 0;
        if (sscanf(p + 1, "%2d:%2d%n", &tmv.tm_hour, &tmv.tm_min, &m) != 2 || m != 5)
            return false;
        p += 1 + m;
        if (*p == ':') {
            if (sscanf(p + 1, "%2d%n", &tmv.tm_sec, &m) != 1 || m != 2)
                return false;
            p += 3;
            if (*p == '.') {
                frac = strtod(p, &end);
                p = end;
            }
        }
    }
    long long offsetMin = 0;
    if (*p == 'Z') {
        p++;
    } else if (*p == '+' || *p == '-') {
        int hh = 0, mm = 0, m = 0;
        if (sscanf(p + 1, "%2d:%2d%n", &hh, &mm, &m) != 2 || m != 5)
            return false;
        offsetMin = (hh * 60 + mm) * (*p == '-' ? -1 : 1);
        p += 1 + m;
    }
    if (*p || tmv.tm_mon < 1 || tmv.tm_mon > 12 || tmv.tm_mday < 1 || tmv.tm_mday > 31 || tmv.tm_hour > 23 ||
        tmv.tm_min > 59 || tmv.tm_sec > 60)
        return false;
    tmv.tm_year -= 1900;
    tmv.tm_mon -= 1;
    time_t s = timegm(&tmv);
    *ms = (long long)s * 1000 + (long long)llround(frac * 1000) - offsetMin * 60000;
    return true;
}

static nlohmann::json Column(sqlite3_stmt *st, int i)
{
    const char *name = sqlite3_column_name(st, i);
    switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL:
        return nullptr;
    case SQLITE_INTEGER: {
        long long v = sqlite3_column_int64(st, i);
        if (!strcmp(name, "t") || !strcmp(name, "end_t"))
            return IsoTime(v);
        return v;
    }
    default:
        return std::string((const char *)sqlite3_column_text(st, i), (size_t)sqlite3_column_bytes(st, i));
    }
}

// Stops a statement past its deadline (SQLite calls it every few thousand
// steps of its program).
static int PastDeadline(void *deadline)
{
    return std::chrono::steady_clock::now() > *(std::chrono::steady_clock::time_point *)deadline;
}

// The page's statement: the filters, the cursor as (t, id) of its row, the
// order of the index on t (or on mac, t) with the row id after it, so that no
// page sorts and each starts where the last ended.
static std::string PageSql(const HistoryTable *t, const HistoryQuery &q)
{
    std::string sql = std::string("SELECT id, ") + t->columns + " FROM " + t->sqlTable + " WHERE 1";
    if (q.sinceMs)
        sql += " AND t >= ?1";
    if (q.untilMs)
        sql += " AND t <= ?2";
    if (!q.mac.empty())
        sql += std::string(" AND ") + t->macFilter;
    if (q.oldestFirst)
        sql += std::string(q.afterId ? " AND t >= ?5 AND (t > ?5 OR id > ?6)" : "") + " ORDER BY t, id";
    else if (q.beforeId)
        sql += " AND t <= ?5 AND (t < ?5 OR id < ?6) ORDER BY t DESC, id DESC";
    else
        sql += " ORDER BY t DESC, id DESC";
    return sql + " LIMIT ?4";
}

// The time of the cursor's row; false when it is gone (pruned).
static bool CursorTime(sqlite3 *db, const HistoryTable *t, long long id, long long *ms)
{
    sqlite3_stmt *st = nullptr;
    bool found = sqlite3_prepare_v2(db, (std::string("SELECT t FROM ") + t->sqlTable + " WHERE id = ?1").c_str(), -1,
                                    &st, nullptr) == SQLITE_OK &&
                 sqlite3_bind_int64(st, 1, id) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW;
    if (found)
        *ms = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return found;
}

// Rows into the page until it is full; the statement asks for one row more
// than the limit, so that the page knows whether another follows.
static HistoryPageResult ReadPage(sqlite3 *db, const HistoryTable *t, const HistoryQuery &q, HistoryPage *page)
{
    long long cursorId = q.oldestFirst ? q.afterId : q.beforeId, cursorT = 0;
    page->json = "[]";
    if (cursorId && !CursorTime(db, t, cursorId, &cursorT)) {
        // Pruned since: older rows went before it; newer ones start at the oldest.
        if (!q.oldestFirst)
            return HISTORY_PAGE_OK;
        cursorT = -1;
    }
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, PageSql(t, q).c_str(), -1, &st, nullptr) != SQLITE_OK)
        return HISTORY_PAGE_FAILED;
    if (q.sinceMs)
        sqlite3_bind_int64(st, 1, q.sinceMs);
    if (q.untilMs)
        sqlite3_bind_int64(st, 2, q.untilMs);
    if (!q.mac.empty())
        sqlite3_bind_text(st, 3, q.mac.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, (long long)q.limit + 1);
    if (cursorId) {
        sqlite3_bind_int64(st, 5, cursorT);
        sqlite3_bind_int64(st, 6, cursorId);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HISTORY_QUERY_MS);
    sqlite3_progress_handler(db, 4000, PastDeadline, &deadline);
    // Room for the whole page at once: it never grows past its reservation.
    page->json.reserve(HISTORY_PAGE_BYTES + 2);
    page->json = "[";
    long long lastId = 0;
    bool more = false;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (page->rows == q.limit) {
            more = true;
            break;
        }
        nlohmann::json row = nlohmann::json::object();
        row["id"] = sqlite3_column_int64(st, 0);
        int n = sqlite3_column_count(st);
        for (int i = 1; i < n; i++) {
            std::string name = sqlite3_column_name(st, i);
            row[name == "t" ? (t == &TABLES[3] ? "start" : "time") : name == "end_t" ? "end" : name] =
                Column(st, i);
        }
        // Switch texts may be in a legacy code page: invalid UTF-8 becomes U+FFFD.
        std::string text = row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (page->rows && page->json.size() + text.size() + 2 > HISTORY_PAGE_BYTES) {
            more = true;
            break;
        }
        page->json += (page->rows ? "," : "") + text;
        page->rows++;
        lastId = sqlite3_column_int64(st, 0);
    }
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    sqlite3_finalize(st);
    page->json += "]";
    // Cut by the time limit: the rows it had make the page, the next one
    // goes on from there.
    if (rc == SQLITE_INTERRUPT) {
        if (!page->rows)
            return HISTORY_PAGE_TIMEOUT;
        more = true;
    } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        return HISTORY_PAGE_FAILED;
    }
    page->nextId = more ? lastId : 0;
    return HISTORY_PAGE_OK;
}

HistoryPageResult HistoryQueryPage(const std::string &table, const HistoryQuery &q, HistoryPage *page)
{
    *page = HistoryPage();
    const HistoryTable *t = FindTable(table);
    if (!t)
        return HISTORY_PAGE_CLOSED;
    // Room first, then a reader: a query never holds a reader while it
    // waits for the budget.
    if (!StateAnswerReserve(HISTORY_PAGE_BYTES, HISTORY_WAIT_MS))
        return HISTORY_PAGE_BUSY;
    page->reserved = HISTORY_PAGE_BYTES;
    sqlite3 *db = StateReaderTake(HISTORY_WAIT_MS);
    if (!db) {
        HistoryPageDone(page);
        return StateIsOpen() ? HISTORY_PAGE_BUSY : HISTORY_PAGE_CLOSED;
    }
    HistoryPageResult r = ReadPage(db, t, q, page);
    StateReaderGive(db);
    if (r != HISTORY_PAGE_OK) {
        HistoryPageDone(page);
        return r;
    }
    // The page holds what it holds: the rest of the reservation goes back.
    page->json.shrink_to_fit();
    size_t held = std::min(page->json.capacity(), page->reserved);
    StateAnswerRelease(page->reserved - held);
    page->reserved = held;
    return HISTORY_PAGE_OK;
}

void HistoryPageDone(HistoryPage *page)
{
    StateAnswerRelease(page->reserved);
    page->reserved = 0;
    std::string().swap(page->json);
}

bool HistoryQueryJson(const std::string &table, const HistoryQuery &q, std::string *json)
{
    HistoryPage page;
    if (HistoryQueryPage(table, q, &page) != HISTORY_PAGE_OK)
        return false;
    *json = page.json;
    HistoryPageDone(&page);
    return true;
}
