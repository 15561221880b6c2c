// The connection to the service: endpoint, TLS, login, and the one place
// where a failed call becomes a message and an exit status.
#pragma once
#include "args.h"
#include <string>

struct soap;

// Exit statuses of vanta (documented in its --help).
enum ExitStatus {
    EXIT_OK = 0,
    EXIT_FAILED = 1,        // refused, short of what was asked, or no result in time
    EXIT_USAGE = 2,         // bad command line or unreadable local file
    EXIT_SERVICE = 3,       // the service could not be reached, refused the login, or ended
    EXIT_UPGRADE_BASE = 64, // upgrade: 64 + one bit per failed switch
};

struct Service {
    struct soap *soap = nullptr;
    std::string url;
    std::string host;       // host part of the URL, without port or brackets
    bool loopback = false;  // the service runs on this machine
    std::string user, password;
    // How this run names itself to the server (X-Vanta-Client): the server
    // labels the operations and upgrades it starts with it, so that this
    // run finds its own results and others see who started what.
    std::string clientName, clientHeader;
};

// Reads --server, --cacert, --insecure, --user and the login password.
// Returns EXIT_OK, or the status to end with after a message on stderr.
int ServiceOpen(const Args &args, Service *svc);
void ServiceClose(Service *svc);

// The context for the next call, with the login attached.
struct soap *Call(Service *svc);

// Frees what earlier answers allocated (long-running loops call it once the
// answers are no longer used).
void ServiceRelease(Service *svc);

// The last call was answered with a SOAP fault (the service refused it),
// as opposed to not being answered at all.
bool Faulted(Service *svc);

// Explains a failed call on stderr; returns EXIT_FAILED for a fault the
// service answered and EXIT_SERVICE when it could not be asked.
int ServiceError(Service *svc, const char *operation);
// The same for a call made on another context of this service (the event
// stream reads on a copy of its own).
int ServiceErrorOf(Service *svc, struct soap *soap, const char *operation);

// A failed call whose faults the service documents: a fault is told with
// why (the real reason, which the fault's own text does not carry) and
// gives EXIT_FAILED; a call that got no answer is told as ServiceError.
int CallFailed(Service *svc, const std::string &operation, const std::string &why);
// A refusal told in words: "the service refused OPERATION: WHY"; EXIT_FAILED.
int Refusal(const std::string &operation, const std::string &why);

// The errorcode of a change to the watched list that the server's state
// database did not take (a full or read-only state folder): nothing changed.
const unsigned int ERRORCODE_NOT_STORED = 3;

// An answer whose errorcode is not 0: the change was refused. Says so on
// stderr with why, or with the service's documented meaning of the code
// when why is empty, and returns EXIT_FAILED.
int RefusedWithCode(const std::string &operation, unsigned int errorcode, const std::string &why = "");

// The last call on soap found no service or lost its connection (nothing
// listening, the connection broken or timed out, the service too busy):
// worth trying again later, unlike a refusal (login, TLS, a missing page).
bool ServiceGone(const struct soap *soap);
