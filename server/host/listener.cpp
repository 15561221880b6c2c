// The SOAP port's connections. The operations run one at a time on the
// serving thread (the engine assumes it), so nothing slow may happen there:
// a reader thread per connection does the TLS handshake, reads the whole
// request against one deadline and the size and header limits, checks Host,
// Origin and the credential, and only then queues the request. An idle or
// trickling client holds its own reader, never the serving thread, and the
// number of readers is bounded.
#include "host/listener.h"
#include "host/basic_auth.h"
#include "host/http_request.h"
#include "host/request_guard.h"
#include "platform/exit_now.h"
#include "platform/sync.h"
#include "platform/tcp.h"
#include "soapH.h"
#include "platform/log.h"
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <strings.h>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

// One connection from its accept until it is served or refused.
struct Connection {
    struct soap *soap;
    std::string peer;
    std::string bytes;     // the request as read, replayed to the runtime
    size_t replayed = 0;
    size_t held = 0;       // bytes counted against the shared budget
    bool gzip = false;     // the client takes gzip answers
};

static HostSettings s_settings;
static int s_master = INVALID_SOCK;
static struct soap *s_proto;
// Requests buffered by all readers together (queued ones included) stay
// within a few whole requests and one firmware image, however many clients
// send at once.
static size_t s_budget;

static std::mutex s_lock;                  // guards everything below
static std::condition_variable s_changed;  // a slot freed or a request queued
static int s_open;                         // connections accepted, not yet closed
static size_t s_buffered;
static std::deque<Connection *> s_ready;

// A client refused for its size may still be sending the body it announced;
// what it sends within this time is read and dropped, so that the refusal
// reaches it before the connection closes.
static const int REFUSAL_LINGER_MS = 2000;

static const char *StatusText(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Service Unavailable";
    }
}

static bool Reserve(Connection *c, size_t n)
{
    std::lock_guard<std::mutex> g(s_lock);
    if (s_buffered + n > s_budget)
        return false;
    s_buffered += n;
    c->held += n;
    return true;
}

// Closes the connection (a refused one after its answer has left) and gives
// back its slot and its share of the budget.
static void Close(Connection *c, bool linger)
{
    struct soap *soap = c->soap;
    if (soap->ssl || !linger) {
        soap_closesock(soap);
    } else if (soap_valid_socket(soap->socket)) {
        TcpLingerClose(soap->socket, REFUSAL_LINGER_MS, s_settings.maxRequestBytes);
        soap->socket = SOAP_INVALID_SOCKET;
    }
    if (soap_valid_socket(soap->socket))
        TcpClose(soap->socket);
    soap->socket = SOAP_INVALID_SOCKET;
    // A failed handshake leaves a fault record in the context's own memory.
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    {
        std::lock_guard<std::mutex> g(s_lock);
        s_buffered -= c->held;
        s_open--;
    }
    s_changed.notify_all();
    delete c;
}

static void Refuse(Connection *c, int status)
{
    std::string body = std::string(" <HTML> ") + StatusText(status) + ". </HTML> ";
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
                         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n";
    if (status == 401)
        answer += "WWW-Authenticate: Basic realm=\"VantaServer\", charset=\"UTF-8\"\r\n";
    answer += "\r\n" + body;
    c->soap->send_timeout = s_settings.ioTimeoutSec;
    c->soap->fsend(c->soap, answer.data(), answer.size());
    Log(LOG_WARNING, "refused request from %s: %d %s", c->peer.c_str(), status, StatusText(status));
    Close(c, true);
}

// Host, Origin and the credential, once the head is read: none of them
// needs the body, so a refused client is not read further.
static int HeadStatus(const RequestScan &scan)
{
    if (!RequestAllowed(RequestHeader(scan, "Host"), RequestHeader(scan, "Origin"), s_settings.allowedHosts))
        return 403;
    if (!s_settings.authUser.empty() &&
        !CredentialMatches(RequestHeader(scan, "Authorization"), s_settings.authUser, s_settings.authHash))
        return 401;
    return 0;
}

// Requests whose body may exceed max_request_bytes: a firmware image
// uploaded into the firmware folder may be as large as max_firmware_bytes.
static const struct {
    const char *method, *pathPrefix;
    uint32_t HostSettings::*cap;
} LARGE_BODIES[] = {
    {"PUT", "/files/firmware/", &HostSettings::maxFirmwareBytes},
};

// Taken from the request line in the bytes read so far: the head that
// declares the body's length may arrive in the same read as the line, and is
// measured against the cap in that same scan.
static size_t BodyCap(const std::string &bytes)
{
    size_t cap = s_settings.maxRequestBytes;
    for (const auto &b : LARGE_BODIES) {
        std::string line = std::string(b.method) + " " + b.pathPrefix;
        if (bytes.compare(0, line.size(), line) == 0)
            cap = std::max(cap, (size_t)(s_settings.*b.cap) + MAX_HEAD_BYTES);
    }
    return cap;
}

static long long MicrosecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()).count();
}

static void ReadConnection(Connection *c)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s_settings.requestTimeoutSec);
    struct soap *soap = c->soap;
    if (soap->ctx) {
        soap->recv_timeout = soap->send_timeout = s_settings.requestTimeoutSec;
        if (soap_ssl_accept(soap) != SOAP_OK) {
            Log(LOG_WARNING, "TLS handshake with %s failed.", c->peer.c_str());
            Close(c, false);
            return;
        }
    }
    RequestLimits limits = {s_settings.maxRequestBytes, s_settings.maxHeaders};
    RequestScan scan;
    bool headChecked = false, atEof = false;
    char buf[65536];
    for (;;) {
        long long left = MicrosecondsLeft(deadline);
        if (left <= 0 || atEof) {
            // Cut off, or gone before the request was whole: nothing to answer.
            Close(c, false);
            return;
        }
        soap->recv_timeout = -(int)std::min(left, 1000000000LL);   // negative: microseconds
        size_t n = soap->frecv(soap, buf, sizeof buf);
        if (n == 0) {
            atEof = MicrosecondsLeft(deadline) > 0;
        } else if (!Reserve(c, n)) {
            Refuse(c, 503);
            return;
        } else {
            c->bytes.append(buf, n);
        }
        size_t end = 0;
        int status = 0;
        limits.maxBytes = BodyCap(c->bytes);
        ScanResult r = ScanRequest(&scan, c->bytes, atEof, limits, &end, &status);
        if (r == SCAN_REFUSE) {
            Refuse(c, status);
            return;
        }
        if (scan.headEnd && !headChecked) {
            headChecked = true;
            if ((status = HeadStatus(scan)) != 0) {
                Refuse(c, status);
                return;
            }
            // An allowed client sending an image gets a second a MiB more,
            // so that a slow link still carries the largest one.
            if (limits.maxBytes > s_settings.maxRequestBytes)
                deadline += std::chrono::seconds(limits.maxBytes >> 20);
            const char *expect = RequestHeader(scan, "Expect");
            if (r == SCAN_MORE && expect && !strcasecmp(expect, "100-continue")) {
                static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
                soap->send_timeout = s_settings.ioTimeoutSec;
                soap->fsend(soap, CONTINUE, sizeof CONTINUE - 1);
            }
        }
        if (r == SCAN_DONE) {
            const char *accept = RequestHeader(scan, "Accept-Encoding");
            c->gzip = accept && strcasestr(accept, "gzip");
            // The runtime would send its own 100 Continue after the body.
            DropRequestHeader(&c->bytes, &scan, "Expect", &end);
            c->bytes.resize(end);
            break;
        }
    }
    {
        std::lock_guard<std::mutex> g(s_lock);
        s_ready.push_back(c);
    }
    s_changed.notify_all();
}

// Accept errors that concern only the one incoming connection, or a passing
// shortage, do not end the server.
static bool AcceptErrorIsTransient(int err)
{
    switch (err) {
    case EINTR: case ECONNABORTED: case EPROTO: case EPERM: case EAGAIN:
    case ENOBUFS: case ENOMEM: case EMFILE: case ENFILE: case ENETDOWN: case EHOSTUNREACH:
    case ENETUNREACH: case ENOPROTOOPT: case EOPNOTSUPP: case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

// Takes a connection only when a slot is free: beyond that, clients wait in
// the kernel's backlog, where they cost nothing.
static void AcceptThread()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> g(s_lock);
            s_changed.wait(g, [] { return s_open < s_settings.maxConnections; });
        }
        std::string peer;
        int s = TcpAccept(s_master, &peer);
        if (s == INVALID_SOCK) {
            int err = errno;
            Log(LOG_ERROR, "accept: %s", strerror(err));
            if (!AcceptErrorIsTransient(err))
                ExitNow(255);
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
                usleep(100000);
            continue;
        }
        struct soap *copy = soap_copy(s_proto);
        if (!copy) {
            TcpClose(s);
            continue;
        }
        Connection *c = new Connection;
        c->peer = peer;
        c->soap = copy;
        copy->socket = s;
        copy->user = c;
        {
            std::lock_guard<std::mutex> g(s_lock);
            s_open++;
        }
        try {
            std::thread(ReadConnection, c).detach();
        } catch (const std::system_error &) {
            // No thread to read it (a process or memory limit): this one
            // client is let go, the next may find room.
            Close(c, false);
        }
    }
}

void ListenerStart(int master, struct soap *proto, const HostSettings &settings, WorkerThread **acceptor)
{
    s_settings = settings;
    s_master = master;
    s_proto = proto;
    s_budget = 4 * (size_t)settings.maxRequestBytes + settings.maxFirmwareBytes;
    ThreadStart(acceptor, AcceptThread, GROUP_SERVICE);
}

// The runtime reads the request from the bytes already read.
static size_t Replay(struct soap *soap, char *buf, size_t n)
{
    Connection *c = (Connection *)soap->user;
    size_t k = std::min(n, c->bytes.size() - c->replayed);
    memcpy(buf, c->bytes.data() + c->replayed, k);
    c->replayed += k;
    return k;
}

struct soap *ListenerNextRequest()
{
    Connection *c;
    {
        std::unique_lock<std::mutex> g(s_lock);
        s_changed.wait(g, [] { return !s_ready.empty(); });
        c = s_ready.front();
        s_ready.pop_front();
    }
    c->soap->frecv = Replay;
    // Compressed only for a client that asked for it; the runtime then
    // writes the answer as gzip, SOAP and static files alike.
    if (c->gzip)
        c->soap->omode |= SOAP_ENC_ZLIB;
    c->soap->recv_timeout = 0;
    c->soap->send_timeout = s_settings.ioTimeoutSec;
    return c->soap;
}

void ListenerRequestServed(struct soap *soap)
{
    Close((Connection *)soap->user, false);
}
