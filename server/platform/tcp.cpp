// TCP sockets on Linux.
#include "platform/tcp.h"
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Wraps Linux IPv4 TCP sockets as plain descriptors, each opened close-on-exec. Waits use poll
// with millisecond limits, so TcpWaitTwo lets one thread watch a listener and one client together.
// Sends never block or raise SIGPIPE, and TcpLingerClose half-closes the connection, then drains
// the peer before closing.
int TcpListen(const char *addr, int port, int backlog, int *err, bool *bindFailed)
{
    *bindFailed = false;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *err = errno;
        return INVALID_SOCK;
    }
    int one = 1;
    // Lets a restarted listener bind the port while connections of the previous one are still in
    // TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    // bindFailed covers both bind and listen failures, which separates them from a failed socket
    // call.
    if (bind(s, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(s, backlog) != 0) {
        *err = errno;
        *bindFailed = true;
        close(s);
        return INVALID_SOCK;
    }
    return s;
}

bool TcpWaitTwo(int listener, int client, int ms, bool *listenerReady, bool *clientReady)
{
    struct pollfd p[2];
    int n = 0;
    // The listener is always p[0], so the flags map to fixed slots whether or not a client is
    // given.
    p[n++] = {listener, POLLIN, 0};
    if (client != INVALID_SOCK)
        p[n++] = {client, POLLIN | POLLRDHUP, 0};
    *listenerReady = *clientReady = false;
    // A poll error is reported like a timeout. A nonzero revents also covers errors and hang-ups,
    // so a ready flag does not always mean data waits.
    if (poll(p, (nfds_t)n, ms) <= 0)
        return false;
    *listenerReady = p[0].revents != 0;
    *clientReady = n > 1 && p[1].revents != 0;
    return true;
}

int TcpAccept(int listener, std::string *peer)
{
    struct sockaddr_storage sa = {};
    socklen_t len = sizeof sa;
    int s = accept4(listener, (struct sockaddr *)&sa, &len, SOCK_CLOEXEC);
    if (s < 0)
        return INVALID_SOCK;
    char text[INET6_ADDRSTRLEN] = "";
    if (sa.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &((struct sockaddr_in6 *)&sa)->sin6_addr, text, sizeof text);
    else
        inet_ntop(AF_INET, &((struct sockaddr_in *)&sa)->sin_addr, text, sizeof text);
    *peer = text;
    return s;
}

int TcpRecv(int sock, char *buf, size_t n, int timeoutMs)
{
    struct pollfd p = {sock, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return -1;
    ssize_t r = recv(sock, buf, n, 0);
    return r < 0 ? -1 : (int)r;
}

int TcpSendNoWait(int sock, const char *data, size_t len)
{
    // MSG_NOSIGNAL turns a broken connection into -1 (EPIPE) instead of a SIGPIPE. A full send
    // buffer gives 0, not an error.
    ssize_t r = send(sock, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    return (int)r;
}

void TcpClose(int sock)
{
    if (sock != INVALID_SOCK)
        close(sock);
}

void TcpLingerClose(int sock, int ms, size_t maxBytes)
{
    shutdown(sock, SHUT_WR);
    char buf[65536];
    size_t total = 0;
    struct pollfd p = {sock, POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Example with ms 200 and maxBytes 4096: the loop stops once 4096 bytes are dropped, 200
        // ms pass, or the peer closes. The remaining time is recomputed each round.
        if (total >= maxBytes || left.count() <= 0 || poll(&p, 1, (int)left.count()) <= 0)
            break;
        ssize_t r = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0)
            break;
        total += (size_t)r;
    }
    close(sock);
}

void TcpSetTimeouts(int sock, int seconds)
{
    // Zero seconds means no limit in either direction.
    struct timeval tv = {seconds, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
