// Event push channel: one local front end reads zero-terminated event words.
// The channel is held only by a program of a user who could run the service
// (root, the service's user, a member of its group), told from the owner of
// the peer's socket: any other local program, or a web page's fetch in a
// browser, is closed at once and the channel stays open for the front end.
#include "host/events/push.h"
#include "platform/log_text.h"
#include "platform/socket_owner.h"
#include "platform/sync.h"
#include "platform/tcp.h"
#include "platform/log.h"
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

static const int PUSH_PORT = 64568;
static const size_t FIRST_MESSAGE_MAX = 256;

// Open only while no front end is served: a second one is refused by the
// system itself, and one that comes after the client was given up finds the
// port open again.
static int s_listener = INVALID_SOCK;

// The client, guarded by s_sendMu. It is given up only by PushSend, when a
// send fails; the socket is then handed to this thread to close (s_gone),
// since the thread may be waiting on it at that moment.
static SyncMutex s_sendMu(RANK_PUSH, "s_sendMu");
static int s_client = INVALID_SOCK;
static int s_gone = INVALID_SOCK;
static SyncEvent *s_wake;
// Bytes of a word the socket took only in part; sent first next time so
// that the stream never holds half a word followed by another.
static std::string s_pending;
// Set by PushStop; the thread sees it within one wait (WAIT_MS).
static std::atomic<bool> s_stop{false};
static const int WAIT_MS = 200;

static bool Stopping() { return s_stop || ThreadStopping(); }

static void ClosePushListener()
{
    if (s_listener == INVALID_SOCK)
        return;
    TcpClose(s_listener);
    s_listener = INVALID_SOCK;
    Log(LOG_INFO, "Server push socket closed.");
}

bool PushListenerOpen()
{
    int err = 0;
    bool bindFailed = false;
    s_listener = TcpListen("127.0.0.1", PUSH_PORT, 5, &err, &bindFailed);
    if (s_listener != INVALID_SOCK) {
        Log(LOG_INFO, "Server push socket start to listen, port =%d.", PUSH_PORT);
        return true;
    }
    if (bindFailed)
        Log(LOG_ERROR, "Push Socket bind error! error code =%d", err);
    else
        Log(LOG_ERROR, "Push Socket INVALID_SOCKET!");
    return false;
}

// False only when the thread is asked to stop.
static bool OpenPushListener()
{
    while (!Stopping()) {
        if (PushListenerOpen())
            return true;
        // Try the set-up again later rather than give up the channel.
        for (int waited = 0; waited < 5000 && !Stopping(); waited += WAIT_MS)
            ThreadSleep(WAIT_MS);
    }
    return false;
}

// Takes a front end: events reach it from this moment on, whether or not it
// ever says anything. The client socket or INVALID_SOCK.
static int TakeClient(std::string *peer)
{
    int sock = TcpAccept(s_listener, peer);
    if (sock == INVALID_SOCK) {
        Log(LOG_WARNING, "Accept connection error");
        return INVALID_SOCK;
    }
    uid_t owner = 0;
    if (!TcpPeerOwner(sock, &owner) || !UidMayHoldService(owner)) {
        if (TcpPeerOwner(sock, &owner))
            Log(LOG_WARNING, "Push channel: refused a connection from %s of uid %u", peer->c_str(), (unsigned)owner);
        else
            Log(LOG_WARNING, "Push channel: refused a connection from %s of an unknown owner", peer->c_str());
        TcpClose(sock);
        return INVALID_SOCK;
    }
    Log(LOG_INFO, "Accept connection from %s, %d", peer->c_str(), sock);
    {
        std::lock_guard<SyncMutex> lk(s_sendMu);
        s_client = sock;
        s_pending.clear();
    }
    ClosePushListener();
    Log(LOG_INFO, "we can send messge now!");
    return sock;
}

// Reads what the front end wrote: its first message is printed, anything
// later is dropped. False once it stops writing (end of its sending side, or
// an error): the client stays until a send to it fails, since a front end
// that closes only its sending side still reads.
static bool ReadFromClient(int sock, const std::string &peer, bool *heard)
{
    char buf[FIRST_MESSAGE_MAX + 1];
    int n = TcpRecv(sock, buf, FIRST_MESSAGE_MAX, 0);
    if (!*heard) {
        *heard = true;
        if (n < 0) {
            Log(LOG_WARNING, "Recive packet error!");
        } else {
            buf[n] = 0;
            Log(LOG_INFO, "Recive packet OK from %s: %s", peer.c_str(), LogSafeText(std::string_view(buf, (size_t)n)).c_str());
        }
    }
    return n > 0;
}

void PushServerThread()
{
    {
        std::lock_guard<SyncMutex> lk(s_sendMu);
        EventCreate(&s_wake);
    }
    int reading = INVALID_SOCK;   // the client, while it may still write
    bool heard = false;
    std::string peer;
    while (!Stopping()) {
        int client, gone;
        {
            std::lock_guard<SyncMutex> lk(s_sendMu);
            client = s_client;
            gone = s_gone;
            s_gone = INVALID_SOCK;
        }
        if (gone != INVALID_SOCK) {
            TcpClose(gone);
            if (reading == gone)
                reading = INVALID_SOCK;
        }
        bool ready, unused;
        if (client == INVALID_SOCK) {
            if (s_listener == INVALID_SOCK && !OpenPushListener())
                break;
            if (TcpWaitTwo(s_listener, INVALID_SOCK, WAIT_MS, &ready, &unused)) {
                reading = TakeClient(&peer);
                heard = false;
            }
        } else if (reading == client) {
            if (TcpWaitTwo(client, INVALID_SOCK, WAIT_MS, &ready, &unused) && !ReadFromClient(client, peer, &heard))
                reading = INVALID_SOCK;
        } else {
            // Nothing to read: wait for PushSend to give the client up.
            EventWait(s_wake, 1000);   // PushSend and PushStop wake it
        }
    }
    ClosePushListener();
}

void PushStop()
{
    s_stop = true;
    std::lock_guard<SyncMutex> lk(s_sendMu);
    if (s_wake)
        EventSet(s_wake);
}

// Caller holds s_sendMu.
static int GiveUpClient()
{
    s_gone = s_client;
    s_client = INVALID_SOCK;
    s_pending.clear();
    EventSet(s_wake);
    return -2;
}

// Caller holds s_sendMu. Never blocks: a front end that stops reading loses
// events, not the server.
static int SendWord(const char *word)
{
    if (s_client == INVALID_SOCK)
        return -1;
    if (!s_pending.empty()) {
        int n = TcpSendNoWait(s_client, s_pending.data(), s_pending.size());
        if (n < 0)
            return GiveUpClient();
        s_pending.erase(0, (size_t)n);
        if (!s_pending.empty())
            return -2;
    }
    size_t len = strlen(word) + 1;
    int n = TcpSendNoWait(s_client, word, len);
    if (n < 0)
        return GiveUpClient();
    if (n == 0)
        return -2;   // the socket is full: this word is lost whole
    if ((size_t)n < len)
        s_pending.assign(word + n, len - (size_t)n);
    return 0;
}

int PushSend(const char *word)
{
    int result;
    {
        std::lock_guard<SyncMutex> lk(s_sendMu);
        result = SendWord(word);
    }
    Log(LOG_DEBUG, "Cmd Send: %s. %s! Ret=%d.", word, result == 0 ? "success" : "fail", result);
    return result;
}

bool PushClientConnected()
{
    std::lock_guard<SyncMutex> lk(s_sendMu);
    return s_client != INVALID_SOCK;
}
