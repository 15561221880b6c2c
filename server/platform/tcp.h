// TCP sockets for the push channel and the SOAP listener.
#pragma once
#include <cstddef>
#include <string>

const int INVALID_SOCK = -1;

// Listening socket on addr:port; INVALID_SOCK with *err set on failure.
int TcpListen(const char *addr, int port, int backlog, int *err, bool *bindFailed);
// Waits up to ms for the listener or the client to become readable.
// Sets the flags accordingly; false on timeout.
bool TcpWaitTwo(int listener, int client, int ms, bool *listenerReady, bool *clientReady);
int TcpAccept(int listener, std::string *peer);
// Receives once with a time limit: bytes received, 0 on orderly close, -1 error/timeout.
int TcpRecv(int sock, char *buf, size_t n, int timeoutMs);
// Sends without blocking: bytes accepted by the socket (possibly fewer), -1 on error.
int TcpSendNoWait(int sock, const char *data, size_t len);
void TcpClose(int sock);
// Ends sending, then reads and drops what the peer still sends (for at most
// ms, maxBytes in all) before closing: closing with unread bytes
// would reset the connection and lose the answer just sent.
void TcpLingerClose(int sock, int ms, size_t maxBytes);
// Bounds each receive and send on a connected socket.
void TcpSetTimeouts(int sock, int seconds);
