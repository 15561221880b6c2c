// Refuses requests that a foreign web page or a rebound DNS name could send.
#pragma once
struct soap;
// Wraps the runtime's HTTP header parser with the Origin and Host checks.
void InstallRequestGuard(struct soap *soap, const char *listenAddress);
// Pure check, for tests: 1 when the request may be served.
int RequestAllowed(const char *host, const char *origin, bool loopbackOnly);
