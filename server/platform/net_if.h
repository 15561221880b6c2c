// The operating system's side of the engine's network: adapters, UDP and raw
// IGMP sockets, readiness waits and ARP entries. Addresses are IPv4 in network
// order; ports are in host order. A socket is a descriptor, NET_NO_SOCKET when
// there is none (descriptor 0 is a valid socket when standard input is closed).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct sockaddr_in;

const int NET_NO_SOCKET = -1;
const uint32_t NET_IFNAME_LEN = 16;

struct NetAdapterAddr {
    uint32_t addr;
    uint32_t mask;
};

struct NetAdapter {
    uint32_t index;                 // interface index
    std::string name;
    uint8_t mac[8];
    uint32_t macLen;                // 6 for Ethernet, 0 without a hardware address
    std::vector<NetAdapterAddr> addrs;
};

// Interfaces that are up, except loopback, with their IPv4 addresses (0.0.0.0
// left out). Returns false when the table cannot be read.
bool NetListAdapters(std::vector<NetAdapter> *out);

// UDP sockets. Each call returns true on success; NetLastError tells why not.
int NetUdpOpen();
bool NetSetReuseAddr(int s);
bool NetSetBroadcast(int s);
bool NetSetNonBlocking(int s);
// For a socket left blocking: NetRecvFromWaiting waits at most ms. The other
// calls below never wait, whatever the socket's mode.
bool NetSetRecvTimeout(int s, uint32_t ms);
// Receive buffer of at least bytes: forced past the system limit where allowed.
bool NetSetRecvBuffer(int s, int bytes);
// Receives only what arrives on this interface.
bool NetBindToDevice(int s, uint32_t ifIndex);
// Off: the socket gets only the groups it joined itself.
bool NetSetMulticastAll(int s, bool on);
// Multicast sends leave from this address and interface.
bool NetSetMulticastIf(int s, uint32_t ifAddr, uint32_t ifIndex);
bool NetBind(int s, uint32_t addr, uint16_t port);
// Joins the group on the interface given by its index, or by its address when
// the index is 0.
bool NetJoinGroup(int s, uint32_t group, uint32_t ifAddr, uint32_t ifIndex);
void NetClose(int s);
int NetLastError();

enum NetSendResult { NET_SENT, NET_SEND_WOULD_BLOCK, NET_SEND_FAILED };
// Sends one datagram. With ifIndex not 0 it leaves through that interface
// (broadcasts and multicasts would otherwise follow the routing table) with
// srcAddr as its source (0: the interface's own address).
NetSendResult NetSendTo(int s, const uint8_t *buf, uint32_t len, uint32_t addr, uint16_t port,
                        uint32_t ifIndex, uint32_t srcAddr, int *err);

enum NetRecvResult {
    NET_RECV_DATA,        // *len bytes, possibly 0
    NET_RECV_TRUNCATED,   // longer than the buffer: cut, to be dropped
    NET_RECV_NONE,        // nothing to read now, or a passing error
    NET_RECV_ERROR,       // the socket is broken
};
NetRecvResult NetRecvFrom(int s, uint8_t *buf, uint32_t cap, uint32_t *len, struct sockaddr_in *from,
                          int *err);
// The same, waiting for a datagram up to the socket's receive timeout
// (NET_RECV_NONE when it passed): the wake-up hands over the datagram, one
// system call where a readiness wait and a read take two.
NetRecvResult NetRecvFromWaiting(int s, uint8_t *buf, uint32_t cap, uint32_t *len, struct sockaddr_in *from,
                                 int *err);

// A wait set kept between waits (epoll): its cost does not grow with the
// number of sockets, which matters once per TFTP block. A closed socket
// leaves the set by itself.
struct NetWaitSet;
NetWaitSet *NetWaitSetCreate(const std::vector<int> &socks);
void NetWaitSetDestroy(NetWaitSet *set);
// Waits up to timeoutMs for any of the sockets to become readable (or to have
// an error pending). Fills ready with those sockets; returns their number,
// 0 on timeout, -1 on failure.
int NetWaitSetWait(NetWaitSet *set, int timeoutMs, std::vector<int> *ready);

// Raw socket for IGMP messages (needs root).
int NetIgmpOpen();

// Static ARP entries on one interface.
bool NetArpSet(uint32_t ifIndex, uint32_t addr, const uint8_t mac[6]);
bool NetArpDelete(uint32_t ifIndex, uint32_t addr);

// Byte order.
uint32_t NetToHost32(uint32_t v);
uint16_t NetToHost16(uint16_t v);
