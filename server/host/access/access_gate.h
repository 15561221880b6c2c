// Who sent a request and whether they may: decided once its head is read,
// on the connection's own thread (a password check never holds the serving
// thread). The one place a role is compared with what a path needs; the
// operation of a SOAP request is compared when it is dispatched
// (serve_gate.h), from the same table (roles.h).
#pragma once
#include "host/access/roles.h"
#include "host/http/http_request.h"
#include <chrono>
#include <string>

// The login as this request proved it.
enum LoginKind { LOGIN_NONE, LOGIN_BASIC, LOGIN_SESSION, LOGIN_LOCAL };

struct HeadAccess {
    int status = 0;            // 0 allowed; else the HTTP status to refuse with
    std::string reason;        // for a 403: what was needed
    bool challenge = false;    // a 401 that asks the browser for Basic (not for the login form)
    std::string user;          // the verified account, "local", or empty (nobody logged in)
    Role role = ROLE_NONE;
    LoginKind login = LOGIN_NONE;
    std::string session;       // the session token, for LOGIN_SESSION
    std::string nameTried;     // the user a refused credential named
    bool soap = false;         // the service's endpoint: the operation is checked at dispatch
};

// local_trust: loopback requests without a credential are the local
// administrator. Set once at start.
void SetLocalTrust(bool trust);
bool LocalTrust();

// The access of a request whose head was scanned: from peer (loopback when
// it is a loopback address), checked against deadline.
HeadAccess CheckHead(const RequestScan &scan, const std::string &peer, bool loopback,
                     std::chrono::steady_clock::time_point deadline);
