// GET /history/...: one history table, filtered by the query's since, until,
// mac and limit. The listener has already applied the Host guard and the
// credential, as for every request.
#include "host/autostart.h"
#include "host/http/history_http.h"
#include "host/http/http_answer.h"
#include "state/history.h"
#include "soapH.h"
#include <nlohmann/json.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

static const char HISTORY_PREFIX[] = "/history/";
static const char JSON_TYPE[] = "application/json; charset=utf-8";
static const uint32_t LIMIT_MAX = 100000;

int IsHistoryPath(const char *path)
{
    return path && strncmp(path, HISTORY_PREFIX, sizeof HISTORY_PREFIX - 1) == 0;
}

static int FromHex(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static std::string Unescape(const std::string &v)
{
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == '+') {
            out += ' ';
        } else if (v[i] == '%' && i + 2 < v.size() && FromHex(v[i + 1]) >= 0 && FromHex(v[i + 2]) >= 0) {
            out += (char)(FromHex(v[i + 1]) * 16 + FromHex(v[i + 2]));
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

// "00:11:22:33:44:55", "00-11-22-33-44-55" or "001122334455", any case, as
// the history stores it; false otherwise.
static bool NormalMac(const std::string &in, std::string *out)
{
    std::string hex;
    for (char c : in) {
        if (c == ':' || c == '-')
            continue;
        if (FromHex(c) < 0)
            return false;
        hex += (char)tolower((unsigned char)c);
    }
    if (hex.size() != 12)
        return false;
    out->clear();
    for (int i = 0; i < 12; i += 2)
        *out += (i ? ":" : "") + hex.substr(i, 2);
    return true;
}

// Reads the query into q; false with the reason for a value it cannot use.
static bool ReadQuery(const std::string &query, HistoryQuery *q, std::string *why)
{
    size_t pos = 0;
    while (pos <= query.size() && !query.empty()) {
        size_t amp = query.find('&', pos);
        std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        pos = amp == std::string::npos ? query.size() + 1 : amp + 1;
        if (pair.empty())
            continue;
        size_t eq = pair.find('=');
        std::string key = pair.substr(0, eq), value = eq == std::string::npos ? "" : Unescape(pair.substr(eq + 1));
        if (key == "since" || key == "until") {
            long long ms;
            if (!HistoryParseTime(value, &ms)) {
                *why = key + ": not an ISO 8601 time nor seconds since 1970";
                return false;
            }
            (key == "since" ? q->sinceMs : q->untilMs) = ms;
        } else if (key == "mac") {
            if (!NormalMac(value, &q->mac)) {
                *why = "mac: not a MAC address";
                return false;
            }
        } else if (key == "limit") {
            char *end = nullptr;
            unsigned long v = strtoul(value.c_str(), &end, 10);
            if (value.empty() || *end || v < 1 || v > LIMIT_MAX) {
                *why = "limit: a whole number from 1 to " + std::to_string(LIMIT_MAX);
                return false;
            }
            q->limit = (uint32_t)v;
        } else if (key != "_") {   // "_": a page's cache-buster (jQuery's cache: false), ignored
            *why = "unknown parameter " + key;
            return false;
        }
    }
    return true;
}

static std::string ErrorBody(const std::string &why)
{
    // The reason may carry a parameter name the client sent.
    return nlohmann::json{{"error", why}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int ServeHistory(struct soap *soap)
{
    std::string path = soap->path, query;
    size_t mark = path.find('?');
    if (mark != std::string::npos) {
        query = path.substr(mark + 1);
        path.resize(mark);
    }
    std::string table = path.substr(sizeof HISTORY_PREFIX - 1);
    if (!HistoryTableKnown(table))
        return SendGeneratedPage(soap, 404, JSON_TYPE, ErrorBody("no such history"));
    HistoryQuery q;
    std::string why;
    if (!ReadQuery(query, &q, &why))
        return SendGeneratedPage(soap, 400, JSON_TYPE, ErrorBody(why));
    std::string body;
    if (!HistoryQueryJson(table, q, &body)) {
        // The real reason: no folder set, or one the server cannot use.
        StartFacts f = CurrentStartFacts();
        std::string cause = f.stateKept || f.stateWhy.empty() ? "the state database cannot be read" : f.stateWhy;
        return SendGeneratedPage(soap, 503, JSON_TYPE, ErrorBody("no history is kept (" + cause + ")"));
    }
    return SendGeneratedPage(soap, 200, JSON_TYPE, body);
}
