// Who sent the request being served. The host's connection record is one
// (it derives from Requester) and is the runtime context's user pointer, so
// that a handler can say who asked for what (the operation feed, the owner
// of an upgrade) without any process-wide "current client".
#pragma once
#include <string>
struct soap;

struct Requester {
    std::string client;   // what the client calls itself (X-Vanta-Client): a label, or empty
    std::string peer;     // its address
    std::string user;     // the account the host verified, "local" (trusted loopback) or empty
    int role = 0;         // that account's role (host/access/roles.h), 0 for none
    bool force = false;   // X-Vanta-Force: 1 (act on another client's upgrade list)
};

// The name a request from this machine without a credential is recorded under.
extern const char LOCAL_USER[];

// The requester of the request soap serves, or null (a context the host did
// not fill, as in a test).
const Requester *RequesterOf(const struct soap *soap);
// How feeds and the state name a requester: "CLIENT (PEER)", or PEER alone,
// then ", user NAME" for a verified account (not for the local one).
std::string RequesterLabel(const struct soap *soap);
// True when the request says X-Vanta-Force: 1.
bool RequesterForces(const struct soap *soap);

// One line of the administrator's record at info: what a request changed
// or why it was refused, and who asked ("..., asked by CLIENT (PEER)").
void LogRequest(const struct soap *soap, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
