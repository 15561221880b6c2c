// Adapters, their sockets and the send operations of the engine.
#pragma once
#include <cstdint>
#include <vector>
#include "engine/list.h"
#include "platform/sync.h"

// Socket kinds, as kept in SocketSet and SocketEntry.
enum SocketKind {
    KIND_MULTICAST = 0,   // base+6, joined to the group
    KIND_BROADCAST = 1,   // base
    KIND_COMMAND = 2,     // base+1
    KIND_TFTP = 3,        // 64517
};

// One IPv4 address of an adapter (network order).
struct AdapterAddress {
    ListLink link;
    uint32_t addr;
    uint32_t mask;
    uint32_t flag;        // matched while reconciling
};

// One adapter as the operating system reported it at the last refresh.
struct AdapterEntry {
    ListLink link;
    ListLink addrList;    // AdapterAddress
    uint8_t mac[8];
    uint32_t macLen;
    uint32_t index;       // interface index
    char name[16];
    uint32_t matched;
};

// The sockets of one adapter address. A socket field is -1 when the socket
// could not be set up, or after ReceiveThread gave it up.
struct SocketSet {
    ListLink link;
    uint32_t addr;
    uint32_t mask;
    int cmdSock;
    uint32_t cmdKind;
    int tftpSock;
    uint32_t tftpKind;
    int mcastSock;
    uint32_t mcastKind;
    int bcastSock;
    uint32_t bcastKind;
    uint32_t matched;
};

// Receive-only sockets of an interface, bound to 0.0.0.0 on one device: Linux
// hands broadcasts and group datagrams only to sockets not bound to a unicast
// address, while unicast still goes to the address-bound socket of the set.
enum { IF_RECV_BASE = 0, IF_RECV_CMD = 1, IF_RECV_MCAST = 2, IF_RECV_COUNT = 3 };

// One adapter with at least one address, kept from refresh to refresh while
// its interface index keeps appearing.
struct InterfaceEntry {
    ListLink link;
    ListLink setList;     // SocketSet
    uint8_t mac[8];       // written into sender_mac; 6 bytes used
    uint32_t index;
    char name[16];
    int recvSock[IF_RECV_COUNT];
    uint32_t matched;
};

// One open socket that ReceiveThread waits on. owner points at the field of
// the SocketSet or InterfaceEntry that holds the socket.
struct SocketEntry {
    ListLink link;
    int sock;
    uint32_t kind;
    int *owner;
    // Set by ReceiveThread when the socket failed: it is no longer read, and
    // the next refresh closes it and clears its owner's field. Closing it in
    // ReceiveThread would race with senders that hold only g_adapterMutex.
    uint32_t dropped;
};

extern ListLink g_adapterList;     // AdapterEntry; AdapterRefreshThread only
extern ListLink g_interfaceList;   // InterfaceEntry; g_adapterMutex
extern ListLink g_socketList;      // SocketEntry; g_socketMutex
// Counts every change of g_socketList (under g_socketMutex), so that
// ReceiveThread rebuilds its wait set only when the sockets changed.
extern uint32_t g_socketListChanges;
extern WorkerThread *g_receiveThread;   // started by the first refresh

// One turn of the adapter refresh (AdapterRefreshThread calls it every 10 s).
void RefreshAdapters();
void AdapterRefreshThread();
// True once the first refresh has finished.
bool AdaptersRefreshed();
void ReceiveThread();
// One turn of ReceiveThread: waits up to waitMs, reads one datagram from each
// ready socket and queues it. Returns the number of datagrams queued.
int ReceiveOnce(uint32_t waitMs);
void IgmpReportThread();
// Closes every socket and frees the interface, socket and adapter lists
// (EngineStop, after the threads have ended).
void FreeNetLists();

// Sends to base+2. Each returns 1 if any send was attempted; all take g_adapterMutex.
int SendBroadcast(uint8_t *bytes, uint32_t len);
int SendMulticast(uint8_t *bytes, uint32_t len);
int SendToAll(uint8_t *bytes, uint32_t len);
int SendToAgent(uint32_t agentAddr, uint8_t *bytes, uint32_t len);  // address in network order
// Sends from the TFTP socket of every address whose subnet holds addr, the
// subnet taken with the longer of the address's mask and agentMask (the
// switch's own mask); from every TFTP socket when none does. Port and masks
// in network order. 1 when any send left, 0 when none did.
int SendTftp(uint32_t addr, uint32_t agentMask, uint16_t port, const uint8_t *bytes, uint32_t len);

// Static ARP entries for an agent during its upgrade. An address is pinned
// only with a unicast MAC, on the adapters with a subnet that holds it (not as
// that subnet's network or broadcast address), and never when it is one of
// this PC's own addresses or a gateway of its routes.
enum ArpPinResult {
    ARP_PIN_OK = 0,
    ARP_REFUSED_MAC = 1,
    ARP_REFUSED_OWN = 2,
    ARP_REFUSED_GATEWAY = 3,
    ARP_REFUSED_SUBNET = 4,
    ARP_NOT_SET = 5,   // allowed, but no adapter took the entry
};
struct ArpSubnet {
    uint32_t addr;
    uint32_t mask;
};
// The rule alone: ARP_PIN_OK or why the address may not be pinned, given the
// PC's address/mask pairs and the gateways of its routes (network order).
int ArpPinRefusal(uint32_t agentAddr, const uint8_t mac[6], const std::vector<ArpSubnet> &own,
                  const std::vector<uint32_t> &gateways);
const char *ArpRefusalText(int refusal);
// 1 when an entry was set on some adapter; *why (if given) says why not.
int SetStaticArpEntry(uint32_t agentAddr, const uint8_t mac[6], int *why);
int RemoveArpEntry(uint32_t agentAddr);

// IGMP version 1 membership report for the group (network order).
const uint32_t IGMP_REPORT_LEN = 8;
void BuildIgmpReport(uint32_t groupAddr, uint8_t report[IGMP_REPORT_LEN]);
// RFC 1071 Internet checksum, in host order (store it big-endian).
uint16_t InternetChecksum(const uint8_t *bytes, uint32_t len);
// Sends the report to the group out of every interface; 1 if any send left.
int SendIgmpReport(int rawSock, const uint8_t report[IGMP_REPORT_LEN]);
