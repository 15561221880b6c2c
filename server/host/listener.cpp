// The SOAP port's connections. The operations run one at a time on the
// serving thread (the engine assumes it), so nothing slow may happen there:
// a reader thread per connection does the TLS handshake, reads the whole
// request against one deadline and the size and header limits, checks Host,
// Origin and the credential, and only then queues the request. An idle or
// trickling client holds its own reader, never the serving thread, and the
// number of readers is bounded. The serving thread writes each answer into
// memory; the connection's own thread sends it against one deadline for the
// whole answer, so a client that reads slowly holds only its own connection.
// A long-lived answer (a stream) belongs on that thread too.
#include "host/listener.h"
#include "host/access/access_gate.h"
#include "host/access/auth_gate.h"
#include "host/access/refusals.h"
#include "host/events/event_stream.h"
#include "host/http/history_http.h"
#include "host/http/http_request.h"
#include "host/access/request_guard.h"
#include "platform/exit_now.h"
#include "platform/loopback.h"
#include "platform/sync.h"
#include "platform/tcp.h"
#include "service/requester.h"
#include "state/history.h"
#include "state/state_db.h"
#include "soapH.h"
#include "platform/log.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <sys/socket.h>
#include <unordered_map>
#include <vector>
#include <strings.h>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

// One connection from its accept until it is answered or refused. Its
// socket is used by its own thread only; the serving thread sees the
// request bytes and writes the answer into memory. It is the request's
// Requester (who sent it), which the handlers read through the context's
// user pointer.
struct Connection : Requester {
    struct soap *soap;
    bool loopback = false;
    std::string bytes;     // the request as read, replayed to the runtime
    size_t replayed = 0;
    std::string answer;    // the answer as the serving thread wrote it
    size_t held = 0;       // bytes counted against the shared budget
    bool gzip = false;     // the client takes gzip answers
    std::string method, target;
    HeadAccess access;     // who it is and what it may; set once its head is read
    // Guarded by s_lock:
    bool authenticated = false;   // its head was allowed: no longer evicted for a newcomer
    bool served = false;          // the answer is in memory
    bool cut = false;             // its socket was shut down (deadline, eviction or the server's end)
    bool taken = false;           // the serving thread has its request
    Clock::time_point accepted;
    Clock::time_point deadline;   // the current phase's; the reaper cuts the socket after it
};

static HostSettings s_settings;
static int s_master = INVALID_SOCK;
static struct soap *s_proto;
// Requests buffered by all readers together (queued ones included) stay
// within a few whole requests and one firmware image, however many clients
// send at once.
static size_t s_budget;

static SyncMutex s_lock(RANK_LISTENER, "listener s_lock");                 // guards everything below
static std::condition_variable_any s_changed;  // a slot freed or a request queued
static int s_open;                         // connections accepted, not yet closed
static size_t s_buffered;
static std::deque<Connection *> s_ready;
static std::list<Connection *> s_connections;   // every open one, oldest first
static int s_cut;                                // of those, shut down and about to close
static std::unordered_map<std::string, int> s_perAddress;
// Every reader thread and history page's thread, joined by the reaper once
// it has ended (its id in s_finished) and by ListenerStop at the server's end.
static std::list<std::thread> s_readers;
static std::vector<std::thread::id> s_finished;
// Readers wait here for the connections the acceptor took, and a few stay
// waiting after theirs: a thread started for a connection is placed on the
// processor that looks least busy, which beside bulk work (idle-class or
// low-priority threads, a history export) runs it only at the next
// scheduler tick, milliseconds later; a waiting one is woken at once.
static std::deque<Connection *> s_accepted;   // no reader yet
static int s_idleReaders;                     // readers waiting in s_work
static std::condition_variable_any s_work;    // a connection in s_accepted, or the stop
static const int READERS_KEPT = 8;
// Written under s_lock (the waits' conditions read it there); atomic for
// the acceptor, which reads it after a failed accept.
static std::atomic<bool> s_stopping{false};
static WorkerThread *s_acceptor;
static std::thread s_reaper;
// The runtime's own send and close, used by the connection's thread; while
// the serving thread runs a request its context has these hooks replaced.
static int (*s_send)(struct soap *, const char *, size_t);
static int (*s_close)(struct soap *);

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
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    default: return "Service Unavailable";
    }
}

static bool Reserve(Connection *c, size_t n)
{
    std::lock_guard<SyncMutex> g(s_lock);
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
    {
        // Out of the reaper's sight before its descriptor can be reused.
        std::lock_guard<SyncMutex> g(s_lock);
        s_connections.remove(c);
        if (c->cut)
            s_cut--;
    }
    soap->fclose = s_close;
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
        std::lock_guard<SyncMutex> g(s_lock);
        s_buffered -= c->held;
        s_open--;
        if (!c->loopback && --s_perAddress[c->peer] <= 0)
            s_perAddress.erase(c->peer);
    }
    s_changed.notify_all();
    delete c;
}

static void SetDeadline(Connection *c, Clock::time_point deadline)
{
    std::lock_guard<SyncMutex> g(s_lock);
    c->deadline = deadline;
}

static void Refuse(Connection *c, int status)
{
    std::string why = c->access.reason.empty() ? "" : ": " + c->access.reason;
    std::string body = std::string(" <HTML> ") + StatusText(status) + why + ". </HTML> ";
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
                         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n";
    if (status == 401 && c->access.challenge)
        answer += "WWW-Authenticate: Basic realm=\"VantaServer\", charset=\"UTF-8\"\r\n";
    if (status == 429)
        answer += "Retry-After: 60\r\n";
    answer += "\r\n" + body;
    SetDeadline(c, Clock::now() + std::chrono::seconds(s_settings.ioTimeoutSec));
    c->soap->send_timeout = s_settings.ioTimeoutSec;
    s_send(c->soap, answer.data(), answer.size());
    Log(LOG_WARNING, "refused request from %s: %d %s", c->peer.c_str(), status, StatusText(status));
    if (status == 401 || status == 403 || status == 429)
        RecordRefusal(c->peer, status, c->access.nameTried);
    Close(c, true);
}

// Host, Origin and the credential, once the head is read: none of them
// needs the body, so a refused client is not read further.
static int HeadStatus(Connection *c, const RequestScan &scan, Clock::time_point deadline)
{
    if (!RequestAllowed(RequestHeader(scan, "Host"), RequestHeader(scan, "Origin"), s_settings.allowedHosts))
        return 403;
    // A compressed body would be inflated by the runtime past every size
    // limit, which counts the bytes that arrive.
    const char *encoding = RequestHeader(scan, "Content-Encoding");
    if (encoding && strcasecmp(encoding, "identity") != 0)
        return 415;
    c->access = CheckHead(scan, c->peer, c->loopback, deadline);
    if (c->access.status != 0)
        return c->access.status;
    c->method = scan.method;
    c->target = scan.target;
    c->user = c->access.user;
    c->role = c->access.role;
    std::lock_guard<SyncMutex> g(s_lock);
    c->authenticated = true;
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

static Connection *ConnectionOf(struct soap *soap)
{
    return static_cast<Connection *>(static_cast<Requester *>(soap->user));
}

// What a client calls itself (X-Vanta-Client): printable ASCII, cut short,
// since it is shown to other clients and written to the log.
static std::string ClientName(const char *header)
{
    std::string name;
    for (const char *p = header ? header : ""; *p && name.size() < 80; p++)
        name += (*p >= 0x20 && *p < 0x7f) ? *p : '?';
    return name;
}

// An event stream is served on its connection's thread for as long as it
// lasts (host/event_stream.cpp). It leaves the readers' count
// (max_connections) and the request budget for the streams' own count
// (max_event_streams), so open streams never keep requests out; beyond that
// count it gets 503. It keeps its place in max_client_connections. Its
// writes are bounded by the socket's send timeout (io_timeout) instead of a
// deadline for the whole answer, which a stream does not have.
static void ServeStream(Connection *c, const RequestScan &scan)
{
    {
        std::lock_guard<SyncMutex> g(s_lock);
        s_open--;
        s_buffered -= c->held;
        c->held = 0;
        c->deadline = Clock::time_point::max();
    }
    s_changed.notify_all();
    bool served = ServeEventStream(c->soap, scan.target, RequestHeader(scan, "Last-Event-ID"), c->client, c->peer,
                                   c->user);
    {
        std::lock_guard<SyncMutex> g(s_lock);
        s_open++;
    }
    if (served)
        Close(c, false);
    else
        Refuse(c, 503);
}

static void ThreadEnded()
{
    {
        std::lock_guard<SyncMutex> g(s_lock);
        s_finished.push_back(std::this_thread::get_id());
    }
    s_changed.notify_all();
}

// A history page is read and sent on a thread of its own
// (host/http/history_http.cpp), which lowers its priority for it and ends
// with it (a reader could not raise its priority again): its query never
// holds the serving thread or a reader, and its answer is counted in the
// history's own budget, not this one.
static void ServeHistoryPage(Connection *c, const std::string &target)
{
    ServeHistoryOnConnection(c->soap, target);
    Close(c, false);
}

static void ServeHistoryHere(Connection *c, const RequestScan &scan)
{
    {
        std::lock_guard<SyncMutex> g(s_lock);
        s_buffered -= c->held;
        c->held = 0;
        // The waits for room and a reader, the query, then the page sent as
        // any answer of its size, after the pages ahead of it at the history's
        // send rate: a client that reads slowly gives its page back at this
        // deadline at the latest.
        uint32_t rate = s_settings.historySendMib;
        c->deadline = Clock::now() + std::chrono::milliseconds(2 * HISTORY_WAIT_MS + HISTORY_QUERY_MS) +
                      std::chrono::seconds(s_settings.ioTimeoutSec + (HISTORY_PAGE_BYTES >> 20) +
                                           (rate ? (STATE_ANSWER_BUDGET >> 20) / rate + 1 : 0));
    }
    s_changed.notify_all();
    try {
        std::thread page([c, target = scan.target] {
            ServeHistoryPage(c, target);
            ThreadEnded();
        });
        std::lock_guard<SyncMutex> g(s_lock);
        s_readers.push_back(std::move(page));
    } catch (const std::system_error &) {
        Refuse(c, 503);
    }
}

static long long MicrosecondsLeft(Clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
}

// Sends the answer the serving thread wrote, within one deadline for the
// whole of it (io_timeout, and a second more a MiB).
static void SendAnswer(Connection *c)
{
    struct soap *soap = c->soap;
    soap->fsend = s_send;
    soap->fclose = s_close;
    if (!soap_valid_socket(soap->socket) || c->answer.empty())
        return;
    SetDeadline(c, Clock::now() + std::chrono::seconds(s_settings.ioTimeoutSec + (c->answer.size() >> 20)));
    soap->send_timeout = s_settings.ioTimeoutSec;
    s_send(soap, c->answer.data(), c->answer.size());
}

// Reads one request; true when it is queued for the serving thread.
static bool ReadRequest(Connection *c)
{
    Clock::time_point deadline = c->accepted + std::chrono::seconds(s_settings.requestTimeoutSec);
    Clock::time_point headDeadline = std::min(deadline, c->accepted + std::chrono::seconds(s_settings.headTimeoutSec));
    struct soap *soap = c->soap;
    if (soap->ctx) {
        soap->recv_timeout = soap->send_timeout = soap->accept_timeout = s_settings.headTimeoutSec;
        if (soap_ssl_accept(soap) != SOAP_OK) {
            Log(LOG_WARNING, "TLS handshake with %s failed.", c->peer.c_str());
            Close(c, false);
            return false;
        }
    }
    RequestLimits limits = {s_settings.maxRequestBytes, s_settings.maxHeaders};
    RequestScan scan;
    bool headChecked = false, atEof = false;
    char buf[65536];
    for (;;) {
        long long left = MicrosecondsLeft(headChecked ? deadline : headDeadline);
        if (left <= 0 || atEof) {
            // Cut off, or gone before the request was whole: nothing to answer.
            Close(c, false);
            return false;
        }
        soap->recv_timeout = -(int)std::min(left, 1000000000LL);   // negative: microseconds
        size_t n = soap->frecv(soap, buf, sizeof buf);
        if (n == 0) {
            atEof = MicrosecondsLeft(headChecked ? deadline : headDeadline) > 0;
        } else if (!Reserve(c, n)) {
            Refuse(c, 503);
            return false;
        } else {
            c->bytes.append(buf, n);
        }
        size_t end = 0;
        int status = 0;
        limits.maxBytes = BodyCap(c->bytes);
        ScanResult r = ScanRequest(&scan, c->bytes, atEof, limits, &end, &status);
        if (r == SCAN_REFUSE) {
            Refuse(c, status);
            return false;
        }
        if (scan.headEnd && !headChecked) {
            headChecked = true;
            // The head is in: from now on the whole request's deadline,
            // which a credential check waiting for its turn counts against.
            SetDeadline(c, deadline);
            if ((status = HeadStatus(c, scan, deadline)) != 0) {
                Refuse(c, status);
                return false;
            }
            c->client = ClientName(RequestHeader(scan, "X-Vanta-Client"));
            const char *force = RequestHeader(scan, "X-Vanta-Force");
            c->force = force && !strcmp(force, "1");
            // An allowed client sending an image gets a second a MiB more,
            // so that a slow link still carries the largest one.
            if (limits.maxBytes > s_settings.maxRequestBytes)
                deadline += std::chrono::seconds(limits.maxBytes >> 20);
            SetDeadline(c, deadline);
            const char *expect = RequestHeader(scan, "Expect");
            if (r == SCAN_MORE && expect && !strcasecmp(expect, "100-continue")) {
                static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
                soap->send_timeout = s_settings.ioTimeoutSec;
                s_send(soap, CONTINUE, sizeof CONTINUE - 1);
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
    if (IsEventStreamRequest(scan.method, scan.target)) {
        ServeStream(c, scan);
        return false;
    }
    if (IsHistoryRequest(scan.method, scan.target)) {
        ServeHistoryHere(c, scan);
        return false;
    }
    {
        std::lock_guard<SyncMutex> g(s_lock);
        // Served by the serving thread, which does not touch the socket:
        // no deadline until the answer is to be sent.
        c->deadline = Clock::time_point::max();
        s_ready.push_back(c);
    }
    s_changed.notify_all();
    return true;
}

// The connection's thread: reads the request, waits while it is served,
// sends the answer, closes. At the server's end a request the serving
// thread has not taken is dropped; one it has taken is waited for, since
// the serving thread is using the connection's context.
static void ConnectionThread(Connection *c)
{
    if (!ReadRequest(c))
        return;
    bool served;
    {
        std::unique_lock<SyncMutex> g(s_lock);
        s_changed.wait(g, [c] { return c->served || (s_stopping && !c->taken); });
        served = c->served;
        if (!served)
            s_ready.erase(std::find(s_ready.begin(), s_ready.end(), c));
    }
    if (served)
        SendAnswer(c);
    Close(c, false);
}

// Takes the accepted connections one after another; ends when the listener
// stops, or after a connection when READERS_KEPT others wait already.
static void ReaderThread()
{
    // Named, for top -H and the tests: readers come and go with the clients.
    pthread_setname_np(pthread_self(), "vanta-reader");
    std::unique_lock<SyncMutex> g(s_lock);
    for (;;) {
        s_idleReaders++;
        s_work.wait(g, [] { return !s_accepted.empty() || s_stopping; });
        s_idleReaders--;
        if (s_accepted.empty())
            break;
        Connection *c = s_accepted.front();
        s_accepted.pop_front();
        g.unlock();
        ConnectionThread(c);
        g.lock();
        if (s_idleReaders >= READERS_KEPT)
            break;
    }
    g.unlock();
    ThreadEnded();
}

// Joins the reader threads that have ended; called without s_lock.
static void JoinFinishedReaders()
{
    std::list<std::thread> ended;
    {
        std::lock_guard<SyncMutex> g(s_lock);
        for (auto it = s_readers.begin(); it != s_readers.end();) {
            auto next = std::next(it);
            auto f = std::find(s_finished.begin(), s_finished.end(), it->get_id());
            if (f != s_finished.end()) {
                s_finished.erase(f);
                ended.splice(ended.end(), s_readers, it);
            }
            it = next;
        }
    }
    for (std::thread &t : ended)
        t.join();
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

// Caller holds s_lock. Shuts the connection's socket down: its thread,
// blocked in a read or write, sees the end and closes it.
static void Cut(Connection *c)
{
    if (!c->cut && soap_valid_socket(c->soap->socket)) {
        shutdown(c->soap->socket, SHUT_RDWR);
        c->cut = true;
        s_cut++;
    }
}

// Caller holds s_lock. With every slot taken, the oldest connection that
// has not yet been allowed (idle, or still sending its head) makes room.
static bool EvictIdle()
{
    for (Connection *c : s_connections)
        if (!c->authenticated && !c->cut) {
            Cut(c);
            return true;
        }
    return false;
}

// Enforces every connection's deadline, whatever its thread is blocked in
// (a TLS handshake, a read, a write), and joins the readers that have ended.
static void ReaperThread()
{
    std::unique_lock<SyncMutex> g(s_lock);
    while (!s_stopping) {
        s_changed.wait_for(g, std::chrono::milliseconds(100), [] { return s_stopping.load(); });
        Clock::time_point now = Clock::now();
        for (Connection *c : s_connections)
            if (c->deadline <= now)
                Cut(c);
        g.unlock();
        JoinFinishedReaders();
        g.lock();
    }
}

// Takes each connection at once: one address (other than loopback) holds
// at most max_client_connections, more from it are closed. With every slot
// taken, the oldest connection not yet allowed (idle, or still sending its
// head) makes room; when there is none, the newcomer waits for a slot and
// the clients after it wait in the kernel's backlog, where they cost nothing.
static void AcceptThread()
{
    for (;;) {
        std::string peer;
        int s = TcpAccept(s_master, &peer);
        if (s == INVALID_SOCK) {
            int err = errno;
            // ListenerStop shut the port down.
            if (s_stopping)
                return;
            Log(LOG_ERROR, "accept: %s", strerror(err));
            if (!AcceptErrorIsTransient(err))
                ExitNow(255);
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
                usleep(100000);
            continue;
        }
        bool loopback = AddressIsLoopback(peer);
        {
            std::unique_lock<SyncMutex> g(s_lock);
            if (!loopback && s_perAddress[peer] >= s_settings.maxClientConnections) {
                if (s_perAddress[peer] == 0)
                    s_perAddress.erase(peer);
                TcpClose(s);
                continue;
            }
            s_changed.wait(g, [] { return s_stopping || s_open - s_cut < s_settings.maxConnections || EvictIdle(); });
            if (s_stopping) {
                TcpClose(s);
                return;
            }
        }
        struct soap *copy = soap_copy(s_proto);
        if (!copy) {
            TcpClose(s);
            continue;
        }
        Connection *c = new Connection;
        bool more;
        c->peer = peer;
        c->loopback = loopback;
        c->soap = copy;
        c->accepted = Clock::now();
        c->deadline = c->accepted + std::chrono::seconds(std::min(s_settings.headTimeoutSec, s_settings.requestTimeoutSec));
        copy->socket = s;
        copy->user = static_cast<Requester *>(c);
        // The client's address where the handlers can read it (the audit
        // trail's "started by" of an upgrade).
        snprintf(copy->host, sizeof copy->host, "%s", peer.c_str());
        {
            std::lock_guard<SyncMutex> g(s_lock);
            s_open++;
            s_connections.push_back(c);
            if (!loopback)
                s_perAddress[peer]++;
            // Come in while the listener was stopping: its reader ends at once.
            if (s_stopping)
                Cut(c);
            s_accepted.push_back(c);
            more = s_idleReaders < (int)s_accepted.size();
        }
        s_work.notify_one();
        if (more) {
            try {
                std::thread reader(ReaderThread);
                std::lock_guard<SyncMutex> g(s_lock);
                s_readers.push_back(std::move(reader));
            } catch (const std::system_error &) {
                // No thread to read it (a process or memory limit): unless a
                // reader took it meanwhile, this one client is let go, the
                // next may find room.
                std::unique_lock<SyncMutex> g(s_lock);
                auto at = std::find(s_accepted.begin(), s_accepted.end(), c);
                if (at != s_accepted.end()) {
                    s_accepted.erase(at);
                    g.unlock();
                    Close(c, false);
                }
            }
        }
        if (s_stopping)
            return;
    }
}

void ListenerStart(int master, struct soap *proto, const HostSettings &settings)
{
    s_settings = settings;
    s_master = master;
    s_proto = proto;
    s_send = proto->fsend;
    s_close = proto->fclose;
    s_budget = 4 * (size_t)settings.maxRequestBytes + settings.maxFirmwareBytes;
    AuthGateStart(settings.authHash);
    s_reaper = std::thread(ReaperThread);
    ThreadStart(&s_acceptor, AcceptThread, GROUP_SERVICE);
}

void ListenerStop()
{
    {
        std::lock_guard<SyncMutex> g(s_lock);
        s_stopping = true;
        for (Connection *c : s_connections)
            Cut(c);
    }
    s_changed.notify_all();
    s_work.notify_all();
    // Wakes the acceptor from accept (which then fails with EINVAL).
    shutdown(s_master, SHUT_RDWR);
    ThreadJoin(&s_acceptor);
    if (s_reaper.joinable())
        s_reaper.join();
    // Each reader sees its socket shut down, or the request it waits for
    // served. One held longer (a credential check's turn, a handler that
    // does not return) is left to the process's end.
    auto deadline = Clock::now() + std::chrono::seconds(3);
    for (;;) {
        JoinFinishedReaders();
        std::unique_lock<SyncMutex> g(s_lock);
        if (s_readers.empty())
            return;
        if (Clock::now() >= deadline) {
            Log(LOG_WARNING, "%zu connection threads did not end within 3 s of the stop.", s_readers.size());
            return;
        }
        s_changed.wait_for(g, std::chrono::milliseconds(100), [] { return !s_finished.empty(); });
    }
}

// The runtime reads the request from the bytes already read.
static size_t Replay(struct soap *soap, char *buf, size_t n)
{
    Connection *c = ConnectionOf(soap);
    size_t k = std::min(n, c->bytes.size() - c->replayed);
    memcpy(buf, c->bytes.data() + c->replayed, k);
    c->replayed += k;
    return k;
}

// The runtime writes the answer into memory; the connection's thread sends it.
static int Capture(struct soap *soap, const char *data, size_t n)
{
    std::string &answer = ConnectionOf(soap)->answer;
    // The runtime counted the body's length (for Content-Length) before
    // writing it: room for all of it at once, rather than a copy at every
    // doubling of an answer that can be tens of MB (LoadFile of 10,000).
    if (answer.empty() && soap->count > n && soap->count < s_budget)
        answer.reserve((size_t)soap->count + 4096);
    answer.append(data, n);
    return SOAP_OK;
}

// The socket stays open for the connection's thread to send the answer.
static int KeepOpen(struct soap *)
{
    return SOAP_OK;
}

struct soap *ListenerNextRequest()
{
    Connection *c;
    {
        std::unique_lock<SyncMutex> g(s_lock);
        // Nothing more is served once the listener stops: the process is ending.
        s_changed.wait(g, [] { return !s_ready.empty() && !s_stopping; });
        c = s_ready.front();
        s_ready.pop_front();
        c->taken = true;
    }
    c->soap->frecv = Replay;
    c->soap->fsend = Capture;
    c->soap->fclose = KeepOpen;
    // Compressed only for a client that asked for it; the runtime then
    // writes the answer as gzip, SOAP and static files alike.
    if (c->gzip)
        c->soap->omode |= SOAP_ENC_ZLIB;
    c->soap->recv_timeout = 0;
    c->soap->send_timeout = 0;
    return c->soap;
}

const std::string &ListenerRequestBytes(struct soap *soap) { return ConnectionOf(soap)->bytes; }
const std::string &ListenerRequestPeer(struct soap *soap) { return ConnectionOf(soap)->peer; }
const std::string &ListenerRequestMethod(struct soap *soap) { return ConnectionOf(soap)->method; }
const std::string &ListenerRequestTarget(struct soap *soap) { return ConnectionOf(soap)->target; }
const HeadAccess &ListenerRequestAccess(struct soap *soap) { return ConnectionOf(soap)->access; }

void ListenerRequestServed(struct soap *soap)
{
    Connection *c = ConnectionOf(soap);
    {
        std::lock_guard<SyncMutex> g(s_lock);
        // The request is no longer needed; the answer is held instead.
        std::string().swap(c->bytes);
        s_buffered = s_buffered - c->held + c->answer.size();
        c->held = c->answer.size();
        c->served = true;
    }
    s_changed.notify_all();
}
