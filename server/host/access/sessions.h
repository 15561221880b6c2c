// The page's login sessions: a random token in an HttpOnly cookie names the
// session, which holds its account, role and CSRF token, and ends after
// session_idle seconds without a request, at logout, or when its account
// leaves the users file. Guarded by this file's lock (RANK_SESSIONS).
#pragma once
#include "host/access/users.h"
#include <string>
#include <vector>

// The cookie's name.
extern const char SESSION_COOKIE[];

struct Session {
    std::string user;
    Role role = ROLE_NONE;
    std::string csrf;
};

void SetSessionIdle(int seconds);
int SessionIdle();
// A new session for an account; its token (the cookie's value).
std::string SessionOpen(const std::string &user, Role role, Session *session);
// The live session of token (its idle time starts again); false when there
// is none or it expired.
bool SessionFind(const std::string &token, Session *session);
void SessionClose(const std::string &token);
// After the users file was reread: sessions of an account that is gone end,
// the others take their account's role as it is now.
void SessionsKeepAccounts(const std::vector<Account> &accounts);
// The session token in a Cookie header's value, or empty.
std::string SessionTokenOf(const char *cookieHeader);
// Equal texts in time that depends on their lengths only.
bool SameSecret(const std::string &a, const std::string &b);
