// Loopback by number: a text test on a name ("127.0.0.1.example.net") would
// let a name that resolves elsewhere pass as this machine.
#include "platform/loopback.h"
#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

static bool V4IsLoopback(const struct in_addr &a)
{
    // s_addr is in network order; after ntohl the top byte is the first octet, so any 127.x.y.z
    // passes.
    return (ntohl(a.s_addr) >> 24) == 127;
}

static bool V6IsLoopback(const struct in6_addr &a)
{
    if (IN6_IS_ADDR_LOOPBACK(&a))
        return true;
    // In ::ffff:a.b.c.d, bytes 12 to 15 hold the IPv4 address, and byte 12 is its first octet.
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

static bool SockaddrIsLoopback(const struct sockaddr *sa)
{
    if (sa->sa_family == AF_INET) {
        struct sockaddr_in v4;
        // The address is copied into the concrete type rather than read through a cast sockaddr
        // pointer.
        memcpy(&v4, sa, sizeof v4);
        return V4IsLoopback(v4.sin_addr);
    }
    if (sa->sa_family == AF_INET6) {
        struct sockaddr_in6 v6;
        memcpy(&v6, sa, sizeof v6);
        return V6IsLoopback(v6.sin6_addr);
    }
    // Any other family counts as not loopback, and that alone makes ResolvesToLoopback false for
    // the whole name.
    return false;
}

bool AddressIsLoopback(const std::string &address)
{
    struct in_addr v4;
    struct in6_addr v6;
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return V4IsLoopback(v4);
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1)
        return V6IsLoopback(v6);
    return false;
}

bool ResolvesToLoopback(const std::string &address)
{
    if (address.empty())
        return false;
    // A numeric address is decided here without a lookup.
    if (AddressIsLoopback(address))
        return true;
    struct addrinfo hints = {}, *list = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &list) != 0 || !list)
        return false;
    bool all = true;
    for (struct addrinfo *a = list; a; a = a->ai_next)
        all = all && SockaddrIsLoopback(a->ai_addr);
    freeaddrinfo(list);
    return all;
}
