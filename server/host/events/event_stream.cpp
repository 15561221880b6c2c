// The event stream. Publishing only appends a ready-made frame to a short
// list under a lock of its own, which no stream takes, and wakes the one
// dispatcher thread when it sleeps: the thread that takes a trap in never
// waits on a stream client, never formats for one and never wakes fifty of
// them itself. The dispatcher moves the list into the ring, under the ring's
// lock, and wakes the streams; each stream's own thread (its connection's
// reader) copies the frames it has not sent and writes them outside the
// lock, so a slow client delays only itself, and one that falls behind the
// ring is told so (event "reset") and goes on from the oldest kept event.
#include "host/events/event_stream.h"
#include "host/events/event_ring.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/sync.h"
#include "platform/wallclock.h"
#include "soapH.h"
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

struct StreamClient {
    uint64_t number;
    std::string client, peer, since, user;
};

// Taken by the publishers and, to take the list, by the dispatcher: never
// by a stream. Guards the three below.
static SyncMutex s_publishLock(RANK_EVENT_STREAM, "event stream publish");
static std::condition_variable_any s_published;   // the dispatcher waits here
static std::vector<EventFrame> s_pending;     // text without its "id:" line
static uint64_t s_lastId;
static bool s_dispatcherWaiting;

// Taken by the dispatcher and the streams. Guards the ring, s_dispatched
// and the client list. Never held together with s_publishLock.
static SyncMutex s_ringLock(RANK_EVENT_RING, "event ring");
static std::condition_variable_any s_wake;        // the streams wait here
static EventRing s_ring = {{}, 0, EVENT_RING_EVENTS, EVENT_RING_BYTES};
static uint64_t s_dispatched;                 // the newest id in the ring
static std::list<StreamClient> s_clients;
static uint64_t s_clientNumber;

// A stream with nothing to send writes a comment this often, so that
// proxies keep it open and a client that is gone is found out.
static const auto KEEPALIVE = std::chrono::seconds(15);
// How often a stream looks whether its client closed (a recv each time).
static const auto CLOSE_CHECK = std::chrono::seconds(1);
// Frames written at once, at most.
static const size_t WRITE_BATCH_BYTES = 256 * 1024;
// The client waits this long before reconnecting (EventSource's "retry").
static const int RETRY_MS = 2000;

// Events that come close together are handed to the streams together: the
// streams wake at most this often, not once per event, so that fifty
// clients do not take the processor from the packet thread a hundred times
// a second.
static const auto DISPATCH_GATHER = std::chrono::milliseconds(20);

static void DispatchThread()
{
    // Swapped with s_pending each round, so that both keep their capacity
    // and publishing allocates nothing for the list itself.
    std::vector<EventFrame> batch;
    for (;;) {
        {
            std::unique_lock<SyncMutex> g(s_publishLock);
            s_dispatcherWaiting = true;
            s_published.wait(g, [] { return !s_pending.empty(); });
            s_dispatcherWaiting = false;
        }
        std::this_thread::sleep_for(DISPATCH_GATHER);
        {
            std::lock_guard<SyncMutex> g(s_publishLock);
            batch.swap(s_pending);
        }
        // The id line is written here, once for every client, off the
        // publisher's thread.
        for (EventFrame &f : batch)
            f.text.insert(0, "id: " + std::to_string(f.id) + "\n");
        {
            std::lock_guard<SyncMutex> g(s_ringLock);
            EventRingAppend(&s_ring, &batch);
            s_dispatched = EventRingNewest(s_ring);
        }
        s_wake.notify_all();
    }
}

// The dispatcher runs as long as the process; its handle is kept here, where
// it stays owned (and the leak check finds it) until the process ends.
static WorkerThread *s_dispatcher = nullptr;

void EventStreamStart()
{
    ThreadStart(&s_dispatcher, DispatchThread, GROUP_SERVICE);
}

void EventStreamPublish(const char *word, const std::string &data)
{
    // Formatted before the lock is taken; only the id is given under it.
    std::string text;
    try {
        text.reserve(strlen(word) + data.size() + 48);   // room for the id line too
        text.append("event: ").append(word).append("\ndata: ").append(data.empty() ? "{}" : data).append("\n\n");
    } catch (...) {
        return;   // memory is short: this event is lost for the streams
    }
    bool wake;
    {
        std::lock_guard<SyncMutex> g(s_publishLock);
        // A dispatcher that does not come round keeps no more than the ring
        // would: the oldest quarter goes at once (the streams are told of
        // the gap by "reset").
        if (s_pending.size() >= EVENT_RING_EVENTS)
            s_pending.erase(s_pending.begin(), s_pending.begin() + EVENT_RING_EVENTS / 4);
        try {
            s_pending.push_back({s_lastId + 1, std::move(text)});
        } catch (...) {
            return;
        }
        s_lastId++;
        wake = s_dispatcherWaiting;
        s_dispatcherWaiting = false;   // one wake is enough
    }
    if (wake)
        s_published.notify_one();
}

uint64_t EventStreamLastId()
{
    std::lock_guard<SyncMutex> g(s_publishLock);
    return s_lastId;
}

bool IsEventStreamRequest(const std::string &method, const std::string &target)
{
    static const char PATH[] = "/events";
    size_t n = sizeof PATH - 1;
    return method == "GET" && target.compare(0, n, PATH) == 0 && (target.size() == n || target[n] == '?');
}

// The event id to resume after: Last-Event-ID, else ?after=N; -1 for none.
static long long ResumePoint(const std::string &target, const char *lastEventId)
{
    std::string text;
    if (lastEventId && *lastEventId) {
        text = lastEventId;
    } else {
        size_t q = target.find("after=");
        if (q == std::string::npos || (target[q - 1] != '?' && target[q - 1] != '&'))
            return -1;
        text = target.substr(q + 6);
        text = text.substr(0, text.find('&'));
    }
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return atoll(text.c_str());
}

// ?client=NAME of the target, for clients that cannot send X-Vanta-Client
// (a browser's EventSource): %XX decoded, printable ASCII kept, cut short.
static std::string ClientFromQuery(const std::string &target)
{
    size_t q = target.find("client=");
    if (q == std::string::npos || (target[q - 1] != '?' && target[q - 1] != '&'))
        return "";
    std::string out;
    for (size_t i = q + 7; i < target.size() && target[i] != '&' && out.size() < 80; i++) {
        char c = target[i];
        if (c == '%' && i + 2 < target.size() && isxdigit((unsigned char)target[i + 1]) &&
            isxdigit((unsigned char)target[i + 2])) {
            c = (char)strtol(target.substr(i + 1, 2).c_str(), nullptr, 16);
            i += 2;
        } else if (c == '+') {
            c = ' ';
        }
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return out;
}

static bool Write(struct soap *soap, const std::string &bytes)
{
    return soap->fsend(soap, bytes.data(), bytes.size()) == SOAP_OK;
}

// True when a plain client closed its connection. A client says nothing on
// a stream; anything it sends is read and dropped. A TLS client's close is
// found by the next write instead.
static bool ClientClosed(struct soap *soap)
{
    if (soap->ssl)
        return false;
    char buf[512];
    ssize_t n = recv(soap->socket, buf, sizeof buf, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool ServeEventStream(struct soap *soap, const std::string &target, const char *lastEventId,
                      const std::string &clientHeader, const std::string &peer, const std::string &user)
{
    std::string client = clientHeader.empty() ? ClientFromQuery(target) : clientHeader;
    char since[20];
    FormatNow(since, sizeof since);
    std::list<StreamClient>::iterator me;
    uint64_t sent;
    long long resume = ResumePoint(target, lastEventId);
    {
        std::lock_guard<SyncMutex> g(s_ringLock);
        if ((int)s_clients.size() >= HostSettingsInForce().maxEventStreams)
            return false;
        me = s_clients.insert(s_clients.end(), {++s_clientNumber, client, peer, since, user});
    }
    {
        std::lock_guard<SyncMutex> g(s_publishLock);
        // A resume point ahead of the server's (a server started again) is
        // taken as none.
        sent = resume >= 0 && (uint64_t)resume <= s_lastId ? (uint64_t)resume : s_lastId;
    }
    Log(LOG_INFO, "event stream %llu opened for %s (%s), after event %llu", (unsigned long long)me->number,
           peer.c_str(), client.c_str(), (unsigned long long)sent);
    // Every client sees who else is connected.
    EventStreamPublish("clients", EventStreamClientsJson());
    soap->send_timeout = HostSettingsInForce().ioTimeoutSec;
    nlohmann::json hello = {{"lastId", sent}, {"client", client}, {"peer", peer}};
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
                       "Cache-Control: no-store\r\nX-Accel-Buffering: no\r\nConnection: close\r\n\r\n"
                       "retry: " + std::to_string(RETRY_MS) + "\n\n" +
                       // Carries the id the client is at, so that its
                       // reconnection resumes from here.
                       "id: " + std::to_string(sent) + "\nevent: hello\ndata: " +
                       hello.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
    bool ok = Write(soap, head);
    auto quietSince = std::chrono::steady_clock::now();
    auto checkedAt = quietSince;
    std::string out;   // kept across rounds with its capacity
    while (ok) {
        out.clear();
        {
            std::unique_lock<SyncMutex> g(s_ringLock);
            s_wake.wait_for(g, CLOSE_CHECK, [&] { return s_dispatched > sent; });
            EventRingTake(s_ring, &sent, WRITE_BATCH_BYTES, &out);
        }
        auto now = std::chrono::steady_clock::now();
        if (!out.empty()) {
            ok = Write(soap, out);
            quietSince = now;
        } else if (now - quietSince >= KEEPALIVE) {
            ok = Write(soap, ": keepalive\n\n");
            quietSince = now;
        }
        // Not at every round: fifty streams woken together would make fifty
        // more system calls each time.
        if (ok && now - checkedAt >= CLOSE_CHECK) {
            checkedAt = now;
            if (ClientClosed(soap))
                break;
        }
    }
    {
        std::lock_guard<SyncMutex> g(s_ringLock);
        s_clients.erase(me);
    }
    Log(LOG_INFO, "event stream closed for %s (%s)", peer.c_str(), client.c_str());
    EventStreamPublish("clients", EventStreamClientsJson());
    return true;
}

std::string EventStreamClientsJson()
{
    nlohmann::json list = nlohmann::json::array();
    std::lock_guard<SyncMutex> g(s_ringLock);
    for (const StreamClient &c : s_clients)
        list.push_back({{"id", c.number}, {"client", c.client}, {"peer", c.peer}, {"user", c.user}, {"since", c.since}});
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
