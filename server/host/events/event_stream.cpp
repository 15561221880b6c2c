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
#include "host/http/switches_http.h"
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
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unistd.h>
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
static bool s_dispatcherEnding;

// Taken by the dispatcher and the streams. Guards the ring, s_dispatched
// and the client list. Never held together with s_publishLock.
static SyncMutex s_ringLock(RANK_EVENT_RING, "event ring");
static std::condition_variable_any s_wake;        // the streams wait here
static EventRing s_ring = {{}, 0, EVENT_RING_EVENTS, EVENT_RING_BYTES};
static uint64_t s_dispatched;                 // the newest id in the ring
static std::list<StreamClient> s_clients;
static uint64_t s_clientNumber;
// The client list is not an event of the ring: a list that changed is sent
// to every stream once, at most once a second, as its own frame without an
// id (so a reconnect storm can neither fill the ring nor move anyone's
// resume point). s_clientsVersion counts the frames made; each stream sends
// s_clientsFrame when it has not sent that version.
static bool s_clientsChanged;
static uint64_t s_clientsVersion;
static std::string s_clientsFrame;
// Stream connects per address: a bucket of max_event_streams tokens,
// refilled by CONNECT_REFILL_PER_SECOND; an address with none left gets 503.
struct ConnectBucket {
    double tokens;
    std::chrono::steady_clock::time_point at;
};
static std::map<std::string, ConnectBucket> s_connectBuckets;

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
// streams wake at most about five times a second, not once per event, so
// that fifty clients cost the server fifty writes a round, not fifty per
// event. An event after a quiet spell goes out at once; only those that
// follow it within the fifth of a second wait for the next round.
static const auto DISPATCH_GATHER = std::chrono::milliseconds(200);
// The client list goes out at most once a second, the "switches" event at
// most twice; the first change after a quiet spell goes out at once.
static const auto CLIENTS_EVERY = std::chrono::seconds(1);
static const auto SWITCHES_EVERY = std::chrono::milliseconds(500);
static const double CONNECT_REFILL_PER_SECOND = 2.0;

static std::string ClientsListJson();

// Caller holds s_ringLock. Makes the client list's frame when it changed
// and a second has passed since the last one; true when it made one.
static bool RefreshClientsFrame(std::chrono::steady_clock::time_point now)
{
    static std::chrono::steady_clock::time_point s_madeAt;
    if (!s_clientsChanged || now - s_madeAt < CLIENTS_EVERY)
        return false;
    s_clientsChanged = false;
    s_madeAt = now;
    s_clientsFrame = "event: clients\ndata: " + ClientsListJson() + "\n\n";
    s_clientsVersion++;
    return true;
}

static void DispatchThread()
{
    // Swapped with s_pending each round, so that both keep their capacity
    // and publishing allocates nothing for the list itself.
    std::vector<EventFrame> batch;
    std::chrono::steady_clock::time_point switchesAt, dispatchedAt;
    for (;;) {
        {
            std::unique_lock<SyncMutex> g(s_publishLock);
            s_dispatcherWaiting = true;
            // Woken by an event, else every half second for the client list
            // and the switch-change number.
            s_published.wait_for(g, SWITCHES_EVERY, [] { return !s_pending.empty() || s_dispatcherEnding; });
            s_dispatcherWaiting = false;
            if (s_dispatcherEnding)
                break;
        }
        auto now = std::chrono::steady_clock::now();
        if (now - switchesAt >= SWITCHES_EVERY && PublishSwitchesChanged())
            switchesAt = now;
        bool clients;
        {
            std::lock_guard<SyncMutex> g(s_ringLock);
            clients = RefreshClientsFrame(now);
        }
        {
            std::lock_guard<SyncMutex> g(s_publishLock);
            if (s_pending.empty()) {
                if (clients)
                    s_wake.notify_all();
                continue;
            }
        }
        if (now - dispatchedAt < DISPATCH_GATHER)
            std::this_thread::sleep_until(dispatchedAt + DISPATCH_GATHER);
        dispatchedAt = std::chrono::steady_clock::now();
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

void EventStreamStop()
{
    {
        std::lock_guard<SyncMutex> g(s_publishLock);
        s_dispatcherEnding = true;
    }
    s_published.notify_all();
    ThreadJoin(&s_dispatcher);
}

const std::string &ServerBootId()
{
    // Made once: the run's start time and a random part, so that two runs
    // never share it even when started in the same second.
    static const std::string s_boot = [] {
        std::random_device rd;
        char text[40];
        snprintf(text, sizeof text, "%llx-%08x",
                 (unsigned long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count(),
                 (unsigned)rd());
        return std::string(text);
    }();
    return s_boot;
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

// Caller holds s_ringLock. Takes one of the peer's address's connect
// tokens; false when it has none left.
static bool TakeConnectToken(const std::string &peer)
{
    std::string address = peer.substr(0, peer.rfind(':'));
    auto now = std::chrono::steady_clock::now();
    double full = HostSettingsInForce().maxEventStreams;
    // Addresses whose bucket has filled again are forgotten, so the table
    // holds only those that connected lately.
    for (auto it = s_connectBuckets.begin(); it != s_connectBuckets.end();) {
        double secs = std::chrono::duration<double>(now - it->second.at).count();
        if (it->first != address && it->second.tokens + secs * CONNECT_REFILL_PER_SECOND >= full)
            it = s_connectBuckets.erase(it);
        else
            ++it;
    }
    auto it = s_connectBuckets.find(address);
    if (it == s_connectBuckets.end())
        it = s_connectBuckets.emplace(address, ConnectBucket{full, now}).first;
    ConnectBucket &b = it->second;
    b.tokens = std::min(full, b.tokens + std::chrono::duration<double>(now - b.at).count() * CONNECT_REFILL_PER_SECOND);
    b.at = now;
    if (b.tokens < 1) {
        Log(LOG_WARNING, "event stream refused for %s: it connects faster than %g a second", peer.c_str(),
            CONNECT_REFILL_PER_SECOND);
        return false;
    }
    b.tokens -= 1;
    return true;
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
        if ((int)s_clients.size() >= HostSettingsInForce().maxEventStreams || !TakeConnectToken(peer))
            return false;
        me = s_clients.insert(s_clients.end(), {++s_clientNumber, client, peer, since, user});
        s_clientsChanged = true;
    }
    {
        std::lock_guard<SyncMutex> g(s_publishLock);
        // A resume point ahead of the server's (a server started again) is
        // taken as none.
        sent = resume >= 0 && (uint64_t)resume <= s_lastId ? (uint64_t)resume : s_lastId;
    }
    Log(LOG_INFO, "event stream %llu opened for %s (%s), after event %llu", (unsigned long long)me->number,
           peer.c_str(), client.c_str(), (unsigned long long)sent);
    soap->send_timeout = HostSettingsInForce().ioTimeoutSec;
    nlohmann::json hello = {{"lastId", sent}, {"client", client}, {"peer", peer}, {"boot", ServerBootId()}};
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
    uint64_t clientsSent = 0;
    while (ok) {
        out.clear();
        {
            std::unique_lock<SyncMutex> g(s_ringLock);
            s_wake.wait_for(g, CLOSE_CHECK, [&] { return s_dispatched > sent || s_clientsVersion != clientsSent; });
            // Everything new goes out in one write.
            if (s_clientsVersion != clientsSent) {
                out += s_clientsFrame;
                clientsSent = s_clientsVersion;
            }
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
        s_clientsChanged = true;
    }
    Log(LOG_INFO, "event stream closed for %s (%s)", peer.c_str(), client.c_str());
    return true;
}

std::string EventStreamClientsJson()
{
    std::lock_guard<SyncMutex> g(s_ringLock);
    return ClientsListJson();
}

// Caller holds s_ringLock.
static std::string ClientsListJson()
{
    nlohmann::json list = nlohmann::json::array();
    for (const StreamClient &c : s_clients)
        list.push_back({{"id", c.number}, {"client", c.client}, {"peer", c.peer}, {"user", c.user}, {"since", c.since}});
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
