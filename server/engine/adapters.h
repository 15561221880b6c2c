// The engine's adapters, the sockets of their addresses and the lists that
// hold them, kept up to date by the adapter refresh.
#pragma once
#include <cstdint>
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
extern SyncMutex g_adapterMutex;   // lock order: platform/lock_order.h
extern SyncMutex g_socketMutex;

// One turn of the adapter refresh (AdapterRefreshThread calls it every 10 s).
void RefreshAdapters();
// Refreshes every 10 s; the first turn starts ReceiveThread.
void AdapterRefreshThread();
// True once the first refresh started ReceiveThread (the refresh thread's
// own handle: read it only after that thread was joined).
bool ReceiveThreadStarted();
// Joins ReceiveThread after the engine's thread group was told to stop.
void JoinReceiveThread();
// True once the first refresh has finished.
bool AdaptersRefreshed();
// For an engine thread whose first turn needs the sockets or interfaces:
// waits for the first refresh, at most 5 s of engine time (a machine without
// adapters still goes on). False when the thread's group is stopping.
bool WaitFirstRefresh();
// Closes every socket and frees the interface, socket and adapter lists
// (EngineStop, after the threads have ended).
void FreeNetLists();
