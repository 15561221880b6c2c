// history TABLE [--since T] [--until T] [--mac M] [--limit N | --all] [--json | --csv]:
// one table of the service's history, newest first, following the service's
// pages. Times print in local time; --json hands on the service's rows.
#include "cmd_history.h"
#include "http_json.h"
#include "service.h"
#include "output.h"
#include "text.h"
#include "soapH.h"
#include <nlohmann/json.hpp>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <ctime>

// The columns of each table, in the service's field names.
static const struct {
    const char *table;
    std::vector<const char *> columns;
} s_tables[] = {
    {"traps", {"time", "mac", "ip", "form", "location", "text"}},
    {"events", {"time", "mac", "ip", "kind", "name", "outage_ms", "detection_ms"}},
    {"changes", {"time", "mac", "ip", "source", "field", "old", "new"}},
    {"upgrades", {"start", "end", "mac", "ip", "image", "size", "sha256", "started_by", "result", "code"}},
    {"audit", {"time", "user", "client", "peer", "op", "macs", "result"}},
    {"refusals", {"time", "peer", "status", "count", "names"}},
};

// "2h", "30m", "7d", "90s" ago, as seconds since 1970; anything else is
// handed to the service as written (ISO 8601 or seconds).
static std::string TimeArgument(const std::string &text)
{
    char *end = nullptr;
    double v = strtod(text.c_str(), &end);
    if (end == text.c_str() || !*end || end[1] || !std::isfinite(v) || v < 0)
        return text;
    double unit = *end == 's' ? 1 : *end == 'm' ? 60 : *end == 'h' ? 3600 : *end == 'd' ? 86400 : 0;
    if (!unit)
        return text;
    char out[32];
    snprintf(out, sizeof out, "%.3f", (double)time(nullptr) - v * unit);
    return out;
}

static std::string UrlValue(const std::string &v)
{
    std::string out;
    for (unsigned char c : v) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == ':') {
            out += (char)c;
        } else {
            char e[4];
            snprintf(e, sizeof e, "%%%02X", c);
            out += e;
        }
    }
    return out;
}

// "2026-12-13T07:00:00.123Z" in local time, "2026-12-13 08:00:00".
static std::string LocalTime(const std::string &iso)
{
    struct tm tmv;
    memset(&tmv, 0, sizeof tmv);
    if (sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tmv.tm_year, &tmv.tm_mon, &tmv.tm_mday, &tmv.tm_hour,
               &tmv.tm_min, &tmv.tm_sec) != 6)
        return iso;
    tmv.tm_year -= 1900;
    tmv.tm_mon -= 1;
    time_t t = timegm(&tmv);
    struct tm local;
    localtime_r(&t, &local);
    char out[32];
    strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &local);
    return out;
}

static std::string Cell(const nlohmann::json &v, bool local, const char *column)
{
    if (v.is_null())
        return "";
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        bool isTime = !strcmp(column, "time") || !strcmp(column, "start") || !strcmp(column, "end");
        return local && isTime ? LocalTime(s) : s;
    }
    return v.dump();
}

// The rows the service hands out in one page at most: it may hand out fewer
// (a page stops at a few MiB), and names the next page in X-History-Next.
static const long long PAGE_ROWS = 5000;
static const long long DEFAULT_ROWS = 1000;

// The answer's X-History-Next, caught among its headers.
static int (*s_parseHeader)(struct soap *, const char *, const char *);
static std::string s_next;
static int NoteHeader(struct soap *soap, const char *key, const char *value)
{
    if (!strcasecmp(key, "X-History-Next"))
        s_next = value ? value : "";
    return s_parseHeader(soap, key, value);
}

// One page; EXIT_OK with its rows and the next page's cursor (empty: none).
static int GetPage(Service *svc, const std::string &url, nlohmann::json *rows, std::string *next)
{
    struct soap *soap = Call(svc);
    s_parseHeader = soap->fparsehdr;
    soap->fparsehdr = NoteHeader;
    s_next.clear();
    size_t len = 0;
    char *body = nullptr;
    // soap_GET sends the request; the answer's head is read by soap_begin_recv.
    if (soap_GET(soap, url.c_str(), nullptr) == SOAP_OK && soap_begin_recv(soap) == SOAP_OK)
        body = soap_http_get_body(soap, &len);
    int status = soap->error;
    soap_end_recv(soap);
    soap_closesock(soap);
    soap->fparsehdr = s_parseHeader;
    if (!body || status != SOAP_OK) {
        // The server's own reason for keeping no history (no folder set, or
        // one it cannot use), as its state says it; or its word on a busy
        // history.
        std::string why = status == 503 ? StateNotKeptWhy(svc) : "";
        nlohmann::json err = body ? nlohmann::json::parse(std::string(body, len), nullptr, false) : nlohmann::json();
        std::string said = err.is_object() && err.contains("error") && err["error"].is_string()
                               ? err["error"].get<std::string>() : "";
        if (status == 503 && (!why.empty() || said.empty() || said.rfind("no history is kept", 0) == 0))
            fprintf(stderr, "vanta history: the service keeps no history (%s)\n",
                    why.empty() ? "its state database cannot be read" : why.c_str());
        else if (status == 503)
            fprintf(stderr, "vanta history: %s\n", ShownControls(said).c_str());
        else if (status >= 400 && status < 600)
            fprintf(stderr, "vanta history: the service answered HTTP %d%s\n", status,
                    status == 400 ? " (a value it cannot use)" : "");
        else
            return ServiceError(svc, "GET /history");
        return status == 401 ? EXIT_SERVICE : EXIT_FAILED;
    }
    *rows = nlohmann::json::parse(std::string(body, len), nullptr, false);
    *next = s_next;
    ServiceRelease(svc);
    if (!rows->is_array()) {
        fprintf(stderr, "vanta history: the service's answer is not a JSON array\n");
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

static int RunHistory(Service *svc, const Args &args)
{
    const std::string &table = args.operands[0];
    const std::vector<const char *> *columns = nullptr;
    for (const auto &t : s_tables)
        if (table == t.table)
            columns = &t.columns;
    if (!columns) {
        fprintf(stderr, "vanta history: no history named %s (traps, events, changes, upgrades, audit, refusals)\n",
                ShownControls(table).c_str());
        return EXIT_USAGE;
    }
    // --limit: rows in all (the pages followed until there are that many);
    // --all: every row.
    long long wanted = DEFAULT_ROWS;
    if (HasOption(args, "limit")) {
        char *end = nullptr;
        std::string v = OptionValue(args, "limit");
        wanted = strtoll(v.c_str(), &end, 10);
        if (v.empty() || *end || wanted < 1) {
            fprintf(stderr, "vanta history: --limit: a whole number from 1\n");
            return EXIT_USAGE;
        }
    }
    bool all = HasOption(args, "all");
    std::string query;
    for (const char *name : {"since", "until", "mac"}) {
        if (!HasOption(args, name))
            continue;
        std::string v = OptionValue(args, name);
        if (!strcmp(name, "since") || !strcmp(name, "until"))
            v = TimeArgument(v);
        query += std::string("&") + name + "=" + UrlValue(v);
    }
    bool json = HasOption(args, "json"), csv = HasOption(args, "csv");
    std::vector<std::vector<std::string>> cells(1);
    for (const char *c : *columns)
        cells[0].push_back(c);
    if (csv) {
        std::string heading;
        for (size_t i = 0; i < cells[0].size(); i++)
            heading += (i ? "," : "") + cells[0][i];
        printf("%s\n", heading.c_str());
    }
    // JSON and CSV rows are printed page by page; the table needs its widths
    // and waits for the last page.
    long long got = 0;
    std::string next;
    if (json)
        fputs("[", stdout);
    do {
        long long ask = all ? PAGE_ROWS : std::min(PAGE_ROWS, wanted - got);
        std::string url = svc->url + "/history/" + table + "?limit=" + std::to_string(ask) + query +
                          (next.empty() ? "" : "&" + next);
        nlohmann::json rows;
        int rc = GetPage(svc, url, &rows, &next);
        if (rc != EXIT_OK) {
            if (json)
                fputs("]\n", stdout);
            return rc;
        }
        for (const auto &row : rows) {
            if (json) {
                printf("%s%s", got ? ",\n " : "", JsonShown(row).c_str());
            } else {
                std::vector<std::string> line;
                for (const char *c : *columns) {
                    nlohmann::json v = row.contains(c) ? row[c] : nlohmann::json();
                    // UTC times in CSV, as stored: a file read elsewhere names its zone.
                    std::string text = Cell(v, !csv, c);
                    line.push_back(csv ? (v.is_string() ? CsvCell(text) : text) : ShownControls(text));
                }
                if (csv) {
                    std::string out;
                    for (size_t i = 0; i < line.size(); i++)
                        out += (i ? "," : "") + line[i];
                    printf("%s\n", out.c_str());
                } else {
                    cells.push_back(std::move(line));
                }
            }
            got++;
        }
        fflush(stdout);
        if (rows.empty())
            break;
    } while (!next.empty() && (all || got < wanted));
    if (json)
        fputs("]\n", stdout);
    else if (!csv)
        fputs(TableText(cells).c_str(), stdout);
    return EXIT_OK;
}

static const std::vector<Option> s_historyOptions = {
    {"since", "TIME", "rows from this time on: 2h, 30m, 7d ago, ISO 8601, or seconds since 1970"},
    {"until", "TIME", "rows up to this time, in the same forms"},
    {"mac", "MAC", "rows of this switch only"},
    {"limit", "N", "at most N rows (default 1000), read a page at a time"},
    {"all", nullptr, "every row, a page at a time"},
    {"json", nullptr, "the service's JSON array as it is (UTC times)"},
    {"csv", nullptr, "comma-separated values with a heading row (UTC times)"},
};

const Command CMD_HISTORY = {
    "history", "traps|events|changes|upgrades|audit|refusals [--since T] [--until T] [--mac M] [--limit N | --all] "
               "[--json | --csv]",
    "print what the service's history keeps, newest first",
    "Prints one table of the history: traps, events (switches that went unreachable or answered\n"
    "again, with the outage's length), changes (settings a switch reported differently), upgrades\n"
    "(start, end, result, image, SHA-256, who started them), audit (requests that changed\n"
    "something: the verified user, the client's own name, its address) or refusals (refused\n"
    "requests counted per address and minute, with the names tried; the audit and refusals\n"
    "need an administrator). Times print in local time, except with --json and --csv.\n"
    "Rows come a page at a time (the service's pages hold at most a few MiB); text a switch sent\n"
    "prints its control characters as \\xHH, and a CSV cell starting with =, +, - or @ gets a '.\n",
    s_historyOptions, RunHistory, 1, 1};
