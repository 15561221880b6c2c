// Event push channel: one local front end reads zero-terminated event words.
#include "host/push.h"
#include "platform/sync.h"
#include "platform/tcp.h"
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

static const int PUSH_PORT = 64568;
// A front end that connected but says nothing is not waited for longer.
static const int FIRST_MESSAGE_TIMEOUT_MS = 5000;

static int s_listener = INVALID_SOCK;
static std::atomic<int> s_client{INVALID_SOCK};
// Bytes of a word the socket took only in part; sent first next time so
// that the stream never holds half a word followed by another.
static std::mutex s_sendMu;
static std::string s_pending;

static void ClosePushListener()
{
    if (s_listener == INVALID_SOCK)
        return;
    TcpClose(s_listener);
    s_listener = INVALID_SOCK;
    fprintf(stderr, "Server push socket closed.\n");
}

static void DropClient()
{
    std::lock_guard<std::mutex> lk(s_sendMu);
    TcpClose(s_client.exchange(INVALID_SOCK));
    s_pending.clear();
}

// Takes one front end: prints its first message, which is not interpreted.
static void TakeClient(int sock, const std::string &peer)
{
    printf("Accept connection from %s, %d \n", peer.c_str(), sock);
    char buf[257];
    int n = TcpRecv(sock, buf, 256, FIRST_MESSAGE_TIMEOUT_MS);
    if (n < 0) {
        printf("Recive packet error!\n");
        TcpClose(sock);
        return;
    }
    buf[n] = 0;
    printf("Recive packet OK from %s: %s\n", peer.c_str(), buf);
    {
        std::lock_guard<std::mutex> lk(s_sendMu);
        s_client = sock;
        s_pending.clear();
    }
    printf("we can send messge now! \n\n");
    fflush(stdout);
}

void PushServerThread()
{
    while (!ThreadStopping()) {
        int err = 0;
        bool bindFailed = false;
        s_listener = TcpListen("127.0.0.1", PUSH_PORT, 5, &err, &bindFailed);
        if (s_listener != INVALID_SOCK)
            break;
        if (bindFailed)
            fprintf(stderr, "Push Socket bind error! error code =%d \n", err);
        else
            fprintf(stderr, "Push Socket INVALID_SOCKET!\n");
        // Try the set-up again later rather than give up the channel.
        if (!ThreadSleep(5000))
            return;
    }
    printf("Server push socket start to listen, port =%d.\n", PUSH_PORT);
    fflush(stdout);

    // The listener stays open so that a front end that restarts is taken
    // again once the previous one has gone away.
    while (!ThreadStopping()) {
        bool listenerReady, clientReady;
        if (!TcpWaitTwo(s_listener, s_client, 1000, &listenerReady, &clientReady))
            continue;
        if (clientReady) {
            char probe[64];
            int n = TcpRecv(s_client, probe, sizeof probe, 0);
            if (n <= 0)
                DropClient();   // gone; later bytes from it are ignored
        }
        if (listenerReady) {
            std::string peer;
            int sock = TcpAccept(s_listener, &peer);
            if (sock == INVALID_SOCK) {
                printf("Accept connection error \n");
                continue;
            }
            if (s_client != INVALID_SOCK) {
                // One front end at a time: the current one stays.
                TcpClose(sock);
                continue;
            }
            TakeClient(sock, peer);
        }
    }
    ClosePushListener();
}

int PushSend(const char *word)
{
    int result;
    {
        std::lock_guard<std::mutex> lk(s_sendMu);
        int sock = s_client;
        if (sock == INVALID_SOCK) {
            result = -1;
        } else {
            result = 0;
            if (!s_pending.empty()) {
                int n = TcpSendNoWait(sock, s_pending.data(), s_pending.size());
                if (n < 0)
                    result = -2;
                else
                    s_pending.erase(0, (size_t)n);
            }
            if (result == 0 && !s_pending.empty()) {
                result = -2;    // a front end that stops reading loses events, not the server
            } else if (result == 0) {
                size_t len = strlen(word) + 1;
                int n = TcpSendNoWait(sock, word, len);
                if (n <= 0)
                    result = -2;
                else if ((size_t)n < len)
                    s_pending.assign(word + n, len - (size_t)n);
            }
        }
    }
    printf("Cmd Send: %s. %s! Ret=%d.\n", word, result == 0 ? "success" : "fail", result);
    fflush(stdout);
    return result;
}
