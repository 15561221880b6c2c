// traps [--follow]: the traps the service collected, once or as they come.
// Following listens on the push channel, which serves one front end: when
// another holds it, or it goes away, the trap list is polled instead.
#include "cmd_traps.h"
#include "switches.h"
#include "text.h"
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static const int PUSH_PORT = 64568;
// While a front end is served the push channel refuses or closes a second
// one at once; a connection still open after this long has been taken.
static const int TAKEN_WAIT_MS = 1500;
// Also fetched without a word this often, in case one was lost.
static const int FOLLOW_FETCH_MS = 10000;

// GetTrapList hands each trap out once: print what it hands out.
static int FetchTraps(Service *svc)
{
    ns__TrapList list;
    if (soap_call_ns__GetTrapList(Call(svc), svc->url.c_str(), nullptr, 0, "", list) != SOAP_OK)
        return ServiceError(svc, "GetTrapList");
    for (const ns__TrapInfo &t : list.arrList) {
        std::string line = t.time + "  " + t.ip + "  " + t.string;
        if (!t.location.empty())
            line += "  (" + t.location + ")";
        printf("%s\n", Printable(line).c_str());
    }
    fflush(stdout);
    ServiceRelease(svc);
    return EXIT_OK;
}

// A connection to the push channel that the server took, or -1.
static int TakePushChannel()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(PUSH_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static const char hello[] = "vanta";
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0 || send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL) < 0) {
        close(fd);
        return -1;
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, TAKEN_WAIT_MS) > 0) {
        char c;
        if (recv(fd, &c, 1, MSG_PEEK) <= 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

// Reads event words until the channel ends. Returns EXIT_OK when it closed
// (the caller polls from then on), or the status to end with.
static int FollowPush(Service *svc, int fd)
{
    std::string pending;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, FOLLOW_FETCH_MS);
        if (r == 0) {
            int st = FetchTraps(svc);
            if (st != EXIT_OK)
                return st;
            continue;
        }
        char buf[512];
        ssize_t n = r > 0 ? recv(fd, buf, sizeof buf, 0) : -1;
        if (n <= 0)
            return EXIT_OK;
        pending.append(buf, (size_t)n);
        size_t end;
        bool trap = false;
        while ((end = pending.find('\0')) != std::string::npos) {
            std::string word = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (word == "trap")
                trap = true;
            else if (word == "app_exit") {
                FetchTraps(svc);
                fprintf(stderr, "vanta: the server is ending\n");
                return EXIT_SERVICE;
            }
        }
        if (trap) {
            int st = FetchTraps(svc);
            if (st != EXIT_OK)
                return st;
        }
    }
}

static int RunTraps(Service *svc, const Args &args)
{
    double interval;
    if (!SecondsOption(args, "poll", 1, 0.1, 3600, &interval))
        return EXIT_USAGE;
    int st = FetchTraps(svc);
    if (st != EXIT_OK || !HasOption(args, "follow"))
        return st;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The channel listens on the server's loopback only.
    int fd = svc->loopback ? TakePushChannel() : -1;
    if (fd >= 0) {
        fprintf(stderr, "vanta: following traps through the push channel\n");
        // A trap that came before the channel was taken sent its word to nobody.
        st = FetchTraps(svc);
        if (st == EXIT_OK)
            st = FollowPush(svc, fd);
        close(fd);
        if (st != EXIT_OK)
            return st;
        fprintf(stderr, "vanta: the push channel closed; polling the trap list every %g s\n", interval);
    } else {
        fprintf(stderr, "vanta: the push channel is %s; polling the trap list every %g s\n",
                svc->loopback ? "taken by another front end" : "only open on the server's machine", interval);
    }
    for (;;) {
        SleepSeconds(interval);
        if ((st = FetchTraps(svc)) != EXIT_OK)
            return st;
    }
}

const Command CMD_TRAPS = {
    "traps", "[--follow [--poll SECONDS]]", "print the traps the switches sent",
    "Prints the traps the service collected since they were last fetched, one per line: time, switch\n"
    "address, text and (for extended traps) location. The service hands each trap out once, to\n"
    "whichever client fetches it first. --follow keeps printing traps as they come: through the push\n"
    "channel of the server on this machine, or, when another front end holds that channel, by\n"
    "fetching the list every --poll seconds. It ends with Ctrl-C, or with status 3 when the server ends.\n",
    {{"follow", nullptr, "keep printing traps as they arrive"},
     {"poll", "SECONDS", "when following by polling, fetch this often (default 1)"}},
    RunTraps, 0, 0};
