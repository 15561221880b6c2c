// Reading the history: one table's rows, filtered and newest first, as JSON.
#include "state/history.h"
#include "state/state_db.h"
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <cerrno>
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

bool HistoryQueryJson(const std::string &table, const HistoryQuery &q, std::string *json)
{
    const HistoryTable *t = FindTable(table);
    if (!t)
        return false;
    std::string sql = std::string("SELECT ") + t->columns + " FROM " + t->sqlTable + " WHERE 1";
    if (q.sinceMs)
        sql += " AND t >= ?1";
    if (q.untilMs)
        sql += " AND t <= ?2";
    if (!q.mac.empty())
        sql += std::string(" AND ") + t->macFilter;
    sql += " ORDER BY t DESC, id DESC LIMIT ?4";
    nlohmann::json rows = nlohmann::json::array();
    bool ok = false;
    bool open = StateRead([&](sqlite3 *db) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            return;
        if (q.sinceMs)
            sqlite3_bind_int64(st, 1, q.sinceMs);
        if (q.untilMs)
            sqlite3_bind_int64(st, 2, q.untilMs);
        if (!q.mac.empty())
            sqlite3_bind_text(st, 3, q.mac.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 4, q.limit);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            nlohmann::json row = nlohmann::json::object();
            int n = sqlite3_column_count(st);
            for (int i = 0; i < n; i++) {
                std::string name = sqlite3_column_name(st, i);
                row[name == "t" ? (t == &TABLES[3] ? "start" : "time") : name == "end_t" ? "end" : name] =
                    Column(st, i);
            }
            rows.push_back(std::move(row));
        }
        ok = rc == SQLITE_DONE;
        sqlite3_finalize(st);
    });
    if (!open || !ok)
        return false;
    // Switch texts may be in a legacy code page: invalid UTF-8 becomes U+FFFD.
    *json = rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return true;
}
