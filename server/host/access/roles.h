// Who may do what: the three roles and the one table of every SOAP operation
// and HTTP path with the least role it needs. Every check of a role reads
// this table (access_gate.cpp asks it for a path, serve_gate.cpp for the
// operation gSOAP is about to dispatch); nothing else decides. Constant data,
// no lock.
#pragma once
#include <string>

// Ordered: each role may do all the one below it may.
enum Role { ROLE_NONE = 0, ROLE_VIEWER, ROLE_OPERATOR, ROLE_ADMIN };

const char *RoleName(Role role);
// "viewer", "operator" or "admin"; false for anything else.
bool RoleFromName(const std::string &name, Role *role);

// One SOAP operation: the least role that may call it, and whether it
// changes something (its rows are the audit trail's).
struct OperationRule {
    const char *name;
    Role least;
    bool changes;
};
extern const OperationRule OPERATION_RULES[];
extern const size_t OPERATION_RULE_COUNT;
// The operation's rule, or null for a name not in the table (which only an
// administrator may call: the table fails closed).
const OperationRule *FindOperationRule(const std::string &name);

// The least role a request of this method and path needs: ROLE_NONE for the
// page itself and its login, which anyone may fetch. *soap is set for the
// service's own endpoint, whose operation is checked when it is dispatched;
// *changes for a request that changes something. An unknown path needs a
// viewer to read it and an administrator to change it.
Role PathLeastRole(const std::string &method, const std::string &path, bool *soap, bool *changes);
