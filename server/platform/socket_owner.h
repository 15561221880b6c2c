// Which user opened the other end of a loopback TCP connection.
#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>

// The uid column of the /proc/net/tcp line (text) whose local end is
// local and whose remote end is remote (addresses and ports in network
// order, as the socket calls give them); false when no line matches.
bool FindTcpSocketOwner(const std::string &text, uint32_t localAddr, uint16_t localPort, uint32_t remoteAddr,
                        uint16_t remotePort, uid_t *uid);
// The owner of the peer's socket of the connected IPv4 socket sock, looked
// up in this thread's network namespace; false when it cannot be told (the
// peer is not on this machine, or gone).
bool TcpPeerOwner(int sock, uid_t *uid);
// True for root, the process's own user, and users in its group: those who
// could run the service themselves.
bool UidMayHoldService(uid_t uid);
