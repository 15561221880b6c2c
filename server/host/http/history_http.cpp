// GET /history/...: one history table, filtered by the query's since, until,
// mac and limit, a page at a time from a cursor (before, after). The listener
// has already applied the Host guard and the credential, as for every request.
#include "host/autostart.h"
#include "host/http/history_http.h"
#include "host/http/http_answer.h"
#include "platform/settings.h"
#include "state/history.h"
#include "state/state_db.h"
#include "soapH.h"
#include <nlohmann/json.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/time.h>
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
        } else if (key == "before" || key == "after") {
            char *end = nullptr;
            long long v = strtoll(value.c_str(), &end, 10);
            // after=0: from the oldest row on.
            if (value.empty() || *end || v < (key == "before" ? 1 : 0)) {
                *why = key + ": a row id (a whole number)";
                return false;
            }
            if (key == "before") {
                q->beforeId = v;
            } else {
                q->afterId = v;
                q->oldestFirst = true;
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
    if (q->beforeId && q->oldestFirst) {
        *why = "before and after: one cursor at a time";
        return false;
    }
    return true;
}

static std::string ErrorBody(const std::string &why)
{
    // The reason may carry a parameter name the client sent.
    return nlohmann::json{{"error", why}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One answer: its status, the body, and the header naming the next page.
struct HistoryAnswer {
    int status;
    std::string body;
    std::string next;    // "before=ID" or "after=ID", empty on the last page
    HistoryPage page;    // holds the answers' budget until sent
};

static void Answer(const std::string &target, HistoryAnswer *a)
{
    std::string path = target, query;
    size_t mark = path.find('?');
    if (mark != std::string::npos) {
        query = path.substr(mark + 1);
        path.resize(mark);
    }
    std::string table = path.substr(sizeof HISTORY_PREFIX - 1);
    a->status = 200;
    if (!HistoryTableKnown(table)) {
        a->status = 404;
        a->body = ErrorBody("no such history");
        return;
    }
    HistoryQuery q;
    std::string why;
    if (!ReadQuery(query, &q, &why)) {
        a->status = 400;
        a->body = ErrorBody(why);
        return;
    }
    switch (HistoryQueryPage(table, q, &a->page)) {
    case HISTORY_PAGE_OK:
        if (a->page.nextId)
            a->next = (q.oldestFirst ? "after=" : "before=") + std::to_string(a->page.nextId);
        return;
    case HISTORY_PAGE_BUSY:
        a->status = 503;
        a->body = ErrorBody("the history is busy with other queries; try again");
        return;
    case HISTORY_PAGE_TIMEOUT:
        a->status = 503;
        a->body = ErrorBody("the query found no row within " + std::to_string(HISTORY_QUERY_MS / 1000) +
                            " s; narrow it (since, until, mac)");
        return;
    case HISTORY_PAGE_FAILED:
        a->status = 503;
        a->body = ErrorBody("the history cannot be read: " + StateLastError());
        return;
    case HISTORY_PAGE_CLOSED:
        break;
    }
    // The real reason: no folder set, or one the server cannot use.
    StartFacts f = CurrentStartFacts();
    std::string cause = f.stateKept || f.stateWhy.empty() ? "the state database cannot be read" : f.stateWhy;
    a->status = 503;
    a->body = ErrorBody("no history is kept (" + cause + ")");
}

bool IsHistoryRequest(const std::string &method, const std::string &target)
{
    return method == "GET" && IsHistoryPath(target.c_str());
}

static const char *StatusLine(int status)
{
    switch (status) {
    case 200: return "200 OK";
    case 400: return "400 Bad Request";
    case 404: return "404 Not Found";
    default: return "503 Service Unavailable";
    }
}

// The connection's thread ends with its answer: lowering its priority for
// the page leaves the processor to the SOAP operations first.
static const int PAGE_NICE = 10;

// History pages go out in pieces, all pages together at most
// history_send_rate MiB a second, a page's worth at once when none went for
// a while. The pace is kept as the time at which the bytes handed out so far
// are due (the "theoretical arrival time" of a rate limiter); a piece waits
// until that time less one page's worth.
static const size_t SEND_PIECE = 64 * 1024;
static std::atomic<int64_t> s_sendDue{0};   // steady clock, ns

static void PaceSend(size_t bytes, uint32_t mibPerSecond)
{
    if (!mibPerSecond)
        return;
    int64_t perByteNs = 1000000000ll / ((int64_t)mibPerSecond << 20) + 1;
    int64_t burst = (int64_t)HISTORY_PAGE_BYTES * perByteNs;
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch()).count();
    int64_t due = s_sendDue.load(), start;
    do
        start = std::max(due, now);
    while (!s_sendDue.compare_exchange_weak(due, start + (int64_t)bytes * perByteNs));
    if (start - burst > now)
        std::this_thread::sleep_for(std::chrono::nanoseconds(start - burst - now));
}

void ServeHistoryOnConnection(struct soap *soap, const std::string &target)
{
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), PAGE_NICE);
    HistoryAnswer a;
    Answer(target, &a);
    const std::string &body = a.status == 200 ? a.page.json : a.body;
    std::string head = std::string("HTTP/1.1 ") + StatusLine(a.status) + "\r\nContent-Type: " + JSON_TYPE +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    if (!a.next.empty())
        head += "X-History-Next: " + a.next + "\r\n";
    if (a.status == 503)
        head += "Retry-After: 1\r\n";
    head += "\r\n";
    // Each write waits at most io_timeout for the client to read: the page
    // holds its part of the budget until it is sent.
    int seconds = HostSettingsInForce().ioTimeoutSec;
    soap->send_timeout = seconds;
    struct timeval tv = {seconds, 0};
    setsockopt(soap->socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    uint32_t rate = HostSettingsInForce().historySendMib;
    if (soap->fsend(soap, head.data(), head.size()) == SOAP_OK) {
        for (size_t at = 0; at < body.size(); at += SEND_PIECE) {
            size_t n = std::min(SEND_PIECE, body.size() - at);
            PaceSend(n, rate);
            if (soap->fsend(soap, body.data() + at, n) != SOAP_OK)
                break;
        }
    }
    HistoryPageDone(&a.page);
}

int ServeHistory(struct soap *soap)
{
    HistoryAnswer a;
    Answer(soap->path, &a);
    int r = SendGeneratedPage(soap, a.status, JSON_TYPE, a.status == 200 ? a.page.json : a.body);
    HistoryPageDone(&a.page);
    return r;
}
