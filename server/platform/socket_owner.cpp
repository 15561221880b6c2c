// The owner of a loopback peer's socket, from the kernel's table of TCP
// sockets: a TCP socket has no peer credentials of its own.
#include "platform/socket_owner.h"
#include "platform/files.h"
#include <arpa/inet.h>
#include <cstdio>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// "0100007F:FC08": the address as the kernel prints its stored (network
// order) value, the port in host order.
static bool ParseEnd(const std::string &field, uint32_t *addr, uint16_t *port)
{
    // The field must be exactly 8 hex digits, a colon and 4 hex digits. Read back as an integer,
    // the hex equals the stored network-order value, so it compares directly with s_addr. The port
    // is printed in host order, so htons makes it match sin_port.
    unsigned a, p;
    char colon;
    if (field.size() != 13 || sscanf(field.c_str(), "%8x%c%4x", &a, &colon, &p) != 3 || colon != ':')
        return false;
    *addr = a;
    *port = htons((uint16_t)p);
    return true;
}

bool FindTcpSocketOwner(const std::string &text, uint32_t localAddr, uint16_t localPort, uint32_t remoteAddr,
                        uint16_t remotePort, uid_t *uid)
{
    std::istringstream in(text);
    std::string line;
    // The first line holds column titles and is skipped whatever it says.
    std::getline(in, line);   // the titles
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        long long owner;
        // The eighth column is the owner's uid. A line that does not parse that far is skipped
        // rather than failing the search.
        if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner))
            continue;
        uint32_t la, ra;
        uint16_t lp, rp;
        if (ParseEnd(local, &la, &lp) && ParseEnd(remote, &ra, &rp) && la == localAddr && lp == localPort &&
            ra == remoteAddr && rp == remotePort && owner >= 0) {
            *uid = (uid_t)owner;
            return true;
        }
    }
    return false;
}

bool TcpPeerOwner(int sock, uid_t *uid)
{
    struct sockaddr_in me = {}, peer = {};
    socklen_t ml = sizeof me, pl = sizeof peer;
    if (getsockname(sock, (struct sockaddr *)&me, &ml) != 0 || getpeername(sock, (struct sockaddr *)&peer, &pl) != 0 ||
        me.sin_family != AF_INET || peer.sin_family != AF_INET)
        return false;
    std::string text;
    // thread-self gives the table of the calling thread's network namespace; /proc/net/tcp is the
    // fallback. Both reads are capped at 16 MiB.
    if (!ReadTextFile("/proc/thread-self/net/tcp", 16 << 20, &text) && !ReadTextFile("/proc/net/tcp", 16 << 20, &text))
        return false;
    // The peer's own socket: its local end is our remote end.
    return FindTcpSocketOwner(text, peer.sin_addr.s_addr, peer.sin_port, me.sin_addr.s_addr, me.sin_port, uid);
}

bool UidMayHoldService(uid_t uid)
{
    // Root and the process's own effective user pass without a password database lookup.
    if (uid == 0 || uid == geteuid())
        return true;
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    gid_t group = getegid();
    if (pw.pw_gid == group)
        return true;
    int n = 64;
    std::vector<gid_t> groups((size_t)n);
    // getgrouplist returns -1 when the user has more than n groups and sets n to the count needed,
    // so the vector is grown once and the call retried.
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
        groups.resize((size_t)n);
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0)
            return false;
    }
    // Passes when any of the user's groups, primary included, is the process's effective group.
    for (int i = 0; i < n; i++)
        if (groups[(size_t)i] == group)
            return true;
    return false;
}
