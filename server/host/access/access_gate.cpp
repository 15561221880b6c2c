// The head's check: one Authorization header at most; Basic before a
// session cookie before local trust; then the path's least role.
#include "host/access/access_gate.h"
#include "host/access/auth_gate.h"
#include "host/access/basic_auth.h"
#include "host/access/sessions.h"
#include "host/access/users.h"
#include <atomic>
#include <strings.h>

static std::atomic<bool> s_localTrust{true};

void SetLocalTrust(bool trust) { s_localTrust = trust; }
bool LocalTrust() { return s_localTrust; }

static int HeaderCount(const RequestScan &scan, const char *name)
{
    int n = 0;
    for (const auto &h : scan.headers)
        n += !strcasecmp(h.first.c_str(), name);
    return n;
}

// The login form posts its credential itself, and the page's own requests
// say they are scripted (X-Requested-With): their 401 must not make the
// browser open its own dialog, which has no logout.
static bool IsLoginForm(const RequestScan &scan)
{
    return RequestHeader(scan, "X-Requested-With") ||
           (scan.method == "POST" && scan.target.substr(0, scan.target.find('?')) == "/login");
}

HeadAccess CheckHead(const RequestScan &scan, const std::string &peer, bool loopback,
                     std::chrono::steady_clock::time_point deadline)
{
    HeadAccess a;
    // Two credentials would let the check read one and the runtime another.
    if (HeaderCount(scan, "Authorization") > 1 || HeaderCount(scan, "Cookie") > 1) {
        a.status = 400;
        return a;
    }
    bool changes = false;
    Role needed = PathLeastRole(scan.method, scan.target, &a.soap, &changes);
    const char *authorization = RequestHeader(scan, "Authorization");
    std::string token = SessionTokenOf(RequestHeader(scan, "Cookie"));
    Session session;
    if (!UsersAny()) {
        // No account at all: the service is on loopback alone (the start
        // refuses anything else), and whatever a client claims is no one.
        a.user = "local";
        a.role = ROLE_ADMIN;
        a.login = LOGIN_LOCAL;
    } else if (authorization) {
        switch (AuthGateCheck(peer, authorization, deadline, &a.user)) {
        case AUTH_OK: break;
        case AUTH_LIMITED: a.status = 429; break;
        case AUTH_NO_TIME: a.status = 503; break;
        default: a.status = 401; break;
        }
        Account account;
        if (a.status == 0 && !FindAccount(a.user, &account))
            a.status = 401;   // removed while its check ran
        if (a.status != 0) {
            a.nameTried = BasicUserName(authorization);
            a.user.clear();
            a.challenge = !IsLoginForm(scan);
            return a;
        }
        a.role = account.role;
        a.login = LOGIN_BASIC;
    } else if (SessionFind(token, &session)) {
        a.user = session.user;
        a.role = session.role;
        a.login = LOGIN_SESSION;
        a.session = token;
        // A cookie goes with every request the browser sends, whichever
        // page made it: a change must also carry the session's own token,
        // which only the server's page can read.
        const char *csrf = RequestHeader(scan, "X-Vanta-CSRF");
        if (changes && (!csrf || !SameSecret(csrf, session.csrf))) {
            a.status = 403;
            a.reason = "the session's CSRF token is missing or wrong";
            return a;
        }
    } else if (loopback && s_localTrust) {
        a.user = "local";
        a.role = ROLE_ADMIN;
        a.login = LOGIN_LOCAL;
    }
    if (a.role < needed) {
        a.status = a.login == LOGIN_NONE ? 401 : 403;
        a.challenge = a.status == 401 && !IsLoginForm(scan);
        if (a.status == 403) {
            a.nameTried = a.user;
            a.reason = std::string("needs the ") + RoleName(needed) + " role";
        }
    }
    return a;
}
