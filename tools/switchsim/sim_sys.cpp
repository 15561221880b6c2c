// The simulator's one seam to the operating system: clock, UDP sockets with
// chosen source addresses, the interface's addresses, signals, standard input.
#include "sim.h"
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Passed to posix_spawnp so that ip inherits the simulator's environment.
extern char **environ;

// Both sockets stay -1 until their Open function succeeds.
static int s_agentSock = -1;
static int s_tftpSock = -1;
// Set only by the signal handler and polled by SimStopRequested.
static volatile sig_atomic_t s_stop;

// The monotonic clock does not move when the wall clock is changed, so delays and timers stay
// correct. For example, 5 s and 250000000 ns gives 5250.
uint64_t SimNowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// Appends the line end itself, so callers pass format strings without a newline.
void SimLog(const char *fmt, ...)
{
    if (g_simConfig.quiet)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

// Failures are ignored; each option is best effort.
static void SetInt(int s, int level, int opt, int value)
{
    setsockopt(s, level, opt, &value, sizeof(value));
}

// A burst of thousands of requests must not be lost: past the system limit
// where we may (root), else as large as allowed.
static void SetBuffers(int s)
{
    int big = 16 * 1024 * 1024;
    // The FORCE variants go past the system limit but need privilege. The plain option is silently
    // capped by the kernel's maximum.
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)) != 0)
        SetInt(s, SOL_SOCKET, SO_RCVBUF, big);
    if (setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big)) != 0)
        SetInt(s, SOL_SOCKET, SO_SNDBUF, big);
}

// addr is in network order. On failure it returns -1 with err filled in, and a socket whose bind
// failed is closed.
static int OpenBound(uint32_t addr, uint16_t port, std::string *err)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *err = std::string("socket: ") + strerror(errno);
        return -1;
    }
    SetInt(s, SOL_SOCKET, SO_REUSEADDR, 1);
    SetInt(s, SOL_SOCKET, SO_BROADCAST, 1);
    // Makes recvmsg report the address each datagram was sent to, which SimNetRecv passes on as
    // dst.
    SetInt(s, IPPROTO_IP, IP_PKTINFO, 1);
    // Lets answers leave with an agent's address as source even when that
    // address is not (yet) on the interface.
    SetInt(s, IPPROTO_IP, IP_TRANSPARENT, 1);
    SetInt(s, IPPROTO_IP, IP_FREEBIND, 1);
    // Without this, the multicast answers sent from this socket would come back to it as requests.
    SetInt(s, IPPROTO_IP, IP_MULTICAST_LOOP, 0);
    SetBuffers(s);
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(port);
    if (bind(s, (sockaddr *)&sa, sizeof(sa)) != 0) {
        *err = "bind " + SimIpText(addr) + ":" + std::to_string(port) + ": " + strerror(errno);
        close(s);
        return -1;
    }
    return s;
}

static bool JoinGroup(int s, uint32_t ifIndex)
{
    ip_mreqn m;
    memset(&m, 0, sizeof(m));
    m.imr_multiaddr.s_addr = g_simConfig.group;
    m.imr_ifindex = (int)ifIndex;
    return setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0;
}

int SimNetOpenAgentSocket(std::string *err)
{
    // Agents listen on the base port plus 2.
    s_agentSock = OpenBound(INADDR_ANY, (uint16_t)(g_simConfig.basePort + 2), err);
    if (s_agentSock < 0)
        return 0;
    if (g_simConfig.ifIndex) {
        if (!JoinGroup(s_agentSock, g_simConfig.ifIndex)) {
            *err = "join group on " + g_simConfig.iface + ": " + strerror(errno);
            return 0;
        }
        // With this option off, the socket receives only the groups it joined itself, not groups
        // that other sockets on the host joined.
        SetInt(s_agentSock, IPPROTO_IP, IP_MULTICAST_ALL, 0);
        return 1;
    }
    // No interface named: join on every interface that is up.
    struct if_nameindex *names = if_nameindex();
    int joined = 0;
    // Loopback is skipped. An interface where the join fails is simply not counted.
    for (struct if_nameindex *n = names; n && n->if_index; n++)
        if (strcmp(n->if_name, "lo") != 0 && JoinGroup(s_agentSock, n->if_index))
            joined++;
    if (names)
        if_freenameindex(names);
    if (!joined)
        SimLog("switchsim: joined the group on no interface");
    // Opening still succeeds when no join worked; that case is only logged.
    return 1;
}

int SimNetOpenTftpSocket(std::string *err)
{
    s_tftpSock = OpenBound(INADDR_ANY, g_simConfig.tftpPort, err);
    return s_tftpSock >= 0;
}

int SimNetAgentSocket() { return s_agentSock; }
int SimNetTftpSocket() { return s_tftpSock; }

int SimNetRecv(int sock, uint8_t *buf, uint32_t cap, uint32_t *len, sockaddr_in *from, uint32_t *dst)
{
    iovec iov = {buf, cap};
    char control[256];
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    memset(from, 0, sizeof(*from));
    msg.msg_name = from;
    msg.msg_namelen = sizeof(*from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // MSG_TRUNC makes recvmsg return the datagram's real length, so a cut datagram can be
    // recognised. A negative n covers both "nothing waiting" and real errors, and both return 0.
    ssize_t n = recvmsg(sock, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0)
        return 0;
    *dst = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof(info));
            *dst = info.ipi_addr.s_addr;
        }
    }
    // On -1, *len is left unset, and the part that was read must not be used.
    if ((msg.msg_flags & MSG_TRUNC) || (size_t)n > cap)
        return -1;
    *len = (uint32_t)n;
    return 1;
}

// The source is chosen through ipi_spec_dst. An ifIndex of 0 leaves the choice of interface to
// routing.
int SimNetSendFrom(int sock, uint32_t src, const sockaddr_in *to, const uint8_t *buf, uint32_t len)
{
    iovec iov = {(void *)buf, len};
    char control[CMSG_SPACE(sizeof(in_pktinfo))];
    memset(control, 0, sizeof(control));
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = (void *)to;
    msg.msg_namelen = sizeof(*to);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info;
    memset(&info, 0, sizeof(info));
    info.ipi_spec_dst.s_addr = src;
    info.ipi_ifindex = (int)g_simConfig.ifIndex;
    memcpy(CMSG_DATA(c), &info, sizeof(info));
    // A full send buffer only delays us; a burst of answers must not be lost.
    for (int tries = 0; tries < 50; tries++) {
        if (sendmsg(sock, &msg, 0) >= 0)
            return 1;
        if (errno != EAGAIN && errno != ENOBUFS && errno != EINTR)
            break;
        usleep(1000);
    }
    return 0;
}

// Port 0 lets the kernel choose the port. The error text is discarded, and the caller only sees
// -1.
int SimNetOpenTransferSocket(uint32_t src)
{
    std::string err;
    return OpenBound(src, 0, &err);
}

int SimNetSendTo(int sock, const sockaddr_in *to, const uint8_t *buf, uint32_t len)
{
    // Returns 1 only when the whole datagram was accepted.
    return sendto(sock, buf, len, 0, (const sockaddr *)to, sizeof(*to)) == (ssize_t)len;
}

void SimNetClose(int sock)
{
    if (sock >= 0)
        close(sock);
}

uint32_t SimNetIfIndex(const std::string &name)
{
    // Returns 0 for a name that does not exist.
    return if_nametoindex(name.c_str());
}

// Runs "ip -force -batch -" and feeds it the lines; its errors (an address
// that is already there or already gone) are of no interest.
static int RunIpBatch(const std::string &lines)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char *argv[] = {"ip", "-force", "-batch", "-", nullptr};
    pid_t pid;
    // The child reads the batch from the pipe on its stdin, and its output goes to /dev/null.
    int rc = posix_spawnp(&pid, "ip", &fa, nullptr, (char *const *)argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its read end, so the child is the only reader. If ip exits early, the
    // writes fail and the loop below ends.
    close(fds[0]);
    if (rc != 0) {
        close(fds[1]);
        return 0;
    }
    size_t off = 0;
    while (off < lines.size()) {
        ssize_t n = write(fds[1], lines.data() + off, lines.size() - off);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        off += (size_t)n;
    }
    close(fds[1]);
    int status = 0;
    // Retries on EINTR so the child is always reaped. Its exit status is not looked at.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Success means every byte reached the pipe, not that ip applied the lines.
    return off == lines.size();
}

static int ChangeAddrs(const char *verb, const std::vector<uint32_t> &addrs)
{
    if (addrs.empty())
        return 1;
    std::string lines;
    for (uint32_t a : addrs)
        lines += std::string("address ") + verb + " " + SimIpText(a) + "/32 dev " + g_simConfig.iface + "\n";
    return RunIpBatch(lines);
}

int SimNetAddAddrs(const std::vector<uint32_t> &addrs) { return ChangeAddrs("add", addrs); }
int SimNetDelAddrs(const std::vector<uint32_t> &addrs) { return ChangeAddrs("del", addrs); }

// Appends to out without clearing it first. Only IPv4 entries that have an address are taken.
int SimNetLocalAddrs(std::vector<uint32_t> *out)
{
    struct ifaddrs *list;
    if (getifaddrs(&list) != 0)
        return 0;
    for (struct ifaddrs *i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            out->push_back(((sockaddr_in *)i->ifa_addr)->sin_addr.s_addr);
    freeifaddrs(list);
    return 1;
}

int SimWait(const std::vector<int> &fds, std::vector<char> *ready, int timeoutMs)
{
    std::vector<pollfd> p(fds.size());
    for (size_t i = 0; i < fds.size(); i++) {
        p[i].fd = fds[i];
        p[i].events = POLLIN;
        p[i].revents = 0;
    }
    int n = poll(p.data(), p.size(), timeoutMs);
    // ready is reset for every call. On a timeout or an error, every entry is 0 and the function
    // returns 0.
    ready->assign(fds.size(), 0);
    if (n <= 0)
        return 0;
    for (size_t i = 0; i < fds.size(); i++)
        (*ready)[i] = (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return n;
}

static void OnStopSignal(int) { s_stop = 1; }

void SimInstallSignals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnStopSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // A write to an ip child that has exited then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    // Non-blocking stdin lets SimReadStdin drain whatever is waiting and return.
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
}

bool SimStopRequested() { return s_stop != 0; }

bool SimReadStdin(std::string *buf)
{
    char chunk[65536];
    for (;;) {
        // Reads until nothing is left. True means stdin is still open. End of input, or any error
        // other than EAGAIN and EINTR, returns false.
        ssize_t n = read(0, chunk, sizeof(chunk));
        if (n > 0) {
            buf->append(chunk, (size_t)n);
            continue;
        }
        if (n == 0)
            return false;
        return errno == EAGAIN || errno == EINTR;
    }
}

int SimWriteFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    // Written beside and renamed, so a reader never sees half an image.
    std::string tmp = path + ".part";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f)
        return 0;
    // An empty image still produces an empty file.
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The result of fclose is checked because buffered write errors may only show up there. On any
    // failure, the .part file is removed and the target stays untouched.
    ok = (fclose(f) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return 0;
    }
    return 1;
}
