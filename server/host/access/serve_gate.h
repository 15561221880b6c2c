// Serves one request the listener allowed, on the serving thread: the
// login paths, then HTTP pages through the runtime, and for the service the
// operation the runtime is about to dispatch, checked against the role
// table (roles.h) before its handler runs, and audited after it when it
// changes something: the verified user, the client's label, the peer, the
// operation as dispatched and the switches its decoded request names.
#pragma once
#include <string>
struct soap;

void ServeRequest(struct soap *soap);

// The switches (MACs as "00:11:22:33:44:55", watched-list addresses) the
// decoded request of operation op names, comma-separated: the request is
// decoded a second time by the runtime, on a context of its own, from the
// bytes as received.
std::string DecodedSwitches(const std::string &op, const std::string &request, int maxOccurs);
