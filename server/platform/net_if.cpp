// Linux sockets, interface table and ARP entries for the engine's network.
#include "platform/net_if.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// Each failure records errno here, per thread, so NetLastError reports this thread's last failure
// even after later calls have changed errno.
static thread_local int t_lastError;

// It returns false so that failing paths can be written as return Fail().
static bool Fail()
{
    t_lastError = errno;
    return false;
}

int NetLastError() { return t_lastError; }

uint32_t NetToHost32(uint32_t v) { return ntohl(v); }
uint16_t NetToHost16(uint16_t v) { return ntohs(v); }

// Adapters are found by kernel index with a linear search. The pointer returned points into out
// and can be invalidated by the next push_back, so each caller uses it before another adapter is
// added.
static NetAdapter *FindOrAddAdapter(std::vector<NetAdapter> *out, uint32_t index, const char *name)
{
    for (NetAdapter &a : *out)
        if (a.index == index)
            return &a;
    NetAdapter a;
    a.index = index;
    a.name = name;
    // A new adapter starts with no MAC; the interface's AF_PACKET entry fills it in, whether it
    // comes before or after the address entries.
    memset(a.mac, 0, sizeof(a.mac));
    a.macLen = 0;
    out->push_back(a);
    return &out->back();
}

bool NetListAdapters(std::vector<NetAdapter> *out)
{
    // getifaddrs lists an interface once per address and once for its link layer, so the entries
    // are merged into one adapter by index.
    out->clear();
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return Fail();
    for (struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || !ifa->ifa_name)
            continue;
        if ((ifa->ifa_flags & IFF_LOOPBACK) || !(ifa->ifa_flags & IFF_UP))
            continue;
        // An address label ("eth0:1") names its interface before the colon.
        char name[IF_NAMESIZE + 1];
        // strncpy copies at most IF_NAMESIZE bytes and leaves no terminator when the name fills
        // them, so the terminator is set explicitly.
        strncpy(name, ifa->ifa_name, IF_NAMESIZE);
        name[IF_NAMESIZE] = 0;
        if (char *colon = strchr(name, ':'))
            *colon = 0;
        int family = ifa->ifa_addr->sa_family;
        if (family == AF_PACKET) {
            const struct sockaddr_ll *ll = (const struct sockaddr_ll *)ifa->ifa_addr;
            // Without a valid index, the entry could not be matched with the interface's address
            // entries, so it is skipped.
            if (ll->sll_ifindex <= 0)
                continue;
            NetAdapter *a = FindOrAddAdapter(out, (uint32_t)ll->sll_ifindex, name);
            uint32_t n = ll->sll_halen;
            // The hardware address is clamped to the size of mac, so a longer one is cut rather
            // than overrunning it.
            if (n > sizeof(a->mac))
                n = sizeof(a->mac);
            memcpy(a->mac, ll->sll_addr, n);
            a->macLen = n;
        } else if (family == AF_INET) {
            // AF_INET entries carry no index, so it is looked up from the name after the label is
            // stripped; "eth0:1" resolves to eth0's index, and its address joins eth0's list.
            unsigned index = if_nametoindex(name);
            if (index == 0)
                continue;
            uint32_t addr = ((const struct sockaddr_in *)ifa->ifa_addr)->sin_addr.s_addr;
            if (addr == 0)
                continue;
            // Without an IPv4 netmask, the address is treated as a single host (/32).
            uint32_t mask = 0xFFFFFFFFu;
            if (ifa->ifa_netmask && ifa->ifa_netmask->sa_family == AF_INET)
                mask = ((const struct sockaddr_in *)ifa->ifa_netmask)->sin_addr.s_addr;
            NetAdapter *a = FindOrAddAdapter(out, index, name);
            // The address and mask stay in network byte order.
            a->addrs.push_back(NetAdapterAddr{addr, mask});
        }
    }
    freeifaddrs(list);
    return true;
}

int NetUdpOpen()
{
    // SOCK_CLOEXEC keeps the socket from being inherited by programs the process executes.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) {
        Fail();
        return NET_NO_SOCKET;
    }
    return s;
}

static bool SetInt(int s, int level, int name, int value)
{
    if (setsockopt(s, level, name, &value, sizeof(value)) != 0)
        return Fail();
    return true;
}

bool NetSetReuseAddr(int s) { return SetInt(s, SOL_SOCKET, SO_REUSEADDR, 1); }
bool NetSetBroadcast(int s) { return SetInt(s, SOL_SOCKET, SO_BROADCAST, 1); }

bool NetSetNonBlocking(int s)
{
    // The current flags are read first so that setting O_NONBLOCK keeps the others.
    int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0)
        return Fail();
    return true;
}

bool NetSetRecvTimeout(int s, uint32_t ms)
{
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    // The timeout is split into seconds and microseconds: 1500 ms gives 1 s and 500000 µs. A value
    // of 0 means a receive never times out.
    tv.tv_usec = (suseconds_t)(ms % 1000) * 1000;
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
        return Fail();
    return true;
}

bool NetSetRecvBuffer(int s, int bytes)
{
    // SO_RCVBUF is capped by net.core.rmem_max, which a network namespace
    // cannot raise; root may go past it.
    if (SetInt(s, SOL_SOCKET, SO_RCVBUFFORCE, bytes))
        return true;
    // The fallback for a process that may not force the size; the kernel then caps the buffer at
    // rmem_max without reporting an error.
    return SetInt(s, SOL_SOCKET, SO_RCVBUF, bytes);
}

bool NetBindToDevice(int s, uint32_t ifIndex)
{
    // The index is tried directly first; when the option is refused, the socket is bound by the
    // interface's name.
    if (SetInt(s, SOL_SOCKET, SO_BINDTOIFINDEX, (int)ifIndex))
        return true;
    char name[IF_NAMESIZE];
    if (!if_indextoname(ifIndex, name))
        return Fail();
    // The name is passed without its terminator.
    if (setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, name, (socklen_t)strlen(name)) != 0)
        return Fail();
    return true;
}

// With it off, the socket receives only the groups it joined itself, not groups joined by other
// sockets on the host.
bool NetSetMulticastAll(int s, bool on) { return SetInt(s, IPPROTO_IP, IP_MULTICAST_ALL, on ? 1 : 0); }

bool NetSetMulticastIf(int s, uint32_t ifAddr, uint32_t ifIndex)
{
    struct ip_mreqn m;
    memset(&m, 0, sizeof(m));
    // With ip_mreqn, a nonzero index selects the interface; the address is used when the index is
    // 0.
    m.imr_address.s_addr = ifAddr;
    m.imr_ifindex = (int)ifIndex;
    if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof(m)) != 0)
        return Fail();
    return true;
}

bool NetBind(int s, uint32_t addr, uint16_t port)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    // The port is converted to network order here, while addr is expected in network order
    // already.
    sa.sin_port = htons(port);
    if (bind(s, (struct sockaddr *)&sa, sizeof(sa)) != 0)
        return Fail();
    return true;
}

bool NetJoinGroup(int s, uint32_t group, uint32_t ifAddr, uint32_t ifIndex)
{
    struct ip_mreqn m;
    memset(&m, 0, sizeof(m));
    m.imr_multiaddr.s_addr = group;
    m.imr_address.s_addr = ifAddr;
    m.imr_ifindex = (int)ifIndex;
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) != 0)
        return Fail();
    return true;
}

void NetClose(int s)
{
    // A negative descriptor, such as one from a failed open, is ignored, so callers can close
    // without checking first.
    if (s >= 0)
        close(s);
}

NetSendResult NetSendTo(int s, const uint8_t *buf, uint32_t len, uint32_t addr, uint16_t port,
                        uint32_t ifIndex, uint32_t srcAddr, int *err)
{
    *err = 0;
    // A socket that was never opened is reported as EBADF without a system call.
    if (s < 0) {
        *err = EBADF;
        return NET_SEND_FAILED;
    }
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
    to.sin_port = htons(port);
    struct iovec iov;
    iov.iov_base = (void *)buf;
    iov.iov_len = len;
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The outgoing interface travels with the datagram, so a broadcast or
    // multicast leaves through the adapter it is meant for.
    alignas(struct cmsghdr) uint8_t control[CMSG_SPACE(sizeof(struct in_pktinfo))];
    // Without ifIndex, no control message is sent; routing picks the interface, and the bound
    // address is the source.
    if (ifIndex) {
        memset(control, 0, sizeof(control));
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
        struct in_pktinfo info;
        memset(&info, 0, sizeof(info));
        info.ipi_ifindex = (int)ifIndex;
        // Replaces the bound address as source: left 0, the kernel would pick
        // the interface's first address.
        info.ipi_spec_dst.s_addr = srcAddr;
        memcpy(CMSG_DATA(c), &info, sizeof(info));
    }
    // MSG_NOSIGNAL suppresses SIGPIPE, and MSG_DONTWAIT makes a full send buffer return at once
    // even on a blocking socket.
    if (sendmsg(s, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
        return NET_SENT;
    *err = errno;
    t_lastError = errno;
    // A full buffer is kept apart from a failure, so the caller can retry later instead of giving
    // up on the socket.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return NET_SEND_WOULD_BLOCK;
    return NET_SEND_FAILED;
}

static NetRecvResult RecvFrom(int s, uint8_t *buf, uint32_t cap, uint32_t *len, struct sockaddr_in *from,
                              int *err, int flags)
{
    *len = 0;
    *err = 0;
    socklen_t fromLen = sizeof(*from);
    memset(from, 0, sizeof(*from));
    // MSG_TRUNC makes the call return the datagram's real length.
    ssize_t n = recvfrom(s, buf, cap, MSG_TRUNC | flags, (struct sockaddr *)from, &fromLen);
    if (n >= 0) {
        // MSG_TRUNC makes the real size visible: a 1600-byte datagram with cap 1500 returns 1600
        // and is reported truncated with len 0, and its remaining bytes are discarded.
        if ((size_t)n > cap)
            return NET_RECV_TRUNCATED;
        *len = (uint32_t)n;
        return NET_RECV_DATA;
    }
    *err = errno;
    t_lastError = errno;
    // Transient conditions give NET_RECV_NONE, and the caller keeps the socket; any other errno
    // gives NET_RECV_ERROR.
    switch (errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ENOMEM:
    case ENOBUFS:
    // Reports of earlier sends; the socket itself is fine.
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return NET_RECV_NONE;
    default:
        return NET_RECV_ERROR;
    }
}

NetRecvResult NetRecvFrom(int s, uint8_t *buf, uint32_t cap, uint32_t *len, struct sockaddr_in *from,
                          int *err)
{
    // This variant never waits: an empty socket gives EAGAIN and so NET_RECV_NONE.
    return RecvFrom(s, buf, cap, len, from, err, MSG_DONTWAIT);
}

NetRecvResult NetRecvFromWaiting(int s, uint8_t *buf, uint32_t cap, uint32_t *len, struct sockaddr_in *from,
                                 int *err)
{
    // This variant blocks until a datagram arrives or the NetSetRecvTimeout limit passes; the
    // timeout also gives EAGAIN and so NET_RECV_NONE.
    return RecvFrom(s, buf, cap, len, from, err, 0);
}

// An epoll descriptor together with an event buffer of one slot per socket, so one wait can report
// every ready socket.
struct NetWaitSet {
    int epfd;
    std::vector<struct epoll_event> events;
};

NetWaitSet *NetWaitSetCreate(const std::vector<int> &socks)
{
    NetWaitSet *set = new NetWaitSet;
    set->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (set->epfd < 0) {
        Fail();
        delete set;
        return nullptr;
    }
    for (int s : socks) {
        struct epoll_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.events = EPOLLIN;
        // data.fd carries the socket number back, and NetWaitSetWait puts it in ready.
        ev.data.fd = s;
        epoll_ctl(set->epfd, EPOLL_CTL_ADD, s, &ev);
    }
    // The buffer has at least one slot, because epoll_wait rejects a maxevents of 0.
    set->events.resize(socks.empty() ? 1 : socks.size());
    return set;
}

void NetWaitSetDestroy(NetWaitSet *set)
{
    if (!set)
        return;
    close(set->epfd);
    delete set;
}

int NetWaitSetWait(NetWaitSet *set, int timeoutMs, std::vector<int> *ready)
{
    ready->clear();
    // A timeoutMs of -1 waits indefinitely, and 0 only polls.
    int n = epoll_wait(set->epfd, set->events.data(), (int)set->events.size(), timeoutMs);
    if (n < 0) {
        // A wait interrupted by a signal is reported as 0 ready, the same as a timeout.
        if (errno == EINTR)
            return 0;
        Fail();
        return -1;
    }
    for (int i = 0; i < n; i++)
        ready->push_back(set->events[i].data.fd);
    return n;
}

int NetIgmpOpen()
{
    int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_IGMP);
    if (s < 0) {
        Fail();
        return NET_NO_SOCKET;
    }
    // Send only: a small buffer keeps the LAN's IGMP traffic from piling up.
    SetInt(s, SOL_SOCKET, SO_RCVBUF, 0);
    return s;
}

// One helper serves setting and deleting entries: with a mac the entry is set permanently, and
// with none only the address and device identify it.
static bool ArpRequest(unsigned long request, uint32_t ifIndex, uint32_t addr, const uint8_t *mac)
{
    struct arpreq r;
    memset(&r, 0, sizeof(r));
    struct sockaddr_in *pa = (struct sockaddr_in *)&r.arp_pa;
    pa->sin_family = AF_INET;
    pa->sin_addr.s_addr = addr;
    // arp_dev takes the interface's name, so the entry applies to that interface only.
    if (!if_indextoname(ifIndex, r.arp_dev))
        return Fail();
    if (mac) {
        r.arp_ha.sa_family = ARPHRD_ETHER;
        memcpy(r.arp_ha.sa_data, mac, 6);
        // ATF_PERM keeps the entry from expiring, and ATF_COM marks it complete, so the kernel
        // does not resolve it again.
        r.arp_flags = ATF_PERM | ATF_COM;
    }
    // The ioctl needs an AF_INET socket, so a temporary one is opened and closed on each call.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return Fail();
    bool ok = ioctl(s, request, &r) == 0;
    if (!ok)
        Fail();
    // Fail has already saved errno, so the close cannot change what NetLastError reports.
    close(s);
    return ok;
}

bool NetArpSet(uint32_t ifIndex, uint32_t addr, const uint8_t mac[6])
{
    return ArpRequest(SIOCSARP, ifIndex, addr, mac);
}

bool NetArpDelete(uint32_t ifIndex, uint32_t addr) { return ArpRequest(SIOCDARP, ifIndex, addr, nullptr); }
